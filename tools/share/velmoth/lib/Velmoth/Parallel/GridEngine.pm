package Velmoth::Parallel::GridEngine;

=head1 NAME

Velmoth::Parallel::GridEngine - velmoth-parallel's runner for Grid Engine array jobs

=head1 DESCRIPTION

A L<Velmoth::Parallel::ArrayJobs> runner, chosen by C<--sge>, for Son of
Grid Engine and the Grid Engines like it (qsub, qstat, qdel, qacct,
qconf): what follows SHARDS is qsub's options, but for those it sets
itself. Each array is C<qsub -t 1-N> (C<-tc> for C<--limit>, C<-hold_jid>
to chain arrays under it), with C<-notify>: a task that is deleted or
reaches its C<h_rt> gets SIGUSR2 before SIGKILL, which its task script
turns into a SIGTERM to the search, so that velmoth reports how far it
got. A task on a host that the qmaster has stopped hearing from (its
queue in state C<u>) is taken as lost with its host, deleted, and its
shard run again elsewhere.

=cut

use strict;
use warnings;
use parent 'Velmoth::Parallel::ArrayJobs';
use Velmoth::Parallel::Command qw(capture);

our $START_SGE = 2.0;    # a task's start on a host, and its turn in the queue, about

# Grid Engine's own defaults, for a cell whose configuration cannot be read.
my %DEFAULTS = (max_aj_tasks => 75000, max_jobs => 20000);

# qsub's and qstat's words for a refusal that may pass by itself.
my $PASSING = qr/unable to contact qmaster|commlib error|Connection refused|got select error|timed? ?out|try again
                |temporarily/xi;

sub selector { return 'sge' }
sub task_startup { return $START_SGE }
sub words {
    return (scheduler => 'Grid Engine', submit => 'qsub', list => 'qstat', controller => 'the Grid Engine qmaster',
            node => 'host', nodes => 'hosts');
}
# -r y would have Grid Engine run a lost task again from its start; -sync
# and -terse change what qsub prints.
sub set_options {
    return map { ($_ => undef) } qw(-t -tc -N -o -e -j -wd -cwd -hold_jid -terse -sync -b -S -notify -r);
}
sub queue_dir { return 'sge' }

sub task_script {
    return <<'SH';
#!/bin/sh
# A task of a Grid Engine array job, as velmoth-parallel's array task. The
# search runs in a session of its own: Grid Engine's SIGUSR2 (submitted
# with -notify, a task gets it some seconds before its SIGKILL, on qdel and
# at h_rt) reaches only this script, which stops the search with SIGTERM,
# so that velmoth reports how far it got, and waits for it.
VELMOTH_PARALLEL_TASK=$((SGE_TASK_ID - 1))
VELMOTH_PARALLEL_RUN=$JOB_ID.$VELMOTH_PARALLEL_TASK.${RESTARTED:-0}.${HOSTNAME:-$(hostname)}
VELMOTH_PARALLEL_THREADS=${NSLOTS:-}
VELMOTH_PARALLEL_CANCEL=qdel
[ -n "$VELMOTH_PARALLEL_PATH" ] && PATH=$VELMOTH_PARALLEL_PATH
export VELMOTH_PARALLEL_TASK VELMOTH_PARALLEL_RUN VELMOTH_PARALLEL_THREADS VELMOTH_PARALLEL_CANCEL
setsid sh -c "$VELMOTH_PARALLEL_ARRAY_TASK" array_task.sh "$@" &
search=$!
trap 'kill -TERM -$search 2>/dev/null' USR2
# A signal ends a wait early: wait again until the search is gone, then
# for what it started (at most 60 s). The shell's "Terminated" for a
# search stopped by its SIGTERM is no error of the task's.
while :; do
    wait $search 2>/dev/null
    st=$?
    kill -0 $search 2>/dev/null || break
done
i=0
while kill -0 -$search 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
exit $st
SH
}

# Task JOB_T is Grid Engine's task T + 1 of job JOB.
sub errors_of { my ($class, $id) = @_; my ($job, $t) = Velmoth::Parallel::ArrayJobs::task_of($id); return "$job." . ($t + 1) }

