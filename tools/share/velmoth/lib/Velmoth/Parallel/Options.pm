package Velmoth::Parallel::Options;
# The command line: the options of every search, the search itself, and
# what the chosen runner takes (its own options before PREFIX_HEX, its
# engine's after SHARDS), as each runner declares them
# (Velmoth::Parallel::Runner); the usage and the help are made from the
# same declarations.
use strict;
use warnings;
use Cwd qw(getcwd);
use List::Util ();
use Velmoth::Parallel::Plan qw(decimal_u64 decimal_shards);
use Velmoth::Parallel::Runners;
use Velmoth::Parallel::UsageError qw(error quoted);

our $USAGE = do {
    my @lines = map { $_->usage_lines } Velmoth::Parallel::Runners::all();
    join('', map { ($_ == 0 ? 'usage: ' : '       ') . "velmoth-parallel $lines[$_]\n" } 0 .. $#lines);
};

# TEXT in lines of at most 76 columns.
sub wrapped {
    my ($text) = @_;
    my ($out, $line) = ('', '');
    for my $word (split / /, $text) {
        if ($line ne '' && length($line) + 1 + length($word) > 76) { $out .= "$line\n"; $line = $word; next }
        $line = $line eq '' ? $word : "$line $word";
    }
    return "$out$line\n";
}

our $HELP = $USAGE . "\n"
    . wrapped('One velmoth search split into SHARDS contiguous shards, run '
              . join(', or ', map { $_->described } Velmoth::Parallel::Runners::all())
              . '. Prints "FOUND n" at the first hit, "NONE" when every shard answered NONE; a shard no host could '
              . 'answer makes the status 1.')
    . "\n"
    . "  --state DIR       record every answer and how far each shard got in DIR:\n"
    . "                    the same command goes on from there after a stop\n"
    . "  --tries N         runs of a shard before it is lost (1 to 9999)\n"
    . "  --copy[=VELMOTH]  take this machine's velmoth (or VELMOTH) to each host\n"
    . runner_help()
    . "  --help            this text\n"
    . "\n"
    . "Exit status: 0 FOUND or NONE, 1 a shard lost or a failure, 2 a usage error.\n"
    . "See velmoth-parallel(1).\n";

# The options before PREFIX_HEX: name => {value (it takes one), check (why
# a value is refused, or undef), runners (whose it is, if not every
# search's: one or several)}; --copy and --help are read on their own.
sub option_table {
    my %option = (
        state => {value => 1, check => sub { $_[0] eq '' ? '--state needs a directory' : undef }},
        tries => {value => 1, check => sub {
            $_[0] =~ /\A[1-9][0-9]{0,3}\z/ ? undef : '--tries must be a count from 1 to 9999: ' . quoted($_[0]) }},
    );
    for my $runner (Velmoth::Parallel::Runners::all()) {
        $option{$runner->selector} = {runners => [$runner]} if defined $runner->selector;
        for my $own ($runner->own_options) {
            my $known = $option{$own->{name}} //= {%$own, runners => []};
            push @{$known->{runners}}, $runner;
        }
    }
    return \%option;
}

# The runners' part of the help: each runner's own lines (its selector's),
# then its options not shown yet, each once, with the options that choose
# the runners that have it.
sub runner_help {
    my $options = option_table();
    my ($text, %shown) = ('');
    for my $runner (Velmoth::Parallel::Runners::all()) {
        $text .= join('', $runner->help_lines);
        for my $own (grep { defined $_->{help} && !$shown{$_->{name}}++ } $runner->own_options) {
            my @with = grep { defined } map { $_->selector } @{$options->{$own->{name}}{runners}};
            $text .= sprintf("  %-18s%s%s\n", $own->{shown} // "--$own->{name}",
                             @with ? 'with ' . join(' or ', map { "--$_" } @with) . ': ' : '', $own->{help});
        }
    }
    return $text;
}

sub bare_usage { die { text => '', usage => 1 } }
sub bad_hex { die { text => "bad hex\n" } }

# The option that WORD was most likely meant to be, or undef.
sub meant {
    my ($word) = @_;
    my @names = (sort(keys %{option_table()}), 'copy', 'help');
    my @starting = grep { index($_, $word) == 0 } @names;
    return $starting[0] if @starting == 1;
    for my $name (@names) { return $name if distance($word, $name) <= 2 && length($word) > 2 }
    return undef;
}

# Edit distance (insertions, deletions, substitutions).
sub distance {
    my ($from, $to) = @_;
    my @row = (0 .. length $to);
    for my $i (1 .. length $from) {
        my @next = ($i);
        for my $j (1 .. length $to) {
            my $cost = substr($from, $i - 1, 1) eq substr($to, $j - 1, 1) ? 0 : 1;
            push @next, List::Util::min($row[$j] + 1, $next[$j - 1] + 1, $row[$j - 1] + $cost);
        }
        @row = @next;
    }
    return $row[-1];
}

# Returns the search and how to run it, or (undef, ERROR) for a usage error:
# ERROR->{text} for standard error, followed by the usage where
# ERROR->{usage}; ERROR->{help}: the help was asked for, which is no error.
# Notices for the user, which do not stop the search, are in ->{notices}.
sub parse {
    my @args = @_;
    my $o = eval { read_arguments(@args) };
    return $o if $o;
    my $e = $@;
    die $e unless ref $e eq 'HASH';
    return (undef, $e);
}

sub read_arguments {
    my @args = @_;
    my %o = (notices => []);
    my $options = option_table();
    # Our own options come before PREFIX_HEX, which never starts with '-'.
    while (@args && $args[0] =~ /\A--/) {
        my $opt = shift @args;
        my $value;
        if ($opt =~ /\A--([a-z-]*)=(.*)\z/s) { ($opt, $value) = ("--$1", $2) }
        my $name = substr($opt, 2);
        die { help => 1 } if $name eq 'help';
        # --copy takes the local velmoth to the hosts; --copy=PATH that file.
        if ($name eq 'copy') {
            error('--copy= needs a path: --copy=VELMOTH, or --copy alone for the velmoth on the PATH', 1)
                if defined $value && $value eq '';
            $o{copy} = $value // '';
            next;
        }
        my $known = $options->{$name};
        if (!$known) {
            my $guess = meant($name);
            error('unknown option ' . quoted($opt) . (defined $guess ? " (did you mean --$guess?)" : ''), 1);
        }
        if (!$known->{value}) {
            error("$opt takes no value", 1) if defined $value;
            $o{$name} = 1;
            next;
        }
        if (!defined $value) {
            # The next option is no value (--state=--x is, for a directory of that name).
            error("$opt needs a value", 1) unless @args && $args[0] !~ /\A--/;
            $value = shift @args;
        }
        my $why = $known->{check} ? $known->{check}->($value) : undef;
        error($why, 1) if defined $why;
        $o{$name} = $value;
    }
    # Too few arguments: the bare usage, as velmoth prints it.
    bare_usage() if @args < 5;
    # A runner's own options go with the option that chooses it (or one of
    # those that choose the runners that have it).
    for my $name (sort grep { $o{$_} && $options->{$_} } keys %o) {
        my @runners = grep { defined $_->selector } @{$options->{$name}{runners} // []} or next;
        next if grep { $o{$_->selector} } @runners;
        error("--$name is for " . join(' and ', map { $_->searches } @runners) . ': it goes with '
              . join(' or ', map { '--' . $_->selector } @runners), 1);
    }
    my $runner = Velmoth::Parallel::Runners::chosen(\%o);
    # Every path a job, a task or a host sees is absolute: a Slurm task
    # starts in a directory of its own.
    $o{state} = getcwd() . "/$o{state}" if defined $o{state} && $o{state} !~ m{\A/};
    $runner->check_options(\%o);
    my ($prefix, $target, $start, $count, $shards, @engine_words) = @args;
    # The same rules as velmoth's: they also keep the job command free of
    # anything but hex digits.
    bad_hex() unless $prefix =~ /\A(?:[0-9A-Fa-f]{2}){0,1024}\z/;
    bad_hex() unless $target =~ /\A[0-9A-Fa-f]{64}\z/;
    @o{qw(prefix target)} = ($prefix, $target);
    my $top = $Velmoth::Parallel::Plan::TOP;
    $o{start} = decimal_u64($start) // error("START must be a nonce in plain decimal digits, at most $top: " . quoted($start));
    $o{count} = decimal_u64($count)
        // error("COUNT must be a number of nonces in plain decimal digits, at most $top: " . quoted($count));
    $o{shards} = decimal_shards($shards)
        // error("SHARDS must be from 1 to $Velmoth::Parallel::Plan::MAX_SHARDS in plain decimal digits: " . quoted($shards));
    # No shard of no nonce: fewer shards, and the user is told.
    my $most = $o{count} > 0 ? $o{count} : 1;
    if ($o{shards} > $most) {
        push @{$o{notices}}, "velmoth-parallel: "
            . ($o{count} == 0 ? "COUNT 0 is no nonce to split: running 1 shard, not $o{shards}"
               : $o{count} == 1 ? "1 nonce makes 1 shard: running 1, not $o{shards}"
               : "$o{count} nonces make at most $most shards: running $most, not $o{shards}") . "\n";
        $o{shards} = $most;
    }
    $runner->engine_arguments(\%o, @engine_words);
    # Threads per job: checked whichever runner runs the search.
    my $threads = $ENV{VELMOTH_PARALLEL_THREADS} // '';
    error('VELMOTH_PARALLEL_THREADS must be a count of threads, 1 or more (velmoth uses at most 64), or unset for '
          . 'every core of each host: ' . quoted($threads))
        unless $threads =~ /\A(?:[1-9][0-9]{0,5})?\z/;
    return \%o;
}

1;
