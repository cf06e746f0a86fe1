// Candidates interleaved on the SHA instructions. SHA256RNDS2 has a latency
// several times its throughput, so one candidate at a time leaves the unit
// mostly idle; STREAMS independent candidates fill it. This translation unit
// is built for SHA, SSSE3 and SSE4.1 only (see CMakeLists.txt), like
// compress_shani, and is reached only where the same probe succeeded.
#include <immintrin.h>

#include "sha256/batch.h"
#include "sha256/batch_message.h"

namespace {

// The state as SHA256RNDS2 keeps it: {a,b,e,f} and {c,d,g,h}, a and c in the top lane.
struct shani_state {
    __m128i abef, cdgh;
};

inline shani_state to_shani(const uint32_t s[8]) {
    const __m128i first = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
    const __m128i second = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
    return {_mm_alignr_epi8(first, second, 8), _mm_blend_epi16(second, first, 0xF0)};
}

// Back to words in order: lo = {a,b,c,d}, hi = {e,f,g,h}, a in the bottom lane.
// These are also the first eight message words of the second pass.
inline void from_shani(const shani_state& s, __m128i& lo, __m128i& hi) {
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    lo = _mm_blend_epi16(feba, dchg, 0xF0);
    hi = _mm_alignr_epi8(dchg, feba, 8);
}

// Compresses one block for each of N streams; msg[j][0..3] are the block's
// words of stream j, four to a vector, earliest word in the bottom lane.
template <int N>
inline void compress_streams(shani_state st[N], const __m128i msg[N][4]) {
    shani_state start[N];
    __m128i ring[N][4];
    for (int j = 0; j < N; ++j) {
        start[j] = st[j];
        for (int q = 0; q < 4; ++q) ring[j][q] = msg[j][q];
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g));
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            if (g >= 4) {
                __m128i w = _mm_sha256msg1_epu32(ring[j][g & 3], ring[j][(g + 1) & 3]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(ring[j][(g + 3) & 3], ring[j][(g + 2) & 3], 4));
                ring[j][g & 3] = _mm_sha256msg2_epu32(w, ring[j][(g + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(ring[j][g & 3], k);
            st[j].cdgh = _mm_sha256rnds2_epu32(st[j].cdgh, st[j].abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            st[j].abef = _mm_sha256rnds2_epu32(st[j].abef, st[j].cdgh, wk);
        }
    }
    for (int j = 0; j < N; ++j) {
        st[j].abef = _mm_add_epi32(st[j].abef, start[j].abef);
        st[j].cdgh = _mm_add_epi32(st[j].cdgh, start[j].cdgh);
    }
}

inline void load_block(__m128i out[4], const uint8_t* block) {
    const __m128i bswap_mask = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int q = 0; q < 4; ++q)
        out[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * q)), bswap_mask);
}

// N candidates of one group (same digit count, so same block count). Returns
// the index of the first that meets the target, or -1.
template <int N>
inline int hash_streams(const scan_ctx& ctx, const message_layout& m, uint8_t messages[N][128],
                        const shani_state& midstate, const shani_state& iv) {
    shani_state st[N];
    __m128i msg[N][4];
    for (int j = 0; j < N; ++j) st[j] = midstate;
    for (int b = 0; b < m.blocks; ++b) {
        for (int j = 0; j < N; ++j) load_block(msg[j], messages[j] + 64 * b);
        compress_streams<N>(st, msg);
    }

    // Second pass: the first digest, then 0x80, zeros and the length 256.
    for (int j = 0; j < N; ++j) {
        from_shani(st[j], msg[j][0], msg[j][1]);
        msg[j][2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        msg[j][3] = _mm_set_epi32(256, 0, 0, 0);
        st[j] = iv;
    }
    compress_streams<N>(st, msg);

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

template <int N>
int32_t scan_streams(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    if (!group_has_one_width(first, stride, count)) return scan_batch_scalar(ctx, first, stride, count);

    message_layout m;
    layout_message(m, ctx, decimal_length(first));
    const shani_state midstate = to_shani(ctx.state);
    const shani_state iv = to_shani(SHA256_IV);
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
        const int hit = hash_streams<N>(ctx, m, messages, midstate, iv);
        if (hit >= 0) return base + hit;
    }
    // What is left of the group, one candidate at a time.
    for (; base < count; ++base) {
        __builtin_memcpy(messages[0] + varying, m.bytes + varying, 32);
        if (base + 1 < count) counter.add(static_cast<uint32_t>(stride));
        if (hash_streams<1>(ctx, m, messages, midstate, iv) == 0) return base;
    }
    return -1;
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
    for (int64_t r = 0; r < rounds; ++r) {
        for (int j = 0; j < N; ++j) from_shani(st[j], msg[j][0], msg[j][1]);
        compress_streams<N>(st, msg);
    }
    for (int j = 0; j < N; ++j) {
        __m128i lo, hi;
        from_shani(st[j], lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j]), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j] + 4), hi);
    }
}

}  // namespace

int32_t scan_batch_shani_x1(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    return scan_streams<1>(ctx, first, stride, count);
}
int32_t scan_batch_shani_x2(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    return scan_streams<2>(ctx, first, stride, count);
}
int32_t scan_batch_shani_x3(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    return scan_streams<3>(ctx, first, stride, count);
}
int32_t scan_batch_shani_x4(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    return scan_streams<4>(ctx, first, stride, count);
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

int32_t scan_batch_shani(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    return scan_streams<4>(ctx, first, stride, count);
}
