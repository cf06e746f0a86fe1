#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <cstring>
#include <vector>

#include "scan/scan.h"
#include "sha256/batch.h"
#include "sha256/kernel_choice.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"
#include "sha256_test_impls.h"
#include "support/reference.h"

namespace {

constexpr uint64_t SENTINEL = 0xdeadbeefcafef00dULL;

scan_ctx make_ctx(const std::vector<uint8_t>& prefix, uint8_t target_byte, uint64_t start, uint64_t count) {
    scan_ctx ctx{};
    sha256_set_prefix(ctx, prefix.data(), prefix.size());
    std::memset(ctx.target, target_byte, sizeof ctx.target);
    ctx.start = start;
    ctx.count = count;
    return ctx;
}

bool meets(const digest_bytes& d, const uint8_t target[32]) { return std::memcmp(d.data(), target, 32) <= 0; }

// The searches whose outcome a kernel could change run once per kernel the
// processor has, each installed as the program would install it.
class scan_kernel : public testing::TestWithParam<kernel_row> {
protected:
    void SetUp() override {
        if (!GetParam().runs_here()) GTEST_SKIP() << GetParam().name << ": processor lacks its instructions";
        saved_ = sha256_impl;
        const bool shani = std::strncmp(GetParam().name, "shani", 5) == 0;
        sha256_impl = {GetParam().name, shani ? compress_shani : compress_portable, GetParam().kernel};
    }
    void TearDown() override {
        if (saved_.name != nullptr) sha256_impl = saved_;
    }

private:
    sha256_impl_record saved_{nullptr, nullptr, nullptr};
};

TEST(scan_range, CountZeroTriesNothingAndLeavesOutAlone) {
    scan_ctx ctx = make_ctx({}, 0xff, 5, 0);
    uint64_t out = SENTINEL;
    EXPECT_EQ(scan_range(ctx, 4, &out), 0);
    EXPECT_EQ(out, SENTINEL);
    EXPECT_EQ(ctx.nthreads, 4);
}

struct clamp_case {
    int32_t requested;
    int32_t used;
};

void PrintTo(const clamp_case& c, std::ostream* os) { *os << c.requested; }

class scan_range_clamp : public testing::TestWithParam<clamp_case> {};

TEST_P(scan_range_clamp, ClampsWorkerCountToOneThroughSixtyFour) {
    scan_ctx ctx = make_ctx({}, 0xff, 0, 0);
    uint64_t out = SENTINEL;
    scan_range(ctx, GetParam().requested, &out);
    EXPECT_EQ(ctx.nthreads, GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(table, scan_range_clamp,
                         testing::Values(clamp_case{INT32_MIN, 1}, clamp_case{-1, 1}, clamp_case{0, 1},
                                         clamp_case{1, 1}, clamp_case{2, 2}, clamp_case{63, 63}, clamp_case{64, 64},
                                         clamp_case{65, 64}, clamp_case{INT32_MAX, 64}));

TEST(scan_range, AllOnesTargetWithOneWorkerFindsStart) {
    scan_ctx ctx = make_ctx(test_bytes(10, 1), 0xff, 1000, 50);
    uint64_t out = SENTINEL;
    ASSERT_EQ(scan_range(ctx, 1, &out), 1);
    EXPECT_EQ(out, 1000u);
}

// With n workers every worker's first offset is a hit; any of them may win,
// and with COUNT below n only the first COUNT offsets exist.
TEST(scan_range, AllOnesTargetWithSeveralWorkersFindsOneOfTheFirstOffsets) {
    const struct {
        int32_t workers;
        uint64_t count;
    } cases[] = {{2, 100}, {4, 4}, {64, 1000}, {8, 3}};
    for (const auto& c : cases) {
        scan_ctx ctx = make_ctx({}, 0xff, 77, c.count);
        uint64_t out = SENTINEL;
        ASSERT_EQ(scan_range(ctx, c.workers, &out), 1);
        EXPECT_GE(out, 77u);
        EXPECT_LT(out, 77u + std::min<uint64_t>(c.count, static_cast<uint64_t>(c.workers))) << c.workers;
    }
}

// A target that roughly one nonce in eight meets: one worker reports the
// first hit in order; several report some hit inside the range.
TEST_P(scan_kernel, ReportsARealHit) {
    const std::vector<uint8_t> prefix = test_bytes(70, 9);
    const uint64_t start = 999990;  // the digit count changes inside the range
    std::vector<digest_bytes> digests;
    for (uint64_t i = 0; i < 200; ++i) digests.push_back(reference_candidate(prefix, start + i));
    scan_ctx ctx = make_ctx(prefix, 0xff, start, 200);
    std::memset(ctx.target, 0, 32);
    ctx.target[0] = 0x1f;
    std::memset(ctx.target + 1, 0xff, 31);

    uint64_t first = 0;
    while (first < digests.size() && !meets(digests[first], ctx.target)) ++first;
    ASSERT_LT(first, digests.size());
    uint64_t out = SENTINEL;
    ASSERT_EQ(scan_range(ctx, 1, &out), 1);
    EXPECT_EQ(out, start + first);

    for (int32_t workers : {3, 16}) {
        ASSERT_EQ(scan_range(ctx, workers, &out), 1);
        ASSERT_GE(out, start);
        ASSERT_LT(out, start + 200);
        EXPECT_TRUE(meets(digests[out - start], ctx.target)) << out;
    }
}

TEST(scan_range, ZeroTargetTriesEverythingAndFindsNothing) {
    scan_ctx ctx = make_ctx(test_bytes(3, 2), 0x00, 0, 5000);
    uint64_t out = SENTINEL;
    EXPECT_EQ(scan_range(ctx, 3, &out), 0);
    EXPECT_EQ(out, SENTINEL);
}

// START 2^64 - 1 with COUNT 2 tries 2^64 - 1 and then 0. The target is the
// digest of nonce 0 under a prefix where 2^64 - 1 does not meet it.
TEST_P(scan_kernel, WrapsPastTheLargestNonce) {
    std::vector<uint8_t> prefix;
    digest_bytes at_zero{};
    for (uint32_t seed = 0;; ++seed) {
        prefix = test_bytes(5, seed);
        at_zero = reference_candidate(prefix, 0);
        if (!meets(reference_candidate(prefix, UINT64_MAX), at_zero.data())) break;
    }
    scan_ctx ctx = make_ctx(prefix, 0, UINT64_MAX, 2);
    std::memcpy(ctx.target, at_zero.data(), 32);  // equal counts as a hit
    uint64_t out = SENTINEL;
    ASSERT_EQ(scan_range(ctx, 1, &out), 1);
    EXPECT_EQ(out, 0u);
}

TEST(scan_range, SecondSearchStartsClean) {
    scan_ctx ctx = make_ctx({}, 0xff, 10, 10);
    uint64_t out = SENTINEL;
    ASSERT_EQ(scan_range(ctx, 2, &out), 1);
    std::memset(ctx.target, 0, 32);
    out = SENTINEL;
    EXPECT_EQ(scan_range(ctx, 2, &out), 0);
    EXPECT_EQ(out, SENTINEL);
}

// Every worker, not just worker 0, must notice another's hit: before the fix
// only worker 0 of a power-of-two count ever looked, and this never returned.
TEST_P(scan_kernel, HitStopsEveryWorkerPromptly) {
    for (int32_t workers : {2, 3, 4, 8, 63, 64}) {
        scan_ctx ctx = make_ctx({0x00}, 0x7f, 0, uint64_t{1} << 62);
        std::memset(ctx.target + 1, 0xff, 31);
        uint64_t out = SENTINEL;
        ASSERT_EQ(scan_range(ctx, workers, &out), 1) << workers;
        EXPECT_TRUE(meets(reference_candidate({0x00}, out), ctx.target));
    }
}

// Many searches one after another in one process, with every worker count:
// each answer must be a real hit inside its range, and each NONE must be
// right, whatever the searches before it found. Under ThreadSanitizer this
// is also the stress test of the shared result.
TEST_P(scan_kernel, ManySearchesInOneProcessWithEveryWorkerCount) {
    const std::vector<uint8_t> prefix = test_bytes(77, 4);
    for (int search = 0; search < 128; ++search) {
        const int32_t workers = 1 + search % 64;
        const uint64_t start = 1000003ULL * static_cast<uint64_t>(search);
        const uint64_t count = 97 + static_cast<uint64_t>(search % 5) * 50;
        // One in 32 digests meets 07ff..ff; one in 256 meets 00ff..ff.
        scan_ctx ctx = make_ctx(prefix, 0xff, start, count);
        ctx.target[0] = search % 2 == 0 ? 0x07 : 0x00;
        uint64_t out = SENTINEL;
        if (scan_range(ctx, workers, &out) == 1) {
            ASSERT_LT(out - start, count) << "search " << search;
            ASSERT_TRUE(meets(reference_candidate(prefix, out), ctx.target)) << "search " << search;
        } else {
            ASSERT_EQ(out, SENTINEL);
            for (uint64_t i = 0; i < count; ++i)
                ASSERT_FALSE(meets(reference_candidate(prefix, start + i), ctx.target)) << "search " << search;
        }
    }
}

// The waiting thread's watcher sees the count of tries grow to COUNT, and
// only while the workers run.
TEST(scan_range, WatcherTicksWhileTheWorkersRun) {
    struct seen {
        std::vector<uint64_t> tried;
    } log;
    const scan_watch watch = {[](void* arg, const scan_ctx& ctx) { static_cast<seen*>(arg)->tried.push_back(scan_tried(ctx)); },
                              &log, 200000};
    scan_ctx ctx = make_ctx(test_bytes(40, 3), 0x00, 0, 3000000);
    uint64_t out = SENTINEL;
    EXPECT_EQ(scan_range_watched(ctx, 3, &out, &watch), 0);
    EXPECT_FALSE(log.tried.empty());
    for (size_t i = 1; i < log.tried.size(); ++i) EXPECT_LE(log.tried[i - 1], log.tried[i]);
    if (!log.tried.empty()) {
        EXPECT_LE(log.tried.back(), ctx.count);
    }
    EXPECT_EQ(scan_tried(ctx), ctx.count);
    EXPECT_EQ(scan_covered(ctx), ctx.count);
}

// A stop asked for from the watcher: the range reported as covered never
// reaches past the only hit (else it would have been found), and searching
// the rest finds it.
TEST(scan_range, StopReportsOnlyWhatWasTriedAndTheRestFindsTheHit) {
    const std::vector<uint8_t> prefix = test_bytes(30, 11);
    constexpr uint64_t COUNT = 1000000;
    digest_bytes lowest = reference_candidate(prefix, 0);
    uint64_t hit = 0;
    for (uint64_t i = 1; i < COUNT; ++i) {
        const digest_bytes d = reference_candidate(prefix, i);
        if (d < lowest) lowest = d, hit = i;
    }
    const scan_watch stop_now = {[](void*, const scan_ctx&) { scan_stop.store(1); }, nullptr, 100000};
    for (int32_t workers : {1, 3, 8, 64}) {
        scan_ctx ctx = make_ctx(prefix, 0, 0, COUNT);
        std::memcpy(ctx.target, lowest.data(), 32);
        uint64_t out = SENTINEL;
        const int32_t found = scan_range_watched(ctx, workers, &out, &stop_now);
        scan_stop.store(0);
        if (found == 1) {  // the whole search beat the first tick
            EXPECT_EQ(out, hit);
            continue;
        }
        const uint64_t covered = scan_covered(ctx);
        EXPECT_LE(covered, hit) << workers;
        EXPECT_LE(covered, scan_tried(ctx)) << workers;
        scan_ctx rest = make_ctx(prefix, 0, covered, COUNT - covered);
        std::memcpy(rest.target, lowest.data(), 32);
        ASSERT_EQ(scan_range(rest, workers, &out), 1) << workers;
        EXPECT_EQ(out, hit) << workers;
    }
}

// A range of 2^62 nonces with a 27-bit target whose only hit in the first
// 16756181 of them is the nonce 178168337, in the share of the last worker;
// no other hit lies in 5836369 .. 194444518. Every worker must stop soon
// after that hit: a worker that never looked at the flag would go on to the
// end of its share (or its own next hit) and the tries would pile up.
TEST_P(scan_kernel, OneHitInAHugeRangeStopsEveryWorker) {
    const std::string text = "velmoth long search";
    const std::vector<uint8_t> prefix(text.begin(), text.end());
    constexpr uint64_t HIT = 178168337, NEXT_HIT = 194444519;
    constexpr uint64_t START = HIT - (24 * 20000 - 1);  // offset 479999: worker n - 1 for n = 3, 4, 8
    for (int32_t workers : {3, 4, 8}) {
        // The others stop within 1024 tries of their own once it is set; a
        // generous bound for uneven scheduling, a quarter of what the shares
        // up to the next hit would take. On a busy machine the worker that
        // finds the hit can wait for a core while the others run on, so the
        // bound must hold in one of three searches: a stop that comes late
        // misses it in all of them.
        std::vector<uint64_t> tried;
        for (int attempt = 0; attempt < 3 && (tried.empty() || tried.back() >= (NEXT_HIT - START) / 4); ++attempt) {
            scan_ctx ctx = make_ctx(prefix, 0xff, START, uint64_t{1} << 62);
            std::memset(ctx.target, 0, 3);
            ctx.target[3] = 0x1f;
            uint64_t out = SENTINEL;
            ASSERT_EQ(scan_range(ctx, workers, &out), 1) << workers;
            EXPECT_EQ(out, HIT) << workers;
            tried.push_back(scan_tried(ctx));
        }
        EXPECT_LT(tried.back(), (NEXT_HIT - START) / 4) << workers << " workers; tried in each search: "
                                                          << testing::PrintToString(tried);
    }
    const digest_bytes d = reference_candidate(prefix, HIT);
    EXPECT_EQ(d[0] | d[1] | d[2], 0);
    EXPECT_LE(d[3], 0x1f);
}

// The range wraps past 2^64 - 1 more than a group deep into every worker's
// share, and its only hit lies after the wrap: a worker that ended its share
// at the wrap would miss it.
TEST_P(scan_kernel, FindsTheOnlyHitWellAfterTheWrap) {
    constexpr uint64_t BEFORE = 1000, AFTER = 4000;
    for (int32_t workers : {1, 3, 4}) {
        const uint64_t deep = uint64_t(BATCH_MAX) * static_cast<uint64_t>(workers) * 2;
        std::vector<uint8_t> prefix;
        digest_bytes lowest{};
        uint64_t lowest_at = 0;  // offset from START
        for (uint32_t seed = 0;; ++seed) {
            prefix = test_bytes(9, 100 + seed);
            lowest = reference_candidate(prefix, -BEFORE);
            lowest_at = 0;
            for (uint64_t i = 1; i < BEFORE + AFTER; ++i) {
                const digest_bytes d = reference_candidate(prefix, -BEFORE + i);
                if (d < lowest) lowest = d, lowest_at = i;
            }
            if (lowest_at >= BEFORE + deep) break;
        }
        scan_ctx ctx = make_ctx(prefix, 0, -BEFORE, BEFORE + AFTER);
        std::memcpy(ctx.target, lowest.data(), 32);
        uint64_t out = SENTINEL;
        ASSERT_EQ(scan_range(ctx, workers, &out), 1) << workers;
        EXPECT_EQ(out, lowest_at - BEFORE) << workers;
    }
}

INSTANTIATE_TEST_SUITE_P(kernels, scan_kernel, testing::ValuesIn(KERNEL_TABLE, KERNEL_TABLE + KERNEL_COUNT),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(scan_worker, LooksAtFoundBeforeItsFirstOffset) {
    scan_ctx ctx = make_ctx({}, 0xff, 42, 10);
    ctx.nthreads = 1;
    worker_arg arg{&ctx, 0};

    scan_result.nonce = SENTINEL;
    scan_result.found.store(1);
    scan_worker(&arg);
    EXPECT_EQ(scan_result.nonce, SENTINEL) << "tried an offset after another worker's hit";

    scan_result.found.store(0);
    scan_worker(&arg);
    EXPECT_EQ(scan_result.found.load(), 1u);
    EXPECT_EQ(scan_result.nonce, 42u);
}

}  // namespace

namespace {

// Holds worker 0 at its first group until `ready` says so (at most five
// seconds): on a busy machine the other worker's thread may not run for a
// long while, and the slow share must still be there for it to help with.
void wait_first_time(std::atomic<bool>& waited, const std::function<bool()>& ready) {
    if (waited.exchange(true)) return;
    for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A kernel that finds nothing, notes which thread tried which offset, and
// is slow on worker 0's share, as on a core that runs at a lower speed; that
// share's owner starts once the other worker has finished its own share.
struct tries_log {
    std::mutex lock;
    std::map<uint64_t, std::vector<std::thread::id>> by_offset;
    std::vector<uint64_t> order;  // offsets in the order tried, per group
    std::atomic<uint64_t> odd{0};  // offsets of worker 1's share tried
    uint64_t odd_len = 0;
    std::atomic<bool> waited{false}, slow_started{false}, fast_waited{false};
} tries;

int32_t logging_kernel(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    const uint64_t first = g.first, stride = g.stride;
    if ((first - ctx.start) % stride == 0) {
        tries.slow_started = true;
        wait_first_time(tries.waited, [] { return tries.odd.load() >= tries.odd_len; });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    } else {
        // Nor may the other finish before the slow share's owner has begun
        // (a share not begun has no far end to take).
        wait_first_time(tries.fast_waited, [] { return tries.slow_started.load(); });
        tries.odd += static_cast<uint64_t>(count);
    }
    std::lock_guard<std::mutex> hold(tries.lock);
    for (int32_t j = 0; j < count; ++j) {
        const uint64_t offset = first + static_cast<uint64_t>(j) * stride - ctx.start;
        tries.by_offset[offset].push_back(std::this_thread::get_id());
        tries.order.push_back(offset);
    }
    return -1;
}

// A worker that has finished its own share takes blocks from the far end of
// a slower one's; every offset is still tried exactly once, the slow owner
// tries its own offsets in order from the front, and the covered prefix is
// the whole range at the end.
TEST(scan_range, AFastWorkerHelpsWithTheFarEndOfASlowOnesShare) {
    const sha256_impl_record saved = sha256_impl;
    sha256_impl = {"logging", compress_portable, logging_kernel};
    constexpr uint64_t COUNT = 2 * SHARE_BLOCK * 12 + 100;  // a partial last block in each share
    tries.odd_len = COUNT / 2;
    scan_ctx ctx = make_ctx({}, 0x00, 1000000000000, COUNT);
    uint64_t out = SENTINEL;
    EXPECT_EQ(scan_range(ctx, 2, &out), 0);
    sha256_impl = saved;

    ASSERT_EQ(tries.by_offset.size(), COUNT);
    for (const auto& [offset, who] : tries.by_offset) ASSERT_EQ(who.size(), 1u) << "offset " << offset;
    const std::thread::id slow_owner = tries.by_offset.at(0)[0];
    std::vector<uint64_t> by_owner, by_helper;
    for (const uint64_t offset : tries.order)
        if (offset % 2 == 0) (tries.by_offset.at(offset)[0] == slow_owner ? by_owner : by_helper).push_back(offset);
    ASSERT_FALSE(by_helper.empty()) << "the fast worker did not help";
    EXPECT_TRUE(std::is_sorted(by_owner.begin(), by_owner.end())) << "the owner's own tries out of order";
    ASSERT_FALSE(by_owner.empty());
    EXPECT_GT(*std::min_element(by_helper.begin(), by_helper.end()), by_owner.back())
        << "the helper took offsets from the owner's front";
    EXPECT_EQ(scan_tried(ctx), COUNT);
    EXPECT_EQ(scan_covered(ctx), COUNT);
}

// A kernel that finds nothing and notes every offset it tried, slow on
// worker 0's share (of 2); once a helper tries the last block of that share
// (its owner is far from there), it asks the search to stop.
struct stop_log {
    std::mutex lock;
    std::set<uint64_t> tried;
    uint64_t share_blocks = 0;  // of worker 0's share
    std::atomic<bool> waited{false}, slow_started{false}, fast_waited{false};
} stopped;

int32_t stopping_kernel(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    const uint64_t offset0 = g.first - ctx.start;
    const bool slow_share = offset0 % g.stride == 0;
    if (slow_share) {
        // Its owner starts once a helper has asked for the stop; the helper
        // once the owner has begun (a share not begun has no far end).
        stopped.slow_started = true;
        wait_first_time(stopped.waited, [] { return scan_stop.load() != 0; });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    } else {
        wait_first_time(stopped.fast_waited, [] { return stopped.slow_started.load(); });
    }
    std::lock_guard<std::mutex> hold(stopped.lock);
    for (int32_t j = 0; j < count; ++j) stopped.tried.insert(offset0 + static_cast<uint64_t>(j) * g.stride);
    if (slow_share && offset0 / g.stride >= (stopped.share_blocks - 1) * SHARE_BLOCK) scan_stop.store(1);
    return -1;
}

// A stop while a worker helps with another's far end: the covered prefix
// counts only what the owners tried in order, so every offset below it was
// really tried, and a resume from there covers the rest.
TEST(scan_range, AStopWhileHelpingCoversOnlyWhatWasTried) {
    const sha256_impl_record saved = sha256_impl;
    sha256_impl = {"stopping", compress_portable, stopping_kernel};
    constexpr uint64_t COUNT = 2 * SHARE_BLOCK * 12;
    stopped.share_blocks = 12;
    // Nonces of one digit count throughout: a group that crosses a power
    // of ten is tried partly outside the batch kernel, so this one would
    // not see it.
    scan_ctx ctx = make_ctx({}, 0x00, 1000000000000, COUNT);
    uint64_t out = SENTINEL;
    EXPECT_EQ(scan_range(ctx, 2, &out), 0);
    scan_stop.store(0);
    sha256_impl = saved;

    const uint64_t covered = scan_covered(ctx);
    EXPECT_LT(covered, COUNT) << "the stop came after the whole range";
    EXPECT_TRUE(stopped.tried.count(2 * (COUNT / 2 - 1))) << "no helper reached the slow share's far end";
    for (uint64_t offset = 0; offset < covered; ++offset)
        ASSERT_TRUE(stopped.tried.count(offset)) << "offset " << offset << " is below the covered " << covered
                                                 << " but was never tried";
    EXPECT_EQ(out, SENTINEL);
}

// The answer of a search long enough for the kernels to be timed is the
// one the record's own kernel gives (one worker: the first hit in order).
TEST(scan_range, TheTimedChoiceFindsWhatTheRulesKernelFinds) {
    const sha256_impl_record saved = sha256_impl;
    sha256_impl = choose_impl(probed_cpu());
    const std::vector<uint8_t> prefix = test_bytes(41, 5);
    const uint64_t count = shortest_timed_search(KERNEL_COUNT, 1);
    uint64_t answers[2] = {SENTINEL, SENTINEL};
    for (const bool timed : {false, true}) {
        sha256_impl.choose_by_timing = timed;
        scan_ctx ctx = make_ctx(prefix, 0x00, 5000000, count);
        ctx.target[2] = 0x40;  // about one hit in 2^18
        ASSERT_EQ(scan_range(ctx, 1, &answers[timed]), 1);
    }
    sha256_impl = saved;
    EXPECT_EQ(answers[0], answers[1]);
    const digest_bytes d = reference_candidate(prefix, answers[0]);
    EXPECT_TRUE(d[0] == 0 && d[1] == 0 && d[2] <= 0x40);
}

}  // namespace
