#!/bin/bash
# A real Slurm cluster on this machine for the velmoth-parallel tests, inside
# a network namespace made here (vms<OWNER>), so that its daemons listen only
# there: munged (as user munge, on a socket and key of the run's own),
# slurmctld and three slurmd (nodes n1 n2 n3, one CPU each), all started and
# stopped by process id. Clients find it through DIR/slurm.conf (SLURM_CONF)
# and must run in the namespace: DIR/run COMMAND... does both.
#
# Everything a run makes carries the pid of the process that owns it (the
# test): the namespace and the directory DIR, which must be named
# /tmp/velmoth-slurm-<OWNER>-*. A watcher removes all of it once OWNER is
# gone, however it ended.
#
#   slurm_cluster.sh start DIR OWNER     make DIR and start the cluster
#   slurm_cluster.sh kill-node DIR NODE  SIGKILL NODE's slurmd and its tasks
#   slurm_cluster.sh start-node DIR NODE start NODE's slurmd again
#   slurm_cluster.sh stop DIR            stop what start started
#   slurm_cluster.sh reap OWNER          remove everything of OWNER's run
set -u
cmd=$1

RUNS=/tmp/velmoth-slurm
dir_namespaces() { cat "$1/namespace" 2>/dev/null; }
owner_namespaces() { echo "vms$1"; }
. "$(dirname "$0")/owned_runs.sh"

# In the run's network namespace only (not ip netns exec, which also remounts
# /sys and so hides the cgroups slurmd needs).
in_ns() { nsenter --net=/run/netns/"$ns" "$@"; }

# Ports are the namespace's own: any free one there will do.
in_ns_port() { in_ns python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_slurmd() {
    local dir=$1 node=$2 ns
    ns=$(cat "$dir/namespace")
    SLURM_CONF="$dir/slurm.conf" nsenter --net=/run/netns/"$ns" \
        slurmd -D -N "$node" -f "$dir/slurm.conf" >>"$dir/spool/$node.out" 2>&1 &
    echo $! >"$dir/pids/slurmd-$node"
}

# NODE's slurmd again, after kill-node; back in service once Slurm sees it
# (bounded: 40 s).
start_node() {
    local dir=$1 node=$2 i
    start_slurmd "$dir" "$node"
    for i in $(seq 200); do
        "$dir/run" scontrol update nodename="$node" state=resume >/dev/null 2>&1
        case $("$dir/run" sinfo -h -n "$node" -o '%t' 2>/dev/null) in idle | mix | alloc) return 0 ;; esac
        sleep 0.2
    done
    return 1
}

start() {
    local dir=$1 owner=$2 ns="vms$2" host i
    case $dir in /tmp/velmoth-slurm-"$owner"-*) ;; *) echo "DIR must be /tmp/velmoth-slurm-$owner-*" >&2; return 2 ;; esac
    reap_dead
    mkdir -p "$dir/pids" "$dir/munge" "$dir/ctld" "$dir/spool"
    chmod 755 "$dir"
    echo "$ns" >"$dir/namespace"
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
    # Slurm asks for addresses of configured interfaces, which loopback alone
    # is not: a veth pair with both ends in the namespace makes it resolve.
    ip -n "$ns" link add vmsv0 type veth peer name vmsv1
    ip -n "$ns" addr add 10.214.0.1/30 dev vmsv0
    ip -n "$ns" link set vmsv0 up
    ip -n "$ns" link set vmsv1 up
    host=$(hostname -s)

    # munged: its own key and socket, as user munge.
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chown -R munge:munge "$dir/munge"
    chmod 711 "$dir/munge"
    chmod 400 "$dir/munge/munge.key"
    in_ns setpriv --reuid munge --regid munge --clear-groups \
        munged -F -f --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
        --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" --seed-file="$dir/munge/seed" &
    echo $! >"$dir/pids/munged"
    for i in $(seq 50); do [ -S "$dir/munge/socket" ] && break; sleep 0.1; done

    local ctld_port p1 p2 p3
    ctld_port=$(in_ns_port); p1=$(in_ns_port); p2=$(in_ns_port); p3=$(in_ns_port)
    cat >"$dir/slurm.conf" <<CONF
