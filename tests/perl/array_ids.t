# Job ids are the scheduler's own text: kept and handed back as they are
# (a PBS-like "123[].server" among them), split into job and task at the
# last "_", and cancelled by a task that hits with every id verbatim.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use FindBin;
use Velmoth::Parallel::ArrayJobs;
use Velmoth::Parallel::ArrayJobs::Submissions;

sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; return scalar(<$f>) // '' }
sub spit { open(my $f, '>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) or die "$_[0]: $!" }

for my $case (['7_0', '7', 0], ['123[].server_12', '123[].server', 12], ['a_b.host_3', 'a_b.host', 3]) {
    my ($id, $job, $task) = @$case;
    is_deeply([Velmoth::Parallel::ArrayJobs::task_of($id)], [$job, $task], "task_of($id)");
}

my $dir = tempdir(CLEANUP => 1);
my $subs = Velmoth::Parallel::ArrayJobs::Submissions->new(dir => "$dir/q");
mkdir "$dir/q";
$subs->record('123[].server', 1);
$subs->record('124[0-9].server', 2);
my $again = Velmoth::Parallel::ArrayJobs::Submissions->new(dir => "$dir/q");
is_deeply([$again->recorded_jobs], ['123[].server', '124[0-9].server'], 'recorded and read back as given');
is($again->sub_of('124[0-9].server'), 2, 'each with its submission');
$again->record_cancelled('123[].server');
is_deeply([$again->uncancelled_jobs], ['124[0-9].server'], 'and cancelled by the same name');
ok(!eval { $again->record("12 3", 3); 1 }, 'an id with white space is refused');

# A task that hits cancels every array of the search, each id as a word of
# its own: no splitting, no globbing (a file that "124[0-9].server" would
# match, as a pattern, is there).
{
    my $sub = "$dir/q/1";
    mkdir $sub;
    mkdir "$sub/lines";
    spit("$dir/1245.server", '');
    spit("$dir/cancel", "#!/bin/sh\nfor a in \"\$@\"; do printf '%s\\n' \"\$a\"; done >'$dir/cancelled-by-task'\n");
    chmod 0755, "$dir/cancel";
    local $ENV{VELMOTH_PARALLEL_RUN} = '123[].1.0.n1';
    local $ENV{VELMOTH_PARALLEL_TASK} = 0;
    local $ENV{VELMOTH_PARALLEL_CANCEL} = "$dir/cancel";
    local $ENV{VELMOTH_PARALLEL_JOB_SCRIPT} = q{printf '0 ended 0 FOUND 5\n' >>"$VELMOTH_PARALLEL_LINES"};
    my $st = system('sh', '-c', "cd '$dir' && sh '$FindBin::Bin/../../tools/share/velmoth/array_task.sh' '$sub' 00 ff 2");
    is($st, 0, 'the task ran');
    is(slurp("$dir/cancelled-by-task"), "123[].server\n124[0-9].server\n", 'and cancelled both arrays by their ids');
}

done_testing;
