// The nonce search: START .. START + COUNT - 1 split over 1 to 64 workers.
#ifndef VELMOTH_SCAN_SCAN_H
#define VELMOTH_SCAN_SCAN_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "sha256/sha256.h"

inline constexpr int32_t MAX_WORKERS = 64;

// A worker looks at scan_result.found before every 1024th of its own tries.
inline constexpr uint64_t POLL_MASK = 1023;

struct worker_arg {
    const scan_ctx* ctx;
    int32_t k;  // worker index, 0 .. nthreads - 1; tries the offsets k, k + n, k + 2n, ...
    // The kernel this search runs (null: sha256_impl.scan_batch), and the
    // search this worker belongs to: a worker helps only with the shares of
    // workers of its own search.
    scan_batch_fn kernel = nullptr;
    uint64_t search = 0;
};

// The outcome of the current search. found and nonce are written only under
// lock; the poll reads found without it, which a relaxed atomic load allows.
struct scan_result_record {
    pthread_mutex_t lock;
    uint64_t nonce;
    std::atomic<uint32_t> found;
};

extern scan_result_record scan_result;

// A worker's share of the range, the offsets k, k + n, ... below COUNT, in
// the order its owner tries them, is cut into blocks of POLL_MASK + 1 tries.
// The owner takes blocks from the front, in order; a worker that has
// finished its own share takes blocks from the far end of another's, so
// that no core waits idle for the slowest one at the end of a range.
inline constexpr uint64_t SHARE_BLOCK = POLL_MASK + 1;

// Per worker, each on a cache line of its own so that publishing costs the
// workers nothing: how many offsets of its share its owner has tried (the
// front; stored relaxed after every group, others only read), how many
// other workers have tried for it (from the far end), and which blocks are
// still free (taken under lock, once per block).
struct alignas(64) worker_progress {
    std::atomic<uint64_t> tries;
    std::atomic<uint64_t> helped;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t search = 0;  // the search whose blocks front and back count
    uint64_t front = 0, back = 0;  // blocks front .. back - 1 are free
};
extern worker_progress scan_progress[MAX_WORKERS];

// How many offsets worker k of n owns in a range of `count`.
uint64_t share_length(uint64_t count, int32_t k, int32_t n);

// Nonzero asks every worker to stop at its next poll, as a hit does. Set
// from a signal handler (a lock-free store is all it does), never cleared
// by the search itself: a request that came before the search stops it too.
extern std::atomic<int32_t> scan_stop;
static_assert(std::atomic<int32_t>::is_always_lock_free);

// A callback for the waiting thread: called about every interval_ns while
// workers still run, never after scan_range_watched has joined them.
struct scan_watch {
    void (*tick)(void* arg, const scan_ctx& ctx);
    void* arg;
    int64_t interval_ns;
};

// Tries ctx.start + i (mod 2^64) for i < ctx.count on clamp(requested, 1, 64)
// workers. Returns 1 and stores the first recorded hit in *out, or returns 0
// and leaves *out alone. One search at a time per process.
int32_t scan_range(scan_ctx& ctx, int32_t requested, uint64_t* out);

// scan_range, with watch->tick called on the calling thread while it waits
// (watch may be null). A share that the calling thread searches itself,
// because its thread could not start, is searched without ticks.
int32_t scan_range_watched(scan_ctx& ctx, int32_t requested, uint64_t* out, const scan_watch* watch);

// The kernel the current or last search runs (chosen as scan_range starts,
// and the portable one from a hit its first kernel reported that did not
// hold).
scan_batch_fn scan_last_kernel();

// Where a search says that a kernel failed its check (stderr until set).
void scan_set_report(FILE* report);
FILE* scan_report();

// What times the kernels as a search chooses one: each kernel on a copy of
// the search until set (tests set their own; null puts it back).
struct kernel_timer;
void scan_set_choice_timer(const kernel_timer* timer);

// Set once a kernel of the current search reported a hit that did not
// hold: from then on every worker runs the portable kernel.
extern std::atomic<bool> scan_distrusted;

// Offsets tried so far in the current or last search, over all workers.
uint64_t scan_tried(const scan_ctx& ctx);

// The covered prefix of the range: every offset below the returned value
// was tried (the owner of share k tries k, k + n, ... in order, and others
// only take its far end, so the smallest next untried offset of the owners
// whose shares are not all tried bounds what is known to be done). At most
// COUNT; exact once scan_range has returned.
uint64_t scan_covered(const scan_ctx& ctx);

// Thread body for one worker; arg is a worker_arg.
void* scan_worker(void* arg);

#endif
