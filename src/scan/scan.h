// The nonce search: START .. START + COUNT - 1 split over 1 to 64 workers.
#ifndef VELMOTH_SCAN_SCAN_H
#define VELMOTH_SCAN_SCAN_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "sha256/sha256.h"

inline constexpr int32_t MAX_WORKERS = 64;

// A worker looks at scan_result.found before every 1024th of its own tries.
inline constexpr uint64_t POLL_MASK = 1023;

struct worker_arg {
    const scan_ctx* ctx;
    int32_t k;  // worker index, 0 .. nthreads - 1; tries the offsets k, k + n, k + 2n, ...
};

// The outcome of the current search. found and nonce are written only under
// lock; the poll reads found without it, which a relaxed atomic load allows.
struct scan_result_record {
    pthread_mutex_t lock;
    uint64_t nonce;
    std::atomic<uint32_t> found;
};

extern scan_result_record scan_result;

// Tries ctx.start + i (mod 2^64) for i < ctx.count on clamp(requested, 1, 64)
// workers. Returns 1 and stores the first recorded hit in *out, or returns 0
// and leaves *out alone. One search at a time per process.
int32_t scan_range(scan_ctx& ctx, int32_t requested, uint64_t* out);

// Thread body for one worker; arg is a worker_arg.
void* scan_worker(void* arg);

#endif
