#include "cli/selftest.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "scan/scan.h"
#include "sha256/sha256.h"

namespace {

constexpr size_t ALPHABET_LEN = 259;
constexpr uint64_t BENCH_COUNT = 20000000;
constexpr int32_t BENCH_WORKERS = 4;

void print_hex(FILE* out, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) std::fprintf(out, "%02x", bytes[i]);
}

}  // namespace

int run_selftest(FILE* out) {
    scan_ctx ctx{};
    uint8_t digest[32];

    // "abc" then "12345": a one-block first pass.
    sha256_set_prefix(ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
    hash_candidate(ctx, 12345, digest);
    print_hex(out, digest, sizeof digest);
    std::fputc('\n', out);

    // Tails of 62, 15, 32, 49 and 2 bytes with twenty digits: two, one, one,
    // two and one first-pass blocks.
    uint8_t alphabet[ALPHABET_LEN];
    for (size_t i = 0; i < ALPHABET_LEN; ++i) alphabet[i] = static_cast<uint8_t>('a' + i % 26);
    for (int len = 190; len < 275; len += 17) {
        sha256_set_prefix(ctx, alphabet, static_cast<uint64_t>(len));
        hash_candidate(ctx, UINT64_MAX, digest);
        std::fprintf(out, "len%d ", len);
        print_hex(out, digest, 4);
        std::fputc('\n', out);
    }

    // A 30-byte tail keeps every candidate up to eight digits in one block; the
    // zero target means nothing is found and every candidate is tried.
    sha256_set_prefix(ctx, alphabet, 222);
    std::memset(ctx.target, 0, sizeof ctx.target);
    ctx.start = 0;
    ctx.count = BENCH_COUNT;

    timespec t0{}, t1{};
    uint64_t unused = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    scan_range(ctx, BENCH_WORKERS, &unused);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double elapsed =
        static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9 + static_cast<double>(t1.tv_sec - t0.tv_sec);
    const double rate = static_cast<double>(ctx.count) / elapsed / 1e6;
    std::fprintf(out, "impl=%s 4 потока: %.1f МХеш/с\n", sha256_impl.name, rate);
    return 0;
}
