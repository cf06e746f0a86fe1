package Velmoth::Parallel::Slurm;

=head1 NAME

Velmoth::Parallel::Slurm - velmoth-parallel's runner for Slurm job arrays

=head1 DESCRIPTION

A L<Velmoth::Parallel::ArrayJobs> runner, chosen by C<--slurm>: what
follows SHARDS is sbatch's options, but for those it sets itself. This
module holds only what is Slurm's: its words, the task script that maps
Slurm's variables to C<array_task.sh>'s, and the scheduler methods, which
run the commands of L<Velmoth::Parallel::Slurm::Commands>.

=cut

use strict;
use warnings;
use parent 'Velmoth::Parallel::ArrayJobs';
use Velmoth::Parallel::Slurm::Commands qw(sbatch scancel cluster_limits job_records usable_nodes);

# squeue's reasons for a pending task that clear only when nodes or
# partitions come back.
my $STUCK = qr/ReqNodeNotAvail|UnavailableNodes|PartitionDown|PartitionInactive|PartitionNodeLimit|NodeDown
              |BadConstraints/x;
# And one that may (squeue writes it with spaces or with "_"): "Nodes
# required for job are DOWN, DRAINED or reserved for jobs in higher
# priority partitions" is stuck only when no node of the cluster is up.
my $STUCK_UNLESS_NODES_UP = qr/\ANodes[ _]required[ _]for[ _]job[ _]are[ _]DOWN/;

# sbatch's and squeue's words for a refusal that may pass by itself.
my $PASSING = join('|', map { quotemeta } 'Unable to contact slurm controller', 'Socket timed out', 'Connection refused',
                   'Connection timed out', 'temporarily unavailable', 'try again', 'Zero Bytes were transmitted',
                   'Slurm backup controller in standby', 'job submit limit', 'MaxSubmit');
$PASSING = qr/$PASSING/i;

our $START_SLURM = 2.0;    # a task's start on a node, and its turn in the queue, about

sub selector { return 'slurm' }
sub task_startup { return $START_SLURM }
sub words {
    return (scheduler => 'Slurm', submit => 'sbatch', list => 'squeue', controller => 'the Slurm controller',
            node => 'node', nodes => 'nodes');
}
sub set_options {
    return ('--array' => '-a', '--output' => '-o', '--error' => '-e', '--chdir' => '-D', '--job-name' => '-J',
            '--wrap' => undef, '--parsable' => undef, '--requeue' => undef, '--dependency' => '-d');
}
sub queue_dir { return 'slurm' }

sub task_script {
    return <<'SH';
#!/bin/sh
# A task of a Slurm job array, as velmoth-parallel's array task.
VELMOTH_PARALLEL_TASK=$SLURM_ARRAY_TASK_ID
VELMOTH_PARALLEL_RUN=$SLURM_ARRAY_JOB_ID.$SLURM_ARRAY_TASK_ID.${SLURM_RESTART_COUNT:-0}.$SLURMD_NODENAME
VELMOTH_PARALLEL_THREADS=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}
VELMOTH_PARALLEL_CANCEL=scancel
export VELMOTH_PARALLEL_TASK VELMOTH_PARALLEL_RUN VELMOTH_PARALLEL_THREADS VELMOTH_PARALLEL_CANCEL
exec sh -c "$VELMOTH_PARALLEL_ARRAY_TASK" array_task.sh "$@"
SH
}

sub errors_of { return $_[1] }

# --no-requeue: a task lost with its node runs again from its covered
# prefix, submitted by velmoth-parallel, not from its start by Slurm. What
# a task says on standard error (Slurm's own words when the task cannot
# start, too) is kept for its lost-shard message.
sub submit_array_job {
    my ($self, $dir, $tasks, $exclude, $after, @arguments) = @_;
    my $array = '0-' . ($tasks - 1) . (defined $self->task_limit ? '%' . $self->task_limit : '');
    return sbatch('--no-requeue', "--array=$array", '--job-name=' . $self->job_name, '--output=/dev/null',
                  "--error=" . ($dir =~ s/%/%%/gr) . "/errors/%A_%a", "--chdir=$dir",
                  (@$exclude ? ('--exclude=' . join(',', @$exclude)) : ()),
                  (defined $after ? ("--dependency=afterany:$after") : ()),
                  $self->engine_options, "$dir/task.sh", @arguments);
}

sub alive { my ($self, @jobs) = @_; return Velmoth::Parallel::Slurm::Commands::alive(@jobs) }
sub cancel_jobs {
    my ($self, @ids) = @_;
    my ($st, undef, $err) = scancel(@ids);
    return ($st == 0, join('; ', grep { /\S/ } split /\n/, $err) || 'scancel ended with status ' . ($st >> 8));
}
sub kill_jobs { my ($self, @ids) = @_; scancel('-s', 'KILL', @ids) }
sub cluster_cpus { return Velmoth::Parallel::Slurm::Commands::cluster_cpus() }
sub usable_node_names { return Velmoth::Parallel::Slurm::Commands::usable_node_names() }
sub passing { return $PASSING }
sub too_many_tasks { return $_[1] =~ /Invalid job array/ }
sub no_node_left { return $_[1] =~ /Requested node configuration is not available/ }
# The tasks get this PATH unless sbatch's --export says otherwise.
sub gets_this_path { return !grep { /\A--export(?:=|\z)/ } $_[0]->engine_options }

# MaxArraySize N allows indexes 0 .. N - 1.
sub read_limits {
    my ($l, $why) = cluster_limits();
    my %d = %Velmoth::Parallel::Slurm::Commands::DEFAULT_LIMITS;
    my $limits = {array => $l->{MaxArraySize} - 1, jobs => $l->{MaxJobCount}};
    return ($limits) unless defined $why;
    return ($limits, "velmoth-parallel: could not read the cluster's limits from scontrol ($why); assuming Slurm's "
            . "defaults, MaxArraySize $d{MaxArraySize} and MaxJobCount $d{MaxJobCount}\n");
}

# The CPUs each task asks for, as the sbatch options say (1 if they do not).
sub cpus_per_task {
    my ($self, @words) = @_;
    my $n = 1;
    for (my $i = 0; $i < @words; ++$i) {
        if ($words[$i] =~ /\A(?:--cpus-per-task=|-c)([1-9][0-9]*)\z/) { $n = $1 }
        elsif ($words[$i] =~ /\A(?:--cpus-per-task|-c)\z/ && ($words[$i + 1] // '') =~ /\A([1-9][0-9]*)\z/) { $n = $1; ++$i }
    }
    return $n;
}

# A reason that clears only when nodes come back; for the one that may,
# sinfo is asked (once a look) whether any node is up.
sub is_stuck {
    my ($self, $reason) = @_;
    return 1 if $reason =~ $STUCK;
    return 0 unless $reason =~ $STUCK_UNLESS_NODES_UP;
    return ($self->this_look->{nodes_up} //= usable_nodes() // 1) == 0;
}

# What the controller still holds of the tasks of array JOB that have
# started (scontrol -o show job).
sub ended_records {
    my ($self, $job) = @_;
    my $records = job_records($job);
    my %ended;
    for my $id (keys %$records) {
        my $f = $records->{$id};
        next if ($f->{JobState} // 'PENDING') eq 'PENDING';
        my $node = ($f->{NodeList} // '(null)') ne '(null)' ? $f->{NodeList} : undef;
        $ended{$id} = [$node, 'Slurm: ' . join(', ', map { "$_ $f->{$_}" } grep { defined $f->{$_} }
                                                   qw(JobState Reason ExitCode))];
    }
    return \%ended;
}

1;
