# Lost shards: a few are named one by one; many, in a line per reason with
# the shards as ranges, and each one's own line kept in the state directory.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use Velmoth::Parallel::Report qw(shard_ranges lost_summary);
use Velmoth::Test::Tool qw(run_tool);

for my $case ([[0], '0'], [[0 .. 4], '0-4'], [[0, 2, 3, 4, 9], '0, 2-4, 9'], [[5, 6, 8, 10, 11, 12], '5-6, 8, 10-12'],
              [[map { 2 * $_ } 0 .. 4], '0, 2, 4, and 2 more ranges']) {
    my ($n, $text) = @$case;
    is(shard_ranges(3, @$n), $text, "ranges of @$n");
}
is(lost_summary([3, [['h1', 'ssh could not connect'], ['h2', 'velmoth not found on h2']]],
                [4, [['h1', 'ssh could not connect'], ['h2', 'velmoth not found on h2']]],
                [7, [['h2', 'velmoth not found on h2']]]),
   "velmoth-parallel: 2 shards were lost (3-4): ssh could not connect; then velmoth not found on h2\n"
   . "velmoth-parallel: shard 7 was lost: velmoth not found on h2\n",
   'a line for each reason, in the order the reasons came');

# Every shard lost, here to a velmoth that crashes: one line for the
# reason, and the list in the state directory.
SKIP: {
    skip 'GNU parallel is not installed', 6 unless grep { -x "$_/parallel" } split /:/, $ENV{PATH} // '';
    my $dir = tempdir(CLEANUP => 1);
    mkdir "$dir/bin" or die "$dir/bin: $!";
    symlink("$FindBin::Bin/../fixtures/velmoth-crashing", "$dir/bin/velmoth") or die "symlink: $!";
    open(my $log, '>', "$dir/bin/log") or die;
    print $log "$dir/crashes\n";
    close($log);
    my @search = ('00', '0' x 64, '0', '1200', '12');
    my %env = (PATH => "$dir/bin:/usr/bin:/bin", TMPDIR => $dir);
    my $with = run_tool(['--state', "$dir/s", @search], env => \%env);
    is($with->{status}, 1, 'lost shards: status 1');
    is($with->{err}, "velmoth-parallel: 12 shards were lost (0-11): velmoth was killed by signal 11\n"
                     . "velmoth-parallel: each lost shard, with where it was tried, is listed in $dir/s/lost\n",
       'one line for the reason, and where the list is');
    open(my $f, '<', "$dir/s/lost") or die "$dir/s/lost: $!";
    my @listed = <$f>;
    is(scalar(@listed), 12, 'the list holds every lost shard');
    like($listed[11], qr/\Avelmoth-parallel: shard 11 \(START 1100 COUNT 100\) was lost: velmoth was killed by signal 11\n\z/,
         'each with its own line');
    my $without = run_tool(\@search, env => \%env);
    like($without->{err}, qr/\Avelmoth-parallel: 12 shards were lost \(0-11\): velmoth was killed by signal 11\n/, 'without a state');
    like($without->{err}, qr/run with --state DIR to keep the list/, 'which says how to keep the list');
}

# No velmoth on the PATH of local jobs: refused before anything runs,
# status 1, nothing kept.
SKIP: {
    skip 'GNU parallel is not installed', 3 unless grep { -x "$_/parallel" } split /:/, $ENV{PATH} // '';
    skip 'a velmoth is installed in /usr/bin or /bin', 3 if -x '/usr/bin/velmoth' || -x '/bin/velmoth';
    my $dir = tempdir(CLEANUP => 1);
    my $r = run_tool(['--state', "$dir/s", '00', '0' x 64, '0', '1200', '12'], env => {PATH => '/usr/bin:/bin', TMPDIR => $dir});
    is($r->{status}, 1, 'no velmoth here: status 1');
    is($r->{err}, "velmoth-parallel: velmoth not found on the PATH here, where the jobs run: install it, or add its "
                  . "directory to the PATH; nothing was run\n", 'said before any shard is lost');
    ok(!-e "$dir/s", 'no state kept');
}

done_testing;
