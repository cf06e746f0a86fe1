# Shards of one search, as GNU parallel runs them for velmoth-parallel on a
# job slot or a remote host, in the shell parallel starts there (its text is
# the job's command, so the host needs nothing but velmoth). Arguments:
#   PREFIX_HEX TARGET_HEX THREADS REPORT_SECONDS SHARDS [VELMOTH]
# with THREADS empty for the host's processor count, and SHARDS a list of
# SHARD:START:COUNT separated by spaces, searched one after the other (a job
# of several tiny shards costs parallel one job start instead of many), or
# @N for the list on line N of the file VELMOTH_PARALLEL_GROUPS names (so
# that no command line grows with the number of shards).
# REPORT_SECONDS 0: shards too short for progress reports, whose lines are
# passed on when velmoth ends (one process fewer per shard).
# VELMOTH: the velmoth to run, a path; empty or left out for the one on the
# PATH; copy:ID for the copy velmoth-parallel put on this host (on this
# machine, the file VELMOTH_PARALLEL_VELMOTH names, which is what was copied).
#
# What the job takes from its environment, which each of velmoth-parallel's
# runners sets from its engine's own (GNU parallel's job command, a Slurm
# task's wrapper); nothing else of the engine's is read:
#   VELMOTH_PARALLEL_WATCH    what stops velmoth besides a signal: "ssh" (on
#                             a remote host: once the ssh session is no longer
#                             among its ancestors), "pid:N" (once process N,
#                             the job's supervisor, is gone), or empty (the
#                             engine ends its jobs itself)
#   VELMOTH_PARALLEL_HOST     on a remote host, the login the job came by,
#                             which names the copy there; empty on this machine
#   VELMOTH_PARALLEL_VELMOTH  on this machine, what copy:ID means
#   VELMOTH_PARALLEL_LINES    the file to append the lines below to (unset:
#                             standard output)
#   VELMOTH_PARALLEL_GROUPS   the file of shard lists that @N names
#
# For velmoth-parallel, the lines that Velmoth::Parallel::Protocol defines
# ("SHARD started", "SHARD said LINE", "SHARD ended STATUS ANSWER", and
# "velmoth-parallel-job done" when every shard answered, which the ssh
# wrapper takes: a remote command that ends without it answered nothing),
# on standard output or appended to the file VELMOTH_PARALLEL_LINES names
# (there they still reach velmoth-parallel when the engine, stopping, no
# longer passes its jobs' output). Nothing goes to standard error: velmoth's
# own words are among the lines, and the shell's (a "Terminated" when a stop
# ends velmoth) are not the job's.
# A shard with an answer (FOUND or NONE) of an earlier try of this job, in
# that file, is not searched again. Exit 0 when every shard answered (FOUND
# or NONE), which parallel never retries; otherwise the last failure's
# status: velmoth's own (127: not found, 128 + n: killed by signal n), or 1
# if it printed no answer.
#
# On a stop, parallel sends TERM to the job: velmoth reports how far it got,
# the job's shells wait for that report to pass, and no further shard starts.
#
# On a remote host, GNU parallel's wrapper (a perl process whose parent is
# the ssh session) should stop the job when the connection goes, but misses
# it when the session ended before the wrapper started watching (a job
# killed while its ssh was still logging in). So the job watches too
# (VELMOTH_PARALLEL_WATCH=ssh): at once and then twice a second, velmoth is
# stopped once the ssh session is no longer among its ancestors. On a local
# slot, a stop can reach the job before its velmoth starts, and parallel
# does not wait for its jobs once stopped: there velmoth is stopped once
# parallel is gone (pid:N).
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
# Whether what VELMOTH_PARALLEL_WATCH names is gone.
supervisor_gone() {
    case $VELMOTH_PARALLEL_WATCH in
    ssh) ! under_sshd ;;
    pid:*) ! kill -0 "${VELMOTH_PARALLEL_WATCH#pid:}" ;;
    *) return 1 ;;
    esac
}
exec 2>/dev/null
prefix=$1 target=$2 threads=$3 every=$4 shards=$5 velmoth=${6:-velmoth}
case $velmoth in
copy:*)
    if [ -z "$VELMOTH_PARALLEL_HOST" ]; then
        velmoth=$VELMOTH_PARALLEL_VELMOTH
    else
        velmoth="$HOME/.velmoth-parallel/${velmoth#copy:}-$(printf '%s' "$VELMOTH_PARALLEL_HOST" | tr -c 'A-Za-z0-9._@:-' _)/velmoth"
    fi
    ;;
