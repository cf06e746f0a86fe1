package Velmoth::Parallel::Slurm::Commands;
# The Slurm commands velmoth-parallel runs (sbatch, squeue, scancel,
# scontrol, sinfo), each as a function that returns what the command said
# as data; none of them writes to the terminal. The commands are those on
# the PATH, which is how the tests put stand-ins in their place.
use strict;
use warnings;
use Exporter qw(import);
use Velmoth::Parallel::Command qw(capture);

our @EXPORT_OK = qw(sbatch alive scancel cluster_limits job_records cluster_cpus usable_nodes
                    usable_node_names);

# Slurm's own defaults, for a cluster whose configuration cannot be read.
our %DEFAULT_LIMITS = (MaxArraySize => 1001, MaxJobCount => 10000);

# sbatch --parsable with OPTIONS: (job id, its warnings), or (undef, what
# it said).
sub sbatch {
    my (@options) = @_;
    my ($st, $out, $err) = capture('sbatch', '--parsable', @options);
    my ($job) = $out =~ /\A([0-9]+)/;
    return (undef, $err eq '' ? 'sbatch ended with status ' . ($st >> 8) . "\n" : $err) unless $st == 0 && defined $job;
    return ($job, $err);
}

# Which tasks of JOBS Slurm still has: ({"job_task" => [state, node,
# reason it waits]}), or (undef, what squeue said) when squeue could not
# answer. A job that Slurm no longer knows (it ended long ago) has no task
# alive.
sub alive {
    my (@jobs) = @_;
    return {} unless @jobs;
    my ($st, $out, $err) = capture('squeue', '-h', '-r', '-j', join(',', @jobs), '-o', '%i|%T|%N|%r');
    return {} if $st != 0 && $err =~ /Invalid job id specified/;
    if ($st != 0) {
        my $why = join('; ', grep { /\S/ } split /\n/, $err);
        return (undef, $why eq '' ? 'squeue ended with status ' . ($st >> 8) : $why);
    }
    my %alive;
    for my $line (split /\n/, $out) {
        my ($id, $state, $node, $reason) = $line =~ /\A([0-9]+_[0-9]+)\|([^|]*)\|([^|]*)\|(.*)\z/ or next;
        $alive{$id} = [$state, $node, $reason];
    }
    return \%alive;
}

# scancel of IDS (jobs or job_task), with OPTIONS first (-s KILL).
sub scancel {
    my (@args) = @_;
    capture('scancel', @args);
}

# The cluster's limits on arrays and jobs (scontrol show config): (\%limits)
# or, where they cannot all be read, (\%limits with Slurm's defaults for
# the rest, why).
sub cluster_limits {
    my ($st, $out, $err) = capture('scontrol', 'show', 'config');
    my %l;
    for my $key (keys %DEFAULT_LIMITS) { $l{$key} = $1 if $out =~ /^\s*\Q$key\E\s*=\s*([0-9]+)/m }
    return (\%l) if $st == 0 && keys %l == keys %DEFAULT_LIMITS;
    my $why = join('; ', grep { /\S/ } split /\n/, $err) || 'its output has no MaxArraySize and MaxJobCount';
    return ({%DEFAULT_LIMITS, %l}, $why);
}

# What the controller still holds of the tasks of array JOB (scontrol -o
# show job): {"job_task" => {JobState, Reason, ExitCode, NodeList, ...}}.
sub job_records {
    my ($job) = @_;
    my ($st, $out) = capture('scontrol', '-o', 'show', 'job', $job);
    my %tasks;
    for my $line ($st == 0 ? split(/\n/, $out) : ()) {
        my %f = map { /\A([A-Za-z]+)=(.*)\z/ ? ($1 => $2) : () } split / /, $line;
        $tasks{"$f{ArrayJobId}_$f{ArrayTaskId}"} = \%f if defined $f{ArrayJobId} && defined $f{ArrayTaskId};
    }
    return \%tasks;
}

# The CPUs of the cluster's nodes (sinfo), or 1 if unknown.
sub cluster_cpus {
    my ($st, $out) = capture('sinfo', '-h', '-o', '%C');
    return $st == 0 && $out =~ m{\A[0-9]+/[0-9]+/[0-9]+/([1-9][0-9]*)} ? $1 : 1;
}

# Each node of the cluster => its state, as sinfo says; undef if it cannot.
sub node_states {
    my ($st, $out) = capture('sinfo', '-h', '-N', '-o', '%N %T');
    return undef unless $st == 0;
    return {map { (split / /)[0, 1] } grep { / / } split /\n/, $out};
}

# A node that could start a task now or once its jobs end: idle, mixed,
# allocated, completing, planned (not down, drained, draining, failed or
# not responding).
my $USABLE = qr/\A(?:idle|mixed|allocated|completing|planned)[~#]?\z/;

# How many of the cluster's nodes are usable; undef if sinfo cannot say.
sub usable_nodes {
    my $states = node_states() // return undef;
    return scalar grep { $_ =~ $USABLE } values %$states;
}

# Their names, sorted; none if sinfo cannot say.
sub usable_node_names {
    my $states = node_states() // return ();
    return sort grep { $states->{$_} =~ $USABLE } keys %$states;
}

1;
