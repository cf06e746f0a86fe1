# Which nodes sinfo shows as able to start a task, now or once their jobs
# end: a pending task whose reason may mean either "every node is down" or
# "the nodes are busy" is stuck only when there is none.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use Velmoth::Parallel::Slurm::Commands qw(usable_nodes);

my $bin = tempdir(CLEANUP => 1);
sub sinfo_says {
    my ($text, $status) = @_;
    open(my $f, '>', "$bin/sinfo") or die $!;
    print $f "#!/bin/sh\ncat <<'END'\n${text}END\nexit $status\n";
    close($f);
    chmod(0755, "$bin/sinfo");
}
local $ENV{PATH} = "$bin:$ENV{PATH}";

for my $case (["n1 drained\nn2 down*\nn3 draining\n", 0], ["n1 drained\nn2 idle\n", 1],
              ["n1 allocated\nn2 mixed\nn3 completing\n", 3], ["n1 idle*\nn2 fail\nn3 down\n", 0],
              ["n1 idle~\nn1 idle~\n", 1], ["n1 planned\n", 1]) {
    my ($said, $up) = @$case;
    sinfo_says($said, 0);
    is(usable_nodes(), $up, join(', ', split /\n/, $said));
}
sinfo_says("sinfo: error: Unable to contact slurm controller\n", 1);
is(usable_nodes(), undef, 'unknown when sinfo cannot answer');

done_testing;
