package Velmoth::Parallel::State;
# The state directory of a search: what the search is (file "search"), and
# what is known of its shards (file "answers"): each shard's answer, and the
# covered prefix of shards still running when a run stopped. Records are one
# line each with a checksum, so that a line torn by a crash is ignored:
#
#   none SHARD          the shard answered NONE
#   found SHARD NONCE   the shard answered FOUND NONCE
#   covered SHARD N     the shard's first N nonces hold no hit
#   false SHARD NONCE   FOUND NONCE, recorded for the shard, was checked and
#                       does not meet the target: it counts for nothing
#
# A FOUND that holds is a hit whatever else a shard's records say, so a
# NONE never replaces it. The directory and its files are its owner's only:
# the answers are nobody else's to read, or to change.
# Without a directory the same object keeps everything in memory only.
#
# A write that fails (a full or read-only filesystem) does not end the
# program from inside a runner: the state stops writing, failed() says what
# failed, and the caller stops the search. What was written before stays.
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_APPEND O_TRUNC O_DIRECTORY :flock);
use File::Find qw(find);
use IO::Handle;
use Time::HiRes qw(time);

my $SYNC_EVERY = 1;          # seconds between syncs of covered prefixes, over all shards
my $SYNC_ANSWERS_EVERY = 0.2;    # seconds a NONE may wait for the next sync
my $COMPACT_AFTER = 1000;    # superseded records that make a rewrite worth it

sub record_line { my ($text) = @_; return "$text " . md5_hex($text) . "\n" }

sub fsync_path {
    my ($path) = @_;
    sysopen(my $fh, $path, O_RDONLY) or return;
    $fh->sync;
    close($fh);
}

# PATH replaced by TEXT in one rename, synced first; returns why it could
# not be, or undef.
sub write_whole {
    my ($path, $text) = @_;
    my $f;
    unlink("$path.new");
    my $ok = sysopen($f, "$path.new", O_WRONLY | O_CREAT | O_TRUNC, 0600) && print($f $text) && $f->flush && $f->sync;
    my $why = "$!";
    $ok = close($f) && $ok if $f;
    $ok &&= rename("$path.new", $path);
    return undef if $ok;
    $why = "$!" if $why eq '';
    unlink("$path.new");
    return $why;
}

# A search's identity, as its "search" file holds it.
sub identity {
    my (%search) = @_;
    return join("\n", 'velmoth-parallel search 1', 'prefix ' . lc($search{prefix}), 'target ' . lc($search{target}),
                "start $search{start}", "count $search{count}", "shards $search{shards}") . "\n";
}

# Opens (making it if need be) and locks DIR for the search IDENTITY of
# SHARDS shards; dies with a message for the user if it cannot.
sub open {
    my ($class, $dir, $identity, $shards) = @_;
    my $self = bless {dir => $dir, shards => $shards, answers => {}, covered => {}, dirty => {}, synced => 0,
                      unsynced => '', answers_synced => 0}, $class;
    return $self unless defined $dir;
    die "$dir is not a directory\n" if -e $dir && !-d $dir;
    if (!-d $dir) {
        mkdir($dir, 0700) or die "cannot make $dir: $!\n";
        $self->{made_dir} = 1;
    }
    # One made by hand or by an earlier version: its owner's only from now on.
    my @st = stat($dir);
    owners_only($dir) if @st && $st[4] == $> && ($st[2] & 0077);
    $self->lock;
    $self->check_identity($identity);
    my $superseded = $self->read_records;
    $self->rewrite if $superseded > $COMPACT_AFTER;
    $self->{made_answers} = !-e "$dir/answers";
    sysopen($self->{fh}, "$dir/answers", O_WRONLY | O_CREAT | O_APPEND, 0600) or die "cannot write $dir/answers: $!\n";
    # A record torn by a crash mid-write is ignored, but the next record
    # must not be appended to it: it starts on a line of its own.
    if (-s "$dir/answers" && CORE::open(my $r, '<', "$dir/answers")) {
        seek($r, -1, 2);
        read($r, my $last, 1);
        close($r);
        $self->append("\n") if $last ne "\n";
        die "$self->{failed}\n" if $self->{failed};
    }
    fsync_path($dir);
    return $self;
}

