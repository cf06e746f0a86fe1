# What the state directory holds is believed only when it is whole, and a
# FOUND only once velmoth agrees that its nonce meets the target, wherever
# it came from: the tool run as a process over GNU parallel's local slots,
# with the velmoth under test (VELMOTH_EXE) and stand-ins for it.
use strict;
use warnings;
use Test::More;
use Digest::MD5 qw(md5_hex);
use Digest::SHA ();
use File::Basename qw(dirname);
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use Velmoth::Test::Tool qw(run_tool stand_in_dir);
use Velmoth::Parallel::Answer;
use Velmoth::Parallel::Plan;

my $VELMOTH = $ENV{VELMOTH_EXE};
plan skip_all => 'VELMOTH_EXE names no velmoth' unless $VELMOTH && -x $VELMOTH;
plan skip_all => 'GNU parallel is not installed' unless grep { -x "$_/parallel" } split /:/, $ENV{PATH} // '';

my $ALL_ZERO = '0' x 64;
# "hello" under a 16-bit target: hits in every shard of 10^6 nonces.
my $HELLO = '68656c6c6f';
my $HELLO_TARGET = '0000' . ('f' x 60);

sub slurp  { open(my $f, '<', $_[0]) or return ''; local $/; return scalar(<$f>) // '' }
sub spit   { open(my $f, '>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) or die "$_[0]: $!" }
sub append { open(my $f, '>>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) or die "$_[0]: $!" }
sub record { return "$_[0] " . md5_hex($_[0]) . "\n" }

# The tool with the velmoth in DIR first on the PATH, run directories in a
# TMPDIR of its own.
sub run_with {
    my ($dir, @args) = @_;
    return run_tool(\@args, env => {PATH => "$dir:$ENV{PATH}", TMPDIR => tempdir(CLEANUP => 1)});
}

subtest 'a record counts only when whole' => sub {
    my $bin = stand_in_dir('velmoth-delayed', delay => 0);  # logs each START it is asked for
    my @args = ('--state', tempdir(CLEANUP => 1) . '/s', '00', $ALL_ZERO, 0, 3000, 3);
    my $state = $args[1];
    is(run_with($bin, @args)->{out}, "NONE\n", 'a first run answers');
    is(slurp("$bin/asked"), "0\n1000\n2000\n", 'every shard ran') or return;

    # Shard 0's record kept, shard 1's torn (a crash mid-write), shard 2's
    # with a checksum that does not match.
    my %by_shard = map { (split / /)[1] => $_ } split /\n/, slurp("$state/answers");
    is(join(' ', sort keys %by_shard), '0 1 2', 'one record per shard') or return;
    (my $corrupted = $by_shard{2}) =~ s/(.)\z/$1 eq '0' ? '1' : '0'/e;
    spit("$state/answers", "$by_shard{0}\n$corrupted\n" . substr($by_shard{1}, 0, 12));
    spit("$bin/asked", '');
    my $r = run_with($bin, @args);
    is($r->{out}, "NONE\n", 'the rerun answers') or diag($r->{err});
    is($r->{status}, 0, 'with status 0');
    is(join(' ', sort split ' ', slurp("$bin/asked")), '1000 2000', 'exactly the shards without a whole record ran');

    # A whole FOUND record is still checked: velmoth is asked about its one
    # nonce, which misses this target, so its shard runs again.
    append("$state/answers", record('found 1 1234'));
    spit("$bin/asked", '');
    $r = run_with($bin, @args);
    is($r->{out}, "NONE\n", 'a recorded FOUND that misses is not the answer') or diag($r->{err});
    is($r->{status}, 0, 'status 0');
    is(slurp("$bin/asked"), "1234\n1000\n", 'velmoth checked it, then its shard ran again');
};

subtest 'a forged FOUND in the state directory' => sub {
    my $real = dirname($VELMOTH);
    my $state = tempdir(CLEANUP => 1) . '/s';
    my @args = ('--state', $state, '00', $ALL_ZERO, 0, 4000, 4);
    is(run_with($real, @args)->{out}, "NONE\n", 'a first run answers');
    append("$state/answers", record('found 1 1042'));
    my $r = run_with($real, @args);
    is($r->{out}, "NONE\n", 'is not the answer');
    is($r->{status}, 0, 'status 0');
    like($r->{err}, qr/^velmoth-parallel: shard 1's answer FOUND 1042, from the state directory, does not meet the target: it is not the answer; the shard is searched again$/m,
         'is said to be false');
    like(slurp("$state/answers"), qr/^\Q${\ record('false 1 1042')}\E/m, 'is recorded false');
    is(run_with($real, @args)->{err}, '', 'and is neither believed nor said again by the next run');
};

subtest 'a FOUND that meets the target but lies outside its shard' => sub {
    # X has the lowest digest of 0 .. 19999, so under X's own digest the half
    # of that range without X has no hit at all.
    my ($x, $lowest);
    for my $n (0 .. 19999) {
        my $d = Digest::SHA::sha256(Digest::SHA::sha256("\x00$n"));
        ($x, $lowest) = ($n, $d) if !defined $lowest || $d lt $lowest;
    }
    my $target = unpack('H*', $lowest);
    my $start = $x < 10000 ? 10000 : 0;
    my $real = dirname($VELMOTH);
    my $state = tempdir(CLEANUP => 1) . '/s';
    my @args = ('--state', $state, '00', $target, $start, 10000, 2);
    is(run_with($real, @args)->{out}, "NONE\n", 'the range has no hit') or return;
    append("$state/answers", record("found 1 $x"));
    my $r = run_with($real, @args);
    is($r->{out}, "NONE\n", "$x is not its answer") or diag($r->{err});
    is($r->{status}, 0, 'status 0');
    my $shard = $start + 5000;
    like($r->{err}, qr/^velmoth-parallel: shard 1's answer FOUND $x, from the state directory, is outside the shard \(START $shard COUNT 5000\): it is not the answer; the shard is searched again$/m,
         'and is said to lie outside its shard');
};

subtest 'the edges of a shard' => sub {
    # Shard 0 of two: 100 .. 149, and one that wraps past 2^64 - 1 to 3.
    my $plain = Velmoth::Parallel::Plan->new(100, 100, 2)->shard(0);
    my $wraps = Velmoth::Parallel::Plan->new(Velmoth::Parallel::Plan::decimal_u64('18446744073709551610'), 20, 2)->shard(0);
    for my $case ([$plain, 99, 0], [$plain, 100, 1], [$plain, 149, 1], [$plain, 150, 0],
                  [$wraps, '18446744073709551609', 0], [$wraps, '18446744073709551610', 1],
                  [$wraps, '18446744073709551615', 1], [$wraps, 0, 1], [$wraps, 3, 1], [$wraps, 4, 0]) {
        my ($shard, $nonce, $inside) = @$case;
        is(Velmoth::Parallel::Answer::in_shard($shard, $nonce) ? 1 : 0, $inside,
           "$nonce, for the shard of $shard->{count} from $shard->{start}: " . ($inside ? 'inside' : 'outside'));
    }
};

subtest 'forged NONEs after a true FOUND' => sub {
    my $real = dirname($VELMOTH);
    my $state = tempdir(CLEANUP => 1) . '/s';
    my @args = ('--state', $state, $HELLO, $HELLO_TARGET, 0, 1000000, 4);
    my $first = run_with($real, @args)->{out};
    like($first, qr/\AFOUND \d+\n\z/, 'a first run finds a hit') or return;
    append("$state/answers", join '', map { record("none $_") } 0 .. 3);
    is(run_with($real, @args)->{out}, $first, 'change nothing');
};

subtest 'a job that answers a false FOUND' => sub {
    my $bin = stand_in_dir('velmoth-forging');  # FOUND 42 for the shard at 0
    my $r = run_with($bin, '00', $ALL_ZERO, 0, 3000, 3);
    is($r->{out}, '', 'gets no hit');
    is($r->{status}, 1, 'status 1: a shard is lost');
    like($r->{err}, qr/shard 0's answer FOUND 42, from one of its jobs, does not meet the target/, 'the answer is said to be false');
    like($r->{err}, qr/shard 0 \(START 0 COUNT 1000\) was lost: velmoth printed "FOUND 42", which does not meet the target/,
         'and the shard named lost');
};

done_testing();
