package Velmoth::Parallel::SafePath;
# Whether anyone but this user and root could change what a path leads to:
# a directory on the way that another user owns, or that others may write
# without the sticky bit (they could rename an entry aside and put their
# own in its place). Symbolic links are followed as the kernel follows
# them, and the directories that hold them count too.
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(unsafe_on_path);

my $MOST_LINKS = 40;    # as the kernel's own limit

# Why directory DIR (lstat of it: ST) could be changed by others, or undef.
sub why_unsafe {
    my ($dir, @st) = @_;
    my ($mode, $uid) = @st[2, 4];
    return 'belongs to another user' if $uid != $> && $uid != 0;
    return sprintf('can be written by others (mode %04o)', $mode & 07777) if ($mode & 0022) && !($mode & 01000);
    return undef;
}

# The first directory on the way to PATH (absolute) that others could
# change, and why: (DIR, WHY), or () when there is none. Components that do
# not exist yet are left out (whoever makes them makes them safe), and so
# is PATH itself when it is not a directory.
sub unsafe_on_path {
    my ($path) = @_;
    my @todo = grep { $_ ne '' && $_ ne '.' } split m{/}, $path;
    my @at;    # the directories walked, from /
    my $links = 0;
    my $here = sub { '/' . join('/', @at) };
    while (1) {
        my @st = lstat($here->());
        return () unless @st;
        return () unless -d _;
        my $why = why_unsafe($here->(), @st);
        return ($here->(), $why) if defined $why;
        return () unless @todo;
        my $name = shift @todo;
        if ($name eq '..') { pop @at; next }
        my $next = $here->() eq '/' ? "/$name" : $here->() . "/$name";
        if (-l $next) {
            return ($next, 'is a symbolic link that leads on through too many others') if ++$links > $MOST_LINKS;
            my $to = readlink($next);
            return () unless defined $to;
            unshift @todo, grep { $_ ne '' && $_ ne '.' } split m{/}, $to;
            @at = () if $to =~ m{\A/};
            next;
        }
        push @at, $name;
    }
}

1;
