package Velmoth::Parallel::Plan;
# The shard plan: a range of nonces split into contiguous shards, and what
# is left of each once part of it is known to be searched. Nonces wrap past
# 2^64 - 1 to 0, as velmoth's own ranges do.
#
# Every number is a native unsigned 64-bit integer: each sum and product
# here is arranged to stay within 0 .. 2^64 - 1, where Perl's integers are
# exact, so that a plan of a million shards costs no objects per shard.
use strict;
use warnings;
use Exporter qw(import);
use Math::BigInt;

our @EXPORT_OK = qw(decimal_u64 decimal_shards add_nonces covered_by rest_of remaining group_size too_small better_shards);

our $TOP        = ~0;         # 2^64 - 1
our $MAX_SHARDS = 1000000;    # more would only be overhead

# A nonce or a count of nonces as velmoth-parallel takes it: plain decimal
# digits, at most 2^64 - 1. Returns undef for anything else: velmoth itself
# reads such text leniently, but here a typo would cost a long search or
# give a NONE over the wrong range.
sub decimal_u64 {
    my ($text) = @_;
    return undef unless defined $text && $text =~ /\A0*([0-9]{1,20})\z/;
    my $digits = $1;
    return undef if length($digits) == 20 && $digits gt '18446744073709551615';
    return 0 + $digits;
}

# SHARDS: plain decimal digits, 1 to MAX_SHARDS; undef for anything else.
sub decimal_shards {
    my ($text) = @_;
    return undef unless defined $text && $text =~ /\A[0-9]{1,8}\z/;
    return $text >= 1 && $text <= $MAX_SHARDS ? $text + 0 : undef;
}

# (A + B) mod 2^64.
sub add_nonces {
    my ($a, $b) = @_;
    return $b <= $TOP - $a ? $a + $b : $b - ($TOP - $a) - 1;
}

# COUNT nonces from START in N shards, the first COUNT mod N one longer.
sub new {
    my ($class, $start, $count, $n) = @_;
    # Perl's division of integers this large goes through floating point:
    # the one division is done exactly, once.
    my ($each, $extra) = Math::BigInt->new("$count")->bdiv($n);
    return bless {start => $start, count => $count, n => $n, each => 0 + $each->bstr, extra => 0 + $extra->bstr}, $class;
}

sub n { return $_[0]{n} }

# Shard I: {start, count}.
sub shard {
    my ($self, $i) = @_;
    my ($each, $extra) = @$self{qw(each extra)};
    my $offset = $i * $each + ($i < $extra ? $i : $extra);
    return {start => add_nonces($self->{start}, $offset), count => $each + ($i < $extra ? 1 : 0)};
}

# How much of SHARD a search that got to nonce NEXT has covered, or undef
# if NEXT is not in the shard or just past its end.
sub covered_by {
    my ($shard, $next) = @_;
    my $start = $shard->{start};
    my $covered = $next >= $start ? $next - $start : $next + ($TOP - $start) + 1;
    return $covered <= $shard->{count} ? $covered : undef;
}

# The START and COUNT of what is left of SHARD once its first DONE nonces
# are known searched (past 2^64 - 1 the rest starts at the wrapped nonce).
sub rest_of {
    my ($shard, $done) = @_;
    $done //= 0;
    return (add_nonces($shard->{start}, $done), $shard->{count} - $done);
}

# The searches still to run: [shard, start, count] for every shard of PLAN
# without an answer, from the end of its covered prefix (COVERED: shard =>
# nonces) to its end. A shard covered to its end needs no search and is
# left out.
sub remaining {
    my ($plan, $answers, $covered) = @_;
    my @jobs;
    for my $i (0 .. $plan->n - 1) {
        next if exists $answers->{$i};
        my ($start, $left) = rest_of($plan->shard($i), $covered->{$i});
        push @jobs, [$i, $start, $left] if $left > 0;
    }
    return @jobs;
}

# How many searches one job should run one after the other: one, unless
# they are so short (SECONDS each) that starting a job for each (START_COST
# seconds; 0.05 by default, a local job slot's) would cost more than they
# do; then enough for ten start-ups' worth of work, while leaving every one
# of SLOTS job slots four jobs or more of the JOBS.
sub group_size {
    my ($seconds, $jobs, $slots, $start_cost) = @_;
    $start_cost //= 0.05;
    return 1 if $seconds >= 5 * $start_cost;
    my $wanted = $seconds > 0 ? int(10 * $start_cost / $seconds) + 1 : $jobs;
    my $balanced = int($jobs / (4 * $slots));
    my $size = $wanted < $balanced ? $wanted : $balanced;
    return $size > 1 ? $size : 1;
}

# Why N shards of SECONDS each (TOTAL seconds in all), PER_GROUP of them
# to a job (1 if left out), are too small, or undef when they are not:
# 'job' for jobs whose start (STARTUP seconds, on SLOTS job slots) costs
# more than they search and adds up to more than ten seconds, or jobs of
# under ten start-ups each in a search of over a minute; 'shard' for shards
# that search for less time than their own velmoth takes to start (EACH
# seconds, paid by every shard of a job; 0 if left out), when those starts
# add up to more than ten seconds a slot.
sub too_small {
    my ($seconds, $total, $n, $startup, $slots, $per_group, $each) = @_;
    $per_group = 1 unless $per_group && $per_group > 1;
    $each //= 0;
    return undef unless $n > 1;
    my $job = $seconds * $per_group;
    my $jobs = int(($n + $per_group - 1) / $per_group);
    return 'job' if $job < $startup && $jobs * $startup > 10;
    return 'job' if $job < 10 * $startup && $total > 60;
    return 'shard' if $seconds < $each && $n * $each / $slots > 10;
    return undef;
}

# The SHARDS that would do better than N too small ones (each shard ten
# start-ups' worth, and four shards or more per slot), or undef when N is
# fine or the change would be too small to matter (less than half as many
# shards). Arguments as too_small's.
sub better_shards {
    my (undef, $total, $n, $startup, $slots) = @_;
    return undef unless too_small(@_);
    my $better = int($total / (10 * $startup));
    $better = 4 * $slots if $better < 4 * $slots;
    return $better <= $n / 2 ? $better : undef;
}

1;
