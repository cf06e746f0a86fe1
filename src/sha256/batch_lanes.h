// SHA-256 on L candidates side by side: every operation is a loop over the
// lanes in plain 32-bit arithmetic, which the compiler turns into vector
// instructions of whatever width its translation unit is built for. Each
// batch_lanes_*.cpp includes this once and exports one kernel under its own
// name; everything here has internal linkage (see batch_message.h).
//
// A round is one long dependency chain, so a single vector of lanes leaves
// the vector units waiting on latency; L is chosen so that each operation
// covers two or more independent vectors.
#ifndef VELMOTH_SHA256_BATCH_LANES_H
#define VELMOTH_SHA256_BATCH_LANES_H

#include <cstdint>

#include "sha256/batch.h"
#include "sha256/batch_message.h"
#include "sha256/batch_shared.h"

namespace {

// One 32-bit word for each of L lanes.
template <int L>
struct lanes {
    uint32_t v[L];
};

template <int L>
inline lanes<L> broadcast(uint32_t x) {
    lanes<L> r;
    for (int i = 0; i < L; ++i) r.v[i] = x;
    return r;
}

// The message schedule: w[0..ready - 1] in, w[ready..63] out. The loop over
// t is a recurrence; the loop over lanes<L> inside it is what becomes vector
// code.
template <int L>
inline void expand_schedule(lanes<L> w[64], int ready = 16) {
    for (int t = ready; t < 64; ++t) {
        for (int i = 0; i < L; ++i)
            w[t].v[i] = small_sigma1(w[t - 2].v[i]) + w[t - 7].v[i] + small_sigma0(w[t - 15].v[i]) + w[t - 16].v[i];
    }
}

// Words 16..31 of the second pass's schedule, whose block ends in the same
// eight words for every candidate (0x80000000, six zeros, 256): the terms
// that are zero or constant are left out or added as constants.
template <int L, class Row>
inline void second_pass_schedule(Row w[64]) {
    constexpr uint32_t PAD = 0x80000000u, LENGTH = 256;
    for (int i = 0; i < L; ++i) {
        uint32_t x[32];
        for (int t = 0; t < 8; ++t) x[t] = w[t].v[i];
        x[16] = small_sigma0(x[1]) + x[0];
        x[17] = small_sigma1(LENGTH) + small_sigma0(x[2]) + x[1];
        for (int t = 18; t < 22; ++t) x[t] = small_sigma1(x[t - 2]) + small_sigma0(x[t - 15]) + x[t - 16];
        x[22] = small_sigma1(x[20]) + LENGTH + small_sigma0(x[7]) + x[6];
        x[23] = small_sigma1(x[21]) + x[16] + small_sigma0(PAD) + x[7];
        x[24] = small_sigma1(x[22]) + x[17] + PAD;
        for (int t = 25; t < 30; ++t) x[t] = small_sigma1(x[t - 2]) + x[t - 7];
        x[30] = small_sigma1(x[28]) + x[23] + small_sigma0(LENGTH);
        x[31] = small_sigma1(x[29]) + x[24] + small_sigma0(x[16]) + LENGTH;
        for (int t = 16; t < 32; ++t) w[t].v[i] = x[t];
    }
}

// One round; the caller rotates the roles of the eight variables, so only d
// and h are written.
template <int L>
inline void sha_round(const lanes<L>& a, const lanes<L>& b, const lanes<L>& c, lanes<L>& d, const lanes<L>& e,
                      const lanes<L>& f, const lanes<L>& g, lanes<L>& h, const lanes<L>& w, uint32_t k) {
    for (int i = 0; i < L; ++i) {
        const uint32_t ei = e.v[i], ai = a.v[i];
        // The sums are grouped so that what depends on the previous round's
        // e and a comes last: the critical path is then one rotate, one
        // xor-of-three and one add per variable.
        const uint32_t early = h.v[i] + k + w.v[i];
        const uint32_t ch = (ei & f.v[i]) ^ (~ei & g.v[i]);
        const uint32_t t1 = (early + ch) + (rotr(ei, 6) ^ rotr(ei, 11) ^ rotr(ei, 25));
        const uint32_t maj = (ai & b.v[i]) ^ (ai & c.v[i]) ^ (b.v[i] & c.v[i]);
        d.v[i] += t1;
        h.v[i] = (t1 + maj) + (rotr(ai, 2) ^ rotr(ai, 13) ^ rotr(ai, 22));
    }
}

// Compresses one block per lane: w[0..ready - 1] holds the block's words
// and the start of its schedule, w[ready..63] receives the rest. With `from`
// 8, the first eight rounds were done once for every lane (see
// first_pass_plan) and `after` holds a..h after them. The rounds stay a
// loop: unrolled, they are larger than the instruction cache.
template <int L>
__attribute__((noinline)) void compress(lanes<L> s[8], lanes<L> w[64], int from = 0, const uint32_t* after = nullptr,
                                         int ready = 16) {
    expand_schedule(w, ready);
    lanes<L> v[8];
    for (int j = 0; j < 8; ++j) v[j] = from != 0 ? broadcast<L>(after[j]) : s[j];
    lanes<L> a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
#pragma GCC unroll 1
    for (int t = from; t < 64; t += 8) {
        sha_round(a, b, c, d, e, f, g, h, w[t + 0], SHA256_K[t + 0]);
        sha_round(h, a, b, c, d, e, f, g, w[t + 1], SHA256_K[t + 1]);
        sha_round(g, h, a, b, c, d, e, f, w[t + 2], SHA256_K[t + 2]);
        sha_round(f, g, h, a, b, c, d, e, w[t + 3], SHA256_K[t + 3]);
        sha_round(e, f, g, h, a, b, c, d, w[t + 4], SHA256_K[t + 4]);
        sha_round(d, e, f, g, h, a, b, c, w[t + 5], SHA256_K[t + 5]);
        sha_round(c, d, e, f, g, h, a, b, w[t + 6], SHA256_K[t + 6]);
        sha_round(b, c, d, e, f, g, h, a, w[t + 7], SHA256_K[t + 7]);
    }
    const lanes<L> out[8] = {a, b, c, d, e, f, g, h};
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < L; ++i) s[j].v[i] += out[j].v[i];
}

