// Building first-pass messages for a group of candidates. Included by each
// kernel's translation unit, which may be compiled for a different
// instruction set: everything here has internal linkage so that no copy built
// for one instruction set can stand in for another's at link time.
#ifndef VELMOTH_SHA256_BATCH_MESSAGE_H
#define VELMOTH_SHA256_BATCH_MESSAGE_H

#include <cstdint>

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

// A nonce as ASCII digits written into a message buffer, most significant
// first, advanced by adding the stride in decimal in place instead of
// converting every nonce anew.
struct decimal_counter {
    uint8_t* digit;  // the first digit inside the message
    int len;

    void set(uint8_t* at, uint64_t v, int digits) {
        digit = at;
        len = digits;
        write_decimal(at, v, digits);
    }

    // The caller guarantees that the number of digits stays the same.
    void add(uint32_t stride) {
        uint32_t carry = stride;
        for (int i = len - 1; carry != 0; --i) {
            const uint32_t sum = static_cast<uint32_t>(digit[i] - '0') + carry;
            digit[i] = static_cast<uint8_t>('0' + sum % 10);
            carry = sum / 10;
        }
    }
};

// The first-pass message for every candidate with d digits: tail, room for
// the digits, 0x80, zeros and the bit length. Only the digits differ.
struct message_layout {
    uint8_t bytes[128];
    int blocks;                                 // 1 or 2
    int digits_at;                              // tail_len
    int digits;                                 // d
    int first_varying_word, last_varying_word;  // the words the digits touch
};

inline void layout_message(message_layout& m, const scan_ctx& ctx, int d) {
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

// What the first-pass messages of a group's candidates share, and where
// each candidate's own digits go.
struct group_messages {
    message_layout m;
    uint32_t low_pow, low_first, stride32;
    int low_digits;
    uint32_t high_words[2][8];  // words lo..hi, for high and high + 1
    int digit_word[4], digit_shift[4];  // where each of the last digits sits, most significant first
};

inline void prepare_group(group_messages& g, const scan_ctx& ctx, uint64_t first, uint64_t stride) {
    message_layout& m = g.m;
    layout_message(m, ctx, decimal_length(first));
    const int lo = m.first_varying_word, hi = m.last_varying_word;

    // A group spans at most 63 * 64 < 10^4 nonces, so past the last four
    // digits it holds at most two values: high and high + 1. The message
    // words for both are prepared once; each lane then picks one and adds
    // its own last four digits, all in lane arithmetic.
    g.low_digits = m.digits < 4 ? m.digits : 4;
    g.low_pow = 1;
    for (int i = 0; i < g.low_digits; ++i) g.low_pow *= 10;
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

}  // namespace

#endif
