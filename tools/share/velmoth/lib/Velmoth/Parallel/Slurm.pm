package Velmoth::Parallel::Slurm;
# Runs a search's shards as a Slurm job array, one task per shard, and hands
# what the tasks say to the caller as it arrives, like the GNU parallel
# runner. Everything a task writes is in the state directory, which every
# node must see: one file per task run under DIR/slurm/N/lines.
#
# A task that ends without an answer runs again: stopped by Slurm (time
# limit, preemption), from its covered prefix, without counting as a try;
# lost with its node, or with a velmoth that crashed or was missing, as a
# try, on a node it has not failed on where there is one, up to TRIES.
use strict;
use warnings;
use File::Copy qw(copy);
use Math::BigInt;
use Time::HiRes qw(time sleep);
use Velmoth::Parallel::JobLines;

my $POLL = 0.25;          # seconds between looks at the tasks' files
my $SQUEUE_EVERY = 2;     # seconds between asking Slurm which tasks are alive
my $GONE_AFTER = 3;       # looks at squeue a task may be missing from before it is lost

sub slurp { my ($p) = @_; open(my $f, '<', $p) or return undef; local $/; return <$f> }

# STATE_DIR, SHARE, SHARDS (the plan), PENDING ([shard, start, count] each),
# COVERED (shard => nonces, live), TRIES, SEARCH (prefix, target,
# report_every), SBATCH_OPTIONS, LIMIT (running tasks at most, or undef),
# NAME (the array's job name).
sub new {
    my ($class, %a) = @_;
    my $self = bless {%a, reported => 0, tries_of => {}, failed_on => {}, live => {}, offsets => {}, bufs => {},
                      missing => {}, stopping => 0}, $class;
    $self->{dir} = "$a{state_dir}/slurm";
    mkdir $self->{dir};
    return $self;
}

# The array jobs this state records as submitted and not yet seen ended.
sub recorded_jobs {
    my ($self) = @_;
    my $text = slurp("$self->{dir}/jobs") // '';
    return grep { /\A[0-9]+\z/ } split /\n/, $text;
}

# Which of JOBS' tasks Slurm still has: "job_task" => [state, node].
sub alive {
    my ($self, @jobs) = @_;
    return {} unless @jobs;
    my %alive;
    open(my $q, '-|', 'squeue', '-h', '-r', '-j', join(',', @jobs), '-o', '%i %T %N') or return undef;
    while (my $line = <$q>) {
        my ($id, $st, $node) = $line =~ /\A([0-9]+_[0-9]+) (\S+) ?(\S*)/ or next;
        $alive{$id} = [$st, $node];
    }
    close($q);
    return undef if $? != 0 && !%alive;    # squeue failed: no news, not "all gone"
    return \%alive;
}

