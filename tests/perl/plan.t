# The shard plan: reading numbers like velmoth, splitting, and what is left
# of shards that are partly searched.
use strict;
use warnings;
use Test::More;
use Math::BigInt;
use Velmoth::Parallel::Plan qw(decimal_u64 decimal_shards plan_shards covered_by remaining group_size);

my $TOP = Math::BigInt->new('18446744073709551615');    # 2^64 - 1
sub big { Math::BigInt->new($_[0]) }

# Plain decimal digits only, within 64 bits: anything else is a typo.
for my $case (['12', 12], ['0', 0], ['007', 7], ['18446744073709551615', $TOP], ['18446744073709551616', undef],
              ['', undef], ['  7', undef], ['+7', undef], ['-3', undef], ['1e6', undef], ['abc', undef],
              ["7\n", undef], ['0x10', undef]) {
    my ($text, $want) = @$case;
    my $got = decimal_u64($text);
    is(defined $got ? $got->bstr : undef, defined $want ? big($want)->bstr : undef, "decimal_u64('$text')");
}
for my $case (['4', 4], ['1', 1], ['100000', 100000], ['100001', undef], ['0', undef], ['-3', undef],
              ['abc', undef], ['', undef], ['2.5', undef], ['99999999999', undef]) {
    my ($text, $want) = @$case;
    is(decimal_shards($text), $want, "decimal_shards('$text')");
}

sub ranges { return join ' ', map { "$_->{start}+$_->{count}" } @_ }

is(ranges(plan_shards(big(10), big(10), 3)), '10+4 14+3 17+3', 'the first COUNT mod N shards are one longer');
is(ranges(plan_shards(big(0), big(2), 2)), '0+1 1+1', 'one nonce each');
is(ranges(plan_shards($TOP - 1, big(5), 2)), "18446744073709551614+3 1+2", 'shards wrap past 2^64 - 1 to 0');

my @wrapped = plan_shards($TOP - 1, big(5), 1);
is(covered_by($wrapped[0], 0)->bstr, '2', 'covered across the wrap');
is(covered_by($wrapped[0], 3)->bstr, '5', 'covered to the end of a wrapped shard');
is(covered_by($wrapped[0], 4), undef, 'a nonce past the end is not in the shard');

my @shards = plan_shards(big(1000), big(300), 3);
is(covered_by($shards[1], 1100)->bstr, '0', 'the start of a shard: nothing covered');
is(covered_by($shards[1], 1150)->bstr, '50', 'inside a shard');
is(covered_by($shards[1], 1200)->bstr, '100', 'just past its end: all of it');
is(covered_by($shards[1], 1099), undef, 'before its start');
is(covered_by($shards[1], 1201), undef, 'after its end');

sub jobs { return join ' ', map { "$_->[0]:$_->[1]+$_->[2]" } @_ }
is(jobs(remaining(\@shards, {}, {})), '0:1000+100 1:1100+100 2:1200+100', 'nothing known: every shard whole');
is(jobs(remaining(\@shards, {0 => 'NONE', 2 => '1234'}, {})), '1:1100+100', 'answered shards are not run');
is(jobs(remaining(\@shards, {0 => 'NONE'}, {1 => big(40), 2 => big(1)})), '1:1140+60 2:1201+99',
   'a covered prefix is not searched again, and no nonce after it is left out');
is(jobs(remaining(\@shards, {}, {1 => big(100)})), '0:1000+100 2:1200+100', 'a shard covered to its end needs no run');
is(jobs(remaining([plan_shards($TOP - 1, big(5), 1)], {}, {0 => big(1)})), "0:$TOP+4", 'the rest of a wrapped shard');
is(jobs(remaining([plan_shards($TOP - 1, big(5), 1)], {}, {0 => big(3)})), '0:1+2',
   'a covered prefix that ends past 2^64 - 1 resumes from the wrapped nonce');

# Searches per job: one unless they are tiny; then half a second of work,
# but never so many that a slot is left with fewer than four jobs.
for my $case ([[1, 100, 2], 1], [[0.25, 100, 2], 1], [[0.1, 100, 2], 6], [[0.001, 2000, 2], 250],
              [[0.001, 100000, 2], 501], [[0.001, 7, 2], 1], [[0.001, 2000, 1000], 1]) {
    my ($args, $want) = @$case;
    is(group_size(@$args), $want, "group_size(@$args)");
}

done_testing;
