package Velmoth::Parallel::Status;
# The status line on standard error, by velmoth's rules: redrawn in place on
# a terminal, a line every 10 s with VELMOTH_PROGRESS=1, nothing with
# VELMOTH_PROGRESS=0 or when parallel draws its own (--bar, --eta, --progress).
use strict;
use warnings;
use Exporter qw(import);
use Time::HiRes qw(time);

our @EXPORT_OK = qw(count_text duration_text);

sub count_text {
    my ($v) = @_;
    my @u = ('', 'k', 'M', 'G', 'T', 'P', 'E');
    my $i = 0;
    while ($v >= 999.95 && $i < 6) { $v /= 1000; ++$i }
    return $i ? sprintf('%.1f%s', $v, $u[$i]) : sprintf('%.0f', $v);
}

sub duration_text {
    my ($s) = @_;
    return '?' unless defined $s && $s >= 0 && $s < 1e15;
    return sprintf('%ds', $s) if $s < 60;
    return sprintf('%dm%02ds', $s / 60, $s % 60) if $s < 3600;
    return sprintf('%dh%02dm', $s / 3600, ($s / 60) % 60) if $s < 86400;
    return sprintf('%dd%02dh', $s / 86400, ($s / 3600) % 24) if $s < 100 * 86400;
    return sprintf('%dd', $s / 86400) if $s < 365.25 * 86400;
    return sprintf('%.0fy', $s / (365.25 * 86400));
}

# SETTING: VELMOTH_PROGRESS's value; PARALLEL_DRAWS: parallel draws its own.
sub new {
    my ($class, $setting, $parallel_draws, $err) = @_;
    my $mode = 'off';
    if ($setting ne '0' && !$parallel_draws) {
        if (-t $err)            { $mode = 'terminal' }
        elsif ($setting eq '1') { $mode = 'lines' }
    }
    my $now = time;
    return bless {mode => $mode, err => $err, started => $now, next_draw => $now + 1, drawn => 0}, $class;
}

# The line for a search of TOTAL nonces: COVERED of them known searched,
# NEW of those by this run (for the rate), WHERE: what runs them.
sub line {
    my ($self, %s) = @_;
    my $elapsed = time - $self->{started};
    my $rate = $elapsed > 0 ? $s{new} / $elapsed : 0;
    my $left = $rate > 0 ? duration_text(($s{total} - $s{covered}) / $rate) : '?';
    my $percent = $s{total} > 0 ? int(1000 * $s{covered} / $s{total}) / 10 : 100;
    my $line = sprintf('%d/%d shards %s/%s %.1f%% %s/s left %s %s', $s{answered}, $s{shards},
                       count_text($s{covered}), count_text($s{total}), $percent, count_text($rate), $left, $s{where});
    return substr($line, 0, 79);
}

sub clear {
    my ($self) = @_;
    return unless $self->{drawn};
    print {$self->{err}} "\r\e[K";
    $self->{drawn} = 0;
}

# Draws the line if it is due; FIGURES gives what the line is made of.
sub draw {
    my ($self, $figures) = @_;
    my $now = time;
    return if $self->{mode} eq 'off' || $now < $self->{next_draw};
    if ($self->{mode} eq 'terminal') {
        print {$self->{err}} "\r" . $self->line($figures->()) . "\e[K";
        $self->{drawn} = 1;
        $self->{next_draw} = $now + 0.25;
    } else {
        print {$self->{err}} 'velmoth-parallel: ' . $self->line($figures->()) . "\n";
        $self->{next_draw} = $now + 10;
    }
}

1;
