# The Slurm runner's retry and resubmission policy, with stand-ins for
# sbatch, squeue, scancel, scontrol and sinfo on the PATH (no cluster, no
# root): the runner in this process, its pace quickened, each case a plan
# of what each shard's runs do.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use FindBin qw($Bin);
use Velmoth::Parallel::Options;
use Velmoth::Parallel::Plan qw(covered_by remaining);
use Velmoth::Parallel::Runners qw(for_search);

my $SHARE = "$Bin/../../tools/share/velmoth";
my $FIXTURES = "$Bin/../fixtures";
$Velmoth::Parallel::ArrayJobs::POLL = 0.01;
$Velmoth::Parallel::ArrayJobs::LIST_EVERY = 0.02;
$Velmoth::Parallel::ArrayJobs::GONE_AFTER = 2;

sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; return <$f> }

# Runs a search of 4 shards of 1000 nonces with PLAN (lines "SHARD N
# OUTCOME") and REFUSE (lines "CALL WORDS"); returns what the run gave:
# answers (shard => answer), covered, messages, the runner, sbatch's calls
# and the ranges of each submission.
sub search {
    my (%c) = @_;
    my $dir = tempdir(CLEANUP => 1);
    mkdir "$dir/cluster";
    mkdir "$dir/bin";
    symlink("$FIXTURES/slurm/$_", "$dir/bin/$_") or die for qw(sbatch squeue scancel scontrol sinfo);
    symlink("$FIXTURES/velmoth-logging", "$dir/bin/velmoth") or die;
    open(my $p, '>', "$dir/cluster/plan") or die;
    print $p map { "$_\n" } @{$c{plan} // []};
    close($p);
    open(my $r, '>', "$dir/cluster/refuse") or die;
    print $r map { "$_\n" } @{$c{refuse} // []};
    close($r);
    local $ENV{PATH} = "$dir/bin:$ENV{PATH}";
    local $ENV{VELMOTH_TEST_CLUSTER} = "$dir/cluster";
    my ($o, $err) = Velmoth::Parallel::Options::parse('--slurm', '--state', "$dir/state", '--tries', $c{tries} // 3,
                                                      '00', '0' x 64, '0', '4000', '4');
    die $err->{text} if $err;
    mkdir "$dir/state";
    my $plan = Velmoth::Parallel::Plan->new($o->{start}, $o->{count}, $o->{shards});
    my $runner = for_search($o, plan => $plan, share => $SHARE, identity => 'policy test');
    my (%answers, %covered, @said);
    $runner->{message} = sub { push @said, @_ };
    my $early = $runner->begin([remaining($plan, {}, {})], covered => \%covered);
    die "begin: " . ($early->{say} // join('', @said)) if $early;
    my $result = $runner->run(
        ended => sub {
            my ($i, $st, $answer) = @_;
            return 0 unless $st == 0 && $answer eq 'NONE';
            $answers{$i} = 'NONE';
            return 1;
        },
        reached => sub { my $n = covered_by($plan->shard($_[0]), $_[1]); $covered{$_[0]} = $n if defined $n },
        message => sub { push @said, @_ },
        answered => sub { exists $answers{$_[0]} },
        tick => sub { $runner->stop if $c{stop_when} && $c{stop_when}->(\%answers) });
    my @calls = split /\n/, slurp("$dir/cluster/sbatch.log");
    my @ranges = map { my ($sub) = /--chdir=(\S+)/; slurp("$sub/ranges") } @calls;
    return {result => $result, answers => \%answers, covered => \%covered, said => join('', @said),
            runner => $runner, calls => \@calls, ranges => \@ranges, scancel => slurp("$dir/cluster/scancel.log")};
}

# Every shard answered at once: one array of one task per shard.
{
    my $r = search();
    is($r->{result}, 'done', 'all answer: the run is done');
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 0 .. 3}, 'all answer: each shard NONE');
    is(scalar(@{$r->{calls}}), 1, 'all answer: one submission');
    is($r->{ranges}[0], "0:0:1000\n1:1000:1000\n2:2000:1000\n3:3000:1000\n", 'all answer: a task per shard');
}

# A task lost with its node: its shard runs again, on a node it has not
# failed on; the others are not run again.
{
    my $r = search(plan => ['2 1 lost']);
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 0 .. 3}, 'node lost: every shard answered');
    is(scalar(@{$r->{calls}}), 2, 'node lost: submitted once more');
    like($r->{calls}[1], qr/(?:\A| )--exclude=n1 /, 'node lost: the shard goes elsewhere');
    is($r->{ranges}[1], "2:2000:1000\n", 'node lost: only the lost shard, whole');
}

