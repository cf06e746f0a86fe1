package Velmoth::Parallel::RunDir;
# The private directory of one GNU parallel run (the shard list, the ssh
# wrapper, the local jobs' lines), in TMPDIR. It goes when the run ends; a
# run killed outright (SIGKILL, a machine that went down) cannot remove it,
# so each run first removes those of its user's runs that are gone. A run's
# directory holds a file "lock" that the run keeps locked while it lives.
use strict;
use warnings;
use Fcntl qw(:flock);
use File::Path qw(remove_tree);
use File::Temp qw(tempdir);

my $PREFIX = 'velmoth-parallel-';
my @locks;    # held until the program ends

# Where run directories are made: TMPDIR if it is a writable directory,
# else /tmp (as File::Temp decides).
sub temp_root {
    my $dir = $ENV{TMPDIR};
    return defined $dir && $dir ne '' && -d $dir && -w _ ? $dir : '/tmp';
}

# Makes this run's directory (in ROOT, by default temp_root()); returns its
# path.
sub make {
    my ($root) = @_;
    $root //= temp_root();
    remove_dead($root);
    my $dir = tempdir("${PREFIX}XXXXXX", DIR => $root, CLEANUP => 1);
    # Locked before it has its name, so that no other run ever finds it
    # unlocked while this one lives.
    open(my $lock_fh, '>', "$dir/lock.new") or die "velmoth-parallel: $dir/lock.new: $!\n";
    flock($lock_fh, LOCK_EX) or die "velmoth-parallel: $dir/lock.new: $!\n";
    rename("$dir/lock.new", "$dir/lock") or die "velmoth-parallel: $dir/lock: $!\n";
    push @locks, $lock_fh;
    return $dir;
}

# PATH, a file of the run's own, made to hold TEXT; dies saying why where it
# cannot be (a full TMPDIR), with the file closed.
sub write_file {
    my ($path, $text) = @_;
    my $why;
    if (open(my $f, '>', $path)) {
        print $f $text or $why = "$!";
        close($f) or $why //= "$!";
    } else {
        $why = "$!";
    }
    die "velmoth-parallel: cannot write $path: $why\n" if defined $why;
}

# A directory of the run's own at a plain, short path (in /tmp), removed
# with the run: for what GNU parallel runs or puts in paths it does not
# quote (with -M, the ssh wrapper and its control sockets).
sub for_parallel { return make('/tmp') }

# Removes the run directories in TMP that are this user's and whose run is
# gone (their lock can be taken).
sub remove_dead {
    my ($tmp) = @_;
    opendir(my $d, $tmp) or return;
    for my $name (grep { /\A\Q$PREFIX\E[A-Za-z0-9_]{6}\z/ } readdir($d)) {
        my $dir = "$tmp/$name";
        my @st = lstat($dir);
        next unless @st && -d _ && $st[4] == $>;
        open(my $l, '<', "$dir/lock") or next;    # not one of these runs', or just being made
        if (flock($l, LOCK_EX | LOCK_NB)) { remove_tree($dir) }
        close($l);
    }
    closedir($d);
}

1;
