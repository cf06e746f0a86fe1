# The whole program on a state directory that is not the user's alone:
# refused with status 2 and the reason by every runner, before anything
# runs or is submitted, and left exactly as it was.
use strict;
use warnings;
use Test::More;
use Digest::MD5 qw(md5_hex);
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use FindBin qw($Bin);
use POSIX qw(lchown);
use lib "$Bin/lib";
use Velmoth::Test::Tool qw(run_tool);
use Velmoth::Test::Tree qw(tree_of);

plan skip_all => 'only root can give a directory or a link to another user' if $> != 0;
plan skip_all => 'needs GNU parallel' if system('command -v parallel >/dev/null 2>&1') != 0;
plan skip_all => 'needs VELMOTH_EXE, the velmoth under test' unless ($ENV{VELMOTH_EXE} // '') ne '';

my $OTHER = 54321;    # a user id of no one here: "another user"
my $base = tempdir(CLEANUP => 1);
# A search with hits in both shards.
my @SEARCH = ('00', '0' . 'f' x 63, '0', '1000', '2');

# Stand-ins for the scheduler commands, which log their calls.
my $bin = "$base/bin";
make_path($bin);
for my $tool (qw(sbatch squeue scontrol sinfo scancel qsub qstat qacct qdel qhost)) {
    open(my $f, '>', "$bin/$tool") or die $!;
    print $f "#!/bin/sh\necho \"\$0 \$*\" >>$bin/called\n";
    close($f);
    chmod(0755, "$bin/$tool");
}
symlink($ENV{VELMOTH_EXE}, "$bin/velmoth") or die $!;
$ENV{PATH} = "$bin:$ENV{PATH}";
$ENV{TMPDIR} = tempdir(CLEANUP => 1);

sub spit { open(my $f, '>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) }

# STATE (under WATCHED, which must not change) refused by RUNNER (its
# options) with a message matching WHY; nothing run, submitted or made.
sub refused {
    my ($label, $runner, $state, $watched, $why) = @_;
    unlink("$bin/called");
    my $before = tree_of($watched);
    my $r = run_tool([@$runner, '--state', $state, @SEARCH]);
    is($r->{status}, 2, "$label: a usage error");
    is($r->{out}, '', "$label: no answer");
    like($r->{err}, $why, "$label: saying why") or diag($r->{err});
    ok(!-e "$bin/called", "$label: no scheduler command was run");
    is(tree_of($watched), $before, "$label: nothing changed");
}

my $fresh = run_tool(['--state', "$base/fresh", @SEARCH]);
like($fresh->{out}, qr/\AFOUND [0-9]+\n\z/, 'the search has a hit') or diag($fresh->{err});

my @RUNNERS = (['local slots', []], ['Slurm', ['--slurm']], ['Grid Engine', ['--sge']]);

{
    # Another user's state, made first, that answers NONE for every shard.
    my $theirs = "$base/theirs";
    mkdir($theirs, 0777) or die $!;
    chmod(0777, $theirs);
    my ($prefix, $target, $start, $count, $shards) = @SEARCH;
    spit("$theirs/search", join("\n", 'velmoth-parallel search 1', "prefix $prefix", "target $target",
                                "start $start", "count $count", "shards $shards") . "\n");
    spit("$theirs/answers", join('', map { "none $_ " . md5_hex("none $_") . "\n" } 0 .. $shards - 1));
    chown($OTHER, $OTHER, $theirs, "$theirs/search", "$theirs/answers") or die $!;
    chmod(0666, "$theirs/search", "$theirs/answers");
    refused("another user's forged state, $_->[0]", $_->[1], $theirs, $theirs,
            qr/\Avelmoth-parallel: --state \Q$theirs\E: \Q$theirs\E belongs to another user, uid 54321/) for @RUNNERS;
}

{
    # A link of another user's, in a directory of this user's, as the
    # state's last name and on the way to it.
    my $mine = "$base/mine";
    make_path("$mine/target");
    lchown($OTHER, $OTHER, symlink("$mine/target", "$mine/st") ? "$mine/st" : die($!)) or die $!;
    lchown($OTHER, $OTHER, symlink($mine, "$mine/via") ? "$mine/via" : die($!)) or die $!;
    for my $runner (@RUNNERS) {
        refused("their link as the state's name, $runner->[0]", $runner->[1], "$mine/st", $mine,
                qr/\Avelmoth-parallel: --state \Q$mine\E\/st: \Q$mine\E\/st is a symbolic link that belongs to another user, uid 54321, who could then change its answers, or what the search runs as you/);
        refused("their link on the way, $runner->[0]", $runner->[1], "$mine/via/target/st", $mine,
                qr/\Avelmoth-parallel: --state \Q$mine\E\/via\/target\/st: \Q$mine\E\/via is a symbolic link that belongs to another user, uid 54321/);
    }
}

{
    # A project tree named as the state by mistake.
    my $project = "$base/project";
    make_path("$project/src", "$project/docs");
    spit("$project/README", "read me\n");
    spit("$project/src/run.sh", "#!/bin/sh\n");
    chmod(0644, "$project/README");
    chmod(0755, "$project/src/run.sh", "$project/src", "$project");
    chmod(0750, "$project/docs");
    symlink('src/run.sh', "$project/run") or die $!;
    refused("a project tree, $_->[0]", $_->[1], $project, $project,
            qr/\Avelmoth-parallel: --state \Q$project\E holds files but no velmoth-parallel search: it is not a state directory, and it was left as it is/)
        for @RUNNERS;
}

done_testing;
