// Candidates interleaved on the SHA instructions. SHA256RNDS2 has a latency
// several times its throughput, so one candidate at a time leaves the unit
// mostly idle; N independent candidates in flight fill it. This translation unit
// is built for SHA, SSSE3 and SSE4.1 only (see CMakeLists.txt), like
// compress_shani, and is reached only where the same probe succeeded.
#include <immintrin.h>

#include "sha256/batch.h"
#include "sha256/batch_message.h"
#include "sha256/shani_layout.h"

namespace {

// The second pass's block is the first digest followed by words that are the
// same for every candidate (0x80, zeros, the length 256): their sums with the
// round constants, and the one schedule step made only of them, are fixed.
struct second_pass_constants {
    __m128i w2, w3;      // message words 8..11 and 12..15
    __m128i wk2, wk3;    // the same plus K(8..15)
    __m128i msg1_w2_w3;  // SHA256MSG1 of the two, the first step of group 6
};

inline second_pass_constants make_second_pass_constants() {
    second_pass_constants c;
    c.w2 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    c.w3 = _mm_set_epi32(256, 0, 0, 0);
    c.wk2 = _mm_add_epi32(c.w2, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 8)));
    c.wk3 = _mm_add_epi32(c.w3, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 12)));
    c.msg1_w2_w3 = _mm_sha256msg1_epu32(c.w2, c.w3);
    return c;
}

// Compresses one block for each of N streams. msg[j] holds the block's first
// sixteen words of stream j, four to a vector, earliest word in the bottom
// lane. st[j] is the state after the first FIRST_GROUP groups of four rounds
// (the caller ran those once, when they are the same for every stream);
// chain[j] is the chaining value added at the end. SECOND_PASS blocks take
// words 8..15 from the second-pass constants.
template <int N, int FIRST_GROUP, bool SECOND_PASS>
inline void compress_streams(shani_state st[N], const shani_state chain[N], const __m128i msg[N][4],
                             const second_pass_constants& c) {
    __m128i ring[N][4];
    for (int j = 0; j < N; ++j) {
        ring[j][0] = msg[j][0];
        ring[j][1] = msg[j][1];
        ring[j][2] = SECOND_PASS ? c.w2 : msg[j][2];
        ring[j][3] = SECOND_PASS ? c.w3 : msg[j][3];
    }
#pragma GCC unroll 16
    for (int g = FIRST_GROUP; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g));
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            if (g >= 4) {
                __m128i w =
                    (SECOND_PASS && g == 6) ? c.msg1_w2_w3 : _mm_sha256msg1_epu32(ring[j][g & 3], ring[j][(g + 1) & 3]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(ring[j][(g + 3) & 3], ring[j][(g + 2) & 3], 4));
                ring[j][g & 3] = _mm_sha256msg2_epu32(w, ring[j][(g + 3) & 3]);
            }
            __m128i wk = (SECOND_PASS && g == 2)   ? c.wk2
                         : (SECOND_PASS && g == 3) ? c.wk3
                                                   : _mm_add_epi32(ring[j][g & 3], k);
            st[j].cdgh = _mm_sha256rnds2_epu32(st[j].cdgh, st[j].abef, wk);  // cdgh now holds the new a,b,e,f
            wk = _mm_shuffle_epi32(wk, 0x0E);
            st[j].abef = _mm_sha256rnds2_epu32(st[j].abef, st[j].cdgh, wk);
        }
    }
    for (int j = 0; j < N; ++j) {
        st[j].abef = _mm_add_epi32(st[j].abef, chain[j].abef);
        st[j].cdgh = _mm_add_epi32(st[j].cdgh, chain[j].cdgh);
    }
}

inline void load_block(__m128i out[4], const uint8_t* block) {
    const __m128i bswap_mask = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int q = 0; q < 4; ++q)
        out[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * q)), bswap_mask);
}

// Everything about a group that its candidates share.
struct group_setup {
    shani_state midstate;     // chaining value before the first block
    shani_state first_entry;  // state after the first block's constant groups
    shani_state iv;
    second_pass_constants second;
};

// N candidates of one group (same digit count, so same block count). The
// first FIRST_GROUP groups of the first block are all tail bytes, the same
// for every candidate, and were run once into setup.first_entry. Returns the
// index of the first candidate that meets the target, or -1.
template <int N, int FIRST_GROUP>
inline int hash_streams(const scan_ctx& ctx, const message_layout& m, uint8_t messages[N][128],
                        const group_setup& setup) {
    shani_state st[N], chain[N];
    __m128i msg[N][4];
    for (int j = 0; j < N; ++j) {
        st[j] = setup.first_entry;
        chain[j] = setup.midstate;
        load_block(msg[j], messages[j]);
    }
    compress_streams<N, FIRST_GROUP, false>(st, chain, msg, setup.second);
    if (m.blocks == 2) {
        for (int j = 0; j < N; ++j) {
            chain[j] = st[j];
            load_block(msg[j], messages[j] + 64);
        }
        compress_streams<N, 0, false>(st, chain, msg, setup.second);
    }

    // Second pass: the first digest, then the constant words.
    for (int j = 0; j < N; ++j) {
        from_shani(st[j], msg[j][0], msg[j][1]);
        st[j] = setup.iv;
        chain[j] = setup.iv;
    }
    compress_streams<N, 0, true>(st, chain, msg, setup.second);

    const uint32_t t0 = target_word(ctx, 0);
    for (int j = 0; j < N; ++j) {
        // a sits in the top lane of abef: the digest's first word.
        if (static_cast<uint32_t>(_mm_extract_epi32(st[j].abef, 3)) > t0) continue;
        alignas(16) uint32_t digest[8];
        __m128i lo, hi;
        from_shani(st[j], lo, hi);
        _mm_store_si128(reinterpret_cast<__m128i*>(digest), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(digest + 4), hi);
        if (meets_target(digest, ctx)) return j;
    }
    return -1;
}

