package Velmoth::Parallel::Command;
# Running another program and taking what it said, and finding one on the
# PATH: for the scheduler commands and the checks the runners make. None of
# it writes to the terminal. The commands are those on the PATH, which is
# how the tests put stand-ins in their place.
use strict;
use warnings;
use Exporter qw(import);
use File::Temp;
use POSIX ();

our @EXPORT_OK = qw(capture on_path shell_quote);

# WORD as one word of a shell's command line, whatever its bytes.
sub shell_quote { my ($w) = @_; return "'" . ($w =~ s/'/'\\''/gr) . "'" }

# Runs COMMAND, its standard input /dev/null; returns its wait status,
# standard output and standard error.
sub capture {
    my (@command) = @_;
    my $err = File::Temp->new(TEMPLATE => 'velmoth-parallel-err-XXXXXX', TMPDIR => 1);
    my $pid = open(my $out, '-|');
    return (-1, '', "cannot run $command[0]: $!") unless defined $pid;
    if ($pid == 0) {
        open(STDERR, '>&', $err);
        open(STDIN, '<', '/dev/null');
        exec { $command[0] } @command or do { print STDERR "cannot run $command[0]: $!\n"; POSIX::_exit(127) };
    }
    my $text = do { local $/; <$out> } // '';
    close($out);
    my $status = $?;
    seek($err, 0, 0);
    my $said = do { local $/; <$err> } // '';
    return ($status, $text, $said);
}

# The directories of the PATH that hold an executable NAME.
sub on_path {
    my ($name) = @_;
    return grep { $_ ne '' && -f "$_/$name" && -x _ } split(/:/, $ENV{PATH} // '');
}

1;
