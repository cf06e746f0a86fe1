package Velmoth::Test::Tree;
# What a directory holds, whole, to tell that nothing in it changed.
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(tree_of);

# Every name under DIR with its mode, owner and what it is (a link's
# target, a file's content), the directory's own first, one line each.
sub tree_of {
    my ($dir) = @_;
    my @seen;
    my @todo = ('');
    while (@todo) {
        my $rel = shift @todo;
        my $path = $rel eq '' ? $dir : "$dir/$rel";
        my @st = lstat($path) or return "gone: $path";
        my $what = -l _ ? 'link ' . readlink($path) : -d _ ? 'dir' : 'file ' . slurp($path);
        push @seen, sprintf('%s %04o %d %s', $rel, $st[2] & 07777, $st[4], $what);
        next unless -d _ && !-l _;
        opendir(my $d, $path) or die "$path: $!";
        push @todo, map { $rel eq '' ? $_ : "$rel/$_" } sort grep { !/\A\.\.?\z/ } readdir($d);
    }
    return join("\n", @seen);
}

sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; return scalar(<$f>) // '' }

1;
