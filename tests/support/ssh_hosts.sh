#!/bin/bash
# Real ssh hosts on this machine for the velmoth-parallel tests, and only on
# addresses the test owns: sshd on 127.0.0.2 and 127.0.0.3 (ports of their
# own), and one inside a network namespace made here, reached over a veth
# pair, so that its traffic can be dropped silently. Key-only login with a
# key made for the test; each host has its own velmoth directory first on
# its PATH.
#
# The hosts log in a user made for the run (vmtu<OWNER>, shell /bin/sh, home
# DIR/home), so nothing of the invoking user's shell, start-up files or home
# takes part. Everything a run makes carries the pid of the process that owns
# it (the test): the user, the namespace vmt<OWNER> and its veth pair, and
# the temporary directory /tmp/velmoth-ssh-<OWNER>-*, which holds DIR. A
# watcher removes all of it once OWNER is gone, however it ended, and each
# start first removes what runs whose owner no longer exists left behind.
#
#   ssh_hosts.sh start DIR VELMOTH OWNER   hosts h1 h2 (loopback), h3
#                                    (DIR: a new name in a directory
#                                    /tmp/velmoth-ssh-OWNER-* of the caller's)
#                                    (namespace, if one can be made),
#                                    refused (no sshd)
#   ssh_hosts.sh cut DIR             drop all of h3's traffic, silently
#   ssh_hosts.sh velmoth DIR HOST    put back HOST's logging velmoth
#   ssh_hosts.sh stop DIR            stop what start started, by process id
#   ssh_hosts.sh reap OWNER          remove everything of OWNER's run
#   ssh_hosts.sh leftovers           list what runs whose owner is gone left
#
# After start: DIR/ssh_config names the hosts; DIR/hN/bin/velmoth runs the
# velmoth copy at DIR/velmoth and logs each run that ended to DIR/runs.log;
# DIR/namespace exists when h3 is up; DIR/user names the login user.
set -euo pipefail
cmd=$1 dir=${2:-}
self=$(readlink -f "$0")

alive() { kill -0 "$1" 2>/dev/null; }

# Everything of OWNER's run that still exists, one "kind name" a line.
run_items() {
    local owner=$1 d p
    for d in /tmp/velmoth-ssh-"$owner"-*; do
        [ -d "$d" ] || continue
        echo "dir $d"
        for p in "$d"/*/*/pid; do
            [ -f "$p" ] || continue
            # Only a process that still runs this run's sshd configuration.
            if tr '\0' ' ' <"/proc/$(cat "$p")/cmdline" 2>/dev/null | grep -qF "$(dirname "$p")/sshd_config"; then
                echo "process $(cat "$p")"
            fi
        done
    done
    # Read whole first (pipefail: a grep -q that stops early fails the pipe).
    local names
    names=$(ip netns list 2>/dev/null | awk '{print $1}')
    if grep -qx "vmt$owner" <<<"$names"; then echo "namespace vmt$owner"; fi
    if ip link show "vmt${owner}a" >/dev/null 2>&1; then echo "link vmt${owner}a"; fi
    if getent passwd "vmtu$owner" >/dev/null; then echo "user vmtu$owner"; fi
    if getent group "vmtu$owner" >/dev/null; then echo "group vmtu$owner"; fi
    return 0
}

reap() {  # owner
    local owner=$1 kind name pid
    run_items "$owner" | while read -r kind name; do
        case $kind in
        process) kill "$name" 2>/dev/null || true ;;
        namespace)
            for pid in $(ip netns pids "$name" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
            ip netns del "$name" 2>/dev/null || true
            ;;
        link) ip link del "$name" 2>/dev/null || true ;;
        esac
    done
    # The user's processes (remote jobs) end before the user goes.
    if getent passwd "vmtu$owner" >/dev/null; then
        pkill -KILL -u "vmtu$owner" 2>/dev/null || true
        for _ in $(seq 50); do pgrep -u "vmtu$owner" >/dev/null || break; sleep 0.1; done
        userdel "vmtu$owner" 2>/dev/null || true
    fi
    if getent group "vmtu$owner" >/dev/null; then groupdel "vmtu$owner" 2>/dev/null || true; fi
    rm -rf /tmp/velmoth-ssh-"$owner"-*
}

