package Velmoth::Parallel::JobLines;
# What the job script says, a line at a time (the lines Protocol defines),
# turned into calls of the caller's handlers: ended(shard, status, answer),
# reached(shard, next nonce) for velmoth's progress and interrupt reports,
# message(text) for anything else velmoth said. Returns the shard and what
# kind of line it was, or nothing.
use strict;
use warnings;
use Velmoth::Parallel::Protocol qw(velmoth_report);

sub new {
    my ($class, $shards, $handlers) = @_;
    return bless {shards => $shards, h => $handlers, skip => {}}, $class;
}

my $JOB_LINE = $Velmoth::Parallel::Protocol::JOB_LINE;
my $ENDED = $Velmoth::Parallel::Protocol::ENDED;

sub line {
    my ($self, $line) = @_;
    my ($i, $kind, $text) = $line =~ $JOB_LINE or return ();
    return () if $i >= $self->{shards};
    my $h = $self->{h};
    if ($kind eq 'ended') {
        my ($status, $answer) = $text =~ $ENDED or return ();
        $h->{ended}->($i, $status, $answer);
    } elsif ($kind eq 'said') {
        my ($report, $next) = velmoth_report($text);
        if ($self->{skip}{$i}) {
            delete $self->{skip}{$i};    # the command that an interrupt report ends with
        } elsif (defined $report) {
            $h->{reached}->($i, $next) if defined $next;
            $self->{skip}{$i} = 1 if $report eq 'interrupted';
        } else {
            $h->{message}->("$text\n");
        }
    }
    return ($i, $kind);
}

1;
