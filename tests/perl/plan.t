# The shard plan: reading numbers like velmoth, splitting, and what is left
# of shards that are partly searched.
use strict;
use warnings;
use Test::More;
use Velmoth::Parallel::Plan qw(decimal_u64 decimal_shards covered_by remaining group_size better_shards);

my $TOP = 18446744073709551615;    # 2^64 - 1
sub make_plan { Velmoth::Parallel::Plan->new(@_) }

# Plain decimal digits only, within 64 bits: anything else is a typo.
for my $case (['12', 12], ['0', 0], ['007', 7], ['18446744073709551615', $TOP], ['00018446744073709551615', $TOP], ['18446744073709551616', undef],
              ['', undef], ['  7', undef], ['+7', undef], ['-3', undef], ['1e6', undef], ['abc', undef],
              ["7\n", undef], ['0x10', undef]) {
    my ($text, $want) = @$case;
    is(decimal_u64($text), $want, "decimal_u64('$text')");
}
for my $case (['4', 4], ['1', 1], ['1000000', 1000000], ['1000001', undef], ['0', undef], ['-3', undef],
              ['abc', undef], ['', undef], ['2.5', undef], ['99999999999', undef]) {
    my ($text, $want) = @$case;
    is(decimal_shards($text), $want, "decimal_shards('$text')");
}

sub ranges { my ($p) = @_; return join ' ', map { my $s = $p->shard($_); "$s->{start}+$s->{count}" } 0 .. $p->n - 1 }

is(ranges(make_plan(10, 10, 3)), '10+4 14+3 17+3', 'the first COUNT mod N shards are one longer');
is(ranges(make_plan(0, 2, 2)), '0+1 1+1', 'one nonce each');
is(ranges(make_plan($TOP - 1, 5, 2)), "18446744073709551614+3 1+2", 'shards wrap past 2^64 - 1 to 0');
is(ranges(make_plan($TOP, $TOP, 3)), "$TOP+6148914691236517205 6148914691236517204+6148914691236517205 "
   . "12297829382473034409+6148914691236517205", 'the largest range: exact division, exact wrap');
is(ranges(make_plan(5, $TOP, 2)), "5+9223372036854775808 9223372036854775813+9223372036854775807",
   'halves of the largest count');

my $wrapped = make_plan($TOP - 1, 5, 1)->shard(0);
is(covered_by($wrapped, 0), 2, 'covered across the wrap');
is(covered_by($wrapped, 3), 5, 'covered to the end of a wrapped shard');
is(covered_by($wrapped, 4), undef, 'a nonce past the end is not in the shard');

my $p = make_plan(1000, 300, 3);
my $s1 = $p->shard(1);
is(covered_by($s1, 1100), 0, 'the start of a shard: nothing covered');
is(covered_by($s1, 1150), 50, 'inside a shard');
is(covered_by($s1, 1200), 100, 'just past its end: all of it');
is(covered_by($s1, 1099), undef, 'before its start');
is(covered_by($s1, 1201), undef, 'after its end');

sub jobs { return join ' ', map { "$_->[0]:$_->[1]+$_->[2]" } @_ }
is(jobs(remaining($p, {}, {})), '0:1000+100 1:1100+100 2:1200+100', 'nothing known: every shard whole');
is(jobs(remaining($p, {0 => 'NONE', 2 => '1234'}, {})), '1:1100+100', 'answered shards are not run');
is(jobs(remaining($p, {0 => 'NONE'}, {1 => 40, 2 => 1})), '1:1140+60 2:1201+99',
   'a covered prefix is not searched again, and no nonce after it is left out');
is(jobs(remaining($p, {}, {1 => 100})), '0:1000+100 2:1200+100', 'a shard covered to its end needs no run');
is(jobs(remaining(make_plan($TOP - 1, 5, 1), {}, {0 => 1})), "0:$TOP+4", 'the rest of a wrapped shard');
is(jobs(remaining(make_plan($TOP - 1, 5, 1), {}, {0 => 3})), '0:1+2',
   'a covered prefix that ends past 2^64 - 1 resumes from the wrapped nonce');

# Searches per job: one unless they are tiny; then half a second of work,
# but never so many that a slot is left with fewer than four jobs.
for my $case ([[1, 100, 2], 1], [[0.25, 100, 2], 1], [[0.1, 100, 2], 6], [[0.001, 2000, 2], 250],
              [[0.001, 100000, 2], 501], [[0.001, 7, 2], 1], [[0.001, 2000, 1000], 1]) {
    my ($args, $want) = @$case;
    is(group_size(@$args), $want, "group_size(@$args)");
}
# With a start-up of a second (a login, a Slurm task): ten seconds of work.
for my $case ([[5, 100, 2, 1.0], 1], [[1, 100, 2, 1.0], 11], [[0.001, 100000, 3, 1.0], 8333],
              [[0.001, 100, 3, 1.0], 8]) {
    my ($args, $want) = @$case;
    is(group_size(@$args), $want, "group_size(@$args)");
}

# The sizing warning: jobs whose start costs more than their search (and
# adds up), or that are short in a long search; what SHARDS would do, at
# least four shards per slot, and only a change that matters.
for my $case ([[3e-5, 0.04, 12000, 0.05, 2], 8, '12000 local shards of 100 nonces, one to a job'],
              [[3e-5, 0.04, 12000, 0.05, 2, 1500], undef, 'the same, 1500 to a job: eight start-ups in all'],
              [[3e-5, 0.0002, 5, 0.05, 2], undef, 'five tiny shards: nothing to gain'],
              [[0.1, 1000, 10000, 0.05, 2], 2000, 'a long search in shards of two start-ups'],
              [[0.3, 3000, 10000, 0.05, 2], undef, 'shards of six start-ups: 6000 would be too small a change'],
              [[1.0, 100, 100, 0.05, 2], undef, 'shards of twenty start-ups'],
              [[0.01, 10, 1000, 1.0, 4], 16, 'over ssh: four shards per slot at least'],
              [[1.0, 60, 60, 2.0, 6], 24, 'Slurm tasks on 6 slots of 3 nodes of 2 CPUs: four per slot'],
              [[1.0, 16, 16, 2.0, 3], undef, '16 shards, where 12 would do: too small a change'],
              [[3e-5, 0.04, 1, 0.05, 1], undef, 'one shard'],
              [[3.3e-7, 0.0033, 10000, 0.05, 1, 2500, 0.005], 4,
               '10000 shards of 10 nonces, 2500 to a job: their own velmoths take 50 s to start'],
              [[3.3e-7, 0.0033, 10000, 0.05, 15, 166, 0.005], undef, 'the same on 15 slots: 3.3 s a slot'],
              [[3.3e-7, 0.00033, 1000, 0.05, 1, 250, 0.005], undef, 'a thousand of them: 5 s in all'],
              [[0.006, 60, 10000, 0.05, 1, 100, 0.005], undef, 'shards that search for longer than that start']) {
    my ($args, $want, $what) = @$case;
    is(better_shards(@$args), $want, "better_shards: $what");
}

done_testing;
