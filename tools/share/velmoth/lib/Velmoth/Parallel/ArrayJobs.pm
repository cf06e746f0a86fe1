package Velmoth::Parallel::ArrayJobs;
# Runs a search's shards as a batch scheduler's job arrays and hands what
# the tasks say to the caller as it arrives, like the GNU parallel runner.
# Everything a task writes is in the state directory, which every node must
# see: one file per task run under DIR/<scheduler>/N/lines, N being the
# submission.
#
# A task runs one shard or, when there are more shards than the scheduler
# takes jobs or the shards are tiny, several one after the other, each with
# its own answer and covered prefix. Task indexes are 0 .. T-1 of each array
# (line T+1 of the submission's "ranges" lists the task's shards), as many
# tasks an array as the scheduler takes, several arrays where needed, and
# all of them within half of the jobs it holds at most.
#
# A task that ends leaves its shards without an answer to run again:
# stopped by the scheduler (a time limit, preemption), from their covered
# prefixes, without counting as a try; lost with its node, or with a
# velmoth that crashed or was missing, the shard that was running counts a
# try, on a node it has not failed on where there is one (else on any), up
# to TRIES. A resubmission that the scheduler refuses for a while (its
# controller unreachable) is tried again for up to 10 minutes; one it
# refuses for good loses its shards, with the scheduler's words as the
# reason.

=head1 NAME

Velmoth::Parallel::ArrayJobs - velmoth-parallel's runner for a batch scheduler's job arrays

=head1 SYNOPSIS

    package Velmoth::Parallel::MyScheduler;
    use parent 'Velmoth::Parallel::ArrayJobs';
    sub submit_array_job { ... }    # and the other scheduler methods

=head1 DESCRIPTION

A L<Velmoth::Parallel::Runner> for schedulers that run job arrays on a
cluster whose nodes share a filesystem (Slurm, Grid Engine): it plans the
arrays, follows their tasks, runs lost shards again, follows a detached
search and cancels it. A scheduler's module adds what the interface's
declarations ask for (L<Velmoth::Parallel::Runner/WHAT A RUNNER DECLARES>)
and the methods below, which run its commands; those commands are the
ones on the PATH.

Task ids are C<JOB_TASK> throughout, TASK counted from 0 in its array
whatever the scheduler counts from. JOB is the scheduler's own id, kept as
it gave it (any text without white space: C<123[].server> would do), and
handed back to its methods as it is; C<task_of> splits a task id.

=head1 WHAT A SCHEDULER IMPLEMENTS

=head2 Its commands

Each runs the scheduler's commands and returns what they said, as data; none decides anything about the search.

=over

=item submit_array_job(dir, tasks, exclude, after, arguments...)

Submits one array of TASKS tasks, which run DIR/task.sh with ARGUMENTS,
in DIR, with standard error to DIR/errors; on no node of EXCLUDE (a list),
and, with AFTER, not before job AFTER has ended. At most C<limit> tasks
run at once. Returns (job id, its warnings), or (undef, why).

=item alive(jobs...)

Which tasks of JOBS the scheduler still has: C<({id =E<gt> [state, node,
why it waits]})>, state C<PENDING> for a task that has not started; or
(undef, why) when it cannot say.

=item cancel_jobs(ids...), kill_jobs(ids...)

Cancels jobs or tasks (the tasks are stopped with SIGTERM, and report how
far they got); ends them at once. C<cancel_jobs> returns (true) when the
scheduler took it, else (false, what it said).

=item read_limits

C<({array =E<gt> tasks an array takes at most, jobs =E<gt> jobs the
scheduler holds at most})>, or the same and a warning (its defaults
assumed, and why) when they cannot be read.

=item cluster_cpus, cpus_per_task

The CPUs of the cluster's nodes (1 if unknown); those each task asks for.

=item usable_node_names

The nodes that could run a task now or once their jobs end.

=item ended_records(job)

What the scheduler still holds of the tasks of array JOB that have ended:
C<{id =E<gt> [node or undef, words, stopped]}>, the words saying how each
ended, and STOPPED true for a task the scheduler itself stopped (a limit
it enforces), whose shards go on from their covered prefixes without a
try counted.

=back

=head2 Its words and declarations

What it is called and what it sets: constants, or near enough.

=over

=item words

Its words in the messages, a hash: C<scheduler> (C<Slurm>), C<submit>
and C<list> (the commands that submit and list jobs: C<sbatch>,
C<squeue>), C<controller> (C<the Slurm controller>), C<node> and
C<nodes>.

=item selector, set_options, task_startup

The option that chooses it (C<slurm>); the submit command's options that
velmoth-parallel sets itself, long =E<gt> short (or undef), refused on the
command line; a task's start on a node and its turn in the queue, about,
in seconds.

=item queue_dir

The directory of the state that keeps its arrays (C<slurm>).

=item task_script

The scheduler's part of the script each task runs (C<task.sh>, given the
submission's directory and C<array_task.sh>'s other arguments): it sets
C<array_task.sh>'s variables from the scheduler's and runs it, as
C<sh -c "$VELMOTH_PARALLEL_ARRAY_TASK" array_task.sh "$@">. The runner
writes the text of C<array_task.sh> and C<job.sh> into the script before
it, and submits the whole: the scheduler keeps the script it is given, so
nothing a task runs is read from the state directory.

=item errors_of(id)

The name of task ID's standard error file in the submission's C<errors>
directory, as C<submit_array_job> asks the scheduler to write it.

=item gets_this_path

Whether the tasks are given this program's PATH (for the check that
velmoth is on it). By default true.

=back

=head2 What it decides

The few questions of policy whose answer depends on the scheduler.

=over

=item exclusion(nodes)

