package Velmoth::Parallel::Outcome;
# How a search ends, from what is known at its end, in one place: a FOUND
# that holds is the answer whatever else happened; NONE only when every
# shard answered NONE; an engine that refused what it was given is a usage
# error; a state that could not be written, or a signal, ends the search
# with what was recorded kept.
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(decide);

# FACTS: refused (the engine refused before any shard ran), state_failed
# (the state could not be written), found (the nonce of the first FOUND
# that holds, or undef), all_none (every shard answered NONE), signal (the
# signal that stopped the run, or undef).
# Returns: status (the exit status), out (the line for standard output, or
# undef), discard (the state directory goes: nothing was run), signal (end
# by this signal instead of exiting), say (what standard error is told:
# 'state' with the search's answer kept, 'state stopped', 'interrupted',
# 'lost', or undef).
sub decide {
    my (%f) = @_;
    return {status => 2, discard => 1} if $f{refused};
    my $answer = defined $f{found} ? "FOUND $f{found}\n" : $f{all_none} ? "NONE\n" : undef;
    if ($f{state_failed}) {
        return defined $answer ? {status => 0, out => $answer, say => 'state'} : {status => 1, say => 'state stopped'};
    }
    return {status => 0, out => $answer} if defined $f{found};
    return {status => 1, signal => $f{signal}, say => 'interrupted'} if defined $f{signal};
    return {status => 0, out => $answer} if defined $answer;
    return {status => 1, say => 'lost'};
}

1;
