package Velmoth::Parallel::GnuParallel;
# Runs a search's shards as GNU parallel jobs, on local job slots or remote
# hosts, and hands what the jobs say to the caller as it arrives: answers,
# covered prefixes, velmoth's own messages. Failed runs (ssh lost, velmoth
# missing or crashed) are tried again by parallel, on another host.
=head1 NAME

Velmoth::Parallel::GnuParallel - velmoth-parallel's runner for GNU parallel's job slots and ssh hosts

=head1 DESCRIPTION

The default L<Velmoth::Parallel::Runner> (no option chooses it): one GNU
parallel process runs the shards as jobs, on this machine's job slots or
on the hosts of C<-S>/C<--sshloginfile> (read and checked by
L<Velmoth::Parallel::GnuParallel::CommandLine>). Each job is the job
script's text, after a line that sets its settings from parallel's
variables; remote jobs go through the ssh wrapper (C<ssh.sh>), which
readies each host before its first job (C<host_ready.sh>: the check of its
velmoth, or the copy of C<--copy>) and records what became of every run in
the run's directory, which L<Velmoth::Parallel::GnuParallel::Hosts> reads.
parallel itself retries a failed job, on another host where there is one.

Besides the interface's methods it implements C<remove_copies>,
C<at_exit> and C<clean_up>.

=head2 What a run keeps

