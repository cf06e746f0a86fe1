#!/bin/sh
# One task of a velmoth-parallel job array, whatever the scheduler: the
# shards on line TASK + 1 of the submission's ranges file, searched one
# after the other by the same job script as on GNU parallel. Its lines go to
# a file of this task run's own in the submission (one writer per file,
# which is safe on NFS, where appends from several hosts are not):
#   array_task.sh SUBMISSION_DIR PREFIX_HEX TARGET_HEX REPORT_SECONDS [VELMOTH SUM]
# VELMOTH: the velmoth to run (--copy put it in the state directory); left
# out or empty, the one on the PATH. SUM: its cksum ("CRC SIZE") when it was
# copied; a copy that no longer has it is not run.
#
# The scheduler's own task script (task.sh, which the runner writes into
# the submission) sets, from the scheduler's variables:
#   VELMOTH_PARALLEL_TASK     the task's index in its array, from 0
#   VELMOTH_PARALLEL_RUN      the name of this run's lines file:
#                             JOB.TASK.RESTART.NODE
#   VELMOTH_PARALLEL_THREADS  the CPUs the task was given, or empty
#   VELMOTH_PARALLEL_CANCEL   the command that cancels job arrays by id
dir=$1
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
sh "$dir/job.sh" "$2" "$3" "$VELMOTH_PARALLEL_THREADS" "$4" "@$((VELMOTH_PARALLEL_TASK + 1))" "$5" >/dev/null
st=$?
# A hit ends the search: every array of it goes, whether or not
# velmoth-parallel is there to see it.
if grep -q "^[0-9]* ended 0 FOUND " "$lines"; then
    $VELMOTH_PARALLEL_CANCEL $(cut -d" " -f1 "$dir/../jobs") >/dev/null
fi
exit $st
