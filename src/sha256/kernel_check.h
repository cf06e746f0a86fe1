// A kernel that miscomputes must not change an answer. Two guards, both on
// the portable compression alone, which no kernel shares code with:
// - before a search runs a kernel, the kernel is held to digests worked out
//   here for a few groups of the search's own candidates (its prefix, its
//   digit counts, its stride), and one that fails is not used;
// - every hit a kernel reports is checked against its digest before it
//   counts.
#ifndef VELMOTH_SHA256_KERNEL_CHECK_H
#define VELMOTH_SHA256_KERNEL_CHECK_H

#include <cstdint>

#include "sha256/batch_group.h"
#include "sha256/sha256.h"

// Whether nonce's candidate digest, by the portable compression, is at most
// ctx.target.
bool hit_holds(const scan_ctx& ctx, uint64_t nonce);

// scan_one_at_a_time on the portable compression.
int32_t scan_one_at_a_time_portable(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count);

// The same as a kernel: what a search runs when no other kernel can be
// trusted.
int32_t scan_batch_portable(const scan_ctx& ctx, const batch_group& g, int32_t count);

// Whether `kernel` answers as the portable compression does on groups of
// the search in ctx on `workers` workers: for a few targets made from the
// digests of each group's candidates, the first candidate that meets each.
// The groups are fewer and smaller for a short search, so that the check
// costs about 1% of it at most (and a few milliseconds at the most).
bool kernel_passes_check(scan_batch_fn kernel, const scan_ctx& ctx, int32_t workers);

#endif
