/*
 * Turns raw numbers of a running search into short text for one status line. The two formatters
 * pick a unit by size and write into buffers their caller owns. The line builder runs counts, rate
 * and times through them, derives the remaining time and the expected wait from the rate, then
 * joins and cuts the pieces. Nothing is kept between calls.
 */
#include "cli/progress_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

void format_count(char out[8], double value) {
    static const char UNITS[] = " kMGTPE";
    int unit = 0;
    // The limit is 999.95 because %.1f would round that up to 1000.0: 999950 becomes 999.95k, is
    // divided again and prints as "1.0M".
    while (value >= 999.95 && unit < 6) {
        value /= 1000;
        ++unit;
    }
    if (unit == 0)
        std::snprintf(out, 8, "%.0f", value);
    else
        std::snprintf(out, 8, "%.1f%c", value, UNITS[unit]);
}

void format_duration(char out[16], double seconds) {
    // Written as a negation so that a NaN, which fails every comparison, also lands here before
    // any cast to int.
    if (!(seconds >= 0)) {
        std::snprintf(out, 16, "?");
        return;
    }
    constexpr double MINUTE = 60, HOUR = 3600, DAY = 86400, YEAR = 365.25 * DAY;
    if (seconds < MINUTE) {
        std::snprintf(out, 16, "%ds", static_cast<int>(seconds));
    } else if (seconds < HOUR) {
        const auto s = static_cast<int>(seconds);
        std::snprintf(out, 16, "%dm%02ds", s / 60 % 60, s % 60);
    } else if (seconds < DAY) {
        const auto m = static_cast<int>(seconds / MINUTE);
        std::snprintf(out, 16, "%dh%02dm", m / 60 % 24, m % 60);
    } else if (seconds < 100 * DAY) {
        const auto h = static_cast<int>(seconds / HOUR);
        std::snprintf(out, 16, "%dd%02dh", h / 24 % 100, h % 24);
    } else if (seconds < YEAR) {
        std::snprintf(out, 16, "%dd", static_cast<int>(seconds / DAY) % 1000);
    } else if (seconds < 10000 * YEAR) {
        std::snprintf(out, 16, "%dy", static_cast<int>(seconds / YEAR) % 10000);
    } else {
        // Mantissa and exponent without the sign and padding of %e.
        const double years = seconds / YEAR;
        int exponent = static_cast<int>(std::floor(std::log10(years)));
        double mantissa = years / std::pow(10.0, exponent);
        // One decimal would round this to 10.0: 99600 years gives 9.96 and 4, which becomes
        // "1.0e5y".
        if (mantissa >= 9.95) {
            mantissa /= 10;
            ++exponent;
        }
        std::snprintf(out, 16, "%.1fe%dy", mantissa, exponent);
    }
}

double expected_tries(const uint8_t target[32]) {
    // T + 1 in floating point: the low bytes cannot change the result once
    // the high ones are set, and T = 2^256 - 1 rounds to exactly 2^256.
    double t = 0;
    for (int i = 0; i < 32; ++i) t = t * 256 + target[i];
    // The added 1 also keeps an all-zero target from dividing by zero.
    return std::ldexp(1.0, 256) / (t + 1);
}

void format_status_line(char out[STATUS_LINE_MAX + 1], const status_fields& f) {
    char tried[8], count[8], rate[8], elapsed[16], left[16], hit[32];
    format_count(tried, static_cast<double>(f.tried));
    format_count(count, static_cast<double>(f.count));
    format_count(rate, f.rate);
    format_duration(elapsed, f.elapsed);
    if (f.rate > 0) {
        // The subtraction is unsigned, so tried must not exceed count.
        format_duration(left, static_cast<double>(f.count - f.tried) / f.rate);
        // Tries are independent, so this wait does not shrink as the search advances.
        const double wait = f.hit_tries / f.rate;
        if (wait > UNIVERSE_AGE_SECONDS) {
            std::snprintf(hit, sizeof hit, "hit: never in practice");
        } else {
            char d[16];
            format_duration(d, wait);
            std::snprintf(hit, sizeof hit, "hit ~%s", d);
        }
    } else {
        std::snprintf(left, sizeof left, "?");
        std::snprintf(hit, sizeof hit, "hit ~?");
    }
    const double percent = f.count == 0 ? 100.0 : 100.0 * static_cast<double>(f.tried) / static_cast<double>(f.count);
    // Floor, so that 99.99% never shows as 100.0% before the end.
    const double shown = std::floor(percent * 10) / 10;
    // Zero-filled because the copy below takes a fixed 79 bytes, even when the text is shorter.
    char whole[160] = {};
    std::snprintf(whole, sizeof whole, "%s/%s %.1f%% %s/s elapsed %s left %s %s", tried, count, shown, rate, elapsed,
                  left, hit);
    std::memcpy(out, whole, STATUS_LINE_MAX);
    out[STATUS_LINE_MAX] = '\0';
}
