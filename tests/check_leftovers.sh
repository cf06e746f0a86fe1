#!/usr/bin/env bash
# Fails if anything the test hosts or the test cluster start is still on this
# machine after the tests: what support/ssh_hosts.sh knows of runs whose
# owner is gone (their daemons, namespaces, veths, users and directories),
# the cluster's namespaces and directories, and any other process that
# still refers to one of their directories (a remote job, a daemon, a
# watcher).
# The watchers need a moment after their test ends, so this waits up to 15
# seconds for them.
set -uo pipefail
hosts_script="$(dirname "$0")/support/ssh_hosts.sh"

leftovers() {
    local p
    "$hosts_script" leftovers
    ip netns list 2>/dev/null | grep -o '^vms[0-9]*' | sed 's/^/namespace /'
    for p in /tmp/velmoth-slurm-*; do [ -e "$p" ] && echo "directory $p"; done
    for p in /proc/[0-9]*; do
        if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q '/tmp/velmoth-ss[h]-\|/tmp/velmoth-slur[m]-'; then
            echo "process ${p#/proc/}: $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
        fi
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
