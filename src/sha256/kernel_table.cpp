// The table of batch kernels.
#include "sha256/kernel_table.h"

#include <cstring>

#include "sha256/kernel_builds.h"
#include "sha256/kernel_check.h"

constexpr kernel_row KERNEL_TABLE[] = {
    {"scalar", scan_batch_scalar, NEEDS_NOTHING, SERVES_NONE, nullptr, 0, VELMOTH_BUILD_scalar},
    {"portable", scan_batch_portable, NEEDS_NOTHING, SERVES_NONE, nullptr, 0, VELMOTH_BUILD_portable},
    {"shani_x1", scan_batch_shani_x1, NEEDS_SHANI, SERVES_SHANI_RECORD, compress_shani_streams_x1, 1, VELMOTH_BUILD_shani},
    {"shani_x2", scan_batch_shani_x2, NEEDS_SHANI, SERVES_SHANI_RECORD, compress_shani_streams_x2, 2, VELMOTH_BUILD_shani},
    {"shani_x3", scan_batch_shani_x3, NEEDS_SHANI, SERVES_SHANI_RECORD, compress_shani_streams_x3, 3, VELMOTH_BUILD_shani},
    {"shani_x4", scan_batch_shani_x4, NEEDS_SHANI, SERVES_SHANI_RECORD, compress_shani_streams_x4, 4, VELMOTH_BUILD_shani},
    {"lanes_x86_64", scan_batch_lanes_x86_64, NEEDS_NOTHING, SERVES_SHANI_RECORD | SERVES_PORTABLE_RECORD,
     compress_lanes_x86_64, LANES_X86_64, VELMOTH_BUILD_lanes_x86_64},
    {"lanes_v3", scan_batch_lanes_v3, NEEDS_X86_64_V3, SERVES_SHANI_RECORD | SERVES_PORTABLE_RECORD,
     compress_lanes_v3, LANES_V3, VELMOTH_BUILD_lanes_v3},
    {"lanes_v4", scan_batch_lanes_v4, NEEDS_X86_64_V4, SERVES_SHANI_RECORD | SERVES_PORTABLE_RECORD,
     compress_lanes_v4, LANES_V4, VELMOTH_BUILD_lanes_v4},
    {"hybrid_v4", scan_batch_hybrid_v4, NEEDS_SHANI | NEEDS_X86_64_V4, SERVES_SHANI_RECORD, compress_hybrid_v4,
     HYBRID_V4_CHAINS, VELMOTH_BUILD_hybrid_v4},
    {"hybrid_v4_lanes_only", scan_batch_hybrid_v4_lanes_only, NEEDS_X86_64_V4, SERVES_SHANI_RECORD, nullptr, 0,
     VELMOTH_BUILD_hybrid_v4},
};
// Counted here because the header declares the array without a bound, so sizeof needs the
// initialiser above; a new row is counted by itself.
const int KERNEL_COUNT = sizeof KERNEL_TABLE / sizeof KERNEL_TABLE[0];

namespace {

constexpr bool raw_chains_within_limit() {
    for (const kernel_row& row : KERNEL_TABLE)
        if (row.raw_chains < 0 || row.raw_chains > RAW_CHAINS_MAX) return false;
    return true;
}

}  // namespace

static_assert(sizeof KERNEL_TABLE / sizeof KERNEL_TABLE[0] <= KERNEL_MAX, "more kernels than KERNEL_MAX");
static_assert(raw_chains_within_limit(), "a row's raw_chains is past RAW_CHAINS_MAX");

const cpu_features& probed_cpu() {
    // kernel_runs_on does not read force_portable, so false is enough: under a forced record,
    // choose_kernel drops the SHA kernels by their serves bits.
    static const cpu_features f = {cpu_has_shani(), cpu_has_x86_64_v3(), cpu_has_x86_64_v4(), false};
    return f;
}

bool kernel_runs_on(const kernel_row& row, const cpu_features& f) {
    // Each needs bit must be met: hybrid_v4 on a processor with SHA but without v4 passes this
    // line and fails at the last test.
    if ((row.needs & NEEDS_SHANI) != 0 && !f.shani) return false;
    if ((row.needs & NEEDS_X86_64_V3) != 0 && !f.x86_64_v3) return false;
    if ((row.needs & NEEDS_X86_64_V4) != 0 && !f.x86_64_v4) return false;
    return true;
}

bool kernel_row::runs_here() const { return kernel_runs_on(*this, probed_cpu()); }

const kernel_row* find_kernel(scan_batch_fn kernel) {
    for (int i = 0; i < KERNEL_COUNT; ++i)
        if (KERNEL_TABLE[i].kernel == kernel) return &KERNEL_TABLE[i];
    return nullptr;
}

const kernel_row* find_kernel(const char* name) {
    for (int i = 0; i < KERNEL_COUNT; ++i)
        if (std::strcmp(KERNEL_TABLE[i].name, name) == 0) return &KERNEL_TABLE[i];
    return nullptr;
}

void print_kernel_table(FILE* out) {
    for (int i = 0; i < KERNEL_COUNT; ++i) {
        const kernel_row& r = KERNEL_TABLE[i];
        // Compares the whole value, so a row with both bits, such as lanes_v3, needs its own case:
        // it equals neither bit alone.
        const char* serves = r.serves == (SERVES_SHANI_RECORD | SERVES_PORTABLE_RECORD) ? "shani,portable"
                             : r.serves == SERVES_SHANI_RECORD                         ? "shani"
                             : r.serves == SERVES_PORTABLE_RECORD                      ? "portable"
                                                                                       : "none";
        std::fprintf(out, "%s\t%s\t%s\t%s\t%s\n", r.name, r.runs_here() ? "yes" : "no", serves, r.isa, r.objects);
    }
}
