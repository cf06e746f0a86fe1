package Velmoth::Parallel::Slurm;
# Runs a search's shards as Slurm job arrays and hands what the tasks say to
# the caller as it arrives, like the GNU parallel runner. Everything a task
# writes is in the state directory, which every node must see: one file per
# task run under DIR/slurm/N/lines, N being the submission.
#
# A task runs one shard or, when there are more shards than the cluster
# takes tasks or the shards are tiny, several one after the other, each with
# its own answer and covered prefix. Task indexes are 0 .. T-1 of each array
# (line T+1 of the submission's "ranges" lists the task's shards), at most
# MaxArraySize - 1 tasks an array, several arrays where needed, and all of
# them within half of MaxJobCount.
#
# A task that ends leaves its shards without an answer to run again:
# stopped by Slurm (time limit, preemption), from their covered prefixes,
# without counting as a try; lost with its node, or with a velmoth that
# crashed or was missing, the shard that was running counts a try, on a
# node it has not failed on where there is one (else on any), up to TRIES.
# A resubmission that sbatch refuses for a while (the controller
# unreachable) is tried again for up to 10 minutes; one it refuses for good
# loses its shards, with sbatch's words as the reason.
=head1 NAME

Velmoth::Parallel::Slurm - velmoth-parallel's runner for Slurm job arrays

=head1 DESCRIPTION

A L<Velmoth::Parallel::Runner>, chosen by C<--slurm>: it declares its
options (C<--limit>, C<--detach>, C<--cancel>; C<--state> is required) and
refuses the sbatch options it sets itself. What it keeps of a search on
disk is L<Velmoth::Parallel::Slurm::Submissions>'s; the Slurm commands it
runs are L<Velmoth::Parallel::Slurm::Commands>. Each task runs
C<slurm_task.sh>, which runs the job script on the task's shards.

Besides the interface's methods it implements C<import_recorded> (what
tasks of earlier runs wrote), C<cancel>, C<refusal> (a state path that
others could change), C<remove_copies>, C<left_running>,
C<still_running_message>, C<stopped_before_run>, C<last_words> and
C<answer_source>.

=head2 What a run keeps

