#!/bin/sh
# Readies one ssh host for velmoth-parallel's jobs, once per run, before its
# first job (the ssh wrapper calls it under a lock of the host's own), and
# removes what that left there when the search ends.
#
#   host_ready.sh prepare TAG DESTINATION... [-- ...]
#   host_ready.sh remove TAG
#
# TAG names the host in the run's directory; DESTINATION is what parallel
# gives ssh before the remote command ([-l USER] HOST). prepare exits 0 when
# the host's jobs can run, 255 when ssh could not reach it (a connection
# failure like a job's), and 254 when the host is not to be used: then
# RUN/down/TAG holds why, which velmoth-parallel says.
#
# With a copy (VELMOTH_PARALLEL_COPY: the run's copy id), the local velmoth
# (VELMOTH_PARALLEL_SOURCE) goes to ~/.velmoth-parallel/ID-TAG/velmoth there,
# is checked against its checksum (VELMOTH_PARALLEL_SOURCE_SUM, cksum's
# "CRC SIZE") and run once (--impl). Without one, the host's own velmoth must
# be there, and be the local one: the same checksum, or else the same
# self-test known answers (another build of the same program).
run=$VELMOTH_PARALLEL_RUN
cmd=$1 tag=$2
shift 2
login=$PARALLEL_SSHLOGIN

remote() {  # DESTINATION words, then the remote command's text as $last
    eval "$VELMOTH_PARALLEL_SSH $VELMOTH_PARALLEL_SSH_OPTIONS \"\$@\""
}

# The destination: the words before "--".
dest_file=$run/dest.$$
: >"$dest_file"
for w in "$@"; do
    [ "$w" = -- ] && break
    printf '%s\n' "$w" >>"$dest_file"
done

with_dest() {  # COMMAND_TEXT: run it on the host (standard input passed on)
    text=$1
    set --
    while IFS= read -r w; do set -- "$@" "$w"; done <"$dest_file"
    remote "$@" -- "$text"
}

# What a remote command said last, for a message.
last_words() { printf '%s\n' "$1" | grep -v '^\(sum\|impl\|path\|status\) ' | sed '/^$/d' | tail -n 1; }

unusable() {  # WHY (whole when the file appears: velmoth-parallel reads it as it comes)
    printf '%s\n' "$1" >"$run/down/.$tag.$$" && mv -f "$run/down/.$tag.$$" "$run/down/$tag"
    rm -f "$dest_file"
    exit 254
}

copy_dir="\$HOME/.velmoth-parallel/$VELMOTH_PARALLEL_COPY-$tag"

# ssh's refusals that no retry mends (OUT: what it said): the host is not
# used, and said why, rather than given up on after connection failures.
not_logged_in() {  # OUT
    case $1 in
    *"REMOTE HOST IDENTIFICATION HAS CHANGED"*)
        rm -f "$run/copied/$tag"
        unusable "$login's host key is not the one ssh knows for it (ssh said \"REMOTE HOST IDENTIFICATION HAS CHANGED\"): another machine may be answering in its place; find out why the key changed before you log in, and do not accept the new key unless its owner confirms it" ;;
    *"Host key verification failed"*)
        rm -f "$run/copied/$tag"
        unusable "ssh does not know $login's host key (ssh said \"Host key verification failed\"): check and accept it with one ssh $login, or add it to known_hosts" ;;
    *"Permission denied ("*)
        rm -f "$run/copied/$tag"
        unusable "ssh could not log in to $login (ssh said \"$(printf '%s\n' "$1" | grep 'Permission denied (' | tail -n 1)\")" ;;
    esac
}

case $cmd in
remove)
    rm -f "$dest_file"
    dest_file=$run/copied/$tag
    [ -f "$dest_file" ] || exit 0
    out=$(with_dest "rm -rf \"$copy_dir\"; rmdir \"\$HOME/.velmoth-parallel\" 2>/dev/null; echo removed" </dev/null 2>&1)
    case $out in
    *removed*) rm -f "$dest_file" ;;
    *) echo "velmoth-parallel: the copy of velmoth on $login (~/.velmoth-parallel/$VELMOTH_PARALLEL_COPY-$tag) could not be removed: $(last_words "$out")" >&2
       exit 1 ;;
    esac
    exit 0
    ;;
esac

