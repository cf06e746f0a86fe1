// The status line of a long search on standard error: drawn in place on a
// terminal, or written as whole lines for a log. Apart from it, and for the
// programs that supervise velmoth, progress reports: one line every few
// seconds with the exact covered prefix of the range.
#ifndef VELMOTH_CLI_PROGRESS_H
#define VELMOTH_CLI_PROGRESS_H

#include <cstdint>
#include <cstdio>

#include "scan/scan.h"

enum class progress_mode { off, terminal, lines };

// VELMOTH_PROGRESS "0" is off, "1" is on (lines unless err is a terminal);
// anything else, or unset, is on for a terminal only.
progress_mode progress_mode_for(FILE* err);

// VELMOTH_PROGRESS_REPORT: whole seconds between progress reports, 1 to
// 86400 in plain decimal digits; 0 (no reports) for anything else or unset.
int progress_report_interval();

// Tries per second over the last few seconds, from samples of the tried count.
struct rate_window {
    static constexpr int SAMPLES = 24;
    double time[SAMPLES];
    uint64_t tried[SAMPLES];
    int next;
    int filled;
};

struct progress_meter {
    progress_mode mode;
    FILE* err;
    double hit_tries;
    double started;      // monotonic seconds
    double next_draw;    // monotonic seconds
    int report_every;    // seconds between progress reports, 0 for none
    double next_report;  // monotonic seconds
    bool drawn;          // a terminal line is on the screen
    rate_window rates;
};

// Ticks every PROGRESS_TICK_NS; the first draw comes a second after start.
inline constexpr int64_t PROGRESS_TICK_NS = 250000000;

void progress_start(progress_meter& meter, progress_mode mode, int report_every, FILE* err, const scan_ctx& ctx);

// Whether the meter has anything to do: a status line or reports.
bool progress_active(const progress_meter& meter);

// A scan_watch tick: arg is an active progress_meter.
void progress_tick(void* arg, const scan_ctx& ctx);

// Erases a drawn terminal line, so that the screen shows only what follows.
void progress_clear(progress_meter& meter);

// Adds a sample; returns the rate over up to the last five seconds, 0 while
// fewer than two samples exist.
double rate_window_add(rate_window& w, double time, uint64_t tried);

#endif