Given by C<new>: C<o>, C<plan>, C<share>, C<state_dir>, C<tries>, C<limit>,
C<sbatch_options>, C<name> (the arrays' job name), C<search>, C<rate>,
C<startup>, C<start_shard>. C<begin> adds C<pending> (the shards left),
C<covered>, C<attach> and C<attach_alive> (the arrays of an earlier run
that it follows), C<velmoth> and C<velmoth_sum> (the copy, with
C<--copy>).

While it runs: C<live> (task id =E<gt> its shards, for the tasks squeue
lists), C<missing> (looks a live task has been absent for), C<last_seen>,
C<last_node>, C<stuck_since> (what squeue last said of each), C<started>
and C<ended> (shards each task started and ended, by its lines),
C<last_run> (each shard's latest run: task, node, status, answer),
C<last_task>, C<attempts> (each shard's failed runs, C<[where, reason]>),
C<failed_on> (the nodes each shard failed on), C<resubmit> (shards to
submit again), C<refused_since> and C<refused_said> (resubmissions sbatch
refused), C<active> (the submissions whose tasks may still write),
C<parser> and C<reading_node> (the lines being read), C<said_missing>,
C<missing_checked> and C<missing_everywhere> (the nodes without velmoth),
C<counts> (for the status line), C<limits>, C<cpus>, C<last_job> and
C<scontrol> (what the cluster was asked), C<found>, C<stopping>,
C<stopped_at>, C<killed_slow>, C<looked_since_stop> and C<left_running>
(how the run ends), and C<message> (the program's handler).

=cut


use strict;
use warnings;
use parent 'Velmoth::Parallel::Runner';
use Digest::MD5 qw(md5_hex);
use File::Copy qw(copy);
use Time::HiRes qw(time sleep);
use Velmoth::Parallel::JobLines;
use Velmoth::Parallel::Protocol qw(velmoth_missing);
use Velmoth::Parallel::Plan qw(group_size);
use Velmoth::Parallel::Report qw(failure_reason);
use Velmoth::Parallel::RunStatus qw(by_signal);
use Velmoth::Parallel::SafePath qw(unsafe_on_path);
use Velmoth::Parallel::Slurm::Commands qw(capture sbatch alive scancel cluster_limits job_records cluster_cpus
                                           usable_nodes usable_node_names);
use Velmoth::Parallel::Slurm::Submissions;
use Velmoth::Parallel::UsageError qw(error quoted);

# The pace of the run (package variables: the policy tests run it faster).
our $POLL = 0.25;            # seconds between looks at the tasks' files
our $SQUEUE_EVERY = 2;       # seconds between asking Slurm which tasks are alive
our $GONE_AFTER = 3;         # looks at squeue a task may be missing from before it is lost
our $REFUSED_FOR = 600;      # seconds a resubmission may be refused for a passing reason
our $SQUEUE_ASKS = 3;        # tries of squeue before a run decides whether to submit
# Seconds the tasks have to end after a stop (velmoth reports how far it
# got within milliseconds of its SIGTERM) before they are killed: Slurm
# itself waits KillWait, often 30 s, for a task that does not end.
our $STOP_GRACE = 5;
my $TASK_START = 1.0;        # seconds a task costs Slurm and the node to start, about
my $MOST_PER_TASK = 10000;   # shards one task runs at most
# squeue's reasons for a pending task that clear only when nodes or
# partitions come back, and how long a task may wait for one of them.
my $STUCK = qr/ReqNodeNotAvail|UnavailableNodes|PartitionDown|PartitionInactive|PartitionNodeLimit|NodeDown
              |BadConstraints/x;
# And one that may (squeue writes it with spaces or with "_"): "Nodes
# required for job are DOWN, DRAINED or reserved for jobs in higher
# priority partitions" is stuck only when no node of the cluster is up.
my $STUCK_UNLESS_NODES_UP = qr/\ANodes[ _]required[ _]for[ _]job[ _]are[ _]DOWN/;
our $STUCK_FOR = ($ENV{VELMOTH_PARALLEL_STUCK_FOR} // '') =~ /\A([0-9]{1,6})\z/ ? $1 : 120;

# sbatch's and squeue's words for a refusal that may pass by itself.
my $PASSING = join('|', map { quotemeta } 'Unable to contact slurm controller', 'Socket timed out', 'Connection refused',
                   'Connection timed out', 'temporarily unavailable', 'try again', 'Zero Bytes were transmitted',
                   'Slurm backup controller in standby', 'job submit limit', 'MaxSubmit');
$PASSING = qr/$PASSING/i;

our $START_SLURM = 2.0;    # a task's start on a node, and its turn in the queue, about

# --- what it declares (Velmoth::Parallel::Runner): chosen by --slurm.
sub selector { return 'slurm' }
sub searches { return 'Slurm searches' }
sub described { return 'with --slurm as a Slurm job array' }
sub usage_lines {
    return ('--slurm --state DIR [--tries N] [--limit N] [--detach] [--copy[=VELMOTH]] '
            . 'PREFIX_HEX TARGET_HEX START COUNT SHARDS [SBATCH_OPTION...]',
            '--slurm --state DIR --cancel PREFIX_HEX TARGET_HEX START COUNT SHARDS');
}
sub help_lines {
    return ("  --slurm           run as a Slurm job array (needs --state)\n",
            "  --limit N         with --slurm: tasks run at once (1 to 999999)\n",
            "  --detach          with --slurm: submit, and leave the array running\n",
            "  --cancel          with --slurm: cancel the array of this search\n");
}
sub own_options {
    return ({name => 'detach'},
            {name => 'limit', value => 1,
             check => sub { $_[0] =~ /\A[1-9][0-9]{0,5}\z/ ? undef : '--limit must be a count from 1 to 999999: ' . quoted($_[0]) }},
            {name => 'cancel'});
}

sub check_options {
    my ($class, $o) = @_;
    error('--cancel goes alone: without --detach and --copy', 1) if $o->{cancel} && ($o->{detach} || defined $o->{copy});
    error('--slurm needs --state DIR, on a filesystem that every node sees') unless defined $o->{state};
}

# sbatch's options that velmoth-parallel sets itself: given, they would
# change where the tasks' shards and lines are, or what runs.
my %SBATCH_OWN = ('--array' => '-a', '--output' => '-o', '--error' => '-e', '--chdir' => '-D', '--job-name' => '-J',
                  '--wrap' => undef, '--parsable' => undef, '--requeue' => undef, '--dependency' => '-d');

sub engine_arguments {
    my ($class, $o, @words) = @_;
    for my $w (@words) {
        for my $long (sort keys %SBATCH_OWN) {
            my $short = $SBATCH_OWN{$long};
            next unless $w =~ /\A\Q$long\E(?:=|\z)/ || (defined $short && $w =~ /\A\Q$short\E/);
            error("$long is set by velmoth-parallel itself; leave it out of the sbatch options");
        }
    }
    $o->{sbatch_options} = \@words;
    $o->{hosts} = [];
    $o->{tries} //= 3;
}

sub for_command_line {
    my ($class, $o, %common) = @_;
    return $class->new(
        %common, state_dir => $o->{state}, sbatch_options => $o->{sbatch_options}, limit => $o->{limit},
        name => 'vm' . substr(md5_hex($common{identity}), 0, 6), startup => $START_SLURM,
        search => {prefix => $o->{prefix}, target => $o->{target}, report_every => $common{report_every}});
}

# O (the command line), STATE_DIR, SHARE, PLAN, COVERED (shard => nonces,
# live), TRIES, SEARCH (prefix, target, report_every), SBATCH_OPTIONS,
# LIMIT (running tasks at most, or undef), NAME (the arrays' job name),
# RATE (candidates per second a task is assumed to search), STARTUP (a
# task's start, seconds), MESSAGE (what to do with a message for standard
# error until run gives its own handler; by default, print it). begin adds
# PENDING ([shard, start, count] each).
sub new {
    my ($class, %a) = @_;
    my $self = bless {%a, failed_on => {}, live => {}, missing => {}, stopping => 0}, $class;
    $self->{subs} = Velmoth::Parallel::Slurm::Submissions->new(dir => "$a{state_dir}/slurm", share => $a{share},
                                                                plan => $a{plan});
    return $self;
}

# The shards left ([shard, start, count] each): with --copy, velmoth is
# copied into the state directory; an array this state records as still
# queued or running is followed, not submitted again; with --detach, the
# array is submitted (or found running) and the program ends.
sub begin {
    my ($self, $left, %a) = @_;
    my $o = $self->{o};
    $self->{covered} = $a{covered};
    if (@$left) {
        # Task slots: the cluster's CPUs over each task's.
        my $slots = int($self->cpus / cpus_per_task(@{$self->{sbatch_options} // []})) || 1;
        my $tasks = () = $self->tasks_for(map { $_->[0] } @$left);
        my $warning = $self->tiny_shards_warning($self->{startup}, $slots, 'as a Slurm task',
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
    # one: without squeue's answer, nothing is submitted.
    my ($alive, $why) = @{delete $self->{alive_before_import} // [$self->alive_asking_again(@recorded)]};
    return {status => 2, say => "squeue could not answer ($why), so it is not known whether the array "
        . join(',', @recorded) . ' of this search still runs; nothing was submitted: run the same command '
        . 'again once the Slurm controller answers'} unless $alive;
    if (%$alive) {
        $self->{attach} = [@recorded];
        $self->{attach_alive} = $alive;
    }
    # Without --copy the tasks run the velmoth on the PATH that sbatch hands
    # them, this one: where it has none, no task could run a shard, which is
    # found here rather than after every shard failed on every node.
    if (!%$alive && !defined $o->{copy} && !grep({ /\A--export(?:=|\z)/ } @{$o->{sbatch_options}}) && !$here) {
        $self->say("velmoth-parallel: velmoth not found on the PATH here, which the tasks are given: install it "
            . "where the nodes see it, or run with --copy; nothing was submitted\n");
        return {status => 1, discard => 1};
    }
    return undef unless $o->{detach};
    if (%$alive) {
        my %live = map { (split /_/)[0] => 1 } keys %$alive;
        my @live = grep { $live{$_} } @recorded;
        $self->say('velmoth-parallel: the array' . (@live > 1 ? 's' : '') . ' of this search '
            . (@live > 1 ? 'are' : 'is') . ' still queued or running: ' . join(', ', @live) . "\n");
        return {status => 0};
    }
    if (!$self->submit_first(map { $_->[0] } @$left)) {
        $self->remove_copies;
        return {status => 2, say => 'sbatch did not submit the job array (it says why above)', discard => 1};
    }
    # Only what was submitted now: arrays of earlier runs are gone.
    my %before = map { $_ => 1 } @recorded;
    my @arrays = grep { !$before{$_} } $self->recorded_jobs;
    # A task that hit before the last array was recorded cancelled only the
    # arrays recorded then (it writes its answer before it reads the list,
    # so one of the two sees the other): the rest go now.
    scancel(@arrays) if $self->{subs}->found_any;
    $self->say('velmoth-parallel: submitted job array' . (@arrays > 1 ? 's ' : ' ') . join(', ', @arrays)
        . '; run the same command without --detach to follow ' . (@arrays > 1 ? 'them' : 'it')
        . " and print the answer\n");
    return {status => 0};
}

sub recorded_jobs { return $_[0]{subs}->recorded_jobs }

# The cluster's limits on arrays and jobs, read once; Slurm's defaults,
# said once, when they cannot be read.
sub limits {
    my ($self) = @_;
    return %{$self->{limits}} if $self->{limits};
    my ($l, $why) = cluster_limits();
    my %d = %Velmoth::Parallel::Slurm::Commands::DEFAULT_LIMITS;
    $self->say("velmoth-parallel: could not read the cluster's limits from scontrol ($why); assuming "
        . "Slurm's defaults, MaxArraySize $d{MaxArraySize} and MaxJobCount $d{MaxJobCount}\n") if defined $why;
    $self->{limits} = $l;
    return %$l;
}

# SHARDS (numbers) as tasks, lists of shards each: as many tasks as the
# cluster takes (half of MaxJobCount), fewer when shards are tiny.
sub tasks_for {
    my ($self, @shards) = @_;
    my %l = $self->limits;
    my $most_tasks = int($l{MaxJobCount} / 2) || 1;
    my $per_task = int((@shards + $most_tasks - 1) / $most_tasks) || 1;
    my $seconds = $self->{plan}->shard(0)->{count} / $self->{rate};
    my $tiny = group_size($seconds, scalar(@shards), $self->{limit} // $self->cpus, $TASK_START);
    $per_task = $tiny if $tiny > $per_task;
    $per_task = $MOST_PER_TASK if $per_task > $MOST_PER_TASK;
    my @tasks;
    push @tasks, [splice(@shards, 0, $per_task)] while @shards;
    return @tasks;
}

# The CPUs each task asks for, as the sbatch options say (1 if they do not).
sub cpus_per_task {
    my @words = @_;
    my $n = 1;
    for (my $i = 0; $i < @words; ++$i) {
        if ($words[$i] =~ /\A(?:--cpus-per-task=|-c)([1-9][0-9]*)\z/) { $n = $1 }
        elsif ($words[$i] =~ /\A(?:--cpus-per-task|-c)\z/ && ($words[$i + 1] // '') =~ /\A([1-9][0-9]*)\z/) { $n = $1; ++$i }
    }
    return $n;
}

# The CPUs of the cluster's nodes, for balancing tiny shards (1 if unknown),
# asked once.
sub cpus {
    my ($self) = @_;
    return $self->{cpus} //= cluster_cpus();
}

# alive(), asked again a few times a second apart when squeue cannot answer.
sub alive_asking_again {
    my ($self, @jobs) = @_;
    my ($alive, $why);
    for my $n (1 .. $SQUEUE_ASKS) {
        ($alive, $why) = alive(@jobs);
        return ($alive) if $alive;
        sleep 1 if $n < $SQUEUE_ASKS;
    }
    return (undef, $why);
}

# One array of TASKS (lists of shard numbers) with --exclude of EXCLUDE
# (nodes, comma separated, or ''), after job AFTER if defined. Returns its
# job id, or (undef, what sbatch said).
sub submit_array {
    my ($self, $exclude, $after, @tasks) = @_;
    my ($n, $sub) = $self->{subs}->make($self->{covered}, @tasks);
    return (undef, $sub) unless defined $n;
    my $array = '0-' . $#tasks . (defined $self->{limit} ? "%$self->{limit}" : '');
    my $s = $self->{search};
    # --no-requeue: a task lost with its node runs again from its covered
    # prefix, submitted here, not from its start by Slurm. What a task says
    # on standard error (Slurm's own words when the task cannot start, too)
    # is kept for its lost-shard message.
    my ($job, $err) = sbatch('--no-requeue', "--array=$array", "--job-name=$self->{name}", '--output=/dev/null',
                             "--error=" . ($sub =~ s/%/%%/gr) . "/errors/%A_%a", "--chdir=$sub",
                             ($exclude ne '' ? ("--exclude=$exclude") : ()),
                             (defined $after ? ("--dependency=afterany:$after") : ()),
                             @{$self->{sbatch_options}}, "$sub/task.sh", $sub, $s->{prefix}, $s->{target},
                             $s->{report_every}, $self->{velmoth} // '', $self->{velmoth_sum} // '');
    if (!defined $job) {
        $self->{subs}->discard($n);
        return (undef, $err);
    }
    $self->{subs}->record($job, $n);
    $self->say($err) if $err ne '';    # sbatch's warnings
    for my $t (0 .. $#tasks) {
        $self->{live}{"${job}_$t"} = $tasks[$t];
        delete @{$self->{last_run}}{@{$tasks[$t]}};    # what the new runs say counts, not the old
    }
    $self->{active}{$n} = 1;
    return $job;
}

# The tasks in TASKS (a list, emptied as they go) as arrays of at most
# MaxArraySize - 1 tasks, with --exclude of EXCLUDE; with --limit, each
# array after the one before, so that the limit holds for the search.
# Returns the job ids, or (undef, what sbatch said, the job ids submitted)
# when it refused an array: TASKS then holds that array's tasks and the rest.
sub submit_tasks {
    my ($self, $exclude, $tasks) = @_;
    my %l = $self->limits;
    my $per_array = $l{MaxArraySize} - 1 > 0 ? $l{MaxArraySize} - 1 : 1;
    my @jobs;
    while (@$tasks) {
        my $n = @$tasks < $per_array ? @$tasks : $per_array;
        my $after = defined $self->{limit} ? $self->{last_job} : undef;
        my ($job, $err) = $self->submit_array($exclude, $after, @$tasks[0 .. $n - 1]);
        # Arrays larger than the cluster takes (its limit not known for
        # sure): smaller ones, down to one task.
        if (!defined $job && $n > 1 && $err =~ /Invalid job array/) {
            $per_array = int($n / 2);
            $self->{limits}{MaxArraySize} = $per_array + 1;
            next;
        }
        return (undef, $err, @jobs) unless defined $job;
        splice(@$tasks, 0, $n);
        push @jobs, $job;
        $self->{last_job} = $job;
    }
    return @jobs;
}

# The first submission of a run: all of SHARDS, whole or nothing: if sbatch
# refuses an array, what was submitted is cancelled and forgotten, and
# sbatch's words are shown as they are. Returns true if all went.
sub submit_first {
    my ($self, @shards) = @_;
    my @tasks = $self->tasks_for(@shards);
    my ($first, $err, @done) = $self->submit_tasks('', \@tasks);
    return 1 if defined $first;
    if (@done) {
        scancel(@done);
        $self->{subs}->forget(@done);
        my %gone = map { $_ => 1 } @done;
        delete @{$self->{live}}{grep { $gone{(split /_/)[0]} } keys %{$self->{live}}};
        delete $self->{last_job};
    }
    $self->say($err);
    return 0;
}

# Submits SHARDS again, one set of arrays per set of nodes to exclude;
# returns the shards that sbatch refused, shard => what it said.
sub resubmit {
    my ($self, @shards) = @_;
    my %by_exclude;
    push @{$by_exclude{join(',', sort keys %{$self->{failed_on}{$_} // {}})}}, $_ for @shards;
    my %refused;
    for my $exclude (sort keys %by_exclude) {
        my @tasks = $self->tasks_for(@{$by_exclude{$exclude}});
        my ($job, $err) = $self->submit_tasks($exclude, \@tasks);
        # Every node they may run on is one they failed on: any node will do.
        ($job, $err) = $self->submit_tasks('', \@tasks)
            if !defined $job && $exclude ne '' && $err =~ /Requested node configuration is not available/;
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
        my $sub = $self->{subs}->sub_of((split /_/, $id)[0]);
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
    scancel(@jobs) if @jobs;
}

# Before run, this run has submitted nothing: what its state records of
# earlier runs and still lives (or may: squeue cannot say) goes on.
sub stopped_before_run {
    my ($self) = @_;
    my @jobs = $self->recorded_jobs or return;
    my ($alive) = alive(@jobs);
    $self->{left_running} = 1 if !$alive || %$alive;
}

sub kill_now {
    my ($self) = @_;
    return if $self->{left_running};
    my @jobs = $self->recorded_jobs;
    scancel('-s', 'KILL', @jobs) if @jobs;
}

# The arrays a stop left running, or none.
sub left_running { my ($self) = @_; return $self->{left_running} ? $self->recorded_jobs : () }

# --cancel: every array this search's state records goes.
sub cancel {
    my ($self) = @_;
    my @jobs = $self->recorded_jobs;
    scancel(@jobs) if @jobs;
    unlink("$self->{state_dir}/velmoth");
    return @jobs ? 'cancelled job array' . (@jobs > 1 ? 's ' : ' ') . join(', ', @jobs) : 'no job array to cancel';
}

# The tasks run what the state directory holds (their scripts, the copy of
# velmoth) as this user, and open it by its path when they start, which may
# be long after: where anyone else could change a directory on that path,
# they could change what runs.
sub refusal {
    my ($self) = @_;
    my $state = $self->{o}{state};
    my ($dir, $why) = unsafe_on_path($state) or return undef;
    return "--state $state: $dir $why, who could then change what the Slurm tasks run as you: keep the state "
        . 'where only you can change the path to it (every directory on the way yours or root\'s, and not '
        . 'writable by others unless it has the sticky bit, as /tmp has)';
}

# After a FOUND: every array of the search goes.
sub cancel_others {
    my ($self) = @_;
    my @jobs = $self->recorded_jobs;
    scancel(@jobs) if @jobs;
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

# A lost shard's runs: [node, reason] each.
sub lost_runs { my ($self, $i) = @_; return @{$self->{attempts}{$i} // []} }
sub place_word { return 'nodes' }
sub answer_source { return 'a Slurm task' }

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
    $self->{message} = $h{message};    # which clears the status line first
    # A shell's "velmoth: not found" is said once per node, in words: the
    # shards' own records say it again where they are lost.
    my %lines = (%h, message => sub {
        my ($text) = @_;
        if (velmoth_missing($text)) {
            my $node = $self->{reading_node} // '?';
            $h{message}->("velmoth-parallel: velmoth not found on $node: its tasks fail, and their shards are tried on other nodes\n")
                unless $self->{said_missing}{$node}++;
            return;
        }
        $h{message}->($text);
    }, ended => sub {
        my ($i, $st, $answer) = @_;
        @{$self->{last_run}{$i} //= {}}{qw(status answer)} = ($st, $answer);
        if ($st == 0 && $answer =~ /\AFOUND /) { $self->{found} = 1; $self->cancel_others }
        $h{ended}->(@_);
    });
    $self->{parser} = Velmoth::Parallel::JobLines->new($self->{plan}->n, \%lines);
    my @attach = @{$self->{attach} // []};
    if (@attach) {
        # The tasks squeue listed before their files were read: one that has
        # ended since is followed like any other (its last lines read, its
        # shards retried only if they did not answer), not submitted again.
        my $alive = delete $self->{attach_alive} // alive(@attach) // {};
        for my $id (keys %$alive) {
            my ($job, $task) = split /_/, $id;
            $self->{live}{$id} = [$self->{subs}->shards_of_task($job, $task)];
        }
        # Shards that no live task of those arrays runs go in new arrays.
        my %has = map { $_ => 1 } map { @$_ } values %{$self->{live}};
        my @rest = grep { !$has{$_} } map { $_->[0] } @{$self->{pending}};
        $self->{resubmit}{$_} = 1 for @rest;
        $self->{last_job} = $attach[-1];
    } elsif (!$self->submit_first(map { $_->[0] } @{$self->{pending}})) {
        $h{message}->("velmoth-parallel: sbatch did not submit the job array (it says why above)\n");
        return 'refused';
    }
    $self->{active} = $self->active_submissions;
    # The first status line shows what squeue says.
    my $next_squeue = time;
    my $squeue_failed = 0;
    while (1) {
        $self->read_lines;
        last if $self->{found};
        $next_squeue = time if $self->{stopping} && !$self->{looked_since_stop}++;
        if (time >= $next_squeue) {
            # Stopping, the tasks are gone within a second or so: look often.
            $next_squeue = time + ($self->{stopping} ? $POLL * 2 : $SQUEUE_EVERY);
            my %jobs = map { (split /_/)[0] => 1 } keys %{$self->{live}};
            my ($alive, $why) = alive(keys %jobs);
            if ($alive) {
                $squeue_failed = 0;
                my %counts = (pending => 0, running => 0);
                my %stuck;    # reason => tasks waiting for it
                my $nodes_up;  # asked of sinfo once a look, if need be
                my $stuck = sub {
                    my ($reason) = @_;
                    return 1 if $reason =~ $STUCK;
                    return 0 unless $reason =~ $STUCK_UNLESS_NODES_UP;
                    $nodes_up //= usable_nodes() // 1;
                    return $nodes_up == 0;
                };
                for my $id (keys %{$self->{live}}) {
                    if (my $a = $alive->{$id}) {
                        delete $self->{missing}{$id};
                        ++$counts{$a->[0] eq 'PENDING' ? 'pending' : 'running'};
                        $self->{last_seen}{$id} = $a->[0];
                        $self->{last_node}{$id} = $a->[1] if $a->[1] ne '';
                        if ($a->[0] eq 'PENDING' && $stuck->($a->[2])) {
                            ++$stuck{$a->[2]};
                            $self->unstick($id, $a->[2], \%h) if time - ($self->{stuck_since}{$id} //= time) > $STUCK_FOR;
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
                    $self->retry_if_needed($_, $id, $started, \%h) for @$shards;
                }
                # The status line names a reason that will not clear by itself.
                my ($why) = sort { $stuck{$b} <=> $stuck{$a} || $a cmp $b } keys %stuck;
                $counts{waiting} = $why if defined $why;
                $self->{counts} = \%counts;
                $self->{active} = $self->active_submissions;
            } elsif (!$squeue_failed++) {
                $h{message}->("velmoth-parallel: squeue could not answer ($why); asking again\n");
            }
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

# After a stop, the tasks that have not ended within STOP_GRACE are ended
# at once (once): what they searched since their last report is searched
# again by the next run.
sub kill_the_slow {
    my ($self, $message) = @_;
    return if $self->{killed_slow}++;
    my @ids = sort keys %{$self->{live}} or return;
    scancel('-s', 'KILL', @ids);
    $message->('velmoth-parallel: ' . (@ids > 1 ? 'tasks ' : 'task ') . join(', ', @ids)
               . " had not ended $STOP_GRACE s after the stop: ended at once\n");
}

# Whether velmoth was found missing on every usable node of the cluster
# (sinfo is asked again only once another node has been named).
sub velmoth_missing_everywhere {
    my ($self) = @_;
    my $named = keys %{$self->{said_missing} // {}} or return 0;
    if (($self->{missing_checked} // 0) != $named) {
        $self->{missing_checked} = $named;
        my @nodes = usable_node_names();
        $self->{missing_everywhere} = @nodes && !grep { !$self->{said_missing}{$_} } @nodes;
    }
    return $self->{missing_everywhere};
}

# No node has velmoth: nothing is submitted again, the arrays go, and every
# shard without an answer is lost, saying so, rather than tried on each
# node in turn.
sub give_up_without_velmoth {
    my ($self, $h) = @_;
    delete $self->{resubmit};
    my @jobs = $self->recorded_jobs;
    scancel(@jobs) if @jobs;
    %{$self->{live}} = ();
    my $nodes = join(', ', sort keys %{$self->{said_missing}});
    for my $i (grep { !$h->{answered}->($_) } 0 .. $self->{plan}->n - 1) {
        push @{$self->{attempts}{$i}}, ['not run', "velmoth is not found on any node ($nodes)"]
            unless @{$self->{attempts}{$i} // []};
    }
    $h->{message}->("velmoth-parallel: velmoth is not found on any node of the cluster ($nodes): the shards left are "
                    . "not submitted again; install it where the nodes see it, or run with --copy\n");
}

# Task ID has waited STUCK_FOR seconds for REASON, which clears only when
# nodes come back: where its shards exclude nodes they failed on, they are
# submitted again without that, else they are named lost with the reason.
sub unstick {
    my ($self, $id, $reason, $h) = @_;
    my @shards = @{$self->{live}{$id}};
    scancel($id);
    delete $self->{live}{$id};
    delete $self->{stuck_since}{$id};
    for my $i (grep { !$h->{answered}->($_) } @shards) {
        if (%{$self->{failed_on}{$i} // {}}) {
            $self->{failed_on}{$i} = {};
            $self->{resubmit}{$i} = 1;
            next;
        }
        push @{$self->{attempts}{$i}}, ['not run', "task $id waited over $STUCK_FOR s to start: Slurm says $reason"];
    }
    $h->{message}->("velmoth-parallel: task $id waited over $STUCK_FOR s ($reason): "
                    . (grep({ $self->{resubmit}{$_} } @shards) ? 'its shards are submitted again, to any node'
                       : 'its shards are lost') . "\n");
}

# Submits the shards waiting to run again; those refused for good are lost.
sub submit_again {
    my ($self, $h) = @_;
    my $again = delete $self->{resubmit};
    my %refused = $self->resubmit(sort { $a <=> $b } keys %$again);
    for my $i (sort { $a <=> $b } keys %refused) {
        my $err = $refused{$i};
        my $since = $self->{refused_since}{$i} //= time;
        if ($err =~ $PASSING && time - $since < $REFUSED_FOR) {
            $self->{resubmit}{$i} = 1;
            next;
        }
        push @{$self->{attempts}{$i}}, ['not submitted', "sbatch did not submit it: $err"];
    }
    delete @{$self->{refused_since}}{grep { !$refused{$_} } keys %$again};
    if (my @waiting = grep { $refused{$_} } keys %{$self->{resubmit} // {}}) {
        $h->{message}->("velmoth-parallel: sbatch did not submit the shards to run again ($refused{$waiting[0]}); "
                        . "trying again\n") unless $self->{refused_said}++;
    } else {
        $self->{refused_said} = 0;
    }
}

# What the controller still holds of task ID (JOB_TASK), as scontrol shows
# it (JobState, Reason, ExitCode, NodeList...), or undef; asked once per
# array every few seconds at most, however many of its tasks are gone.
sub slurm_record {
    my ($self, $id) = @_;
    my ($job) = split /_/, $id;
    my $known = $self->{scontrol}{$job};
    $known = $self->{scontrol}{$job} = {at => time, tasks => job_records($job)}
        if !$known || time - $known->{at} > $SQUEUE_EVERY;
    my $f = $known->{tasks}{$id};
    return $f && ($f->{JobState} // 'PENDING') ne 'PENDING' ? $f : undef;
}

# Task ID, which ran shard I among others, is gone: unless the shard
# answered (or a stop was asked for), it runs again. STARTED: how many of
# the task's shards it started; one it never got to costs no try, unless
# the task started none (then the task itself failed).
sub retry_if_needed {
    my ($self, $i, $id, $started, $h) = @_;
    return if $h->{answered}->($i) || $self->{stopping};
    # What is known of the shard's run in this task: its own record, if it
    # wrote one, else only what squeue showed.
    my $run = $self->{last_run}{$i} // {};
    my $mine = ($run->{task} // '') eq $id;
    if (!$mine && $started) {
        $self->{resubmit}{$i} = 1;
        return;
    }
    my $st = $mine ? $run->{status} : undef;
    if (defined $st && ($st == by_signal(15) || $st == by_signal(2))) {
        $self->{resubmit}{$i} = 1;    # stopped by Slurm: go on from the covered prefix
        return;
    }
    my $node = $mine ? $run->{node} : $self->{last_node}{$id} // '';
    my $seen = $self->{last_seen}{$id};
    my $said = $self->{subs}->task_said($id);
    my $reason;
    if (defined $st) {
        $reason = failure_reason($st == 0 ? 1 : $st, $node, [$st, $run->{answer} // '']);
    } elsif ($mine) {
        $reason = "task $id on $node ended without an answer ("
            . (defined $said ? "it said \"$said\"" : 'its node lost, or the task killed') . ')';
    } elsif (defined $said) {
        $reason = "task $id" . ($node ne '' ? " on $node" : '') . " ended before it ran the shard and said \"$said\"";
    } elsif (my $f = $self->slurm_record($id)) {
        $node = $f->{NodeList} if $node eq '' && ($f->{NodeList} // '(null)') ne '(null)';
        $reason = "task $id" . ($node ne '' ? " on $node" : '') . " ended before it ran the shard (Slurm: "
            . join(', ', map { "$_ $f->{$_}" } grep { defined $f->{$_} } qw(JobState Reason ExitCode)) . ')';
    } elsif (defined $seen && $seen ne 'PENDING') {
        $reason = "task $id" . ($node ne '' ? " on $node" : '') . " ended before it ran the shard (last seen $seen)";
    } else {
        $reason = "task $id left the queue without running" . (defined $seen ? " (last seen $seen)" : '');
    }
    push @{$self->{attempts}{$i}}, [$node eq '' ? '?' : $node, $reason];
    $self->{last_task}{$i} = $id;
    $self->{failed_on}{$i}{$node} = 1 if $node ne '';
    $self->{resubmit}{$i} = 1 if @{$self->{attempts}{$i}} < $self->{tries};
}

1;
