# Which paths anyone but their user (and root) could redirect: a directory on
# the way that another user owns, or that others may write without the
# sticky bit, through symbolic links too; and a Slurm search is refused on
# such a state before anything is submitted.
use strict;
use warnings;
use Test::More;
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use FindBin qw($Bin);
use Velmoth::Parallel::SafePath qw(unsafe_on_path);

my $base = tempdir(CLEANUP => 1);
plan skip_all => "the temporary directory $base is itself on a path others could change"
    if unsafe_on_path("$base/x");

sub dir_of { my ($path, $mode) = @_; make_path($path); chmod($mode, $path) or die "$path: $!"; return $path }
sub why { my ($dir, $why) = unsafe_on_path($_[0]); return defined $dir ? "$dir: $why" : 'safe' }

dir_of("$base/mine", 0700);
dir_of("$base/open", 0777);
dir_of("$base/group", 0775);
dir_of("$base/others", 0757);
dir_of("$base/sticky", 01777);
dir_of("$base/open/inner", 0700);
symlink("$base/open/inner", "$base/mine/to_open") or die $!;
symlink("../mine", "$base/open/to_mine") or die $!;
symlink("../sticky/../mine", "$base/mine/roundabout") or die $!;
symlink("loop2", "$base/mine/loop1") or die $!;
symlink("loop1", "$base/mine/loop2") or die $!;

for my $case (["$base/mine/st", 'safe'],
              ["$base/mine/not/yet/made/st", 'safe'],
              ["$base/sticky/st", 'safe'],
              ["$base/mine/roundabout/st", 'safe'],
              ["$base/open/st", "$base/open: can be written by others (mode 0777)"],
              ["$base/group/st", "$base/group: can be written by others (mode 0775)"],
              ["$base/others/st", "$base/others: can be written by others (mode 0757)"],
              ["$base/open/inner/st", "$base/open: can be written by others (mode 0777)"],
              ["$base/mine/to_open/st", "$base/open: can be written by others (mode 0777)"],
              ["$base/open/to_mine/st", "$base/open: can be written by others (mode 0777)"],
              ["$base/mine/loop1/st", "$base/mine/loop1: is a symbolic link that leads on through too many others"]) {
    my ($path, $want) = @$case;
    is(why($path), $want, $path =~ s/\A\Q$base\E/BASE/r);
}

SKIP: {
    skip 'only root can give a directory to another user', 1 if $> != 0;
    my $theirs = dir_of("$base/theirs", 0755);
    chown(54321, 54321, $theirs) or die $!;
    is(why("$theirs/st"), "$theirs: belongs to another user", 'a directory of another user');
}

# The whole program: refused with the reason, nothing submitted, nothing
# made in the open directory.
{
    my $bin = dir_of("$base/mine/bin", 0700);
    for my $tool (qw(sbatch squeue scontrol sinfo scancel)) {
        open(my $f, '>', "$bin/$tool") or die $!;
        print $f "#!/bin/sh\necho \"\$0 \$*\" >>$bin/called\n";
        close($f);
        chmod(0755, "$bin/$tool");
    }
    my $tool = "$Bin/../../tools/bin/velmoth-parallel";
    local $ENV{PATH} = "$bin:$ENV{PATH}";
    my $err = `$^X $tool --slurm --state $base/open/st 00 ${\ ('0' x 64)} 0 1000 2 2>&1 >/dev/null`;
    is($? >> 8, 2, 'a usage error');
    like($err, qr/\Avelmoth-parallel: --state \Q$base\E\/open\/st: \Q$base\E\/open can be written by others \(mode 0777\), who could then change what the Slurm tasks run as you/,
         'saying which directory and why');
    ok(!-e "$bin/called", 'no Slurm command was run');
    ok(!-e "$base/open/st", 'no state was made');
}

done_testing;
