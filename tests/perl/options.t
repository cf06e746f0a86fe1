# The command line: which --sshlogin entries are logins, and paths made
# absolute.
use strict;
use warnings;
use Test::More;
use Cwd qw(getcwd);
use File::Temp qw(tempdir);
use Velmoth::Parallel::GnuParallel::CommandLine;
use Velmoth::Parallel::Options;

# parallel hands an entry that is not a login to a shell: such entries are
# refused, however they look.
for my $case (['h1', 1], ['user@h1:2222', 1], ['4/h1', 1], [':', 1], ['2/:', 1], ['127.0.0.12', 1],
              ['[::1]:22', 1], ['ssh -p 2222 h1', 1], ['h1 ;touch /tmp/pwned h2', 0], ['h1 h2', 0], ['h1;x', 0],
              ['$(id)', 0], ['`id`', 0], ['ssh h1; id', 0], ['ssh h1 | sh', 0], ['-oProxyCommand=x', 0], ['', 0],
              ["h1\n", 0], ['h1&', 0]) {
    my ($entry, $ok) = @$case;
    is(Velmoth::Parallel::GnuParallel::CommandLine::is_login($entry) ? 1 : 0, $ok, "is_login('$entry')");
}

my @search = ('00', 'ff' x 32, '0', '1000', '2');
is(Velmoth::Parallel::Options::parse('--state', 'rel/dir', @search)->{state}, getcwd() . '/rel/dir',
   'a relative --state is made absolute');
is(Velmoth::Parallel::Options::parse('--state', '/abs/dir', @search)->{state}, '/abs/dir', 'an absolute one stays');
is_deeply(Velmoth::Parallel::Options::parse(@search, '-S', 'h1,2/h2')->{hosts}, ['h1', '2/h2'], 'the logins');

# Job slots in every spelling parallel takes; what is not a plain count
# (a percentage, +N) leaves them to parallel.
for my $case ([['-j', '2'], 2], [['-j2'], 2], [['--jobs', '3'], 3], [['--jobs=3'], 3], [['-P', '4'], 4], [['-P4'], 4],
              [['--max-procs', '5'], 5], [['--max-procs=5'], 5], [['-j', '100%'], undef], [['--jobs=+2'], undef],
              [[], 1]) {
    my ($words, $slots) = @$case;
    is(Velmoth::Parallel::Options::parse(@search, @$words)->{slots}, $slots, "job slots of '@$words'");
}

# A file of logins (--sshloginfile, --slf, either with "="): its hosts are the
# search's, checked as -S's are; a file that cannot be read or names no host
# is refused, never taken for a search here.
{
    my $dir = tempdir(CLEANUP => 1);
    my $file = sub { my ($name, $text) = @_; open(my $f, '>', "$dir/$name") or die $!; print $f $text; close($f); "$dir/$name" };
    my $hosts = $file->('hosts', "# the lab\nh1\n\n4/user\@h2:2222\n  # spare\nssh -p 2222 h3\n");
    my $hostile = $file->('hostile', "h1\nh1 ;touch x h2\n");
    my $empty = $file->('empty', "# none yet\n\n");
    my $refusal = sub { my (undef, $e) = Velmoth::Parallel::Options::parse(@search, @_); return $e ? $e->{text} : '' };
    for my $form (['--slf', $hosts], ['--sshloginfile', $hosts], ["--slf=$hosts"], ["--sshloginfile=$hosts"]) {
        my $o = Velmoth::Parallel::Options::parse(@search, @$form);
        is_deeply($o->{hosts}, ['h1', '4/user@h2:2222', 'h3:2222'], "$form->[0]: the file's hosts");
        is_deeply([grep { /\A--s(?:lf|shlogin)/ } @{$o->{parallel_options}}], [], "$form->[0]: not handed to parallel");
        is($refusal->(@$form, '-S', 'h4'), '', "$form->[0] beside -S");
    }
    is_deeply(Velmoth::Parallel::Options::parse(@search, '--slf', $hosts, '-S', 'h4')->{hosts},
              ['h1', '4/user@h2:2222', 'h3:2222', 'h4'], 'both the file and -S');
    for my $case ([['--slf', $hostile], qr/not an sshlogin: "h1 ;touch x h2"/],
                  [["--sshloginfile=$hostile"], qr/not an sshlogin: "h1 ;touch x h2"/],
                  [['--slf', "$dir/missing"], qr/--slf "\Q$dir\E\/missing": No such file/],
                  [['--sshloginfile', $empty], qr/--sshloginfile "\Q$empty\E" names no host/]) {
        my ($args, $why) = @$case;
        like($refusal->(@$args), $why, "refused: @$args");
    }
}

# An ssh command as a host is the login it means, so that parallel runs it
# through velmoth-parallel's ssh like any other; what a login cannot say is
# refused, pointing to --ssh.
for my $case (['ssh -p 2222 h1', 'h1:2222'], ['ssh h1', 'h1'], ['4/ssh -l me -p 22 h1', '4/me@h1:22'],
              ['ssh -p2222 -lme h1', 'me@h1:2222'], ['ssh -p 22 me@10.0.0.1', 'me@10.0.0.1:22'],
              ['ssh -p 22 ::1', '[::1]:22']) {
    my ($entry, $login) = @$case;
    my $o = Velmoth::Parallel::Options::parse(@search, '-S', $entry);
    is_deeply($o->{hosts}, [$login], "'$entry' is $login");
    is_deeply([@{$o->{parallel_options}}[-2, -1]], ['-S', $login], "'$entry' goes to parallel as $login");
}
for my $case (['ssh -o ConnectTimeout=5 h1', 'only -p PORT, -l USER and the host are taken'],
              ['ssh -i key h1', 'only -p PORT, -l USER and the host are taken'], ['ssh h1 h2', 'only -p'],
              ['ssh -p 70000 h1', '-p needs a port from 1 to 65535'], ['ssh -p x h1', '-p needs a port'],
              ['ssh -l me you@h1', 'the user is given twice']) {
    my ($entry, $why) = @$case;
    my (undef, $e) = Velmoth::Parallel::Options::parse(@search, '-S', $entry);
    like($e ? $e->{text} : '', qr/\Avelmoth-parallel: the ssh command "\Q$entry\E" is not one velmoth-parallel can run for you: \Q$why\E.*--ssh "ssh OPTIONS"\n\z/,
         "'$entry' refused");
}

done_testing;
