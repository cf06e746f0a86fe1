# How a Slurm search's shards are grouped into tasks: every shard in exactly
# one task, in order, and never more tasks than half of the cluster's
# MaxJobCount, whatever the shard count (the counts that do not divide
# evenly are where a rounding down would break the bound).
use strict;
use warnings;
use Test::More;
use Velmoth::Parallel::Plan;
use Velmoth::Parallel::Slurm;

# A runner as begin would use it, with the cluster's limits and CPUs given
# rather than asked of scontrol; the shards are long (an hour each at RATE),
# so only the cluster's bound groups them.
sub runner_for {
    my ($shards, $max_jobs) = @_;
    return bless {plan => Velmoth::Parallel::Plan->new(0, 3600 * 1000 * $shards, $shards), rate => 1000,
                  limits => {jobs => $max_jobs, array => 1000}, cpus => 4}, 'Velmoth::Parallel::Slurm';
}

#   shards, MaxJobCount, tasks
for my $case ([1, 10000, 1], [40, 10000, 40], [5000, 10000, 5000], [5001, 10000, 2501], [9999, 10000, 5000],
              [10000, 10000, 5000], [10001, 10000, 3334], [40, 8, 4], [41, 8, 4], [39, 8, 4], [13, 8, 4],
              [12, 8, 4], [5, 8, 3], [4, 8, 4], [3, 8, 3], [7, 3, 1], [2, 1, 1], [100, 2, 1]) {
    my ($n, $max_jobs, $want) = @$case;
    my @tasks = runner_for($n, $max_jobs)->tasks_for(0 .. $n - 1);
    my $most = int($max_jobs / 2) || 1;
    my $label = "$n shards, MaxJobCount $max_jobs";
    cmp_ok(scalar(@tasks), '<=', $most, "$label: within half of MaxJobCount");
    is(scalar(@tasks), $want, "$label: $want tasks");
    is(join(',', map { @$_ } @tasks), join(',', 0 .. $n - 1), "$label: every shard once, in order");
}

done_testing;
