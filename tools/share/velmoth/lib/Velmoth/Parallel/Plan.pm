package Velmoth::Parallel::Plan;
# The shard plan: a range of nonces split into contiguous shards, and what
# is left of each once part of it is known to be searched. Nonces wrap past
# 2^64 - 1 to 0, as velmoth's own ranges do.
use strict;
use warnings;
use Exporter qw(import);
use Math::BigInt;

our @EXPORT_OK = qw(decimal_u64 decimal_shards plan_shards covered_by rest_of remaining group_size);

our $TWO64      = Math::BigInt->new(2)->bpow(64);
our $MAX_SHARDS = 100000;    # more would only be overhead

# A nonce or a count of nonces as velmoth-parallel takes it: plain decimal
# digits, at most 2^64 - 1. Returns undef for anything else: velmoth itself
# reads such text leniently, but here a typo would cost a long search or
# give a NONE over the wrong range.
sub decimal_u64 {
    my ($text) = @_;
    return undef unless defined $text && $text =~ /\A[0-9]+\z/;
    my $v = Math::BigInt->new($text);
    return $v < $TWO64 ? $v : undef;
}

# SHARDS: plain decimal digits, 1 to MAX_SHARDS; undef for anything else.
sub decimal_shards {
    my ($text) = @_;
    return undef unless defined $text && $text =~ /\A[0-9]{1,7}\z/;
    return $text >= 1 && $text <= $MAX_SHARDS ? $text + 0 : undef;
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
        my ($start, $left) = rest_of($shards->[$i], $covered->{$i});
        push @jobs, [$i, $start, $left] if $left > 0;
    }
    return @jobs;
}

# The START and COUNT of what is left of SHARD once its first DONE nonces
# are known searched (past 2^64 - 1 the rest starts at the wrapped nonce).
sub rest_of {
    my ($shard, $done) = @_;
    $done = Math::BigInt->new($done // 0);
    return (($shard->{start} + $done) % $TWO64, $shard->{count} - $done);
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
