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
    // A group first, untimed: the kernel's code and data back in the caches
    // that the kernel timed before it may have taken.
    run_batch(row.kernel, s.ctx, s.first - static_cast<uint64_t>(BATCH_MAX) * s.stride, s.stride, BATCH_MAX);
    const double t0 = thread_seconds();
    for (int32_t done = 0; done < CHOICE_CANDIDATES; done += BATCH_MAX) {
        const uint64_t first = s.first + static_cast<uint64_t>(done) * s.stride;
        run_batch(row.kernel, s.ctx, first, s.stride, BATCH_MAX);
    }
    return thread_seconds() - t0;
}

// The median of n values (the mean of the middle two for even n); sorts them.
double median(double* v, int n) {
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j] < v[j - 1]; --j) {
            const double t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

uint64_t shortest_timed_search(int eligible, int32_t workers) {
    constexpr uint64_t HUNDRED_TIMES_TWICE = 200;
    return HUNDRED_TIMES_TWICE * static_cast<uint64_t>(eligible) * static_cast<uint64_t>(CHOICE_CANDIDATES) *
           static_cast<uint64_t>(workers < 1 ? 1 : workers);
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

    // Each kernel is scored by the median, over the rounds, of its time
    // over the record's own kernel's time in the same round: a pair timed
    // moments apart shares the clock speed and the neighbours' load of that
    // moment, and the median ignores a round that was far off either way
    // (on a shared machine even the thread CPU clock can be).
    double ratios[64][CHOICE_ROUNDS];
    double score[64], seconds[64];
    int rounds[64];
    bool contender[64];
    for (int i = 0; i < n; ++i) score[i] = 1, seconds[i] = 0, rounds[i] = 0, contender[i] = true;
    const double per_worker = static_cast<double>(count) / (workers < 1 ? 1 : workers);
    double spent = 0;
    for (int round = 0; round < CHOICE_ROUNDS; ++round) {
        if (round > 0) {
            double lowest = score[0], next_round = 0;
            for (int i = 1; i < n; ++i)
                if (score[i] < lowest) lowest = score[i];
            for (int i = 0; i < n; ++i) {
                if (round > 1) contender[i] = i == own || (contender[i] && score[i] <= lowest * CHOICE_CONTENDER);
                if (contender[i]) next_round += seconds[i];
            }
            // The search's time at the best rate seen so far.
            const double expected_search = per_worker * seconds[own] * lowest / CHOICE_CANDIDATES;
            const double budget = CHOICE_BUDGET_SECONDS < expected_search / 100 ? CHOICE_BUDGET_SECONDS
                                                                                : expected_search / 100;
            if (spent + next_round > budget) break;
        }
        // A different kernel first each round, so that none always runs
        // on a cold cache or a clock that is still rising.
        double t[64];
        for (int step = 0; step < n; ++step) {
            const int i = (round + step) % n;
            if (!contender[i]) continue;
            t[i] = timer.seconds(timer.arg, *eligible[i]);
            spent += t[i];
            seconds[i] = t[i];
        }
        // The first round only warms up: measured here, its times were far
        // off (caches, clock speed), whatever the order.
        if (round == 0 || t[own] <= 0) continue;  // nor does a clock that did not move tell anything
        for (int i = 0; i < n; ++i) {
            if (!contender[i] || i == own) continue;
            ratios[i][rounds[i]++] = t[i] / t[own];
            score[i] = median(ratios[i], rounds[i]);
        }
    }
    // Too few rounds to tell (the budget ran out): the rule stands.
    int scored = 0;
    for (int i = 0; i < n; ++i)
        if (i != own && rounds[i] > scored) scored = rounds[i];
    if (scored < CHOICE_MIN_ROUNDS) return rec.scan_batch;
    int fastest = own;
    for (int i = 0; i < n; ++i)
        if (score[i] < score[fastest]) fastest = i;
    if (score[fastest] * (1 + CHOICE_MARGIN) >= 1) return rec.scan_batch;
    return eligible[fastest]->kernel;
}

scan_batch_fn kernel_for_search(const scan_ctx& ctx, int32_t workers) {
    search_copy copy{ctx, ctx.start + ctx.count / 2, static_cast<uint64_t>(workers < 1 ? 1 : workers)};
    for (uint8_t& b : copy.ctx.target) b = 0;
    const kernel_timer timer{time_on_copy, &copy};
    return choose_kernel(sha256_impl, probed_cpu(), ctx.count, workers, timer);
}
