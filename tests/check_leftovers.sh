#!/usr/bin/env bash
# Fails if anything the test hosts start is still on this machine after the
# tests: a process that refers to their directories, a namespace, a veth,
# a user or a group of theirs, or one of their temporary directories. The
# hosts' watchers need a moment after their test ends, so this waits up to
# 15 seconds for them.
set -uo pipefail

leftovers() {
    local p
    for p in /proc/[0-9]*; do
        if tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q '/tmp/velmoth-ss[h]-'; then
            echo "process ${p#/proc/}: $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
        fi
    done
    ip netns list 2>/dev/null | awk '$1 ~ /^vmt[0-9]+$/ { print "namespace " $1 }'
    ip -o link show 2>/dev/null | awk -F': ' '$2 ~ /^vmt[0-9]+a/ { print "veth " $2 }'
    getent passwd | awk -F: '$1 ~ /^vmtu[0-9]+$/ { print "user " $1 }'
    getent group | awk -F: '$1 ~ /^vmtu[0-9]+$/ { print "group " $1 }'
    for p in /tmp/velmoth-ssh-*; do [ -e "$p" ] && echo "directory $p"; done
    return 0
}

for _ in $(seq 30); do
    found=$(leftovers)
    [ -z "$found" ] && exit 0
    sleep 0.5
done
echo "left behind by the tests:"
echo "$found"
exit 1
