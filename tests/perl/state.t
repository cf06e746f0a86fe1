# The state directory: what a run records is what the next run reads, torn
# or foreign records are ignored, and only one run holds a directory.
use strict;
use warnings;
use Test::More;
use Digest::MD5 qw(md5_hex);
use File::Temp qw(tempdir);
use FindBin qw($Bin);
use lib "$Bin/lib";
use Velmoth::Test::Tree qw(tree_of);
use Math::BigInt;
use Velmoth::Parallel::State;

my $ID = Velmoth::Parallel::State::identity(prefix => 'AB', target => 'ff' x 32, start => 0, count => 1000, shards => 4);
my $SHARDS = 4;

sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; return <$f> }
sub spit  { open(my $f, '>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) }
sub line  { return "$_[0] " . md5_hex($_[0]) . "\n" }
sub fresh { return tempdir(CLEANUP => 1) . '/state' }
sub reopen { return Velmoth::Parallel::State->open($_[0], $ID, $SHARDS) }
sub listed { my ($h) = @_; return join ' ', map { "$_=$h->{$_}" } sort keys %$h }
sub covered_of { return listed($_[0]->covered) }
sub answers_of { return listed($_[0]->answers) }

{
    my $dir = fresh();
    my $s = reopen($dir);
    is(slurp("$dir/search"), "velmoth-parallel search 1\nprefix ab\ntarget " . ('ff' x 32)
       . "\nstart 0\ncount 1000\nshards 4\n", 'a new directory records which search it is');
    $s->record_answer(0, 'NONE');
    $s->record_answer(3, '987');
    $s->note_covered(1, Math::BigInt->new(40));
    $s->note_covered(1, Math::BigInt->new(30));    # an older report arriving late
    $s->note_covered(2, Math::BigInt->new(7));
    $s->close;
    my $again = reopen($dir);
    is(answers_of($again), '0=NONE 3=987', 'answers are read back');
    is(covered_of($again), '1=40 2=7', 'the longest covered prefix of each shard is read back');
    $again->record_answer(2, 'NONE');
    $again->close;
    is(covered_of(reopen($dir)), '1=40', 'an answer supersedes the covered prefix of its shard');
}

{
    # Written by the version before covered prefixes: still read, and its
    # lines stay as they are.
    my $dir = fresh();
    mkdir $dir;
    spit("$dir/search", $ID);
    my $old = line('none 0') . line('found 2 77');
    spit("$dir/answers", $old);
    my $s = reopen($dir);
    is(answers_of($s), '0=NONE 2=77', "the previous version's records");
    $s->close;
    is(slurp("$dir/answers"), $old, 'and nothing was rewritten');
}

{
    my $dir = fresh();
    mkdir $dir;
    spit("$dir/search", $ID);
    spit("$dir/answers", line('none 0') . "none 1 0123456789abcdef0123456789abcdef\n" . line('covered 9 5')
         . line('covered 2') . line('found 3') . 'covered 2 10 ' . substr(md5_hex('covered 2 10'), 0, 20));
    my $s = reopen($dir);
    is(answers_of($s), '0=NONE', 'a wrong checksum, a shard past the plan and a record without its value count for nothing');
    is(covered_of($s), '', 'nor does a line torn by a crash');
}

{
    my $dir = fresh();
    my $s = reopen($dir);
    ok(!eval { reopen($dir); 1 }, 'a second run on a directory in use is refused');
    like($@, qr/\A\Q$dir\E is in use by another velmoth-parallel run; wait for it to end, or stop it\n\z/, 'saying so');
    $s->close;
    undef $s;
    ok(eval { reopen($dir) }, 'the lock ends with the run that held it');
}

{
    my $dir = fresh();
    reopen($dir)->close;
    my $other = Velmoth::Parallel::State::identity(prefix => 'AB', target => 'ff' x 32, start => 0, count => 999,
                                                   shards => 4);
    ok(!eval { Velmoth::Parallel::State->open($dir, $other, 4); 1 }, 'the state of another search is refused');
    like($@, qr/holds the state of another search \(prefix ab, target f+, start 0, count 1000, shards 4\)/, 'naming it');
    is(slurp("$dir/search"), $ID, 'and left as it was');

    my $file = "$dir/search";
    ok(!eval { Velmoth::Parallel::State->open($file, $ID, 4); 1 }, 'a path that is not a directory is refused');
    is($@, "$file is not a directory\n", 'saying so');
}

{
    # Covered prefixes reach the disk at most once a second, all in one write.
    my $dir = fresh();
    my $s = reopen($dir);
    $s->note_covered(0, Math::BigInt->new(5));
    $s->sync_covered(0);
    is(slurp("$dir/answers"), line('covered 0 5'), 'the first sync writes at once');
    $s->note_covered(0, Math::BigInt->new(6));
    $s->note_covered(1, Math::BigInt->new(9));
    $s->sync_covered(0);
    is(slurp("$dir/answers"), line('covered 0 5'), 'a second within the second waits');
    $s->sync_covered(1);
    is(slurp("$dir/answers"), line('covered 0 5') . line('covered 0 6') . line('covered 1 9'), 'until it is due');
    $s->close;
}

{
    # A long run leaves many superseded prefixes; the next run keeps the last.
    my $dir = fresh();
    my $s = reopen($dir);
    for my $n (1 .. 1500) { $s->note_covered(1, Math::BigInt->new($n)); $s->sync_covered(1) }
    $s->record_answer(0, 'NONE');
    $s->close;
    my $again = reopen($dir);
    is(slurp("$dir/answers"), line('none 0') . line('covered 1 1500'), 'rewritten with only the latest records');
    is(covered_of($again), '1=1500', 'which say the same');
    $again->close;
}

{
    # A FOUND is a hit whatever else its shard's records say: NONEs appended
    # after it change nothing. One checked and found false is forgotten, by
    # this run and the next.
    my $dir = fresh();
    my $s = reopen($dir);
    $s->record_answer(1, '42');
    $s->record_answer(2, '77');
    $s->close;
    open(my $f, '>>', "$dir/answers") or die;
    print $f line("none $_") for 0 .. 3;
    close($f);
    my $again = reopen($dir);
    is(answers_of($again), '0=NONE 1=42 2=77 3=NONE', 'a NONE after a FOUND does not replace it');
    $again->record_false(2, '77');
    is(answers_of($again), '0=NONE 1=42 3=NONE', 'a false FOUND is forgotten at once');
    $again->close;
    is(answers_of(reopen($dir)), '0=NONE 1=42 2=NONE 3=NONE', 'and by the next run, which sees what else there is');
}

{
    # Under any umask the directory and its files are the owner's only, and
    # a directory that was not is made so.
    my $old = umask(0);
    my $dir = fresh();
    my $s = reopen($dir);
    $s->record_answer(0, 'NONE');
    $s->close;
    umask($old);
    is(sprintf('%04o', (stat $dir)[2] & 07777), '0700', 'a new directory is 0700');
    is(sprintf('%04o', (stat "$dir/$_")[2] & 07777), '0600', "its $_ file is 0600") for qw(search answers);
}

# A state of an earlier run that others could read (made by hand, or
# copied) is made the owner's only before anything is read from it: the
# directory 0700, its own files 0600. Nothing else in it is touched.
for my $mode (0755, 0750, 0705, 0710, 0701) {
    my $label = sprintf('a state of mode %04o', $mode);
    my $open = tempdir(CLEANUP => 1) . '/open';
    reopen($open)->close;
    mkdir("$open/slurm") or die $!;
    spit("$open/slurm/job.sh", "#!/bin/sh\n");
    chmod(0755, "$open/slurm", "$open/slurm/job.sh");
    chmod(0644, "$open/search", "$open/answers");
    chmod($mode, $open);
    reopen($open)->close;
    is(sprintf('%04o', (stat $open)[2] & 07777), '0700', "$label is made 0700");
    is(sprintf('%04o', (stat "$open/$_")[2] & 07777), '0600', "$label: its $_ file is made 0600") for qw(search answers);
    is(sprintf('%04o', (stat "$open/$_")[2] & 07777), '0755', "$label: its $_ is left as it was") for qw(slurm slurm/job.sh);
}

# What is not a state of this user's own, on a way only they could change,
# is refused, and left exactly as it was.
sub refused {
    my ($dir, $why, $label) = @_;
    my $before = tree_of($dir);
    my $s = eval { reopen($dir) };
    my $err = $@;
    ok(!$s, "$label: refused");
    like($err, $why, "$label: saying why");
    is(tree_of($dir), $before, "$label: nothing in it changed");
}

{
    # A project tree named by mistake.
    my $project = tempdir(CLEANUP => 1) . '/project';
    mkdir($project, 0755) or die $!;
    mkdir("$project/src", 0755) or die $!;
    spit("$project/README", "read me\n");
    spit("$project/src/run.sh", "#!/bin/sh\n");
    chmod(0644, "$project/README");
    chmod(0755, "$project/src/run.sh");
    symlink('src/run.sh', "$project/run") or die $!;
    refused($project, qr/\A--state \Q$project\E holds files but no velmoth-parallel search: it is not a state directory, and it was left as it is/,
            'a directory of other files');

    # A state that others could write: its answers could be anyone's.
    my $open = fresh();
    reopen($open)->close;
    chmod(0777, $open);
    refused($open, qr/\A--state \Q$open\E: \Q$open\E can be written by others \(mode 0777\), who could then change its answers/,
            'a state others could write');
}

SKIP: {
    skip 'only root can give a directory to another user', 6 if $> != 0;
    # Made first by another user, with a NONE for every shard.
    my $theirs = fresh();
    mkdir($theirs) or die $!;
    spit("$theirs/search", $ID);
    spit("$theirs/answers", join('', map { line("none $_") } 0 .. $SHARDS - 1));
    chown(54321, 54321, $theirs, "$theirs/search", "$theirs/answers") or die $!;
    refused($theirs, qr/\A--state \Q$theirs\E: \Q$theirs\E belongs to another user, uid 54321/, "another user's state");
    chmod(0777, $theirs);
    refused($theirs, qr/\A--state \Q$theirs\E: \Q$theirs\E belongs to another user, uid 54321/,
            "another user's state that anyone may write");
}

{
    # An empty directory of the user's own becomes the state, its mode as
    # the user made it until it is one.
    my $empty = tempdir(CLEANUP => 1) . '/empty';
    mkdir($empty) or die $!;
    chmod(0750, $empty);
    my $s = reopen($empty);
    $s->record_answer(1, 'NONE');
    $s->close;
    is(sprintf('%04o', (stat $empty)[2] & 07777), '0750', 'an empty directory keeps its mode');
    is(answers_of(reopen($empty)), '1=NONE', 'and is taken as a new state');
}

{
    my $s = Velmoth::Parallel::State->open(undef, $ID, $SHARDS);
    $s->record_answer(1, 'NONE');
    $s->note_covered(2, Math::BigInt->new(3));
    $s->sync_covered(1);
    is(answers_of($s) . ' ' . covered_of($s), '1=NONE 2=3', 'without a directory everything is kept in memory');
}

done_testing;
