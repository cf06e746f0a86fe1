// The midstate and the candidate digest built on it.
#include <cstring>

#include "sha256/sha256.h"

void digest_to_bytes(uint8_t out[32], const uint32_t state[8]) {
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 0] = static_cast<uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
}

void sha256_set_prefix(scan_ctx& ctx, const uint8_t* data, uint64_t len) {
    std::memcpy(ctx.state, SHA256_IV, sizeof ctx.state);
    const uint64_t whole_blocks = len / 64;
    for (uint64_t b = 0; b < whole_blocks; ++b) sha256_impl.compress(ctx.state, data + 64 * b);
    std::memset(ctx.tail, 0, sizeof ctx.tail);
    if (len % 64 != 0) std::memcpy(ctx.tail, data + 64 * whole_blocks, len % 64);
    ctx.tail_len = len % 64;
    ctx.prefix_len = len;
}

namespace {

void hash_candidate_with(sha256_compress_fn compress, const scan_ctx& ctx, uint64_t nonce, uint8_t out[32]) {
    // Digits come out least significant first; they are copied back reversed.
    uint8_t digits[20];
    int d = 0;
    do {
        digits[d++] = static_cast<uint8_t>('0' + nonce % 10);
        nonce /= 10;
    } while (nonce != 0);

    // tail_len + d is at most 83, so two blocks always hold message, 0x80 and length.
    uint8_t msg[128] = {};
    const uint64_t t = ctx.tail_len;
    std::memcpy(msg, ctx.tail, t);
    for (int i = 0; i < d; ++i) msg[t + i] = digits[d - 1 - i];
    msg[t + d] = 0x80;
    const int blocks = (t + d + 9 <= 64) ? 1 : 2;
    const uint64_t bit_len = (ctx.prefix_len + d) * 8;
    for (int i = 0; i < 8; ++i) msg[64 * blocks - 1 - i] = static_cast<uint8_t>(bit_len >> (8 * i));

    uint32_t inner[8];
    std::memcpy(inner, ctx.state, sizeof inner);
    for (int b = 0; b < blocks; ++b) compress(inner, msg + 64 * b);

    // Second pass: the 32-byte first digest, 0x80, zeros, length 256 bits.
    uint8_t second[64] = {};
    digest_to_bytes(second, inner);
    second[32] = 0x80;
    second[62] = 0x01;
    uint32_t outer[8];
    std::memcpy(outer, SHA256_IV, sizeof outer);
    compress(outer, second);
    digest_to_bytes(out, outer);
}

}  // namespace

void hash_candidate(const scan_ctx& ctx, uint64_t nonce, uint8_t out[32]) {
    hash_candidate_with(sha256_impl.compress, ctx, nonce, out);
}

void hash_candidate_portable(const scan_ctx& ctx, uint64_t nonce, uint8_t out[32]) {
    hash_candidate_with(compress_portable, ctx, nonce, out);
}
