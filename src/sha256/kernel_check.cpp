// Holding kernels to the portable compression.
#include "sha256/kernel_check.h"

#include <cstring>

#include "sha256/batch.h"
#include "sha256/batch_message.h"

namespace {

// A 256-bit digest, most significant byte first, less one; false for zero.
bool minus_one(uint8_t d[32]) {
    for (int i = 31; i >= 0; --i) {
        if (d[i] != 0) {
            --d[i];
            return true;
        }
        d[i] = 0xff;
    }
    return false;
}

// The first candidate of `digests` (count of them) that is at most target, or -1.
int32_t first_at_most(const uint8_t (*digests)[32], int32_t count, const uint8_t target[32]) {
    for (int32_t j = 0; j < count; ++j)
        if (std::memcmp(digests[j], target, 32) <= 0) return j;
    return -1;
}

// The kernel's answer for the group first, stride, count against target.
int32_t kernel_answer(scan_batch_fn kernel, const scan_ctx& ctx, const uint8_t target[32], uint64_t first,
                      uint64_t stride, int32_t count) {
    scan_ctx c = ctx;
    std::memcpy(c.target, target, sizeof c.target);
    return run_batch(kernel, c, first, stride, count);
}

// Holds the kernel to the group's digests: for each candidate that is the
// smallest so far (whose digest the kernel must then get exactly), its
// digest and that less one as targets; then a target above every digest.
bool group_passes(scan_batch_fn kernel, const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    uint8_t digests[BATCH_MAX][32];
    for (int32_t j = 0; j < count; ++j) hash_candidate_portable(ctx, first + static_cast<uint64_t>(j) * stride, digests[j]);
    for (int32_t j = 0; j < count; ++j) {
        if (first_at_most(digests, j, digests[j]) >= 0) continue;  // an earlier one is smaller
        uint8_t target[32];
        std::memcpy(target, digests[j], sizeof target);
        for (int pass = 0; pass < 2; ++pass) {
            if (kernel_answer(kernel, ctx, target, first, stride, count) != first_at_most(digests, count, target))
                return false;
            if (!minus_one(target)) break;
        }
    }
    uint8_t top[32];
    std::memset(top, 0xff, sizeof top);
    return kernel_answer(kernel, ctx, top, first, stride, count) == first_at_most(digests, count, top);
}

}  // namespace

bool hit_holds(const scan_ctx& ctx, uint64_t nonce) {
    uint8_t digest[32];
    hash_candidate_portable(ctx, nonce, digest);
    return std::memcmp(digest, ctx.target, sizeof digest) <= 0;
}

int32_t scan_one_at_a_time_portable(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    uint64_t nonce = first;
    for (int32_t j = 0; j < count; ++j, nonce += stride)
        if (hit_holds(ctx, nonce)) return j;
    return -1;
}

int32_t scan_batch_portable(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_one_at_a_time_portable(ctx, g.first, g.stride, count);
}

bool kernel_passes_check(scan_batch_fn kernel, const scan_ctx& ctx, int32_t workers) {
    const uint64_t stride = static_cast<uint64_t>(workers < 1 ? 1 : workers);
    // What the check may cost, in candidates of the search's own (a
    // portable digest costs about as much as 64 of a fast kernel's): 1% of
    // one worker's share, and a check of four full groups at the most.
    constexpr uint64_t PORTABLE_COST = 64;
    const uint64_t allowed = ctx.count / stride / 100;
    int32_t size = BATCH_MAX;
    int groups = 4;
    const auto cost = [&] {
        const auto g = static_cast<uint64_t>(size);
        return static_cast<uint64_t>(groups) * g * (PORTABLE_COST + 12);
    };
    while (cost() > allowed && groups > 1) --groups;
    while (cost() > allowed && size > 1) size /= 2;
    // Groups of the search's own candidates, from its first nonce on, each
    // seven groups past the one before, so that the smallest digests fall in
    // other lanes; a group that would cross a power of ten starts at it.
    uint64_t first = ctx.start;
    for (int i = 0; i < groups; ++i) {
        const uint64_t span = stride * static_cast<uint64_t>(size - 1);
        if (first + span < first) return true;  // past 2^64 - 1: nothing left to hold it to
        const int digits = decimal_length(first);
        if (digits != decimal_length(first + span)) {
            if (digits == 20) return true;
            uint64_t power = 1;
            for (int d = 0; d < digits; ++d) power *= 10;
            first = power;
            continue;
        }
        if (!group_passes(kernel, ctx, first, stride, size)) return false;
        first += stride * static_cast<uint64_t>(BATCH_MAX) * 7;
    }
    return true;
}
