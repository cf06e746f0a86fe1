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

done_testing;
