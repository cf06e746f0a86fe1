// Times one search the way --selftest does (222-byte prefix, zero target, so
// every candidate is tried) with a chosen implementation and worker count,
// and prints the rate in millions of candidates per second.
//   scan_rate IMPLEMENTATION WORKERS [COUNT [PREFIX_LEN]]
//   scan_rate --list      (the table of kernels: name, runs here, records
//                          served, instruction set, object files)
// PREFIX_LEN: another prefix length (the same alphabet, repeated); the rate
// is then followed by a line "prefix PREFIX_LEN", by which a caller can tell
// a build that knows the argument.
// IMPLEMENTATION: default (what velmoth selects, the kernel timed and chosen
// at run time as velmoth does), portable (what VELMOTH_FORCE_PORTABLE=1
// selects), the name of a batch kernel (as in --list: shani_x2, hybrid_v4,
// ...) with the compression function of its family, or shani-one,
// portable-one (one hash_candidate at a time). The kernel that ran is named
// on standard error ("kernel NAME").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "scan/scan.h"
#include "sha256/batch.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"

namespace {

int usage() {
    std::fputs("usage: scan_rate default|portable|KERNEL|shani-one|portable-one WORKERS [COUNT [PREFIX_LEN]]\n"
               "       scan_rate --list\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        print_kernel_table(stdout);
        return 0;
    }
    if (argc < 3) return usage();
    const char* which = argv[1];
    if (std::strcmp(which, "portable") == 0 || std::strcmp(which, "portable-one") == 0)
        setenv("VELMOTH_FORCE_PORTABLE", "1", 1);
    else
        unsetenv("VELMOTH_FORCE_PORTABLE");
    select_impl();
    if (std::strcmp(which, "shani-one") == 0 || std::strcmp(which, "portable-one") == 0) {
        const bool shani = which[0] == 's';
        if (shani && !cpu_has_shani()) {
            std::fputs("processor lacks the SHA extensions\n", stderr);
            return 1;
        }
        sha256_impl.compress = shani ? compress_shani : compress_portable;
        sha256_impl.scan_batch = scan_batch_scalar;
        sha256_impl.choose_by_timing = false;
    } else if (std::strcmp(which, "default") != 0 && std::strcmp(which, "portable") != 0) {
        const kernel_row* kernel = find_kernel(which);
        if (kernel == nullptr) return usage();
        if (!kernel->runs_here()) {
            std::fputs("processor lacks the kernel's instructions\n", stderr);
            return 1;
        }
        // The kernels run whole candidates; compress serves only the prefix
        // and the rare group that spans two digit counts.
        sha256_impl.compress = cpu_has_shani() ? compress_shani : compress_portable;
        sha256_impl.scan_batch = kernel->kernel;
        sha256_impl.choose_by_timing = false;
    }

    scan_ctx ctx{};
    const long prefix_len = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 222;
    if (prefix_len < 0 || prefix_len > 4096) return usage();
    std::vector<uint8_t> alphabet(static_cast<size_t>(prefix_len));
    for (size_t i = 0; i < alphabet.size(); ++i) alphabet[i] = static_cast<uint8_t>('a' + i % 26);
    sha256_set_prefix(ctx, alphabet.data(), alphabet.size());
    ctx.count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000000;

    timespec t0{}, t1{};
    uint64_t unused = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    scan_range(ctx, std::atoi(argv[2]), &unused);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double elapsed = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("%.2f\n", double(ctx.count) / elapsed / 1e6);
    if (argc > 4) std::printf("prefix %ld\n", prefix_len);
    const kernel_row* ran = find_kernel(scan_last_kernel());
    std::fprintf(stderr, "kernel %s\n", ran != nullptr ? ran->name : "?");
    return 0;
}
