// A kernel that miscomputes cannot change an answer: kernels built wrong on
// purpose here are caught by the check before a search runs them, or at the
// first hit they report that is none, and the search still answers right.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "sha256/batch.h"
#include "sha256/kernel_check.h"
#include "sha256/kernel_choice.h"
#include "sha256/kernel_table.h"
#include "support/reference.h"

namespace {

const std::vector<uint8_t> HELLO = {'h', 'e', 'l', 'l', 'o'};

scan_ctx make_ctx(const std::vector<uint8_t>& prefix, const std::string& target_hex, uint64_t start, uint64_t count) {
    scan_ctx ctx{};
    sha256_set_prefix(ctx, prefix.data(), prefix.size());
    for (size_t i = 0; i < 32; ++i) ctx.target[i] = static_cast<uint8_t>(std::stoul(target_hex.substr(2 * i, 2), nullptr, 16));
    ctx.start = start;
    ctx.count = count;
    return ctx;
}

// The first nonce from START, by OpenSSL, whose candidate meets TARGET.
uint64_t reference_first_hit(const std::vector<uint8_t>& prefix, const uint8_t target[32], uint64_t start) {
    for (uint64_t n = start;; ++n) {
        const digest_bytes d = reference_candidate(prefix, n);
        if (std::memcmp(d.data(), target, 32) <= 0) return n;
    }
}

// The portable lanes, run on a chaining state one bit off: every digest
// wrong, as with one wrong rotate count.
int32_t wrong_chain_kernel(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    first_pass_plan plan = *g.plan;
    plan.chain[3] ^= 1u << 7;
    plan.after[3] ^= 1u << 7;
    batch_group wrong = g;
    wrong.plan = &plan;
    return scan_batch_lanes_x86_64(ctx, wrong, count);
}

// Right wherever a check looks first, then claiming a hit in every group
// from nonce 100000 on.
int32_t late_liar_kernel(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    if (g.first >= 100000) return 0;
    return scan_batch_lanes_x86_64(ctx, g, count);
}

// A search on a record whose kernel is KERNEL, with its messages.
struct search_outcome {
    int32_t found;
    uint64_t nonce;
    std::string said;
    scan_batch_fn ran;
};

search_outcome search_with(scan_batch_fn kernel, scan_ctx ctx, int32_t workers) {
    const sha256_impl_record saved = sha256_impl;
    sha256_impl = {"planted", compress_portable, kernel, false, true};
    char* text = nullptr;
    size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    scan_set_report(report);
    search_outcome o{};
    o.found = scan_range(ctx, workers, &o.nonce);
    o.ran = scan_last_kernel();
    scan_set_report(nullptr);
    std::fclose(report);
    o.said = text;
    std::free(text);
    sha256_impl = saved;
    return o;
}

TEST(kernel_check, AKernelThatMiscomputesIsNotUsedAndTheAnswerIsRight) {
    const scan_ctx ctx = make_ctx(HELLO, "00000fff" + std::string(56, 'f'), 0, 40000000);
    const uint64_t first = reference_first_hit(HELLO, ctx.target, 0);
    const search_outcome o = search_with(wrong_chain_kernel, ctx, 1);
    EXPECT_EQ(o.found, 1);
    EXPECT_EQ(o.nonce, first);
    EXPECT_EQ(o.said, "velmoth: kernel installed failed its check against the portable compression; it is not used\n");
    EXPECT_NE(o.ran, wrong_chain_kernel);
    EXPECT_NE(find_kernel(o.ran), nullptr) << "the search ran a kernel the table does not have";
}

TEST(kernel_check, AHitThatIsNoneIsNotReportedAndTheSearchGoesOnRight) {
    for (const int32_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        const scan_ctx ctx = make_ctx(HELLO, "00000fff" + std::string(56, 'f'), 0, 40000000);
        const search_outcome o = search_with(late_liar_kernel, ctx, workers);
        EXPECT_EQ(o.found, 1);
        // Past 100000 the lying kernel is dropped; with several workers the
        // first hit recorded may be any worker's, and must be a true one.
        EXPECT_TRUE(hit_holds(ctx, o.nonce)) << o.nonce;
        if (workers == 1) {
            EXPECT_EQ(o.nonce, reference_first_hit(HELLO, ctx.target, 0));
        }
        EXPECT_EQ(o.said.rfind("velmoth: kernel installed failed its check against the portable compression (it "
                               "reported a hit at ",
                               0),
                  0u)
            << o.said;
        EXPECT_EQ(o.ran, scan_batch_portable);
    }
}

// No false alarm: every kernel this processor runs passes, over prefixes
// of one and two blocks, digits across a block's end, several strides, and
// short searches whose checks are smaller.
struct check_case {
    size_t prefix_len;
    uint64_t start, count;
    int32_t workers;
};

TEST(kernel_check, EveryKernelThatRunsHerePasses) {
    const std::vector<check_case> cases = {{0, 0, 1 << 24, 1},     {5, 702700, 1 << 24, 2}, {55, 1, 1 << 20, 4},
                                           {56, 99990, 1 << 24, 3}, {64, 0, 5000, 1},         {119, 123456789, 1 << 24, 64},
                                           {222, 9999999990, 100, 1}};
    for (int i = 0; i < KERNEL_COUNT; ++i) {
        const kernel_row& row = KERNEL_TABLE[i];
        if (!row.runs_here()) continue;
        for (const check_case& c : cases) {
            SCOPED_TRACE(std::string(row.name) + " prefix " + std::to_string(c.prefix_len) + " start " +
                         std::to_string(c.start));
            const std::vector<uint8_t> prefix = test_bytes(c.prefix_len, 7);
            const scan_ctx ctx = make_ctx(prefix, std::string(64, '0'), c.start, c.count);
            EXPECT_TRUE(kernel_passes_check(row.kernel, ctx, c.workers));
        }
    }
}

TEST(kernel_check, AWrongKernelFailsEvenOnAShortSearch) {
    for (const uint64_t count : {uint64_t{1}, uint64_t{100}, uint64_t{100000}, uint64_t{1} << 30}) {
        SCOPED_TRACE(count);
        const scan_ctx ctx = make_ctx(HELLO, std::string(64, '0'), 1000, count);
        EXPECT_FALSE(kernel_passes_check(wrong_chain_kernel, ctx, 1));
    }
}

}  // namespace
