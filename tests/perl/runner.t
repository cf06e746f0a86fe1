# The runner interface: every runner implements what the program asks of
# it, and a runner that leaves a required method out is told so by name.
use strict;
use warnings;
use Test::More;
use Velmoth::Parallel::Runner;
use Velmoth::Parallel::GnuParallel;
use Velmoth::Parallel::Slurm;

my @required = qw(begin run stop kill_now status_words lost_runs place_word);
for my $class (qw(Velmoth::Parallel::GnuParallel Velmoth::Parallel::Slurm)) {
    ok($class->isa('Velmoth::Parallel::Runner'), "$class is a runner");
    for my $method (@required) {
        isnt($class->can($method), Velmoth::Parallel::Runner->can($method), "$class implements $method");
    }
}

{
    package Half::Runner;
    use parent -norequire, 'Velmoth::Parallel::Runner';
    sub run { 'done' }
}
my $half = Half::Runner->new;
is($half->run, 'done', 'an implemented method runs');
eval { $half->lost_runs(0) };
like($@, qr/\AHalf::Runner must implement lost_runs /, 'a missing one says which, and of which runner');
eval { $half->cancel };
like($@, qr/\AHalf::Runner leaves nothing running to cancel /, 'cancel is for runners whose work outlives the program');
is_deeply([$half->left_running], [], 'optional methods say there is nothing');
is($half->answer_source, 'one of its jobs', 'and where answers come from, by default');

# The sizing warning says which start costs more than the shards search:
# each job's, or each shard's own velmoth within a job of many.
use Velmoth::Parallel::Plan;
my $TOO_SMALL = qr/\Avelmoth-parallel: warning: /;
for my $case (
    [100, 3e9, 1, 0.005, qr/\A\z/, 'shards of a second'],
    [10000, 1e5, 2500, 0.005, qr/${TOO_SMALL}10000 shards of 10 nonces: each runs for about 3\.3e-07 s, against about 0\.005 s to start its velmoth; SHARDS 4 would do better\n\z/,
     'tiny shards, many to a job'],
    [12000, 1.2e6, 1, 0.005, qr/${TOO_SMALL}12000 shards of 100 nonces: each runs for about 3\.3e-06 s, against about 0\.05 s to start one locally; SHARDS 4 would do better\n\z/,
     'tiny shards, one to a job'],
    [12000, 1.2e6, 1500, 0, qr/\A\z/, 'tiny shards, 1500 to a job whose velmoths start at no cost']) {
    my ($n, $count, $per_job, $each, $want, $what) = @$case;
    my $r = Half::Runner->new(plan => Velmoth::Parallel::Plan->new(0, $count, $n), o => {count => $count},
                              rate => 30e6);
    like($r->tiny_shards_warning(0.05, 1, 'locally', $per_job, 'job', $each) // '', $want, "the warning: $what");
}

done_testing;
