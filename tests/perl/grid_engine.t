# What the Grid Engine runner reads from qstat, qacct and qconf, with
# stand-ins for them on the PATH that print what Son of Grid Engine 8.1.9
# prints: the tasks it lists (pending ones one by one, a range while they
# are held), a running task on a host the qmaster no longer hears from,
# how ended tasks ended, the cell's limits, and a state that a live array
# uses.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use Velmoth::Parallel::GridEngine;

my $bin = tempdir(CLEANUP => 1);
sub stand_in {
    my ($name, $text) = @_;
    open(my $f, '>', "$bin/$name") or die "$bin/$name: $!";
    print $f "#!/bin/sh\n", $text;
    close($f) or die "$bin/$name: $!";
    chmod 0755, "$bin/$name";
}
local $ENV{PATH} = "$bin:$ENV{PATH}";

sub job {
    my ($n, $state, $queue, $tasks) = @_;
    return "<job_list state=\"x\"><JB_job_number>$n</JB_job_number><JB_name>vmabcdef</JB_name><state>$state</state>"
        . "<queue_name>$queue</queue_name><slots>1</slots><tasks>$tasks</tasks></job_list>\n";
}
sub queue {
    my ($host, $state, @jobs) = @_;
    return "<Queue-List><name>all.q\@$host</name><slots_total>1</slots_total>"
        . (defined $state ? "<state>$state</state>" : '') . join('', @jobs) . "</Queue-List>\n";
}
# qstat -g d -xml prints TASKS; qstat -f -xml prints QUEUES; qdel logs.
sub cell {
    my (%c) = @_;
    stand_in('qstat', "if [ \"\$1\" = -f ]; then cat <<'X'\n<job_info><queue_info>\n$c{queues}</queue_info></job_info>\nX\n"
             . "else cat <<'X'\n<job_info><queue_info>\n$c{tasks}</queue_info></job_info>\nX\nfi\n");
    stand_in('qdel', "echo \"\$*\" >>'$bin/qdel.log'\n");
    unlink("$bin/qdel.log");
}
sub slurp { open(my $f, '<', $_[0]) or return ''; local $/; return scalar(<$f>) // '' }

my $sge = bless {}, 'Velmoth::Parallel::GridEngine';

subtest 'the tasks qstat lists' => sub {
    cell(tasks => job(7, 'r', 'all.q@e1', 1) . job(7, 'qw', '', 3) . job(7, 'Eqw', '', 4) . job(8, 'hqw', '', '1-5:2')
                  . job(9, 'r', 'all.q@e2', 1),
         queues => queue('e1', undef, job(7, 'r', 'all.q@e1', 1)) . queue('e2', undef));
    is_deeply($sge->alive(7, 8),
              {'7_0' => ['RUNNING', 'e1', ''], '7_2' => ['PENDING', '', ''], '7_3' => ['PENDING', '', 'error state'],
               '8_0' => ['PENDING', '', 'held'], '8_2' => ['PENDING', '', 'held'], '8_4' => ['PENDING', '', 'held']},
              'by task, from 0, only of the jobs asked about');
    ok($sge->is_stuck('error state') && !$sge->is_stuck('held'), 'an error state waits for someone; a hold does not');
    is(slurp("$bin/qdel.log"), '', 'nothing is deleted');
};

subtest 'a host the qmaster no longer hears from' => sub {
    # The queue's state, not its running job's (r), says so.
    cell(tasks => job(7, 'r', 'all.q@e1', 1) . job(7, 'r', 'all.q@e2', 2),
         queues => queue('e1', 'au', job(7, 'r', 'all.q@e1', 1)) . queue('e2', undef, job(7, 'r', 'all.q@e2', 2)));
    my @said;
    local $sge->{message} = sub { push @said, @_ };
    is_deeply($sge->alive(7), {'7_1' => ['RUNNING', 'e2', '']}, 'its task is no longer listed');
    is(slurp("$bin/qdel.log"), "-f 7 -t 1\n", 'and is deleted, forced');
    is_deeply(\@said, ["velmoth-parallel: Grid Engine no longer hears from host e1: its running tasks (7_0) are taken "
                       . "as lost with it, and their shards run again on other hosts\n"], 'the host is named');
    $sge->alive(7);
    is(scalar(@said), 1, 'once');
    is_deeply([$sge->usable_node_names], ['e2'], 'the host is not usable');
    is($sge->cluster_cpus, 1, 'nor are its slots counted');
    is_deeply($sge->exclusion(['e2']), [], 'a shard that failed on every usable host may run on any');
    is_deeply($sge->exclusion(['e1']), ['e1'], 'else it excludes the hosts it failed on');
};

subtest 'a shard that failed on two hosts keeps off both' => sub {
    cell(tasks => '', queues => queue('e1', undef) . queue('e2', undef) . queue('e3', undef));
    stand_in('qsub', "for a in \"\$@\"; do printf '%s\\n' \"\$a\"; done >'$bin/qsub.args'\necho 12.1-3:1\n");
    my $exclude = $sge->exclusion(['e1', 'e2']);
    is_deeply($exclude, ['e1', 'e2'], 'e3 is left, so both are excluded');
    my $limited = bless {name => 'vmabcdef', engine_options => [], limit => 1}, 'Velmoth::Parallel::GridEngine';
    my ($job, $err) = $limited->submit_array_job($bin, 3, $exclude, undef, 'x');
    is($job, 12, 'submitted');
    my @args = split /\n/, slurp("$bin/qsub.args");
    my ($l) = map { $args[$_ + 1] } grep { $args[$_] eq '-l' } 0 .. $#args - 1;
    is($l, 'hostname=!e1&!e2', 'neither host, both at once (& where | would take either)');
    my ($tc) = map { $args[$_ + 1] } grep { $args[$_] eq '-tc' } 0 .. $#args - 1;
    is($tc, 1, '--limit 1 is one task at a time');
};

subtest 'how ended tasks ended' => sub {
    stand_in('qacct', <<'SH');
[ "$2" = 7 ] || { echo "error: job id $2 not found" >&2; exit 1; }
cat <<'X'
==============================================================
qname        all.q
hostname     e1
jobnumber    7
taskid       1
failed       37  : qmaster enforced h_rt, h_cpu, or h_vmem limit
exit_status  137                  (Killed)
==============================================================
qname        all.q
hostname     e2
jobnumber    7
taskid       2
failed       0
exit_status  139
X
SH
    is_deeply($sge->ended_records(7),
              {'7_0' => ['e1', 'Grid Engine: failed 37 (qmaster enforced h_rt, h_cpu, or h_vmem limit), exit status 137 (Killed)', 1],
               '7_1' => ['e2', 'Grid Engine: failed 0, exit status 139', ''], },
              'by task: the host, in words, and whether the qmaster stopped it');
    is_deeply($sge->ended_records(8), {}, 'a job qacct does not know has none');
};

subtest "the cell's limits" => sub {
    stand_in('qconf', "printf 'max_aj_instances 2000\\nmax_aj_tasks 5\\nmax_jobs 0\\n'\n");
    is_deeply([$sge->read_limits], [{array => 5, jobs => 20000}], 'max_jobs 0 is no limit');
    stand_in('qconf', "echo 'error: unable to contact qmaster' >&2; exit 1\n");
    my ($limits, $warning) = $sge->read_limits;
    is_deeply($limits, {array => 75000, jobs => 20000}, "else Grid Engine's defaults");
    is($warning, "velmoth-parallel: could not read the cell's limits from qconf (error: unable to contact qmaster); "
       . "assuming max_aj_tasks 75000 and max_jobs 20000\n", 'said once, with why');
    # The Ctrl-C that stops the run stops qconf too: that says nothing of the cell.
    stand_in('qconf', "kill -INT \$\$\n");
    ($limits, $warning) = $sge->read_limits;
    is_deeply([$limits, $warning], [{array => 75000, jobs => 20000}, undef], 'a qconf stopped by a signal: the defaults, unsaid');
};

subtest 'a state that a live array uses' => sub {
    my $state = tempdir(CLEANUP => 1);
    mkdir "$state/sge";
    open(my $f, '>', "$state/sge/jobs") or die;
    print $f "7 1\n";
    close($f);
    cell(tasks => job(7, 'r', 'all.q@e1', 1), queues => queue('e1', undef));
    is(Velmoth::Parallel::GridEngine->state_in_use($state),
       "--state $state belongs to a Grid Engine search of the same shards, whose job array 7 is still queued or "
       . 'running: follow it with the same command and --sge, or end it with --sge --cancel',
       'is refused to another runner while it lives');
    # Asked about another runner's state, a task on a host the qmaster no
    # longer hears from is gone with it: taken, and nothing said.
    cell(tasks => job(7, 'r', 'all.q@e1', 1), queues => queue('e1', 'au', job(7, 'r', 'all.q@e1', 1)));
    my @warned;
    local $SIG{__WARN__} = sub { push @warned, @_ };
    is(Velmoth::Parallel::GridEngine->state_in_use($state), undef, 'its task lost with its host, it is taken');
    is_deeply(\@warned, [], 'saying nothing');
    cell(tasks => '', queues => queue('e1', undef));
    is(Velmoth::Parallel::GridEngine->state_in_use($state), undef, 'and taken once it has ended');
};

done_testing();
