package Velmoth::Parallel::JobLines;
# What the job script says, a line at a time ("SHARD started", "SHARD said
# LINE", "SHARD ended STATUS ANSWER"), turned into calls of the caller's
# handlers: ended(shard, status, answer), reached(shard, next nonce) for
# velmoth's progress and interrupt reports, message(text) for anything else
# velmoth said. Returns what kind of line it was, or undef.
use strict;
use warnings;

# Whether TEXT (a line that a job said) is the shell's word that the
# velmoth it was to run is not there: the run's status (127) says as much,
# and the shard's lost message names it.
sub velmoth_missing { return $_[0] =~ m{(?:\A|[ /:])velmoth: (?:command )?not found\n?\z} }

sub new {
    my ($class, $shards, $handlers) = @_;
    return bless {shards => $shards, h => $handlers, skip => {}}, $class;
}

sub line {
    my ($self, $line) = @_;
    my ($i, $kind, $rest) = $line =~ /\A([0-9]+) (started|said|ended) ?(.*)\z/ or return undef;
    return undef if $i >= $self->{shards};
    my $h = $self->{h};
    if ($kind eq 'ended') {
        my ($status, $answer) = $rest =~ /\A([0-9]+) ?(.*)\z/ or return undef;
        $h->{ended}->($i, $status, $answer);
    } elsif ($kind eq 'said') {
        if ($self->{skip}{$i}) {
            delete $self->{skip}{$i};    # the command that an interrupt report ends with
        } elsif ($rest =~ /\Avelmoth: progress next=([0-9]+) /) {
            $h->{reached}->($i, $1);
        } elsif ($rest =~ /\Avelmoth: interrupted: no hit in nonces [0-9]+ to ([0-9]+) /) {
            $h->{reached}->($i, $1 == ~0 ? 0 : $1 + 1);    # past 2^64 - 1: 0
            $self->{skip}{$i} = 1;
        } elsif ($rest =~ /\Avelmoth: interrupted before any nonce was tried/) {
            $self->{skip}{$i} = 1;
        } else {
            $h->{message}->("$rest\n");
        }
    }
    return ($i, $kind);
}

1;
