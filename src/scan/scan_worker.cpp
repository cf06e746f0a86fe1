// One worker: hashes its own stride of offsets until a hit, the end,
// another worker's hit or a request to stop.
#include <cstring>

#include "scan/scan.h"
#include "sha256/batch.h"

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
    const scan_batch_fn scan_batch = sha256_impl.scan_batch;
    std::atomic<uint64_t>& published = scan_progress[self.k].tries;

    // The worker's offsets k, k + n, ... below COUNT, in groups of BATCH_MAX.
    // The poll counts this worker's own tries, not the offset, so every
    // worker sees another's hit within 1024 of its tries; BATCH_MAX divides
    // 1024, so the poll falls exactly on every 1024th try.
    static_assert((POLL_MASK + 1) % BATCH_MAX == 0);
    uint64_t tries = 0;
    for (uint64_t i = static_cast<uint64_t>(self.k); i < ctx.count;) {
        if ((tries & POLL_MASK) == 0 && (scan_result.found.load(std::memory_order_relaxed) != 0 ||
                                         scan_stop.load(std::memory_order_relaxed) != 0))
            return nullptr;
        const uint64_t left = (ctx.count - 1 - i) / n + 1;  // offsets of this worker still below COUNT
        const auto group = static_cast<int32_t>(left < BATCH_MAX ? left : BATCH_MAX);
        const int32_t hit = scan_batch(ctx, ctx.start + i, n, group);
        if (hit >= 0) {
            record_hit(ctx.start + i + static_cast<uint64_t>(hit) * n);
            return nullptr;
        }
        tries += static_cast<uint64_t>(group);
        published.store(tries, std::memory_order_relaxed);
        if (left <= BATCH_MAX) break;
        i += static_cast<uint64_t>(group) * n;  // below COUNT: more offsets were left
    }
    return nullptr;
}