# -V hands the tasks this environment, but for the PATH, which Grid Engine
# sets itself: the task script puts this one back.
sub submit_array_job {
    my ($self, $dir, $tasks, $exclude, $after, @arguments) = @_;
    local $ENV{VELMOTH_PARALLEL_PATH} = $ENV{PATH} // '';
    my ($st, $out, $err) = capture(
        'qsub', '-terse', '-notify', '-r', 'n', '-t', "1-$tasks", (defined $self->task_limit ? ('-tc', $self->task_limit) : ()),
        '-N', $self->job_name, '-o', '/dev/null', '-e', "$dir/errors/\$JOB_ID.\$TASK_ID", '-wd', $dir, '-V',
        '-S', '/bin/sh', (@$exclude ? ('-l', 'hostname=' . join('&', map { "!$_" } @$exclude)) : ()),
        (defined $after ? ('-hold_jid', $after) : ()), $self->engine_options, "$dir/task.sh", @arguments);
    my ($job) = $out =~ /\A([0-9]+)/;
    return (undef, $err eq '' ? 'qsub ended with status ' . ($st >> 8) . "\n" : $err) unless $st == 0 && defined $job;
    return ($job, $err);
}

# The XML elements of qstat -xml's blocks named TAG, as hashes.
sub xml_blocks {
    my ($xml, $tag) = @_;
    my @blocks;
    while ($xml =~ m{<\Q$tag\E\b[^>]*>(.*?)</\Q$tag\E>}gs) {
        # A queue's own elements, not those of the jobs listed in it.
        (my $body = $1) =~ s{<job_list\b.*?</job_list>}{}gs;
        my %element = $body =~ m{<([A-Za-z_]+)>([^<]*)</\1>}g;
        push @blocks, \%element;
    }
    return @blocks;
}

# 1-8:1, 1,3 or 4: the task numbers.
sub task_numbers {
    my ($tasks) = @_;
    my @n;
    for my $part (split /,/, $tasks // '') {
        if ($part =~ /\A([0-9]+)-([0-9]+)(?::([0-9]+))?\z/) {
            for (my $t = $1; $t <= $2; $t += $3 || 1) { push @n, $t }
        } elsif ($part =~ /\A([0-9]+)\z/) {
            push @n, $1;
        }
    }
    return @n;
}

