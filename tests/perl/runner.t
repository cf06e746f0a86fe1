# The runner interface: every runner implements what the program asks of
# it, and a runner that leaves a required method out is told so by name.
use strict;
use warnings;
use Test::More;
use File::Temp ();
use Velmoth::Parallel::Runner;
use Velmoth::Parallel::GnuParallel;
use Velmoth::Parallel::Slurm;

my @required = qw(begin run stop kill_now status_words place_word usage_lines engine_arguments);
for my $class (qw(Velmoth::Parallel::GnuParallel Velmoth::Parallel::Slurm)) {
    ok($class->isa('Velmoth::Parallel::Runner'), "$class is a runner");
    for my $method (@required) {
        isnt($class->can($method), Velmoth::Parallel::Runner->can($method), "$class implements $method");
    }
}

{
    package Half::Runner;
    use parent -norequire, 'Velmoth::Parallel::Runner';
    sub run { 'done' }
}
my $half = Half::Runner->new;
is($half->run, 'done', 'an implemented method runs');
eval { $half->status_words };
like($@, qr/\AHalf::Runner must implement status_words /, 'a missing one says which, and of which runner');
is($half->failed_run(3, 'n1', 'crashed'), 1, 'a failed run is recorded');
$half->failed_run(3, 'n2', 'lost');
is_deeply([$half->lost_runs(3)], [['n1', 'crashed'], ['n2', 'lost']], 'and its shard\'s lost runs are those, in order');
is_deeply([$half->lost_runs(4)], [], 'none for another');

# What reads a run's lines: a shell's "velmoth: not found" goes to the
# runner, not to the person; its hooks come before and after the program's
# ended, the second only for a run whose answer was not taken.
{
    my (@said, @missing, @calls);
    my ($reader) = $half->lines_reader(
        {message => sub { push @said, @_ }, reached => sub { }, ended => sub { push @calls, "program $_[0]"; $_[2] eq 'NONE' }},
        2, missing => sub { push @missing, @_ }, before_ended => sub { push @calls, "before $_[0]" },
        not_taken => sub { push @calls, "not taken $_[0]" });
    $reader->line($_) for ('0 started', '0 said sh: 1: velmoth: not found', '0 said velmoth: hello', '0 ended 127 ',
                           '1 started', '1 ended 0 NONE');
    is_deeply(\@missing, ["sh: 1: velmoth: not found\n"], 'velmoth not found goes to the runner');
    is_deeply(\@said, ["velmoth: hello\n"], 'the rest to the person');
    is_deeply(\@calls, ['before 0', 'program 0', 'not taken 0', 'before 1', 'program 1'], 'the hooks, in order');
}
eval { $half->cancel };
like($@, qr/\AHalf::Runner leaves nothing running to cancel /, 'cancel is for runners whose work outlives the program');
is_deeply([$half->left_running], [], 'optional methods say there is nothing');
is($half->answer_source, 'one of its jobs', 'and where answers come from, by default');