# Lost on every node: after --tries runs, the shard is lost, with each run's
# node and what became of it.
{
    my $r = search(plan => ['0 1 lost', '0 2 lost', '0 3 lost']);
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 1 .. 3}, 'lost everywhere: the other shards answered');
    is(scalar(@{$r->{calls}}), 3, 'lost everywhere: three runs of the shard');
    like($r->{calls}[2], qr/--exclude=n1,n2 /, 'lost everywhere: each on a node it had not failed on');
    my @lost = $r->{runner}->lost_runs(0);
    is_deeply([map { $_->[0] } @lost], ['n1', 'n2', 'n3'], 'lost everywhere: the nodes tried, in order');
    like($lost[0][1], qr/\Atask [0-9]+_0 on n1 ended without an answer \(its node lost, or the task killed\)\z/,
         'lost everywhere: what became of the run');
}

# A task that Slurm stopped (its time limit): the shard goes on from its
# covered prefix, on any node, and that costs no try.
{
    my $r = search(plan => ['1 1 stopped 400', '1 2 stopped 300', '1 3 stopped 200'], tries => 1);
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 0 .. 3}, 'stopped: every shard answered, even with --tries 1');
    is_deeply([@{$r->{ranges}}[1 .. 3]], ["1:1400:600\n", "1:1700:300\n", "1:1900:100\n"],
              'stopped: each time from where it got');
    unlike(join("\n", @{$r->{calls}}), qr/--exclude/, 'stopped: no node excluded');
}

# A stop with a task that does not end when told to: it is killed once the
# grace has passed, not waited for until Slurm's own kill.
{
    local $Velmoth::Parallel::ArrayJobs::STOP_GRACE = 0.2;
    my $r = search(plan => ['2 1 hangs'], stop_when => sub { keys %{$_[0]} == 3 });
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 0, 1, 3}, 'a task that hangs: the others answered');
    like($r->{scancel}, qr/^-s KILL 101_2$/m, 'a task that hangs: killed after the grace') or diag $r->{scancel};
    like($r->{said}, qr/velmoth-parallel: task 101_2 had not ended 0\.2 s after the stop: ended at once\n/,
         'a task that hangs: said') or diag $r->{said};
}

# sbatch refusing a resubmission for a while (the controller unreachable):
# tried again, and said once.
{
    my $r = search(plan => ['3 1 lost'], refuse => ['2 sbatch: error: Batch job submission failed: Socket timed out on send/recv operation',
                                                  '3 sbatch: error: Batch job submission failed: Socket timed out on send/recv operation']);
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 0 .. 3}, 'refused a while: every shard answered');
    is(scalar(@{$r->{calls}}), 4, 'refused a while: tried until it went');
    is(scalar(() = $r->{said} =~ /sbatch did not submit the shards to run again \(sbatch: error: Batch job submission failed: Socket timed out/g),
       1, 'refused a while: said once') or diag $r->{said};
}

# sbatch refusing it for good: the shard is lost with sbatch's words.
{
    my $r = search(plan => ['3 1 lost'], refuse => ['2+ sbatch: error: Batch job submission failed: Invalid account or account/partition combination specified']);
    is_deeply($r->{answers}, {map { $_ => 'NONE' } 0 .. 2}, 'refused for good: the others answered');
    my @lost = $r->{runner}->lost_runs(3);
    is(scalar(@lost), 2, 'refused for good: the lost run and the refusal') or diag explain \@lost;
    is_deeply($lost[-1], ['not submitted', 'sbatch did not submit it: sbatch: error: Batch job submission failed: '
                          . 'Invalid account or account/partition combination specified'], 'refused for good: in sbatch\'s words');
}

done_testing;
