package Velmoth::Parallel::UsageError;
# How the command line's parsers (the common part's and each runner's) say
# what is wrong: a usage error, thrown as a hash that
# Velmoth::Parallel::Options::parse hands to the program, and the form in
# which what was given is quoted back.
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(error quoted);

# A usage error: TEXT for standard error (the usage follows it when USAGE).
sub error { my ($text, $usage) = @_; die { text => "velmoth-parallel: $text\n", usage => $usage } }

# TEXT as it was given, in double quotes, with its control characters shown.
sub quoted {
    my ($text) = @_;
    return '"' . ($text =~ s/([\\"])/\\$1/gr =~ s/([\x00-\x1f\x7f])/sprintf('\\x%02x', ord $1)/ger) . '"';
}

1;
