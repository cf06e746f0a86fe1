// Timing the eligible kernels and choosing one.
#include "sha256/kernel_choice.h"

#include <ctime>

namespace {

unsigned record_kind(const sha256_impl_record& rec) {
    return rec.compress == compress_shani ? SERVES_SHANI_RECORD : SERVES_PORTABLE_RECORD;
}

struct search_copy {
    scan_ctx ctx;
    uint64_t first, stride;
};

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double time_on_copy(void* arg, const kernel_row& row) {
    const search_copy& s = *static_cast<const search_copy*>(arg);
    const double t0 = thread_seconds();
    for (int32_t done = 0; done < CHOICE_CANDIDATES; done += BATCH_MAX) {
        const uint64_t first = s.first + static_cast<uint64_t>(done) * s.stride;
        run_batch(row.kernel, s.ctx, first, s.stride, BATCH_MAX);
    }
    return thread_seconds() - t0;
}

}  // namespace

uint64_t shortest_timed_search(int eligible, int32_t workers) {
    constexpr uint64_t HUNDRED_TIMES_TWICE = 200;
    return HUNDRED_TIMES_TWICE * static_cast<uint64_t>(CHOICE_ROUNDS) * static_cast<uint64_t>(eligible) *
           static_cast<uint64_t>(CHOICE_CANDIDATES) * static_cast<uint64_t>(workers < 1 ? 1 : workers);
}

scan_batch_fn choose_kernel(const sha256_impl_record& rec, const cpu_features& f, uint64_t count, int32_t workers,
                            const kernel_timer& timer) {
    if (!rec.choose_by_timing) return rec.scan_batch;
    const kernel_row* eligible[64];
    int n = 0, own = -1;
    for (int i = 0; i < KERNEL_COUNT && n < 64; ++i) {
        const kernel_row& row = KERNEL_TABLE[i];
        if ((row.serves & record_kind(rec)) == 0 || !kernel_runs_on(row, f)) continue;
        if (row.kernel == rec.scan_batch) own = n;
        eligible[n++] = &row;
    }
    if (own < 0 || n < 2 || count < shortest_timed_search(n, workers)) return rec.scan_batch;

    double best[64];
    for (int i = 0; i < n; ++i) best[i] = -1;
    double spent = 0;
    for (int round = 0; round < CHOICE_ROUNDS && spent < CHOICE_BUDGET_SECONDS; ++round) {
        // A different kernel first each round, so that none always runs
        // on a cold cache or a clock that is still rising.
        for (int step = 0; step < n; ++step) {
            const int i = (round + step) % n;
            const double t = timer.seconds(timer.arg, *eligible[i]);
            spent += t;
            if (best[i] < 0 || t < best[i]) best[i] = t;
        }
    }
    int fastest = own;
    for (int i = 0; i < n; ++i)
        if (best[i] < best[fastest]) fastest = i;
    if (best[own] <= best[fastest] * (1 + CHOICE_MARGIN)) return rec.scan_batch;
    return eligible[fastest]->kernel;
}

scan_batch_fn kernel_for_search(const scan_ctx& ctx, int32_t workers) {
    search_copy copy{ctx, ctx.start + ctx.count / 2, static_cast<uint64_t>(workers < 1 ? 1 : workers)};
    for (uint8_t& b : copy.ctx.target) b = 0;
    const kernel_timer timer{time_on_copy, &copy};
    return choose_kernel(sha256_impl, probed_cpu(), ctx.count, workers, timer);
}
