package Velmoth::Parallel::Report;
# What velmoth-parallel says on standard error when a search ends without
# its answer: how far an interrupted one got, and why each lost shard was.
use strict;
use warnings;
use Velmoth::Parallel::RunStatus qw(VELMOTH_NOT_FOUND SAID_NOTHING HOST_NOT_USED SSH_FAILED signal_of);
use Exporter qw(import);

our @EXPORT_OK = qw(interrupted_message lost_shard_message lost_summary shard_ranges failure_reason);

# PLAN: the shard plan; ANSWERS and COVERED: what the state holds; COUNT:
# the search's nonces; STATE_DIR: where they are kept, if anywhere.
sub interrupted_message {
    my (%a) = @_;
    my ($answers, $covered) = @a{qw(answers covered)};
    my @none = grep { $answers->{$_} eq 'NONE' } keys %$answers;
    my $exact = 0;    # at most COUNT: an exact integer
    $exact += $a{plan}->shard($_)->{count} for @none;
    $exact += $_ for values %$covered;
    my $partly = grep { $_ > 0 } values %$covered;
    # GOES_ON: what was started goes on without this run (a followed Slurm
    # array), which is said next.
    my $how = $a{goes_on} && defined $a{state_dir} ? "the answers so far are kept in $a{state_dir}"
        : defined $a{state_dir} ? "the answers are kept in $a{state_dir}: run the same command to go on"
        : "run with --state DIR to keep the answers of a run and go on from them";
    return sprintf("velmoth-parallel: interrupted: %d of %d shards answered NONE%s (%s of %s nonces); %s\n",
                   scalar(@none), $a{plan}->n, $partly ? ", $partly partly searched" : '', $exact, $a{count},
                   $how);
}

# Why one run of a shard gave no answer, from what is known of it: STATUS
# is the run's exit status as its runner saw it, HOST where it ran (':' or
# undef: this machine), VELMOTH [status, line] what velmoth itself said at
# its end, when that was seen (and, if its answer was not believed, why
# not), and WHY, for a host that was not used, what
# its check before the first job found. Only what velmoth said is called
# its status.
sub failure_reason {
    my ($st, $host, $velmoth, $why) = @_;
    my $local = !defined $host || $host eq ':' || $host eq '';
    my $on = $local ? '' : " on $host";
    return $why if $st == HOST_NOT_USED && !$local && defined $why;
    return "$host was given up on after repeated connection failures" if $st == HOST_NOT_USED && !$local;
    return "ssh could not connect to $host or lost the connection" if $st == SSH_FAILED && !$local;
    return "no answer from velmoth$on (the remote command ended with status 0 and said nothing)"
        if $st == SAID_NOTHING && !$local;
    return "velmoth not found$on" if $st == VELMOTH_NOT_FOUND;
    return 'velmoth was killed by signal ' . signal_of($st) . $on if defined signal_of($st);
    return "no answer from velmoth$on (its job ended with status $st)" unless $velmoth;
    my ($vst, $line, $but) = @$velmoth;
    return "velmoth$on printed \"$line\", $but" if defined $but;
    return "velmoth exited with status $vst$on" . ($line eq '' ? ($vst == 0 ? ' without an answer' : '') : " and printed \"$line\"");
}

# Shard I of SHARD (its plan entry) was lost: TRIED its runs, [where,
# reason] each, in order (where 'not run' or 'not submitted': a run that
# never was, which is no try); WHERE_WORD what a run's place is called
# (hosts, nodes); LAST anything more to say at the end (the last task on
# Slurm). Tries all in one place name it once.
sub lost_shard_message {
    my ($i, $shard, $tried, $where_word, $last) = @_;
    my $reason = lost_reason($tried);
    my @places = map { $_->[0] eq ':' ? 'this machine' : $_->[0] } grep { $_->[0] !~ /\Anot (?:run|submitted)\z/ } @$tried;
    my %distinct = map { $_ => 1 } @places;
    my $tries = @places . ' tr' . (@places == 1 ? 'y' : 'ies');
    my $where = !@places || (@places == 1 && $places[0] eq 'this machine') ? ''
        : keys %distinct == 1 && @places > 1 ? " after $tries, all on $places[0]"
        : " after $tries ($where_word: " . join(', ', @places) . ')';
    return "velmoth-parallel: shard $i (START $shard->{start} COUNT $shard->{count}) was lost$where: $reason"
        . (defined $last ? "; $last" : '') . "\n";
}

# Why a shard was lost, from its runs ([where, reason] each): each distinct
# reason once, in the order they came.
sub lost_reason {
    my ($tried) = @_;
    my (@reasons, %seen);
    for my $t (@$tried) { push @reasons, $t->[1] unless $seen{$t->[1]}++ }
    return @reasons ? join('; then ', @reasons) : 'no answer (the job did not run or was lost)';
}

# Shard numbers (ascending) as ranges: "0-99, 150, 152-199"; past MOST
# ranges, the rest as "and N more".
sub shard_ranges {
    my ($most, @n) = @_;
    my @ranges;
    for my $i (@n) {
        if (@ranges && $ranges[-1][1] + 1 == $i) { $ranges[-1][1] = $i } else { push @ranges, [$i, $i] }
    }
    my @text = map { $_->[0] == $_->[1] ? $_->[0] : "$_->[0]-$_->[1]" } @ranges;
    return join(', ', @text) if @text <= $most;
    return join(', ', @text[0 .. $most - 1]) . ', and ' . (@text - $most) . ' more ranges';
}

# Many lost shards in a few lines: one per reason, its shards as ranges.
# LOST: [shard number, its runs ([where, reason] each)] each, ascending.
sub lost_summary {
    my (@lost) = @_;
    my (%by_reason, @order);
    for my $l (@lost) {
        my $reason = lost_reason($l->[1]);
        push @order, $reason unless $by_reason{$reason};
        push @{$by_reason{$reason}}, $l->[0];
    }
    return join('', map {
        my @n = @{$by_reason{$_}};
        'velmoth-parallel: ' . (@n == 1 ? "shard $n[0] was lost" : scalar(@n) . ' shards were lost (' . shard_ranges(20, @n) . ')')
            . ": $_\n"
    } @order);
}

1;