ClusterName=velmoth
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket,cred_expire=10
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/ctld/pid
SlurmdPidFile=$dir/spool/%n.pid
SlurmctldLogFile=$dir/ctld/log
SlurmdLogFile=$dir/spool/%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
# Tuned for a test: tasks start as soon as they are submitted, a dead node
# is seen within seconds, a stopped task is killed two seconds after its
# SIGTERM, and ended jobs are forgotten soon (the lower bound Slurm
# recommends).
SchedulerParameters=batch_sched_delay=0,sched_interval=1
SlurmdParameters=config_overrides
SlurmdTimeout=10
KillWait=2
# A task whose sbatch names its environment (--export=NONE or a list of
# variables) gets the rest from env_cache/USER in StateSaveLocation, written
# below, not from the invoking user's login shell, which may do anything.
GetEnvTimeout=0
CompleteWait=0
ReturnToService=2
JobCompType=jobcomp/none
# Small, so that a search of a few dozen tasks needs several arrays.
MaxArraySize=5
NodeName=n1 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=1 Port=$p1
NodeName=n2 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=1 Port=$p2
NodeName=n3 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=1 Port=$p3
PartitionName=test Nodes=n[1-3] Default=YES MaxTime=INFINITE State=UP
CONF
    mkdir -p "$dir/ctld/env_cache"
    printf 'HOME=%s\nSHELL=/bin/sh\nUSER=%s\nLOGNAME=%s\nPATH=/usr/bin:/bin\n' "$dir" "$(id -un)" "$(id -un)" \
        >"$dir/ctld/env_cache/$(id -un)"
    cat >"$dir/run" <<RUN
#!/bin/sh
# A command in the cluster's namespace, as its client.
export SLURM_CONF='$dir/slurm.conf'
exec nsenter --net=/run/netns/$ns "\$@"
RUN
    chmod 755 "$dir/run"
    SLURM_CONF="$dir/slurm.conf" in_ns slurmctld -D -i -f "$dir/slurm.conf" >>"$dir/ctld/out" 2>&1 &
    echo $! >"$dir/pids/slurmctld"
    for i in 1 2 3; do start_slurmd "$dir" "n$i"; done
    # The owner's watcher, in a session of its own.
    setsid bash "$0" watch "$dir" "$owner" >/dev/null 2>&1 </dev/null &
    # Ready once all three nodes are idle (bounded: 20 s).
    for i in $(seq 100); do
        [ "$("$dir/run" sinfo -h -o '%t %D' 2>/dev/null)" = "idle 3" ] && return 0
        sleep 0.2
    done
    echo "the cluster did not come up; see $dir" >&2
    return 1
}

# As if NODE died: its slurmd, the step daemons of the jobs running on it
# and their tasks, all SIGKILLed at once.
kill_node() {
    local dir=$1 node=$2 ns p ids
    ns=$(cat "$dir/namespace")
    ids=$("$dir/run" squeue -h -w "$node" -o '%A' | tr '\n' ' ')
    for p in $(ip netns pids "$ns"); do
        if grep -qsz "^SLURMD_NODENAME=$node\$" /proc/"$p"/environ; then kill -KILL "$p"; continue; fi
        for id in $ids; do
            tr '\0' ' ' 2>/dev/null </proc/"$p"/cmdline | grep -q "^slurmstepd: \[$id\." && kill -KILL "$p"
        done
    done
    kill -KILL "$(cat "$dir/pids/slurmd-$node")"
}

case $cmd in
    start) start "$2" "$3" ;;
    stop) reap_dir "$2" ;;
    reap) reap_owner "$2" ;;
    watch) watch "$2" "$3" ;;
    kill-node) kill_node "$2" "$3" ;;
    start-node) start_node "$2" "$3" ;;
    *) echo "usage: $0 start DIR OWNER | stop DIR | reap OWNER | kill-node DIR NODE" >&2; exit 2 ;;
esac
