# How a search ends, as a table: what is known at its end, and the status,
# the answer line and what is said.
use strict;
use warnings;
use Test::More;
use Velmoth::Parallel::Outcome qw(decide);

my @cases = (
    # facts                                                    status  out            say              signal
    [{refused => 1, found => 5},                                 2, undef,          undef,           undef],
    [{found => 7},                                               0, "FOUND 7\n",    undef,           undef],
    [{found => 7, all_none => 0, signal => 'INT'},               0, "FOUND 7\n",    undef,           undef],
    [{found => 7, state_failed => 1},                            0, "FOUND 7\n",    'state',         undef],
    [{all_none => 1, state_failed => 1},                         0, "NONE\n",       'state',         undef],
    [{state_failed => 1, signal => 'TERM'},                      1, undef,          'state stopped', undef],
    [{signal => 'INT'},                                          1, undef,          'interrupted',   'INT'],
    [{signal => 'INT', all_none => 1},                           1, undef,          'interrupted',   'INT'],
    [{all_none => 1},                                            0, "NONE\n",       undef,           undef],
    [{},                                                         1, undef,          'lost',          undef],
);
for my $c (@cases) {
    my ($facts, $status, $out, $say, $signal) = @$c;
    my $name = join(', ', map { "$_=" . ($facts->{$_} // 'undef') } sort keys %$facts) || 'nothing known';
    my $end = decide(%$facts);
    is($end->{status}, $status, "$name: status");
    is($end->{out}, $out, "$name: standard output");
    is($end->{say}, $say, "$name: what is said");
    is($end->{signal}, $signal, "$name: ends by a signal or not");
}
ok(decide(refused => 1)->{discard}, 'a refusal leaves no state behind');
ok(!decide(all_none => 1)->{discard}, 'an answer keeps it');

done_testing;
