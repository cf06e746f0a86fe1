# The command line as a user types it, the tool run as a process: what is
# refused says what is wrong, with status 2, before anything starts (no
# state made, no job run); --help is no error; a search that is run as
# given differently says so.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use FindBin;
use lib "$FindBin::Bin/lib";
use Velmoth::Parallel::Options;
use Velmoth::Parallel::Runners;
use Velmoth::Test::Tool qw(run_tool);

my $USAGE = $Velmoth::Parallel::Options::USAGE;
my $Z = '0' x 64;
my $F = 'f' x 64;
my $dir = tempdir(CLEANUP => 1);
mkdir "$dir/bin";
symlink("$FindBin::Bin/../fixtures/velmoth-logging", "$dir/bin/velmoth") or die "symlink: $!";
my %env = (PATH => "$dir/bin:" . ($ENV{PATH} // '/usr/bin:/bin'), VELMOTH_TEST_LOG => "$dir/log", TMPDIR => $dir);
my $have_parallel = grep { -x "$_/parallel" } split /:/, $ENV{PATH} // '';
open(my $not_dir, '>', "$dir/file") or die;
print $not_dir "not a state\n";
close($not_dir);
my $top = '18446744073709551615';
my $msg = sub { "velmoth-parallel: $_[0]\n" };
# What an option of some runners says without one of them: which have it.
sub for_runners_only {
    my ($option) = @_;
    my @have = grep { my $r = $_; defined $r->selector && grep { "--$_->{name}" eq $option } $r->own_options }
        Velmoth::Parallel::Runners::all();
    die "no runner has $option" unless @have;
    return "$option is for " . join(' and ', map { $_->searches } @have) . ': it goes with '
        . join(' or ', map { '--' . $_->selector } @have);
}

# ARGS, and standard error: exact (a string) or a pattern.
my @refused = (
    # Too few arguments: the bare usage, as velmoth prints it.
    [[], $USAGE],
    [['00', $F, '0', '10'], $USAGE],
    # Our own options.
    [['--stat', "$dir/s", '00', $Z, '0', '10', '2'], $msg->('unknown option "--stat" (did you mean --state?)') . $USAGE],
    [['--verbose', '00', $Z, '0', '10', '2'], $msg->('unknown option "--verbose"') . $USAGE],
    [['--tries', '0', '00', $Z, '0', '10', '2'], $msg->('--tries must be a count from 1 to 9999: "0"') . $USAGE],
    [['--tries', 'abc', '00', $Z, '0', '10', '2'], $msg->('--tries must be a count from 1 to 9999: "abc"') . $USAGE],
    [['--state'], $msg->('--state needs a value') . $USAGE],
    [['--state', '--tries', '3', '00', $Z, '0', '10', '2'], $msg->('--state needs a value') . $USAGE],
    [['--state=', '00', $Z, '0', '10', '2'], $msg->('--state needs a directory') . $USAGE],
    [['--copy=', '00', $Z, '0', '10', '2'],
     $msg->('--copy= needs a path: --copy=VELMOTH, or --copy alone for the velmoth on the PATH') . $USAGE],
    [['--slurm=yes', '--state', "$dir/s", '00', $Z, '0', '10', '2'], $msg->('--slurm takes no value') . $USAGE],
    # A runner's own option without the runner: the runners that have it,
    # as the registry lists them.
    (map { my ($option, @value) = @$_; [[$option, @value, '00', $F, '0', '10', '2'], $msg->(for_runners_only($option)) . $USAGE] }
     ['--detach'], ['--limit', '2']),
    [['--slurm', '--limit', '0', '--state', "$dir/s", '00', $F, '0', '10', '2'],
     $msg->('--limit must be a count from 1 to 999999: "0"') . $USAGE],
    [['--slurm', '--cancel', '--copy', '--state', "$dir/s", '00', $F, '0', '10', '2'],
     $msg->('--cancel goes alone: without --detach and --copy') . $USAGE],
    [['--slurm', '00', $Z, '0', '4000', '4'], $msg->('--slurm needs --state DIR, on a filesystem that every node sees')],
    # velmoth-parallel's own options after SHARDS, where the scheduler's go.
    (map { [['--slurm', '--state', "$dir/s", '00', $F, '0', '10', '2', @$_],
            $msg->(($_->[0] =~ s/=.*//r) . " is velmoth-parallel's own option: it goes before PREFIX_HEX, not among the sbatch options "
                   . 'after SHARDS') . $USAGE] } ['--detach'], ['--tries', '2'], ['--limit=2']),
    [['--sge', '--state', "$dir/s", '00', $F, '0', '10', '2', '--copy'],
     $msg->("--copy is velmoth-parallel's own option: it goes before PREFIX_HEX, not among the qsub options after SHARDS")
     . $USAGE],
    # The search's words, by velmoth's rules for hex, and plain decimal for the numbers.
    [['abc', $F, '0', '10', '2'], "bad hex\n"],
    [['0x', $F, '0', '10', '2'], "bad hex\n"],
    [['00', 'f' x 62, '0', '10', '2'], "bad hex\n"],
    [['00', ('f' x 63) . "\n", '0', '10', '2'], "bad hex\n"],
    (map { [['--state', "$dir/s", '00', $Z, '0', '4000', $_],
            $msg->("SHARDS must be from 1 to 1000000 in plain decimal digits: \"$_\"")] } '0', '-3', 'abc', '1000001'),
    (map { [['--state', "$dir/s", '00', $Z, '0', $_->[0], '4'],
            $msg->("COUNT must be a number of nonces in plain decimal digits, at most $top: \"$_->[1]\"")] }
     ['1e6', '1e6'], ['18446744073709551617', '18446744073709551617'], ["4000\n", '4000\x0a']),
    (map { [['--state', "$dir/s", '00', $Z, $_, '4000', '4'],
            $msg->("START must be a nonce in plain decimal digits, at most $top: \"$_\"")] } ' 7', '-1'),
    # parallel's options: those that would break the search, and entries
    # of --sshlogin that parallel would hand to a shell.
    [['00', $Z, '0', '4000', '4', '--joblog', "$dir/j"],
     $msg->('--joblog is not supported: use velmoth-parallel --state DIR to resume a search')],
    [['00', $Z, '0', '4000', '4', '--dry-run'],
     $msg->('--dry-run is not supported: velmoth-parallel has no dry run, and parallel would print the jobs instead of running them')],
    (map { [['00', $Z, '0', '2000', '2', '-S', $_], qr/\A\Qvelmoth-parallel: not an sshlogin: "$_" (a login is\E/] }
     "h1 ;touch $dir/pwned h2", 'h1 h2', 'h1;x'),
    # What cannot be run as given.
    [['--copy=' . "$dir/file", '00', $Z, '0', '4000', '4'], $msg->("--copy: $dir/file is not an executable file")],
    [['--state', "$dir/file", '00', $Z, '0', '4000', '4'], $msg->("$dir/file is not a directory")],
    ($have_parallel ? ([['00', $Z, '0', '4000', '4', '--bogus-opt'], qr/Unknown option: bogus-opt/],
                       [['--state', "$dir/new", '00', $Z, '0', '4000', '4', '--bogus-opt'], qr/Unknown option: bogus-opt/],
                       [['00', $Z, '0', '4000', '4', '-j', 'x'], qr/parallel: Error:/]) : ()),
);
for my $case (@refused) {
    my ($args, $err) = @$case;
    my $what = join(' ', map { length > 20 ? substr($_, 0, 8) . '...' : $_ } @$args) || '(nothing)';
    my $r = run_tool($args, env => \%env);
    is($r->{status}, 2, "status 2: $what") or diag $r->{err};
    is($r->{out}, '', "no output: $what");
    if (ref $err) { like($r->{err}, $err, "says why: $what") } else { is($r->{err}, $err, "says why: $what") }
    unlike($r->{err}, qr/lost/, "no shard lost: $what");
}
ok(!-e "$dir/s" && !-e "$dir/new", 'no state was made');
ok(!-e "$dir/log", 'no job ran');
ok(!-e "$dir/pwned", 'no login ran as a command');
open(my $f, '<', "$dir/file") or die;
is(scalar(<$f>), "not a state\n", 'a file given as the state is left as it was');

# A refused option leaves no new files in an empty state directory either.
SKIP: {
    skip 'GNU parallel is not installed', 2 unless $have_parallel;
    mkdir "$dir/empty";
    my $r = run_tool(['--state', "$dir/empty", '00', $Z, '0', '4000', '4', '--bogus-opt'], env => \%env);
    is($r->{status}, 2, 'refused with an empty state directory');
    opendir(my $d, "$dir/empty") or die;
    is_deeply([grep { !/\A\.\.?\z/ } readdir($d)], [], 'which stays empty');
}

# --copy without a velmoth on the PATH to copy.
SKIP: {
    skip 'GNU parallel is not installed', 2 unless $have_parallel;
    mkdir "$dir/no-velmoth";
    for my $tool (qw(perl sh cat nproc parallel)) {
        my ($path) = grep { -x "$_/$tool" } split /:/, $ENV{PATH};
        symlink("$path/$tool", "$dir/no-velmoth/$tool") if $path;
    }
    my $r = run_tool(['--copy', '00', $Z, '0', '4000', '4', '-S', 'h1'], env => {%env, PATH => "$dir/no-velmoth"});
    is($r->{status}, 2, '--copy with no velmoth: status 2');
    is($r->{err}, $msg->('--copy: no velmoth here to copy (none on the PATH): name one, --copy=PATH'),
       '--copy with no velmoth: says so');
}

# --help: the usage and what the options do, on standard output; status 0.
{
    my $r = run_tool(['--help'], env => \%env);
    is($r->{status}, 0, '--help: status 0');
    is($r->{err}, '', '--help: nothing on standard error');
    is(index($r->{out}, $USAGE), 0, '--help: the usage first');
    like($r->{out}, qr/^  --state DIR /m, '--help: then the options');
}

SKIP: {
    skip 'GNU parallel is not installed', 12 unless $have_parallel;
    # Fewer nonces than shards: as many shards as nonces (one, which runs
    # nothing, for none), and a word of it.
    for my $case ([$top, '3', '5', "3 nonces make at most 3 shards: running 3, not 5", ["$top 1", '0 1', '1 1']],
                  ['7', '1', '5', '1 nonce makes 1 shard: running 1, not 5', ['7 1']],
                  ['5', '0', '3', 'COUNT 0 is no nonce to split: running 1 shard, not 3', []]) {
        my ($start, $count, $shards, $notice, $runs) = @$case;
        unlink "$dir/log";
        my $r = run_tool(['00', $Z, $start, $count, $shards], env => \%env);
        is($r->{out}, "NONE\n", "NONE: $count nonces");
        is($r->{status}, 0, "status 0: $count nonces");
        is($r->{err}, $msg->($notice), "the notice: $count nonces");
        my @ran;
        if (open(my $log, '<', "$dir/log")) { @ran = map { chomp; $_ } <$log> }
        is_deeply([sort @ran], [sort @$runs], "the shards that ran: $count nonces");
    }
}

# Without GNU parallel: said, status 1, no state left.
{
    mkdir "$dir/no-parallel";
    for my $tool (qw(perl sh cat nproc)) {
        my ($path) = grep { -x "$_/$tool" } split /:/, $ENV{PATH} // '/usr/bin:/bin';
        symlink("$path/$tool", "$dir/no-parallel/$tool") if $path;
    }
    symlink("$dir/bin/velmoth", "$dir/no-parallel/velmoth");
    my $r = run_tool(['--state', "$dir/s2", '00', $Z, '0', '10', '2'], env => {%env, PATH => "$dir/no-parallel"});
    is($r->{status}, 1, 'no parallel: status 1');
    is($r->{out}, '', 'no parallel: no answer');
    is($r->{err}, $msg->('GNU parallel runs the shards on job slots and ssh hosts, and there is no parallel on the '
                         . 'PATH: install it (Debian and Ubuntu: apt-get install parallel), or run with --slurm'),
       'no parallel: says what to install');
    ok(!-e "$dir/s2", 'no parallel: no state left');
}

done_testing;
