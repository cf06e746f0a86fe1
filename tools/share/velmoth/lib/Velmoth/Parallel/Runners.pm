package Velmoth::Parallel::Runners;
# Which runner a search gets (GNU parallel's job slots and ssh hosts, or
# with --slurm a Slurm cluster), made from the command line, and the
# figures runners size their work by. A new engine is a module that
# implements Velmoth::Parallel::Runner and one line here.
use strict;
use warnings;
use Exporter qw(import);
use Digest::MD5 qw(md5_hex);
use Velmoth::Parallel::GnuParallel;
use Velmoth::Parallel::Slurm;

our @EXPORT_OK = qw(for_search);

our $REPORT_EVERY = 2;    # seconds between a job's reports of how far it got
# Measured start-up cost of one shard: a process on a local slot, or an ssh
# login and the remote shell on a host. A shard should run ten times that.
our $START_LOCAL  = 0.05;
our $START_REMOTE = 1.0;
our $START_SLURM  = 2.0;     # a task's start on a node, and its turn in the queue, about
# Within a job or task, each shard starts a velmoth of its own: 3 to 6 ms
# measured on an idle machine, more on a busy one.
our $START_SHARD  = 0.005;
our $ASSUMED_RATE = 30e6;    # candidates per second per job, for that warning and for grouping
our $REMOTE_GROUP = 200;     # shards one remote job runs at most

# The runner for the search in O (the parsed command line), not yet given
# its shards (its begin does that). CONTEXT: plan, share (where the job
# scripts are), identity (the search's, as the state has it).
sub for_search {
    my ($o, %c) = @_;
    my %common = (o => $o, plan => $c{plan}, share => $c{share}, tries => $o->{tries}, rate => $ASSUMED_RATE,
                  report_every => $REPORT_EVERY, start_shard => $START_SHARD);
    return Velmoth::Parallel::Slurm->new(
        %common, state_dir => $o->{state}, sbatch_options => $o->{sbatch_options},
        limit => $o->{limit}, name => 'vm' . substr(md5_hex($c{identity}), 0, 6), startup => $START_SLURM,
        search => {prefix => $o->{prefix}, target => $o->{target}, report_every => $REPORT_EVERY}) if $o->{slurm};
    return Velmoth::Parallel::GnuParallel->new(
        %common, shards => $c{plan}->n, ssh => $o->{ssh}, parallel_options => $o->{parallel_options},
        hosts => $o->{hosts}, start_local => $START_LOCAL, start_remote => $START_REMOTE,
        remote_group => $REMOTE_GROUP);
}

1;
