# VELMOTH_PARALLEL_THREADS: a count of threads per job, or unset for every
# core (or empty); anything else is refused before anything runs, never taken for one
# thread.
use strict;
use warnings;
use Test::More;
use File::Basename qw(dirname);
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use Velmoth::Test::Tool qw(run_tool);

my $VELMOTH = $ENV{VELMOTH_EXE};
plan skip_all => 'VELMOTH_EXE names no velmoth' unless $VELMOTH && -x $VELMOTH;
my $have_parallel = grep { -x "$_/parallel" } split /:/, $ENV{PATH} // '';

my @search = ('00', '0' x 64, 0, 1000, 2);
sub with_threads {
    my ($value, @runner) = @_;
    return run_tool([@runner, @search], env => {PATH => dirname($VELMOTH) . ":$ENV{PATH}", TMPDIR => tempdir(CLEANUP => 1),
                                                VELMOTH_PARALLEL_THREADS => $value});
}

SKIP: {
    skip 'GNU parallel is not installed', 5 unless $have_parallel;
    for my $value (undef, '', '1', '4', '128') {
        my $r = with_threads($value);
        is("$r->{status} $r->{out}", "0 NONE\n", 'VELMOTH_PARALLEL_THREADS ' . ($value // 'unset') . ' runs') or diag($r->{err});
    }
}
# Refused for every runner, before anything is made or submitted.
my $state = tempdir(CLEANUP => 1) . '/state';
for my $runner ($have_parallel ? ([]) : (), ['--slurm', '--state', $state], ['--sge', '--state', $state]) {
    for my $value ('0', 'abc', '2 3', '-1', '007x') {
        my $what = "'$value'" . (@$runner ? " with $runner->[0]" : '');
        my $r = with_threads($value, @$runner);
        is($r->{status}, 2, "$what is refused");
        is($r->{out}, '', "$what: no answer");
        like($r->{err}, qr/\Avelmoth-parallel: VELMOTH_PARALLEL_THREADS must be a count of threads, 1 or more \(velmoth uses at most 64\), or unset for every core of each host: "\Q$value\E"\n\z/,
             "$what: said why");
    }
}
ok(!-e $state, 'no state was made');

done_testing;
