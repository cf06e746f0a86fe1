package Velmoth::Parallel::Plan;
# The shard plan: a range of nonces split into contiguous shards, and what
# is left of each once part of it is known to be searched. Nonces wrap past
# 2^64 - 1 to 0, as velmoth's own ranges do.
use strict;
use warnings;
use Exporter qw(import);
use Math::BigInt;

our @EXPORT_OK = qw(strtoul64 shard_count plan_shards covered_by remaining group_size);

our $TWO64      = Math::BigInt->new(2)->bpow(64);
our $MAX_SHARDS = 100000;    # more would only be overhead

# Base-10 text read as C's strtoul reads it into 64 bits: leading white
# space and a sign allowed, reading stops at the first non-digit, no digits
# is 0, a minus negates modulo 2^64, too many digits saturate. Never fails,
# like velmoth's START and COUNT.
sub strtoul64 {
    my ($text) = @_;
    my ($sign, $digits) = $text =~ /\A[ \t\n\x0b\f\r]*([+-]?)([0-9]*)/;
    return Math::BigInt->new(0) if $digits eq '';
    my $v = Math::BigInt->new($digits);
    return $TWO64 - 1 if $v >= $TWO64;
    return $sign eq '-' ? ($TWO64 - $v) % $TWO64 : $v;
}

# SHARDS is read like START, except that a negative value means 1 (as a
# negative THREADS does for velmoth); then clamped to 1 .. min(COUNT, MAX_SHARDS).
sub shard_count {
    my ($text, $count) = @_;
    my ($negative) = $text =~ /\A[ \t\n\x0b\f\r]*(-)/;
    my $n = $negative ? Math::BigInt->new(1) : strtoul64($text);
    $n = Math::BigInt->new($MAX_SHARDS) if $n > $MAX_SHARDS;
    $n = $count->copy if $n > $count;
    $n = Math::BigInt->new(1) if $n < 1;
    return $n->numify;
}

# COUNT nonces from START in N shards, the first COUNT mod N one longer.
sub plan_shards {
    my ($start, $count, $n) = @_;
    my ($each, $extra) = $count->copy->bdiv($n);
    my @shards;
    my $at = $start->copy;
    for my $i (0 .. $n - 1) {
        my $len = $each + ($i < $extra ? 1 : 0);
        push @shards, {start => $at->copy, count => $len};
        $at = ($at + $len) % $TWO64;
    }
    return @shards;
}

# How much of SHARD a search that got to nonce NEXT has covered, or undef
# if NEXT is not in the shard or just past its end.
sub covered_by {
    my ($shard, $next) = @_;
    my $covered = (Math::BigInt->new($next) - $shard->{start}) % $TWO64;
    return $covered <= $shard->{count} ? $covered : undef;
}

# The searches still to run: [shard, start, count] for every shard without
# an answer, from the end of its covered prefix (COVERED: shard => nonces)
# to its end. A shard covered to its end needs no search and is left out.
sub remaining {
    my ($shards, $answers, $covered) = @_;
    my @jobs;
    for my $i (0 .. $#$shards) {
        next if exists $answers->{$i};
        my $done = Math::BigInt->new($covered->{$i} // 0);
        my $left = $shards->[$i]{count} - $done;
        next if $left <= 0;
        push @jobs, [$i, ($shards->[$i]{start} + $done) % $TWO64, $left];
    }
    return @jobs;
}

# How many searches one job should run one after the other: one, unless
# they are so short (SECONDS each) that starting a job for each would cost
# more than they do; then enough for half a second of work, while leaving
# every one of SLOTS job slots four jobs or more of the JOBS.
sub group_size {
    my ($seconds, $jobs, $slots) = @_;
    return 1 if $seconds >= 0.25;
    my $wanted = $seconds > 0 ? int(0.5 / $seconds) + 1 : $jobs;
    my $balanced = int($jobs / (4 * $slots));
    my $size = $wanted < $balanced ? $wanted : $balanced;
    return $size > 1 ? $size : 1;
}

1;
