// The search driver: clamps the worker count, starts the workers, collects the hit.
#include "scan/scan.h"

scan_result_record scan_result = {PTHREAD_MUTEX_INITIALIZER, 0, 0};

int32_t scan_range(scan_ctx& ctx, int32_t requested, uint64_t* out) {
    scan_result.found.store(0, std::memory_order_relaxed);

    int32_t n = requested;
    if (n > MAX_WORKERS) n = MAX_WORKERS;
    if (n < 1) n = 1;
    ctx.nthreads = n;

    pthread_t threads[MAX_WORKERS];
    worker_arg args[MAX_WORKERS];
    bool started[MAX_WORKERS];
    for (int32_t k = 0; k < n; ++k) {
        args[k] = {&ctx, k};
        started[k] = pthread_create(&threads[k], nullptr, scan_worker, &args[k]) == 0;
    }
    // A share whose thread could not be created is still searched, here, so
    // that a 0 result always means the whole range was tried.
    for (int32_t k = 0; k < n; ++k) {
        if (!started[k]) scan_worker(&args[k]);
    }
    for (int32_t k = 0; k < n; ++k) {
        if (started[k]) pthread_join(threads[k], nullptr);
    }

    // The joins order this read after every worker's writes.
    if (scan_result.found.load(std::memory_order_relaxed) == 0) return 0;
    *out = scan_result.nonce;
    return 1;
}
