# The job script and the ssh wrapper on their own, with stand-ins for
# velmoth and ssh: what a job's status says, and how the wrapper counts a
# host's failures and tells parallel's own connections from job attempts.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use FindBin qw($Bin);
use POSIX ();

my $SHARE = "$Bin/../../tools/share/velmoth";
my $dir = tempdir(CLEANUP => 1);

sub write_script {
    my ($path, $text) = @_;
    open(my $f, '>', $path) or die "$path: $!";
    print $f $text;
    close($f);
    chmod(0755, $path);
}

sub slurp { my ($p) = @_; open(my $f, '<', $p) or return ''; local $/; return <$f> }

# --- job.sh: a velmoth that fails (status 2) for the shard at START 0 and
# answers NONE for every other.
mkdir "$dir/bin";
write_script("$dir/bin/velmoth", "#!/bin/sh\n[ \"\$3\" = 0 ] && { echo 'bad hex' >&2; exit 2; }\necho NONE\n");
for my $case (['0:0:10 1:10:10', 2, 'the first of two shards fails'], ['0:10:10 1:0:10', 2, 'the last fails'],
              ['0:10:10 1:20:10', 0, 'both answer']) {
    my ($shards, $want, $what) = @$case;
    for my $every (0, 2) {
        local $ENV{PATH} = "$dir/bin:/usr/bin:/bin";
        delete local @ENV{qw(VELMOTH_PARALLEL_HOST VELMOTH_PARALLEL_LINES VELMOTH_PARALLEL_WATCH)};
        my $out = `sh '$SHARE/job.sh' 00 ff 1 $every '$shards'`;
        is($? >> 8, $want, "job status: $what (reports every $every s)");
        is(scalar(() = $out =~ /^[01] ended /mg), 2, "both shards ran: $what") or diag $out;
        is($out =~ /^velmoth-parallel-job done$/m ? 1 : 0, $want == 0 ? 1 : 0, "the last line only when all answered: $what");
    }
}

# --- job.sh's VELMOTH argument: which velmoth a job runs. Stand-ins that
# say who they are: one on the PATH, one named by path, this machine's file
# that --copy takes (a local job runs it) and the copy on a host.
mkdir "$dir/named";
mkdir "$dir/home";
my $copy_dir = "$dir/home/.velmoth-parallel/abc123-user\@h_1";
system('mkdir', '-p', $copy_dir) == 0 or die;
write_script("$dir/named/velmoth", "#!/bin/sh\necho 'that velmoth' >&2\necho NONE\n");
write_script("$dir/source-velmoth", "#!/bin/sh\necho 'the source' >&2\necho NONE\n");
write_script("$copy_dir/velmoth", "#!/bin/sh\necho 'the copy' >&2\necho NONE\n");
write_script("$dir/bin/velmoth-on-path", "#!/bin/sh\n");
for my $case (['', '', 'the PATH', undef], ["$dir/named/velmoth", '', 'a path', 'that velmoth'],
              ['copy:abc123', '', 'the copied file, locally', 'the source'],
              ['copy:abc123', 'user@h 1', 'the copy on a host', 'the copy']) {
    my ($velmoth, $login, $what, $says) = @$case;
    local $ENV{PATH} = "$dir/bin:/usr/bin:/bin";
    local $ENV{HOME} = "$dir/home";
    local $ENV{VELMOTH_PARALLEL_HOST} = $login;
    local $ENV{VELMOTH_PARALLEL_VELMOTH} = "$dir/source-velmoth";
    delete local @ENV{qw(VELMOTH_PARALLEL_LINES VELMOTH_PARALLEL_WATCH)};
    my $out = `sh '$SHARE/job.sh' 00 ff 1 0 '0:10:10' '$velmoth'`;
    is($? >> 8, 0, "answered: $what") or diag $out;
    if (defined $says) {
        like($out, qr/^0 said \Q$says\E$/m, "ran $what");
    } else {
        unlike($out, qr/^0 said /m, "ran $what");
    }
}

# --- ssh.sh: a stand-in ssh whose calls end as the lines of DIR/plan say,
# one line per call: a status and "done" if the job script got to its end.
write_script("$dir/ssh", <<'SSH');
#!/bin/sh
plan=$VELMOTH_TEST_PLAN
line=$(head -n 1 "$plan"); tail -n +2 "$plan" >"$plan.rest"; mv "$plan.rest" "$plan"
set -- $line
echo "0 started"
[ "$2" = done ] && echo "velmoth-parallel-job done"
exit "$1"
SSH

# Runs the wrapper once per line of PLAN for host h1 as job SEQ (undef: no
# job number) with ARGS; returns each call's status and the output of all.
sub ssh_calls {
    my ($run, $plan, $seq, @args) = @_;
    open(my $p, '>', "$run/plan") or die;
    print $p "$_\n" for @$plan;
    close($p);
    local $ENV{VELMOTH_PARALLEL_RUN} = $run;
    local $ENV{VELMOTH_PARALLEL_SSH} = "'$dir/ssh'";
    local $ENV{VELMOTH_PARALLEL_SSH_OPTIONS} = '';
    local $ENV{VELMOTH_PARALLEL_GIVE_UP} = 2;
    local $ENV{VELMOTH_TEST_PLAN} = "$run/plan";
    local $ENV{PARALLEL_SSHLOGIN} = 'h1';
    local $ENV{PARALLEL_SEQ} = $seq;
    delete local $ENV{PARALLEL_SEQ} unless defined $seq;
    my (@st, $out);
    for (@$plan) {
        $out .= `'$SHARE/ssh.sh' @args`;
        push @st, $? >> 8;
    }
    return (\@st, $out);
}

