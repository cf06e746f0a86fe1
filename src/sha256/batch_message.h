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

// The nonces of a group all have the same number of digits unless the group
// wraps past 2^64 - 1 or crosses a power of ten; only then does a kernel need
// the one-at-a-time path.
inline bool group_has_one_width(uint64_t first, uint64_t stride, int32_t count) {
    const uint64_t last = first + stride * static_cast<uint64_t>(count - 1);
    return last >= first && decimal_length(first) == decimal_length(last);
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

}  // namespace

#endif