# Submits one array task per shard in SHARDS (numbers); returns the job id,
# or undef if sbatch refused (it says why on standard error).
sub submit {
    my ($self, @shards) = @_;
    my $n = 1 + (() = glob("$self->{dir}/[0-9]*"));
    my $sub = "$self->{dir}/$n";
    mkdir $sub;
    mkdir "$sub/lines";
    copy("$self->{share}/job.sh", "$sub/job.sh") or die "velmoth-parallel: $self->{share}/job.sh: $!\n";
    copy("$self->{share}/slurm_task.sh", "$sub/task.sh") or die "velmoth-parallel: $self->{share}/slurm_task.sh: $!\n";
    open(my $r, '>', "$sub/ranges") or die "velmoth-parallel: $sub/ranges: $!\n";
    for my $i (@shards) {
        my $done = Math::BigInt->new($self->{covered}{$i} // 0);
        my $s = $self->{plan}[$i];
        print $r "$i:$i:" . (($s->{start} + $done) % $Velmoth::Parallel::Plan::TWO64) . ':' . ($s->{count} - $done) . "\n";
    }
    close($r) or die "velmoth-parallel: $sub/ranges: $!\n";
    my %exclude;
    $exclude{$_} = 1 for map { keys %{$self->{failed_on}{$_} // {}} } @shards;
    my $array = join(',', @shards) . (defined $self->{limit} ? "%$self->{limit}" : '');
    my $s = $self->{search};
    # --no-requeue: a task lost with its node runs again from its covered
    # prefix, submitted here, not from its start by Slurm.
    my @command = ('sbatch', '--parsable', '--no-requeue', "--array=$array", "--job-name=$self->{name}", '--output=/dev/null',
                   "--chdir=$sub", (%exclude ? ('--exclude=' . join(',', sort keys %exclude)) : ()),
                   @{$self->{sbatch_options}}, "$sub/task.sh", $sub, $s->{prefix}, $s->{target}, $s->{report_every});
    open(my $p, '-|', @command) or return undef;
    my $out = do { local $/; <$p> } // '';
    close($p);
    my ($job) = $out =~ /\A([0-9]+)/;
    return undef unless $? == 0 && defined $job;
    open(my $j, '>>', "$self->{dir}/jobs") or die "velmoth-parallel: $self->{dir}/jobs: $!\n";
    print $j "$job\n";
    close($j);
    $self->{live}{"${job}_$_"} = $_ for @shards;
    delete @{$self->{last_status}}{@shards};    # what the new runs say counts, not the old
    delete @{$self->{last_node}}{@shards};
    $self->{sub_of}{$job} = $sub;
    return $job;
}

# What the tasks of earlier runs wrote (a detached array's answers among
# them), handed to HANDLERS (ended, reached, message) before anything is
# submitted; the run then reads on from there.
sub import_recorded {
    my ($self, %h) = @_;
    $self->{parser} = Velmoth::Parallel::JobLines->new(scalar @{$self->{plan}}, \%h);
    $self->read_lines;
}

# Reads what every task wrote since the last look.
sub read_lines {
    my ($self) = @_;
    for my $file (glob("$self->{dir}/[0-9]*/lines/*")) {
        open(my $f, '<', $file) or next;
        seek($f, $self->{offsets}{$file} // 0, 0);
        my $chunk = do { local $/; <$f> } // '';
        close($f);
        next if $chunk eq '';
        $self->{offsets}{$file} = ($self->{offsets}{$file} // 0) + length $chunk;
        my ($job, $task, $restart, $node) = $file =~ m{/([0-9]+)\.([0-9]+)\.([0-9]+)\.([^/]*)\z};
        $self->{bufs}{$file} .= $chunk;
        while ($self->{bufs}{$file} =~ s/\A([^\n]*)\n//) {
            my ($i, $kind) = $self->{parser}->line($1);
            next unless defined $kind;
            $self->{last_node}{$i} = $node;    # where the shard's latest run is
            next unless $kind eq 'ended';
            ++$self->{reported};
            $self->{ended}{"${job}_$task"} = 1;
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
sub attempts { my ($self) = @_; return %{$self->{attempts} // {}} }
sub counts { my ($self) = @_; return %{$self->{counts} // {pending => 0, running => 0}} }

# Runs until every shard has an answer, one is FOUND, no task is left, or a
# stop. HANDLERS as for the GNU parallel runner, plus answered(shard) for
# whether the caller holds an answer for a shard and submitted(job ids).
# ATTACH: job ids of an earlier run's array to follow instead of submitting
# anew.
sub run {
    my ($self, %h) = @_;
    my %lines = (%h, ended => sub {
        my ($i, $st, $answer) = @_;
        $self->{last_status}{$i} = $st;
        if ($st == 0 && $answer =~ /\AFOUND /) { $self->{found} = 1; $self->cancel_others }
        $h{ended}->(@_);
    });
    $self->{parser} = Velmoth::Parallel::JobLines->new(scalar @{$self->{plan}}, \%lines);
    my @attach = @{$self->{attach} // []};
    if (@attach) {
        my $alive = $self->alive(@attach) // {};
        for my $id (keys %$alive) { my ($job, $i) = split /_/, $id; $self->{live}{$id} = $i }
        # Shards that no live task of those arrays has run as a new array.
        my %has = map { $_ => 1 } values %{$self->{live}};
        my @rest = grep { !$has{$_} } map { $_->[0] } @{$self->{pending}};
        $self->{resubmit}{$_} = 1 for @rest;
    } elsif (!defined $self->submit(map { $_->[0] } @{$self->{pending}})) {
        return 255;    # nothing was submitted: sbatch said why
    }
    $h{submitted}->($self->recorded_jobs) if $h{submitted};
    my $next_squeue = time + 1;
    while (1) {
        $self->read_lines;
        $h{tick}->();
        last if $self->{found};
        if (time >= $next_squeue) {
            $next_squeue = time + $SQUEUE_EVERY;
            my %jobs = map { (split /_/)[0] => 1 } keys %{$self->{live}};
            my $alive = $self->alive(keys %jobs);
            if ($alive) {
                my %counts = (pending => 0, running => 0);
                for my $id (keys %{$self->{live}}) {
                    if (my $a = $alive->{$id}) {
                        delete $self->{missing}{$id};
                        ++$counts{$a->[0] eq 'PENDING' ? 'pending' : 'running'};
                        next;
                    }
                    # Gone: give its last words a few looks to arrive.
                    next if ++$self->{missing}{$id} < $GONE_AFTER && !$self->{ended}{$id};
                    my $i = delete $self->{live}{$id};
                    delete $self->{missing}{$id};
                    $self->retry_if_needed($i, $id, \%h);
                }
                $self->{counts} = \%counts;
            }
            last if !%{$self->{live}} && !$self->{resubmit};
            # Refused (the controller unreachable for a while, say): again at
            # the next look, saying so once.
            if (my $again = delete $self->{resubmit}) {
                if (defined $self->submit(sort { $a <=> $b } keys %$again)) {
                    $self->{refused} = 0;
                } else {
                    $self->{resubmit} = $again;
                    $h{message}->("velmoth-parallel: sbatch did not submit the shards to run again; trying again\n")
                        unless $self->{refused}++;
                }
            }
        }
        last if $self->{stopping} && !%{$self->{live}};
        sleep $POLL;
    }
    $self->read_lines;
    return 0;
}

# Task ID of shard I is gone: unless it answered (or a stop was asked for),
# its shard runs again.
sub retry_if_needed {
    my ($self, $i, $id, $h) = @_;
    return if $h->{answered}->($i) || $self->{stopping};
    my $st = $self->{last_status}{$i};
    my $node = $self->{last_node}{$i} // '';
    if (defined $st && ($st == 128 + 15 || $st == 128 + 2)) {
        $self->{resubmit}{$i} = 1;    # stopped by Slurm: go on from the covered prefix
        return;
    }
    push @{$self->{attempts}{$i}}, [$node eq '' ? '?' : $node, $st // 255];
    $self->{failed_on}{$i}{$node} = 1 if $node ne '';
    $self->{resubmit}{$i} = 1 if @{$self->{attempts}{$i}} < $self->{tries};
}

1;
