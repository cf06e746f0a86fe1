package Velmoth::Parallel::Supervised;

=head1 NAME

Velmoth::Parallel::Supervised - a program a runner starts and watches (GNU parallel, or any engine's own)

=head1 SYNOPSIS

    my $child = Velmoth::Parallel::Supervised->start(
        command => ['parallel', ...], what => 'parallel', setup => sub { $ENV{X} = 1 });
    my $status = $child->watch(out_line => sub { ... }, err => sub { ... }, each => sub { $tick->() });

=head1 DESCRIPTION

The program runs in a process group of its own, so that a Ctrl-C reaches
velmoth-parallel alone, which then stops it in order; and it is sent
SIGTERM if velmoth-parallel dies, even by SIGKILL (the parent-death
signal). Its standard input is F</dev/null>; its standard output and
error are read as they come, without losing a byte, between looks at
least four times a second.

=over

=item start(command =E<gt> [...], what =E<gt> NAME, setup =E<gt> CODE)

Starts COMMAND; SETUP, if given, runs in the child before the exec (its
environment, say: C<$$> there is the program's own pid). A program that
cannot be run exits 127 after saying C<velmoth-parallel: cannot run NAME:
why> on its standard error. Dies if it cannot fork.

=item pid

The program's process id, which is also its process group's.

=item watch(out_line =E<gt> CODE, err =E<gt> CODE, each =E<gt> CODE, after_exit =E<gt> SECONDS)

Reads until the program has exited and its pipes are closed: OUT_LINE(line)
for each line of its standard output (without the newline); ERR(\BUFFER,
FINAL) with what its standard error holds so far (ERR takes from the
buffer what it uses; FINAL is true at the end, for what is left); EACH()
after every look, at least four times a second. Once the program has
exited, what is left of its process group (a child that outlives it and
holds its pipes open) is sent SIGTERM, and the pipes are read for at most
AFTER_EXIT more seconds (by default 5). Returns its exit status.

=back

=cut

use strict;
use warnings;
use Errno qw(EINTR);
use IO::Select;
use POSIX ();
use Time::HiRes qw(time);

my $PR_SET_PDEATHSIG = 1;
my $SYS_PRCTL = 157;    # x86-64

sub start {
    my ($class, %a) = @_;
    my @command = @{$a{command}};
    pipe(my $out_r, my $out_w) or die "velmoth-parallel: pipe: $!\n";
    pipe(my $err_r, my $err_w) or die "velmoth-parallel: pipe: $!\n";
    my $pid = fork();
    defined $pid or die "velmoth-parallel: cannot start $a{what}: $!\n";
    if ($pid == 0) {
        POSIX::setpgid(0, 0);
        syscall($SYS_PRCTL, $PR_SET_PDEATHSIG, 15);
        close($out_r);
        close($err_r);
        open(STDIN, '<', '/dev/null');
        open(STDOUT, '>&', $out_w);
        open(STDERR, '>&', $err_w);
        $a{setup}->() if $a{setup};
        exec { $command[0] } @command
            or do { print STDERR "velmoth-parallel: cannot run $a{what}: $!\n"; POSIX::_exit(127) };
    }
    close($out_w);
    close($err_w);
    return bless {pid => $pid, out => $out_r, err => $err_r}, $class;
}

sub pid { return $_[0]{pid} }

sub watch {
    my ($self, %h) = @_;
    my ($out, $err, $pid) = @$self{qw(out err pid)};
    my $after_exit = $h{after_exit} // 5;
    my $sel = IO::Select->new($out, $err);
    my ($out_buf, $err_buf) = ('', '');
    my ($ended_at, $status);
    while ($sel->count) {
        for my $fh ($sel->can_read(0.25)) {
            my $n = sysread($fh, my $chunk, 65536);
            if (!defined $n) { next if $! == EINTR; $n = 0 }
            if ($n == 0) { $sel->remove($fh); next }
            if ($fh == $out) {
                $out_buf .= $chunk;
                while ($out_buf =~ s/\A([^\n]*)\n//) { $h{out_line}->($1) }
            } else {
                $err_buf .= $chunk;
                $h{err}->(\$err_buf, 0);
            }
        }
        $h{each}->() if $h{each};
        if (!defined $ended_at && waitpid($pid, POSIX::WNOHANG()) == $pid) {
            ($ended_at, $status) = (time, $? >> 8);
            kill 'TERM', -$pid;
        }
        last if defined $ended_at && time - $ended_at > $after_exit;
    }
    $h{err}->(\$err_buf, 1);
    if (!defined $ended_at) {
        waitpid($pid, 0);
        $status = $? >> 8;
    }
    return $status;
}

1;