// The words the digits touch (lo .. hi) for candidates base .. base + L - 1,
// word lo + i in varying[i].
template <int L>
inline void digit_words(lanes<L> varying[8], const group_messages& g, int32_t base) {
    const int lo = g.m.first_varying_word, hi = g.m.last_varying_word;
    lanes<L> low, carry;
    for (int j = 0; j < L; ++j) {
        const uint32_t x = g.low_first + static_cast<uint32_t>(base + j) * g.stride32;
        carry.v[j] = x >= g.low_pow ? 1u : 0u;
        low.v[j] = x - carry.v[j] * g.low_pow;
    }
    for (int w = lo; w <= hi; ++w) {
        // Local copies: otherwise the compiler must assume the stores below
        // may change them, and reloads them lane by lane.
        const uint32_t without = g.high_words[0][w - lo], with = g.high_words[1][w - lo];
        for (int j = 0; j < L; ++j) varying[w - lo].v[j] = carry.v[j] ? with : without;
    }
    for (int i = g.low_digits - 1; i >= 0; --i) {
        // The digit into a local first: written straight into the word, the
        // loop stays scalar (the compiler cannot tell the stores from g).
        const int shift = g.digit_shift[i];
        lanes<L> digit;
        for (int j = 0; j < L; ++j) {
            const uint32_t q = (low.v[j] * 52429u) >> 19;  // low / 10 for low < 2^16
            digit.v[j] = (low.v[j] - q * 10 + '0') << shift;
            low.v[j] = q;
        }
        lanes<L>& word = varying[g.digit_word[i] - lo];
        for (int j = 0; j < L; ++j) word.v[j] |= digit.v[j];
    }
}