The nodes a resubmission excludes, given those its shards failed on (a
list): by default the same. A scheduler that would hold tasks for ever
when every node is excluded returns none then.

=item is_stuck(reason)

Whether a pending task's reason clears only when nodes come back. What
it asks the scheduler it may keep in C<this_look>.

=item passing

A pattern for the scheduler's words for a refusal that may pass by
itself.

=item too_many_tasks(why), no_node_left(why)

Whether a refused submission had more tasks than an array takes; whether
it was refused because every node was excluded.

=back

=head2 What it reads of the run

Through these methods only; the rest of the object is the array policy's.

=over

=item task_limit

At most this many of the search's tasks run at once (C<--limit>), or undef.

=item job_name

The arrays' job name.

=item engine_options

The words after SHARDS, the scheduler's own options, as a list.

=item this_look

A hash that lives for one look at the tasks: what a method asked the
scheduler during it, so that the next method of the same look need not ask
again. A scheduler's own keys in the object start with its C<queue_dir>.

=back

=head2 What a run keeps

Given by C<new>: C<o>, C<plan>, C<share>, C<state_dir>, C<tries>, C<limit>,
C<engine_options>, C<name> (the arrays' job name), C<search>, C<rate>,
C<startup>, C<start_shard>. C<begin> adds C<pending> (the shards left),
C<covered>, C<attach> and C<attach_alive> (the arrays of an earlier run
that it follows), C<velmoth> and C<velmoth_sum> (the copy, with
C<--copy>).

While it runs: C<live> (task id =E<gt> its shards, for the tasks the
scheduler lists), C<missing> (looks a live task has been absent for),
C<last_seen>, C<last_node>, C<stuck_since> (what the scheduler last said
of each), C<started> and C<ended> (shards each task started and ended, by
its lines), C<last_run> (each shard's latest run: task, node, status,
answer), C<last_task>, C<attempts> (each shard's failed runs, C<[where,
reason]>), C<failed_on> (the nodes each shard failed on), C<resubmit>
(shards to submit again), C<refused_since> and C<refused_said>
(resubmissions refused), C<active> (the submissions whose tasks may still
write), C<parser> and C<reading_node> (the lines being read),
C<said_missing>, C<missing_checked> and C<missing_everywhere> (the nodes
without velmoth), C<counts> (for the status line), C<limits>, C<cpus>,
C<last_job>, C<records> and C<this_look> (what the scheduler was asked), C<found>,
C<stopping>, C<stopped_at>, C<killed_slow>, C<looked_since_stop> and
C<left_running> (how the run ends), and C<message> (the program's
handler).

=cut

use strict;
use warnings;
use parent 'Velmoth::Parallel::Runner';
use Carp ();
use Digest::MD5 qw(md5_hex);
use File::Copy qw(copy);
use Time::HiRes qw(time sleep);
use Velmoth::Parallel::ArrayJobs::Submissions;
*task_of = \&Velmoth::Parallel::ArrayJobs::Submissions::task_of;
use Velmoth::Parallel::Command qw(capture on_path);
use Velmoth::Parallel::JobLines;
use Velmoth::Parallel::Plan qw(group_size);
use Velmoth::Parallel::Report qw(failure_reason);
use Velmoth::Parallel::RunStatus qw(by_signal);
use Velmoth::Parallel::UsageError qw(error quoted);