# DIR and everything in it of this user's, without group and other bits:
# what an earlier run left where others could read it is no longer theirs
# to read. Symbolic links are left alone (their modes mean nothing).
sub owners_only {
    my ($dir) = @_;
    find({no_chdir => 1, wanted => sub {
        my @st = lstat($_);
        chmod($st[2] & 07700, $_) if @st && !-l _ && $st[4] == $> && ($st[2] & 0077);
    }}, $dir);
}

# The run did not start after all (its options were refused): what this run
# made in the directory goes, and the directory too if it made it.
sub discard {
    my ($self) = @_;
    return unless defined $self->{dir} && $self->{fh};
    my $dir = $self->{dir};
    my $recorded = -s "$dir/answers";
    $self->close;
    return if $recorded;
    unlink("$dir/answers") if $self->{made_answers};
    unlink("$dir/search") if $self->{made_search};
    rmdir($dir) if $self->{made_dir};
}

# One run per state directory: a lock on the directory itself (so that a
# directory of another search stays untouched), which ends with the process.
sub lock {
    my ($self) = @_;
    my $dir = $self->{dir};
    sysopen($self->{lock}, $dir, O_RDONLY | O_DIRECTORY) or die "$dir: $!\n";
    flock($self->{lock}, LOCK_EX | LOCK_NB)
        or die "$dir is in use by another velmoth-parallel run; wait for it to end, or stop it\n";
}

sub check_identity {
    my ($self, $identity) = @_;
    my $dir = $self->{dir};
    my $search = "$dir/search";
    if (-e $search) {
        CORE::open(my $f, '<', $search) or die "$search: $!\n";
        my $had = do { local $/; <$f> };
        close($f);
        return if $had eq $identity;
        my ($what) = map { s/\n/, /gr } ($had =~ /\A.*?\n(.*)\z/s);
        $what //= 'something else';
        $what =~ s/, \z//;
        die "$dir holds the state of another search ($what); it was left as it is: use another directory for this one\n";
    }
    my $why = write_whole($search, $identity);
    die "cannot write $search: $why\n" if defined $why;
    $self->{made_search} = 1;
    fsync_path($dir);
}

