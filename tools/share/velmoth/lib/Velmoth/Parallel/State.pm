package Velmoth::Parallel::State;
# The state directory of a search: what the search is (file "search"), and
# what is known of its shards (file "answers"): each shard's answer, and the
# covered prefix of shards still running when a run stopped. Records are one
# line each with a checksum, so that a line torn by a crash is ignored:
#
#   none SHARD          the shard answered NONE
#   found SHARD NONCE   the shard answered FOUND NONCE
#   covered SHARD N     the shard's first N nonces hold no hit
#
# Without a directory the same object keeps everything in memory only.
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_APPEND O_TRUNC O_DIRECTORY :flock);
use IO::Handle;
use Math::BigInt;
use Time::HiRes qw(time);

my $SYNC_EVERY = 1;          # seconds between syncs of covered prefixes, over all shards
my $COMPACT_AFTER = 1000;    # superseded records that make a rewrite worth it

sub record_line { my ($text) = @_; return "$text " . md5_hex($text) . "\n" }

sub fsync_path {
    my ($path) = @_;
    sysopen(my $fh, $path, O_RDONLY) or return;
    $fh->sync;
    close($fh);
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
    my $self = bless {dir => $dir, shards => $shards, answers => {}, covered => {}, dirty => {}, synced => 0}, $class;
    return $self unless defined $dir;
    die "$dir is not a directory\n" if -e $dir && !-d $dir;
    if (!-d $dir) { mkdir($dir) or die "cannot make $dir: $!\n" }
    $self->lock;
    $self->check_identity($identity);
    my $superseded = $self->read_records;
    $self->rewrite if $superseded > $COMPACT_AFTER;
    sysopen($self->{fh}, "$dir/answers", O_WRONLY | O_CREAT | O_APPEND) or die "$dir/answers: $!\n";
    fsync_path($dir);
    return $self;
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
    my $tmp = "$search.new";
    CORE::open(my $f, '>', $tmp) or die "$tmp: $!\n";
    print $f $identity;
    $f->flush;
    $f->sync or die "$tmp: $!\n";
    close($f) or die "$tmp: $!\n";
    rename($tmp, $search) or die "$search: $!\n";
    fsync_path($dir);
}

# Reads every intact record; returns how many were superseded by later ones.
sub read_records {
    my ($self) = @_;
    CORE::open(my $f, '<', "$self->{dir}/answers") or return 0;
    my $records = 0;
    while (my $line = <$f>) {
        next unless $line =~ /\A((none|found|covered) ([0-9]+)(?: ([0-9]+))?) ([0-9a-f]{32})\n\z/;
        my ($text, $kind, $i, $value, $sum) = ($1, $2, $3, $4, $5);
        next unless md5_hex($text) eq $sum && $i < $self->{shards};
        next if $kind ne 'none' && !defined $value;
        ++$records;
        if ($kind eq 'covered') {
            my $n = Math::BigInt->new($value);
            $self->{covered}{$i} = $n if !defined $self->{covered}{$i} || $n > $self->{covered}{$i};
        } else {
            $self->{answers}{$i} = $kind eq 'none' ? 'NONE' : $value;
        }
    }
    close($f);
    delete $self->{covered}{$_} for keys %{$self->{answers}};
    return $records - keys(%{$self->{answers}}) - keys(%{$self->{covered}});
}

sub records {
    my ($self) = @_;
    my $answers = $self->{answers};
    return (map({ record_line($answers->{$_} eq 'NONE' ? "none $_" : "found $_ $answers->{$_}") }
                sort { $a <=> $b } keys %$answers),
            map({ record_line("covered $_ $self->{covered}{$_}") } sort { $a <=> $b } keys %{$self->{covered}}));
}

# The answers file with only its latest records, replaced in one rename.
sub rewrite {
    my ($self) = @_;
    my $path = "$self->{dir}/answers";
    CORE::open(my $f, '>', "$path.new") or die "$path.new: $!\n";
    print $f $self->records;
    $f->flush;
    $f->sync or die "$path.new: $!\n";
    close($f) or die "$path.new: $!\n";
    rename("$path.new", $path) or die "$path: $!\n";
    fsync_path($self->{dir});
}

sub answers { return $_[0]{answers} }
sub covered { return $_[0]{covered} }

sub append {
    my ($self, $text) = @_;
    my $where = "$self->{dir}/answers";
    my $written = syswrite($self->{fh}, $text);
    die "velmoth-parallel: $where: $!\n" unless defined $written && $written == length $text;
    $self->{fh}->sync or die "velmoth-parallel: $where: $!\n";
}

# An answer counts only once it is on disk.
sub record_answer {
    my ($self, $i, $answer) = @_;
    $self->{answers}{$i} = $answer;
    delete $self->{covered}{$i};
    delete $self->{dirty}{$i};
    $self->append(record_line($answer eq 'NONE' ? "none $i" : "found $i $answer")) if $self->{fh};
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