template <int N, int FIRST_GROUP>
int32_t scan_group(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count, message_layout& m,
                   const group_setup& setup) {
    decimal_counter counter;
    counter.set(m.bytes + m.digits_at, first, m.digits);

    // Each stream's message differs from m.bytes only in the 32 bytes from
    // the first varying word (20 digits at most, starting within its first
    // word); those are copied per candidate.
    uint8_t messages[N][128];
    for (int j = 0; j < N; ++j) __builtin_memcpy(messages[j], m.bytes, sizeof m.bytes);
    const int varying = 4 * m.first_varying_word;

    int32_t base = 0;
    for (; base + N <= count; base += N) {
        for (int j = 0; j < N; ++j) {
            __builtin_memcpy(messages[j] + varying, m.bytes + varying, 32);
            if (base + j + 1 < count) counter.add(static_cast<uint32_t>(stride));
        }
        const int hit = hash_streams<N, FIRST_GROUP>(ctx, m, messages, setup);
        if (hit >= 0) return base + hit;
    }
    // What is left of the group, one candidate at a time.
    for (; base < count; ++base) {
        __builtin_memcpy(messages[0] + varying, m.bytes + varying, 32);
        if (base + 1 < count) counter.add(static_cast<uint32_t>(stride));
        if (hash_streams<1, FIRST_GROUP>(ctx, m, messages, setup) == 0) return base;
    }
    return -1;
}

// Runs the first GROUPS groups of four rounds of a block on one state, for
// groups whose message words every candidate shares.
template <int GROUPS>
inline void compress_prefix_groups(shani_state& st, const __m128i w[4]) {
    for (int g = 0; g < GROUPS; ++g) {
        __m128i wk = _mm_add_epi32(w[g], _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g)));
        st.cdgh = _mm_sha256rnds2_epu32(st.cdgh, st.abef, wk);
        wk = _mm_shuffle_epi32(wk, 0x0E);
        st.abef = _mm_sha256rnds2_epu32(st.abef, st.cdgh, wk);
    }
}

// Runs the first FIRST_GROUP groups of the first block once, then the group.
template <int N, int FIRST_GROUP>
int32_t scan_from_group(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count, message_layout& m,
                        group_setup& setup) {
    __m128i tail_words[4];
    load_block(tail_words, m.bytes);
    setup.first_entry = setup.midstate;
    compress_prefix_groups<FIRST_GROUP>(setup.first_entry, tail_words);
    return scan_group<N, FIRST_GROUP>(ctx, first, stride, count, m, setup);
}

template <int N>
int32_t scan_streams(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    // The digits are written into a copy of the group's message.
    message_layout m = g.m;
    const uint64_t first = g.first, stride = g.stride;
    group_setup setup;
    setup.midstate = to_shani(ctx.state);
    setup.iv = to_shani(SHA256_IV);
    setup.second = make_second_pass_constants();

    // Groups of four rounds whose message words are all tail bytes run once
    // here instead of once per candidate.
    switch (ctx.tail_len / 16) {
        case 0:
            return scan_from_group<N, 0>(ctx, first, stride, count, m, setup);
        case 1:
            return scan_from_group<N, 1>(ctx, first, stride, count, m, setup);
        case 2:
            return scan_from_group<N, 2>(ctx, first, stride, count, m, setup);
        default:
            return scan_from_group<N, 3>(ctx, first, stride, count, m, setup);
    }
}

// Chains of compressions, each block made of the previous result and the
// block's last eight words, so no compression can start before the last one
// ends and none of the work can be hoisted out of the loop.
template <int N>
void compress_raw(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    shani_state st[N];
    __m128i msg[N][4];
    for (int j = 0; j < N; ++j) {
        st[j] = to_shani(states[j]);
        load_block(msg[j], block);
    }
    const second_pass_constants unused = make_second_pass_constants();
    for (int64_t r = 0; r < rounds; ++r) {
        shani_state chain[N];
        for (int j = 0; j < N; ++j) {
            from_shani(st[j], msg[j][0], msg[j][1]);
            chain[j] = st[j];
        }
        compress_streams<N, 0, false>(st, chain, msg, unused);
    }
    for (int j = 0; j < N; ++j) {
        __m128i lo, hi;
        from_shani(st[j], lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j]), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j] + 4), hi);
    }
}

}  // namespace

int32_t scan_batch_shani_x1(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<1>(ctx, g, count);
}
int32_t scan_batch_shani_x2(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<2>(ctx, g, count);
}
int32_t scan_batch_shani_x3(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<3>(ctx, g, count);
}
int32_t scan_batch_shani_x4(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<4>(ctx, g, count);
}

void compress_shani_streams_x1(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<1>(states, block, rounds);
}
void compress_shani_streams_x2(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<2>(states, block, rounds);
}
void compress_shani_streams_x3(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<3>(states, block, rounds);
}
void compress_shani_streams_x4(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<4>(states, block, rounds);
}
