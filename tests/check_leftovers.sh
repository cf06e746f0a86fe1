#!/usr/bin/env bash
# Fails if anything the test hosts, the test cluster or the test cell start
# is still on this machine after the tests: what support/ssh_hosts.sh knows
# of runs whose owner is gone (their daemons, namespaces, veths, users and
# directories), the cluster's and the cell's namespaces and directories, and
# any other process that still refers to one of their directories (a remote
# job, a daemon, a watcher), in its command line or, for the cell's
# daemons, its SGE_ROOT.
# Only what runs whose owner (the test process whose pid their names carry)
# is gone left counts: tests of another run still going on this machine
# are not leftovers. The watchers need a moment after their test ends, so
# this waits up to 15 seconds for them.
set -uo pipefail
hosts_script="$(dirname "$0")/support/ssh_hosts.sh"

gone() { [ ! -d "/proc/$1" ]; }

leftovers() {
    local p ns owner cmd
    "$hosts_script" leftovers
    for ns in $(ip netns list 2>/dev/null | grep -o '^vm[sg][0-9]*\(e[0-9]\)\?'); do
        owner=${ns#vm?}
        gone "${owner%e[0-9]}" && echo "namespace $ns"
    done
    for p in /tmp/velmoth-slurm-* /tmp/velmoth-sge-*; do
        [ -e "$p" ] || continue
        owner=${p#/tmp/velmoth-*-}
        gone "${owner%%-*}" && echo "directory $p"
    done
    # One grep reads every command line (and every environment, for the
    # cell's SGE_ROOT); only the few that match are looked at.
    for p in $( (grep -ls -e '/tmp/velmoth-ssh-[0-9]' -e '/tmp/velmoth-slurm-[0-9]' -e '/tmp/velmoth-sge-[0-9]' /proc/[0-9]*/cmdline
                 grep -ls 'SGE_ROOT=/tmp/velmoth-sge-[0-9]' /proc/[0-9]*/environ) | sed 's|/[a-z]*$||' | sort -u); do
        cmd="$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") $(tr '\0' '\n' 2>/dev/null <"$p/environ" | grep '^SGE_ROOT=')"
        for owner in $(printf '%s\n' "$cmd" | grep -o '/tmp/velmoth-\(ssh\|slurm\|sge\)-[0-9]*' | grep -o '[0-9]*$' | sort -u); do
            if gone "$owner"; then
                echo "process ${p#/proc/}: $cmd"
                break
            fi
        done
    done
}

while :; do
    found=$(leftovers)
    [ -z "$found" ] && exit 0
    ((SECONDS < 15)) || break
    sleep 0.5
done
echo "left behind by the tests:"
echo "$found"
exit 1
