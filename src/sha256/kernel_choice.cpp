// Timing the eligible kernels and choosing one.
#include "sha256/kernel_choice.h"

#include <ctime>

#include "sha256/kernel_check.h"

namespace {

unsigned record_kind(const sha256_impl_record& rec) {
    return rec.compress == compress_shani ? SERVES_SHANI_RECORD : SERVES_PORTABLE_RECORD;
}

// Whether a kernel may serve under record `rec` on a processor with `f`.
bool may_serve(const kernel_row& row, const sha256_impl_record& rec, const cpu_features& f) {
    return (row.serves & record_kind(rec)) != 0 && kernel_runs_on(row, f);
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

}  // namespace

uint64_t shortest_timed_search(int eligible, int32_t workers) {
    constexpr uint64_t HUNDRED_TIMES_TWICE = 200;
    return HUNDRED_TIMES_TWICE * static_cast<uint64_t>(eligible) * static_cast<uint64_t>(CHOICE_CANDIDATES) *
           static_cast<uint64_t>(workers < 1 ? 1 : workers);
}

scan_batch_fn choose_kernel(const sha256_impl_record& rec, const cpu_features& f, uint64_t count, int32_t workers,
                            const kernel_timer& timer) {
    if (!rec.choose_by_timing) return rec.scan_batch;
    const kernel_row* eligible[KERNEL_MAX];
    int n = 0, own = -1;
    for (int i = 0; i < KERNEL_COUNT; ++i) {
        const kernel_row& row = KERNEL_TABLE[i];
        if (!may_serve(row, rec, f)) continue;
        if (row.kernel == rec.scan_batch) own = n;
        eligible[n++] = &row;
    }
    if (own < 0 || n < 2 || count < shortest_timed_search(n, workers)) return rec.scan_batch;

    // A busy machine only ever adds time (a neighbour's load, the host
    // taking the core, a cold cache), and adds it in bursts: the rounds it
    // leaves alone are a kernel's true speed. So each kernel is scored by
    // its second-fastest round, which a run of delayed rounds does not
    // move, nor a single round that came out too fast (a clock that
    // jumped back or stood still, a moment of quiet): the kernel the rule
    // would run is replaced only by one whose score beats its own.
    double best[KERNEL_MAX], second[KERNEL_MAX], seconds[KERNEL_MAX];
    int rounds[KERNEL_MAX];
    bool contender[KERNEL_MAX];
    for (int i = 0; i < n; ++i) best[i] = second[i] = seconds[i] = 0, rounds[i] = 0, contender[i] = true;
    const auto score = [&](int i) { return rounds[i] >= 2 ? second[i] : best[i]; };
    // Kernel i's round took t seconds: its two fastest so far.
    const auto note = [&](int i, double t) {
        if (rounds[i] == 0 || t < best[i]) {
            second[i] = rounds[i] == 0 ? t : best[i];
            best[i] = t;
        } else if (rounds[i] == 1 || t < second[i]) {
            second[i] = t;
        }
        ++rounds[i];
    };
    const double per_worker = static_cast<double>(count) / (workers < 1 ? 1 : workers);
    // What the timing may spend: the budget, and 1% of the search's time at
    // the rule's kernel's rate so far.
    const auto budget = [&] {
        const double own_seconds = rounds[own] > 0 ? score(own) : seconds[own];
        const double expected_search = per_worker * own_seconds / CHOICE_CANDIDATES;
        return CHOICE_BUDGET_SECONDS < expected_search / 100 ? CHOICE_BUDGET_SECONDS : expected_search / 100;
    };
    double spent = 0;
    for (int round = 0; round < CHOICE_ROUNDS; ++round) {
        if (round > 0) {
            double next_round = 0;
            for (int i = 0; i < n; ++i) {
                // Far slower than the rule's kernel in three rounds (one or
                // two can be a burst of load): no more rounds.
                if (i != own && contender[i] && rounds[i] >= 3 && rounds[own] >= 3)
                    contender[i] = best[i] <= score(own) * CHOICE_CONTENDER;
                if (contender[i]) next_round += seconds[i];
            }
            if (spent + next_round > budget()) break;
        }
        // A different kernel first each round, so that none always runs
        // on a cold cache or a clock that is still rising.
        for (int step = 0; step < n; ++step) {
            const int i = (round + step) % n;
            if (!contender[i]) continue;
            const double t = timer.seconds(timer.arg, *eligible[i]);
            spent += t > 0 ? t : 0;
            seconds[i] = t;
            // The first round only warms up: measured here, its times were
            // far off (caches, clock speed), whatever the order; nor does a
            // clock that did not move tell anything.
            if (round > 0 && t > 0) note(i, t);
        }
    }
    // Too few rounds to tell (the budget ran out): the rule stands.
    if (rounds[own] < CHOICE_MIN_ROUNDS) return rec.scan_batch;
    int fastest = own;
    for (int i = 0; i < n; ++i)
        if (i != own && rounds[i] >= CHOICE_MIN_ROUNDS && score(i) < score(fastest)) fastest = i;
    if (fastest == own || score(fastest) * (1 + CHOICE_MARGIN) >= score(own)) return rec.scan_batch;

    // A second, independent measurement must agree: the two alone, in
    // rounds of their own, if the budget allows them; else the rule stands.
    const double pair = seconds[own] + seconds[fastest];
    const double allowed = budget();
    const int pair_of[2] = {own, fastest};
    for (int i : pair_of) best[i] = second[i] = 0, rounds[i] = 0;
    for (int round = 0; round < CHOICE_MIN_ROUNDS; ++round) {
        if (spent + pair > allowed) return rec.scan_batch;
        for (int step = 0; step < 2; ++step) {
            const int i = pair_of[(round + step) % 2];
            const double t = timer.seconds(timer.arg, *eligible[i]);
            spent += t > 0 ? t : 0;
            if (t > 0) note(i, t);
        }
    }
    if (rounds[own] < 2 || rounds[fastest] < 2 || score(fastest) * (1 + CHOICE_MARGIN) >= score(own))
        return rec.scan_batch;
    return eligible[fastest]->kernel;
}

const char* kernel_name(scan_batch_fn kernel) {
    const kernel_row* row = find_kernel(kernel);
    return row != nullptr ? row->name : "installed";
}

scan_batch_fn first_passing(const scan_batch_fn* order, int n, const scan_ctx& ctx, int32_t workers, FILE* report) {
    for (int i = 0; i < n; ++i) {
        bool tried = false;
        for (int j = 0; j < i; ++j) tried = tried || order[j] == order[i];
        if (tried) continue;
        if (order[i] == scan_batch_portable || kernel_passes_check(order[i], ctx, workers)) return order[i];
        if (report != nullptr)
            std::fprintf(report, "velmoth: kernel %s failed its check against the portable compression; it is not used\n",
                         kernel_name(order[i]));
    }
    return scan_batch_portable;
}

scan_batch_fn kernel_for_search(const scan_ctx& ctx, int32_t workers, FILE* report, const kernel_timer* given) {
    search_copy copy{ctx, ctx.start + ctx.count / 2, static_cast<uint64_t>(workers < 1 ? 1 : workers)};
    for (uint8_t& b : copy.ctx.target) b = 0;
    const kernel_timer timer = given != nullptr ? *given : kernel_timer{time_on_copy, &copy};
    const sha256_impl_record& rec = sha256_impl;
    scan_batch_fn order[KERNEL_COUNT + 2];
    int n = 0;
    order[n++] = choose_kernel(rec, probed_cpu(), ctx.count, workers, timer);
    if (!rec.check_kernel) return order[0];
    order[n++] = rec.scan_batch;
    for (int i = KERNEL_COUNT - 1; i >= 0; --i) {
        const kernel_row& row = KERNEL_TABLE[i];
        if (may_serve(row, rec, probed_cpu())) order[n++] = row.kernel;
    }
    return first_passing(order, n, ctx, workers, report);
}
