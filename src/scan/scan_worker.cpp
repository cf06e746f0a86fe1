// One worker: hashes its own stride of offsets until a hit, the end, or
// another worker's hit.
#include <cstring>

#include "scan/scan.h"

namespace {

void record_hit(uint64_t nonce) {
    pthread_mutex_lock(&scan_result.lock);
    if (scan_result.found.load(std::memory_order_relaxed) == 0) {
        scan_result.nonce = nonce;
        scan_result.found.store(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&scan_result.lock);
}

}  // namespace

void* scan_worker(void* arg) {
    const worker_arg& self = *static_cast<const worker_arg*>(arg);
    const scan_ctx& ctx = *self.ctx;
    const uint64_t n = static_cast<uint64_t>(ctx.nthreads);

    // The poll counts this worker's own tries, not the offset, so every
    // worker sees another's hit within 1024 of its tries.
    uint64_t tries = 0;
    for (uint64_t i = static_cast<uint64_t>(self.k); i < ctx.count; ++tries) {
        if ((tries & POLL_MASK) == 0 && scan_result.found.load(std::memory_order_relaxed) != 0) return nullptr;
        const uint64_t nonce = ctx.start + i;
        uint8_t digest[32];
        hash_candidate(ctx, nonce, digest);
        if (std::memcmp(digest, ctx.target, sizeof digest) <= 0) {
            record_hit(nonce);
            return nullptr;
        }
        if (!next_offset(i, n, &i)) break;
    }
    return nullptr;
}