# A new engine is its module and a line in the registry: the command line
# then chooses it by its option, reads its own options (refused without
# it) and hands it what follows SHARDS.
{
    package Fake::Runner;
    use parent -norequire, 'Velmoth::Parallel::Runner';
    sub selector { 'fake' }
    sub searches { 'fake searches' }
    sub usage_lines { ('--fake PREFIX_HEX TARGET_HEX START COUNT SHARDS [FAKE_OPTION...]') }
    sub help_lines { () }
    sub own_options { ({name => 'depth', value => 1, check => sub { $_[0] =~ /\A[0-9]+\z/ ? undef : 'bad depth' }}) }
    sub engine_arguments { my ($class, $o, @words) = @_; $o->{fake_words} = \@words; $o->{tries} //= 1 }
}
{
    require Velmoth::Parallel::Options;
    local @Velmoth::Parallel::Runners::REGISTRY = (@Velmoth::Parallel::Runners::REGISTRY, fake => 'Fake::Runner');
    my @search = ('00', '0' x 64, '0', '10', '2');
    my ($o, $e) = Velmoth::Parallel::Options::parse('--fake', '--depth', '3', @search, 'x', '--y');
    is(Velmoth::Parallel::Runners::chosen($o), 'Fake::Runner', 'a new engine: chosen by its option') or diag explain $e;
    is($o->{depth}, 3, 'a new engine: its own option read');
    is_deeply($o->{fake_words}, ['x', '--y'], 'a new engine: what follows SHARDS is its');
    (undef, $e) = Velmoth::Parallel::Options::parse('--depth', '3', @search);
    is($e->{text}, "velmoth-parallel: --depth is for fake searches: it goes with --fake\n",
       'a new engine: its option without it is refused');
    (undef, $e) = Velmoth::Parallel::Options::parse('--fake', '--depth', 'x', @search);
    is($e->{text}, "velmoth-parallel: bad depth\n", "a new engine: its option's check");
    (undef, $e) = Velmoth::Parallel::Options::parse('--fak', @search);
    like($e->{text}, qr/did you mean --fake\?/, 'a new engine: its option among the guesses');
    ($o) = Velmoth::Parallel::Options::parse(@search);
    is(Velmoth::Parallel::Runners::chosen($o), 'Velmoth::Parallel::GnuParallel', 'without it, the default runner');
}

# The sizing warning says which start costs more than the shards search:
# each job's, or each shard's own velmoth within a job of many.
use Velmoth::Parallel::Plan;
my $TOO_SMALL = qr/\Avelmoth-parallel: warning: /;
for my $case (
    [100, 3e9, 1, 0.005, qr/\A\z/, 'shards of a second'],
    [10000, 1e5, 2500, 0.005, qr/${TOO_SMALL}10000 shards of 10 nonces: each runs for about 3\.3e-07 s, against about 0\.005 s to start its velmoth; SHARDS 4 would do better\n\z/,
     'tiny shards, many to a job'],
    [12000, 1.2e6, 1, 0.005, qr/${TOO_SMALL}12000 shards of 100 nonces: each runs for about 3\.3e-06 s, against about 0\.05 s to start one locally; SHARDS 4 would do better\n\z/,
     'tiny shards, one to a job'],
    [12000, 1.2e6, 1500, 0, qr/\A\z/, 'tiny shards, 1500 to a job whose velmoths start at no cost']) {
    my ($n, $count, $per_job, $each, $want, $what) = @$case;
    my $r = Half::Runner->new(plan => Velmoth::Parallel::Plan->new(0, $count, $n), o => {count => $count},
                              rate => 30e6);
    like($r->tiny_shards_warning(0.05, 1, 'locally', $per_job, 'job', $each) // '', $want, "the warning: $what");
}

# A Ctrl-C as GNU parallel is about to start: the stop is kept for it, and
# a second signal kills nothing that is not there.
{
    my $dir = File::Temp::tempdir(CLEANUP => 1);
    my $r = Velmoth::Parallel::GnuParallel->new(run_dir => $dir);
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    ok(eval { $r->stop; $r->kill_now; 1 }, 'a stop and a kill before parallel started') or diag($@);
    ok($r->{stopping}, 'and the stop waits for it');
    is_deeply(\@warnings, [], 'said nothing');
}

# A run file on a full filesystem (here /dev/full): the reason, and no
# warning of a handle left to close.
SKIP: {
    skip 'no /dev/full', 2 unless -c '/dev/full' && -w _;
    require Velmoth::Parallel::RunDir;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    eval { Velmoth::Parallel::RunDir::write_file('/dev/full', "x\n" x 100000) };
    is($@, "velmoth-parallel: cannot write /dev/full: No space left on device\n", 'a full filesystem is said');
    is_deeply(\@warnings, [], 'with no warning');
}

done_testing;
