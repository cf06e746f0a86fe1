# The lines between the jobs and velmoth-parallel: read as defined, and
# velmoth's real output, through the real job script, read back as what it
# says (how far a shard got, its end).
use strict;
use warnings;
use Test::More;
use FindBin qw($Bin);
use File::Temp ();
use POSIX ();
use Time::HiRes qw(time sleep);
use Velmoth::Parallel::JobLines;
use Velmoth::Parallel::Protocol qw(job_line job_done velmoth_report velmoth_missing);

my $SHARE = "$Bin/../../tools/share/velmoth";

for my $case (['3 started', [3, 'started', '']], ['3 said velmoth: progress next=5 covered=5 tried=5', [3, 'said', 'velmoth: progress next=5 covered=5 tried=5']],
              ['12 ended 0 FOUND 42', [12, 'ended', 0, 'FOUND 42']], ['0 ended 0 NONE', [0, 'ended', 0, 'NONE']],
              ['0 ended 143 ', [0, 'ended', 143, '']], ['0 ended 1', [0, 'ended', 1, '']],
              ['0 ended x', []], ['x started', []], ['0 begun', []], ['velmoth-parallel-job done', []]) {
    my ($line, $want) = @$case;
    is_deeply([job_line($line)], $want, "job_line('$line')");
}
ok(job_done('velmoth-parallel-job done') && !job_done('velmoth-parallel-job done '), 'the last line, exactly');
for my $case (['velmoth: progress next=1500 covered=500 tried=500', ['progress', 1500]],
              ['velmoth: interrupted: no hit in nonces 1000 to 1499 (500 of 1000 tried); to go on, run:', ['interrupted', 1500]],
              ['velmoth: interrupted: no hit in nonces 18446744073709551610 to 18446744073709551615 (6 of 9 tried); to go on, run:',
               ['interrupted', 0]],
              ['velmoth: interrupted before any nonce was tried; to go on, run:', ['interrupted', undef]],
              ['velmoth: progress next=12', []], ['bad hex', []]) {
    my ($text, $want) = @$case;
    is_deeply([velmoth_report($text)], $want, "velmoth_report('$text')");
}
for my $case (['sh: 1: velmoth: not found', 1], ['/bin/sh: velmoth: command not found', 1], ['velmoth: not found', 1],
              ['job.sh: 63: /x/velmoth: not found', 1], ['myvelmoth: not found', 0], ['velmoth: not found here', 0]) {
    my ($text, $want) = @$case;
    is(velmoth_missing($text) ? 1 : 0, $want, "velmoth_missing('$text')");
}

# The reader: reports become covered prefixes, the command after an
# interrupt report is no message, anything else velmoth said is one.
{
    my @calls;
    my $p = Velmoth::Parallel::JobLines->new(3, {ended => sub { push @calls, ['ended', @_] },
                                                  reached => sub { push @calls, ['reached', @_] },
                                                  message => sub { push @calls, ['message', @_] }});
    $p->line($_) for '1 started', '1 said velmoth: progress next=1200 covered=200 tried=200', '1 said bad hex',
        '1 said velmoth: interrupted: no hit in nonces 1000 to 1399 (400 of 1000 tried); to go on, run:',
        '1 said velmoth 00 ff 1400 600 1', '1 ended 130 ', '7 ended 0 NONE';
    is_deeply(\@calls, [['reached', 1, 1200], ['message', "bad hex\n"], ['reached', 1, 1400], ['ended', 1, 130, '']],
              'the reader: reports, a message, the interrupt without its command, the end; no shard past the plan');
}

# velmoth itself, through job.sh, read back: a shard that answers, and one
# stopped as parallel stops a job (TERM to its process group) after its
# first progress report.
SKIP: {
    my $velmoth = $ENV{VELMOTH_EXE};
    skip 'VELMOTH_EXE (the velmoth under test) is not set', 6 unless defined $velmoth && -x $velmoth;
    my $err_file = File::Temp::tempdir(CLEANUP => 1) . '/err';
    my $slurp = sub { open(my $f, '<', $_[0]) or return ''; local $/; return <$f> // '' };
    my $run = sub {
        my ($start, $count, $stop) = @_;
        pipe(my $r, my $w) or die;
        my $pid = fork() // die;
        if ($pid == 0) {
            POSIX::setsid();
            close($r);
            open(STDOUT, '>&', $w);
            open(STDERR, '>', "$err_file.$start");
            delete @ENV{qw(VELMOTH_PARALLEL_WATCH VELMOTH_PARALLEL_HOST VELMOTH_PARALLEL_LINES VELMOTH_PARALLEL_GROUPS)};
            exec('sh', "$SHARE/job.sh", '00', '0' x 64, '1', '1', "0:$start:$count", $velmoth) or POSIX::_exit(127);
        }
        close($w);
        my (@reached, @ended, @said);
        my $p = Velmoth::Parallel::JobLines->new(1, {ended => sub { push @ended, [@_[1, 2]] },
                                                      reached => sub { push @reached, $_[1] },
                                                      message => sub { push @said, @_ }});
        my $until = time + 60;
        my $done = 0;
        while (my $line = <$r>) {
            chomp $line;
            $done = 1 if job_done($line);
            $p->line($line);
            if ($stop && @reached == 1 && !$stop->{sent}++) { kill 'TERM', -$pid }
            last if time > $until;
        }
        waitpid($pid, 0);
        return {reached => \@reached, ended => \@ended, said => \@said, done => $done, status => $? >> 8,
                err => $slurp->("$err_file.$start")};
    };
    my $answered = $run->(0, 1000);
    is_deeply($answered->{ended}, [[0, 'NONE']], 'a short shard: NONE, status 0');
    ok($answered->{done} && $answered->{status} == 0, 'and the job says it is done');
    my $big = '18446744073709551615';
    my $stopped = $run->(5, $big, {});
    ok(@{$stopped->{reached}} == 2 && $stopped->{reached}[0] > 5 && $stopped->{reached}[1] >= $stopped->{reached}[0],
       'stopped: a progress report, then the interrupt report, further on') or diag explain $stopped;
    is(scalar(@{$stopped->{ended}}), 1, 'stopped: one end');
    is($stopped->{ended}[0][0], 128 + 15, 'stopped: by TERM');
    is_deeply($stopped->{said}, [], 'stopped: nothing else said (not the command that goes on)');
    is($stopped->{err}, '', "stopped: nothing on the job's standard error (not the shell's word of the stop)");
}

done_testing;