# The pace of the run (package variables: the policy tests run it faster).
our $POLL = 0.25;            # seconds between looks at the tasks' files
our $LIST_EVERY = 2;         # seconds between asking the scheduler which tasks are alive
our $GONE_AFTER = 3;         # looks a task may be missing from before it is lost
our $REFUSED_FOR = 600;      # seconds a resubmission may be refused for a passing reason
our $LIST_ASKS = 3;          # tries of the listing before a run decides whether to submit
# Seconds the tasks have to end after a stop (velmoth reports how far it
# got within milliseconds of its SIGTERM) before they are killed: a
# scheduler may itself wait long for a task that does not end (Slurm's
# KillWait, often 30 s).
our $STOP_GRACE = 5;
our $STUCK_FOR = ($ENV{VELMOTH_PARALLEL_STUCK_FOR} // '') =~ /\A([0-9]{1,6})\z/ ? $1 : 120;
my $TASK_START = 1.0;        # seconds a task costs the scheduler and the node to start, about
my $MOST_PER_TASK = 10000;   # shards one task runs at most

sub gets_this_path { return 1 }
sub task_limit { return $_[0]{limit} }
sub job_name { return $_[0]{name} }
sub engine_options { return @{$_[0]{engine_options} // []} }
sub this_look { return $_[0]{this_look} //= {} }
sub exclusion { return $_[1] }
for my $required (qw(selector words set_options task_startup queue_dir task_script errors_of submit_array_job alive
                     cancel_jobs kill_jobs read_limits cluster_cpus cpus_per_task usable_node_names ended_records
                     is_stuck passing too_many_tasks no_node_left)) {
    no strict 'refs';
    *{$required} = sub { Carp::croak((ref($_[0]) || $_[0]) . " must implement $required") };
}
sub word { my ($self, $key) = @_; my %w = $self->words; return $w{$key} }

# --- what every job-array search declares (Velmoth::Parallel::Runner),
# from the scheduler's selector, words and own options.
sub described {
    my ($class) = @_;
    return 'with --' . $class->selector . ' as a ' . $class->word('scheduler') . ' job array';
}
sub searches { return $_[0]->word('scheduler') . ' searches' }
sub usage_lines {
    my ($class) = @_;
    my $s = $class->selector;
    my $option = uc($class->word('submit')) . '_OPTION';
    return ("--$s --state DIR [--tries N] [--limit N] [--detach] [--copy[=VELMOTH]] "
            . "PREFIX_HEX TARGET_HEX START COUNT SHARDS [$option...]",
            "--$s --state DIR --cancel PREFIX_HEX TARGET_HEX START COUNT SHARDS");
}
sub help_lines {
    my ($class) = @_;
    return sprintf("  %-18srun as a %s job array (needs --state)\n", '--' . $class->selector, $class->word('scheduler'));
}
sub own_options {
    return ({name => 'limit', value => 1, shown => '--limit N', help => 'tasks run at once (1 to 999999)',
             check => sub { $_[0] =~ /\A[1-9][0-9]{0,5}\z/ ? undef : '--limit must be a count from 1 to 999999: ' . quoted($_[0]) }},
            {name => 'detach', help => 'submit, and leave the array running'},
            {name => 'cancel', help => 'cancel the array of this search'});
}

sub check_options {
    my ($class, $o) = @_;
    my $selector = $class->selector;
    error('--cancel goes alone: without --detach and --copy', 1) if $o->{cancel} && ($o->{detach} || defined $o->{copy});
    error("--$selector needs --state DIR, on a filesystem that every node sees") unless defined $o->{state};
}

# What follows SHARDS is the submit command's own options, but for those
# velmoth-parallel sets itself (set_options: long => short or undef):
# given, they would change where the tasks' shards and lines are, or what
# runs.
sub engine_arguments {
    my ($class, $o, @words) = @_;
    my %own = $class->set_options;
    my $ours = Velmoth::Parallel::Options::option_table();
    for my $w (@words) {
        # velmoth-parallel's own options, after SHARDS, would reach the
        # scheduler as unknown ones.
        if ($w =~ /\A--([a-z-]+)(?:=|\z)/ && ($ours->{$1} || $1 eq 'copy')) {
            error("--$1 is velmoth-parallel's own option: it goes before PREFIX_HEX, not among the "
                  . $class->word('submit') . ' options after SHARDS', 1);
        }
        for my $long (sort keys %own) {
            my $short = $own{$long};
            next unless $w =~ /\A\Q$long\E(?:=|\z)/ || (defined $short && $w =~ /\A\Q$short\E/);
            error("$long is set by velmoth-parallel itself; leave it out of the " . $class->word('submit') . ' options');
        }
    }
    $o->{engine_options} = \@words;
    $o->{hosts} = [];
    $o->{tries} //= 3;
}

sub for_command_line {
    my ($class, $o, %common) = @_;
    return $class->new(
        %common, state_dir => $o->{state_path} // $o->{state}, engine_options => $o->{engine_options}, limit => $o->{limit},
        name => 'vm' . substr(md5_hex($common{identity}), 0, 6), startup => $class->task_startup,
        search => {prefix => $o->{prefix}, target => $o->{target}, report_every => $common{report_every}});
}

# The state directory STATE (SHOWN, as the user named it) holds arrays of
# this scheduler that may still run: why another runner must not run it,
# or undef.
sub state_in_use {
    my ($class, $path, $state) = @_;
    $state //= $path;
    my $subs = Velmoth::Parallel::ArrayJobs::Submissions->new(dir => "$path/" . $class->queue_dir);
    my @arrays = $subs->uncancelled_jobs or return undef;
    my %w = $class->words;
    my $list = join(', ', @arrays);
    my ($alive, $why) = on_path($w{list}) ? $class->alive(@arrays) : (undef, "$w{list} is not on the PATH here");
    return undef if $alive && !%$alive;
    my $selector = $class->selector;
    return "--state $state belongs to a $w{scheduler} search of the same shards, whose job array "
        . ($alive ? "$list is still queued or running" : "$list may still run ($why)")
        . ": follow it with the same command and --$selector, or end it with --$selector --cancel";
}

# O (the command line), STATE_DIR, SHARE, PLAN, COVERED (shard => nonces,
# live), TRIES, SEARCH (prefix, target, report_every), ENGINE_OPTIONS (the
# scheduler's own, from the command line), LIMIT (running tasks at most,
# or undef), NAME (the arrays' job name), RATE (candidates per second a
# task is assumed to search), STARTUP (a task's start, seconds), MESSAGE
# (what to do with a message for standard error until run gives its own
# handler; by default, print it). begin adds PENDING ([shard, start, count]
# each).
sub new {
    my ($class, %a) = @_;
    my $self = bless {%a, failed_on => {}, live => {}, missing => {}, stopping => 0}, $class;
    $self->{subs} = Velmoth::Parallel::ArrayJobs::Submissions->new(
        dir => "$a{state_dir}/" . $class->queue_dir, share => $a{share}, plan => $a{plan},
        task_script => $class->task_script, errors_of => sub { $class->errors_of(@_) });
    return $self;
}

# The shards left ([shard, start, count] each): with --copy, velmoth is
# copied into the state directory; an array this state records as still
# queued or running is followed, not submitted again; with --detach, the
# array is submitted (or found running) and the program ends.
sub begin {
    my ($self, $left, %a) = @_;
    my $o = $self->{o};
    my %w = $self->words;
    $self->{covered} = $a{covered};
    if (@$left) {
        # Task slots: the cluster's CPUs over each task's.
        my $slots = int($self->cpus / $self->cpus_per_task($self->engine_options)) || 1;
        my $tasks = () = $self->tasks_for(map { $_->[0] } @$left);
        my $warning = $self->tiny_shards_warning($self->{startup}, $slots, "as a $w{scheduler} task",
                                                 int((@$left + $tasks - 1) / $tasks), 'task', $self->{start_shard});
        $self->say($warning) if defined $warning;
    }
    my $here = eval { $self->local_velmoth };
    return {status => 2, say => $@ =~ s/\n\z//r, discard => 1} if $@ ne '' && defined $o->{copy};
    if (defined $o->{copy}) {
        if (!eval { $self->copy_velmoth($here->{path}, $here->{sum}); 1 }) {
            $self->say($@);
            return {status => 1};
        }
    }
    $self->{pending} = $left;
    my @recorded = $self->recorded_jobs;
    # Whether an array of this search still runs decides whether to submit
    # one: without the scheduler's answer, nothing is submitted.
    my ($alive, $why) = @{delete $self->{alive_before_import} // [$self->alive_asking_again(@recorded)]};
    return {status => 2, say => "$w{list} could not answer ($why), so it is not known whether the array "
        . join(',', @recorded) . ' of this search still runs; nothing was submitted: run the same command '
        . "again once $w{controller} answers"} unless $alive;
    if (%$alive) {
        $self->{attach} = [@recorded];
        $self->{attach_alive} = $alive;
    }
    # Without --copy the tasks run the velmoth on the PATH that they are
    # given, this one: where it has none, no task could run a shard, which
    # is found here rather than after every shard failed on every node.
    if (!%$alive && !defined $o->{copy} && $self->gets_this_path && !$here) {
        $self->say("velmoth-parallel: velmoth not found on the PATH here, which the tasks are given: install it "
            . "where the $w{nodes} see it, or run with --copy; nothing was submitted\n");
        return {status => 1, discard => 1};
    }
    return undef unless $o->{detach};
    if (%$alive) {
        my %live = map { (task_of($_))[0] => 1 } keys %$alive;
        my @live = grep { $live{$_} } @recorded;
        $self->say('velmoth-parallel: the array' . (@live > 1 ? 's' : '') . ' of this search '
            . (@live > 1 ? 'are' : 'is') . ' still queued or running: ' . join(', ', @live) . "\n");
        return {status => 0};
    }
    if (!$self->submit_first(map { $_->[0] } @$left)) {
        $self->remove_copies;
        return {status => 2, say => "$w{submit} did not submit the job array (it says why above)", discard => 1};
    }
    # Only what was submitted now: arrays of earlier runs are gone.
    my %before = map { $_ => 1 } @recorded;
    my @arrays = grep { !$before{$_} } $self->recorded_jobs;
    # A task that hit before the last array was recorded cancelled only the
    # arrays recorded then (it writes its answer before it reads the list,
    # so one of the two sees the other): the rest go now.
    $self->cancel_jobs(@arrays) if $self->{subs}->found_any;
    $self->say('velmoth-parallel: submitted job array' . (@arrays > 1 ? 's ' : ' ') . join(', ', @arrays)
        . '; run the same command without --detach to follow ' . (@arrays > 1 ? 'them' : 'it')
        . " and print the answer\n");
    return {status => 0};
}

sub recorded_jobs { return $_[0]{subs}->recorded_jobs }

# The scheduler's limits on arrays and jobs, read once; its defaults, said
# once, when they cannot be read.
sub limits {
    my ($self) = @_;
    return %{$self->{limits}} if $self->{limits};
    my ($l, $warning) = $self->read_limits;
    $self->say($warning) if defined $warning;
    $self->{limits} = $l;
    return %$l;
}

# SHARDS (numbers) as tasks, lists of shards each: as many tasks as the
# scheduler takes (half of the jobs it holds), fewer when shards are tiny.
sub tasks_for {
    my ($self, @shards) = @_;
    my %l = $self->limits;
    my $most_tasks = int($l{jobs} / 2) || 1;
    my $per_task = int((@shards + $most_tasks - 1) / $most_tasks) || 1;
    my $seconds = $self->{plan}->shard(0)->{count} / $self->{rate};
    my $tiny = group_size($seconds, scalar(@shards), $self->{limit} // $self->cpus, $TASK_START);
    $per_task = $tiny if $tiny > $per_task;
    $per_task = $MOST_PER_TASK if $per_task > $MOST_PER_TASK;
    my @tasks;
    push @tasks, [splice(@shards, 0, $per_task)] while @shards;
    return @tasks;
}

# The CPUs of the cluster's nodes, for balancing tiny shards (1 if unknown),
# asked once.
sub cpus {
    my ($self) = @_;
    return $self->{cpus} //= $self->cluster_cpus;
}

# alive(), asked again a few times a second apart when the scheduler cannot
# answer.
sub alive_asking_again {
    my ($self, @jobs) = @_;
    my ($alive, $why);
    for my $n (1 .. $LIST_ASKS) {
        ($alive, $why) = $self->alive(@jobs);
        return ($alive) if $alive;
        sleep 1 if $n < $LIST_ASKS;
    }
    return (undef, $why);
}

# One array of TASKS (lists of shard numbers), on no node of EXCLUDE (a
# list), after job AFTER if defined. Returns its job id, or (undef, what
# the scheduler said).
sub submit_array {
    my ($self, $exclude, $after, @tasks) = @_;
    # The tasks find the state by its path: it must still lead to the
    # directory this run holds.
    my @st = stat($self->{state_dir});
    my $held = $self->{o}{state_id};
    return (undef, "velmoth-parallel: $self->{state_dir} no longer leads to the state directory this run opened; "
            . "nothing more is submitted\n") if defined $held && !(@st && "$st[0]:$st[1]" eq $held);
    my ($n, $sub) = $self->{subs}->make($self->{covered}, @tasks);
    return (undef, $sub) unless defined $n;
    my $s = $self->{search};
    my ($job, $err) = $self->submit_array_job($sub, scalar(@tasks), $exclude, $after, $sub, $s->{prefix},
                                              $s->{target}, $s->{report_every}, $self->{velmoth} // '',
                                              $self->{velmoth_sum} // '');
    if (!defined $job) {
        $self->{subs}->discard($n);
        return (undef, $err);
    }
    $self->{subs}->record($job, $n);
    $self->say($err) if $err ne '';    # the scheduler's warnings
    for my $t (0 .. $#tasks) {
        $self->{live}{"${job}_$t"} = $tasks[$t];
        delete @{$self->{last_run}}{@{$tasks[$t]}};    # what the new runs say counts, not the old
    }
    $self->{active}{$n} = 1;
    return $job;
}

# The tasks in TASKS (a list, emptied as they go) as arrays of as many
# tasks as the scheduler takes, on no node of EXCLUDE; with --limit, each
# array after the one before, so that the limit holds for the search.
# Returns the job ids, or (undef, what the scheduler said, the job ids
# submitted) when it refused an array: TASKS then holds that array's tasks
# and the rest.
sub submit_tasks {
    my ($self, $exclude, $tasks) = @_;
    my %l = $self->limits;
    my $per_array = $l{array} > 0 ? $l{array} : 1;
    my @jobs;
    while (@$tasks) {
        my $n = @$tasks < $per_array ? @$tasks : $per_array;
        my $after = defined $self->{limit} ? $self->{last_job} : undef;
        my ($job, $err) = $self->submit_array($exclude, $after, @$tasks[0 .. $n - 1]);
        # Arrays larger than the scheduler takes (its limit not known for
        # sure): smaller ones, down to one task.
        if (!defined $job && $n > 1 && $self->too_many_tasks($err)) {
            $per_array = int($n / 2);
            $self->{limits}{array} = $per_array;
            next;
        }
        return (undef, $err, @jobs) unless defined $job;
        splice(@$tasks, 0, $n);
        push @jobs, $job;
        $self->{last_job} = $job;
    }
    return @jobs;
}

# The first submission of a run: all of SHARDS, whole or nothing: if the
# scheduler refuses an array, what was submitted is cancelled and
# forgotten, and its words are shown as they are. Returns true if all went.
sub submit_first {
    my ($self, @shards) = @_;
    my @tasks = $self->tasks_for(@shards);
    my ($first, $err, @done) = $self->submit_tasks([], \@tasks);
    return 1 if defined $first;
    if (@done) {
        $self->cancel_jobs(@done);
        $self->{subs}->forget(@done);
        my %gone = map { $_ => 1 } @done;
        delete @{$self->{live}}{grep { $gone{(task_of($_))[0]} } keys %{$self->{live}}};
        delete $self->{last_job};
    }
    $self->say($err);
    return 0;
}

# Submits SHARDS again, one set of arrays per set of nodes to exclude;
# returns the shards that the scheduler refused, shard => what it said.
sub resubmit {
    my ($self, @shards) = @_;
    my %by_exclude;
    push @{$by_exclude{join(',', sort keys %{$self->{failed_on}{$_} // {}})}}, $_ for @shards;
    my %refused;
    for my $exclude (sort keys %by_exclude) {
        my @tasks = $self->tasks_for(@{$by_exclude{$exclude}});
        my ($job, $err) = $self->submit_tasks($self->exclusion([split /,/, $exclude]), \@tasks);
        # Every node they may run on is one they failed on: any node will do.
        ($job, $err) = $self->submit_tasks([], \@tasks) if !defined $job && $exclude ne '' && $self->no_node_left($err);
        next if defined $job;
        $err =~ s/\s+\z//;
        $refused{$_} = $err for map { @$_ } @tasks;
    }
    return %refused;
}

# What the tasks of earlier runs wrote (a detached array's answers among
# them), handed to HANDLERS (ended, reached, message) before anything is
# submitted; the run then reads on from there.
sub import_recorded {
    my ($self, %h) = @_;
    # Which arrays live is asked before their tasks' files are read, and
    # begin goes by that answer: a task that ends in between is then either
    # followed or has its answer read here, never submitted again.
    $self->{alive_before_import} = [$self->alive_asking_again($self->recorded_jobs)];
    $self->{parser} = Velmoth::Parallel::JobLines->new($self->{plan}->n, \%h);
    $self->{active} = {map { $_ => 1 } $self->{subs}->numbers};
    $self->read_lines;
}

# Reads what the tasks of the submissions still active wrote since the last
# look; a file is read only when it has grown.
sub read_lines {
    my ($self) = @_;
    my $parser = $self->{parser};
    $self->{subs}->new_lines($self->{active} // {}, sub {
        my ($job, $task, $node, @lines) = @_;
        $self->{reading_node} = $node;
        my $id = "${job}_$task";
        for my $line (@lines) {
            my ($i, $kind) = $parser->line($line);
            next unless defined $kind;
            # The shard's latest run: its task, node and how it ended.
            my $run = $self->{last_run}{$i} //= {};
            @$run{qw(task node)} = ($id, $node);
            ++$self->{started}{$id} if $kind eq 'started';
            ++$self->{ended}{$id} if $kind eq 'ended';
        }
    });
}

# The submissions whose tasks may still write: those of live tasks (all of
# them while an array of an older version, of unknown submission, lives).
sub active_submissions {
    my ($self) = @_;
    my %active;
    for my $id (keys %{$self->{live}}) {
        my $sub = $self->{subs}->sub_of((task_of($id))[0]);
        return {map { $_ => 1 } $self->{subs}->numbers} unless defined $sub;
        $active{$sub} = 1;
    }
    return \%active;
}

# A run that follows arrays it did not submit (a detached search, or one
# that an earlier run left) only watches them: a stop leaves them running.
sub stop {
    my ($self) = @_;
    return if $self->{stopping} || $self->{found};
    $self->{stopping} = 1;
    $self->{stopped_at} = time;
    if (@{$self->{attach} // []}) { $self->{left_running} = 1; return }
    my @jobs = $self->recorded_jobs;
    $self->cancel_jobs(@jobs) if @jobs;
}

# Before run, this run has submitted nothing: what its state records of
# earlier runs and still lives (or may: the scheduler cannot say) goes on.
sub stopped_before_run {
    my ($self) = @_;
    my @jobs = $self->recorded_jobs or return;
    my ($alive) = $self->alive(@jobs);
    $self->{left_running} = 1 if !$alive || %$alive;
}

sub kill_now {
    my ($self) = @_;
    return if $self->{left_running};
    my @jobs = $self->recorded_jobs;
    $self->kill_jobs(@jobs) if @jobs;
}

# The arrays a stop left running, or none.
sub left_running { my ($self) = @_; return $self->{left_running} ? $self->recorded_jobs : () }

# --cancel: every array this search's state records goes. Returns what
# to say, or (undef, why) where the scheduler neither took the cancel nor
# can say that the arrays are gone.
sub cancel {
    my ($self) = @_;
    my @jobs = $self->recorded_jobs;
    my $arrays = 'job array' . (@jobs > 1 ? 's ' : ' ') . join(', ', @jobs);
    if (@jobs) {
        my ($ok, $why) = $self->cancel_jobs(@jobs);
        if (!$ok) {
            # Arrays that had ended already cannot be cancelled.
            my ($alive, $listing) = $self->alive(@jobs);
            $ok = $alive && !%$alive;
            return (undef, "could not cancel $arrays ($why" . ($alive ? '' : "; $listing") . ')') unless $ok;
        }
        $self->{subs}->record_cancelled(@jobs);
    }
    unlink("$self->{state_dir}/velmoth");
    return @jobs ? "cancelled $arrays" : 'no job array to cancel';
}

# After a FOUND: every array of the search goes.
sub cancel_others {
    my ($self) = @_;
    my @jobs = $self->recorded_jobs;
    $self->cancel_jobs(@jobs) if @jobs;
}

# --copy: the velmoth at SOURCE (whose cksum is SUM) copied into the state
# directory, which every node sees, for the tasks to run. Dies saying why
# if it cannot be.
sub copy_velmoth {
    my ($self, $source, $sum) = @_;
    my $to = "$self->{state_dir}/velmoth";
    my $tmp = "$to.new.$$";
    my $fail = sub { unlink($tmp); die "velmoth-parallel: cannot copy $source to $to: $_[0]\n" };
    copy($source, $tmp) or $fail->("$!");
    chmod(0755, $tmp) or $fail->("$!");
    my ($st, $out) = capture('cksum', $tmp);
    $fail->("its copy's checksum is not the original's") unless $st == 0 && $out =~ /\A\Q$sum\E /;
    rename($tmp, $to) or $fail->("$!");
    $self->{velmoth} = $to;
    $self->{velmoth_sum} = $sum;
}

# The copy goes when the search ends (not on --detach: the tasks need it).
sub remove_copies {
    my ($self) = @_;
    unlink("$self->{state_dir}/velmoth") if defined $self->{velmoth} && !$self->{left_running};
}

sub place_word { return $_[0]->word('nodes') }
sub answer_source { return 'a ' . $_[0]->word('scheduler') . ' task' }

sub status_words {
    my ($self) = @_;
    my %n = %{$self->{counts} // {pending => 0, running => 0}};
    return ($self->{stopping} && !$self->{found} && !$self->{left_running} ? 'stopping: ' : '')
        . sprintf('tasks %d pending %d running', $n{pending}, $n{running})
        . (defined $n{waiting} ? " (waiting: $n{waiting})" : '');
}

# What a stop left running, said at the end.
sub still_running_message {
    my ($self) = @_;
    my @left = $self->left_running or return undef;
    return 'velmoth-parallel: the search goes on in job array' . (@left > 1 ? 's ' : ' ') . join(', ', @left)
        . ", which this run only followed: run the same command to follow it again, or with --cancel to "
        . "cancel it\n";
}

# The last task that ran shard I, for its lost-shard message.
sub last_words {
    my ($self, $i) = @_;
    my $task = $self->{last_task}{$i};
    return defined $task ? "last task $task" : undef;
}

# Runs until every shard has an answer, one is FOUND, no task is left, or a
# stop. HANDLERS as for the GNU parallel runner, plus answered(shard) for
# whether the caller holds an answer for a shard. ATTACH: job ids of an
# earlier run's array to follow instead of submitting anew.
sub run {
    my ($self, %h) = @_;
    my %w = $self->words;
    # A shell's "velmoth: not found" is said once per node, in words: the
    # shards' own records say it again where they are lost.
    ($self->{parser}) = $self->lines_reader(\%h, $self->{plan}->n, missing => sub {
        my $node = $self->{reading_node} // '?';
        $h{message}->("velmoth-parallel: velmoth not found on $node: its tasks fail, and their shards are tried "
                      . "on other $w{nodes}\n") unless $self->{said_missing}{$node}++;
    }, before_ended => sub {
        my ($i, $st, $answer) = @_;
        @{$self->{last_run}{$i} //= {}}{qw(status answer)} = ($st, $answer);
        if ($st == 0 && $answer =~ /\AFOUND /) { $self->{found} = 1; $self->cancel_others }
    });
    if (@{$self->{attach} // []}) {
        $self->follow_attached;
    } elsif (!$self->submit_first(map { $_->[0] } @{$self->{pending}})) {
        $h{message}->("velmoth-parallel: $w{submit} did not submit the job array (it says why above)\n");
        return 'refused';
    }
    $self->{active} = $self->active_submissions;
    # The first status line shows what the scheduler says.
    my $next_look = time;
    while (1) {
        $self->read_lines;
        last if $self->{found};
        $next_look = time if $self->{stopping} && !$self->{looked_since_stop}++;
        if (time >= $next_look) {
            # Stopping, the tasks are gone within a second or so: look often.
            $next_look = time + ($self->{stopping} ? $POLL * 2 : $LIST_EVERY);
            $self->look(\%h);
            $self->give_up_without_velmoth(\%h) if $self->{resubmit} && $self->velmoth_missing_everywhere;
            last if !%{$self->{live}} && !$self->{resubmit};
            $self->submit_again(\%h) if $self->{resubmit};
        }
        $h{tick}->();
        last if $self->{stopping} && (!%{$self->{live}} || $self->{left_running});
        $self->kill_the_slow($h{message}) if $self->{stopping} && time - $self->{stopped_at} > $STOP_GRACE;
        sleep $POLL;
    }
    $self->read_lines;
    return 'done';
}

# The arrays of an earlier run, followed rather than submitted again: the
# tasks the scheduler listed before their files were read (one that has
# ended since is followed like any other: its last lines read, its shards
# run again only if they did not answer); shards that no live task of
# those arrays runs go in new arrays.
sub follow_attached {
    my ($self) = @_;
    my @attach = @{$self->{attach}};
    my $alive = delete $self->{attach_alive} // {};
    for my $id (keys %$alive) {
        my ($job, $task) = task_of($id);
        $self->{live}{$id} = [$self->{subs}->shards_of_task($job, $task)];
    }
    my %has = map { $_ => 1 } map { @$_ } values %{$self->{live}};
    my @rest = grep { !$has{$_} } map { $_->[0] } @{$self->{pending}};
    $self->{resubmit}{$_} = 1 for @rest;
    $self->{last_job} = $attach[-1];
}

# One look at what the scheduler lists: counts for the status line, tasks
# stuck waiting, and the tasks gone (their shards run again where they did
# not answer).
sub look {
    my ($self, $h) = @_;
    $self->{this_look} = {};
    my %jobs = map { (task_of($_))[0] => 1 } keys %{$self->{live}};
    my ($alive, $why) = $self->alive(keys %jobs);
    if (!$alive) {
        $h->{message}->('velmoth-parallel: ' . $self->word('list') . " could not answer ($why); asking again\n")
            unless $self->{list_failed}++;
        return;
    }
    $self->{list_failed} = 0;
    my %counts = (pending => 0, running => 0);
    my %stuck;    # reason => tasks waiting for it
    for my $id (keys %{$self->{live}}) {
        if (my $a = $alive->{$id}) {
            delete $self->{missing}{$id};
            ++$counts{$a->[0] eq 'PENDING' ? 'pending' : 'running'};
            $self->{last_seen}{$id} = $a->[0];
            $self->{last_node}{$id} = $a->[1] if $a->[1] ne '';
            if ($a->[0] eq 'PENDING' && $self->is_stuck($a->[2])) {
                ++$stuck{$a->[2]};
                $self->unstick($id, $a->[2], $h) if time - ($self->{stuck_since}{$id} //= time) > $STUCK_FOR;
            } else {
                delete $self->{stuck_since}{$id};
            }
            next;
        }
        # Gone: give its last words a few looks to arrive.
        my $shards = $self->{live}{$id};
        # Stopping, a task with no shard mid-run has nothing more to say.
        my $ended = $self->{ended}{$id} // 0;
        my $quiet = $self->{stopping} && $ended >= ($self->{started}{$id} // 0);
        next if ++$self->{missing}{$id} < $GONE_AFTER && $ended < @$shards && !$quiet;
        delete $self->{live}{$id};
        delete $self->{missing}{$id};
        my $started = grep { ($self->{last_run}{$_}{task} // '') eq $id } @$shards;
        $self->retry_if_needed($_, $id, $started, $h) for @$shards;
    }
    # The status line names a reason that will not clear by itself.
    my ($waiting) = sort { $stuck{$b} <=> $stuck{$a} || $a cmp $b } keys %stuck;
    $counts{waiting} = $waiting if defined $waiting;
    $self->{counts} = \%counts;
    $self->{active} = $self->active_submissions;
}

# After a stop, the tasks that have not ended within STOP_GRACE are ended
# at once (once): what they searched since their last report is searched
# again by the next run.
sub kill_the_slow {
    my ($self, $message) = @_;
    return if $self->{killed_slow}++;
    my @ids = sort keys %{$self->{live}} or return;
    $self->kill_jobs(@ids);
    $message->('velmoth-parallel: ' . (@ids > 1 ? 'tasks ' : 'task ') . join(', ', @ids)
               . " had not ended $STOP_GRACE s after the stop: ended at once\n");
}

# Whether velmoth was found missing on every usable node of the cluster
# (the scheduler is asked again only once another node has been named).
sub velmoth_missing_everywhere {
    my ($self) = @_;
    my $named = keys %{$self->{said_missing} // {}} or return 0;
    if (($self->{missing_checked} // 0) != $named) {
        $self->{missing_checked} = $named;
        my @nodes = $self->usable_node_names;
        $self->{missing_everywhere} = @nodes && !grep { !$self->{said_missing}{$_} } @nodes;
    }
    return $self->{missing_everywhere};
}

# No node has velmoth: nothing is submitted again, the arrays go, and every
# shard without an answer is lost, saying so, rather than tried on each
# node in turn.
sub give_up_without_velmoth {
    my ($self, $h) = @_;
    my %w = $self->words;
    delete $self->{resubmit};
    my @jobs = $self->recorded_jobs;
    $self->cancel_jobs(@jobs) if @jobs;
    %{$self->{live}} = ();
    my $nodes = join(', ', sort keys %{$self->{said_missing}});
    for my $i (grep { !$h->{answered}->($_) } 0 .. $self->{plan}->n - 1) {
        $self->failed_run($i, 'not run', "velmoth is not found on any $w{node} ($nodes)") unless $self->lost_runs($i);
    }
    $h->{message}->("velmoth-parallel: velmoth is not found on any $w{node} of the cluster ($nodes): the shards left "
                    . "are not submitted again; install it where the $w{nodes} see it, or run with --copy\n");
}

# Task ID has waited STUCK_FOR seconds for REASON, which clears only when
# nodes come back: where its shards exclude nodes they failed on, they are
# submitted again without that, else they are named lost with the reason.
sub unstick {
    my ($self, $id, $reason, $h) = @_;
    my %w = $self->words;
    my @shards = @{$self->{live}{$id}};
    $self->cancel_jobs($id);
    delete $self->{live}{$id};
    delete $self->{stuck_since}{$id};
    for my $i (grep { !$h->{answered}->($_) } @shards) {
        if (%{$self->{failed_on}{$i} // {}}) {
            $self->{failed_on}{$i} = {};
            $self->{resubmit}{$i} = 1;
            next;
        }
        $self->failed_run($i, 'not run', "task $id waited over $STUCK_FOR s to start: $w{scheduler} says $reason");
    }
    $h->{message}->("velmoth-parallel: task $id waited over $STUCK_FOR s ($reason): "
                    . (grep({ $self->{resubmit}{$_} } @shards) ? "its shards are submitted again, to any $w{node}"
                       : 'its shards are lost') . "\n");
}

# Submits the shards waiting to run again; those refused for good are lost.
sub submit_again {
    my ($self, $h) = @_;
    my $submit = $self->word('submit');
    my $again = delete $self->{resubmit};
    my %refused = $self->resubmit(sort { $a <=> $b } keys %$again);
    for my $i (sort { $a <=> $b } keys %refused) {
        my $err = $refused{$i};
        my $since = $self->{refused_since}{$i} //= time;
        if ($err =~ $self->passing && time - $since < $REFUSED_FOR) {
            $self->{resubmit}{$i} = 1;
            next;
        }
        $self->failed_run($i, 'not submitted', "$submit did not submit it: $err");
    }
    delete @{$self->{refused_since}}{grep { !$refused{$_} } keys %$again};
    if (my @waiting = grep { $refused{$_} } keys %{$self->{resubmit} // {}}) {
        $h->{message}->("velmoth-parallel: $submit did not submit the shards to run again ($refused{$waiting[0]}); "
                        . "trying again\n") unless $self->{refused_said}++;
    } else {
        $self->{refused_said} = 0;
    }
}

# What the scheduler still holds of task ID, which has ended: (node,
# words), or nothing; asked once per array every few seconds at most,
# however many of its tasks are gone.
sub record_of {
    my ($self, $id) = @_;
    my ($job) = task_of($id);
    my $known = $self->{records}{$job};
    $known = $self->{records}{$job} = {at => time, tasks => $self->ended_records($job)}
        if !$known || time - $known->{at} > $LIST_EVERY;
    return @{$known->{tasks}{$id} // []};
}

# Task ID, which ran shard I among others, is gone: unless the shard
# answered (or a stop was asked for), it runs again. STARTED: how many of
# the task's shards it started; one it never got to costs no try, unless
# the task started none (then the task itself failed).
sub retry_if_needed {
    my ($self, $i, $id, $started, $h) = @_;
    return if $h->{answered}->($i) || $self->{stopping};
    # What is known of the shard's run in this task: its own record, if it
    # wrote one, else only what the scheduler showed.
    my $run = $self->{last_run}{$i} // {};
    my $mine = ($run->{task} // '') eq $id;
    if (!$mine && $started) {
        $self->{resubmit}{$i} = 1;
        return;
    }
    my $st = $mine ? $run->{status} : undef;
    if (defined $st && ($st == by_signal(15) || $st == by_signal(2))) {
        $self->{resubmit}{$i} = 1;    # stopped by the scheduler: go on from the covered prefix
        return;
    }
    # Stopped by the scheduler without a word (a limit it enforces at
    # once): the same.
    if ($mine && !defined $st && ($self->record_of($id))[2]) {
        $self->{resubmit}{$i} = 1;
        return;
    }
    my $node = $mine ? $run->{node} : $self->{last_node}{$id} // '';
    my $seen = $self->{last_seen}{$id};
    my $said = $self->{subs}->task_said($id);
    my $on = sub { $node ne '' ? " on $node" : '' };
    my $reason;
    if (defined $st) {
        $reason = failure_reason($st == 0 ? 1 : $st, $node, [$st, $run->{answer} // '']);
    } elsif ($mine) {
        $reason = "task $id on $node ended without an answer ("
            . (defined $said ? "it said \"$said\"" : 'its ' . $self->word('node') . ' lost, or the task killed') . ')';
    } elsif (defined $said) {
        $reason = "task $id" . $on->() . " ended before it ran the shard and said \"$said\"";
    } elsif (my ($where, $words) = $self->record_of($id)) {
        $node = $where if $node eq '' && defined $where;
        $reason = "task $id" . $on->() . " ended before it ran the shard ($words)";
    } elsif (defined $seen && $seen ne 'PENDING') {
        $reason = "task $id" . $on->() . " ended before it ran the shard (last seen $seen)";
    } else {
        $reason = "task $id left the queue without running" . (defined $seen ? " (last seen $seen)" : '');
    }
    my $tries = $self->failed_run($i, $node eq '' ? '?' : $node, $reason);
    $self->{last_task}{$i} = $id;
    $self->{failed_on}{$i}{$node} = 1 if $node ne '';
    $self->{resubmit}{$i} = 1 if $tries < $self->{tries};
}

1;
