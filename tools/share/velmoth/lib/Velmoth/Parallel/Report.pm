package Velmoth::Parallel::Report;
# What velmoth-parallel says on standard error when a search ends without
# its answer: how far an interrupted one got, and why each lost shard was.
use strict;
use warnings;
use Exporter qw(import);
use Math::BigInt;

our @EXPORT_OK = qw(interrupted_message lost_shard_message);

# SHARDS: the plan; ANSWERS and COVERED: what the state holds; COUNT: the
# search's nonces; STATE_DIR: where they are kept, if anywhere.
sub interrupted_message {
    my (%a) = @_;
    my ($answers, $covered) = @a{qw(answers covered)};
    my @none = grep { $answers->{$_} eq 'NONE' } keys %$answers;
    my $exact = Math::BigInt->new(0);
    $exact += $a{shards}[$_]{count} for @none;
    $exact += $_ for values %$covered;
    my $partly = grep { $_ > 0 } values %$covered;
    my $how = defined $a{state_dir}
        ? "the answers are kept in $a{state_dir}: run the same command to go on"
        : "run with --state DIR to keep the answers of a run and go on from them";
    return sprintf("velmoth-parallel: interrupted: %d of %d shards answered NONE%s (%s of %s nonces); %s\n",
                   scalar(@none), scalar(@{$a{shards}}), $partly ? ", $partly partly searched" : '', $exact->bstr,
                   $a{count}->bstr, $how);
}

sub why {
    my ($st) = @_;
    return 'the host was given up on after repeated connection failures' if $st == 254;
    return 'ssh failed (host unreachable, connection refused or lost)' if $st == 255;
    return 'velmoth was not found on the host' if $st == 127;
    return 'velmoth was killed by signal ' . ($st - 128) if $st > 128;
    return "velmoth exited with status $st";
}

# Shard I of SHARD (its plan entry) was lost: its tries ([host, status]
# each, from the ssh log) and what its last failed run printed, if known.
sub lost_shard_message {
    my ($i, $shard, $tried, $failed_output) = @_;
    # Each distinct reason once, in the order they came.
    my (@reasons, %seen);
    for my $t (@$tried) {
        my $r = $t->[1] == 1 && $failed_output ? $failed_output : why($t->[1]);
        push @reasons, $r unless $seen{$r}++;
    }
    my $reason = @reasons ? join('; then ', @reasons) : $failed_output // 'no answer (the job did not run or was lost)';
    my $where = @$tried ? ' after ' . scalar(@$tried) . ' tries (hosts: ' . join(', ', map { $_->[0] } @$tried) . ')' : '';
    return "velmoth-parallel: shard $i (START $shard->{start} COUNT $shard->{count}) was lost$where: $reason\n";
}

1;
