# The same scenarios for every runner that can run here, each against the
# real thing: GNU parallel's local job slots, ssh hosts (sshd on loopback
# and in a namespace, tests/support/ssh_hosts.sh), a Slurm cluster
# (tests/support/slurm_cluster.sh) and a Grid Engine cell
# (tests/support/sge_cell.sh), all started here and stopped by process id.
# VELMOTH_SCENARIO_RUNNER names the runner (one of @RUNNERS below, which
# `runners.t --runners` prints for CMake), so that each is a test of its
# own. Each environment says what it can do (`can`: detach, a time limit,
# killing a host, ...), and each scenario what it needs: a runner runs the
# scenarios whose needs it has, and for the others says why not. Each
# velmoth is the real one (VELMOTH_EXE) behind a stand-in that logs "WHERE
# START COUNT STATUS" when it ends.
use strict;
use warnings;
use Test::More;
use Digest::MD5 qw(md5_hex);
use Digest::SHA ();
use File::Temp qw(tempdir);
use FindBin;
use POSIX ();
use Time::HiRes qw(time sleep);

# The runners, in order: an environment each below.
my @RUNNERS = qw(local ssh slurm sge);
if (@ARGV && $ARGV[0] eq '--runners') { print join(';', @RUNNERS), "\n"; exit 0 }

my $RUNNER = $ENV{VELMOTH_SCENARIO_RUNNER} // 'local';
my $VELMOTH = $ENV{VELMOTH_EXE};
my $TOOL = "$FindBin::Bin/../../tools/bin/velmoth-parallel";
my $SUPPORT = "$FindBin::Bin/../support";

my $ALL_ZERO = '0' x 64;

sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; return scalar(<$f>) // '' }
sub spit { open(my $f, '>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) or die "$_[0]: $!" }
sub on_path { my ($name) = @_; return grep { -x "$_/$name" } split /:/, $ENV{PATH} // '' }

# The stand-in velmoth: the real one (REAL, by default VELMOTH_EXE), a
# TERM or INT passed on; on START CRASH (when given) it dies by SIGSEGV
# instead.
sub stand_in {
    my (%a) = @_;
    my $real = $a{real} // $VELMOTH;
    my $crash = defined $a{crash} ? "[ \"\$3\" = $a{crash} ] && { echo \"\$where \$3 \$4 139\" >>'$a{log}'; kill -SEGV \$\$; }\n" : '';
    return <<SH;
#!/bin/sh
where=$a{where}
$crash'$real' "\$@" &
c=\$!
trap 'kill -TERM \$c 2>/dev/null' TERM INT HUP
wait \$c; st=\$?
while kill -0 \$c 2>/dev/null; do wait \$c; st=\$?; done
echo "\$where \$3 \$4 \$st" >>'$a{log}'
exit \$st
SH
}

# --- the runners: how to start what each needs, where its velmoth goes, how
# to run the tool, and what it left running.

# The stand-in in the environment's own bin directory, first on the PATH.
sub bin_velmoth {
    my ($e, $where, %a) = @_;
    spit("$e->{dir}/bin/velmoth", stand_in(%a, where => $where));
    chmod 0755, "$e->{dir}/bin/velmoth";
}

# A batch scheduler that tests/support/SCRIPT starts in /tmp/velmoth-NAME-*
# (its commands through DIR/run): chosen by --NAME, its tasks' place named
# by WHERE, what it needs installed, and the command that lists its tasks.
sub cluster {
    my (%c) = @_;
    return {
        needs => sub {
            return 'needs root' if $> != 0;
            return $c{installed}->() ? undef : "needs $c{needs}";
        },
        start => sub {
            my ($e) = @_;
            $e->{dir} = tempdir("velmoth-$c{name}-$$-XXXXXX", DIR => "/tmp");
            mkdir "$e->{dir}/bin";
            return system('bash', "$SUPPORT/$c{script}", 'start', $e->{dir}, $$) == 0;
        },
        stop => sub { system('bash', "$SUPPORT/$c{script}", 'stop', $_[0]{dir}) },
        velmoths => sub { my ($e, %a) = @_; bin_velmoth($e, $c{where}, %a) },
        options => ["--$c{name}"], engine => [],
        env => sub { ("PATH=$_[0]{dir}/bin:$ENV{PATH}") },
        wrapper => sub { ("$_[0]{dir}/run") },
        left => sub { my ($e) = @_; return scalar `'$e->{dir}/run' $c{listing} 2>&1` },
        can => {detach => 1, %{$c{can}}},
        map { $_ => $c{$_} } grep { exists $c{$_} } qw(scheduler queue_dir commands running hosts),
    };
}

# Why an environment cannot take a scenario.
my $ARRAYS_ONLY = "GNU parallel's jobs end with velmoth-parallel: there is nothing to detach";
my $NO_LIMIT = "GNU parallel's jobs have no time limit";
my $ONE_MACHINE = 'one machine: no host to lose';

my %ENVIRONMENT = (
    local => {
        needs => sub { on_path('parallel') ? undef : 'GNU parallel is not installed' },
        start => sub {
            my ($e) = @_;
            $e->{dir} = tempdir(CLEANUP => 1);
            mkdir "$e->{dir}/bin";
            return 1;
        },
        velmoths => sub { my ($e, %a) = @_; bin_velmoth($e, 'local', %a) },
        options => [], engine => ['-j', '2'],
        env => sub { ("PATH=$_[0]{dir}/bin:$ENV{PATH}", 'VELMOTH_PARALLEL_THREADS=1') },
        left => sub { '' },
        can => {detach => $ARRAYS_ONLY, limit => $ARRAYS_ONLY, hold => $ARRAYS_ONLY, time_limit => $NO_LIMIT,
                kill_host => $ONE_MACHINE, copy => "GNU parallel's local jobs run this machine's velmoth"},
    },
    ssh => {
        needs => sub {
            return 'needs root' if $> != 0;
            return 'needs sshd (openssh-server) and GNU parallel' unless -x '/usr/sbin/sshd' && on_path('parallel');
            return undef;
        },
        start => sub {
            my ($e) = @_;
            my $parent = tempdir("velmoth-ssh-$$-XXXXXX", DIR => '/tmp', CLEANUP => 1);
            $e->{dir} = "$parent/hosts";
            return system('bash', "$SUPPORT/ssh_hosts.sh", 'start', $e->{dir}, $VELMOTH, $$) == 0;
        },
        stop => sub { system('bash', "$SUPPORT/ssh_hosts.sh", 'stop', $_[0]{dir}) },
        velmoths => sub {
            my ($e, %a) = @_;
            for my $h (qw(h1 h2)) {
                # The hosts' login user reaches the copy of velmoth the
                # hosts were given, not the build tree.
                spit("$e->{dir}/$h/bin/velmoth", stand_in(%a, where => $h, real => "$e->{dir}/velmoth"));
                chmod 0755, "$e->{dir}/$h/bin/velmoth";
            }
        },
        options => [], engine => ['-S', 'h1,h2'],
        env => sub { ("PARALLEL_SSH=ssh -F $_[0]{dir}/ssh_config", 'VELMOTH_PARALLEL_THREADS=1') },
        log => sub { "$_[0]{dir}/runs.log" },
        left => sub { '' },
        can => {detach => $ARRAYS_ONLY, limit => $ARRAYS_ONLY, hold => $ARRAYS_ONLY, time_limit => $NO_LIMIT,
                kill_host => "tools_parallel_ssh_test's HostCutOffSilentlyMidRun cuts a host off",
                copy => "tools_parallel_ssh_test's copy tests take it to the hosts"},
    },
    slurm => cluster(name => 'slurm', script => 'slurm_cluster.sh', where => '$SLURMD_NODENAME',
                     needs => 'Slurm (slurmctld slurmd slurm-client munge)',
                     installed => sub { on_path('slurmctld') && on_path('sbatch') }, listing => "squeue -h -o '%i %T'",
                     can => {
                         limit => "tools_parallel_slurm_test's LimitHoldsAcrossArrays runs it",
                         hold => "tools_parallel_slurm_test's ALocalRunOnALiveArraysStateIsRefused runs it",
                         time_limit => 'Slurm keeps time limits in whole minutes: tools_parallel_slurm_test\'s '
                             . 'AShardLongerThanTheTimeLimitGoesOnInTheNextTask runs it',
                         kill_host => "tools_parallel_slurm_test's ANodeThatDiesMidRunLosesNothing kills a node",
                         copy => "tools_parallel_slurm_test's CopyRunsOnNodesThatHaveNoVelmoth runs it"}),
    sge => cluster(name => 'sge', script => 'sge_cell.sh', where => '$HOSTNAME',
                   needs => 'Grid Engine (gridengine-master gridengine-exec gridengine-client)',
                   installed => sub { -x '/usr/sbin/sge_qmaster' && -x '/usr/sbin/sge_execd' && on_path('qsub') },
                   listing => 'qstat', scheduler => 'Grid Engine', queue_dir => 'sge', commands => [qw(qstat qdel)],
                   hosts => [qw(e1 e2)],
                   # A running task's line in qstat's listing.
                   running => qr/^\s*[0-9]+\s+\S+\s+\S+\s+\S+\s+[rt]\s/m,
                   can => {
                       limit => 1, copy => 1,
                       hold => ['-h'],
                       time_limit => sub { ('-l', "h_rt=$_[0]") },
                       kill_host => sub {
                           my ($e, $how, $host) = @_;
                           system('bash', "$SUPPORT/sge_cell.sh", "$how-host", $e->{dir}, $host) == 0;
                       }}),
);
my %known = map { $_ => 1 } @RUNNERS;
die "runners.t: \@RUNNERS and the environments differ\n" unless keys %known == keys %ENVIRONMENT
    && !grep { !$known{$_} } keys %ENVIRONMENT;

my $e = $ENVIRONMENT{$RUNNER} or BAIL_OUT("no such runner: $RUNNER");
plan skip_all => 'VELMOTH_EXE names no velmoth' unless $VELMOTH && -x $VELMOTH;

# What the environment can do that a scenario needs: the means (1, or what
# to do it with), or nothing where it cannot; and why it cannot.
sub can_do { my $v = $e->{can}{$_[0]}; return defined $v && (ref $v || $v eq '1') ? $v : undef }
sub why_not { my $v = $e->{can}{$_[0]}; return defined $v ? $v : "$RUNNER declares no '$_[0]'" }

END { $e->{stop}->($e) if $e && $e->{stop} && $e->{dir} }
my $LOG;

# A state directory of the scenario's own.
my $case = 0;
sub new_state { return "$e->{dir}/state-" . ++$case }

# The tool with this runner: {out, err, status (128 + n for signal n)}.
# UNTIL, when given, is polled while it runs: once true, SIGNAL is sent.
sub run_tool {
    my ($state, $args, %o) = @_;
    my @command = (($e->{wrapper} ? $e->{wrapper}->($e) : ()), 'env', $e->{env}->($e), "TMPDIR=$e->{dir}",
                   $TOOL, @{$e->{options}}, '--state', $state, @$args, @{$e->{engine}});
    my $out = "$e->{dir}/out.$case";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        $SIG{$_} = 'DEFAULT' for qw(INT TERM);
        open(STDIN, '<', '/dev/null');
        open(STDOUT, '>', "$out.1");
        open(STDERR, '>', "$out.2");
        exec(@command) or POSIX::_exit(127);
    }
    my $deadline = time + 300;
    my $signalled;
    while (waitpid($pid, POSIX::WNOHANG()) == 0) {
        if ($o{until} && !$signalled && $o{until}->()) { kill $o{signal}, $pid; $signalled = 1 }
        if (time > $deadline) { kill 'KILL', $pid; waitpid($pid, 0); last }
        sleep 0.05;
    }
    my $status = ($? & 127) ? 128 + ($? & 127) : $? >> 8;
    return {out => slurp("$out.1"), err => slurp("$out.2"), status => $status, signalled => $signalled};
}

# The runs the log holds: [where, start, count, status] each.
sub runs { return map { [split / /] } grep { /\S/ } split /\n/, slurp($LOG) }

# The plan's shards of COUNT nonces from 0 in N, as [start, count].
sub shards_of {
    my ($count, $n) = @_;
    my ($at, @s) = (0);
    for my $i (0 .. $n - 1) { my $c = int($count / $n) + ($i < $count % $n ? 1 : 0); push @s, [$at, $c]; $at += $c }
    return @s;
}

# How many runs of each shard (by index) answered, wherever they began
# within it (a run that went on from a covered prefix starts later).
sub answered {
    my (@shards) = @_;
    my %n;
    for my $r (grep { $_->[3] == 0 } runs()) {
        my ($i) = grep { $r->[1] >= $shards[$_][0] && $r->[1] < $shards[$_][0] + $shards[$_][1] } 0 .. $#shards;
        ++$n{$i // 'outside'};
    }
    return \%n;
}

sub each_answered_once {
    my ($label, @shards) = @_;
    my $n = answered(@shards);
    is_deeply($n, {map { $_ => 1 } 0 .. $#shards}, "$label: every shard answered once") or diag(slurp($LOG));
}

# The array runners' tasks go once the tool has ended: within 20 s.
sub nothing_left {
    my ($label) = @_;
    my $left = '';
    for (1 .. 100) { $left = $e->{left}->($e); $left =~ s/^job-ID.*\n-+\n//; last if $left !~ /\S/; sleep 0.2 }
    is($left, '', "$label: nothing is left running") if $left =~ /\S/ || can_do('detach');
}

# A state's first covered-prefix record: the search has run a while.
sub covered_in { my ($state) = @_; return sub { slurp("$state/answers") =~ /^covered / } }

# --- the scenarios, each with what it needs of the environment.
my @SCENARIOS = (
    ['FOUND stops the rest', [], sub {
        # "velmoth" with nonce 2620223757 has a digest with 32 leading zero
        # bits: under that target the other shards of 2^42 nonces would
        # run for hours.
        $e->{velmoths}->($e, log => $LOG);
        my $nonce = 2620223757;
        my $target = Digest::SHA::sha256_hex(Digest::SHA::sha256("velmoth$nonce"));
        my $started = time;
        my $r = run_tool(new_state(), ['76656c6d6f7468', $target, $nonce - 3, 4398046511104, 4]);
        is($r->{out}, "FOUND $nonce\n", 'the hit') or diag($r->{err});
        is($r->{status}, 0, 'status 0');
        cmp_ok(time - $started, '<', 120, 'the other shards were stopped');
        nothing_left('after the hit');
    }],
    ['every shard answers NONE once', [], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $r = run_tool(new_state(), ['00', $ALL_ZERO, 0, 6000000, 6]);
        is($r->{out}, "NONE\n", 'NONE') or diag($r->{err});
        is($r->{status}, 0, 'status 0');
        each_answered_once('NONE', shards_of(6000000, 6));
    }],
    ['a crashing shard is lost with its reason', [], sub {
        spit($LOG, '');
        my @shards = shards_of(4000000, 4);
        $e->{velmoths}->($e, log => $LOG, crash => $shards[1][0]);
        my $r = run_tool(new_state(), ['--tries', 2, '00', $ALL_ZERO, 0, 4000000, 4]);
        is($r->{out}, '', 'no answer');
        is($r->{status}, 1, 'status 1: a shard lost');
        like($r->{err}, qr/^velmoth-parallel: shard 1 \(START $shards[1][0] COUNT $shards[1][1]\) was lost\b.*velmoth was killed by signal 11\b/m,
             'named lost, with the signal');
        is(scalar(grep { $_->[1] == $shards[1][0] } runs()), 2, 'after its two tries');
    }],
    ['Ctrl-C, then the same command goes on', [], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $state = new_state();
        my @args = ('00', $ALL_ZERO, 0, 600000000, 2);
        my $r = run_tool($state, \@args, until => covered_in($state), signal => 'INT');
        is($r->{status}, 130, 'the stop ends it as by SIGINT') or diag($r->{err});
        like($r->{err}, qr/^velmoth-parallel: interrupted: .*partly searched.*the answers are kept in \Q$state\E: run the same command to go on$/m,
             'and says how to go on');
        nothing_left('after the stop');
        $r = run_tool($state, \@args);
        is($r->{out}, "NONE\n", 'the same command answers') or diag($r->{err});
        my @shards = shards_of(600000000, 2);
        each_answered_once('after the stop', @shards);
        my %starts = map { $_->[0] => 1 } @shards;
        ok(scalar(grep { !$starts{$_->[1]} } runs()), 'a shard went on from how far it had got');
    }],
    ['kill -9, then the same command goes on', [], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $state = new_state();
        my @args = ('00', $ALL_ZERO, 0, 600000000, 2);
        my $r = run_tool($state, \@args, until => covered_in($state), signal => 'KILL');
        is($r->{status}, 137, 'killed');
        $r = run_tool($state, \@args);
        is($r->{out}, "NONE\n", 'the same command answers') or diag($r->{err});
        is($r->{status}, 0, 'status 0');
        each_answered_once('after kill -9', shards_of(600000000, 2));
        nothing_left('at the end');
    }],
    ['a forged FOUND in the state is not believed', [], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $state = new_state();
        my @args = ('00', $ALL_ZERO, 0, 4000, 4);
        is(run_tool($state, \@args)->{out}, "NONE\n", 'a first run answers');
        open(my $f, '>>', "$state/answers") or die "$state/answers: $!";
        print $f 'found 1 1042 ' . md5_hex('found 1 1042') . "\n";
        close($f);
        my $r = run_tool($state, \@args);
        is($r->{out}, "NONE\n", 'is not the answer');
        like($r->{err}, qr/^velmoth-parallel: shard 1's answer FOUND 1042, from the state directory, does not meet the target: it is not the answer; the shard is searched again$/m,
             'is said to be false');
        my $false = 'false 1 1042';
        like(slurp("$state/answers"), qr/^\Q$false ${\ md5_hex($false)}\E$/m, 'is recorded false');
        $r = run_tool($state, \@args);
        is_deeply([$r->{out}, $r->{err}], ["NONE\n", ''], 'and is neither believed nor said again by the next run');
    }],
    ['--detach, then the same command follows', ['detach'], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $state = new_state();
        my @args = ('00', $ALL_ZERO, 0, 6000000, 6);
        my $r = run_tool($state, ['--detach', @args]);
        is($r->{status}, 0, 'submitted') or diag($r->{err});
        like($r->{err}, qr/\Avelmoth-parallel: submitted job arrays? \S+(?:, \S+)*; run the same command without --detach to follow (?:it|them) and print the answer\n\z/,
             'and says how to follow');
        $r = run_tool($state, \@args);
        is($r->{out}, "NONE\n", 'the same command answers') or diag($r->{err});
        each_answered_once('detached', shards_of(6000000, 6));
    }],
);

# What only some environments can do: a time limit, losing a host, a copy
# of velmoth for the tasks, --limit, a held array.
my @OWN = (
    ['a task stopped by its time limit goes on from how far it got', ['time_limit'], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my @shards = shards_of(900000000, 2);
        my $state = new_state();
        my $r = run_tool($state, ['00', $ALL_ZERO, 0, 900000000, 2, can_do('time_limit')->(4)]);
        is($r->{out}, "NONE\n", 'NONE') or diag($r->{err});
        is($r->{status}, 0, 'status 0: no try was spent on the stops');
        my @errors = glob("$state/$e->{queue_dir}/*/errors/*");
        ok(@errors, 'the tasks have their standard error files');
        is(join('', map { slurp($_) } @errors), '', 'and the stopped ones said nothing there');
        my %starts = map { $_->[0] => 1 } @shards;
        my @stopped = grep { $_->[3] == 143 } runs();
        ok(@stopped, 'tasks were stopped at their limit, by SIGTERM');
        ok(scalar(grep { !$starts{$_->[1]} } runs()), 'and their shards went on from how far they had got');
        each_answered_once('time-limited', @shards);
    }],
    ['a lost host\'s shard runs again elsewhere', ['kill_host'], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $state = new_state();
        my $host = $e->{hosts}[0];
        my $killed;
        my $r = run_tool($state, ['00', $ALL_ZERO, 0, 800000000, 2], signal => 0, until => sub {
            return 0 unless covered_in($state)->();
            $killed = can_do('kill_host')->($e, 'kill', $host);
            return 1;
        });
        ok($killed, "host $host was killed mid-run");
        like($r->{err}, qr/^velmoth-parallel: \Q$e->{scheduler}\E no longer hears from host $host: /m, 'and named')
            or diag($r->{err});
        is($r->{out}, "NONE\n", 'NONE') or diag($r->{err});
        is($r->{status}, 0, 'status 0');
        my @lost = grep { $_->[0] eq $host && $_->[3] == 0 } runs();
        is(scalar(@lost), 0, 'no answer came from the lost host');
        each_answered_once('a host lost', shards_of(800000000, 2));
        ok(can_do('kill_host')->($e, 'start', $host), "$host comes back");
    }],
    ['--limit 1: one task at a time', ['limit'], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my ($most, $looks) = (0, 0);
        my $r = run_tool(new_state(), ['--limit', '1', '00', $ALL_ZERO, 0, 200000000, 4], signal => 0, until => sub {
            my $running = () = $e->{left}->($e) =~ /$e->{running}/g;
            $most = $running if $running > $most;
            ++$looks;
            return 0;
        });
        is($r->{out}, "NONE\n", 'NONE') or diag($r->{err});
        is($most, 1, "at most one task ran at any of $looks looks, and one did");
        each_answered_once('limited', shards_of(200000000, 4));
    }],
    ['a state a live array uses is refused by the other runners', ['hold'], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        my $state = new_state();
        my @args = ('00', $ALL_ZERO, 0, 3000, 3);
        my $r = run_tool($state, ['--detach', @args, @{can_do('hold')}]);    # held: the array stays queued
        is($r->{status}, 0, 'submitted, held') or diag($r->{err});
        # Every other runner of the registry, the default (no option) among them.
        require Velmoth::Parallel::Runners;
        my ($this) = @{$e->{options}};
        for my $other (map { defined $_->selector ? ["--" . $_->selector] : [] } Velmoth::Parallel::Runners::all()) {
            next if @$other && $other->[0] eq $this;
            my $what = @$other ? $other->[0] : 'local slots';
            my @command = ($e->{wrapper}->($e), 'env', $e->{env}->($e), "TMPDIR=$e->{dir}", $TOOL, @$other,
                           '--state', $state, @args);
            my $err = `@{[join ' ', map { "'$_'" } @command]} 2>&1 >/dev/null`;
            is($? >> 8, 2, "$what: refused");
            like($err, qr/\Avelmoth-parallel: --state \Q$state\E belongs to a \Q$e->{scheduler}\E search of the same shards, whose job array \S+ is still queued or running/,
                 "$what: says whose it is");
        }
        is(scalar(runs()), 0, 'no shard ran');
        # A scheduler that cannot be reached: the cancel is not said to be done.
        my $broken = "$e->{dir}/broken-bin";
        mkdir $broken;
        for my $command (@{$e->{commands}}) {
            spit("$broken/$command", "#!/bin/sh\necho 'error: unable to contact the scheduler' >&2\nexit 1\n");
            chmod 0755, "$broken/$command";
        }
        my $with_broken = sub {
            my @command = ($e->{wrapper}->($e), 'env', "PATH=$broken:$e->{dir}/bin:$ENV{PATH}", "TMPDIR=$e->{dir}",
                           'VELMOTH_PARALLEL_THREADS=1', $TOOL, '--state', $state, @_);
            my $err = `@{[join ' ', map { "'$_'" } @command]} 2>&1`;
            return ($? >> 8, $err);
        };
        my ($st, $said) = $with_broken->($this, '--cancel', @args);
        is($st, 1, 'a cancel the scheduler does not take fails');
        like($said, qr/\Avelmoth-parallel: could not cancel job array \S+ \(error: unable to contact the scheduler; /,
             'and says why');
        $r = run_tool($state, ['--cancel', @args]);
        is($r->{status}, 0, 'cancelled') or diag($r->{err});
        nothing_left('cancelled');
        # Cancelled, the array needs no asking: another runner takes the
        # state even where the scheduler cannot be reached.
        ($st, $said) = $with_broken->(@args);
        is("$st $said", "0 NONE\n", 'local slots take the cancelled search on');
    }],
    ['--copy takes velmoth to the tasks', ['copy'], sub {
        spit($LOG, '');
        $e->{velmoths}->($e, log => $LOG);
        # Off the PATH: only the copy can answer.
        my $source = "$e->{dir}/copy-source";
        rename("$e->{dir}/bin/velmoth", $source) or die "$source: $!";
        my $state = new_state();
        my $r = run_tool($state, ["--copy=$source", '00', $ALL_ZERO, 0, 3000, 3]);
        is($r->{out}, "NONE\n", 'NONE') or diag($r->{err});
        each_answered_once('copied', shards_of(3000, 3));
        ok(!-e "$state/velmoth", 'the copy goes when the search ends');
    }],
);

