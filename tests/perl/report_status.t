# What a lost run is called, and the status line's text.
use strict;
use warnings;
use Test::More;
use Velmoth::Parallel::Report qw(failure_reason lost_shard_message);
use Velmoth::Parallel::Status;

# Why a run gave no answer, from its status, where it ran and what velmoth said.
for my $case ([[255, 'h1'], 'ssh could not connect to h1 or lost the connection'],
              [[254, 'h1'], 'h1 was given up on after repeated connection failures'],
              [[254, 'h1', undef, 'velmoth not found on h1 (no velmoth on the PATH of its login)'],
               'velmoth not found on h1 (no velmoth on the PATH of its login)'],
              [[253, 'h1'], 'no answer from velmoth on h1 (the remote command ended with status 0 and said nothing)'],
              [[127, ':'], 'velmoth not found'], [[127, 'n2'], 'velmoth not found on n2'],
              [[139, 'h2'], 'velmoth was killed by signal 11 on h2'],
              [[1, ':'], 'no answer from velmoth (its job ended with status 1)'],
              [[2, 'h1', [2, 'bad hex']], 'velmoth exited with status 2 on h1 and printed "bad hex"'],
              [[1, ':', [0, '']], 'velmoth exited with status 0 without an answer'],
              [[1, 'h1', [0, 'FOUND 42', 'which does not meet the target']],
               'velmoth on h1 printed "FOUND 42", which does not meet the target']) {
    my ($args, $want) = @$case;
    is(failure_reason(@$args), $want, "failure_reason: $want");
}
# A lost shard's line: its tries and where (once, if all in one place;
# runs that never were are no tries), each reason once.
for my $case (
    [[['h1', 'a'], ['h2', 'b'], ['h1', 'a']], 'was lost after 3 tries (hosts: h1, h2, h1): a; then b', 'its tries'],
    [[[':', 'velmoth not found']], 'was lost: velmoth not found', 'one try on this machine: no list'],
    [[['h1', 'a'], ['h1', 'a'], ['h1', 'b']], 'was lost after 3 tries, all on h1: a; then b', 'three tries on one host'],
    [[[':', 'a'], [':', 'a']], 'was lost after 2 tries, all on this machine: a', 'two on this machine'],
    [[['not run', 'velmoth is not found on any node (n1, n2)']], 'was lost: velmoth is not found on any node (n1, n2)',
     'never run'],
    [[['h1', 'a'], ['not submitted', 'sbatch did not submit it: b']],
     'was lost after 1 try (hosts: h1): a; then sbatch did not submit it: b', 'a try, then no submission']) {
    my ($tried, $want, $what) = @$case;
    is(lost_shard_message(3, {start => 300, count => 100}, $tried, 'hosts'),
       "velmoth-parallel: shard 3 (START 300 COUNT 100) $want\n", "a lost shard: $what");
}

# The status line: velmoth's fields (counts, percent floored, rate, time
# left, the expected wait for a hit) and the runner's words, whole.
{
    open(my $null, '>', '/dev/null') or die;
    my $s = Velmoth::Parallel::Status->new('1', 0, $null, '0000' . 'f' x 60);
    $s->{started} = Time::HiRes::time() - 10;
    my $line = $s->line(answered => 2, shards => 8, covered => 9999, total => 10000, new => 350e6,
                        where => 'tasks 22 pending 3 running (waiting: ReqNodeNotAvail, UnavailableNodes:n2)');
    like($line, qr{\A2/8 shards 10\.0k/10\.0k 99\.9% 35\.0M/s left 0s hit ~0s tasks 22 pending 3 running \(waiting: ReqNodeNotAvail, UnavailableNodes:n2\)\z},
         'the line, with no cut') or diag $line;
    my $none = Velmoth::Parallel::Status->new('1', 0, $null, '0' x 64);
    like($none->line(answered => 0, shards => 1, covered => 0, total => 5, new => 0, where => ''),
         qr{ left \? hit ~\? \z}, 'no rate yet: nothing is known of the time left or the hit');
    is(Velmoth::Parallel::Status::terminal_width($null), 80, 'not a terminal: 80 columns');
    is(Velmoth::Parallel::Status->new('1', 0, $null)->{mode}, 'lines', 'VELMOTH_PROGRESS=1 and no terminal: lines');
    is(Velmoth::Parallel::Status->new('', 0, $null)->{mode}, 'off', 'unset and no terminal: nothing');
    is(Velmoth::Parallel::Status->new('1', 1, $null)->{mode}, 'off', 'parallel draws its own: nothing');
}

done_testing;