# Each queue instance's host => {states, slots}; undef when qstat cannot
# say.
sub hosts {
    my ($st, $out) = capture('qstat', '-f', '-xml');
    return undef unless $st == 0;
    my %hosts;
    for my $q (xml_blocks($out, 'Queue-List')) {
        my ($host) = ($q->{name} // '') =~ /@(.+)\z/ or next;
        my $h = $hosts{$host} //= {states => '', slots => 0};
        $h->{states} .= $q->{state} // '';
        $h->{slots} += $q->{slots_total} // 0;
    }
    return \%hosts;
}

# A host whose queues are unknown (the qmaster no longer hears from it),
# disabled or in error runs no task.
sub usable { return $_[0]{states} !~ /[udDEs]/ }

# The tasks of JOBS qstat lists. A running task on a host the qmaster no
# longer hears from is taken as gone with its host: it is deleted (forced,
# as its host cannot answer) and not listed.
sub alive {
    my ($self, @jobs) = @_;
    return {} unless @jobs;
    my %ours = map { $_ => 1 } @jobs;
    my ($st, $out, $err) = capture('qstat', '-g', 'd', '-xml');
    if ($st != 0) {
        my $why = join('; ', grep { /\S/ } split /\n/, $err);
        return (undef, $why eq '' ? 'qstat ended with status ' . ($st >> 8) : $why);
    }
    my (%alive, %lost_on);
    my $hosts;
    for my $j (xml_blocks($out, 'job_list')) {
        my $job = $j->{JB_job_number} // next;
        next unless $ours{$job};
        my $state = $j->{state} // '';
        my ($host) = ($j->{queue_name} // '') =~ /@(.+)\z/;
        for my $t (task_numbers($j->{tasks})) {
            my $id = "${job}_" . ($t - 1);
            if ($state =~ /E/) { $alive{$id} = ['PENDING', '', 'error state'] }
            elsif ($state =~ /[rtRsSTd]/ && defined $host) {
                $hosts //= hosts() // {};
                if ($hosts->{$host} && $hosts->{$host}{states} =~ /u/) { push @{$lost_on{$host}}, $id; next }
                $alive{$id} = ['RUNNING', $host, ''];
            }
            else { $alive{$id} = ['PENDING', '', $state =~ /h/ ? 'held' : ''] }
        }
    }
    $self->kill_jobs(map { @$_ } values %lost_on) if %lost_on;
    # Said once per host, by a runner (asked as a class, about another
    # runner's state, it says nothing).
    for my $host (ref $self ? sort keys %lost_on : ()) {
        next if $self->{sge_said_lost}{$host}++;
        $self->say("velmoth-parallel: Grid Engine no longer hears from host $host: its running tasks ("
                   . join(', ', @{$lost_on{$host}}) . ") are taken as lost with it, and their shards run again on "
                   . "other hosts\n");
    }
    return \%alive;
}

# qdel of IDS (jobs, or JOB_T for one task), with OPTIONS first: (true),
# or (false, what qdel said) where one failed.
sub qdel {
    my ($options, @ids) = @_;
    my @jobs = grep { !/_/ } @ids;
    my @calls = @jobs ? ([@$options, @jobs]) : ();
    for my $id (grep { /_/ } @ids) {
        my ($job, $t) = Velmoth::Parallel::ArrayJobs::task_of($id);
        push @calls, [@$options, $job, '-t', $t + 1];
    }
    my ($ok, @said) = (1);
    for my $call (@calls) {
        my ($st, undef, $err) = capture('qdel', @$call);
        next if $st == 0;
        $ok = 0;
        push @said, join('; ', grep { /\S/ } split /\n/, $err) || 'qdel ended with status ' . ($st >> 8);
    }
    return ($ok, join('; ', @said));
}

sub cancel_jobs { my ($self, @ids) = @_; qdel([], @ids) }
sub kill_jobs { my ($self, @ids) = @_; qdel(['-f'], @ids) }

sub cluster_cpus {
    my $hosts = hosts() // return 1;
    my $n = 0;
    $n += $_->{slots} for grep { usable($_) } values %$hosts;
    return $n || 1;
}

sub usable_node_names {
    my $hosts = hosts() // return ();
    return sort grep { usable($hosts->{$_}) } keys %$hosts;
}

# Every host the shards may not run on is every usable one: Grid Engine
# would hold the tasks for ever, so any host will do.
sub exclusion {
    my ($self, $exclude) = @_;
    return [] unless @$exclude;
    my %out = map { $_ => 1 } @$exclude;
    my @left = grep { !$out{$_} } $self->usable_node_names;
    return @left ? $exclude : [];
}

sub passing { return $PASSING }
sub too_many_tasks { return $_[1] =~ /max_aj_tasks/ }
sub no_node_left { return 0 }

# A task in an error state (Eqw) waits until someone clears it.
sub is_stuck { return $_[1] eq 'error state' }

# The slots each task asks for: a parallel environment's (-pe NAME N), or 1.
sub cpus_per_task {
    my ($self, @words) = @_;
    my $n = 1;
    for my $i (0 .. $#words - 2) {
        $n = $1 if $words[$i] eq '-pe' && $words[$i + 2] =~ /\A([1-9][0-9]*)/;
    }
    return $n;
}

# The cell's limits (qconf -sconf): an array's tasks at most (max_aj_tasks),
# and the jobs it takes (max_jobs; 0, no limit, is taken as 20000).
sub read_limits {
    my ($st, $out, $err) = capture('qconf', '-sconf');
    my %l;
    for my $key (keys %DEFAULTS) { $l{$key} = $1 if $st == 0 && $out =~ /^\Q$key\E\s+([0-9]+)/m }
    my %use = map { ($_ => ($l{$_} // 0) || $DEFAULTS{$_}) } keys %DEFAULTS;
    my $limits = {array => $use{max_aj_tasks}, jobs => $use{max_jobs}};
    return ($limits) if keys %l == keys %DEFAULTS;
    # A qconf ended by a signal was stopped with the run (the same Ctrl-C):
    # nothing about the cell to say.
    return ($limits) if $st > 0 && ($st & 127);
    my $why = join('; ', grep { /\S/ } split /\n/, $err) || 'its output has no max_aj_tasks and max_jobs';
    return ($limits, "velmoth-parallel: could not read the cell's limits from qconf ($why); assuming "
            . "max_aj_tasks $DEFAULTS{max_aj_tasks} and max_jobs $DEFAULTS{max_jobs}\n");
}

# What qacct holds of the tasks of JOB that have ended: their host and how
# each ended; a task stopped by the qmaster for its h_rt is stopped, not
# failed.
sub ended_records {
    my ($self, $job) = @_;
    my ($st, $out) = capture('qacct', '-j', $job);
    my %ended;
    for my $record ($st == 0 ? split(/^=+\n/m, $out) : ()) {
        my %f = map { /\A(\S+)\s+(.*?)\s*\z/ ? do { my ($k, $v) = ($1, $2); ($k => $v =~ s/\s+/ /gr) } : () }
            split /\n/, $record;
        next unless ($f{taskid} // '') =~ /\A[0-9]+\z/ && ($f{jobnumber} // '') eq $job;
        my ($failed, $why) = ($f{failed} // '0') =~ /\A([0-9]+)\s*(?::\s*(.*))?\z/;
        $ended{"${job}_" . ($f{taskid} - 1)} = [
            $f{hostname}, 'Grid Engine: failed ' . ($failed // '?') . (defined $why && $why ne '' ? " ($why)" : '')
                . ', exit status ' . ($f{exit_status} // '?'),
            ($failed // 0) == 37];
    }
    return \%ended;
}

1;
