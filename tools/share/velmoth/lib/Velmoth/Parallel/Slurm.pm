package Velmoth::Parallel::Slurm;
# Runs a search's shards as a Slurm job array, one task per shard, and hands
# what the tasks say to the caller as it arrives, like the GNU parallel
# runner. Everything a task writes is in the state directory, which every
# node must see: one file per task run under DIR/slurm/N/lines.
#
# A task that ends without an answer runs again: stopped by Slurm (time
# limit, preemption), from its covered prefix, without counting as a try;
# lost with its node, or with a velmoth that crashed or was missing, as a
# try, on a node it has not failed on where there is one (else on any), up
# to TRIES. A resubmission that sbatch refuses for a while (the controller
# unreachable) is tried again for up to 10 minutes; one it refuses for good
# loses its shards, with sbatch's words as the reason.
use strict;
use warnings;
use File::Copy qw(copy);
use File::Path qw(remove_tree);
use File::Temp;
use POSIX ();
use Time::HiRes qw(time sleep);
use Velmoth::Parallel::JobLines;
use Velmoth::Parallel::Plan qw(rest_of);
use Velmoth::Parallel::Report qw(failure_reason);

my $POLL = 0.25;             # seconds between looks at the tasks' files
my $SQUEUE_EVERY = 2;        # seconds between asking Slurm which tasks are alive
my $GONE_AFTER = 3;          # looks at squeue a task may be missing from before it is lost
my $REFUSED_FOR = 600;       # seconds a resubmission may be refused for a passing reason
my $SQUEUE_ASKS = 3;         # tries of squeue before a run decides whether to submit

# sbatch's and squeue's words for a refusal that may pass by itself.
my $PASSING = qr/Unable to contact slurm controller|Socket timed out|Connection refused|Connection timed out
                 |temporarily unavailable|try again|Zero Bytes were transmitted|Slurm backup controller in standby
                 |job submit limit|MaxSubmit/xi;

sub slurp { my ($p) = @_; open(my $f, '<', $p) or return undef; local $/; return <$f> }

# Runs COMMAND; returns its wait status, standard output and standard error.
sub capture {
    my (@command) = @_;
    my $err = File::Temp->new(TEMPLATE => 'velmoth-parallel-err-XXXXXX', TMPDIR => 1);
    my $pid = open(my $out, '-|');
    return (-1, '', "cannot run $command[0]: $!") unless defined $pid;
    if ($pid == 0) {
        open(STDERR, '>&', $err);
        open(STDIN, '<', '/dev/null');
        exec { $command[0] } @command or do { print STDERR "cannot run $command[0]: $!\n"; POSIX::_exit(127) };
    }
    my $text = do { local $/; <$out> } // '';
    close($out);
    my $status = $?;
    seek($err, 0, 0);
    my $said = do { local $/; <$err> } // '';
    return ($status, $text, $said);
}

# The names under DIR, without . and ..
sub entries {
    my ($dir) = @_;
    opendir(my $d, $dir) or return ();
    my @names = grep { $_ ne '.' && $_ ne '..' } readdir($d);
    closedir($d);
    return @names;
}

# STATE_DIR, SHARE, SHARDS (the plan), PENDING ([shard, start, count] each),
# COVERED (shard => nonces, live), TRIES, SEARCH (prefix, target,
# report_every), SBATCH_OPTIONS, LIMIT (running tasks at most, or undef),
# NAME (the array's job name).
sub new {
    my ($class, %a) = @_;
    my $self = bless {%a, reported => 0, failed_on => {}, live => {}, offsets => {}, bufs => {}, missing => {},
                      stopping => 0}, $class;
    $self->{dir} = "$a{state_dir}/slurm";
    return $self;
}

# The array jobs this state records as submitted.
sub recorded_jobs {
    my ($self) = @_;
    my $text = slurp("$self->{dir}/jobs") // '';
    return grep { /\A[0-9]+\z/ } split /\n/, $text;
}

