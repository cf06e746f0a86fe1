#include "cli/cli.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/hex_decode.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/selftest.h"
#include "scan/scan.h"
#include "sha256/sha256.h"

namespace {

constexpr size_t PREFIX_MAX = 1024;
constexpr int STATUS_OK = 0;
constexpr int STATUS_WRITE_ERROR = 1;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_STOPPED = 1;  // stopped early without a signal of ours (in-process callers)

constexpr char USAGE[] = "usage: velmoth PREFIX_HEX TARGET_HEX START COUNT THREADS\n";

uint8_t prefix_buf[PREFIX_MAX];

int usage(FILE* err) {
    std::fwrite(USAGE, 1, sizeof USAGE - 1, err);  // one block, so one write on unbuffered stderr
    return STATUS_USAGE;
}

int bad_hex(FILE* err) {
    std::fputs("bad hex\n", err);
    return STATUS_USAGE;
}

// What an interrupted search tried, and the command that tries the rest:
// together the two runs cover exactly the original range. The prefix and
// target are passed only after hex_decode accepted them, so they are plain
// hex digits and safe to paste into a shell.
void report_stopped(char** argv, const scan_ctx& ctx, uint64_t covered, FILE* err) {
    static char message[2 * PREFIX_MAX + 512];
    using ull = unsigned long long;
    const auto start = static_cast<ull>(ctx.start), count = static_cast<ull>(ctx.count);
    const auto done = static_cast<ull>(covered);
    int len = 0;
    if (done == 0) {
        len = std::snprintf(message, sizeof message, "velmoth: interrupted before any nonce was tried; to go on, run:\n");
    } else {
        len = std::snprintf(message, sizeof message,
                            "velmoth: interrupted: no hit in nonces %llu to %llu (%llu of %llu tried); to go on, run:\n",
                            start, static_cast<ull>(ctx.start + covered - 1), done, count);
    }
    const char* prefix = argv[1][0] == '\0' ? "''" : argv[1];
    len += std::snprintf(message + len, sizeof message - static_cast<size_t>(len), "velmoth %s %s %llu %llu %d\n",
                         prefix, argv[2], static_cast<ull>(ctx.start + covered), count - done, ctx.nthreads);
    std::fwrite(message, 1, static_cast<size_t>(len), err);  // one write, so one piece in a shared log
}

int search(char** argv, FILE* out, FILE* err, unsigned features) {
    const int32_t prefix_len = hex_decode(argv[1], prefix_buf, PREFIX_MAX);
    scan_ctx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    if (prefix_len < 0) return bad_hex(err);
    if (hex_decode(argv[2], ctx.target, sizeof ctx.target) != static_cast<int32_t>(sizeof ctx.target))
        return bad_hex(err);

    // strtoul/strtol semantics on purpose: these three are never rejected.
    ctx.start = std::strtoul(argv[3], nullptr, 10);
    ctx.count = std::strtoul(argv[4], nullptr, 10);
    sha256_set_prefix(ctx, prefix_buf, static_cast<uint64_t>(prefix_len));
    const auto threads = static_cast<int32_t>(static_cast<uint32_t>(std::strtol(argv[5], nullptr, 10)));

    if ((features & CLI_INTERRUPTS) != 0) catch_interrupts();
    progress_meter meter;
    const bool progress = (features & CLI_PROGRESS) != 0;
    progress_start(meter, progress ? progress_mode_for(err) : progress_mode::off,
                   progress ? progress_report_interval() : 0, err, ctx);
    const scan_watch watch = {progress_tick, &meter, PROGRESS_TICK_NS};

    uint64_t nonce = 0;
    scan_set_report(err);
    const int32_t found = scan_range_watched(ctx, threads, &nonce, progress_active(meter) ? &watch : nullptr);
    progress_clear(meter);
    if (found == 1) {
        // A hit is a true answer even when a stop was asked for meanwhile.
        std::fprintf(out, "FOUND %llu\n", static_cast<unsigned long long>(nonce));
        return STATUS_OK;
    }
    const uint64_t covered = scan_covered(ctx);
    if (covered < ctx.count) {
        // NONE would be false: part of the range was never tried.
        report_stopped(argv, ctx, covered, err);
        const int sig = caught_interrupt();
        if (sig != 0) die_by_signal(sig);
        return STATUS_STOPPED;
    }
    std::fputs("NONE\n", out);
    return STATUS_OK;
}

// An answer that never reached its reader must not look like success.
int checked(int status, FILE* out, FILE* err) {
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fputs("write error\n", err);
        return STATUS_WRITE_ERROR;
    }
    return status;
}

}  // namespace

int velmoth_main(int argc, char** argv, FILE* out, FILE* err, unsigned features) {
    select_impl();
    if (argc == 2) {
        if (std::strcmp(argv[1], "--selftest") == 0) return checked(run_selftest(out), out, err);
        if (std::strcmp(argv[1], "--impl") == 0) {
            std::fprintf(out, "%s\n", sha256_impl.name);
            return checked(STATUS_OK, out, err);
        }
        return usage(err);
    }
    if (argc == 6) {
        const int status = search(argv, out, err, features);
        return status == STATUS_OK ? checked(status, out, err) : status;
    }
    return usage(err);
}
