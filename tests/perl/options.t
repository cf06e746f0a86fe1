# The command line: which --sshlogin entries are logins, and paths made
# absolute.
use strict;
use warnings;
use Test::More;
use Cwd qw(getcwd);
use Velmoth::Parallel::Options;

# parallel hands an entry that is not a login to a shell: such entries are
# refused, however they look.
for my $case (['h1', 1], ['user@h1:2222', 1], ['4/h1', 1], [':', 1], ['2/:', 1], ['127.0.0.12', 1],
              ['[::1]:22', 1], ['ssh -p 2222 h1', 1], ['h1 ;touch /tmp/pwned h2', 0], ['h1 h2', 0], ['h1;x', 0],
              ['$(id)', 0], ['`id`', 0], ['ssh h1; id', 0], ['ssh h1 | sh', 0], ['-oProxyCommand=x', 0], ['', 0],
              ["h1\n", 0], ['h1&', 0]) {
    my ($entry, $ok) = @$case;
    is(Velmoth::Parallel::Options::is_login($entry) ? 1 : 0, $ok, "is_login('$entry')");
}

my @search = ('00', 'ff' x 32, '0', '1000', '2');
is(Velmoth::Parallel::Options::parse('--state', 'rel/dir', @search)->{state}, getcwd() . '/rel/dir',
   'a relative --state is made absolute');
is(Velmoth::Parallel::Options::parse('--state', '/abs/dir', @search)->{state}, '/abs/dir', 'an absolute one stays');
is_deeply(Velmoth::Parallel::Options::parse(@search, '-S', 'h1,2/h2')->{hosts}, ['h1', '2/h2'], 'the logins');

done_testing;
