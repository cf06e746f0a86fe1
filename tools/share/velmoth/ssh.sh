#!/bin/sh
# The ssh that GNU parallel runs for velmoth-parallel's remote jobs: the
# timeouts, a log of every attempt (job sequence number, host, status), and
# hosts given up on after repeated connection failures, whose jobs fail
# without waiting for a timeout and go to the other hosts, in order.
#
# From velmoth-parallel, in the environment: VELMOTH_PARALLEL_RUN (the run's
# directory), VELMOTH_PARALLEL_SSH (the ssh command, shell words),
# VELMOTH_PARALLEL_SSH_OPTIONS (its default options, quoted) and
# VELMOTH_PARALLEL_GIVE_UP (connection failures in a row that end a host).
#
# The job's lines go to the file remote-lines in the run's directory.
#
# A job's remote command that ends with status 0 without the job script's
# last line (a login that runs nothing, a remote shell that could not start
# the script) answered nothing: it exits 253 here, so that parallel tries
# the job again, like any other failure.
#
# The statuses it gives a run it could not make, which
# Velmoth::Parallel::RunStatus names for the runners and the messages: 253
# (SAID_NOTHING, above), 254 (HOST_NOT_USED: the host was given up on or
# failed its check; logged so, and parallel gets 255) and 255 (SSH_FAILED:
# ssh's own).
run=$VELMOTH_PARALLEL_RUN
if [ -z "$PARALLEL_SEQ" ] || { [ "$1" = -S ] && [ "$3" = -MT ]; }; then
    # Not a job: parallel's own connections (the shared master of -M),
    # which velmoth-parallel ends when the search does.
    echo $$ >>"$run/aux"
    eval "exec $VELMOTH_PARALLEL_SSH $VELMOTH_PARALLEL_SSH_OPTIONS \"\$@\""
fi
host=$(printf '%s' "$PARALLEL_SSHLOGIN" | tr -c 'A-Za-z0-9._@:-' _)

# parallel, stopping, ends the process groups of the jobs it knows; a job it
# was starting just then is not yet among them, and would go on (readying
# its host, running its shard there) after the search. So a job ends its
# own process group once parallel is gone.
watcher=
if [ -n "$PARALLEL_PID" ]; then
    (
        while kill -0 "$PARALLEL_PID" 2>/dev/null; do sleep 0.5; done
        kill -TERM 0
    ) </dev/null >/dev/null 2>&1 9>&- &
    watcher=$!
fi
leave() {  # STATUS
    [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
    exit "$1"
}

# The attempt's end: logged, and counted against the host if ssh failed.
ended() {
    echo "$PARALLEL_SEQ $PARALLEL_SSHLOGIN $1" >>"$run/attempts"
    [ "$1" -eq 0 ] || echo "fail $PARALLEL_SEQ $host" >>"$run/events"
    if [ "$1" -eq 255 ]; then
        n=$(( $(cat "$run/failures/$host" 2>/dev/null || echo 0) + 1 ))
        echo $n >"$run/failures/$host"
        [ $n -ge "$VELMOTH_PARALLEL_GIVE_UP" ] && : >>"$run/down/$host"
    else
        rm -f "$run/failures/$host"
    fi
    leave "$1"
}

# Jobs that failed on this host and have not started again elsewhere since
# (the job held here, $PARALLEL_SEQ, aside), from the run's events: "start
# SEQ HOST" as a job starts, "fail SEQ HOST" as it fails.
retries_waiting() {
    awk -v h="$host" -v me="$PARALLEL_SEQ" '
        $1 == "fail" && $3 == h && $2 != me { f[$2] = 1 }
        $1 == "start" && $3 != h { delete f[$2] }
        END { n = 0; for (s in f) n++; print n }' "$run/events" 2>/dev/null
}

# Whether every remote host has been given up on.
all_down() {
    set -- "$run"/down/*
    [ -e "$1" ] && [ $# -ge "${VELMOTH_PARALLEL_HOSTS:-1}" ]
}

if [ -e "$run/down/$host" ]; then
    # A job on a host given up on fails, and parallel puts it back at the
    # front of its queue; at once, the host would take the next job, fail
    # it and put it in front, and so on, until the shard that failed first
    # (where the host was lost) stood behind all the others. So the job is
    # held here until the jobs that failed on this host have started
    # elsewhere (two minutes at most), and then fails: it goes back in line
    # behind them. Not when every host is down.
    n=0
    while [ $n -lt 600 ] && ! all_down && [ "$(retries_waiting)" != 0 ]; do sleep 0.2; n=$((n + 1)); done
    echo "fail $PARALLEL_SEQ $host" >>"$run/events"
    echo "$PARALLEL_SEQ $PARALLEL_SSHLOGIN 254" >>"$run/attempts"
    leave 255
fi
# Before its first job, a host is readied (velmoth copied there, or its own
# checked), once: the host's other jobs wait for that.
if [ -n "$VELMOTH_PARALLEL_HOST_CHECK" ] && [ ! -e "$run/ready/$host" ]; then
    (
        exec 9>"$run/hosts/$host"
        flock 9
        [ -e "$run/ready/$host" ] && exit 0
        [ -e "$run/down/$host" ] && exit 254
        sh "$run/host_ready" prepare "$host" "$@" 9>&-
        st=$?
        [ $st -eq 0 ] && : >"$run/ready/$host"
        exit $st
    )
    st=$?
    # 254: not to be used; parallel then tries the job elsewhere.
    if [ $st -eq 254 ]; then
        echo "fail $PARALLEL_SEQ $host" >>"$run/events"
        echo "$PARALLEL_SEQ $PARALLEL_SSHLOGIN 254" >>"$run/attempts"
        leave 255
    fi
    [ $st -ne 0 ] && ended $st
fi
echo "start $PARALLEL_SEQ $host" >>"$run/events"
status_file="$run/status.$$"
{
    eval "$VELMOTH_PARALLEL_SSH $VELMOTH_PARALLEL_SSH_OPTIONS \"\$@\""
    echo $? >"$status_file"
} | {
    # The job's lines, appended as they come to a file that velmoth-parallel
    # reads to the end however the run stops: parallel, once stopping, no
    # longer passes on what its jobs print.
    ended=1
    while IFS= read -r line || [ -n "$line" ]; do
        if [ "$line" = "velmoth-parallel-job done" ]; then ended=0; else printf '%s\n' "$line" >>"$run/remote-lines"; fi
    done
    exit $ended
}
silent=$?
st=$(cat "$status_file" 2>/dev/null || echo 255)
rm -f "$status_file"
[ "$st" -eq 0 ] && [ $silent -ne 0 ] && st=253
ended $st
