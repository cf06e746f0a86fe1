// One worker: hashes its own share of offsets in order until a hit, the
// end, another worker's hit or a request to stop; then helps with what is
// left of the others' shares, from their far ends.
#include <cstring>

#include "scan/scan.h"
#include "sha256/batch.h"
#include "sha256/kernel_check.h"
#include "sha256/kernel_choice.h"

namespace {

void record_hit(uint64_t nonce) {
    pthread_mutex_lock(&scan_result.lock);
    if (scan_result.found.load(std::memory_order_relaxed) == 0) {
        scan_result.nonce = nonce;
        scan_result.found.store(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&scan_result.lock);
}

bool told_to_stop() {
    return scan_result.found.load(std::memory_order_relaxed) != 0 || scan_stop.load(std::memory_order_relaxed) != 0;
}

uint64_t blocks_of(uint64_t tries) { return tries / SHARE_BLOCK + (tries % SHARE_BLOCK != 0 ? 1 : 0); }

// Takes a free block of share p for search `search`: the first one for its
// owner, the last one for a helper. False when none is left.
bool take_block(worker_progress& p, uint64_t search, bool owner, uint64_t* block) {
    pthread_mutex_lock(&p.lock);
    const bool any = p.search == search && p.front < p.back;
    if (any) *block = owner ? p.front++ : --p.back;
    pthread_mutex_unlock(&p.lock);
    return any;
}

uint64_t free_blocks(worker_progress& p, uint64_t search) {
    pthread_mutex_lock(&p.lock);
    const uint64_t left = p.search == search ? p.back - p.front : 0;
    pthread_mutex_unlock(&p.lock);
    return left;
}

struct share_view {
    const scan_ctx& ctx;
    scan_batch_fn kernel;
    uint64_t n;
    int32_t k;     // whose share
    uint64_t len;  // its length
};

// A hit that kernel reported at `nonce` does not hold: the kernel
// miscomputes, and no worker of this search runs it again. Said once.
void distrust(scan_batch_fn kernel, uint64_t nonce) {
    if (scan_distrusted.exchange(true)) return;
    std::fprintf(scan_report(),
                 "velmoth: kernel %s failed its check against the portable compression (it reported a hit at %llu, "
                 "which is none); it is not used\n",
                 kernel_name(kernel), static_cast<unsigned long long>(nonce));
}

// Tries the block's offsets of share s in groups of BATCH_MAX, adding each
// group's tries to *counter. Returns false after a hit (recorded). A hit
// counts only once its digest, by the portable compression, bears it out;
// else the group is searched again on that compression alone.
bool search_block(const share_view& s, uint64_t block, std::atomic<uint64_t>& counter) {
    const uint64_t begin = block * SHARE_BLOCK;
    const uint64_t end = begin + SHARE_BLOCK < s.len ? begin + SHARE_BLOCK : s.len;
    for (uint64_t j = begin; j < end; j += BATCH_MAX) {
        const scan_batch_fn kernel = scan_distrusted.load(std::memory_order_relaxed) ? scan_batch_portable : s.kernel;
        const auto group = static_cast<int32_t>(end - j < BATCH_MAX ? end - j : BATCH_MAX);
        // The j-th offset of share k; below COUNT, so no overflow.
        const uint64_t first = s.ctx.start + static_cast<uint64_t>(s.k) + j * s.n;
        int32_t hit = run_batch(kernel, s.ctx, first, s.n, group);
        if (hit >= 0 && !hit_holds(s.ctx, first + static_cast<uint64_t>(hit) * s.n)) {
            distrust(kernel, first + static_cast<uint64_t>(hit) * s.n);
            hit = scan_one_at_a_time_portable(s.ctx, first, s.n, group);
        }
        if (hit >= 0) {
            record_hit(first + static_cast<uint64_t>(hit) * s.n);
            return false;
        }
        counter.fetch_add(static_cast<uint64_t>(group), std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

uint64_t share_length(uint64_t count, int32_t k, int32_t n) {
    const auto kk = static_cast<uint64_t>(k);
    return kk < count ? (count - 1 - kk) / static_cast<uint64_t>(n) + 1 : 0;
}

void* scan_worker(void* arg) {
    const worker_arg& self = *static_cast<const worker_arg*>(arg);
    const scan_ctx& ctx = *self.ctx;
    const int32_t n = ctx.nthreads;
    const scan_batch_fn kernel = self.kernel != nullptr ? self.kernel : sha256_impl.scan_batch;
    worker_progress& mine = scan_progress[self.k];

    // Its own share, block by block from the front: the same offsets in the
    // same order as one worker's stride, the poll before every block, that
    // is before every 1024th of its tries.
    static_assert(SHARE_BLOCK % BATCH_MAX == 0);
    const share_view own{ctx, kernel, static_cast<uint64_t>(n), self.k, share_length(ctx.count, self.k, n)};
    pthread_mutex_lock(&mine.lock);
    mine.search = self.search;
    mine.front = 0;
    mine.back = blocks_of(own.len);
    pthread_mutex_unlock(&mine.lock);
    uint64_t block = 0;
    while (take_block(mine, self.search, true, &block)) {
        if (told_to_stop()) return nullptr;
        if (!search_block(own, block, mine.tries)) return nullptr;
    }

    // Then the far ends of the others' shares, the one with most left first,
    // until none has a free block (a share whose owner has not started yet
    // has none; its owner will search it).
    for (;;) {
        int32_t victim = -1;
        uint64_t most = 0;
        for (int32_t v = 0; v < n; ++v) {
            if (v == self.k) continue;
            const uint64_t left = free_blocks(scan_progress[v], self.search);
            if (left > most) {
                most = left;
                victim = v;
            }
        }
        if (victim < 0) return nullptr;
        worker_progress& theirs = scan_progress[victim];
        if (!take_block(theirs, self.search, false, &block)) continue;
        if (told_to_stop()) return nullptr;
        const share_view other{ctx, kernel, static_cast<uint64_t>(n), victim, share_length(ctx.count, victim, n)};
        if (!search_block(other, block, theirs.helped)) return nullptr;
    }
}
