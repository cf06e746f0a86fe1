// SHA-256 on LANES candidates side by side: every operation is a loop over the
// lanes in plain 32-bit arithmetic, which the compiler turns into vector
// instructions of whatever width its translation unit is built for. Each
// batch_lanes_*.cpp includes this once and exports one kernel under its own
// name; everything here has internal linkage (see batch_message.h).
#ifndef VELMOTH_SHA256_BATCH_LANES_H
#define VELMOTH_SHA256_BATCH_LANES_H

#include <cstdint>

#include "sha256/batch.h"
#include "sha256/batch_message.h"

namespace {

constexpr int LANES = 16;

// One 32-bit word for each lane.
struct lanes {
    uint32_t v[LANES];
};

#define VELMOTH_LANEWISE(expr)                       \
    lanes r;                                         \
    for (int i = 0; i < LANES; ++i) r.v[i] = (expr); \
    return r

inline lanes broadcast(uint32_t x) { VELMOTH_LANEWISE(x); }

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline lanes small_sigma0(const lanes& x) { VELMOTH_LANEWISE(rotr(x.v[i], 7) ^ rotr(x.v[i], 18) ^ (x.v[i] >> 3)); }
inline lanes small_sigma1(const lanes& x) { VELMOTH_LANEWISE(rotr(x.v[i], 17) ^ rotr(x.v[i], 19) ^ (x.v[i] >> 10)); }

// w16 = sigma1(w14) + w9 + sigma0(w1) + w0, with the words named by distance.
inline lanes schedule_word(const lanes& w_minus2, const lanes& w_minus7, const lanes& w_minus15,
                           const lanes& w_minus16) {
    const lanes s1 = small_sigma1(w_minus2);
    const lanes s0 = small_sigma0(w_minus15);
    VELMOTH_LANEWISE(s1.v[i] + w_minus7.v[i] + s0.v[i] + w_minus16.v[i]);
}

#undef VELMOTH_LANEWISE

// One round; the caller rotates the roles of the eight variables, so only d
// and h are written.
inline void sha_round(const lanes& a, const lanes& b, const lanes& c, lanes& d, const lanes& e, const lanes& f,
                      const lanes& g, lanes& h, const lanes& w, uint32_t k) {
    for (int i = 0; i < LANES; ++i) {
        const uint32_t ei = e.v[i], ai = a.v[i];
        const uint32_t t1 =
            h.v[i] + (rotr(ei, 6) ^ rotr(ei, 11) ^ rotr(ei, 25)) + ((ei & f.v[i]) ^ (~ei & g.v[i])) + k + w.v[i];
        const uint32_t t2 = (rotr(ai, 2) ^ rotr(ai, 13) ^ rotr(ai, 22)) + ((ai & b.v[i]) | (c.v[i] & (ai | b.v[i])));
        d.v[i] += t1;
        h.v[i] = t1 + t2;
    }
}

// Compresses one block per lane: w holds the block's sixteen words and is
// overwritten by the message schedule.
inline void compress(lanes s[8], lanes w[16]) {
    lanes a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 8
    for (int t = 0; t < 64; t += 8) {
        if (t >= 16) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                const int n = t + j;
                w[n & 15] = schedule_word(w[(n - 2) & 15], w[(n - 7) & 15], w[(n - 15) & 15], w[n & 15]);
            }
        }
        sha_round(a, b, c, d, e, f, g, h, w[(t + 0) & 15], SHA256_K[t + 0]);
        sha_round(h, a, b, c, d, e, f, g, w[(t + 1) & 15], SHA256_K[t + 1]);
        sha_round(g, h, a, b, c, d, e, f, w[(t + 2) & 15], SHA256_K[t + 2]);
        sha_round(f, g, h, a, b, c, d, e, w[(t + 3) & 15], SHA256_K[t + 3]);
        sha_round(e, f, g, h, a, b, c, d, w[(t + 4) & 15], SHA256_K[t + 4]);
        sha_round(d, e, f, g, h, a, b, c, w[(t + 5) & 15], SHA256_K[t + 5]);
        sha_round(c, d, e, f, g, h, a, b, w[(t + 6) & 15], SHA256_K[t + 6]);
        sha_round(b, c, d, e, f, g, h, a, w[(t + 7) & 15], SHA256_K[t + 7]);
    }
    const lanes out[8] = {a, b, c, d, e, f, g, h};
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < LANES; ++i) s[j].v[i] += out[j].v[i];
}

// The second pass: the first digest's eight words, then a block whose other
// eight words are the same for every candidate (0x80, zeros, 256 bits).
inline void second_pass(lanes s[8], const lanes first_digest[8]) {
    lanes w[16];
    for (int j = 0; j < 8; ++j) w[j] = first_digest[j];
    w[8] = broadcast(0x80000000u);
    for (int j = 9; j < 15; ++j) w[j] = broadcast(0);
    w[15] = broadcast(256);
    for (int j = 0; j < 8; ++j) s[j] = broadcast(SHA256_IV[j]);
    compress(s, w);
}

int32_t scan_lanes(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    if (!group_has_one_width(first, stride, count)) return scan_batch_scalar(ctx, first, stride, count);

    message_layout m;
    layout_message(m, ctx, decimal_length(first));
    const int words = 16 * m.blocks;

    // words[w] holds message word w for every lane; only the words that the
    // digits touch differ between lanes.
    lanes message[32];
    for (int w = 0; w < words; ++w) message[w] = broadcast(load_be32(m.bytes + 4 * w));

    decimal_counter counter;
    counter.set(first);
    const uint32_t t0 = target_word(ctx, 0);
    for (int32_t base = 0; base < count; base += LANES) {
        const int32_t live = (count - base < LANES) ? count - base : LANES;
        for (int lane = 0; lane < live; ++lane) {
            uint8_t bytes[128];
            __builtin_memcpy(bytes, m.bytes, sizeof bytes);
            put_digits(bytes, m, counter);
            for (int w = m.first_varying_word; w <= m.last_varying_word; ++w)
                message[w].v[lane] = load_be32(bytes + 4 * w);
            if (base + lane + 1 < count) counter.add(static_cast<uint32_t>(stride));
        }

        lanes state[8];
        for (int j = 0; j < 8; ++j) state[j] = broadcast(ctx.state[j]);
        for (int b = 0; b < m.blocks; ++b) {
            lanes w[16];
            for (int j = 0; j < 16; ++j) w[j] = message[16 * b + j];
            compress(state, w);
        }
        lanes digest[8];
        second_pass(digest, state);

        for (int lane = 0; lane < live; ++lane) {
            if (digest[0].v[lane] > t0) continue;
            uint32_t words_of_lane[8];
            for (int j = 0; j < 8; ++j) words_of_lane[j] = digest[j].v[lane];
            if (meets_target(words_of_lane, ctx)) return base + lane;
        }
    }
    return -1;
}

void compress_lanes_raw(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    lanes s[8];
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < LANES; ++i) s[j].v[i] = states[i][j];
    for (int64_t r = 0; r < rounds; ++r) {
        lanes w[16];
        for (int j = 0; j < 16; ++j) w[j] = broadcast(load_be32(block + 4 * j));
        compress(s, w);
    }
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < LANES; ++i) states[i][j] = s[j].v[i];
}

}  // namespace

#endif
