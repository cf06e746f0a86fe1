#include "cli/cli.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/hex_decode.h"
#include "cli/selftest.h"
#include "scan/scan.h"
#include "sha256/sha256.h"

namespace {

constexpr size_t PREFIX_MAX = 1024;
constexpr int STATUS_OK = 0;
constexpr int STATUS_WRITE_ERROR = 1;
constexpr int STATUS_USAGE = 2;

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

int search(char** argv, FILE* out, FILE* err) {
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

    uint64_t nonce = 0;
    if (scan_range(ctx, threads, &nonce) == 1)
        std::fprintf(out, "FOUND %llu\n", static_cast<unsigned long long>(nonce));
    else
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

int velmoth_main(int argc, char** argv, FILE* out, FILE* err) {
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
        const int status = search(argv, out, err);
        return status == STATUS_OK ? checked(status, out, err) : status;
    }
    return usage(err);
}