# Copies that runs which no longer live left on the host (killed, or the
# host unreachable at their end): those whose lock nobody holds and whose
# run has not said it lives for three minutes, and those of no lock at all
# an hour old; never this run's own (its ID, any host). A live run's
# process on the host holds its copy's lock for as long as the run lives,
# and touches its file "alive" every ten seconds (keep_lock); a lock lost
# with its connection is taken again, and the file says the run lives.
clean_old_copies="if cd \"\$HOME/.velmoth-parallel\" 2>/dev/null && command -v flock >/dev/null; then
    for d in *-*; do
        case \$d in $VELMOTH_PARALLEL_COPY-*) continue ;; esac
        [ -d \"\$d\" ] || continue
        if [ -e \"\$d/lock\" ]; then
            [ -n \"\$(find \"\$d\" -maxdepth 1 -name alive -mmin -3 2>/dev/null)\" ] || flock -n -x \"\$d/lock\" rm -rf \"\$d\"
        elif [ -n \"\$(find \"\$d\" -maxdepth 0 -mmin +60 2>/dev/null)\" ]; then rm -rf \"\$d\"; fi
    done; cd; fi"

# The lock on this run's copy, held on the host by a shell of this run's
# own for as long as velmoth-parallel (VELMOTH_PARALLEL_PID) lives: its
# connection's input (a line a second) ends within a second of the run's
# end, however it ends; the shell touches the copy's "alive" every tenth
# line. A connection that drops is made again (unless the host has nothing
# to hold: no flock, or the copy gone).
keep_lock() {
    set --
    while IFS= read -r w; do set -- "$@" "$w"; done <"$dest_file"
    (
        while kill -0 "$VELMOTH_PARALLEL_PID" 2>/dev/null; do
            # Status 3: nothing to hold there (no flock, or the copy gone).
            while kill -0 "$VELMOTH_PARALLEL_PID" 2>/dev/null && echo; do sleep 1; done |
                remote "$@" -- "command -v flock >/dev/null || exit 3; d=\"$copy_dir\"; [ -d \"\$d\" ] && exec 9>>\"\$d/lock\" && flock 9 || exit 3; n=0; while read -r _; do [ \$((n % 10)) -eq 0 ] && touch \"\$d/alive\"; n=\$((n + 1)); done"
            [ $? -eq 3 ] && break
            sleep 1
        done
    ) </dev/null >/dev/null 2>&1 9>&- &
}

if [ -n "$VELMOTH_PARALLEL_COPY" ]; then
    # Where it goes is noted first, so that the end of the search removes it
    # even if this is stopped halfway.
    cp "$dest_file" "$run/copied/$tag"
    out=$(with_dest "$clean_old_copies; umask 077; d=\"$copy_dir\"; mkdir -p \"\$d\" && cat >\"\$d/velmoth\" && chmod 700 \"\$d/velmoth\" && echo \"sum \$(cksum <\"\$d/velmoth\")\" && i=\$(\"\$d/velmoth\" --impl 2>&1); echo \"impl \$? \$i\"" \
        <"$VELMOTH_PARALLEL_SOURCE" 2>&1)
    st=$?
    sum=$(printf '%s\n' "$out" | sed -n 's/^sum //p')
    impl=$(printf '%s\n' "$out" | sed -n 's/^impl //p')
    if [ -z "$sum" ] && [ $st -eq 255 ]; then
        not_logged_in "$out"
        # Never reached (ssh's own words say so): there is no copy there.
        case $out in
        *"ssh: connect to host "* | *"ssh: Could not resolve hostname "* | *"Connection timed out during banner exchange"*)
            rm -f "$run/copied/$tag" ;;
        esac
        rm -f "$dest_file"
        exit 255
    fi
    [ -n "$sum" ] || unusable "velmoth could not be copied to $login: $(last_words "$out")"
    [ "$sum" = "$VELMOTH_PARALLEL_SOURCE_SUM" ] ||
        unusable "velmoth could not be copied to $login: the copy's checksum is $sum, not $VELMOTH_PARALLEL_SOURCE_SUM"
    case $impl in
    "0 "?*) ;;
    "") unusable "the copy of velmoth does not run on $login: $(last_words "$out")" ;;
    *) unusable "the copy of velmoth does not run on $login: it exited with status ${impl%% *} and said \"${impl#* }\"" ;;
    esac
    [ -n "$VELMOTH_PARALLEL_PID" ] && keep_lock
    rm -f "$dest_file"
    exit 0
fi

out=$(with_dest 'p=$(command -v velmoth) && echo "path $p" && echo "sum $(cksum <"$p")"; echo "status $?"' </dev/null 2>&1)
st=$?
if ! printf '%s\n' "$out" | grep -q '^status '; then
    [ $st -eq 255 ] && not_logged_in "$out"
    [ $st -eq 255 ] && { rm -f "$dest_file"; exit 255; }
    said=$(last_words "$out")
    unusable "no answer from $login when asked for its velmoth (the remote command ended with status $st and ${said:+said \"$said\"}${said:-said nothing})"
fi
path=$(printf '%s\n' "$out" | sed -n 's/^path //p')
[ -n "$path" ] || unusable "velmoth not found on $login (no velmoth on the PATH of its login): install it there, or run with --copy"
sum=$(printf '%s\n' "$out" | sed -n 's/^sum //p')
if [ -n "$VELMOTH_PARALLEL_SOURCE_SUM" ] && [ "$sum" != "$VELMOTH_PARALLEL_SOURCE_SUM" ]; then
    # Another binary: the same program only if its self-test's known answers
    # (every line but the last, which is a speed) are this machine's.
    known() { sed '$d'; }
    if [ ! -f "$run/known_answers" ]; then
        "$VELMOTH_PARALLEL_SOURCE" --selftest 2>&1 | known >"$run/known_answers.$$"
        mv "$run/known_answers.$$" "$run/known_answers"
    fi
    there=$(with_dest 'velmoth --selftest 2>&1; echo "status $?"' </dev/null 2>&1)
    st=$?
    if ! printf '%s\n' "$there" | grep -q '^status '; then
        [ $st -eq 255 ] && { rm -f "$dest_file"; exit 255; }
    fi
    if [ "$(printf '%s\n' "$there" | sed '/^status /d' | known)" != "$(cat "$run/known_answers")" ] ||
        ! printf '%s\n' "$there" | grep -qx 'status 0'; then
        unusable "velmoth on $login ($path) is not the same program as here ($VELMOTH_PARALLEL_SOURCE): its self-test's known answers differ; install the same build there, or run with --copy"
    fi
fi
rm -f "$dest_file"
exit 0
