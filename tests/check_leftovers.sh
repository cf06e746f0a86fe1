#!/usr/bin/env bash
# Fails if anything the test hosts start is still on this machine after the
# tests: what support/ssh_hosts.sh knows of runs whose owner is gone (their
# daemons, namespaces, veths, users and directories), and any other process
# that still refers to one of their directories (a remote job, a watcher).
# The watchers need a moment after their test ends, so this waits up to 15
# seconds for them.
set -uo pipefail
hosts_script="$(dirname "$0")/support/ssh_hosts.sh"

leftovers() {
    local p
    "$hosts_script" leftovers
    for p in /proc/[0-9]*; do
        if tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q '/tmp/velmoth-ss[h]-'; then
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