# Owners of every run whose items are still on this machine.
owners_seen() {
    {
        for d in /tmp/velmoth-ssh-[0-9]*-*; do [ -d "$d" ] && basename "$d" | cut -d- -f3; done
        ip netns list 2>/dev/null | awk '{print $1}' | sed -n 's/^vmt\([0-9][0-9]*\)$/\1/p'
        ip -o link show 2>/dev/null | sed -n 's/^[0-9]*: vmt\([0-9][0-9]*\)a[@:].*/\1/p'
        getent passwd | cut -d: -f1 | sed -n 's/^vmtu\([0-9][0-9]*\)$/\1/p'
        getent group | cut -d: -f1 | sed -n 's/^vmtu\([0-9][0-9]*\)$/\1/p'
    } | sort -u
}

# A /30 in 10.213.0.0/16 that no address on this machine is in. The caller
# holds the subnet lock until the address is set, so that two runs starting
# at once cannot pick the same one.
free_subnet() {
    local n addrs
    # Read whole first: with pipefail, "ip | grep -q" fails whenever grep
    # stops reading before ip has written everything (SIGPIPE), which would
    # make a subnet in use look free.
    addrs=$(ip -o addr show) || return 1
    for n in $(seq 20 219); do
        if ! grep -q " 10\.213\.$n\." <<<"$addrs"; then
            echo "$n"
            return 0
        fi
    done
    return 1
}

free_port() {  # a port nobody listens on at address $1, just now
    python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

host_velmoth() {  # DIR/$1/bin/velmoth: the real one, then a log line "host status args"
    mkdir -p "$dir/$1/bin"
    # A signal to the wrapper goes on to velmoth, as if it were velmoth.
    cat >"$dir/$1/bin/velmoth" <<SCRIPT
#!/bin/sh
"$dir/velmoth" "\$@" &
c=\$!
trap 'kill -TERM \$c 2>/dev/null' TERM INT HUP
wait \$c
st=\$?
while kill -0 \$c 2>/dev/null; do wait \$c; st=\$?; done
echo "$1 \$st \$*" >>"$dir/runs.log"
exit \$st
SCRIPT
    chmod 755 "$dir/$1/bin/velmoth"
}

start_sshd() {  # name address port [netns]
    local name=$1 addr=$2 port=$3 ns=${4:-}
    ssh-keygen -q -t ed25519 -N '' -f "$dir/$name/host_key"
    cat >"$dir/$name/sshd_config" <<CONF
Port $port
ListenAddress $addr
HostKey $dir/$name/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
MaxSessions 64
MaxStartups 64
SetEnv PATH=$dir/$name/bin:/usr/bin:/bin
LogLevel ERROR
CONF
    if [ -n "$ns" ]; then
        ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$dir/$name/sshd_config" 2>>"$dir/$name/log" &
    else
        /usr/sbin/sshd -D -e -f "$dir/$name/sshd_config" 2>>"$dir/$name/log" &
    fi
    echo $! >"$dir/$name/pid"
    cat >>"$dir/ssh_config" <<CONF
Host $name
    HostName $addr
    Port $port
    HostKeyAlias $name
CONF
    echo "$name $(cut -d' ' -f1,2 "$dir/$name/host_key.pub")" >>"$dir/known_hosts"
}

wait_listening() {  # name address port [netns]: up to 10 s
    for _ in $(seq 100); do
        if ${4:+ip netns exec "$4"} python3 -c 'import socket,sys; socket.create_connection((sys.argv[1],int(sys.argv[2])),1)' "$2" "$3" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "sshd for $1 did not start" >&2
    return 1
}

case $cmd in
start)
    velmoth=$3 owner=$4
    # DIR lies in a directory of this run's own, which alone is opened up
    # to the login user: nothing outside what the test made changes.
    parent=$(dirname "$dir")
    case $parent in
    /tmp/velmoth-ssh-"$owner"-*) ;;
    *) echo "ssh_hosts.sh: DIR must be in a directory /tmp/velmoth-ssh-$owner-*, not $dir" >&2; exit 2 ;;
    esac
    if [ -L "$parent" ] || [ ! -d "$parent" ] || [ "$(stat -c %u "$parent")" != "$(id -u)" ]; then
        echo "ssh_hosts.sh: $parent is not a directory of this user's own" >&2
        exit 2
    fi
    if [ -e "$dir" ]; then echo "ssh_hosts.sh: $dir exists already" >&2; exit 2; fi
    for o in $(owners_seen); do alive "$o" || reap "$o"; done
    user=vmtu$owner
    mkdir -p "$dir/home" /run/sshd
    # Whatever ends the owner, its hosts end with it.
    setsid sh -c 'for _ in $(seq 57600); do kill -0 "$1" 2>/dev/null || break; sleep 0.5; done; exec "$2" reap "$1"' \
        watcher "$owner" "$self" </dev/null >/dev/null 2>&1 &
    useradd --system --user-group --no-create-home --home-dir "$dir/home" --shell /bin/sh "$user"
    usermod -p '*' "$user"  # no password, yet not locked: key login works
    echo "$user" >"$dir/user"
    chown "$user:" "$dir/home"
    # The user reaches the velmoth copies and the log through the test's
    # directories; the host keys stay root's.
    chmod 755 "$parent" "$dir"
    cp "$velmoth" "$dir/velmoth"
    chmod 755 "$dir/velmoth"
    : >"$dir/runs.log"
    chmod 666 "$dir/runs.log"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/key"
    cp "$dir/key.pub" "$dir/authorized_keys"
    chmod 644 "$dir/authorized_keys"
    cat >"$dir/ssh_config" <<CONF
