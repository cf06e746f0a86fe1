# What the scripts that start a test's cluster share (sourced, not run):
# a run lives in directories $RUNS-<OWNER>-* and in network namespaces, all
# of it removed once its owner (the test process) is gone. The script sets
# RUNS (/tmp/velmoth-slurm) and defines dir_namespaces DIR (the namespaces
# of DIR's run) and owner_namespaces OWNER (those its runs may have made).

pids_of() { cat "$1"/pids/* 2>/dev/null; }

# Ends every process of DIR's run: those it recorded whose command line
# still names DIR, then whatever runs in its namespaces; then the
# namespaces and DIR.
reap_dir() {
    local dir=$1 ns pid
    for pid in $(pids_of "$dir"); do
        if tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline | grep -qF -- "$dir"; then kill -KILL "$pid" 2>/dev/null; fi
    done
    for ns in $(dir_namespaces "$dir"); do
        ip netns list | grep -qw "$ns" || continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        ip netns delete "$ns" 2>/dev/null
    done
    case $dir in "$RUNS"-*) rm -rf "$dir" ;; esac
}

reap_owner() {
    local d
    for d in "$RUNS-$1"-*; do [ -d "$d" ] && reap_dir "$d"; done
    for d in $(owner_namespaces "$1"); do ip netns delete "$d" 2>/dev/null; done
    true
}

# Runs whose owner is gone.
reap_dead() {
    local d owner
    for d in "$RUNS"-*; do
        [ -d "$d" ] || continue
        owner=${d#"$RUNS"-}
        owner=${owner%%-*}
        [ -d /proc/"$owner" ] || reap_owner "$owner"
    done
}

# The owner's watcher: once OWNER is gone (or DIR, stopped), its runs go.
watch() {
    local dir=$1 owner=$2 i
    for i in $(seq 57600); do   # bounded: 8 h
        [ -d /proc/"$owner" ] || break
        [ -d "$dir" ] || return 0
        sleep 0.5
    done
    reap_owner "$owner"
}
