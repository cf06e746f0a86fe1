# One shard's search, as GNU parallel runs it for velmoth-parallel on a job
# slot or a remote host, in the shell parallel starts there (its text is the
# job's command, so the host needs nothing but velmoth). Arguments:
#   SHARD START COUNT PREFIX_HEX TARGET_HEX THREADS REPORT_SECONDS
# with THREADS empty for the host's processor count.
#
# For velmoth-parallel, a line each, on standard output or, on a local slot,
# appended to the file VELMOTH_PARALLEL_LINES names (there they still reach
# velmoth-parallel when parallel, stopping, no longer passes its jobs' output):
#   SHARD started               the search began
#   SHARD said LINE             a line velmoth wrote on standard error: its
#                               progress reports, its interrupt report, any
#                               message
#   SHARD ended STATUS ANSWER   velmoth's exit status and what it printed
# Exit 0 for an answer (FOUND or NONE), which parallel never retries;
# otherwise velmoth's own status (127: not found, 128 + n: killed by signal
# n), or 1 if it printed no answer.
#
# On a stop, parallel sends TERM to the job: velmoth reports how far it got,
# and the job's shells wait for that report to pass before they end.
#
# On a remote host, parallel's wrapper (a perl process whose parent is the
# ssh session) should stop the job when the connection goes, but misses it
# when the session ended before the wrapper started watching (a job killed
# while its ssh was still logging in). So the job watches too: at once and
# then twice a second, velmoth is stopped once the ssh session is no longer
# among its ancestors.
under_sshd() {
    p=$$ n=0
    while [ $n -lt 6 ]; do
        read -r _ _ _ p _ </proc/$p/stat || return 1
        [ "$p" -gt 1 ] || return 1
        read -r c </proc/$p/comm || return 1
        [ "$c" = sshd ] && return 0
        n=$((n + 1))
    done
    return 1
}
shard=$1 start=$2 count=$3 prefix=$4 target=$5 threads=$6 every=$7
[ -n "$threads" ] || threads=$(nproc 2>/dev/null || echo 1)
if [ -n "$VELMOTH_PARALLEL_LINES" ] && [ -f "$VELMOTH_PARALLEL_LINES" ]; then
    exec 3>>"$VELMOTH_PARALLEL_LINES"
else
    exec 3>&1
fi
trap : INT TERM
{
    trap : INT TERM
    VELMOTH_PROGRESS=0 VELMOTH_PROGRESS_REPORT=$every velmoth "$prefix" "$target" "$start" "$count" "$threads" 2>&1 3>&- &
    v=$!
    if [ "$PARALLEL_SSHLOGIN" != : ]; then
        while kill -0 $v; do
            under_sshd || { kill $v; break; }
            sleep 0.5
        done >/dev/null 2>&1 &
    fi
    # A signal ends a wait early: wait again until velmoth is gone.
    while :; do
        wait $v
        st=$?
        kill -0 $v 2>/dev/null || break
    done
    echo "velmoth-parallel-job-status $st"
} | {
    trap "" INT TERM
    exec >&3 3>&-
    printf "%s started\n" "$shard"
    answer= st=1
    while IFS= read -r line; do
        case $line in
            "FOUND "* | NONE) answer=$line ;;
            "velmoth-parallel-job-status "*) st=${line#* } ;;
            *) printf "%s said %s\n" "$shard" "$line" ;;
        esac
    done
    printf "%s ended %s %s\n" "$shard" "$st" "$answer"
    case "$st $answer" in "0 FOUND "* | "0 NONE") exit 0 ;; esac
    [ "$st" -ne 0 ] && exit "$st"
    exit 1
}