Host *
    User $user
    IdentityFile $dir/key
    IdentitiesOnly yes
    UserKnownHostsFile $dir/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
    LogLevel ERROR
CONF
    : >"$dir/known_hosts"
    for n in h1 h2 h3; do host_velmoth "$n"; done
    p1=$(free_port 127.0.0.2) && start_sshd h1 127.0.0.2 "$p1"
    p2=$(free_port 127.0.0.3) && start_sshd h2 127.0.0.3 "$p2"
    # A host that refuses connections: nothing listens there.
    pr=$(free_port 127.0.0.4)
    printf 'Host refused\n    HostName 127.0.0.4\n    Port %s\n' "$pr" >>"$dir/ssh_config"
    wait_listening h1 127.0.0.2 "$p1"
    wait_listening h2 127.0.0.3 "$p2"
    # The namespace host, where the machine allows one.
    ns=vmt$owner
    exec 9>/run/lock/velmoth-test-subnet.lock
    flock -w 10 9
    if net=$(free_subnet) && ip netns add "$ns" 2>/dev/null; then
        echo "$ns" >"$dir/namespace"
        ip link add "${ns}a" type veth peer name "${ns}b"
        ip link set "${ns}b" netns "$ns"
        ip addr add "10.213.$net.1/30" dev "${ns}a"
        ip link set "${ns}a" up
        ip netns exec "$ns" ip addr add "10.213.$net.2/30" dev "${ns}b"
        ip netns exec "$ns" ip link set "${ns}b" up
        ip netns exec "$ns" ip link set lo up
        exec 9>&-
        start_sshd h3 "10.213.$net.2" 22 "$ns"
        wait_listening h3 "10.213.$net.2" 22
    fi
    ;;
velmoth)
    host_velmoth "$3"
    ;;
cut)
    ns=$(cat "$dir/namespace")
    ip netns exec "$ns" nft -f - <<'RULES'
table inet cut {
    chain in { type filter hook input priority 0; policy drop; }
    chain out { type filter hook output priority 0; policy drop; }
}
RULES
    ;;
stop)
    # DIR/user is written before any sshd starts.
    if [ -f "$dir/user" ]; then reap "$(sed 's/^vmtu//' "$dir/user")"; fi
    ;;
reap)
    reap "$2"
    ;;
leftovers)
    for o in $(owners_seen); do alive "$o" || run_items "$o"; done
    ;;
esac