# Which of JOBS' tasks Slurm still has: ({"job_task" => [state, node]}), or
# (undef, what squeue said) when squeue could not answer. A job that Slurm
# no longer knows (it ended long ago) has no task alive.
sub alive {
    my ($self, @jobs) = @_;
    return {} unless @jobs;
    my ($st, $out, $err) = capture('squeue', '-h', '-r', '-j', join(',', @jobs), '-o', '%i %T %N');
    return {} if $st != 0 && $err =~ /Invalid job id specified/;
    if ($st != 0) {
        my $why = join('; ', grep { /\S/ } split /\n/, $err);
        return (undef, $why eq '' ? 'squeue ended with status ' . ($st >> 8) : $why);
    }
    my %alive;
    for my $line (split /\n/, $out) {
        my ($id, $state, $node) = $line =~ /\A([0-9]+_[0-9]+) (\S+) ?(\S*)/ or next;
        $alive{$id} = [$state, $node];
    }
    return \%alive;
}

# alive(), asked again a few times a second apart when squeue cannot answer.
sub alive_asking_again {
    my ($self, @jobs) = @_;
    my ($alive, $why);
    for my $n (1 .. $SQUEUE_ASKS) {
        ($alive, $why) = $self->alive(@jobs);
        return ($alive) if $alive;
        sleep 1 if $n < $SQUEUE_ASKS;
    }
    return (undef, $why);
}

# One array of SHARDS (numbers) with --exclude of EXCLUDE (nodes, comma
# separated, or ''). Returns its job id, or (undef, what sbatch said).
sub submit_array {
    my ($self, $exclude, @shards) = @_;
    my $made_dir = !-d $self->{dir};
    mkdir $self->{dir};
    my $n = 1;
    for (entries($self->{dir})) { $n = $_ + 1 if /\A[0-9]+\z/ && $_ >= $n }
    my $sub = "$self->{dir}/$n";
    my $gone = sub {
        remove_tree($sub);
        rmdir($self->{dir}) if $made_dir;
        return (undef, join('', @_));
    };
    mkdir($sub) && mkdir("$sub/lines") or return $gone->("cannot make $sub: $!\n");
    copy("$self->{share}/job.sh", "$sub/job.sh") or return $gone->("$self->{share}/job.sh: $!\n");
    copy("$self->{share}/slurm_task.sh", "$sub/task.sh") or return $gone->("$self->{share}/slurm_task.sh: $!\n");
    my $ranges = '';
    for my $i (@shards) {
        my ($start, $count) = rest_of($self->{plan}->shard($i), $self->{covered}{$i});
        $ranges .= "$i:$i:$start:$count\n";
    }
    my $r;
    open($r, '>', "$sub/ranges") && (print $r $ranges) && close($r) or return $gone->("cannot write $sub/ranges: $!\n");
    my $array = join(',', @shards) . (defined $self->{limit} ? "%$self->{limit}" : '');
    my $s = $self->{search};
    # --no-requeue: a task lost with its node runs again from its covered
    # prefix, submitted here, not from its start by Slurm.
    my @command = ('sbatch', '--parsable', '--no-requeue', "--array=$array", "--job-name=$self->{name}",
                   '--output=/dev/null', "--chdir=$sub", ($exclude ne '' ? ("--exclude=$exclude") : ()),
                   @{$self->{sbatch_options}}, "$sub/task.sh", $sub, $s->{prefix}, $s->{target}, $s->{report_every});
    my ($st, $out, $err) = capture(@command);
    my ($job) = $out =~ /\A([0-9]+)/;
    return $gone->($err eq '' ? "sbatch ended with status " . ($st >> 8) . "\n" : $err) unless $st == 0 && defined $job;
    my $j;
    open($j, '>>', "$self->{dir}/jobs") && (print $j "$job\n") && close($j)
        or die "velmoth-parallel: cannot write $self->{dir}/jobs: $!\n";
    print STDERR $err if $err ne '';    # sbatch's warnings
    $self->{live}{"${job}_$_"} = $_ for @shards;
    delete @{$self->{last_run}}{@shards};    # what the new runs say counts, not the old
    return $job;
}

