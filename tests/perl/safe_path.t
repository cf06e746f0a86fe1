# Which ways to a directory anyone but their user (and root) could redirect:
# a directory on the way that another user owns, or that others may write
# without the sticky bit; in a sticky one, a name that is not this user's;
# a symbolic link of another user's, or one that leads through such a way.
use strict;
use warnings;
use Test::More;
use File::Path qw(make_path);
use File::Temp qw(tempdir);
use POSIX qw(lchown);
use Velmoth::Parallel::SafePath qw(reach);

my $base = tempdir(CLEANUP => 1);
plan skip_all => "the temporary directory $base is itself on a way others could change"
    if defined reach($base)->{error};

my $OTHER = 54321;    # a user id of no one here: "another user"

sub dir_of { my ($path, $mode) = @_; make_path($path); chmod($mode, $path) or die "$path: $!"; return $path }
sub link_of { my ($to, $path) = @_; symlink($to, $path) or die "$path: $!"; return $path }

# What reach says of PATH, in a few words.
sub said {
    my $r = reach($_[0]);
    return "$r->{where}: $r->{error}" =~ s/\A\Q$base\E/BASE/r if defined $r->{error};
    return 'missing ' . ($r->{path} =~ s/\A\Q$base\E/BASE/r) . " $r->{name}" if $r->{parent};
    return 'dir ' . ($r->{path} =~ s/\A\Q$base\E/BASE/r);
}

dir_of("$base/mine", 0700);
dir_of("$base/open", 0777);
dir_of("$base/group", 0775);
dir_of("$base/others", 0757);
dir_of("$base/sticky", 01777);
dir_of("$base/sticky/st", 0700);
dir_of("$base/open/inner", 0700);
link_of("$base/open/inner", "$base/mine/to_open");
link_of("../mine", "$base/open/to_mine");
link_of("../sticky/../mine", "$base/mine/roundabout");
link_of("loop2", "$base/mine/loop1");
link_of("loop1", "$base/mine/loop2");
open(my $f, '>', "$base/mine/file") or die $!;
close($f);

my @cases = (
    ["$base/mine", 'dir BASE/mine'],
    ["$base/mine/st", 'missing BASE/mine st'],
    ["$base/mine/roundabout/st", 'missing BASE/mine st'],
    ["$base/mine/../mine/./st", 'missing BASE/mine st'],
    ["$base/sticky/st", 'dir BASE/sticky/st'],
    ["$base/sticky/new", 'missing BASE/sticky new'],
    ["$base/mine/not/yet/st", 'BASE/mine/not: No such file or directory'],
    ["$base/mine/file", 'BASE/mine/file: is not a directory'],
    ["$base/open/st", 'BASE/open: can be written by others (mode 0777)'],
    ["$base/open", 'BASE/open: can be written by others (mode 0777)'],
    ["$base/group/st", 'BASE/group: can be written by others (mode 0775)'],
    ["$base/others/st", 'BASE/others: can be written by others (mode 0757)'],
    ["$base/open/inner/st", 'BASE/open: can be written by others (mode 0777)'],
    ["$base/mine/to_open/st", 'BASE/open: can be written by others (mode 0777)'],
    ["$base/open/to_mine/st", 'BASE/open: can be written by others (mode 0777)'],
    ["$base/mine/loop1/st", 'BASE/mine/loop1: is a symbolic link that leads on through too many others'],
);
SKIP: {
    skip 'only root can give a directory or a link to another user', 1 if $> != 0;
    my $theirs = dir_of("$base/theirs", 0755);
    chown($OTHER, $OTHER, $theirs) or die $!;
    # In a directory of this user's: their link, last on the way and within it.
    lchown($OTHER, $OTHER, link_of("$base/mine", "$base/mine/their_link")) or die $!;
    # In the sticky directory: their directory, their link, and root's.
    chown($OTHER, $OTHER, dir_of("$base/sticky/theirs", 0700)) or die $!;
    lchown($OTHER, $OTHER, link_of("$base/mine", "$base/sticky/their_link")) or die $!;
    push @cases, (
        ["$base/theirs/st", 'BASE/theirs: belongs to another user, uid 54321'],
        ["$base/theirs", 'BASE/theirs: belongs to another user, uid 54321'],
        ["$base/mine/their_link", 'BASE/mine/their_link: is a symbolic link that belongs to another user, uid 54321'],
        ["$base/mine/their_link/st",
         'BASE/mine/their_link: is a symbolic link that belongs to another user, uid 54321'],
        ["$base/sticky/theirs/st", 'BASE/sticky/theirs: belongs to uid 54321, in a directory others can write'],
        ["$base/sticky/their_link/st",
         'BASE/sticky/their_link: is a symbolic link that belongs to uid 54321, in a directory others can write'],
    );
}
for my $case (@cases) {
    my ($path, $want) = @$case;
    is(said($path), $want, $path =~ s/\A\Q$base\E/BASE/r);
}

# What was walked is what is held: a directory swapped for another after
# reach keeps the handle on the first.
{
    my $r = reach(dir_of("$base/mine/held", 0700));
    rename("$base/mine/held", "$base/mine/aside") or die $!;
    dir_of("$base/mine/held", 0700);
    my @held = stat($r->{dir});
    my @aside = stat("$base/mine/aside");
    is("$held[0]:$held[1]", "$aside[0]:$aside[1]", 'the handle holds the directory that was walked');
}

done_testing;
