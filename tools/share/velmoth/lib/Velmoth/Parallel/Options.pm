package Velmoth::Parallel::Options;
# The command line: velmoth-parallel's own options, the search, and the
# options for parallel, of which some are read here and some refused.
use strict;
use warnings;
use Cwd qw(getcwd);
use Velmoth::Parallel::Plan qw(decimal_u64 decimal_shards);

our $USAGE = "usage: velmoth-parallel [--state DIR] [--tries N] [--ssh COMMAND] [--copy[=VELMOTH]] "
    . "PREFIX_HEX TARGET_HEX START COUNT SHARDS [PARALLEL_OPTION...]\n"
    . "       velmoth-parallel --slurm --state DIR [--tries N] [--limit N] [--detach] [--copy[=VELMOTH]] "
    . "PREFIX_HEX TARGET_HEX START COUNT SHARDS [SBATCH_OPTION...]\n"
    . "       velmoth-parallel --slurm --state DIR --cancel PREFIX_HEX TARGET_HEX START COUNT SHARDS\n";

sub usage   { print STDERR $USAGE; exit 2 }
sub bad_hex { print STDERR "bad hex\n"; exit 2 }
sub fail    { print STDERR "velmoth-parallel: $_[0]\n"; exit 2 }

# TEXT as it was given, in double quotes, with its control characters shown.
sub quoted {
    my ($text) = @_;
    return '"' . ($text =~ s/([\\"])/\\$1/gr =~ s/([\x00-\x1f\x7f])/sprintf('\\x%02x', ord $1)/ger) . '"';
}

# Returns the search and how to run it; a usage error ends the program.
sub parse {
    my @args = @_;
    my %o;
    # Our own options come before PREFIX_HEX, which never starts with '-'.
    while (@args && $args[0] =~ /\A--/) {
        my $opt = shift @args;
        my $value;
        if ($opt =~ /\A(--[a-z]+)=(.*)\z/s) { ($opt, $value) = ($1, $2) }
        # --copy takes the local velmoth to the hosts; --copy=PATH that file.
        if ($opt eq '--copy') {
            usage() if defined $value && $value eq '';
            $o{copy} = $value // '';
            next;
        }
        if ($opt eq '--slurm' || $opt eq '--detach' || $opt eq '--cancel') {
            usage() if defined $value;
            $o{substr($opt, 2)} = 1;
            next;
        }
        usage() unless $opt eq '--state' || $opt eq '--tries' || $opt eq '--ssh' || $opt eq '--limit';
        if (!defined $value) { usage() unless @args; $value = shift @args }
        if    ($opt eq '--state') { $o{state} = $value }
        elsif ($opt eq '--tries') { usage() unless $value =~ /\A[1-9][0-9]{0,3}\z/; $o{tries} = $value }
        elsif ($opt eq '--limit') { usage() unless $value =~ /\A[1-9][0-9]{0,5}\z/; $o{limit} = $value }
        else                      { $o{ssh} = $value }
    }
    usage() if @args < 5;
    usage() if ($o{detach} || $o{limit} || $o{cancel}) && !$o{slurm};
    usage() if $o{cancel} && ($o{detach} || defined $o{copy});
    # Every path a job, a task or a host sees is absolute: a Slurm task
    # starts in a directory of its own.
    $o{state} = getcwd() . "/$o{state}" if defined $o{state} && $o{state} ne '' && $o{state} !~ m{\A/};
    fail('--slurm needs --state DIR, on a filesystem that every node sees') if $o{slurm} && !defined $o{state};
    my ($prefix, $target, $start, $count, $shards, @user_options) = @args;
    # The same rules as velmoth's: they also keep the job command free of
    # anything but hex digits.
    bad_hex() unless $prefix =~ /\A(?:[0-9A-Fa-f]{2}){0,1024}\z/;
    bad_hex() unless $target =~ /\A[0-9A-Fa-f]{64}\z/;
    @o{qw(prefix target)} = ($prefix, $target);
    my $top = $Velmoth::Parallel::Plan::TOP;
    $o{start} = decimal_u64($start) // fail("START must be a nonce in plain decimal digits, at most $top: " . quoted($start));
    $o{count} = decimal_u64($count)
        // fail("COUNT must be a number of nonces in plain decimal digits, at most $top: " . quoted($count));
    $o{shards} = decimal_shards($shards)
        // fail("SHARDS must be from 1 to $Velmoth::Parallel::Plan::MAX_SHARDS in plain decimal digits: " . quoted($shards));
    # No shard of no nonce: fewer shards, and the user is told.
    my $most = $o{count} > 0 ? $o{count} : 1;
    if ($o{shards} > $most) {
        print STDERR "velmoth-parallel: $o{count} nonces make at most $most shards: running $most, not $o{shards}\n";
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
            fail("$long is set by velmoth-parallel itself; leave it out of the sbatch options");
        }
    }
}

# parallel's options: what velmoth-parallel must see or replace.
sub parallel_options {
    my ($o, @words) = @_;
    my (@pass, @hosts);
    for (my $i = 0; $i < @words; ++$i) {
        my $w = $words[$i];
        my $next = sub { fail("$w needs a value") unless $i + 1 < @words; $words[++$i] };
        if ($w =~ /\A--(?:joblog|resume|resume-failed|retry-failed)(?:=|\z)/) {
            fail("$w is not supported: use velmoth-parallel --state DIR to resume a search");
        } elsif ($w eq '--ssh') {
            $o->{ssh} = $next->();
        } elsif ($w =~ /\A--ssh=(.*)\z/s) {
            $o->{ssh} = $1;
        } elsif ($w eq '--retries') {
            my $v = $next->();
            fail("--retries needs a count") unless $v =~ /\A[0-9]{1,4}\z/;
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
            # The hosts, for counting and for progress; parallel reads them itself.
            if ($w =~ /\A(?:-S|--sshlogin|--sshloginfile|--slf)\z/ && $i + 1 < @words) {
                my $v = $words[++$i];
                push @pass, $v;
                if ($w =~ /file|slf/) {
                    if (open(my $f, '<', $v)) { push @hosts, grep { /\S/ && !/\A\s*#/ } map { chomp; $_ } <$f> }
                } else {
                    push @hosts, split /,/, $v;
                }
            } elsif ($w =~ /\A--sshlogin=(.*)\z/s) {
                push @hosts, split /,/, $1;
            }
        }
    }
    for my $h (@hosts) {
        next if is_login($h);
        fail('not an sshlogin: ' . quoted($h) . ' (a login is [N/][USER@]HOST[:PORT], or ":" for this machine, '
             . 'or an ssh command and its host, "ssh -p 2222 HOST")');
    }
    $o->{parallel_options} = \@pass;
    $o->{slots} = 1 unless grep { /\A(?:-j|-P|--jobs|--max-procs)/ } @pass;    # velmoth-parallel's default
    $o->{hosts} = @hosts ? \@hosts : [':'];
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

# A local job slot in parallel's host notation: ':' or 'N/:'.
sub is_local { return $_[0] =~ /\A(?:[0-9]+\/)?:\z/ }

1;
