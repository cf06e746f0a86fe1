#!/bin/sh
# One task of a velmoth-parallel job array, whatever the scheduler: the
# shards on line TASK + 1 of the submission's ranges file, searched one
# after the other by the same job script as on GNU parallel. Its lines go to
# a file of this task run's own in the submission (one writer per file,
# which is safe on NFS, where appends from several hosts are not):
#   array_task.sh SUBMISSION_DIR PREFIX_HEX TARGET_HEX REPORT_SECONDS [VELMOTH SUM]
# SUBMISSION_DIR: a path without symbolic links. VELMOTH: the velmoth to run
# (--copy put it in the state directory); left out or empty, the one on the
# PATH. SUM: its cksum ("CRC SIZE") when it was copied; a copy that no
# longer has it is not run.
#
# This script and the job script are not read from the state directory:
# the runner puts their text in the script it submits (which the scheduler
# keeps), so that nobody but the submitter can change what a task runs.
# The scheduler's own part of that script sets, from its variables:
#   VELMOTH_PARALLEL_TASK        the task's index in its array, from 0
#   VELMOTH_PARALLEL_RUN         the name of this run's lines file:
#                                KEY.TASK.RESTART.NODE, KEY without a dot
#                                (the job it belongs to is its submission's)
#   VELMOTH_PARALLEL_THREADS     the CPUs the task was given, or empty
#   VELMOTH_PARALLEL_CANCEL      the command that cancels job arrays by id,
#                                the ids as the scheduler gave them
#   VELMOTH_PARALLEL_JOB_SCRIPT  the job script's text
#
# Nothing runs unless the submission is still this user's alone, as it was
# when it was submitted: every directory on the way this user's or root's
# and not writable by group or others, unless sticky (as /tmp is), where
# the next one must be this user's; the submission itself this user's.

# Why directory $1 is no longer this user's alone, or nothing.
not_alone() {
    me=$(id -u) at=/ rest=$1 in_open=
    while :; do
        info=$(stat -c '%u %f' -- "$at" 2>/dev/null) || { echo "$at is gone"; return; }
        uid=${info% *} mode=$((0x${info#* }))
        [ $((mode & 0xF000)) -eq $((0x4000)) ] || { echo "$at is no longer a directory"; return; }
        if [ -n "$in_open" ] && [ "$uid" != "$me" ]; then
            echo "$at, in a directory others can write, belongs to uid $uid"; return
        fi
        [ "$uid" = "$me" ] || [ "$uid" = 0 ] || { echo "$at belongs to uid $uid"; return; }
        in_open=
        if [ $((mode & 0x12)) -ne 0 ]; then
            [ $((mode & 0x200)) -ne 0 ] || { echo "$at can be written by others"; return; }
            in_open=1
        fi
        while :; do case $rest in /*) rest=${rest#/} ;; *) break ;; esac; done
        [ -n "$rest" ] || break
        name=${rest%%/*}
        rest=${rest#"$name"}
        at=${at%/}/$name
    done
    [ "$uid" = "$me" ] || echo "$at belongs to uid $uid"
}

dir=$1
why=$(not_alone "$dir")
if [ -n "$why" ]; then
    echo "velmoth-parallel: the state directory is no longer yours alone ($why); this task ran nothing" >&2
    exit 126
fi
lines="$dir/lines/$VELMOTH_PARALLEL_RUN"
: >"$lines"
# The job script's settings: its lines to this run's file; nothing to
# watch (the scheduler ends its tasks itself); VELMOTH, when copied, is a
# path.
export VELMOTH_PARALLEL_LINES="$lines" VELMOTH_PARALLEL_GROUPS="$dir/ranges"
unset VELMOTH_PARALLEL_WATCH VELMOTH_PARALLEL_HOST
if [ -n "$5" ] && [ "$(cksum <"$5" 2>/dev/null)" != "$6" ]; then
    echo "velmoth-parallel: $5 is not the velmoth that was copied there (its checksum changed); not run" >&2
    exit 126
fi
sh -c "$VELMOTH_PARALLEL_JOB_SCRIPT" job.sh "$2" "$3" "$VELMOTH_PARALLEL_THREADS" "$4" "@$((VELMOTH_PARALLEL_TASK + 1))" "$5" >/dev/null
st=$?
# A hit ends the search: every array of it goes, whether or not
# velmoth-parallel is there to see it.
# The ids go as they are: no word splitting, no globbing ("123[].server").
cancel_every_array() {
    set --
    while read -r job _; do [ -n "$job" ] && set -- "$@" "$job"; done <"$dir/../jobs"
    [ $# -gt 0 ] && $VELMOTH_PARALLEL_CANCEL "$@" >/dev/null
}
if grep -q "^[0-9]* ended 0 FOUND " "$lines"; then
    cancel_every_array
fi
exit $st