sub new_run { my $run = tempdir(DIR => $dir); mkdir "$run/down"; mkdir "$run/failures"; return $run }

# A host stays in use while its connection failures are not in a row: any
# run that reached it (an answer, or a velmoth that crashed) starts the
# count again.
for my $case ([['255', '0 done', '255'], 0, 'fail, answer, fail'], [['255', '139', '255'], 0, 'fail, crash, fail'],
              [['255', '255'], 1, 'two failures in a row'], [['0 done', '255', '255'], 1, 'answer, then two failures']) {
    my ($plan, $down, $what) = @$case;
    my $run = new_run();
    my ($st) = ssh_calls($run, $plan, 1, 'h1', 'true');
    is(-e "$run/down/h1" ? 1 : 0, $down, "given up on: $what");
    is(scalar(() = slurp("$run/attempts") =~ /^1 h1 [0-9]+$/mg), scalar(@$plan), "every call logged: $what");
}

# A remote command that ends with 0 but never got to the job's last line is
# a failure (253), logged as such; one that did is passed on without that
# line. The job's lines go to the run's remote-lines file, which
# velmoth-parallel reads to the end however parallel stops, not through
# parallel.
{
    my $run = new_run();
    my ($st, $out) = ssh_calls($run, ['0', '0 done'], 4, 'h1', 'true');
    is_deeply($st, [253, 0], 'status 0 without the last line: 253; with it: 0');
    is(slurp("$run/attempts"), "4 h1 253\n4 h1 0\n", 'both attempts logged with what they meant');
    is($out, '', 'nothing goes through parallel');
    is(slurp("$run/remote-lines"), "0 started\n0 started\n", "the job's lines are in the file, without the last");
}

# parallel's own connections: no job number, or the -MT master. They are not
# attempts and never count against a host.
for my $case ([undef, ['h1', 'true'], 'no job number'], [undef, ['-S', 'sock', '-MT', 'h1'], 'master, no number'],
              [3, ['-S', 'sock', '-MT', 'h1'], 'master with a number']) {
    my ($seq, $args, $what) = @$case;
    my $run = new_run();
    my ($st) = ssh_calls($run, ['255', '255'], $seq, @$args);
    is(slurp("$run/attempts"), '', "no attempt logged: $what");
    ok(!-e "$run/down/h1", "host not given up on: $what");
    is(scalar(() = slurp("$run/aux") =~ /^[0-9]+$/mg), 2, "noted as parallel's own: $what");
}

# A job that parallel was starting as it stopped is not among the jobs it
# ends: the wrapper ends its own process group (its ssh with it) once
# parallel is gone. Here "parallel" is a process that ends after a second,
# and the job's ssh would run for a minute.
{
    my $run = new_run();
    write_script("$dir/slow-ssh", "#!/bin/sh\necho \$\$ >\"\$VELMOTH_TEST_SSH_PID\"\nexec sleep 60\n");
    my $parallel = fork() // die;
    if ($parallel == 0) { sleep 1; POSIX::_exit(0) }
    my $job = fork() // die;
    if ($job == 0) {
        POSIX::setsid();    # a process group of its own, as parallel gives each job
        $ENV{VELMOTH_PARALLEL_RUN} = $run;
        $ENV{VELMOTH_PARALLEL_SSH} = "'$dir/slow-ssh'";
        $ENV{VELMOTH_PARALLEL_SSH_OPTIONS} = '';
        $ENV{VELMOTH_PARALLEL_GIVE_UP} = 2;
        $ENV{VELMOTH_TEST_SSH_PID} = "$run/ssh-pid";
        $ENV{PARALLEL_SSHLOGIN} = 'h1';
        $ENV{PARALLEL_SEQ} = 1;
        $ENV{PARALLEL_PID} = $parallel;
        open(STDOUT, '>', '/dev/null');
        exec('sh', "$SHARE/ssh.sh", 'h1', 'true') or POSIX::_exit(127);
    }
    waitpid($parallel, 0);
    my $ended;
    for (1 .. 100) {
        if (waitpid($job, POSIX::WNOHANG()) == $job) { $ended = 1; last }
        select(undef, undef, undef, 0.1);
    }
    ok($ended, 'the job ended within 10 s of parallel');
    chomp(my $ssh = slurp("$run/ssh-pid"));
    # Gone, or a zombie that its new parent has yet to reap.
    my $alive = sub { open(my $st, '<', "/proc/$ssh/stat") or return 0; return (split ' ', <$st>)[2] ne 'Z' };
    for (1 .. 50) { last unless $alive->(); select(undef, undef, undef, 0.1) }
    ok($ssh =~ /\A[0-9]+\z/ && !$alive->(), "and its ssh with it") or diag "ssh pid '$ssh'";
    unless ($ended) { kill 'KILL', -$job; waitpid($job, 0) }
    kill 'KILL', $ssh if $ssh =~ /\A[0-9]+\z/;
}

done_testing;
