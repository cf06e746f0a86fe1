package Velmoth::Parallel::SafePath;
# A directory reached from / one name at a time, each opened through the
# handle of the directory that holds it (a /proc/self/fd path is an openat)
# and checked as it was opened, so that what was checked is what is used:
# nothing can be swapped in between. Only this user and root may be able to
# change what the path leads to:
#   - every directory on the way is theirs, and not writable by group or
#     others, unless it has the sticky bit (as /tmp has): then the name that
#     follows in it must be this user's own, which others cannot remove or
#     rename;
#   - a symbolic link on the way is followed only if it is theirs (and, in
#     a sticky directory, this user's own), up to the kernel's 40 links.
# A link's target is read after its lstat: no one else can change a link of
# this user's or root's in a directory no one else can write.
use strict;
use warnings;
use Exporter qw(import);
use Fcntl qw(O_RDONLY O_DIRECTORY O_NOFOLLOW);

our @EXPORT_OK = qw(reach at owner_name);

my $MOST_LINKS = 40;    # as the kernel's own limit

# A path that names what handle H holds.
sub at { my ($h) = @_; return '/proc/self/fd/' . fileno($h) }

# UID by name, for messages.
sub owner_name {
    my ($uid) = @_;
    my $name = getpwuid($uid);
    return defined $name ? "$name (uid $uid)" : "uid $uid";
}

# Why a directory or link of owner UID and MODE, in a directory that others
# may write (OPEN: the sticky bit lets them add names, not take this user's),
# must not be on the way; undef when it may.
sub why_unsafe {
    my ($uid, $mode, $open, $is_dir) = @_;
    return 'belongs to ' . owner_name($uid) . ', in a directory others can write' if $open && $uid != $>;
    return 'belongs to another user, ' . owner_name($uid) if $uid != $> && $uid != 0;
    return sprintf('can be written by others (mode %04o)', $mode & 07777)
        if $is_dir && ($mode & 0022) && !($mode & 01000);
    return undef;
}

sub names { return grep { $_ ne '' && $_ ne '.' } split m{/}, $_[0] }

# Walks PATH (absolute). Returns one of
#   {dir => HANDLE, path => REAL, stat => [fstat]}   PATH is a directory
#   {parent => HANDLE, path => REAL, name => NAME}   all but its last name is
#                                                    (REAL is the parent's)
#   {error => WHY, where => REAL}                    what stopped the walk
#       at REAL (the path without links of the name it stopped at): with
#       unsafe => 1, a directory or link others could change (as why_unsafe
#       says) or a loop of links; else a name that is not there or not a
#       directory (WHY from the system, or 'is not a directory', with
#       last => 1 when it is PATH's last name)
sub reach {
    my ($path) = @_;
    sysopen(my $root, '/', O_RDONLY | O_DIRECTORY) or return {error => "$!", where => '/'};
    my @way = ([$root, '', [stat($root)]]);    # [handle, real path, fstat] of each directory walked
    my @todo = names($path);
    my $links = 0;
    {
        my $why = why_unsafe(@{$way[0][2]}[4, 2], 0, 1);
        return {error => $why, where => '/', unsafe => 1} if defined $why;
    }
    while (@todo) {
        my $name = shift @todo;
        my ($here, $real, $st) = @{$way[-1]};
        my $open = ($st->[2] & 0022) != 0;    # sticky, or it would have been refused
        if ($name eq '..') {
            pop @way if @way > 1;
            next;
        }
        my $next = at($here) . "/$name";
        my $where = "$real/$name";
        my @l = lstat($next);
        if (!@l) {
            return {parent => $here, path => $real eq '' ? '/' : $real, name => $name} if !@todo && $!{ENOENT};
            return {error => "$!", where => $where};
        }
        if (-l _) {
            my $why = why_unsafe(@l[4, 2], $open, 0);
            return {error => "is a symbolic link that $why", where => $where, unsafe => 1} if defined $why;
            return {error => 'is a symbolic link that leads on through too many others', where => $where, unsafe => 1}
                if ++$links > $MOST_LINKS;
            my $to = readlink($next);
            return {error => "$!", where => $where} unless defined $to;
            unshift @todo, names($to);
            splice(@way, 1) if $to =~ m{\A/};
            next;
        }
        return {error => 'is not a directory', where => $where, last => !@todo} unless -d _;
        sysopen(my $h, $next, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or return {error => "$!", where => $where};
        my @s = stat($h);
        my $why = why_unsafe(@s[4, 2], $open, 1);
        return {error => $why, where => $where, unsafe => 1} if defined $why;
        push @way, [$h, "$real/$name", \@s];
    }
    my ($h, $real, $st) = @{$way[-1]};
    return {dir => $h, path => $real eq '' ? '/' : $real, stat => $st};
}

1;