# Reads every intact record; returns how many were superseded by later ones.
sub read_records {
    my ($self) = @_;
    CORE::open(my $f, '<', "$self->{dir}/answers") or return 0;
    my $records = 0;
    my (%found, %none, %false);
    while (my $line = <$f>) {
        next unless $line =~ /\A((none|found|covered|false) ([0-9]+)(?: ([0-9]+))?) ([0-9a-f]{32})\n\z/;
        my ($text, $kind, $i, $value, $sum) = ($1, $2, $3, $4, $5);
        next unless md5_hex($text) eq $sum && $i < $self->{shards};
        next if $kind ne 'none' && !(defined $value && length($value) <= 20 && ($value + 0) . '' eq $value);
        ++$records;
        if ($kind eq 'covered') {
            my $n = 0 + $value;
            $self->{covered}{$i} = $n if !defined $self->{covered}{$i} || $n > $self->{covered}{$i};
        } elsif ($kind eq 'none') {
            $none{$i} = 1;
        } elsif ($kind eq 'found') {
            push @{$found{$i}}, $value;
        } else {
            $false{$i}{$value} = 1;
        }
    }
    close($f);
    for my $i (keys %found, keys %none) {
        my ($hit) = grep { !$false{$i}{$_} } @{$found{$i} // []};
        $self->{answers}{$i} = $hit // 'NONE' if defined $hit || $none{$i};
    }
    delete $self->{covered}{$_} for keys %{$self->{answers}};
    $self->{false} = \%false;
    return $records - keys(%{$self->{answers}}) - keys(%{$self->{covered}});
}

sub records {
    my ($self) = @_;
    my $answers = $self->{answers};
    my $false = $self->{false} // {};
    return (map({ record_line($answers->{$_} eq 'NONE' ? "none $_" : "found $_ $answers->{$_}") }
                sort { $a <=> $b } keys %$answers),
            map({ my $i = $_; map { record_line("false $i $_") } sort keys %{$false->{$i}} } sort { $a <=> $b } keys %$false),
            map({ record_line("covered $_ $self->{covered}{$_}") } sort { $a <=> $b } keys %{$self->{covered}}));
}

# The answers file with only its latest records, replaced in one rename.
sub rewrite {
    my ($self) = @_;
    # The records as they were are still whole: a failed rewrite costs nothing.
    return if defined write_whole("$self->{dir}/answers", join('', $self->records));
    fsync_path($self->{dir});
}

# A file of the search's own in the state directory, NAME, replaced whole
# by TEXT: its path, or undef where it could not be written.
sub write_file {
    my ($self, $name, $text) = @_;
    return undef unless defined $self->{dir};
    return defined(write_whole("$self->{dir}/$name", $text)) ? undef : "$self->{dir}/$name";
}

sub answers { return $_[0]{answers} }
sub covered { return $_[0]{covered} }

# What failed when the state could not be written, or undef.
sub failed { return $_[0]{failed} }

sub append {
    my ($self, $text) = @_;
    return 0 if $self->{failed} || !$self->{fh};
    while (length $text) {
        my $n = syswrite($self->{fh}, $text);
        if (!defined $n) {
            next if $!{EINTR};
            return $self->write_failed("$!");
        }
        return $self->write_failed('nothing could be written') if $n == 0;
        substr($text, 0, $n, '');
    }
    return $self->{fh}->sync ? 1 : $self->write_failed("$!");
}

sub write_failed {
    my ($self, $why) = @_;
    $self->{failed} = "cannot write $self->{dir}/answers: $why";
    return 0;
}

# An answer counts only once it is on disk: a FOUND is written and synced at
# once; NONEs, which a search of many tiny shards has thousands of a
# second, together at the next sync, at most SYNC_ANSWERS_EVERY later (and
# at close, before any output).
sub record_answer {
    my ($self, $i, $answer) = @_;
    $self->{answers}{$i} = $answer;
    delete $self->{covered}{$i};
    delete $self->{dirty}{$i};
    return unless $self->{fh};
    $self->{unsynced} .= record_line($answer eq 'NONE' ? "none $i" : "found $i $answer");
    $self->sync_answers if $answer ne 'NONE' || time - $self->{answers_synced} >= $SYNC_ANSWERS_EVERY;
}

# FOUND NONCE, recorded for shard I, does not meet the target: it is
# forgotten, and so recorded (at once), so that no later run believes it;
# the shard is then as if it had no answer.
sub record_false {
    my ($self, $i, $nonce) = @_;
    delete $self->{answers}{$i} if defined $self->{answers}{$i} && $self->{answers}{$i} eq $nonce;
    $self->{false}{$i}{$nonce} = 1;
    return unless $self->{fh};
    $self->{unsynced} .= record_line("false $i $nonce");
    $self->sync_answers;
}

sub sync_answers {
    my ($self) = @_;
    return if $self->{unsynced} eq '';
    my $text = $self->{unsynced};
    $self->{unsynced} = '';
    $self->{answers_synced} = time;
    $self->append($text);
}

# A covered prefix is kept at once in memory and reaches the disk with the
# next sync; only a longer prefix than the one known counts.
sub note_covered {
    my ($self, $i, $covered) = @_;
    return if exists $self->{answers}{$i};
    return if defined $self->{covered}{$i} && $covered <= $self->{covered}{$i};
    $self->{covered}{$i} = $covered;
    $self->{dirty}{$i} = 1;
}

# Writes the covered prefixes noted since the last sync, in one write and one
# sync, unless the last was less than a second ago (FORCE: now).
sub sync_covered {
    my ($self, $force) = @_;
    $self->sync_answers if $force || time - $self->{answers_synced} >= $SYNC_ANSWERS_EVERY;
    return unless %{$self->{dirty}};
    my $now = time;
    return if !$force && $now - $self->{synced} < $SYNC_EVERY;
    my $text = join('', map { record_line("covered $_ $self->{covered}{$_}") } sort { $a <=> $b } keys %{$self->{dirty}});
    $self->{dirty} = {};
    $self->{synced} = $now;
    $self->append($text) if $self->{fh};
}

sub close {
    my ($self) = @_;
    $self->sync_covered(1);
    CORE::close($self->{fh}) if $self->{fh};
    CORE::close($self->{lock}) if $self->{lock};
    delete @$self{qw(fh lock)};
}

1;
