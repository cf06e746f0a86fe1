#!/bin/bash
# A real Grid Engine cell on this machine for the velmoth-parallel tests:
# sge_qmaster on host "sgemaster" and sge_execd on hosts e1 and e2 (one slot
# each), every host a network namespace made here (vmg<OWNER>, vmg<OWNER>e1,
# vmg<OWNER>e2, joined by a bridge in the first), so that the daemons listen
# only there. The hosts' names are their own (a UTS namespace each) and
# resolve through DIR/hosts, bound over /etc/hosts in a mount namespace of
# the run's own; nothing outside DIR changes. Clients run as the master
# host: DIR/run COMMAND... (with SGE_ROOT and SGE_CELL set).
#
# Everything a run makes carries the pid of the process that owns it (the
# test): the namespaces and the directory DIR, which must be named
# /tmp/velmoth-sge-<OWNER>-*. A watcher removes all of it once OWNER is
# gone, however it ended.
#
#   sge_cell.sh start DIR OWNER      make DIR and start the cell
#   sge_cell.sh kill-host DIR HOST   SIGKILL HOST's execd and its jobs
#   sge_cell.sh start-host DIR HOST  start HOST's execd again
#   sge_cell.sh stop DIR             stop what start started
#   sge_cell.sh reap OWNER           remove everything of OWNER's run
set -u
cmd=$1
HOSTS="e1 e2"

RUNS=/tmp/velmoth-sge
# The namespaces of DIR's run, and those OWNER's runs may have made.
dir_namespaces() { cat "$1/namespaces" 2>/dev/null; }
owner_namespaces() { echo "vmg$1" "vmg$1e1" "vmg$1e2"; }
. "$(dirname "$0")/owned_runs.sh"

# COMMAND on HOST (sgemaster, e1, e2): its namespaces, through its holder.
on_host() {
    local dir=$1 host=$2
    shift 2
    nsenter -t "$(cat "$dir/pids/holder-$host")" -m -u -n \
        env SGE_ROOT="$dir/root" SGE_CELL=cell SGE_QMASTER_PORT=6444 SGE_EXECD_PORT=6445 "$@"
}

# A holder: a process that keeps HOST's namespaces (its mount namespace the
# run's, its own UTS and network ones) for the daemons and clients to enter.
start_holder() {
    local dir=$1 host=$2 ns=$3 mnt=$4
    # The holder sleeps for at most 8 h; the watcher ends it sooner.
    if [ -z "$mnt" ]; then
        unshare --mount --uts --propagation private \
            sh -c 'mount --bind "$1/hosts" /etc/hosts && hostname "$2" && exec nsenter --net=/run/netns/"$3" sleep 28800' \
            holder "$dir" "$host" "$ns" </dev/null >/dev/null 2>&1 &
    else
        nsenter --mount=/proc/"$mnt"/ns/mnt unshare --uts \
            sh -c 'hostname "$2" && exec nsenter --net=/run/netns/"$3" sleep 28800' \
            holder "$dir" "$host" "$ns" </dev/null >/dev/null 2>&1 &
    fi
    local pid=$! i
    echo "$pid" >"$dir/pids/holder-$host"
    # Ready once it sleeps in its own network namespace (bounded: 5 s).
    for i in $(seq 50); do
        [ "$(readlink /proc/"$pid"/ns/net 2>/dev/null)" = "$(ip netns exec "$ns" readlink /proc/self/ns/net 2>/dev/null)" ] &&
            [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = sleep ] && return 0
        sleep 0.1
    done
    echo "the holder of $host did not start" >&2
    return 1
}

start_execd() {
    local dir=$1 host=$2 i
    on_host "$dir" "$host" /usr/sbin/sge_execd >>"$dir/spool/$host.out" 2>&1
    for i in $(seq 100); do
        [ -s "$dir/spool/execd/$host/execd.pid" ] && break
        sleep 0.1
    done
    cp "$dir/spool/execd/$host/execd.pid" "$dir/pids/execd-$host" 2>/dev/null
}

# HOST's execd again, after kill-host; back once its queue is no longer in
# the unknown state (bounded: 40 s).
start_host() {
    local dir=$1 host=$2 i
    rm -f "$dir/spool/execd/$host/execd.pid"
    start_execd "$dir" "$host"
    for i in $(seq 200); do
        "$dir/run" qstat -f -q "all.q@$host" 2>/dev/null | grep -q "^all.q@$host .*lx-amd64 *\$" && return 0
        sleep 0.2
    done
    return 1
}

