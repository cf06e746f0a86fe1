package Velmoth::Parallel::Answer;
# Whether a FOUND that reached velmoth-parallel is a hit: whatever it came
# from (the state directory, a host, a Slurm task), a nonce is printed only
# once velmoth, run here on that one nonce, agrees. A state directory or a
# host can be wrong, or be made to lie; the answer must not be.
use strict;
use warnings;
use Digest::SHA qw(sha256);
use Velmoth::Parallel::Plan;

# The velmoth to check with: the first on PATH, else BUNDLED (the static
# build installed beside velmoth-parallel), else none (the check is then
# made here, with Perl's own SHA-256).
sub checker {
    my ($bundled) = @_;
    my ($dir) = grep { $_ ne '' && -f "$_/velmoth" && -x _ } split(/:/, $ENV{PATH} // '');
    return "$dir/velmoth" if defined $dir;
    return $bundled if defined $bundled && -f $bundled && -x _;
    return undef;
}

# Whether NONCE's candidate digest for PREFIX_HEX is at most TARGET_HEX,
# asked of VELMOTH (undef: computed here).
sub holds {
    my ($velmoth, $prefix, $target, $nonce) = @_;
    return 0 unless $nonce =~ /\A[0-9]{1,20}\z/;
    if (defined $velmoth) {
        my $pid = open(my $out, '-|') // return 0;
        if ($pid == 0) {
            open(STDIN, '<', '/dev/null');
            open(STDERR, '>', '/dev/null');
            exec { $velmoth } $velmoth, $prefix, $target, $nonce, 1, 1 or exit 127;
        }
        my $said = do { local $/; <$out> } // '';
        close($out);
        return $? == 0 && $said eq "FOUND $nonce\n";
    }
    my $digest = sha256(sha256(pack('H*', $prefix) . $nonce));
    return $digest le pack('H*', $target);
}

# Whether NONCE (decimal) lies in SHARD ({start, count}), whose nonces wrap
# past 2^64 - 1 to 0: an answer from outside its shard was never searched
# for this search, whatever its digest.
sub in_shard {
    my ($shard, $nonce) = @_;
    my $n = Velmoth::Parallel::Plan::decimal_u64($nonce) // return 0;
    my $start = $shard->{start};
    my $offset = $n >= $start ? $n - $start : $n + ($Velmoth::Parallel::Plan::TOP - $start) + 1;
    return $offset < $shard->{count};
}

1;
