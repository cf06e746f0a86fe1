// Every batch kernel, described once: what it is called, what the processor
// must have, which implementation record it may serve under, its raw-chain
// ceiling and the object files it is built into. The choice of kernel, the
// tests, the benchmarks and the instruction-set check all read this table,
// so a new kernel is its file, one row here, its declaration in batch.h
// and one velmoth_kernel() in CMakeLists.txt (which gives the row its
// instruction set and object files: VELMOTH_BUILD_<name>).
#ifndef VELMOTH_SHA256_KERNEL_TABLE_H
#define VELMOTH_SHA256_KERNEL_TABLE_H

#include <cstdint>
#include <cstdio>

#include "sha256/batch.h"
#include "sha256/sha256.h"

// What a kernel needs of the processor, as bits.
enum kernel_needs : unsigned {
    NEEDS_NOTHING = 0,
    NEEDS_SHANI = 1u << 0,
    NEEDS_X86_64_V3 = 1u << 1,
    NEEDS_X86_64_V4 = 1u << 2,
};

// The implementation records a kernel may serve under, as bits: "x86 SHA-NI",
// or the portable ones ("portable C" and "portable C (forced)"), which run
// no SHA instruction. A kernel that serves under neither is there for
// reference and measurement only.
enum kernel_serves : unsigned {
    SERVES_NONE = 0,
    SERVES_SHANI_RECORD = 1u << 0,
    SERVES_PORTABLE_RECORD = 1u << 1,
};

struct kernel_row {
    const char* name;
    scan_batch_fn kernel;  // called through run_batch
    unsigned needs;        // kernel_needs bits
    unsigned serves;       // kernel_serves bits
    raw_chains_fn raw;     // its raw-compression ceiling, or nullptr
    int raw_chains;        // how many chains raw runs at once
    // What its object files may contain beyond baseline x86-64: "sha"
    // (SHA, SSSE3 and SSE4.1 in legacy encoding), "v3", "v4" or "v4+sha",
    // and those files, separated by spaces: as CMakeLists.txt builds them
    // (VELMOTH_BUILD_<name>, from kernel_builds.h).
    const char* isa;
    const char* objects;

    // Whether this processor (and operating system) can run it.
    bool runs_here() const;
};

// The table's limits, held at compile time (kernel_table.cpp): what the
// kernel choice, the tests and the benchmarks size their arrays by.
inline constexpr int KERNEL_MAX = 64;      // rows
inline constexpr int RAW_CHAINS_MAX = 64;  // a row's raw_chains

extern const kernel_row KERNEL_TABLE[];
extern const int KERNEL_COUNT;

// The probes' answers without the override; asked of the processor once.
const cpu_features& probed_cpu();

// Whether a processor with these features can run the kernel.
bool kernel_runs_on(const kernel_row& row, const cpu_features& f);

// The row of a kernel, or nullptr when the table has none.
const kernel_row* find_kernel(scan_batch_fn kernel);
const kernel_row* find_kernel(const char* name);

// One line per kernel: name, whether it runs here (yes/no), the records it
// serves (shani, portable or none, comma-separated), isa and objects, tab
// separated. For the benchmarks and the instruction-set check.
void print_kernel_table(FILE* out);

#endif
