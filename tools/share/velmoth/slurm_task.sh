#!/bin/sh
# One task of velmoth-parallel's Slurm job array: the shard whose number is
# the task's index, searched by the same job script as on GNU parallel. Its
# lines go to a file of this task's own in the state directory (one writer
# per file, which is safe on NFS, where appends from several hosts are not):
#   slurm_task.sh SUBMISSION_DIR PREFIX_HEX TARGET_HEX REPORT_SECONDS
dir=$1
line=$(grep "^$SLURM_ARRAY_TASK_ID:" "$dir/ranges") || exit 1
lines="$dir/lines/$SLURM_ARRAY_JOB_ID.$SLURM_ARRAY_TASK_ID.${SLURM_RESTART_COUNT:-0}.$SLURMD_NODENAME"
: >"$lines"
export VELMOTH_PARALLEL_LINES="$lines" PARALLEL_SSHLOGIN=:
unset PARALLEL_PID
# As many threads as CPUs the task was given.
sh "$dir/job.sh" "$2" "$3" "${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}" "$4" "${line#*:}"
st=$?
# A hit ends the search: the array's other tasks go, whether or not
# velmoth-parallel is there to see it.
grep -q "^[0-9]* ended 0 FOUND " "$lines" && scancel "$SLURM_ARRAY_JOB_ID"
exit $st