esac
case $shards in @*) shards=$(sed -n "${shards#@}p" "$VELMOTH_PARALLEL_GROUPS") ;; esac
# No shard to run is no answer either.
[ -n "$shards" ] || exit 1
[ -n "$threads" ] || threads=$(nproc 2>/dev/null || echo 1)
answered=
if [ -n "$VELMOTH_PARALLEL_LINES" ] && [ -f "$VELMOTH_PARALLEL_LINES" ]; then
    exec 3>>"$VELMOTH_PARALLEL_LINES"
    answered=" $(grep -E "^[0-9]+ ended 0 (NONE|FOUND )" "$VELMOTH_PARALLEL_LINES" | cut -d" " -f1 | tr "\n" " ") "
else
    exec 3>&1
fi

# One shard: velmoth's answer and standard error, both through a filter that
# turns them into the lines above. Its status: 0 for an answer, else as above.
search() {
    {
        # A stop that came before velmoth started (to this shell or to the
        # job's, noted in $stopped) reaches it as soon as it has.
        trap stopped=1 INT TERM
        VELMOTH_PROGRESS=0 VELMOTH_PROGRESS_REPORT=$every "$velmoth" "$prefix" "$target" "$2" "$3" "$threads" 2>&1 3>&- &
        v=$!
        [ -n "$stopped" ] && kill -TERM $v
        if [ -n "$VELMOTH_PARALLEL_WATCH" ]; then
            while kill -0 $v; do
                supervisor_gone && { kill $v; break; }
                sleep 0.5
            done >/dev/null 2>&1 3>&- &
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
        printf "%s started\n" "$1"
        answer= st=1
        while IFS= read -r line; do
            case $line in
                "FOUND "* | NONE) answer=$line ;;
                "velmoth-parallel-job-status "*) st=${line#* } ;;
                *) printf "%s said %s\n" "$1" "$line" ;;
            esac
        done
        printf "%s ended %s %s\n" "$1" "$st" "$answer"
        case "$st $answer" in "0 FOUND "* | "0 NONE") exit 0 ;; esac
        [ "$st" -ne 0 ] && exit "$st"
        exit 1
    }
}

# The same for a shard too short to report on: velmoth's lines kept until it
# ends, which costs no filter process.
search_briefly() {
    printf "%s started\n" "$1" >&3
    out=$(VELMOTH_PROGRESS=0 "$velmoth" "$prefix" "$target" "$2" "$3" "$threads" 2>&1 3>&-)
    st=$? answer=
    set -f
    IFS="
"
    for line in $out; do
        case $line in
            "FOUND "* | NONE) answer=$line ;;
            *) printf "%s said %s\n" "$1" "$line" >&3 ;;
        esac
    done
    IFS=" "
    set +f
    printf "%s ended %s %s\n" "$1" "$st" "$answer" >&3
    case "$st $answer" in "0 FOUND "* | "0 NONE") return 0 ;; esac
    [ "$st" -ne 0 ] && return "$st"
    return 1
}

stopped= failed=0
trap stopped=1 INT TERM
for one in $shards; do
    [ -n "$stopped" ] && break
    shard=${one%%:*} rest=${one#*:}
    case $answered in *" $shard "*) continue ;; esac
    if [ "$every" = 0 ]; then
        search_briefly "$shard" "${rest%%:*}" "${rest#*:}"
    else
        search "$shard" "${rest%%:*}" "${rest#*:}"
    fi
    st=$?
    [ $st -ne 0 ] && failed=$st
    [ -n "$stopped" ] && break
done
[ $failed -eq 0 ] && [ -z "$stopped" ] && echo "velmoth-parallel-job done"
exit $failed
