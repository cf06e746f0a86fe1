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
# NONE never replaces it. The directory is its owner's alone (place says
# what that takes): the answers are nobody else's to read, or to change.
# Without a directory the same object keeps everything in memory only.
#
# A write that fails (a full or read-only filesystem) does not end the
# program from inside a runner: the state stops writing, failed() says what
# failed, and the caller stops the search. What was written before stays.
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_APPEND O_TRUNC O_DIRECTORY O_NOFOLLOW :flock);
use IO::Handle;
use Time::HiRes qw(time);
use Velmoth::Parallel::SafePath qw(reach at owner_name);

my $SYNC_EVERY = 1;          # seconds between syncs of covered prefixes, over all shards
my $SYNC_ANSWERS_EVERY = 0.2;    # seconds a NONE may wait for the next sync
my $COMPACT_AFTER = 1000;    # superseded records that make a rewrite worth it

sub record_line { my ($text) = @_; return "$text " . md5_hex($text) . "\n" }

# PATH replaced by TEXT in one rename, synced first; returns why it could
# not be, or undef.
sub write_whole {
    my ($path, $text) = @_;
    my $f;
    unlink("$path.new");
    my $ok = sysopen($f, "$path.new", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600) && print($f $text) && $f->flush && $f->sync;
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

# Where the state directory DIR (absolute) is, checked as
# Velmoth::Parallel::SafePath walks it, without changing anything: {dir =>
# its handle, stat} when it is there, {parent, name} when only its last
# name is missing; either way state_path, its path without links. Dies with a
# message for the user when it must not be used: a way others could change,
# a directory of another user's, or one that holds files but no search.
sub place {
    my ($class, $dir) = @_;
    my $r = reach($dir);
    if (defined $r->{error}) {
        die "--state $dir: $r->{where} $r->{error}, who could then change its answers, or what the search runs as "
            . 'you: keep the state where only you can change the path to it (every directory on the way yours or '
            . "root's and not writable by others, unless it has the sticky bit, as /tmp has, and then the next one "
            . "yours)\n" if $r->{unsafe};
        die "$dir is not a directory\n" if $r->{last};
        die "cannot make $dir: $r->{error}\n";
    }
    $r->{state_path} = $r->{dir} ? $r->{path} : ($r->{path} eq '/' ? '' : $r->{path}) . "/$r->{name}";
    return $r unless $r->{dir};
    my $uid = $r->{stat}[4];
    die "--state $dir belongs to " . owner_name($uid) . ", not to you: it was left as it is; use a directory of your "
        . "own\n" if $uid != $>;
    my $at = at($r->{dir});
    if (!-e "$at/search") {
        opendir(my $d, $at) or die "$dir: $!\n";
        my @names = grep { $_ ne '.' && $_ ne '..' } readdir($d);
        die "--state $dir holds files but no velmoth-parallel search: it is not a state directory, and it was left "
            . "as it is; name a new directory, or an empty one\n" if @names;
    }
    return $r;
}

# Opens (making it if need be) and locks DIR for the search IDENTITY of
# SHARDS shards, at PLACE (what place said of DIR; found here if not
# given); dies with a message for the user if it cannot. Every file of the
# state is reached through the directory's handle.
sub open {
    my ($class, $dir, $identity, $shards, $place) = @_;
    my $self = bless {dir => $dir, shards => $shards, answers => {}, covered => {}, dirty => {}, synced => 0,
                      unsynced => '', answers_synced => 0}, $class;
    return $self unless defined $dir;
    $place //= $class->place($dir);
    if (!$place->{dir}) {
        my $made = at($place->{parent}) . "/$place->{name}";
        mkdir($made, 0700) or die "cannot make $dir: $!\n";
        $self->{made_dir} = 1;
        $self->{parent} = $place->{parent};
        $self->{name} = $place->{name};
        sysopen(my $h, $made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or die "$dir: $!\n";
        my @st = stat($h);
        # Made in a sticky directory between the walk and the mkdir by someone else.
        die "--state $dir belongs to " . owner_name($st[4]) . ", not to you: it was left as it is\n" if $st[4] != $>;
        $place = {dir => $h, stat => \@st};
    }
    $self->{lock} = $place->{dir};
    $self->{at} = at($place->{dir});
    $self->lock;
    $self->owners_only($place->{stat}) if !$self->{made_dir} && -e "$self->{at}/search";
    $self->check_identity($identity);
    my $at = $self->{at};
    my $superseded = $self->read_records;
    $self->rewrite if $superseded > $COMPACT_AFTER;
    $self->{made_answers} = !-e "$at/answers";
    sysopen($self->{fh}, "$at/answers", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600)
        or die "cannot write $dir/answers: $!\n";
    # A record torn by a crash mid-write is ignored, but the next record
    # must not be appended to it: it starts on a line of its own.
    if (-s "$at/answers" && sysopen(my $r, "$at/answers", O_RDONLY | O_NOFOLLOW)) {
        seek($r, -1, 2);
        read($r, my $last, 1);
        close($r);
        $self->append("\n") if $last ne "\n";
        die "$self->{failed}\n" if $self->{failed};
    }
    $self->{lock}->sync;
    return $self;
}

# The directory this run holds, as "DEVICE:INODE".
sub id { my @st = stat($_[0]{lock}); return "$st[0]:$st[1]" }

# A state of an earlier run (made by hand, copied, or by an older version)
# that others could read: the directory (ST: its stat) and its own files
# are made its owner's only. Nothing else in it is touched, and nothing is
# followed.
sub owners_only {
    my ($self, $st) = @_;
    chmod($st->[2] & 07700, $self->{lock}) if $st->[2] & 0077;
    for my $name (qw(search answers lost)) {
        my @f = lstat("$self->{at}/$name");
        chmod($f[2] & 07700, "$self->{at}/$name") if @f && -f _ && $f[4] == $> && ($f[2] & 0077);
    }
}

# The run did not start after all (its options were refused): what this run
# made in the directory goes, and the directory too if it made it.
sub discard {
    my ($self) = @_;
    return unless defined $self->{dir} && $self->{fh};
    my $at = $self->{at};
    my $recorded = -s "$at/answers";
    $self->close;
    if (!$recorded) {
        unlink("$at/answers") if $self->{made_answers};
        unlink("$at/search") if $self->{made_search};
    }
    CORE::close(delete $self->{lock});
    rmdir(at($self->{parent}) . "/$self->{name}") if !$recorded && $self->{made_dir};
}

# One run per state directory: a lock on the directory itself (so that a
# directory of another search stays untouched), which ends with the process.
sub lock {
    my ($self) = @_;
    my $dir = $self->{dir};
    flock($self->{lock}, LOCK_EX | LOCK_NB)
        or die "$dir is in use by another velmoth-parallel run; wait for it to end, or stop it\n";
}

sub check_identity {
    my ($self, $identity) = @_;
    my $dir = $self->{dir};
    my $search = "$self->{at}/search";
    if (-e $search) {
        sysopen(my $f, $search, O_RDONLY | O_NOFOLLOW) or die "$dir/search: $!\n";
        my $had = do { local $/; <$f> };
        close($f);
        return if $had eq $identity;
        my ($what) = map { s/\n/, /gr } ($had =~ /\A.*?\n(.*)\z/s);
        $what //= 'something else';
        $what =~ s/, \z//;
        die "$dir holds the state of another search ($what); it was left as it is: use another directory for this one\n";
    }
    my $why = write_whole($search, $identity);
    die "cannot write $dir/search: $why\n" if defined $why;
    $self->{made_search} = 1;
    $self->{lock}->sync;
}

# Reads every intact record; returns how many were superseded by later ones.
sub read_records {
    my ($self) = @_;
    sysopen(my $f, "$self->{at}/answers", O_RDONLY | O_NOFOLLOW) or return 0;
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
    return if defined write_whole("$self->{at}/answers", join('', $self->records));
    $self->{lock}->sync;
}

# A file of the search's own in the state directory, NAME, replaced whole
# by TEXT: its path, or undef where it could not be written.
sub write_file {
    my ($self, $name, $text) = @_;
    return undef unless defined $self->{dir};
    return defined(write_whole("$self->{at}/$name", $text)) ? undef : "$self->{dir}/$name";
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

# The records written, and the directory free for the next run; its handle
# stays, for the files written after (the list of lost shards).
sub close {
    my ($self) = @_;
    $self->sync_covered(1);
    CORE::close($self->{fh}) if $self->{fh};
    flock($self->{lock}, LOCK_UN) if $self->{lock};
    delete $self->{fh};
}

1;
