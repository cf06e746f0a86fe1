#!/bin/bash
# Real ssh hosts on this machine for the velmoth-parallel tests, and only on
# addresses the test owns: sshd on 127.0.0.2 and 127.0.0.3 (ports of their
# own), and one inside a network namespace made here, reached over a veth
# pair, so that its traffic can be dropped silently. Key-only login with a
# key made for the test; each host has its own velmoth directory first on
# its PATH.
#
#   ssh_hosts.sh start DIR VELMOTH   hosts h1 h2 (loopback), h3 (namespace,
#                                    if one can be made), refused (no sshd)
#   ssh_hosts.sh cut DIR             drop all of h3's traffic, silently
#   ssh_hosts.sh velmoth DIR HOST    put back HOST's logging velmoth
#   ssh_hosts.sh stop DIR            stop what start started, by process id
#
# After start: DIR/ssh_config names the hosts; DIR/hN/bin/velmoth runs the
# velmoth copy at DIR/velmoth and logs each run that ended to DIR/runs.log;
# DIR/namespace exists when h3 is up.
set -euo pipefail
cmd=$1 dir=$2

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
    velmoth=$3
    mkdir -p "$dir" /run/sshd
    cp "$velmoth" "$dir/velmoth"
    : >"$dir/runs.log"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/key"
    cp "$dir/key.pub" "$dir/authorized_keys"
    cat >"$dir/ssh_config" <<CONF
Host *
    User root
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
    ns=vmt$$
    net=$(( $$ % 200 + 20 ))
    if ip netns add "$ns" 2>/dev/null; then
        echo "$ns" >"$dir/namespace"
        ip link add "${ns}a" type veth peer name "${ns}b"
        ip link set "${ns}b" netns "$ns"
        ip addr add "10.213.$net.1/30" dev "${ns}a"
        ip link set "${ns}a" up
        ip netns exec "$ns" ip addr add "10.213.$net.2/30" dev "${ns}b"
        ip netns exec "$ns" ip link set "${ns}b" up
        ip netns exec "$ns" ip link set lo up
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
    for n in h1 h2 h3; do
        if [ -f "$dir/$n/pid" ]; then
            kill "$(cat "$dir/$n/pid")" 2>/dev/null || true
        fi
    done
    if [ -f "$dir/namespace" ]; then
        ns=$(cat "$dir/namespace")
        # sshd's session children in the namespace go with it.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip link del "${ns}a" 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    fi
    ;;
esac
