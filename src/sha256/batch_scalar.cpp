// The one-candidate-at-a-time kernel.
#include <cstring>

#include "sha256/batch.h"

int32_t scan_batch_scalar(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    uint64_t nonce = first;
    for (int32_t j = 0; j < count; ++j, nonce += stride) {
        uint8_t digest[32];
        hash_candidate(ctx, nonce, digest);
        if (std::memcmp(digest, ctx.target, sizeof digest) <= 0) return j;
    }
    return -1;
}
