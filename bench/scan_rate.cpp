// Times one search the way --selftest does (222-byte prefix, zero target, so
// every candidate is tried) with a chosen implementation and worker count,
// and prints the rate in millions of candidates per second.
//   scan_rate IMPLEMENTATION WORKERS [COUNT]
// IMPLEMENTATION: shani, portable (the kernels the program selects), or
// shani-one, portable-one (one hash_candidate at a time).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "scan/scan.h"
#include "sha256/batch.h"
#include "sha256/sha256.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: scan_rate shani|portable|shani-one|portable-one WORKERS [COUNT]\n", stderr);
        return 2;
    }
    const char* which = argv[1];
    const bool shani = std::strncmp(which, "shani", 5) == 0;
    const bool one = std::strstr(which, "-one") != nullptr;
    if (shani && !cpu_has_shani()) {
        std::fputs("processor lacks the SHA extensions\n", stderr);
        return 1;
    }
    // Forced portable, select_impl installs the widest lane kernel there is.
    setenv("VELMOTH_FORCE_PORTABLE", "1", 1);
    select_impl();
    sha256_impl.compress = shani ? compress_shani : compress_portable;
    if (one)
        sha256_impl.scan_batch = scan_batch_scalar;
    else if (shani)
        sha256_impl.scan_batch = scan_batch_shani;

    scan_ctx ctx{};
    uint8_t alphabet[222];
    for (int i = 0; i < 222; ++i) alphabet[i] = static_cast<uint8_t>('a' + i % 26);
    sha256_set_prefix(ctx, alphabet, sizeof alphabet);
    ctx.count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000000;

    timespec t0{}, t1{};
    uint64_t unused = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    scan_range(ctx, std::atoi(argv[2]), &unused);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double elapsed = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("%.2f\n", double(ctx.count) / elapsed / 1e6);
    return 0;
}
