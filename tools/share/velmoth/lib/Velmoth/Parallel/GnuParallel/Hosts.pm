package Velmoth::Parallel::GnuParallel::Hosts;
# What a run's directory holds of its ssh hosts, as the job scripts write it
# (ssh.sh and host_ready.sh are the writers; this only reads): the hosts not
# used and why, the hosts where velmoth was copied, and every remote run's
# host and status. A host is known there by its tag, its login made safe
# for a file name.
use strict;
use warnings;

# RUN_DIR: the run's directory; HOSTS: the sshlogins, as given.
sub new {
    my ($class, %a) = @_;
    return bless {run_dir => $a{run_dir}, hosts => $a{hosts}, said => {}}, $class;
}

# A host's name in the run directory (ssh.sh makes the same): the login
# without its slot count, every byte a file name could trip on made "_".
sub tag { return ($_[0] =~ s{\A[0-9]+/}{}r) =~ s/[^A-Za-z0-9._\@:-]/_/gr }

# The login whose tag is TAG (TAG itself if no host has it).
sub login_of {
    my ($self, $tag) = @_;
    for my $h (@{$self->{hosts} // []}) { return $h =~ s{\A[0-9]+/}{}r if tag($h) eq $tag }
    return $tag;
}

sub entries {
    my ($self, $sub) = @_;
    opendir(my $d, "$self->{run_dir}/$sub") or return ();
    my @names = sort grep { !/\A\./ } readdir($d);
    closedir($d);
    return @names;
}

# The tags of the hosts that get no more shards: found unusable by the check
# before their first job, or given up on after connection failures.
sub down { return $_[0]->entries('down') }

# The tags of the hosts that were given a copy of velmoth.
sub copied { return $_[0]->entries('copied') }

# Why LOGIN is not used, as the check before its first job found; undef
# where it was given up on after connection failures, or is used.
sub why_down {
    my ($self, $login) = @_;
    open(my $f, '<', "$self->{run_dir}/down/" . tag($login)) or return undef;
    my $why = <$f>;
    close($f);
    return defined $why && $why =~ /\S/ ? $why =~ s/\n\z//r : undef;
}

# A message for each host that became unusable since the last call (each
# host is said once), in words a person can act on.
sub news {
    my ($self) = @_;
    my @down = $self->down;
    my %down = map { $_ => 1 } @down;
    my $others = grep { !$down{tag($_)} } @{$self->{hosts}};
    my @said;
    for my $tag (grep { !$self->{said}{$_}++ } @down) {
        my $login = $self->login_of($tag);
        my $why = $self->why_down($login);
        push @said, defined $why ? "velmoth-parallel: $login is not used: $why\n"
            : "velmoth-parallel: $login was given up on after repeated connection failures: "
              . ($others ? 'its shards go to the other hosts' : 'no host is left for its shards') . "\n";
    }
    return @said;
}

# Each shard's remote runs, from the log ssh.sh keeps (a line of parallel's
# job number, the host and the run's status): shard => [[host, status],
# ...], in order. JOBS: the shards of each job, in parallel's order (it
# numbers the jobs from 1); a run on the local machine is on host ":".
sub attempts {
    my ($self, $jobs) = @_;
    my %attempts;
    open(my $a, '<', "$self->{run_dir}/attempts") or return %attempts;
    while (my $line = <$a>) {
        my ($seq, $host, $st) = $line =~ /\A([0-9]+) (\S*) ([0-9]+)\n\z/ or next;
        next unless $seq >= 1 && $seq <= @$jobs;
        push @{$attempts{$_->[0]}}, [$host eq '' ? ':' : $host, $st] for @{$jobs->[$seq - 1]};
    }
    close($a);
    return %attempts;
}

1;