// Stores L lanes into a row: a lanes<L>, or any row with L or more words in .v.
template <int L, class Row>
inline void set_lanes(Row& row, const lanes<L>& x) {
    __builtin_memcpy(row.v, x.v, sizeof x.v);
}

// The second pass's block after the first digest: words 8..15, the same for
// every candidate (0x80, zeros, 256 bits).
template <int L, class Row>
inline void second_pass_tail(Row w[16]) {
    set_lanes<L>(w[8], broadcast<L>(0x80000000u));
    for (int j = 9; j < 15; ++j) set_lanes<L>(w[j], broadcast<L>(0));
    set_lanes<L>(w[15], broadcast<L>(256));
}

// The second pass's block for every lane: the first digest's eight words,
// then the constant tail.
template <int L, class Row>
inline void second_pass_block(Row w[16], const lanes<L> first_digest[8]) {
    for (int j = 0; j < 8; ++j) set_lanes<L>(w[j], first_digest[j]);
    second_pass_tail<L>(w);
}

// The first lane in 0 .. live - 1 whose digest meets the target, or -1.
template <int L>
inline int first_hit(const lanes<L> digest[8], int live, const scan_ctx& ctx) {
    const uint32_t t0 = target_word(ctx, 0);
    for (int lane = 0; lane < live; ++lane) {
        if (digest[0].v[lane] > t0) continue;
        uint32_t words_of_lane[8];
        for (int j = 0; j < 8; ++j) words_of_lane[j] = digest[j].v[lane];
        if (meets_target(words_of_lane, ctx)) return lane;
    }
    return -1;
}

template <int L>
int32_t scan_lanes(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    const first_pass_plan& plan = *g.plan;
    // Each block's schedule and the second pass's, with the words that every
    // candidate shares written once: the rounds write only words 16 on, and
    // each batch of lanes only the words its digits touch.
    lanes<L> w[2][64], second[64];
    for (int b = plan.first_block; b < g.m.blocks; ++b)
        for (int j = 0; j < 16; ++j) w[b][j] = broadcast<L>(load_be32(g.m.bytes + 4 * (16 * b + j)));
    second_pass_tail<L>(second);
    const int lo = g.m.first_varying_word, hi = g.m.last_varying_word;
    const int from_word = lo > 16 * plan.first_block ? lo : 16 * plan.first_block;

    for (int32_t base = 0; base < count; base += L) {
        const int32_t live = (count - base < L) ? count - base : L;
        lanes<L> varying[8];
        digit_words(varying, g, base);
        for (int word = from_word; word <= hi; ++word) w[word / 16][word % 16] = varying[word - lo];

        lanes<L> state[8];
        for (int j = 0; j < 8; ++j) state[j] = broadcast<L>(plan.chain[j]);
        for (int b = plan.first_block; b < g.m.blocks; ++b)
            compress(state, w[b], b == plan.first_block ? plan.shared_rounds : 0, plan.after);
        for (int j = 0; j < 8; ++j) second[j] = state[j];
        lanes<L> digest[8];
        for (int j = 0; j < 8; ++j) digest[j] = broadcast<L>(SHA256_IV[j]);
        second_pass_schedule<L>(second);
        compress(digest, second, 0, nullptr, 32);

        const int hit = first_hit(digest, live, ctx);
        if (hit >= 0) return base + hit;
    }
    return -1;
}

// Chains of compressions, each block made of the previous result and the
// block's last eight words, so none of the work can be hoisted out of the loop.
template <int L>
void compress_lanes_raw(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    lanes<L> s[8];
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < L; ++i) s[j].v[i] = states[i][j];
    for (int64_t r = 0; r < rounds; ++r) {
        lanes<L> w[64];
        for (int j = 0; j < 8; ++j) w[j] = s[j];
        for (int j = 8; j < 16; ++j) w[j] = broadcast<L>(load_be32(block + 4 * j));
        compress(s, w);
    }
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < L; ++i) states[i][j] = s[j].v[i];
}

}  // namespace

#endif
