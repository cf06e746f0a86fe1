// What every kernel call shares, done once here so that a kernel only
// computes digests: the check that a group's nonces all have one number of
// digits (else one candidate at a time), the group's shared message words
// and digit positions, and what its candidates share in their first pass.
// Built for baseline x86-64 like the rest of the program.
#include <cstddef>

#include "sha256/batch.h"
#include "sha256/batch_message.h"
#include "sha256/batch_shared.h"

namespace {

void layout_message(message_layout& m, const scan_ctx& ctx, int d) {
    __builtin_memset(m.bytes, 0, sizeof m.bytes);
    __builtin_memcpy(m.bytes, ctx.tail, sizeof ctx.tail);  // zero past tail_len
    const int t = static_cast<int>(ctx.tail_len);
    m.bytes[t + d] = 0x80;
    m.blocks = (t + d + 9 <= 64) ? 1 : 2;
    const uint64_t bit_len = (ctx.prefix_len + static_cast<uint64_t>(d)) * 8;
    for (int i = 0; i < 8; ++i) m.bytes[64 * m.blocks - 1 - i] = static_cast<uint8_t>(bit_len >> (8 * i));
    m.digits_at = t;
    m.digits = d;
    m.first_varying_word = t / 4;
    m.last_varying_word = (t + d - 1) / 4;
}

// 10 to the number of last digits that a group's candidates differ in:
// four, or all of a shorter nonce's.
uint32_t low_pow_for(int digits) {
    uint32_t p = 1;
    for (int i = 0; i < digits && i < 4; ++i) p *= 10;
    return p;
}

void prepare_group(group_messages& g, const scan_ctx& ctx, uint64_t first, uint64_t stride) {
    message_layout& m = g.m;
    layout_message(m, ctx, decimal_length(first));
    const int lo = m.first_varying_word, hi = m.last_varying_word;
    g.low_digits = m.digits < 4 ? m.digits : 4;
    g.low_pow = low_pow_for(m.digits);
    g.low_first = static_cast<uint32_t>(first % g.low_pow);
    g.stride32 = static_cast<uint32_t>(stride);
    const uint64_t high = first / g.low_pow;
    for (int c = 0; c < 2; ++c) {
        write_decimal(m.bytes + m.digits_at, high + static_cast<uint64_t>(c), m.digits - g.low_digits);
        for (int w = lo; w <= hi; ++w) g.high_words[c][w - lo] = load_be32(m.bytes + 4 * w);
    }
    for (int i = 0; i < g.low_digits; ++i) {
        const int at = m.digits_at + m.digits - g.low_digits + i;
        g.digit_word[i] = at / 4;
        g.digit_shift[i] = 24 - 8 * (at % 4);
    }
}

// Rounds 0 .. n - 1 (n <= 16) of a block on v (a..h), one candidate,
// message words w[0..n - 1].
void scalar_rounds(uint32_t v[8], const uint32_t w[16], int n) {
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

void plan_first_pass(first_pass_plan& p, const group_messages& g, const scan_ctx& ctx) {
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
    int same = 0;
    while (same < 15 && !word_differs(g, base + same)) ++same;
    p.shared_rounds = same >= 8 ? 8 : 0;
    p.shared_any = same;
    for (int j = 0; j < 16; ++j) w[j] = load_be32(m.bytes + 4 * (base + j));
    for (int i = 0; i < 8; ++i) p.after[i] = p.after_any[i] = p.chain[i];
    scalar_rounds(p.after, w, p.shared_rounds);
    scalar_rounds(p.after_any, w, p.shared_any);
}

// A group's messages and plan are the same for every group whose digits
// above the last four are the same (many groups in a row) but for where its
// last digits start, so each thread keeps the last ones, keyed by the
// prefix, the stride and those digits.
void prepare_cached(batch_group& g, const scan_ctx& ctx, uint64_t first, uint64_t stride) {
    // The prefix: state, tail, tail_len and prefix_len, which lie together.
    constexpr size_t PREFIX_BYTES = offsetof(scan_ctx, target);
    static_assert(offsetof(scan_ctx, state) == 0 && PREFIX_BYTES == 32 + 64 + 8 + 8, "the prefix's fields together");
    struct cache {
        bool valid = false;
        uint64_t high = 0, stride = 0;
        int digits = 0;
        unsigned char prefix[PREFIX_BYTES];
        group_messages messages;
        first_pass_plan plan;
    };
    thread_local cache c;
    const int digits = decimal_length(first);
    const uint64_t low_pow = low_pow_for(digits);
    const uint64_t high = first / low_pow;
    if (!c.valid || c.high != high || c.digits != digits || c.stride != stride ||
        __builtin_memcmp(c.prefix, &ctx, PREFIX_BYTES) != 0) {
        prepare_group(c.messages, ctx, first, stride);
        plan_first_pass(c.plan, c.messages, ctx);
        thread_local uint64_t plans_made = 0;
        c.plan.id = ++plans_made;
        c.valid = true;
        c.high = high;
        c.digits = digits;
        c.stride = stride;
        __builtin_memcpy(c.prefix, &ctx, PREFIX_BYTES);
    }
    static_cast<group_messages&>(g) = c.messages;
    g.low_first = static_cast<uint32_t>(first % low_pow);
    g.plan = &c.plan;
}

}  // namespace

int32_t scan_one_at_a_time(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    uint64_t nonce = first;
    for (int32_t j = 0; j < count; ++j, nonce += stride) {
        uint8_t digest[32];
        hash_candidate(ctx, nonce, digest);
        if (__builtin_memcmp(digest, ctx.target, sizeof digest) <= 0) return j;
    }
    return -1;
}

int32_t run_batch(scan_batch_fn kernel, const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    const uint64_t last = first + stride * static_cast<uint64_t>(count - 1);
    if (last < first || decimal_length(first) != decimal_length(last))
        return scan_one_at_a_time(ctx, first, stride, count);
    batch_group g;
    g.first = first;
    g.stride = stride;
    if (kernel == scan_batch_scalar) {
        g.plan = nullptr;  // it needs nothing else
        return kernel(ctx, g, count);
    }
    prepare_cached(g, ctx, first, stride);
    return kernel(ctx, g, count);
}
