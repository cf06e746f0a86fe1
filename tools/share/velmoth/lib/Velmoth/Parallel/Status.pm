package Velmoth::Parallel::Status;
# The status line on standard error, by velmoth's rules: redrawn in place on
# a terminal (never wider than it), a line every 10 s with
# VELMOTH_PROGRESS=1, nothing with VELMOTH_PROGRESS=0 or when parallel draws
# its own (--bar, --eta, --progress). Its counts, durations and expected
# wait for a hit are written as velmoth writes them (the C++ tests hold the
# two to each other).
use strict;
use warnings;
use Exporter qw(import);
use POSIX qw(floor);
use Time::HiRes qw(time);

our @EXPORT_OK = qw(count_text duration_text hit_text expected_tries);

my $DAY = 86400;
my $YEAR = 365.25 * $DAY;
my $UNIVERSE_AGE = 13.8e9 * $YEAR;
my $TIOCGWINSZ = 0x5413;    # Linux

sub count_text {
    my ($v) = @_;
    my @u = ('', 'k', 'M', 'G', 'T', 'P', 'E');
    my $i = 0;
    while ($v >= 999.95 && $i < 6) { $v /= 1000; ++$i }
    return $i ? sprintf('%.1f%s', $v, $u[$i]) : sprintf('%.0f', $v);
}

sub duration_text {
    my ($s) = @_;
    return '?' unless defined $s && $s >= 0 && $s < 9**9**9;
    return sprintf('%ds', $s) if $s < 60;
    return sprintf('%dm%02ds', int($s / 60) % 60, int($s) % 60) if $s < 3600;
    return sprintf('%dh%02dm', int($s / 3600) % 24, int($s / 60) % 60) if $s < $DAY;
    return sprintf('%dd%02dh', int($s / $DAY) % 100, int($s / 3600) % 24) if $s < 100 * $DAY;
    return sprintf('%dd', int($s / $DAY) % 1000) if $s < $YEAR;
    return sprintf('%dy', int($s / $YEAR) % 10000) if $s < 10000 * $YEAR;
    # Mantissa and exponent, without the sign and padding of %e.
    my $years = $s / $YEAR;
    my $exponent = floor(log($years) / log(10));
    my $mantissa = $years / 10**$exponent;
    if ($mantissa >= 9.95) { $mantissa /= 10; ++$exponent }
    return sprintf('%.1fe%dy', $mantissa, $exponent);
}

# Candidates expected before a first hit: 2^256 / (T + 1), T the target
# (64 hex digits) read as a number.
sub expected_tries {
    my ($hex) = @_;
    my $t = 0;
    $t = $t * 256 + hex($1) while $hex =~ /\G([0-9A-Fa-f]{2})/g;
    return 2**256 / ($t + 1);
}

# The expected wait for a hit, at RATE candidates per second.
sub hit_text {
    my ($tries, $rate) = @_;
    return 'hit ~?' unless $rate > 0;
    my $wait = $tries / $rate;
    return $wait > $UNIVERSE_AGE ? 'hit: never in practice' : 'hit ~' . duration_text($wait);
}

# SETTING: VELMOTH_PROGRESS's value; PARALLEL_DRAWS: parallel draws its own;
# ERR: standard error; TARGET: the search's, in hex.
sub new {
    my ($class, $setting, $parallel_draws, $err, $target) = @_;
    my $mode = 'off';
    if ($setting ne '0' && !$parallel_draws) {
        if (-t $err)            { $mode = 'terminal' }
        elsif ($setting eq '1') { $mode = 'lines' }
    }
    my $now = time;
    return bless {mode => $mode, err => $err, started => $now, next_draw => $now + 1, drawn => 0,
                  hit_tries => expected_tries($target // 'f' x 64)}, $class;
}

# The line for a search of TOTAL nonces: COVERED of them known searched,
# NEW of those by this run (for the rate), WHERE: what runs them.
sub line {
    my ($self, %s) = @_;
    my $elapsed = time - $self->{started};
    my $rate = $elapsed > 0 ? $s{new} / $elapsed : 0;
    my $left = $rate > 0 ? duration_text(($s{total} - $s{covered}) / $rate) : '?';
    # Floor, so that 99.99% never shows as 100.0% before the end.
    my $percent = $s{total} > 0 ? floor(1000 * $s{covered} / $s{total}) / 10 : 100;
    return sprintf('%d/%d shards %s/%s %.1f%% %s/s left %s %s %s', $s{answered}, $s{shards}, count_text($s{covered}),
                   count_text($s{total}), $percent, count_text($rate), $left, hit_text($self->{hit_tries}, $rate),
                   $s{where});
}

# Columns of the terminal on FH (80 if it does not say).
sub terminal_width {
    my ($fh) = @_;
    my $size = "\0" x 8;
    return 80 unless ioctl($fh, $TIOCGWINSZ, $size);
    my (undef, $columns) = unpack('S2', $size);
    return $columns || 80;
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
        # Never as wide as the terminal, or the redraw would scroll.
        my $width = terminal_width($self->{err});
        print {$self->{err}} "\r" . substr($self->line($figures->()), 0, $width > 1 ? $width - 1 : 0) . "\e[K";
        $self->{drawn} = 1;
        $self->{next_draw} = $now + 0.25;
    } else {
        print {$self->{err}} 'velmoth-parallel: ' . $self->line($figures->()) . "\n";
        $self->{next_draw} = $now + 10;
    }
}

1;
