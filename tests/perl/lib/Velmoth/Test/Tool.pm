package Velmoth::Test::Tool;
# Runs velmoth-parallel as a process, the way a user or a program does:
# its standard output, standard error and exit status.
use strict;
use warnings;
use Exporter qw(import);
use File::Copy qw(copy);
use File::Temp qw(tempdir tempfile);
use FindBin;
use POSIX ();

our @EXPORT_OK = qw(run_tool tool_path stand_in_dir);

sub tool_path { return "$FindBin::Bin/../../tools/bin/velmoth-parallel" }

# ARGS: the command line; ENV: variables to set (undef: to unset).
# Returns {out, err, status} (status: the exit status, or 128 + signal).
sub run_tool {
    my ($args, %o) = @_;
    my ($out_fh, $out_path) = tempfile(UNLINK => 1);
    my ($err_fh, $err_path) = tempfile(UNLINK => 1);
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        open(STDIN, '<', '/dev/null');
        open(STDOUT, '>&', $out_fh);
        open(STDERR, '>&', $err_fh);
        for my $name (keys %{$o{env} // {}}) {
            if (defined $o{env}{$name}) { $ENV{$name} = $o{env}{$name} } else { delete $ENV{$name} }
        }
        exec(tool_path(), @$args) or POSIX::_exit(127);
    }
    waitpid($pid, 0);
    my $status = ($? & 127) ? 128 + ($? & 127) : $? >> 8;
    my $slurp = sub { open(my $f, '<', $_[0]) or return ''; local $/; return scalar(<$f>) // '' };
    return {out => $slurp->($out_path), err => $slurp->($err_path), status => $status};
}

# A new directory holding the stand-in velmoth FIXTURE (a file of the
# tests' fixtures directory) as `velmoth`, and beside it the files it reads
# (FILES: name => content) and "real", which names the velmoth under test
# (VELMOTH_EXE). Removed when the test ends.
sub stand_in_dir {
    my ($fixture, %files) = @_;
    my $dir = tempdir(CLEANUP => 1);
    copy("$FindBin::Bin/../fixtures/$fixture", "$dir/velmoth") or die "$fixture: $!";
    chmod(0755, "$dir/velmoth") or die "$dir/velmoth: $!";
    $files{real} //= $ENV{VELMOTH_EXE};
    for my $name (keys %files) {
        open(my $f, '>', "$dir/$name") or die "$dir/$name: $!";
        print $f $files{$name};
        close($f) or die "$dir/$name: $!";
    }
    return $dir;
}

1;
