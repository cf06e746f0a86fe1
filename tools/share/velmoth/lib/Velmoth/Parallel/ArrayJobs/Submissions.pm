package Velmoth::Parallel::ArrayJobs::Submissions;
# What a job-array search keeps on disk of its arrays, in a directory of
# the state directory (which every node sees) named for the scheduler
# (DIR/slurm):
#   jobs                 a line "JOB N" for each array submitted, in order
#                        (JOB as the scheduler named it: any text without
#                        white space)
#   cancelled            a line "JOB" for each array --cancel ended
#   N/                   submission N: task.sh, the script submitted
#                        (the scheduler's task script, with the text of
#                        array_task.sh and job.sh in it: the scheduler keeps
#                        what it was given, and nothing a task runs is read
#                        from here); ranges, line T+1 the shards of task T
#                        ("SHARD:START:COUNT" each); lines/, a file per task
#                        run (JOB.TASK.RESTART.NODE) with the job script's
#                        lines; errors/, each task's standard error
# One writer per file: no two hosts ever append to one (appends from
# several hosts are not atomic over NFS).
use strict;
use warnings;
use File::Path qw(remove_tree);
use Velmoth::Parallel::Command qw(shell_quote);
use Velmoth::Parallel::Plan qw(rest_of);

sub slurp { my ($p) = @_; open(my $f, '<', $p) or return undef; local $/; return <$f> }

# A task's id, JOB_TASK, as (JOB, TASK): JOB is the scheduler's own id,
# whatever it holds ("_" included), TASK counted from 0.
sub task_of { my ($id) = @_; return $id =~ /\A(.*)_([0-9]+)\z/s ? ($1, $2) : ($id, undef) }

# LINES appended to FILE; dies saying why where they cannot be.
sub append_lines {
    my ($file, @lines) = @_;
    my $f;
    open($f, '>>', $file) && (print $f map { "$_\n" } @lines) && close($f)
        or die "velmoth-parallel: cannot write $file: $!\n";
}

# The names under DIR, without . and ..
sub entries {
    my ($dir) = @_;
    opendir(my $d, $dir) or return ();
    my @names = grep { $_ ne '.' && $_ ne '..' } readdir($d);
    closedir($d);
    return @names;
}

# DIR: the scheduler's directory in the state; SHARE: where the job
# scripts are; PLAN: the search's shards; TASK_SCRIPT: the text of the
# scheduler's task script, which runs the array task script's text in
# VELMOTH_PARALLEL_ARRAY_TASK; ERRORS_OF: the name of task ID's file in
# errors/, given ID (JOB_TASK).
sub new {
    my ($class, %a) = @_;
    return bless {%a, sub_of => {}, task_shards => {}, offsets => {}, bufs => {}}, $class;
}

sub dir { return $_[0]{dir} }

# The array jobs recorded as submitted, in order.
sub recorded_jobs {
    my ($self) = @_;
    my @jobs;
    for (split /\n/, slurp("$self->{dir}/jobs") // '') {
        my ($job, $sub) = /\A(\S+)(?: ([0-9]+))?\z/ or next;
        if (defined $sub) { $self->{sub_of}{$job} = $sub; $self->{job_of}{$sub} = $job }
        push @jobs, $job;
    }
    return @jobs;
}

# Arrays JOBS were cancelled (the scheduler took the cancel, or has them no
# more): no other run need ask the scheduler about them.
sub record_cancelled {
    my ($self, @jobs) = @_;
    append_lines("$self->{dir}/cancelled", @jobs);
}

# The recorded arrays that were not cancelled.
sub uncancelled_jobs {
    my ($self) = @_;
    my %gone = map { /\A(\S+)\z/ ? ($1 => 1) : () } split /\n/, slurp("$self->{dir}/cancelled") // '';
    return grep { !$gone{$_} } $self->recorded_jobs;
}

# The submission that array JOB came from (undef for an array of an older
# version, which kept none).
sub sub_of { my ($self, $job) = @_; return $self->{sub_of}{$job} }

# Every submission on disk, by number.
sub numbers { my ($self) = @_; return grep { /\A[0-9]+\z/ } entries($self->{dir}) }

# A new submission of TASKS (lists of shard numbers), each shard from its
# covered prefix (COVERED: shard => nonces): (N, its directory), or (undef,
# why) with nothing left behind.
sub make {
    my ($self, $covered, @tasks) = @_;
    my $made_dir = !-d $self->{dir};
    mkdir $self->{dir};
    my $n = 1;
    for ($self->numbers) { $n = $_ + 1 if $_ >= $n }
    my $sub = "$self->{dir}/$n";
    my $gone = sub {
        remove_tree($sub);
        rmdir($self->{dir}) if $made_dir;
        return (undef, join('', @_));
    };
    mkdir($sub) && mkdir("$sub/lines") && mkdir("$sub/errors") or return $gone->("cannot make $sub: $!\n");
    my $script = eval { $self->task_script_text };
    return $gone->($@) unless defined $script;
    my $t;
    open($t, '>', "$sub/task.sh") && (print $t $script) && close($t) && chmod(0700, "$sub/task.sh")
        or return $gone->("cannot write $sub/task.sh: $!\n");
    open(my $r, '>', "$sub/ranges") or return $gone->("cannot write $sub/ranges: $!\n");
    my $why;
    for my $task (@tasks) {
        print $r join(' ', map {
            my ($start, $count) = rest_of($self->{plan}->shard($_), $covered->{$_});
            "$_:$start:$count"
        } @$task), "\n" or $why //= "$!";
    }
    # Closed whatever happened: on a full filesystem the close fails too.
    close($r) or $why //= "$!";
    return $gone->("cannot write $sub/ranges: $why\n") if defined $why;
    $self->{task_shards}{$n} = [@tasks];
    $self->{made_dir}{$n} = $made_dir;
    return ($n, $sub);
}