start() {
    local dir=$1 owner=$2 master="vmg$2" i n host ns
    case $dir in /tmp/velmoth-sge-"$owner"-*) ;; *) echo "DIR must be /tmp/velmoth-sge-$owner-*" >&2; return 2 ;; esac
    reap_dead
    mkdir -p "$dir/pids" "$dir/root/cell/common" "$dir/spool/qmaster" "$dir/spool/execd" "$dir/conf"
    chmod 755 "$dir"
    printf '%s\n' "$master" "${master}e1" "${master}e2" >"$dir/namespaces"
    cat >"$dir/hosts" <<HOSTS
127.0.0.1 localhost
10.216.0.1 sgemaster
10.216.0.2 e1
10.216.0.3 e2
HOSTS
    ip netns add "$master" || return 1
    ip -n "$master" link set lo up
    ip -n "$master" link add br0 type bridge
    ip -n "$master" addr add 10.216.0.1/24 dev br0
    ip -n "$master" link set br0 up
    n=2
    for host in $HOSTS; do
        ns=$master$host
        ip netns add "$ns" || return 1
        ip -n "$ns" link set lo up
        ip -n "$master" link add "p$host" type veth peer name eth0 netns "$ns"
        ip -n "$master" link set "p$host" master br0
        ip -n "$master" link set "p$host" up
        ip -n "$ns" addr add "10.216.0.$n/24" dev eth0
        ip -n "$ns" link set eth0 up
        n=$((n + 1))
    done
    start_holder "$dir" sgemaster "$master" "" || return 1
    for host in $HOSTS; do start_holder "$dir" "$host" "$master$host" "$(cat "$dir/pids/holder-sgemaster")" || return 1; done

    # The cell: classic spooling in DIR, run as root, every path in DIR.
    cat >"$dir/root/cell/common/bootstrap" <<BOOT
admin_user              root
default_domain          none
ignore_fqdn             true
spooling_method         classic
spooling_lib            libspoolc
spooling_params         $dir/root/cell/common;$dir/spool/qmaster
binary_path             /usr/lib/gridengine
qmaster_spool_dir       $dir/spool/qmaster
security_mode           none
listener_threads        2
worker_threads          2
scheduler_threads       1
BOOT
    echo sgemaster >"$dir/root/cell/common/act_qmaster"
    # Tuned for a test: load reports every 2 s, a host not heard from for
    # 10 s is unknown, accounting written at once, root's jobs allowed.
    sed -e "s|^execd_spool_dir .*|execd_spool_dir        $dir/spool/execd|" \
        -e 's|^min_uid .*|min_uid                0|' -e 's|^min_gid .*|min_gid                0|' \
        -e 's|^load_report_time .*|load_report_time       00:00:02|' \
        -e 's|^max_unheard .*|max_unheard            00:00:10|' \
        -e 's|^reporting_params .*|reporting_params       accounting=true reporting=false flush_time=00:00:01 joblog=false sharelog=00:00:00|' \
        -e 's|^mailer .*|mailer                 /bin/true|' \
        -e 's|^max_aj_tasks .*|max_aj_tasks           5|' \
        /usr/share/gridengine/default-configuration >"$dir/conf/global"
    local spool=(/usr/lib/gridengine/spooldefaults)
    on_host "$dir" sgemaster /usr/lib/gridengine/spoolinit classic libspoolc "$dir/root/cell/common;$dir/spool/qmaster" init \
        >>"$dir/spool/setup.out" 2>&1 || return 1
    on_host "$dir" sgemaster "${spool[@]}" configuration "$dir/conf/global" >>"$dir/spool/setup.out" 2>&1 || return 1
    on_host "$dir" sgemaster "${spool[@]}" complexes /usr/share/gridengine/util/resources/centry >>"$dir/spool/setup.out" 2>&1 || return 1
    on_host "$dir" sgemaster "${spool[@]}" usersets /usr/share/gridengine/util/resources/usersets >>"$dir/spool/setup.out" 2>&1 || return 1
    on_host "$dir" sgemaster "${spool[@]}" managers root >>"$dir/spool/setup.out" 2>&1 || return 1
    on_host "$dir" sgemaster "${spool[@]}" operators root >>"$dir/spool/setup.out" 2>&1 || return 1
    on_host "$dir" sgemaster "${spool[@]}" adminhosts sgemaster >>"$dir/spool/setup.out" 2>&1 || return 1
    cat >"$dir/run" <<RUN
