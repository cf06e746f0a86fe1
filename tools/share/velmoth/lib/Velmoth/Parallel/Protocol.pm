package Velmoth::Parallel::Protocol;
# The lines between velmoth-parallel and its jobs, defined once: what the
# job script (job.sh, on a job slot, an ssh host or in a Slurm task) writes
# for each shard, and the lines of velmoth's own that it passes on and
# velmoth-parallel reads. The shell scripts write these texts; JobLines
# reads them with the patterns here; the tests hold both, and velmoth's
# real output, to them.
#
# A job's lines, one per event:
#   SHARD started               the search of shard SHARD began
#   SHARD said LINE             a line velmoth wrote on standard error
#   SHARD ended STATUS ANSWER   velmoth's exit status and what it printed
#                               ("FOUND n", "NONE", or nothing)
#   velmoth-parallel-job done   the job's last line, when every shard of
#                               it answered
# velmoth's lines that carry how far a shard got:
#   velmoth: progress next=N covered=C tried=T
#   velmoth: interrupted: no hit in nonces A to B (T of C tried); to go on, run:
#   velmoth: interrupted before any nonce was tried; to go on, run:
# each interrupt report followed by the command that goes on, which is no
# message for the user. And the shell's word that velmoth is not there:
#   ...: velmoth: not found
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(job_line job_done velmoth_report velmoth_missing);

our $JOB_DONE = 'velmoth-parallel-job done';

# A job's line, and the rest of an "ended" one (readers that take a million
# lines match these themselves rather than call job_line for each).
our $JOB_LINE = qr/\A([0-9]+) (started|said|ended) ?(.*)\z/;
our $ENDED = qr/\A([0-9]+) ?(.*)\z/;

# A job's line: (shard, kind, rest) with kind 'started', 'said' or 'ended';
# for 'ended', rest is (status, answer). Empty for any other line.
sub job_line {
    my ($line) = @_;
    my ($i, $kind, $rest) = $line =~ $JOB_LINE or return ();
    return ($i, $kind, $rest) unless $kind eq 'ended';
    my ($status, $answer) = $rest =~ $ENDED or return ();
    return ($i, $kind, $status, $answer);
}

sub job_done { return $_[0] eq $JOB_DONE }

# What a line velmoth said tells of how far its shard got: ('progress',
# next nonce), ('interrupted', next nonce) (the nonce after the last one
# searched; past 2^64 - 1, 0), ('interrupted', undef) before any nonce, or
# empty for any other line.
sub velmoth_report {
    my ($text) = @_;
    return ('progress', $1) if $text =~ /\Avelmoth: progress next=([0-9]+) /;
    return ('interrupted', $1 == ~0 ? 0 : $1 + 1) if $text =~ /\Avelmoth: interrupted: no hit in nonces [0-9]+ to ([0-9]+) /;
    return ('interrupted', undef) if $text =~ /\Avelmoth: interrupted before any nonce was tried/;
    return ();
}

# Whether TEXT (a line that a job said) is the shell's word that the
# velmoth it was to run is not there.
sub velmoth_missing { return $_[0] =~ m{(?:\A|[ /:])velmoth: (?:command )?not found\n?\z} }

1;
