package Velmoth::Parallel::Runner;
use strict;
use warnings;
use Carp qw(croak);
use Velmoth::Parallel::JobLines;
use Velmoth::Parallel::LocalVelmoth;
use Velmoth::Parallel::Protocol qw(velmoth_missing);
use Velmoth::Parallel::Plan qw(too_small better_shards);

=head1 NAME

Velmoth::Parallel::Runner - what velmoth-parallel asks of an engine that runs shards

=head1 SYNOPSIS

    package Velmoth::Parallel::MyEngine;
    use parent 'Velmoth::Parallel::Runner';
    sub run { ... }    # and the other methods that must be implemented

=head1 DESCRIPTION

velmoth-parallel plans a search, keeps its state and decides its end; a
runner runs the shards that are left somewhere (GNU parallel's job slots
and ssh hosts, a Slurm cluster) and hands back what their velmoths say.
The program asks the runner, never which runner it is: a new engine (a
Kubernetes Indexed Job, a PBS array) is one new module that implements the
methods below, and one line in L<Velmoth::Parallel::Runners>.

A shard is known by its number; C<ended>, C<reached> and the other
handlers are the program's, given to C<run> (and to C<import_recorded>).

=head1 METHODS THAT MUST BE IMPLEMENTED

=over

=item run(%handlers)

Runs the shards it was made for until each has an answer, one is FOUND (the
handler calls C<stop>), no try is left or a stop. Handlers: C<ended(shard,
status, answer)> for each run of a shard that ended (status 0 and C<FOUND n>
or C<NONE> is an answer), which returns true when the program took the
run's answer (a FOUND that holds, or NONE) and false when it did not (a
failed run, or a FOUND that does not hold: the run then counts as failed,
and the runner keeps what it knows of it for C<lost_runs>), C<reached(shard, next nonce)> for each report of
how far a run got, C<message(text)> for anything a person should read
(said only through it, so that the status line is cleared first),
C<answered(shard)> whether the program holds an answer for a shard, and
C<tick()> at least four times a second. Returns C<'done'>, or C<'refused'>
when the engine refused what it was given before any shard ran (it said
why, through C<message> or on standard error): a usage error.

=item stop

Stops the runs in order (each velmoth reports how far it got); C<run>
returns once they ended. Asked again, does nothing more.

=item kill_now

Ends everything at once (a second Ctrl-C).

=item status_words

The end of the status line: what runs the shards (C<hosts 2 up 0 down>,
C<tasks 3 pending 1 running>).

=item place_word

What a run's place is called in that message: C<hosts>, C<nodes>.

=item begin(jobs, covered =E<gt> COVERED)

