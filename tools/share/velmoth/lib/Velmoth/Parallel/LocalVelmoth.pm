package Velmoth::Parallel::LocalVelmoth;
# The velmoth this machine runs, which the hosts' must be or which --copy
# takes to them.
use strict;
use warnings;
use Cwd qw(getcwd);
use Digest::MD5 qw(md5_hex);

# COPY: --copy's value (undef: no --copy; '': the default file); BUNDLED:
# the static build installed beside velmoth-parallel. The file given to
# --copy, else BUNDLED (for --copy), else the velmoth on the PATH:
# {path, sum (cksum's "CRC SIZE"), copy (an id for this run's copies, with
# --copy)}; undef when there is none and nothing is to be copied. Dies
# with what is wrong (a usage error) otherwise.
sub find {
    my (%a) = @_;
    my $copy = $a{copy};
    my $path;
    if (defined $copy && $copy ne '') {
        $path = $copy;
        die "--copy: $path is not an executable file\n" unless -f $path && -x _;
    } elsif (defined $copy && defined $a{bundled} && -f $a{bundled} && -x _) {
        $path = $a{bundled};
    } else {
        ($path) = grep { $_ ne '' && -f "$_/velmoth" && -x _ } split(/:/, $ENV{PATH} // '');
        $path .= '/velmoth' if defined $path;
    }
    if (!defined $path) {
        return undef unless defined $copy;
        die "--copy: no velmoth here to copy (none on the PATH): name one, --copy=PATH\n";
    }
    $path = getcwd() . "/$path" unless $path =~ m{\A/};
    open(my $f, '-|', 'cksum', $path) or die "cksum: $!\n";
    my $sum = <$f> // '';
    close($f);
    $sum =~ /\A([0-9]+ [0-9]+)/ or die "cannot read $path: cksum said \"$sum\"\n";
    return {path => $path, sum => $1, copy => defined $copy ? substr(md5_hex($$, time, rand), 0, 12) : undef};
}

1;