Given by C<new>: C<o>, C<plan>, C<share>, C<tries>, C<shards>, C<hosts>,
C<ssh>, C<parallel_options>, C<rate>, C<report_every>, C<start_local>,
C<start_remote>, C<start_shard>, C<remote_group>. C<begin> adds C<remote>
(whether any host is), C<jobs> (the shards of each job), C<velmoth> (this
machine's, C<{path, sum, copy}>), C<search>, C<run_dir>, C<parallel_tmp>
(with C<-M>), C<ssh_wrapper>, C<host_records>, C<lines> and
C<remote_lines> (the files the jobs' lines reach).

While it runs: C<child> (parallel, a L<Velmoth::Parallel::Supervised>) and
C<pid> (its pid), C<handlers>, C<message> and C<parser>,
C<lines_buf> and C<remote_buf> (partial lines), C<running> (local jobs
mid-shard), C<reported> (lines read), C<velmoth_end> (what velmoth said
at each failed run's end), C<skip_notice>, C<parallel_could_not_write>,
C<stopping> and C<last_term>, C<attempts_at_end> and C<copies_removed>.

=cut

use strict;
use warnings;
use parent 'Velmoth::Parallel::Runner';
use File::Copy qw(copy);
use File::Path qw(remove_tree);
use IO::Handle;
use Velmoth::Parallel::GnuParallel::CommandLine qw(parallel_options is_local);
use Velmoth::Parallel::GnuParallel::Hosts;
use Velmoth::Parallel::Plan qw(group_size);
use Velmoth::Parallel::Report qw(failure_reason);
use Velmoth::Parallel::RunDir;
use Velmoth::Parallel::Supervised;
use Velmoth::Parallel::Command qw(on_path shell_quote);
use POSIX ();
use Time::HiRes qw(time);

# ssh defaults: a host that does not answer within ConnectTimeout, or stops
# answering keep-alives for ServerAliveInterval * ServerAliveCountMax
# seconds, fails its job, which then goes to another host. Options in the
# user's own ssh command come first, and ssh takes the first value it sees.
my @SSH_DEFAULTS = ('-o', 'ConnectTimeout=10', '-o', 'ServerAliveInterval=5', '-o', 'ServerAliveCountMax=2',
                    '-o', 'BatchMode=yes');
my $GIVE_UP_AFTER = 2;    # connection failures in a row before a host gets no more shards
# parallel stops a job with TERM; velmoth then reports how far it got, which
# takes it milliseconds. A second TERM would end it before it could.
my $TERM_SEQUENCE = 'TERM,2000,KILL,25';
my $LAST_WORDS = 3;    # seconds to wait for them after parallel ends
my $PIPES_AFTER_EXIT = 5;    # seconds its pipes are read for at most once parallel has exited
# Measured start-up cost of one job: a process on a local slot, or an ssh
# login and the remote shell on a host. A job should run ten times that.
our $START_LOCAL  = 0.05;
our $START_REMOTE = 1.0;
our $REMOTE_GROUP = 200;     # shards one remote job runs at most

# --- what it declares (Velmoth::Parallel::Runner): the default runner.
sub usage_lines {
    return ('[--state DIR] [--tries N] [--ssh COMMAND] [--copy[=VELMOTH]] PREFIX_HEX TARGET_HEX START COUNT SHARDS '
            . '[PARALLEL_OPTION...]');
}
sub described { return "as GNU parallel jobs on this machine's job slots or on ssh hosts (-S, --sshlogin)" }
sub own_options { return ({name => 'ssh', value => 1, shown => '--ssh COMMAND', help => 'the ssh command for remote hosts'}) }

sub engine_arguments {
    my ($class, $o, @words) = @_;
    parallel_options($o, @words);
    # Every host may fail a shard once before the last try.
    my $hosts = @{$o->{hosts}};
    $o->{tries} //= $hosts + 1 > 3 ? $hosts + 1 : 3;
    $o->{ssh} //= $ENV{PARALLEL_SSH} // 'ssh';
}

sub for_command_line {
    my ($class, $o, %common) = @_;
    return $class->new(%common, shards => $common{plan}->n, ssh => $o->{ssh},
                       parallel_options => $o->{parallel_options}, hosts => $o->{hosts},
                       start_local => $START_LOCAL, start_remote => $START_REMOTE, remote_group => $REMOTE_GROUP);
}

sub slurp {
    my ($path) = @_;
    open(my $f, '<', $path) or die "velmoth-parallel: $path: $!\n";
    local $/;
    return <$f>;
}

# O: the command line; PLAN; SHARE: where the job and ssh scripts are;
# HOSTS: the sshlogins, as given; SSH, PARALLEL_OPTIONS, TRIES, SHARDS; RATE
# (candidates per second a job is assumed to search), REPORT_EVERY,
# START_LOCAL, START_REMOTE (a shard's start-up cost, seconds),
# REMOTE_GROUP (shards a remote job runs at most). begin adds JOBS (the
# shards of each job), VELMOTH (the local velmoth, {path, sum, copy}, or
# undef), SEARCH, REMOTE and RUN_DIR (a private directory for this run).
sub new {
    my ($class, %a) = @_;
    return bless {%a, stopping => 0, last_term => 0, reported => 0, running => {}, lines_buf => ''}, $class;
}

# The shards left: in jobs of one or more (tiny shards run several each:
# parallel's own cost per job, about 40 ms of a local slot here, a login
# over ssh, would otherwise be most of the search), with the velmoth the
# hosts need, and this run's directory.
sub begin {
    my ($self, $left) = @_;
    my @jobs = @$left;
    my $o = $self->{o};
    return {status => 1, discard => 1, say => 'GNU parallel runs the shards on job slots and ssh hosts, and there is no '
            . 'parallel on the PATH: install it (Debian and Ubuntu: apt-get install parallel), or run with --slurm'}
        unless on_path('parallel');
    my @hosts = @{$self->{hosts}};
    my $remote = grep { !is_local($_) } @hosts;
    $self->{remote} = $remote;
    # Local jobs run the velmoth on this PATH: where it has none, no job
    # could answer a shard, which is found here rather than after all lost.
    return {status => 1, discard => 1, say => 'velmoth not found on the PATH here, where the jobs run: install it, '
            . 'or add its directory to the PATH; nothing was run'}
        unless $remote || defined $o->{copy} || on_path('velmoth');

    # Threads per job: VELMOTH_PARALLEL_THREADS (checked with the command
    # line), else each host's processor count (asked once here when every
    # slot is local).
    my $threads = $ENV{VELMOTH_PARALLEL_THREADS} // '';
    my $cores = (`nproc 2>/dev/null` // '') =~ /\A([0-9]+)/ ? $1 : '';
    $threads = $cores if $threads eq '' && !$remote;

    # A local job's retry skips the shards that answered; a remote one's
    # repeats them, so remote jobs take at most remote_group (their list
    # travels on the job's command line).
    my $slots = $o->{slots} // ($remote ? 1 : $cores || 1);
    $slots *= @hosts if $remote;
    my $startup = $remote ? $self->{start_remote} : $self->{start_local};
    my $per_job = group_size($self->{plan}->shard(0)->{count} / $self->{rate}, scalar(@jobs), $slots, $startup);
    $per_job = $self->{remote_group} if $remote && $per_job > $self->{remote_group};
    my $warning = $self->tiny_shards_warning($startup, $slots, $remote ? 'over ssh' : 'locally', $per_job, 'job',
                                             $self->{start_shard});
    $self->say($warning) if defined $warning;
    my @groups;
    push @groups, [splice(@jobs, 0, $per_job)] while @jobs;
    $self->{jobs} = \@groups;

    if ($remote || defined $o->{copy}) {
        my $v = eval { $self->local_velmoth };
        return {status => 2, say => $@ =~ s/\n\z//r, discard => 1} unless defined $v || $@ eq '';
        $self->{velmoth} = $v;
    }
    $self->{search} = {prefix => $o->{prefix}, target => $o->{target}, threads => $threads,
                       report_every => $per_job > 1 ? 0 : $self->{report_every}};
    $self->{run_dir} = Velmoth::Parallel::RunDir::make();
    my $dir = $self->{run_dir};
    $self->{host_records} = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => $dir, hosts => \@hosts);
    # One line per job for parallel: a job of one shard names it; a local
    # job of several names its line in DIR/groups, which it reads itself, so
    # that no command line grows with the shards it runs (a remote job's
    # list, which is kept short, travels with it).
    my ($list, $groups, $n) = ('', '', 0);
    for my $job (@{$self->{jobs}}) {
        my $text = join(' ', map { join(':', @$_) } @$job);
        if (@$job == 1 || $self->{remote}) { $list .= "$text\n"; next }
        $groups .= "$text\n";
        $list .= '@' . ++$n . "\n";
    }
    Velmoth::Parallel::RunDir::write_file("$dir/groups", $groups);
    Velmoth::Parallel::RunDir::write_file("$dir/shards", $list);
    # With -M, parallel runs its ssh command itself too, as one word and no
    # shell (its shared connections): the wrapper is then at a plain path,
    # in a directory of the run's own in /tmp, where parallel's control
    # sockets go as well (their paths, handed to a shell unquoted, must be
    # safe there and under a socket name's 108 bytes, whatever TMPDIR holds).
    my $wrapper_dir = $dir;
    if (grep { /\A(?:-M|--controlmaster)\z/ } @{$self->{parallel_options}}) {
        $wrapper_dir = $self->{parallel_tmp} = Velmoth::Parallel::RunDir::for_parallel();
    }
    $self->{ssh_wrapper} = "$wrapper_dir/ssh";
    copy("$self->{share}/ssh.sh", $self->{ssh_wrapper}) or die "velmoth-parallel: cannot write $self->{ssh_wrapper}: $!\n";
    chmod(0755, $self->{ssh_wrapper});
    copy("$self->{share}/host_ready.sh", "$dir/host_ready") or die "velmoth-parallel: cannot write $dir/host_ready: $!\n";
    mkdir("$dir/$_") for qw(down failures hosts ready copied);
    open(my $lines, '+>', "$dir/lines") or die "velmoth-parallel: $dir/lines: $!\n";
    $self->{lines} = $lines;
    # Remote jobs' lines, which ssh.sh appends here.
    open(my $remote_lines, '+>', "$dir/remote-lines") or die "velmoth-parallel: $dir/remote-lines: $!\n";
    $self->{remote_lines} = $remote_lines;
    $self->{remote_buf} = '';
    return undef;
}

# The job: the job script's text itself (its comment lines left out, since
# parallel handles the command anew for every job), after its arguments.
sub command {
    my ($self) = @_;
    my $s = $self->{search};
    my $script = join('', grep { !/\A\s*#/ } split(/^/m, slurp("$self->{share}/job.sh")));
    # The job script's settings from parallel's: a job on a remote host is
    # watched through its ssh session, and its login names its copy; a
    # local one has them from parallel's environment (see start).
    my $job = 'set -- '
        . join(' ', map { shell_quote($_) } $s->{prefix}, $s->{target}, $s->{threads}, $s->{report_every})
        . ' {}' . ($self->{velmoth} && $self->{velmoth}{copy} ? " copy:$self->{velmoth}{copy}" : '') . "\n"
        . 'case $PARALLEL_SSHLOGIN in "" | :) ;; *) VELMOTH_PARALLEL_WATCH=ssh VELMOTH_PARALLEL_HOST=$PARALLEL_SSHLOGIN ;; esac'
        . "\n" . $script;
    # --line-buffer: what a job says reaches velmoth-parallel as it is said,
    # not when parallel reaps the job, so that a stop loses as little as can be.
    # With -M, parallel's own files in the run's plain directory, unless the
    # user chose a place for them.
    my @tmpdir = $self->{parallel_tmp} && !grep({ /\A--t(?:e)?mpdir(?:=|\z)/ } @{$self->{parallel_options}})
        ? ('--tmpdir', $self->{parallel_tmp}) : ();
    return ('parallel', '--jobs', '1', '--line-buffer', '--termseq', $TERM_SEQUENCE, @tmpdir,
            '--retries', $self->{tries}, @{$self->{parallel_options}}, $job, '::::', "$self->{run_dir}/shards");
}

sub start {
    my ($self) = @_;
    my $me = $$;
    # A Ctrl-C reaches velmoth-parallel, which then stops parallel and its
    # jobs in order; if velmoth-parallel dies (even by SIGKILL), parallel
    # is told to stop, and stops its jobs.
    $self->{child} = Velmoth::Parallel::Supervised->start(command => [$self->command], what => 'parallel', setup => sub {
        # parallel hands PARALLEL_SSH to a shell: quoted, the run directory's
        # path (TMPDIR's) works whatever bytes it holds, and runs nothing. A
        # plain path stays as it is (with -M parallel also runs it as a word).
        my $w = $self->{ssh_wrapper};
        $ENV{PARALLEL_SSH} = $w =~ m{\A[A-Za-z0-9._/+-]+\z} ? $w : shell_quote($w);
        $ENV{PARALLEL_SHELL} //= '/bin/sh';    # the job's shell: the lightest one
        $ENV{VELMOTH_PARALLEL_RUN} = $self->{run_dir};
        $ENV{VELMOTH_PARALLEL_SSH} = $self->{ssh};
        $ENV{VELMOTH_PARALLEL_SSH_OPTIONS} = join(' ', map { shell_quote($_) } @SSH_DEFAULTS);
        $ENV{VELMOTH_PARALLEL_GIVE_UP} = $GIVE_UP_AFTER;
        $ENV{VELMOTH_PARALLEL_LINES} = "$self->{run_dir}/lines";
        # Local jobs stop their velmoth once parallel (this process, after
        # the exec) is gone.
        $ENV{VELMOTH_PARALLEL_WATCH} = "pid:$$";
        delete $ENV{VELMOTH_PARALLEL_HOST};
        $ENV{VELMOTH_PARALLEL_GROUPS} = "$self->{run_dir}/groups";
        # Each remote host is readied before its first job (ssh.sh).
        if ($self->{remote}) {
            my $v = $self->{velmoth} // {};
            $ENV{VELMOTH_PARALLEL_HOST_CHECK} = 1;
            my %tags = map { Velmoth::Parallel::GnuParallel::Hosts::tag($_) => 1 } grep { !is_local($_) } @{$self->{hosts}};
            $ENV{VELMOTH_PARALLEL_HOSTS} = scalar(keys %tags);
            $ENV{VELMOTH_PARALLEL_SOURCE} = $v->{path} // '';
            $ENV{VELMOTH_PARALLEL_SOURCE_SUM} = $v->{sum} // '';
            $ENV{VELMOTH_PARALLEL_COPY} = $v->{copy} // '';
            $ENV{VELMOTH_PARALLEL_PID} = $me;    # what a host's lock on its copy lives as long as
        }
        $ENV{VELMOTH_PARALLEL_VELMOTH} = $self->{velmoth}{path} if $self->{velmoth} && $self->{velmoth}{copy};
    });
    $self->{pid} = $self->{child}->pid;
    # A stop that came before parallel existed.
    kill 'TERM', $self->{pid} if $self->{stopping};
}

# parallel stops its jobs (TERM, then KILL to each job's process group;
# remote jobs end with their connection) and exits. Before parallel is
# started (a Ctrl-C as the run begins), the stop waits for it.
sub stop {
    my ($self) = @_;
    return if $self->{stopping};
    $self->{stopping} = 1;
    $self->{last_term} = time;
    kill 'TERM', $self->{pid} if $self->{pid};
}

# A second signal: everything ends now.
sub kill_now {
    my ($self) = @_;
    kill 'KILL', -$self->{pid} if $self->{pid};
    $self->end_aux_connections;
}

# Removes the copies of velmoth on the hosts, all at once; returns when
# each removal ended or after SECONDS. Said on standard error: those that
# could not be removed.
sub remove_copies {
    my ($self, $seconds) = @_;
    my $v = $self->{velmoth};
    return unless $v && $v->{copy} && !$self->{copies_removed}++;
    my $hosts = $self->{host_records} or return;
    my @tags = $hosts->copied;
    my %pids;
    for my $tag (@tags) {
        my $pid = fork();
        next unless defined $pid;
        if ($pid == 0) {
            $ENV{VELMOTH_PARALLEL_RUN} = $self->{run_dir};
            $ENV{VELMOTH_PARALLEL_SSH} = $self->{ssh};
            $ENV{VELMOTH_PARALLEL_SSH_OPTIONS} = join(' ', map { shell_quote($_) } @SSH_DEFAULTS);
            $ENV{VELMOTH_PARALLEL_COPY} = $v->{copy};
            $ENV{PARALLEL_SSHLOGIN} = $hosts->login_of($tag);
            open(STDIN, '<', '/dev/null');
            open(STDOUT, '>', '/dev/null');
            exec('sh', "$self->{run_dir}/host_ready", 'remove', $tag) or POSIX::_exit(127);
        }
        $pids{$pid} = $tag;
    }
    my $until = time + $seconds;
    while (%pids && time < $until) {
        my $pid = waitpid(-1, POSIX::WNOHANG());
        if ($pid > 0) { delete $pids{$pid}; next }
        last if $pid < 0;
        Time::HiRes::sleep(0.05);
    }
    for my $pid (keys %pids) {
        kill 'TERM', $pid;
        $self->say("velmoth-parallel: the copy of velmoth on " . $hosts->login_of($pids{$pid})
            . " (~/.velmoth-parallel/$v->{copy}-$pids{$pid}) could not be removed: no answer within $seconds s\n");
    }
}

# parallel's own ssh connections outlive it (the masters of -M): end them.
sub end_aux_connections {
    my ($self) = @_;
    open(my $f, '<', "$self->{run_dir}/aux") or return;
    my @pids = grep { /\A[0-9]+\z/ } map { chomp; $_ } <$f>;
    close($f);
    for my $pid (@pids) {
        # Only if it is still the ssh this search started.
        open(my $c, '<', "/proc/$pid/cmdline") or next;
        my $cmd = do { local $/; <$c> };
        close($c);
        kill 'TERM', $pid if defined $cmd && index($cmd, 'ServerAliveInterval') >= 0;
    }
}

# --- what the jobs say, and parallel's own standard error.

# A line a job printed (LOCAL: from the lines file of local jobs).
sub job_line {
    my ($self, $line, $local) = @_;
    my ($i, $kind) = $self->{parser}->line($line) or return;
    return unless defined $kind;
    if ($kind eq 'started') {
        ++$self->{running}{$i} if $local;
    } elsif ($kind eq 'ended') {
        delete $self->{running}{$i} if $local && $self->{running}{$i} && !--$self->{running}{$i};
        ++$self->{reported};
    }
}

# What local jobs appended to the lines file since the last look, and
# remote jobs to theirs.
sub read_local_lines {
    my ($self) = @_;
    while ((sysread($self->{lines}, my $chunk, 1 << 20) // 0) > 0) {
        $self->{lines_buf} .= $chunk;
        while ($self->{lines_buf} =~ s/\A([^\n]*)\n//) { $self->job_line($1, 1) }
    }
    while ((sysread($self->{remote_lines}, my $chunk, 1 << 20) // 0) > 0) {
        $self->{remote_buf} .= $chunk;
        while ($self->{remote_buf} =~ s/\A([^\n]*)\n//) { $self->job_line($1, 0) }
    }
}

# Text without its newline yet that may be the start of a notice's line.
sub may_start_notice {
    my ($text) = @_;
    my $p = 'parallel:';
    return index($text, $p) == 0 || index($p, $text) == 0;
}

# parallel's report of a job that ended the others never reaches the user.
sub stderr_line {
    my ($self, $line) = @_;
    if ($self->{skip_notice}) { $self->{skip_notice} = 0; return }
    if ($line =~ /\Aparallel: This job (?:succeeded|failed):/) { $self->{skip_notice} = 1; return }
    return if $line =~ /\Aparallel: Warning: Could not figure out number of cpus/;
    # ssh's word of a connection that went, or of a host that stopped
    # answering: the host's own line says it.
    return if $line =~ /\A(?:(?:Shared connection|Connection) to \S+ closed(?: by remote host)?|Timeout, server \S+ not responding)\.\r?\n?\z/;
    # parallel could not write its buffer files (a full disk): a failure
    # of this machine, not a refusal of the command line.
    $self->{parallel_could_not_write} = 1 if $line =~ /\Aparallel: Error: Cannot append to buffer file /;
    $self->{handlers}{message}->($line);
}

# Runs until parallel ends; HANDLERS: ended(shard, status, answer),
# reached(shard, next nonce), message(text for standard error), tick() at
# least four times a second. Returns parallel's exit status.
sub run {
    my ($self, %given) = @_;
    # A run that gave no answer that was taken: what its velmoth said, for
    # the shard's lost message (by the job's status: velmoth's, or 1 for an
    # exit 0 without an answer that was taken). The shell's "velmoth: not
    # found" is not passed on: the shard's own lost message says it, once.
    my ($parser, $handlers) = $self->lines_reader(\%given, $self->{shards}, not_taken => sub {
        my ($i, $st, $answer) = @_;
        my $found = $st == 0 && $answer =~ /\AFOUND /;
        $self->{velmoth_end}{$i}{$st == 0 ? 1 : $st} = [$st, $answer, $found ? 'which does not meet the target' : undef];
    });
    $self->{handlers} = $handlers;
    $self->{parser} = $parser;
    $self->start;
    my $err_left = '';
    my $status = $self->{child}->watch(
        out_line => sub { $self->job_line($_[0]) },
        err => sub {
            my ($buf, $final) = @_;
            if ($final) { $err_left = $$buf; return }
            while ($$buf =~ s/\A([^\n]*\n)//) { $self->stderr_line($1) }
            # parallel's --bar and --progress redraw with \r and no newline:
            # pass such text on at once unless it may start a notice.
            if ($$buf ne '' && !may_start_notice($$buf)) {
                $handlers->{message}->($$buf) unless $self->{skip_notice};
                $$buf = '';
            }
        },
        each => sub {
            # parallel ignores TERM until its first job has started: say it again.
            if ($self->{stopping} && time - $self->{last_term} > 2) {
                kill 'TERM', $self->{pid};
                $self->{last_term} = time;
            }
            $self->read_local_lines;
            $handlers->{message}->($_) for $self->{remote} ? $self->{host_records}->news : ();
            $handlers->{tick}->();
        },
        # What parallel leaves behind may hold its pipes open (with -M, a
        # child of its own that outlives it, in its process group; the jobs
        # have groups of their own): once parallel has exited, the jobs'
        # last words have a few seconds to arrive.
        after_exit => $PIPES_AFTER_EXIT);
    $handlers->{message}->($_) for $self->{remote} ? $self->{host_records}->news : ();
    $self->stderr_line($err_left) if $err_left ne '';
    # Stopped local jobs may still be writing their last report.
    my $until = time + $LAST_WORDS;
    while (%{$self->{running}} && time < $until) {
        Time::HiRes::sleep(0.05);
        $self->read_local_lines;
    }
    $self->read_local_lines;
    $self->end_aux_connections;
    $self->say('velmoth-parallel: GNU parallel could not write its files (it says why above), so shards were stopped '
               . 'or never started: make room where it writes (TMPDIR, or give it --tmpdir DIR) and run the same '
               . "command again\n") if $self->{parallel_could_not_write};
    # parallel refused its options (it says why, which was passed on, and
    # exits 255) before any job ran.
    return 'refused' if !$self->{stopping} && $status == 255 && $self->{reported} == 0 && !%{{$self->attempts}}
        && !$self->{parallel_could_not_write};
    return 'done';
}

sub status_words {
    my ($self) = @_;
    my @down = $self->{host_records} ? $self->{host_records}->down : ();
    return sprintf('hosts %d up %d down', @{$self->{hosts}} - @down, scalar(@down));
}

sub place_word { return 'hosts' }

# Remote runs as the ssh log has them; a local job's, from what its
# velmoth said.
sub lost_runs {
    my ($self, $i) = @_;
    my $attempts = $self->{attempts_at_end} //= {$self->attempts};    # the log read once, however many are lost
    my $ends = $self->{velmoth_end}{$i} // {};
    my $hosts = $self->{host_records};
    my @tried = map { [$_->[0], failure_reason($_->[1], $_->[0], $ends->{$_->[1]}, $hosts->why_down($_->[0]))] }
        @{$attempts->{$i} // []};
    @tried = map { [':', failure_reason($_, ':', $ends->{$_})] } sort keys %$ends if !@tried;
    return @tried;
}

# Each shard's remote runs: shard => [[host, status], ...].
sub attempts {
    my ($self) = @_;
    return $self->{host_records} ? $self->{host_records}->attempts($self->{jobs}) : ();
}

sub at_exit { $_[0]->remove_copies(10) }
# A job that parallel stopped without waiting for may still write its last
# line into the run directory as it goes: the directory is tried again for
# a moment rather than left behind with a warning.
sub clean_up {
    my ($self) = @_;
    my $dir = $self->{run_dir};
    return unless defined $dir && -d $dir;
    for (1 .. 20) {
        remove_tree($dir, {error => \my $ignored});
        return unless -d $dir;
        Time::HiRes::sleep(0.1);
    }
    remove_tree($dir);
}


1;
