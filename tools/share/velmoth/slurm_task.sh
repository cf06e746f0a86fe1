#!/bin/sh
# One task of velmoth-parallel's Slurm job arrays: the shards on line
# TASK + 1 of the submission's ranges file, searched one after the other by
# the same job script as on GNU parallel. Its lines go to a file of this
# task's own in the state directory (one writer per file, which is safe on
# NFS, where appends from several hosts are not):
#   slurm_task.sh SUBMISSION_DIR PREFIX_HEX TARGET_HEX REPORT_SECONDS [VELMOTH SUM]
# VELMOTH: the velmoth to run (--copy put it in the state directory); left
# out or empty, the one on the PATH. SUM: its cksum ("CRC SIZE") when it was
# copied; a copy that no longer has it is not run.
dir=$1
lines="$dir/lines/$SLURM_ARRAY_JOB_ID.$SLURM_ARRAY_TASK_ID.${SLURM_RESTART_COUNT:-0}.$SLURMD_NODENAME"
: >"$lines"
# The job script's settings: its lines to this task's file; nothing to
# watch (Slurm ends its tasks itself); VELMOTH, when copied, is a path.
export VELMOTH_PARALLEL_LINES="$lines" VELMOTH_PARALLEL_GROUPS="$dir/ranges"
unset VELMOTH_PARALLEL_WATCH VELMOTH_PARALLEL_HOST
if [ -n "$5" ] && [ "$(cksum <"$5" 2>/dev/null)" != "$6" ]; then
    echo "velmoth-parallel: $5 is not the velmoth that was copied there (its checksum changed); not run" >&2
    exit 126
fi
# As many threads as CPUs the task was given.
sh "$dir/job.sh" "$2" "$3" "${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}" "$4" "@$((SLURM_ARRAY_TASK_ID + 1))" "$5" >/dev/null
st=$?
# A hit ends the search: every array of it goes, whether or not
# velmoth-parallel is there to see it.
if grep -q "^[0-9]* ended 0 FOUND " "$lines"; then
    scancel $(cut -d" " -f1 "$dir/../jobs")
fi
exit $st
