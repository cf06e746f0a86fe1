// Helpers for building and checking candidates' messages and digests. Included by each
// kernel's translation unit, which may be compiled for a different
// instruction set: everything here has internal linkage so that no copy built
// for one instruction set can stand in for another's at link time.
#ifndef VELMOTH_SHA256_BATCH_MESSAGE_H
#define VELMOTH_SHA256_BATCH_MESSAGE_H

#include <cstdint>

#include "sha256/batch_group.h"
#include "sha256/sha256.h"

namespace {

inline int decimal_length(uint64_t v) {
    int d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

// Writes the last `digits` decimal digits of v, most significant first, into
// the bytes at `at`.
inline void write_decimal(uint8_t* at, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>('0' + v % 10);
        v /= 10;
    }
}

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The target's first word: a digest whose first word is below it is a hit,
// above it is not; only equality needs the other words.
inline uint32_t target_word(const scan_ctx& ctx, int i) { return load_be32(ctx.target + 4 * i); }

// Compares a digest held as eight words with the target, as memcmp would.
inline bool meets_target(const uint32_t digest[8], const scan_ctx& ctx) {
    for (int i = 0; i < 8; ++i) {
        const uint32_t t = target_word(ctx, i);
        if (digest[i] != t) return digest[i] < t;
    }
    return true;
}

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

}  // namespace

#endif
