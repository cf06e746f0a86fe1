// The status line's pieces: counts, durations, the expected wait for a hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/progress.h"
#include "cli/progress_format.h"

namespace {

// Checks the text the progress formatters write into the caller's buffers: first counts and
// durations from tables, then a whole status line, then the same figures against a Perl script's
// output. expected_tries turns a 32-byte target into the number of tries that the status line
// divides by the rate for its hit estimate. The last test feeds a rate_window running totals at
// given times and checks the speed it returns.
TEST(progress_format, Counts) {
    const struct {
        double value;
        const char* shown;
    } cases[] = {{0, "0"},          {999, "999"},      {999.96, "1.0k"}, {1000, "1.0k"},
                 {60000001, "60.0M"}, {1.5e9, "1.5G"},  {999.9e9, "999.9G"},
                 {18446744073709551615.0, "18.4E"}};
    for (const auto& c : cases) {
        char out[8];
        // Rounding can push a figure into the next unit: 999.96 must give 1.0k, not 1000.
        format_count(out, c.value);
        EXPECT_STREQ(out, c.shown) << c.value;
    }
}

TEST(progress_format, Durations) {
    // A year is 31557600 seconds here. Up to 9999.5 of them print as whole years, and the far
    // larger cases print with an exponent, where 9.96e9 rounds its leading figure to 10.0 and so
    // must become 1.0e10y.
    constexpr double DAY = 86400, YEAR = 365.25 * DAY;
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {{0, "0s"},
                 {59.9, "59s"},
                 {60, "1m00s"},
                 {3599, "59m59s"},
                 {3600, "1h00m"},
                 {DAY - 1, "23h59m"},
                 {DAY, "1d00h"},
                 {100 * DAY - 1, "99d23h"},
                 {100 * DAY, "100d"},
                 {2 * YEAR, "2y"},
                 {9999.5 * YEAR, "9999y"},
                 {1.23e9 * YEAR, "1.2e9y"},
                 {9.96e9 * YEAR, "1.0e10y"},
                 {-1, "?"},
                 {std::nan(""), "?"}};
    for (const auto& c : cases) {
        char out[16];
        // Times are cut, not rounded: 59.9 gives 59s, and one second short of a day gives 23h59m
        // with the odd seconds dropped. A negative or NaN time has no meaning and gives a question
        // mark.
        format_duration(out, c.seconds);
        EXPECT_STREQ(out, c.shown) << c.seconds;
    }
}

// A digest no larger than the target is a hit, so target + 1 of the 2^256 possible digests count.
// The bytes run from most to least significant.
TEST(progress_format, ExpectedTriesIsTwoTo256OverTargetPlusOne) {
    uint8_t target[32];
    std::memset(target, 0xff, 32);
    EXPECT_EQ(expected_tries(target), 1.0);
    std::memset(target, 0, 32);
    // Only the zero digest meets a zero target, so the divisor is 1, and 2^256 is a power of two
    // that a double holds exactly.
    EXPECT_EQ(expected_tries(target), std::ldexp(1.0, 256));
    // The first two bytes stay zero from the memset above, so target + 1 is 2^240 and the result
    // 2^16.
    std::memset(target + 2, 0xff, 30);  // 16 leading zero bits
    EXPECT_DOUBLE_EQ(expected_tries(target), 65536.0);
    std::memset(target, 0, 32);
    target[0] = 0x7f;
    std::memset(target + 1, 0xff, 31);  // one leading zero bit
    EXPECT_DOUBLE_EQ(expected_tries(target), 2.0);
}

TEST(progress_format, StatusLine) {
    char line[STATUS_LINE_MAX + 1];
    // The figures are tries so far, range size, tries per second, seconds elapsed and expected
    // tries. Left is (60000001 - 1234567) / 35.2e6, about 1.67 s, cut to 1s; the hit is 134217728
    // / 35.2e6, about 3.8 s, cut to 3s.
    format_status_line(line, {1234567, 60000001, 35.2e6, 2.4, 134217728.0});
    EXPECT_STREQ(line, "1.2M/60.0M 2.0% 35.2M/s elapsed 2s left 1s hit ~3s");
    // Not yet 100%: shown floored.
    format_status_line(line, {9999, 10000, 0, 0.5, 1});
    // Counts round, so 9999 reads 10.0k, but 99.99% must not read 100%. With a rate of zero
    // neither time can be worked out.
    EXPECT_STREQ(line, "10.0k/10.0k 99.9% 0/s elapsed 0s left ? hit ~?");
    // The all-zero target: no hit in the age of the universe.
    format_status_line(line, {5000000000, 18446744073709551615ULL, 35e6, 143, std::ldexp(1.0, 256)});
    EXPECT_STREQ(line, "5.0G/18.4E 0.0% 35.0M/s elapsed 2m23s left 1.7e4y hit: never in practice");
    // The widest realistic line still fits.
    format_status_line(line, {999'900'000'000, 999'950'000'000, 999.9e6, 99.9 * 86400, std::ldexp(1.0, 256)});
    EXPECT_LE(std::strlen(line), STATUS_LINE_MAX);
    // The length check alone would pass a line cut short, so the last piece must be there too.
    EXPECT_NE(std::string(line).find("never in practice"), std::string::npos) << line;
}

// velmoth-parallel writes its status line's counts, durations and expected
// hit in Perl: the same text as velmoth's for the same figures.
TEST(progress_format, VelmothParallelWritesTheSameFigures) {
    if (std::system("perl -e 1 2>/dev/null") != 0) GTEST_SKIP() << "no perl";
    constexpr double DAY = 86400, YEAR = 365.25 * DAY;
    const double values[] = {0,   0.4,       59.9,       60,         3599,        3600,         DAY - 1,
                             DAY, 99.9 * DAY, 100 * DAY, 364 * DAY,  2 * YEAR,    9999.5 * YEAR, 1.23e9 * YEAR,
                             9.96e9 * YEAR, 999.96, 60000001, 1.5e9, 999.9e9, 18446744073709551615.0};
    const uint8_t zero_bits[] = {0, 1, 16, 40, 255};
    std::string expected, script = "use Velmoth::Parallel::Status qw(count_text duration_text hit_text expected_tries);";
    for (double given : values) {
        // Both sides read the figure from the same text.
        const std::string text = std::to_string(given);
        const double v = std::stod(text);
        char count[8], duration[16];
        format_count(count, v);
        format_duration(duration, v);
        expected += std::string(count) + " " + duration + "\n";
        // The script goes to the shell inside double quotes, so the Perl keeps to single quotes
        // and chr(10) and has no dollar sign or double quote for the shell to act on.
        script += "print count_text(" + text + "), ' ', duration_text(" + text + "), chr(10);";
    }
    for (uint8_t bits : zero_bits) {
        // A target of BITS leading zero bits, then all ones.
        uint8_t target[32];
        std::memset(target, 0xff, 32);
        std::string hex;
        for (int i = 0; i < 32; ++i) {
            // How many of this byte's top bits are zero, from 0 to 8. For 40 bits, bytes 0 to 4
            // get 8 and become 00, and byte 5 gets 0 and stays ff; for 255, byte 31 gets 7 and
            // becomes 01.
            const int zero = std::min(8, std::max(0, bits - 8 * i));
            target[i] = static_cast<uint8_t>(0xff >> zero);
            char h[3];
            std::snprintf(h, sizeof h, "%02x", target[i]);
            hex += h;
        }
        for (double rate : {0.0, 35.2e6}) {
            char line[STATUS_LINE_MAX + 1];
            format_status_line(line, {0, 10, rate, 1, expected_tries(target)});
            const std::string whole(line);
            // The hit text is the last piece of the line, so everything after the space before it
            // is what hit_text must print.
            expected += whole.substr(whole.find(" hit") + 1) + "\n";
            script += "print hit_text(expected_tries('" + hex + "'), " + std::to_string(rate) + "), chr(10);";
        }
    }
    const std::string cmd = "perl -I'" VELMOTH_PARALLEL_LIB "' -e \"" + script + "\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) got += buf;
    // A Perl that failed to load the module or died midway exits nonzero, which shows the cause
    // apart from the text mismatch below.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(got, expected);
}

TEST(progress_format, RateIsOverTheLastFiveSeconds) {
    rate_window w{};
    EXPECT_EQ(rate_window_add(w, 0, 0), 0.0);
    // 8 per second for 20 s, then 100 per second: after 6 s at the new
    // rate, the old one has left the window.
    double rate = 0;
    uint64_t tried = 0;
    // The second argument is the running total, not the increase: 2 more each quarter second is 8
    // per second.
    for (int i = 1; i <= 80; ++i) rate = rate_window_add(w, i * 0.25, tried += 2);
    EXPECT_NEAR(rate, 8.0, 1e-9);
    for (int i = 81; i <= 104; ++i) rate = rate_window_add(w, i * 0.25, tried += 25);
    // An average since the start would be 760 tries over 26 s, about 29 per second.
    EXPECT_NEAR(rate, 100.0, 1e-9);
}

}  // namespace
