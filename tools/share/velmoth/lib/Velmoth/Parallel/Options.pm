package Velmoth::Parallel::Options;
# The command line: velmoth-parallel's own options, the search, and the
# options for parallel, of which some are read here and some refused.
use strict;
use warnings;
use Cwd qw(getcwd);
use List::Util ();
use Velmoth::Parallel::Plan qw(decimal_u64 decimal_shards);

our $USAGE = "usage: velmoth-parallel [--state DIR] [--tries N] [--ssh COMMAND] [--copy[=VELMOTH]] "
    . "PREFIX_HEX TARGET_HEX START COUNT SHARDS [PARALLEL_OPTION...]\n"
    . "       velmoth-parallel --slurm --state DIR [--tries N] [--limit N] [--detach] [--copy[=VELMOTH]] "
    . "PREFIX_HEX TARGET_HEX START COUNT SHARDS [SBATCH_OPTION...]\n"
    . "       velmoth-parallel --slurm --state DIR --cancel PREFIX_HEX TARGET_HEX START COUNT SHARDS\n";

our $HELP = $USAGE . <<'HELP';

One velmoth search split into SHARDS contiguous shards, run as GNU parallel
jobs on this machine's job slots or on ssh hosts (-S, --sshlogin), or with
--slurm as a Slurm job array. Prints "FOUND n" at the first hit, "NONE" when
every shard answered NONE; a shard no host could answer makes the status 1.

  --state DIR       record every answer and how far each shard got in DIR:
                    the same command goes on from there after a stop
  --tries N         runs of a shard before it is lost (1 to 9999)
  --ssh COMMAND     the ssh command for remote hosts
  --copy[=VELMOTH]  take this machine's velmoth (or VELMOTH) to each host
  --slurm           run as a Slurm job array (needs --state)
  --limit N         with --slurm: tasks run at once (1 to 999999)
  --detach          with --slurm: submit, and leave the array running
  --cancel          with --slurm: cancel the array of this search
  --help            this text

Exit status: 0 FOUND or NONE, 1 a shard lost or a failure, 2 a usage error.
See velmoth-parallel(1).
HELP

# velmoth-parallel's own options: which take a value, and how it is checked.
my %TAKES_VALUE = (state => 1, tries => 1, ssh => 1, limit => 1);
my %FLAG = (slurm => 1, detach => 1, cancel => 1);

# A usage error: TEXT for standard error (the usage follows it when USAGE).
sub error { my ($text, $usage) = @_; die { text => "velmoth-parallel: $text\n", usage => $usage } }
sub bare_usage { die { text => '', usage => 1 } }
sub bad_hex { die { text => "bad hex\n" } }

