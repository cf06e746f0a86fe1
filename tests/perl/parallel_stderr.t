# What of GNU parallel's standard error reaches the user: ssh's own words
# about a connection that went or a host that stopped answering are left
# out (the host's line says it), the rest is passed on; parallel's word that
# it could not write its buffer files is noted as a failure of this machine.
use strict;
use warnings;
use Test::More;
use Velmoth::Parallel::GnuParallel;

for my $case (["Connection to h1 closed by remote host.\r\n", 0],
              ["Shared connection to 10.0.0.2 closed.\n", 0],
              ["Timeout, server 10.213.0.3 not responding.\r\n", 0],
              ["Timeout, server h1 not responding.\n", 0],
              ["ssh: connect to host h1 port 22: Connection refused\n", 1],
              ["velmoth: interrupted\n", 1],
              ["parallel: Error: Cannot append to buffer file in /tmp/x.\n", 1, 'could not write']) {
    my ($line, $passed, $noted) = @$case;
    my @said;
    my $p = bless {handlers => {message => sub { push @said, @_ }}}, 'Velmoth::Parallel::GnuParallel';
    $p->stderr_line($line);
    is(scalar(@said), $passed, ($passed ? 'passed on: ' : 'left out: ') . $line =~ s/\s+\z//r);
    is($p->{parallel_could_not_write} ? 'could not write' : undef, $noted, "noted: $line") if defined $noted;
}

done_testing;
