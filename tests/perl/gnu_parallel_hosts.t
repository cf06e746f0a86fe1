# What the GNU parallel runner reads of its ssh hosts from the run
# directory that the job scripts write: which hosts are down and why, said
# once each, and which shard ran where with what status.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use Velmoth::Parallel::GnuParallel::Hosts;

sub spit { open(my $f, '>', $_[0]) or die "$_[0]: $!"; print $f $_[1]; close($f) or die "$_[0]: $!" }

sub run_dir {
    my $dir = tempdir(CLEANUP => 1);
    mkdir("$dir/$_") or die "$dir/$_: $!" for qw(down copied);
    return $dir;
}

subtest 'tags' => sub {
    my @cases = (
        ['h1', 'h1'],
        ['4/h1', 'h1', 'the slot count is not part of the host'],
        ['me@10.0.0.1:22', 'me@10.0.0.1:22'],
        ['ssh -p 2222 h1', 'ssh_-p_2222_h1', 'what a file name could trip on is made "_"'],
        ['a/b', 'a_b'],
    );
    for my $c (@cases) {
        is(Velmoth::Parallel::GnuParallel::Hosts::tag($c->[0]), $c->[1], $c->[2] // "tag of $c->[0]");
    }
    my $h = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => run_dir(), hosts => ['2/h1', 'ssh -p 2 h2']);
    is($h->login_of('h1'), 'h1', 'a tag leads back to its login, without the slot count');
    is($h->login_of('ssh_-p_2_h2'), 'ssh -p 2 h2', 'or with the bytes the tag replaced');
    is($h->login_of('elsewhere'), 'elsewhere', 'a tag no host has stays as it is');
};

subtest 'hosts down, said once' => sub {
    my $dir = run_dir();
    my $h = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => $dir, hosts => ['h1', 'h2', 'h3']);
    is_deeply([$h->news], [], 'nothing down, nothing to say');
    spit("$dir/down/h2", "its velmoth is another program\n");
    spit("$dir/down/h3", '');
    is_deeply([$h->news], ["velmoth-parallel: h2 is not used: its velmoth is another program\n",
                           "velmoth-parallel: h3 was given up on after repeated connection failures: its shards go to the other hosts\n"],
              'a host its check found unusable says why; one given up on says what becomes of its shards');
    is_deeply([$h->news], [], 'each is said once');
    is($h->why_down('h2'), 'its velmoth is another program', 'the reason is there for a lost shard\'s message');
    is($h->why_down('h3'), undef, 'a host given up on has none');
    is($h->why_down('h1'), undef, 'nor has one that is up');
    spit("$dir/down/h1", '');
    is_deeply([$h->news], ["velmoth-parallel: h1 was given up on after repeated connection failures: no host is left for its shards\n"],
              'the last host up given up on: nothing is left');
    is_deeply([$h->down], [qw(h1 h2 h3)], 'all three are down');
};

subtest 'the last host given up on, whatever its login looks like' => sub {
    # Hosts are counted by the tag ssh.sh gives them, not by the login as
    # written: a slot count, a port or an ssh command must not make a host
    # that is down look up.
    for my $login ('4/h1', 'user@h1:2222', 'ssh -p 2222 h1', '2/me@[::1]:22') {
        my $shown = $login =~ s{\A[0-9]+/}{}r;
        my $dir = run_dir();
        my $alone = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => $dir, hosts => [$login]);
        spit("$dir/down/" . Velmoth::Parallel::GnuParallel::Hosts::tag($login), '');
        is_deeply([$alone->news], ["velmoth-parallel: $shown was given up on after repeated connection failures: "
                                   . "no host is left for its shards\n"], "$login alone");

        $dir = run_dir();
        my $two = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => $dir, hosts => ['3/h2', $login]);
        spit("$dir/down/" . Velmoth::Parallel::GnuParallel::Hosts::tag($login), '');
        like(join('', $two->news), qr/: its shards go to the other hosts\n\z/, "$login beside h2, which is up");
        spit("$dir/down/h2", '');
        like(join('', $two->news), qr/\Avelmoth-parallel: h2 was given up on .*: no host is left for its shards\n\z/,
             "$login, then h2");
    }
};

subtest 'copies' => sub {
    my $dir = run_dir();
    my $h = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => $dir, hosts => ['h1', 'h2']);
    is_deeply([$h->copied], [], 'no copy made');
    spit("$dir/copied/h2", '');
    is_deeply([$h->copied], ['h2'], 'the hosts that were given one');
};

subtest 'attempts' => sub {
    my $dir = run_dir();
    my $h = Velmoth::Parallel::GnuParallel::Hosts->new(run_dir => $dir, hosts => ['h1', 'h2']);
    my $jobs = [[[0, 0, 10]], [[1, 10, 10], [2, 20, 10]]];    # job 2 ran shards 1 and 2
    is_deeply({$h->attempts($jobs)}, {}, 'no log, no attempts');
    spit("$dir/attempts", "1 h1 255\n1 h2 0\n2 h2 139\n2  0\n3 h1 0\n0 h1 0\ntorn h1\n2 h1 1");
    is_deeply({$h->attempts($jobs)},
              {0 => [['h1', 255], ['h2', 0]], 1 => [['h2', 139], [':', 0]], 2 => [['h2', 139], [':', 0]]},
              'each job\'s runs go to each of its shards, in order; a local run is on ":"; job numbers outside '
              . 'the plan and torn lines count for nothing');
};

done_testing;