# TEXT as it was given, in double quotes, with its control characters shown.
sub quoted {
    my ($text) = @_;
    return '"' . ($text =~ s/([\\"])/\\$1/gr =~ s/([\x00-\x1f\x7f])/sprintf('\\x%02x', ord $1)/ger) . '"';
}

# The option that WORD was most likely meant to be, or undef.
sub meant {
    my ($word) = @_;
    my @names = (sort(keys %TAKES_VALUE, keys %FLAG), 'copy', 'help');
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
        if ($FLAG{$name}) {
            error("$opt takes no value", 1) if defined $value;
            $o{$name} = 1;
            next;
        }
        if (!$TAKES_VALUE{$name}) {
            my $guess = meant($name);
            error('unknown option ' . quoted($opt) . (defined $guess ? " (did you mean --$guess?)" : ''), 1);
        }
        if (!defined $value) {
            # The next option is no value (--state=--x is, for a directory of that name).
            error("$opt needs a value", 1) unless @args && $args[0] !~ /\A--/;
            $value = shift @args;
        }
        if ($name eq 'state') {
            error('--state needs a directory', 1) if $value eq '';
            $o{state} = $value;
        } elsif ($name eq 'tries') {
            error('--tries must be a count from 1 to 9999: ' . quoted($value), 1) unless $value =~ /\A[1-9][0-9]{0,3}\z/;
            $o{tries} = $value;
        } elsif ($name eq 'limit') {
            error('--limit must be a count from 1 to 999999: ' . quoted($value), 1) unless $value =~ /\A[1-9][0-9]{0,5}\z/;
            $o{limit} = $value;
        } else {
            $o{ssh} = $value;
        }
    }
    # Too few arguments: the bare usage, as velmoth prints it.
    bare_usage() if @args < 5;
    for my $only (qw(detach limit cancel)) {
        error("--$only is for Slurm searches: it goes with --slurm", 1) if $o{$only} && !$o{slurm};
    }
    error('--cancel goes alone: without --detach and --copy', 1) if $o{cancel} && ($o{detach} || defined $o{copy});
    # Every path a job, a task or a host sees is absolute: a Slurm task
    # starts in a directory of its own.
    $o{state} = getcwd() . "/$o{state}" if defined $o{state} && $o{state} !~ m{\A/};
    error('--slurm needs --state DIR, on a filesystem that every node sees') if $o{slurm} && !defined $o{state};
    my ($prefix, $target, $start, $count, $shards, @user_options) = @args;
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
    if ($o{slurm}) {
        sbatch_options(@user_options);
        $o{sbatch_options} = \@user_options;
        $o{hosts} = [];
        $o{tries} //= 3;
        return \%o;
    }
    parallel_options(\%o, @user_options);
    # Every host may fail a shard once before the last try.
    my $hosts = @{$o{hosts}};
    $o{tries} //= $hosts + 1 > 3 ? $hosts + 1 : 3;
    $o{ssh} //= $ENV{PARALLEL_SSH} // 'ssh';
    return \%o;
}

# sbatch's options that velmoth-parallel sets itself: given, they would
# change where the tasks' shards and lines are, or what runs.
my %SBATCH_OWN = ('--array' => '-a', '--output' => '-o', '--error' => '-e', '--chdir' => '-D', '--job-name' => '-J',
                  '--wrap' => undef, '--parsable' => undef, '--requeue' => undef, '--dependency' => '-d');

sub sbatch_options {
    for my $w (@_) {
        for my $long (sort keys %SBATCH_OWN) {
            my $short = $SBATCH_OWN{$long};
            next unless $w =~ /\A\Q$long\E(?:=|\z)/ || (defined $short && $w =~ /\A\Q$short\E/);
            error("$long is set by velmoth-parallel itself; leave it out of the sbatch options");
        }
    }
}

# parallel's options: what velmoth-parallel must see or replace.
sub parallel_options {
    my ($o, @words) = @_;
    my (@pass, @hosts);
    for (my $i = 0; $i < @words; ++$i) {
        my $w = $words[$i];
        my $next = sub { error("$w needs a value") unless $i + 1 < @words; $words[++$i] };
        if ($w =~ /\A--(?:joblog|resume|resume-failed|retry-failed)(?:=|\z)/) {
            error("$w is not supported: use velmoth-parallel --state DIR to resume a search");
        } elsif ($w =~ /\A--dry-?run\z/) {
            # parallel would print the jobs instead of running them.
            error("$w is not supported: velmoth-parallel has no dry run, and parallel would print the jobs instead of running them");
        } elsif ($w eq '--ssh') {
            $o->{ssh} = $next->();
        } elsif ($w =~ /\A--ssh=(.*)\z/s) {
            $o->{ssh} = $1;
        } elsif ($w eq '--retries') {
            my $v = $next->();
            error("--retries needs a count") unless $v =~ /\A[0-9]{1,4}\z/;
            $o->{tries} //= $v > 0 ? $v : 1;
        } else {
            push @pass, $w;
            $o->{parallel_draws} = 1 if $w =~ /\A--(?:bar|eta|progress)\z/;
            # Job slots per host, when given as a plain count.
            if ($w =~ /\A(?:-j|-P|--jobs|--max-procs)\z/ && $i + 1 < @words) {
                $o->{slots} = $words[$i + 1] =~ /\A[1-9][0-9]*\z/ ? $words[$i + 1] : undef;
            } elsif ($w =~ /\A(?:-j|-P|--jobs=|--max-procs=)(.+)\z/) {
                $o->{slots} = $1 =~ /\A[1-9][0-9]*\z/ ? $1 : undef;
            }
            # The hosts: read here, checked, and handed to parallel as one -S
            # of logins that its ssh (velmoth-parallel's wrapper) serves.
            if ($w =~ /\A(?:-S|--sshlogin|--sshloginfile|--slf)\z/ && $i + 1 < @words) {
                pop @pass;
                my $v = $words[++$i];
                push @hosts, $w =~ /file|slf/ ? logins_in($v, $w) : split /,/, $v;
            } elsif ($w =~ /\A--sshlogin=(.*)\z/s) {
                pop @pass;
                push @hosts, split /,/, $1;
            } elsif ($w =~ /\A(--sshloginfile|--slf)=(.*)\z/s) {
                pop @pass;
                push @hosts, logins_in($2, $1);
            }
        }
    }
    for my $h (@hosts) {
        next if is_login($h);
        error('not an sshlogin: ' . quoted($h) . ' (a login is [N/][USER@]HOST[:PORT], or ":" for this machine, '
             . 'or an ssh command and its host, "ssh -p 2222 HOST")');
    }
    @hosts = map { as_login($_) } @hosts;
    push @pass, '-S', join(',', @hosts) if @hosts;
    $o->{parallel_options} = \@pass;
    $o->{slots} = 1 unless grep { /\A(?:-j|-P|--jobs|--max-procs)/ } @pass;    # velmoth-parallel's default
    $o->{hosts} = @hosts ? \@hosts : [':'];
}

# The logins in FILE, given to OPTION, as parallel reads them: a line each,
# blank lines and comments left out; ".." is parallel's own file of them.
# A file that cannot be read is refused: without its hosts the search
# would run here.
sub logins_in {
    my ($file, $option) = @_;
    $file = ($ENV{HOME} // '') . '/.parallel/sshloginfile' if $file eq '..';
    open(my $f, '<', $file) or error("$option " . quoted($file) . ": $!");
    my @logins = grep { /\S/ && !/\A\s*#/ } map { chomp; $_ } <$f>;
    close($f);
    error("$option " . quoted($file) . ' names no host') unless @logins;
    return @logins;
}

# An entry of --sshlogin as parallel reads it, and as nothing else: a login
# [N/][USER@]HOST[:PORT] (HOST a name, an IPv4 address or an IPv6 one in
# brackets), ':' for this machine, or an ssh command of plain words
# beginning with ssh. Anything else parallel would hand to a shell as it is.
sub is_login {
    my ($h) = @_;
    my $slots = qr{(?:[0-9]+/)?};
    my $host = qr{(?:[A-Za-z0-9_][A-Za-z0-9._-]*|\[[0-9A-Fa-f:.]+\])};
    return 1 if $h =~ /\A$slots(?::|(?:[A-Za-z0-9._-]+@)?$host(?::[0-9]{1,5})?)\z/;
    return $h =~ m{\A${slots}ssh(?: +[A-Za-z0-9@%+=,./:_-]+)+\z};
}

# An entry written as an ssh command ("ssh -p 2222 -l me h1") as the login
# it means ("me@h1:2222"): parallel would run such a command itself, past
# the wrapper that gives every host its timeouts, checks and messages. Any
# other ssh option is refused, pointing to --ssh. Other entries stay.
sub as_login {
    my ($entry) = @_;
    my ($slots, $words) = $entry =~ m{\A([0-9]+/)?ssh +(.*)\z} or return $entry;
    my @words = split / +/, $words;
    my ($port, $user, $host);
    while (@words) {
        my $w = shift @words;
        if ($w =~ /\A-([pl])(.*)\z/) {
            my $v = $2 ne '' ? $2 : shift(@words) // '';
            if ($1 eq 'p') { $port = $v } else { $user = $v }
            next;
        }
        if ($w !~ /\A-/ && !defined $host) { $host = $w; next }
        $host = undef, last;
    }
    my $bad = sub {
        error('the ssh command ' . quoted($entry) . " is not one velmoth-parallel can run for you: $_[0]; "
              . 'write the host as a login, [USER@]HOST[:PORT], and give other ssh options with --ssh "ssh OPTIONS"');
    };
    $bad->('only -p PORT, -l USER and the host are taken') unless defined $host && !@words;
    $bad->('-p needs a port from 1 to 65535') if defined $port && !($port =~ /\A[0-9]{1,5}\z/ && $port >= 1 && $port <= 65535);
    $bad->('the user is given twice') if defined $user && $host =~ /@/;
    $bad->('-l needs a user') if defined $user && $user !~ /\A[A-Za-z0-9._-]+\z/;
    my $login = (defined $user ? "$user\@" : '') . ($host =~ /:/ && $host !~ /\A\[/ ? "[$host]" : $host)
        . (defined $port ? ":$port" : '');
    $bad->('its host is not a host name or address') unless is_login($login) && $login !~ /\A:|ssh /;
    return ($slots // '') . $login;
}

# A local job slot in parallel's host notation: ':' or 'N/:'.
sub is_local { return $_[0] =~ /\A(?:[0-9]+\/)?:\z/ }

1;