# The first submission of a run: one array; sbatch's refusal is shown as it
# is. Returns the job id, or undef.
sub submit_first {
    my ($self, @shards) = @_;
    my ($job, $err) = $self->submit_array('', @shards);
    print STDERR $err unless defined $job;
    return $job;
}

# Submits SHARDS again, one array per set of nodes to exclude; returns the
# shards that sbatch refused, shard => what it said.
sub resubmit {
    my ($self, @shards) = @_;
    my %by_exclude;
    push @{$by_exclude{join(',', sort keys %{$self->{failed_on}{$_} // {}})}}, $_ for @shards;
    my %refused;
    for my $exclude (sort keys %by_exclude) {
        my @these = @{$by_exclude{$exclude}};
        my ($job, $err) = $self->submit_array($exclude, @these);
        # Every node it may run on is one it failed on: any node will do.
        ($job, $err) = $self->submit_array('', @these)
            if !defined $job && $exclude ne '' && $err =~ /Requested node configuration is not available/;
        next if defined $job;
        $err =~ s/\s+\z//;
        $refused{$_} = $err for @these;
    }
    return %refused;
}

# What the tasks of earlier runs wrote (a detached array's answers among
# them), handed to HANDLERS (ended, reached, message) before anything is
# submitted; the run then reads on from there.
sub import_recorded {
    my ($self, %h) = @_;
    $self->{parser} = Velmoth::Parallel::JobLines->new($self->{plan}->n, \%h);
    $self->read_lines;
}

# Reads what every task wrote since the last look.
sub read_lines {
    my ($self) = @_;
    for my $sub (sort { $a <=> $b } grep { /\A[0-9]+\z/ } entries($self->{dir})) {
        for my $name (sort(entries("$self->{dir}/$sub/lines"))) {
            my $file = "$self->{dir}/$sub/lines/$name";
            open(my $f, '<', $file) or next;
            seek($f, $self->{offsets}{$file} // 0, 0);
            my $chunk = do { local $/; <$f> } // '';
            close($f);
            next if $chunk eq '';
            $self->{offsets}{$file} = ($self->{offsets}{$file} // 0) + length $chunk;
            my ($job, $task, $restart, $node) = $name =~ /\A([0-9]+)\.([0-9]+)\.([0-9]+)\.(.*)\z/ or next;
            $self->{bufs}{$file} .= $chunk;
            while ($self->{bufs}{$file} =~ s/\A([^\n]*)\n//) {
                my ($i, $kind) = $self->{parser}->line($1);
                next unless defined $kind;
                # The shard's latest run: its task, node and how it ended.
                my $run = $self->{last_run}{$i} //= {};
                @$run{qw(task node)} = ("${job}_$task", $node);
                next unless $kind eq 'ended';
                ++$self->{reported};
                $self->{ended}{"${job}_$task"} = 1;
            }
        }
    }
}

sub stop {
    my ($self) = @_;
    return if $self->{stopping} || $self->{found};
    $self->{stopping} = 1;
    my @jobs = $self->recorded_jobs;
    system('scancel', @jobs) if @jobs;
}

sub kill_now { my ($self) = @_; my @jobs = $self->recorded_jobs; system('scancel', '-s', 'KILL', @jobs) if @jobs }

sub cancel_others {
    my ($self) = @_;
    my @tasks = grep { !$self->{ended}{$_} } keys %{$self->{live}};
    system('scancel', @tasks) if @tasks;
}

sub given_up_hosts { return () }
sub jobs_reported { return $_[0]{reported} }
# Each lost shard's runs: shard => [[node, reason], ...].
sub attempts { my ($self) = @_; return %{$self->{attempts} // {}} }
sub counts { my ($self) = @_; return %{$self->{counts} // {pending => 0, running => 0}} }

# The last task that ran shard I, for its lost-shard message.
sub last_task_words {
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
    my %lines = (%h, ended => sub {
        my ($i, $st, $answer) = @_;
        @{$self->{last_run}{$i} //= {}}{qw(status answer)} = ($st, $answer);
        if ($st == 0 && $answer =~ /\AFOUND /) { $self->{found} = 1; $self->cancel_others }
        $h{ended}->(@_);
    });
    $self->{parser} = Velmoth::Parallel::JobLines->new($self->{plan}->n, \%lines);
    my @attach = @{$self->{attach} // []};
    if (@attach) {
        my $alive = $self->alive(@attach) // {};
        for my $id (keys %$alive) { my ($job, $i) = split /_/, $id; $self->{live}{$id} = $i }
        # Shards that no live task of those arrays has run as a new array.
        my %has = map { $_ => 1 } values %{$self->{live}};
        my @rest = grep { !$has{$_} } map { $_->[0] } @{$self->{pending}};
        $self->{resubmit}{$_} = 1 for @rest;
    } elsif (!defined $self->submit_first(map { $_->[0] } @{$self->{pending}})) {
        return 255;    # nothing was submitted: sbatch said why
    }
    # The first status line shows what squeue says.
    my $next_squeue = time;
    my $squeue_failed = 0;
    while (1) {
        $self->read_lines;
        last if $self->{found};
        if (time >= $next_squeue) {
            $next_squeue = time + $SQUEUE_EVERY;
            my %jobs = map { (split /_/)[0] => 1 } keys %{$self->{live}};
            my ($alive, $why) = $self->alive(keys %jobs);
            if ($alive) {
                $squeue_failed = 0;
                my %counts = (pending => 0, running => 0);
                for my $id (keys %{$self->{live}}) {
                    if (my $a = $alive->{$id}) {
                        delete $self->{missing}{$id};
                        ++$counts{$a->[0] eq 'PENDING' ? 'pending' : 'running'};
                        $self->{last_seen}{$id} = $a->[0];
                        next;
                    }
                    # Gone: give its last words a few looks to arrive.
                    next if ++$self->{missing}{$id} < $GONE_AFTER && !$self->{ended}{$id};
                    my $i = delete $self->{live}{$id};
                    delete $self->{missing}{$id};
                    $self->retry_if_needed($i, $id, \%h);
                }
                $self->{counts} = \%counts;
            } elsif (!$squeue_failed++) {
                $h{message}->("velmoth-parallel: squeue could not answer ($why); asking again\n");
            }
            last if !%{$self->{live}} && !$self->{resubmit};
            $self->submit_again(\%h) if $self->{resubmit};
        }
        $h{tick}->();
        last if $self->{stopping} && !%{$self->{live}};
        sleep $POLL;
    }
    $self->read_lines;
    return 0;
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

# Task ID of shard I is gone: unless it answered (or a stop was asked for),
# its shard runs again.
sub retry_if_needed {
    my ($self, $i, $id, $h) = @_;
    return if $h->{answered}->($i) || $self->{stopping};
    # What is known of the shard's run in this task: its own record, if it
    # wrote one, else only what squeue showed.
    my $run = $self->{last_run}{$i} // {};
    my $mine = ($run->{task} // '') eq $id;
    my $st = $mine ? $run->{status} : undef;
    if (defined $st && ($st == 128 + 15 || $st == 128 + 2)) {
        $self->{resubmit}{$i} = 1;    # stopped by Slurm: go on from the covered prefix
        return;
    }
    my $node = $mine ? $run->{node} : '';
    my $seen = $self->{last_seen}{$id};
    my $reason;
    if (defined $st) {
        $reason = failure_reason($st == 0 ? 1 : $st, $node, [$st, $run->{answer} // '']);
    } elsif ($mine) {
        $reason = "task $id on $node ended without an answer (its node lost, or the task killed)";
    } else {
        $reason = "task $id left the queue without running" . (defined $seen ? " (last seen $seen)" : '');
    }
    push @{$self->{attempts}{$i}}, [$node eq '' ? '?' : $node, $reason];
    $self->{last_task}{$i} = $id;
    $self->{failed_on}{$i}{$node} = 1 if $node ne '';
    $self->{resubmit}{$i} = 1 if @{$self->{attempts}{$i}} < $self->{tries};
}

1;