Takes the shards that are left (COVERED: shard =E<gt> nonces known
searched, kept live by the state), C<[shard, start, count]> each, before
C<run>: readies what they need (their grouping, copies of velmoth, files).
Returns undef to go on to C<run>, or, when the program is to end here,
C<{status =E<gt> N, say =E<gt> TEXT for standard error, discard =E<gt> 1
if the state directory should go}> (status 2: a usage error, TEXT without
the program's name).

=back

=head1 METHODS THAT MAY BE IMPLEMENTED

Their defaults here do nothing, or say there is nothing.

=over

=item lost_runs(shard)

The shard's runs that gave no answer, for the message that names it lost:
a list of C<[where, reason]>, in order. By default those that
C<failed_run> recorded.

=item refusal

Before anything else (the state directory is not opened yet): why this
runner refuses the command line, as the text of a usage error, or undef.

=item import_recorded(%handlers)

Before anything is decided: what runs of earlier invocations recorded that
the state does not hold yet (the tasks of a detached array), through the
handlers C<ended>, C<reached> and C<message>.

=item cancel

Ends what earlier invocations left running (C<--cancel>); returns what it
did, in words (C<cancelled job array 12>). Only runners whose work outlives the program have it:
the default dies.

=item remove_copies(seconds)

Removes the copies of velmoth that C<--copy> put where the shards ran;
waits at most SECONDS.

=item at_exit

Whatever must go however the program ends (its END block): by default
nothing.

=item clean_up

Removes the runner's own files once the search is over, kept or not.

=item left_running

What a stop left running (a followed array), by name: by default nothing.

=item last_words(shard)

Anything more to say at the end of a lost shard's message, or undef.

=item stopped_before_run

A stop came before C<run> (while the search was planned or C<begin> ran):
note what goes on without this run (a detached array of an earlier run),
for C<left_running> and C<still_running_message>. By default nothing.

=item still_running_message

After a stop, what it left running and how to go on with it, as text for
standard error, or undef: by default undef.

=item answer_source

Where an answer came from, in words, for the message about a FOUND that
does not hold: by default C<one of its jobs>.

=back

=head1 WHAT A RUNNER DECLARES

Class methods, which L<Velmoth::Parallel::Options> and
L<Velmoth::Parallel::Runners> read: the command line is parsed, the usage
and help are written, and the runner is made, from them alone.

=over

=item selector

The option that chooses this runner (C<slurm> for C<--slurm>), or undef
for the default runner, which runs a search that names none. By default
undef.

=item searches

What its searches are called in a usage error (C<Slurm searches>: "--limit
is for Slurm searches: it goes with --slurm"). Only a runner with a
selector needs it.

=item own_options

Its own options before PREFIX_HEX, beside the selector and the common ones
(C<--state>, C<--tries>, C<--copy>, C<--help>): a list of C<{name, value
=E<gt> 1 if it takes one, check =E<gt> sub (VALUE) returning why it is
refused or undef, help =E<gt> its line in C<--help>, shown =E<gt> how
that line writes it (C<--limit N>; by default C<--NAME>)}>. Each is stored
as C<< $o->{NAME} >> (1 for a flag). Given without the selector (or, for
an option that several runners declare, without any of theirs), one is a
usage error. By default none.

=item usage_lines

Its lines of the usage, each without C<usage:> and the program's name
(C<--slurm --state DIR ... [SBATCH_OPTION...]>).

=item help_lines

Its lines of C<--help>'s option list besides those of its own options,
whole (its selector's). By default none.

=item described

How it runs the shards, in words, for C<--help>'s first paragraph (C<with
--slurm as a Slurm job array>).

=item check_options(o)

After the options before PREFIX_HEX are read, with this runner chosen:
dies with a usage error (L<Velmoth::Parallel::UsageError>) for a
combination it refuses. By default nothing.

=item engine_arguments(o, words)

What follows SHARDS (the engine's own options): reads, checks and stores
them in O, and sets O's defaults that depend on them (C<tries>); dies
with a usage error for what it refuses.

=item state_in_use(path, state)

Why a search of another runner must not use the state directory at PATH
(its path without symbolic links; STATE: as the user named it), as the
text of a usage error, or undef: this runner's work on it may still run
(a detached array). By default undef.

=item for_command_line(o, common)

The runner for the search in O: C<new> with COMMON (plan, share, tries,
rate, report_every, start_shard, identity, o) and whatever else it takes
from O.

=back

=head1 FOR RUNNERS

=over

=item say(text, ...)

Says TEXT (whole lines) to the person running the search: through the
C<message> handler, which clears the status line first, once C<run> has
stored it as C<< $self->{message} >>; before that (and for a runner made
with no C<message> of its own), on standard error. A runner writes nothing
to the terminal but through it.

=item lines_reader(handlers, shards, missing =E<gt> CODE, before_ended =E<gt> CODE, not_taken =E<gt> CODE)

What reads its jobs' lines (a L<Velmoth::Parallel::JobLines> over SHARDS
shards) for a run given the program's HANDLERS, and the handlers it
calls: a shell's C<velmoth: not found> goes to MISSING(text) instead of
the person (by default nowhere: the shard's lost message says it);
BEFORE_ENDED(shard, status, answer) is called before the program's
C<ended>, and NOT_TAKEN(shard, status, answer) after it for a run whose
answer the program did not take. Stores the program's C<message> for
C<say>. Returns (the reader, its handlers).

=item failed_run(shard, where, reason)

Records a run of SHARD that gave no answer (WHERE: its host or node, or
C<not run>), for the default C<lost_runs>; returns how many the shard has.

=item Velmoth::Parallel::Supervised

For a runner that starts a program of its own and watches it (as the GNU
parallel runner does parallel): its process group, its parent-death
signal, and its output read line by line between ticks.

=item Velmoth::Parallel::ArrayJobs

For a batch scheduler's job arrays: everything but the scheduler's own
commands and words.

=item local_velmoth

The velmoth this machine runs, or the one C<--copy> takes to the hosts or
nodes: C<{path, sum, copy}> as L<Velmoth::Parallel::LocalVelmoth> finds
it, or undef when there is none and nothing is to be copied. Dies with
what is wrong (a usage error) when C<--copy> names nothing it can take.
Uses the runner's C<o> and C<share>.

=item tiny_shards_warning(startup, slots, where, per_group, unit, each)

A warning, as text, when the plan's shards are far too small for their
start-up cost (STARTUP seconds for each job or task, on SLOTS slots; WHERE:
how they start, in words; PER_GROUP: shards to a job or task, UNIT: which
of the two it is; EACH: what starting each shard's velmoth costs within
one, seconds), else undef. Uses the runner's C<plan>, C<o> (the command
line) and C<rate> (candidates per second assumed).

=back

=cut

sub tiny_shards_warning {
    my ($self, $startup, $slots, $where, $per_group, $unit, $each) = @_;
    $per_group = 1 unless $per_group && $per_group > 1;
    my $plan = $self->{plan};
    my $seconds = $plan->shard(0)->{count} / $self->{rate};
    my @sizes = ($seconds, $self->{o}{count} / $self->{rate}, $plan->n, $startup, $slots, $per_group, $each);
    my $better = better_shards(@sizes) // return undef;
    my $shards = sprintf('%d shards of %s nonces', $plan->n, $plan->shard(0)->{count});
    return sprintf("velmoth-parallel: warning: %s: each runs for about %.2g s, against about %.2g s to start its "
        . "velmoth; SHARDS %d would do better\n", $shards, $seconds, $each, $better) if too_small(@sizes) eq 'shard';
    return sprintf("velmoth-parallel: warning: %s: each runs for about %.2g s, against about %.2g s to start one "
        . "%s; SHARDS %d would do better\n", $shards, $seconds, $startup, $where, $better) if $per_group == 1;
    return sprintf("velmoth-parallel: warning: %s, about %d to a %s: each %s runs for about %.2g s, against about "
        . "%.2g s to start one %s; SHARDS %d would do better\n",
        $shards, $per_group, $unit, $unit, $seconds * $per_group, $startup, $where, $better);
}

sub local_velmoth {
    my ($self) = @_;
    return Velmoth::Parallel::LocalVelmoth::find(copy => $self->{o}{copy}, bundled => "$self->{share}/velmoth-static");
}

sub new { my ($class, %args) = @_; return bless {%args}, $class }

sub say {
    my ($self, @text) = @_;
    my $to = $self->{message} // sub { print STDERR @_ };
    $to->(join('', @text));
}

for my $required (qw(begin run stop kill_now status_words place_word)) {
    no strict 'refs';
    *{$required} = sub { croak(ref($_[0]) . " must implement $required") };
}

sub selector { return undef }
sub searches { return ref($_[0]) || $_[0] }
sub own_options { return () }
sub check_options { }
sub described { return ref($_[0]) || $_[0] }
sub state_in_use { return undef }

sub help_lines { return () }

for my $required (qw(usage_lines engine_arguments)) {
    no strict 'refs';
    *{$required} = sub { croak((ref($_[0]) || $_[0]) . " must declare $required") };
}

sub for_command_line {
    my ($class, $o, %common) = @_;
    return $class->new(%common);
}

sub lines_reader {
    my ($self, $given, $shards, %own) = @_;
    $self->{message} = $given->{message};    # which clears the status line first
    my %handlers = (%$given, message => sub {
        my ($text) = @_;
        if (velmoth_missing($text)) { $own{missing}->($text) if $own{missing}; return }
        $given->{message}->($text);
    }, ended => sub {
        $own{before_ended}->(@_) if $own{before_ended};
        my $taken = $given->{ended}->(@_);
        $own{not_taken}->(@_) if !$taken && $own{not_taken};
        return $taken;
    });
    return (Velmoth::Parallel::JobLines->new($shards, \%handlers), \%handlers);
}

sub refusal { return undef }
sub lost_runs { my ($self, $i) = @_; return @{$self->{attempts}{$i} // []} }
sub failed_run {
    my ($self, $i, $where, $reason) = @_;
    push @{$self->{attempts}{$i}}, [$where, $reason];
    return scalar @{$self->{attempts}{$i}};
}
sub import_recorded { }
sub cancel { croak(ref($_[0]) . ' leaves nothing running to cancel') }
sub remove_copies { }
sub at_exit { }
sub clean_up { }
sub left_running { return () }
sub last_words { return undef }
sub still_running_message { return undef }
sub stopped_before_run { }
sub answer_source { return 'one of its jobs' }

1;
