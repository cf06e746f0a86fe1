package Velmoth::Parallel::Runners;
# The runners velmoth-parallel has, by name, and the one a search gets, made
# from the command line; and the figures every runner sizes its work by. A
# new engine is a module that implements Velmoth::Parallel::Runner (its
# options, usage and help among it) and one line here.
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(for_search state_taken);

# Name => module, in the order of the usage and the help; the default
# runner (which no option chooses) among them.
our @REGISTRY = (
    'gnu-parallel' => 'Velmoth::Parallel::GnuParallel',
    slurm          => 'Velmoth::Parallel::Slurm',
    sge            => 'Velmoth::Parallel::GridEngine',
);

our $REPORT_EVERY = 2;    # seconds between a job's reports of how far it got
our $ASSUMED_RATE = 30e6;    # candidates per second per job, for the sizing warning and for grouping
# Within a job or task, each shard starts a velmoth of its own: 3 to 6 ms
# measured on an idle machine, more on a busy one.
our $START_SHARD  = 0.005;

# The runner modules, in order.
sub all { return @REGISTRY[map { 2 * $_ + 1 } 0 .. $#REGISTRY / 2] }

for my $module (all()) {
    eval "require $module; 1" or die $@;
}

# The module that runs a search with options O: the one whose selector O
# has, else the default.
sub chosen {
    my ($o) = @_;
    my ($picked) = grep { my $s = $_->selector; defined $s && $o->{$s} } all();
    return $picked // (grep { !defined $_->selector } all())[0];
}

# The runner for the search in O (the parsed command line), not yet given
# its shards (its begin does that). CONTEXT: plan, share (where the job
# scripts are), identity (the search's, as the state has it).
sub for_search {
    my ($o, %c) = @_;
    return chosen($o)->for_command_line(
        $o, %c, o => $o, tries => $o->{tries}, rate => $ASSUMED_RATE, report_every => $REPORT_EVERY,
        start_shard => $START_SHARD);
}

# Why the search in O must not run on its state directory with RUNNER:
# another runner's work on it may still run. Undef when none has any.
sub state_taken {
    my ($o, $runner) = @_;
    my $state = $o->{state} // return undef;
    for my $module (grep { !$runner->isa($_) } all()) {
        my $why = $module->state_in_use($o->{state_path} // $state, $state);
        return $why if defined $why;
    }
    return undef;
}

1;
