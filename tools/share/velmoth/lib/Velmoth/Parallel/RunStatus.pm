package Velmoth::Parallel::RunStatus;
# What a run of a shard's exit status means, by name: velmoth's own (0, 1,
# 2), the shell's for a velmoth it could not find, 128 + n for a velmoth
# killed by signal n, and the statuses the ssh wrapper (ssh.sh) gives the
# runs it could not make. ssh.sh and the job scripts write the numbers; the
# runners and the messages read them through these names.
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(VELMOTH_NOT_FOUND SAID_NOTHING HOST_NOT_USED SSH_FAILED by_signal signal_of);

use constant {
    VELMOTH_NOT_FOUND => 127,    # the job's shell found no velmoth to run
    SAID_NOTHING      => 253,    # ssh.sh: the remote command ended with 0 but never got to the job's last line
    HOST_NOT_USED     => 254,    # ssh.sh: the host was given up on, or failed its check before its first job
    SSH_FAILED        => 255,    # ssh's own: it could not connect, or lost the connection
};

# The status of a velmoth killed by signal N, and the signal of a status
# that is one (undef otherwise).
sub by_signal { return 128 + $_[0] }
sub signal_of { my ($st) = @_; return $st > 128 && $st < 128 + 65 ? $st - 128 : undef }

1;