# The script a submission's tasks run: the scheduler's task script, after
# the texts of the array task and job scripts, which it runs with sh -c.
sub task_script_text {
    my ($self) = @_;
    my $text = sub {
        my $path = "$self->{share}/$_[0]";
        return slurp($path) // die "$path: $!\n";
    };
    my ($shebang, $own) = $self->{task_script} =~ /\A(#![^\n]*\n)(.*)\z/s;
    return $shebang
        . 'VELMOTH_PARALLEL_ARRAY_TASK=' . shell_quote($text->('array_task.sh')) . "\n"
        . 'VELMOTH_PARALLEL_JOB_SCRIPT=' . shell_quote($text->('job.sh')) . "\n"
        . "export VELMOTH_PARALLEL_JOB_SCRIPT\n"
        . $own;
}

# Submission N, made but not submitted, goes.
sub discard {
    my ($self, $n) = @_;
    remove_tree("$self->{dir}/$n");
    rmdir($self->{dir}) if $self->{made_dir}{$n};
    delete $self->{task_shards}{$n};
}

# Array JOB was submitted from submission N. Dies if that cannot be kept.
sub record {
    my ($self, $job, $n) = @_;
    die "velmoth-parallel: the scheduler named its job \"$job\", which is no id\n" unless $job =~ /\A\S+\z/;
    append_lines("$self->{dir}/jobs", "$job $n");
    $self->{sub_of}{$job} = $n;
    $self->{job_of}{$n} = $job;
}

# Arrays JOBS (cancelled before they ran) are forgotten, with their
# submissions; the directory goes when nothing is left.
sub forget {
    my ($self, @jobs) = @_;
    my %gone = map { $_ => 1 } @jobs;
    my @kept = grep { !$gone{$_} } $self->recorded_jobs;
    remove_tree("$self->{dir}/$self->{sub_of}{$_}") for grep { defined $self->{sub_of}{$_} } @jobs;
    if (@kept) {
        open(my $j, '>', "$self->{dir}/jobs") or die "velmoth-parallel: cannot write $self->{dir}/jobs: $!\n";
        print $j map { "$_" . (defined $self->{sub_of}{$_} ? " $self->{sub_of}{$_}" : '') . "\n" } @kept;
        close($j);
    } else {
        unlink("$self->{dir}/jobs");
        rmdir($self->{dir});
    }
}

# The shards of task TASK of array JOB, from its submission's records (an
# array of an older version has one task per shard, its index the shard's).
sub shards_of_task {
    my ($self, $job, $task) = @_;
    my $sub = $self->{sub_of}{$job};
    return ($task) unless defined $sub;
    my $tasks = $self->{task_shards}{$sub} //=
        [map { [map { (split /:/)[0] } split / /] } split /\n/, slurp("$self->{dir}/$sub/ranges") // ''];
    return @{$tasks->[$task] // []};
}

# The whole lines the task runs of submissions ACTIVE (N => 1) wrote since
# the last look, handed to EACH(job, task, node, lines...) a file at a
# time; a file is read only when it has grown.
sub new_lines {
    my ($self, $active, $each) = @_;
    for my $sub (sort { $a <=> $b } keys %$active) {
        my $dir = "$self->{dir}/$sub/lines";
        for my $name (sort(entries($dir))) {
            my $file = "$dir/$name";
            my $size = -s $file // 0;
            next if $size <= ($self->{offsets}{$file} // 0);
            open(my $f, '<', $file) or next;
            seek($f, $self->{offsets}{$file} // 0, 0);
            my $chunk = do { local $/; <$f> } // '';
            close($f);
            next if $chunk eq '';
            $self->{offsets}{$file} = ($self->{offsets}{$file} // 0) + length $chunk;
            my ($key, $task, $restart, $node) = $name =~ /\A([^.]+)\.([0-9]+)\.([0-9]+)\.(.*)\z/ or next;
            # The run is of its submission's job (an array of an older
            # version, which kept no submission number: the key is its id).
            my $job = $self->{job_of}{$sub} // $key;
            my $text = ($self->{bufs}{$file} // '') . $chunk;
            my $end = rindex($text, "\n") + 1;
            if ($end < length $text) { $self->{bufs}{$file} = substr($text, $end) } else { delete $self->{bufs}{$file} }
            $each->($job, $task, $node, split(/\n/, substr($text, 0, $end))) if $end > 0;
        }
    }
}

# Whether a task of any submission has written a hit ("SHARD ended 0
# FOUND NONCE").
sub found_any {
    my ($self) = @_;
    for my $sub ($self->numbers) {
        my $dir = "$self->{dir}/$sub/lines";
        for my $name (entries($dir)) {
            return 1 if (slurp("$dir/$name") // '') =~ /^[0-9]+ ended 0 FOUND [0-9]/m;
        }
    }
    return 0;
}

# The last line that task ID (JOB_TASK) wrote on standard error, if any,
# with its control characters shown.
sub task_said {
    my ($self, $id) = @_;
    my $sub = $self->{sub_of}{(task_of($id))[0]} // return undef;
    my $name = $self->{errors_of} ? $self->{errors_of}->($id) : $id;
    my $text = slurp("$self->{dir}/$sub/errors/$name") // return undef;
    my ($last) = reverse grep { /\S/ } split /\n/, $text;
    return undef unless defined $last;
    $last = substr($last, 0, 300) . '...' if length $last > 300;
    return $last =~ s/([\x00-\x1f\x7f])/sprintf('\\x%02x', ord $1)/ger;
}

1;