# VELMOTH_SCENARIO_PART: "table" for the scenarios every runner passes,
# "own" for the runner's own (a test each, side by side), else both.
# VELMOTH_SCENARIO_ONLY: a pattern, to run only the scenarios it matches.
my $part = $ENV{VELMOTH_SCENARIO_PART} // '';
my $only = $ENV{VELMOTH_SCENARIO_ONLY};
my @run = grep { !defined $only || $_->[0] =~ /$only/ }
    $part eq 'table' ? @SCENARIOS : $part eq 'own' ? @OWN : (@SCENARIOS, @OWN);
my %missing = map { my ($name, $needs) = @$_; ($name => [grep { !can_do($_) } @$needs]) } @run;
# Nothing this environment can take: it is not even started.
plan skip_all => "$RUNNER takes none of these scenarios: " . join('; ', map { why_not($_) } map { @$_ } values %missing)
    unless grep { !@{$missing{$_->[0]}} } @run;
if (defined(my $why = $e->{needs}->())) { plan skip_all => $why }
$e->{start}->($e) or BAIL_OUT("$RUNNER: could not start what it needs");
$LOG = $e->{log} ? $e->{log}->($e) : "$e->{dir}/runs.log";
for my $s (@run) {
    my ($name, $needs, $body) = @$s;
    SKIP: {
        my @cannot = @{$missing{$name}};
        skip("$name: " . join('; ', map { why_not($_) } @cannot), 1) if @cannot;
        subtest($name => $body);
    }
}

done_testing();
