// What all candidates of a group share in their first pass, worked out once
// for many groups: the blocks before the one where the digits that differ
// start, and the first eight rounds of that block when its first eight
// words are the same for every candidate. Used by the lane kernels and the
// combined kernel. Internal linkage, as in batch_message.h.
#ifndef VELMOTH_SHA256_BATCH_SHARED_H
#define VELMOTH_SHA256_BATCH_SHARED_H

#include <cstddef>
#include <cstdint>

#include "sha256/batch_message.h"

namespace {

struct first_pass_plan {
    int first_block;    // the blocks before it are the same for every candidate, done here
    int shared_rounds;  // 0, or 8: the rounds of first_block done here
    uint32_t chain[8];  // the chaining state into first_block
    uint32_t after[8];  // a..h before round shared_rounds of first_block
};

// A message word is the same for every candidate of the group unless it
// holds one of the last four digits, or one of the digits above them that a
// carry inside the group changes (high and high + 1 differ there).
inline bool word_differs(const group_messages& g, int w) {
    const int lo = g.m.first_varying_word, hi = g.m.last_varying_word;
    return w >= lo && w <= hi && (w >= g.digit_word[0] || g.high_words[0][w - lo] != g.high_words[1][w - lo]);
}

// Rounds 0 .. n - 1 (n <= 16) of a block on v (a..h), one candidate,
// message words w[0..n - 1].
inline void scalar_rounds(uint32_t v[8], const uint32_t w[16], int n) {
    for (int t = 0; t < n; ++t) {
        const uint32_t a = v[0], e = v[4];
        const uint32_t t1 = v[7] + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & v[5]) ^ (~e & v[6])) +
                            SHA256_K[t] + w[t];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
        for (int i = 7; i > 0; --i) v[i] = v[i - 1];
        v[4] += t1;
        v[0] = t1 + t2;
    }
}

inline void plan_first_pass(first_pass_plan& p, const group_messages& g, const scan_ctx& ctx) {
    const message_layout& m = g.m;
    uint32_t w[16];
    for (int i = 0; i < 8; ++i) p.chain[i] = ctx.state[i];
    p.first_block = 0;
    if (m.blocks == 2) {
        bool shared = true;
        for (int j = 0; j < 16; ++j) shared = shared && !word_differs(g, j);
        if (shared) {
            compress_portable(p.chain, m.bytes);
            p.first_block = 1;
        }
    }
    const int base = 16 * p.first_block;
    bool eight = true;
    for (int j = 0; j < 8; ++j) eight = eight && !word_differs(g, base + j);
    p.shared_rounds = eight ? 8 : 0;
    for (int j = 0; j < 8; ++j) w[j] = load_be32(m.bytes + 4 * (base + j));
    for (int i = 0; i < 8; ++i) p.after[i] = p.chain[i];
    scalar_rounds(p.after, w, p.shared_rounds);
}

// The plan is the same for every group whose digits above the last four
// are the same (many groups in a row), so each thread keeps the last one,
// keyed by the prefix and those digits.
inline const first_pass_plan& plan_for(const group_messages& g, const scan_ctx& ctx, uint64_t first) {
    // The prefix: state, tail, tail_len and prefix_len, which lie together.
    constexpr size_t PREFIX_BYTES = offsetof(scan_ctx, target);
    static_assert(offsetof(scan_ctx, state) == 0 && PREFIX_BYTES == 32 + 64 + 8 + 8, "the prefix's fields together");
    struct cache {
        bool valid = false;
        uint64_t high = 0;
        int digits = 0;
        unsigned char prefix[PREFIX_BYTES];
        first_pass_plan plan;
    };
    thread_local cache c;
    const uint64_t high = first / g.low_pow;
    if (!c.valid || c.high != high || c.digits != g.m.digits || __builtin_memcmp(c.prefix, &ctx, PREFIX_BYTES) != 0) {
        plan_first_pass(c.plan, g, ctx);
        c.valid = true;
        c.high = high;
        c.digits = g.m.digits;
        __builtin_memcpy(c.prefix, &ctx, PREFIX_BYTES);
    }
    return c.plan;
}

}  // namespace

#endif
