// The search driver: clamps the worker count, starts the workers, waits for
// them (ticking a watcher if there is one), collects the hit.
#include <ctime>

#include "scan/scan.h"
#include "sha256/kernel_check.h"
#include "sha256/kernel_choice.h"

scan_result_record scan_result = {PTHREAD_MUTEX_INITIALIZER, 0, 0};
worker_progress scan_progress[MAX_WORKERS];
std::atomic<int32_t> scan_stop{0};

std::atomic<bool> scan_distrusted{false};

namespace {

scan_batch_fn last_kernel = nullptr;
FILE* report_to = nullptr;
const kernel_timer* choice_timer = nullptr;

}  // namespace

scan_batch_fn scan_last_kernel() { return scan_distrusted.load() ? scan_batch_portable : last_kernel; }

void scan_set_report(FILE* report) { report_to = report; }
FILE* scan_report() { return report_to != nullptr ? report_to : stderr; }

void scan_set_choice_timer(const kernel_timer* timer) { choice_timer = timer; }

namespace {

// Workers that have ended, so that a watching thread can wait for all of
// them with a timeout (a join has none on the monotonic clock).
struct ended_record {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int32_t count;
};
ended_record ended = {PTHREAD_MUTEX_INITIALIZER, {}, 0};
pthread_once_t ended_once = PTHREAD_ONCE_INIT;

void init_ended() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&ended.changed, &attr);
    pthread_condattr_destroy(&attr);
}

void* run_worker(void* arg) {
    scan_worker(arg);
    pthread_mutex_lock(&ended.lock);
    ++ended.count;
    pthread_cond_signal(&ended.changed);
    pthread_mutex_unlock(&ended.lock);
    return nullptr;
}

void add_ns(timespec& t, int64_t ns) {
    t.tv_nsec += ns % 1000000000;
    t.tv_sec += ns / 1000000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
}

// Returns once `started` threads have ended, calling the watcher on time.
void wait_watched(int32_t started, const scan_ctx& ctx, const scan_watch& watch) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    add_ns(deadline, watch.interval_ns);
    pthread_mutex_lock(&ended.lock);
    while (ended.count < started) {
        if (pthread_cond_timedwait(&ended.changed, &ended.lock, &deadline) != 0) {
            pthread_mutex_unlock(&ended.lock);
            watch.tick(watch.arg, ctx);
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            add_ns(deadline, watch.interval_ns);
            pthread_mutex_lock(&ended.lock);
        }
    }
    pthread_mutex_unlock(&ended.lock);
}

}  // namespace

int32_t scan_range(scan_ctx& ctx, int32_t requested, uint64_t* out) {
    return scan_range_watched(ctx, requested, out, nullptr);
}

int32_t scan_range_watched(scan_ctx& ctx, int32_t requested, uint64_t* out, const scan_watch* watch) {
    scan_result.found.store(0, std::memory_order_relaxed);
    pthread_once(&ended_once, init_ended);
    ended.count = 0;  // no worker exists yet

    int32_t n = requested;
    if (n > MAX_WORKERS) n = MAX_WORKERS;
    if (n < 1) n = 1;
    ctx.nthreads = n;
    for (auto& p : scan_progress) {
        p.tries.store(0, std::memory_order_relaxed);
        p.helped.store(0, std::memory_order_relaxed);
    }
    // Before any worker starts, so that none waits for it.
    scan_distrusted.store(false);
    const scan_batch_fn kernel = kernel_for_search(ctx, n, scan_report(), choice_timer);
    last_kernel = kernel;
    static uint64_t searches = 0;
    const uint64_t search = ++searches;

    pthread_t threads[MAX_WORKERS];
    worker_arg args[MAX_WORKERS];
    bool started[MAX_WORKERS];
    int32_t running = 0;
    for (int32_t k = 0; k < n; ++k) {
        args[k] = {&ctx, k, kernel, search};
        started[k] = pthread_create(&threads[k], nullptr, run_worker, &args[k]) == 0;
        running += started[k] ? 1 : 0;
    }
    // A share whose thread could not be created is still searched, here, so
    // that a 0 result always means the whole range was tried.
    for (int32_t k = 0; k < n; ++k) {
        if (!started[k]) scan_worker(&args[k]);
    }
    if (watch != nullptr) wait_watched(running, ctx, *watch);
    for (int32_t k = 0; k < n; ++k) {
        if (started[k]) pthread_join(threads[k], nullptr);
    }

    // The joins order this read after every worker's writes.
    if (scan_result.found.load(std::memory_order_relaxed) == 0) return 0;
    *out = scan_result.nonce;
    return 1;
}

uint64_t scan_tried(const scan_ctx& ctx) {
    uint64_t sum = 0;
    for (int32_t k = 0; k < ctx.nthreads; ++k)
        sum += scan_progress[k].tries.load(std::memory_order_relaxed) +
               scan_progress[k].helped.load(std::memory_order_relaxed);
    return sum;
}

uint64_t scan_covered(const scan_ctx& ctx) {
    // Worker k's next untried offset is k + tries * n; in 128 bits, since a
    // finished share can end past 2^64 - 1.
    const auto n = static_cast<unsigned __int128>(ctx.nthreads);
    unsigned __int128 covered = ctx.count;
    for (int32_t k = 0; k < ctx.nthreads; ++k) {
        const uint64_t own = scan_progress[k].tries.load(std::memory_order_relaxed);
        // A share whose every offset was tried, by its owner or by helpers,
        // bounds nothing.
        if (own + scan_progress[k].helped.load(std::memory_order_relaxed) >= share_length(ctx.count, k, ctx.nthreads))
            continue;
        const unsigned __int128 next = static_cast<unsigned __int128>(k) + static_cast<unsigned __int128>(own) * n;
        if (next < covered) covered = next;
    }
    return static_cast<uint64_t>(covered);
}
