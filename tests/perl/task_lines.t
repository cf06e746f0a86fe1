# A Slurm task's lines file is read while the task writes it: a line read
# in two pieces is handed on once, whole, when its end arrives; a piece is
# never parsed as a line of its own.
use strict;
use warnings;
use Test::More;
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use IO::Handle;
use Velmoth::Parallel::JobLines;
use Velmoth::Parallel::ArrayJobs::Submissions;

my $dir = tempdir(CLEANUP => 1);
make_path("$dir/1/lines");
my $subs = Velmoth::Parallel::ArrayJobs::Submissions->new(dir => $dir);
my @ended;
my $parser = Velmoth::Parallel::JobLines->new(3, {ended => sub { push @ended, "$_[0]:$_[1]:" . ($_[2] // '') },
                                                   reached => sub { }, message => sub { }});
my @seen;
sub look {
    $subs->new_lines({1 => 1}, sub {
        my ($job, $task, $node, @lines) = @_;
        push @seen, "$job.$task\@$node: $_" for @lines;
        $parser->line($_) for @lines;
    });
}

open(my $w, '>>', "$dir/1/lines/17.0.0.n1") or die $!;
$w->autoflush(1);
# A writer that stops mid-line, then finishes it; each cut is read at once.
for my $piece ("0 started\n0 ended 0 FOUND 70", "27", "85\n1 started\n1 ended 0 NO", "NE\n2 started\n2 end", "ed 0 NONE\n") {
    print $w $piece;
    look();
}
is_deeply(\@ended, ['0:0:FOUND 702785', '1:0:NONE', '2:0:NONE'], 'each answer whole, once');
is_deeply([grep { /ended/ } @seen], ['17.0@n1: 0 ended 0 FOUND 702785', '17.0@n1: 1 ended 0 NONE', '17.0@n1: 2 ended 0 NONE'],
          'no piece handed on as a line');

# A task that died mid-line: its piece is never taken for an answer.
@ended = ();
open(my $d, '>>', "$dir/1/lines/17.1.0.n2") or die $!;
$d->autoflush(1);
print $d "1 started\n1 ended 0 FOUND 4";
look();
look();
close($d);
is_deeply(\@ended, [], 'a cut FOUND is not an answer');

done_testing;
