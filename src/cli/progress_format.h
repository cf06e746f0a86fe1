// The pieces of the status line of a long search, as fixed-width text.
#ifndef VELMOTH_CLI_PROGRESS_FORMAT_H
#define VELMOTH_CLI_PROGRESS_FORMAT_H

#include <cstddef>
#include <cstdint>

// The longest status line, so that it fits an 80-column terminal with the
// cursor still on the line.
inline constexpr size_t STATUS_LINE_MAX = 79;

// A count in at most 6 characters: "999", "12.3k", "999.9M", "18.4E".
void format_count(char out[8], double value);

// A duration in at most 7 characters: "42s", "12m05s", "3h07m", "12d03h",
// "245d", "9999y", "1.2e9y". Negative or not-a-number gives "?".
void format_duration(char out[16], double seconds);

// Expected tries for a first hit, 2^256 / (T + 1) for the target T read as a
// 256-bit big-endian number: 1 for the all-ones target, 2^256 for all zeros.
double expected_tries(const uint8_t target[32]);

// Longer than this many seconds is shown as never: the age of the universe.
inline constexpr double UNIVERSE_AGE_SECONDS = 13.8e9 * 365.25 * 86400;

struct status_fields {
    uint64_t tried;
    uint64_t count;
    double rate;       // tries per second, 0 while unknown
    double elapsed;    // seconds
    double hit_tries;  // expected_tries of the target
};

// The whole line, at most STATUS_LINE_MAX characters, no newline.
void format_status_line(char out[STATUS_LINE_MAX + 1], const status_fields& f);

#endif
