package Velmoth::Parallel::GnuParallel::CommandLine;
# What follows SHARDS for GNU parallel: its options, of which some are read
# here (the hosts, job slots, --ssh, --retries) and some refused, and the
# forms of an sshlogin that velmoth-parallel takes.
use strict;
use warnings;
use Exporter qw(import);
use Velmoth::Parallel::UsageError qw(error quoted);

our @EXPORT_OK = qw(parallel_options is_login as_login is_local);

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
            # Job slots per host, when given as a plain count: "-j 2", "-j2",
            # "--jobs 2", "--jobs=2", and the same with -P and --max-procs.
            my $count;
            if ($w =~ /\A(?:-j|-P|--jobs|--max-procs)\z/ && $i + 1 < @words) {
                $count = $words[$i + 1];
            } elsif ($w =~ /\A(?:-j|-P|--jobs=|--max-procs=)(.+)\z/) {
                $count = $1;
            }
            $o->{slots} = $count =~ /\A[1-9][0-9]*\z/ ? $count : undef if defined $count;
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