#!/bin/sh
# A command on the cell's master host, as its client.
exec nsenter -t $(cat "$dir/pids/holder-sgemaster") -m -u -n env SGE_ROOT='$dir/root' SGE_CELL=cell SGE_QMASTER_PORT=6444 SGE_EXECD_PORT=6445 "\$@"
RUN
    chmod 755 "$dir/run"
    on_host "$dir" sgemaster /usr/sbin/sge_qmaster >>"$dir/spool/qmaster.out" 2>&1
    for i in $(seq 100); do
        [ -s "$dir/spool/qmaster/qmaster.pid" ] && "$dir/run" qconf -sh >/dev/null 2>&1 && break
        sleep 0.1
    done
    cp "$dir/spool/qmaster/qmaster.pid" "$dir/pids/qmaster" 2>/dev/null
    # The owner's watcher, in a session of its own.
    setsid bash "$0" watch "$dir" "$owner" >/dev/null 2>&1 </dev/null &

    # A scheduler that looks every second; the hosts and one queue.
    "$dir/run" qconf -ssconf | sed -e 's|^schedule_interval .*|schedule_interval 0:0:1|' \
        -e 's|^flush_submit_sec .*|flush_submit_sec 1|' -e 's|^flush_finish_sec .*|flush_finish_sec 1|' \
        >"$dir/conf/sched"
    "$dir/run" qconf -Msconf "$dir/conf/sched" >>"$dir/spool/setup.out" 2>&1 || return 1
    "$dir/run" qconf -as sgemaster >>"$dir/spool/setup.out" 2>&1 || return 1
    for host in $HOSTS; do
        printf 'hostname %s\nload_scaling NONE\ncomplex_values NONE\nuser_lists NONE\nxuser_lists NONE\nprojects NONE\nxprojects NONE\nusage_scaling NONE\nreport_variables NONE\n' \
            "$host" >"$dir/conf/host-$host"
        "$dir/run" qconf -ah "$host" >>"$dir/spool/setup.out" 2>&1 || return 1
        "$dir/run" qconf -Ae "$dir/conf/host-$host" >>"$dir/spool/setup.out" 2>&1 || return 1
    done
    "$dir/run" sh -c 'EDITOR=cat qconf -aq' 2>/dev/null | sed -e 's|^qname .*|qname all.q|' \
        -e "s|^hostlist .*|hostlist $HOSTS|" -e 's|^slots .*|slots 1|' -e 's|^shell .*|shell /bin/sh|' -e 's|^pe_list .*|pe_list NONE|' \
        >"$dir/conf/queue"
    "$dir/run" qconf -Aq "$dir/conf/queue" >>"$dir/spool/setup.out" 2>&1 || return 1
    for host in $HOSTS; do start_execd "$dir" "$host"; done
    # Ready once both hosts report (bounded: 30 s).
    for i in $(seq 150); do
        [ "$("$dir/run" qstat -f 2>/dev/null | grep -c '^all.q@.*lx-amd64 *$')" = 2 ] && return 0
        sleep 0.2
    done
    echo "the cell did not come up; see $dir" >&2
    return 1
}

# As if HOST died: every process in its network namespace but its holder
# (its execd, the shepherds and their jobs), SIGKILLed at once.
kill_host() {
    local dir=$1 host=$2 p holder killed=0
    holder=$(cat "$dir/pids/holder-$host") || return 1
    for p in $(ip netns pids "$(grep "$host\$" "$dir/namespaces")"); do
        [ "$p" = "$holder" ] || { kill -KILL "$p" 2>/dev/null && killed=$((killed + 1)); }
    done
    # A kill that found nothing to kill is no lost host: the test must know.
    [ "$killed" -gt 0 ] || { echo "kill-host: nothing of $host was running" >&2; return 1; }
}

case $cmd in
    start) start "$2" "$3" ;;
    stop) reap_dir "$2" ;;
    reap) reap_owner "$2" ;;
    watch) watch "$2" "$3" ;;
    kill-host) kill_host "$2" "$3" ;;
    start-host) start_host "$2" "$3" ;;
    *) echo "usage: $0 start DIR OWNER | stop DIR | reap OWNER | kill-host DIR HOST | start-host DIR HOST" >&2; exit 2 ;;
esac
