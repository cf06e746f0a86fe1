#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/progress_format.h"
#include "scan/scan.h"
#include "sha256/kernel_table.h"

namespace {

constexpr double FIRST_DRAW = 1.0;       // seconds: short searches never show a line
constexpr double TERMINAL_EVERY = 0.25;  // redraws in place
constexpr double LINES_EVERY = 10.0;     // whole lines for a log
constexpr double RATE_WINDOW = 5.0;

double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

size_t terminal_width(int fd) {
    winsize ws;
    // A failed call or a reported width of zero falls back to 80 columns.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

progress_mode progress_mode_for(FILE* err) {
    const char* setting = std::getenv("VELMOTH_PROGRESS");
    const bool terminal = isatty(fileno(err)) == 1;
    // "0" wins even on a terminal, whereas "1" matters only when err is not one.
    if (setting != nullptr && std::strcmp(setting, "0") == 0) return progress_mode::off;
    if (terminal) return progress_mode::terminal;
    if (setting != nullptr && std::strcmp(setting, "1") == 0) return progress_mode::lines;
    return progress_mode::off;
}

int progress_report_interval() {
    const char* setting = std::getenv("VELMOTH_PROGRESS_REPORT");
    // At most five digits, so the sum below stays within 99999 and cannot overflow.
    if (setting == nullptr || setting[0] == '\0' || std::strlen(setting) > 5) return 0;
    int seconds = 0;
    for (const char* c = setting; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        seconds = seconds * 10 + (*c - '0');
    }
    // More than a day turns reports off instead of being clamped: "86401" gives 0.
    return seconds <= 86400 ? seconds : 0;
}

// Returns tries per second between the newest sample and an older one. Once the ring is full, each
// new sample overwrites the oldest.
double rate_window_add(rate_window& w, double time, uint64_t tried) {
    w.time[w.next] = time;
    w.tried[w.next] = tried;
    w.next = (w.next + 1) % rate_window::SAMPLES;
    if (w.filled < rate_window::SAMPLES) ++w.filled;
    // The oldest sample within the window, or the oldest there is.
    const int newest = (w.next + rate_window::SAMPLES - 1) % rate_window::SAMPLES;
    int oldest = newest;
    // Walks back to the first sample at least RATE_WINDOW old. With samples at 0, 3, 6 and 9
    // seconds it stops at 3, so the rate covers 6 seconds.
    for (int back = 1; back < w.filled; ++back) {
        const int i = (newest + rate_window::SAMPLES - back) % rate_window::SAMPLES;
        oldest = i;
        if (time - w.time[i] >= RATE_WINDOW) break;
    }
    const double span = w.time[newest] - w.time[oldest];
    // A single sample or no elapsed time has no rate, and dividing would be by zero.
    if (oldest == newest || span <= 0) return 0;
    return static_cast<double>(w.tried[newest] - w.tried[oldest]) / span;
}

void progress_start(progress_meter& meter, progress_mode mode, int report_every, FILE* err, const scan_ctx& ctx) {
    std::memset(&meter, 0, sizeof meter);
    meter.mode = mode;
    meter.report_every = report_every;
    meter.err = err;
    meter.hit_tries = expected_tries(ctx.target);
    meter.started = monotonic_seconds();
    meter.next_draw = meter.started + FIRST_DRAW;
    // With report_every 0 this is already due, which is why progress_tick tests report_every
    // first.
    meter.next_report = meter.started + report_every;
    // A sample of zero tries at the start lets the first tick give a rate.
    rate_window_add(meter.rates, meter.started, 0);
}

bool progress_active(const progress_meter& meter) { return meter.mode != progress_mode::off || meter.report_every > 0; }

namespace {

// "velmoth: progress next=N covered=C tried=T kernel=K": every offset below
// C was tried, so N = START + C (mod 2^64) is where a search that goes on
// starts, as in the interrupt report; T counts every nonce tried; K is the
// batch kernel the search runs, for whoever wonders at its rate. One
// write, so one piece in a shared pipe.
void write_report(progress_meter& meter, const scan_ctx& ctx, uint64_t tried) {
    progress_clear(meter);
    using ull = unsigned long long;
    const uint64_t covered = scan_covered(ctx);
    const kernel_row* kernel = find_kernel(scan_last_kernel());
    char line[160];
    const int len =
        std::snprintf(line, sizeof line, "velmoth: progress next=%llu covered=%llu tried=%llu kernel=%s\n",
                      static_cast<ull>(ctx.start + covered), static_cast<ull>(covered), static_cast<ull>(tried),
                      kernel != nullptr ? kernel->name : "?");
    std::fwrite(line, 1, static_cast<size_t>(len), meter.err);
}

}  // namespace

void progress_tick(void* arg, const scan_ctx& ctx) {
    progress_meter& meter = *static_cast<progress_meter*>(arg);
    const double now = monotonic_seconds();
    const uint64_t tried = scan_tried(ctx);
    // Sampled on every tick, even when nothing is drawn, so that the window stays filled.
    const double rate = rate_window_add(meter.rates, now, tried);
    if (meter.report_every > 0 && now >= meter.next_report) {
        // Counted from now rather than from the missed deadline, so a late tick is not followed by
        // a burst of reports.
        meter.next_report = now + meter.report_every;
        write_report(meter, ctx, tried);
    }
    if (meter.mode == progress_mode::off || now < meter.next_draw) return;
    meter.next_draw = now + (meter.mode == progress_mode::terminal ? TERMINAL_EVERY : LINES_EVERY);

    char line[STATUS_LINE_MAX + 1];
    format_status_line(line, {tried, ctx.count, rate, now - meter.started, meter.hit_tries});
    if (meter.mode == progress_mode::lines) {
        std::fprintf(meter.err, "velmoth: %s\n", line);
        return;
    }
    // Never wider than the terminal, or the redraw would scroll.
    const size_t width = terminal_width(fileno(meter.err));
    const size_t len = std::strlen(line);
    // Leaves the last column free: at width 80 at most 79 characters are shown.
    const size_t shown = len < width ? len : (width > 1 ? width - 1 : 0);
    char buf[STATUS_LINE_MAX + 8];
    buf[0] = '\r';
    std::memcpy(buf + 1, line, shown);
    std::memcpy(buf + 1 + shown, "\x1b[K", 3);
    // The 4 extra bytes are the carriage return and the three-byte sequence that erases the rest
    // of the line.
    std::fwrite(buf, 1, shown + 4, meter.err);  // one write: no half-drawn line
    // Set only for the in-place line, so progress_clear writes nothing in lines mode.
    meter.drawn = true;
}

void progress_clear(progress_meter& meter) {
    if (!meter.drawn) return;
    std::fputs("\r\x1b[K", meter.err);
    meter.drawn = false;
}
