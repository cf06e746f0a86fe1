// Every candidate-batch kernel against the OpenSSL reference: the same first
// hit as trying the group's nonces one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sha256/batch.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"
#include "sha256_test_impls.h"
#include "support/reference.h"

namespace {

struct group {
    uint64_t first, stride;
    int32_t count;
};

// Reference digests of a group's nonces, first + j * stride (mod 2^64).
std::vector<digest_bytes> group_digests(const std::vector<uint8_t>& prefix, const group& g) {
    std::vector<digest_bytes> d;
    for (int32_t j = 0; j < g.count; ++j) d.push_back(reference_candidate(prefix, g.first + uint64_t(j) * g.stride));
    return d;
}

int32_t expected_first_hit(const std::vector<digest_bytes>& d, const uint8_t target[32]) {
    for (size_t j = 0; j < d.size(); ++j)
        if (std::memcmp(d[j].data(), target, 32) <= 0) return static_cast<int32_t>(j);
    return -1;
}

uint64_t pow10(int n) {
    uint64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

class batch_kernel : public testing::TestWithParam<kernel_row> {
protected:
    void SetUp() override {
        if (!GetParam().runs_here()) GTEST_SKIP() << GetParam().name << ": processor lacks its instructions";
        // The one-at-a-time path the kernels fall back on uses sha256_impl.
        saved_ = sha256_impl;
        sha256_impl.compress = compress_portable;
    }
    void TearDown() override {
        if (saved_.name != nullptr) sha256_impl = saved_;
    }

    // Checks the kernel on a group under targets that hit at the group's
    // minimum, at its last candidate, everywhere, and nowhere.
    void check_group(scan_ctx& ctx, const std::vector<uint8_t>& prefix, const group& g) {
        const std::vector<digest_bytes> d = group_digests(prefix, g);
        size_t lowest = 0;
        for (size_t j = 1; j < d.size(); ++j)
            if (d[j] < d[lowest]) lowest = j;
        std::vector<digest_bytes> targets = {d[lowest], d.back()};
        targets.push_back({});
        targets.back().fill(0xff);
        targets.push_back({});
        for (const digest_bytes& t : targets) {
            std::memcpy(ctx.target, t.data(), 32);
            ASSERT_EQ(run_batch(GetParam().kernel, ctx, g.first, g.stride, g.count), expected_first_hit(d, ctx.target))
                << "prefix length " << prefix.size() << ", first " << g.first << ", stride " << g.stride << ", count "
                << g.count << ", target " << to_hex(t);
        }
    }

private:
    sha256_impl_record saved_{nullptr, nullptr, nullptr};
};

// Every tail length, one and two first-pass blocks, every digit count 1..20,
// full and partial groups.
TEST_P(batch_kernel, MatchesReferenceForEveryPrefixLength) {
    const std::vector<uint8_t> data = test_bytes(1024, 11);
    scan_ctx ctx{};
    for (size_t len = 0; len <= data.size(); ++len) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
        sha256_set_prefix(ctx, prefix.data(), len);
        const int digits = 1 + static_cast<int>(len % 20);
        const uint64_t stride = 1 + len % 64;
        const uint64_t first = pow10(digits - 1) + (digits > 1 ? len : 0);
        const uint64_t last_same_width = digits == 20 ? UINT64_MAX : pow10(digits) - 1;
        const uint64_t fits = (last_same_width - first) / stride + 1;
        const auto count = static_cast<int32_t>(fits < uint64_t(BATCH_MAX) ? fits : BATCH_MAX);
        check_group(ctx, prefix, {first, stride, count});
        check_group(ctx, prefix, {first, stride, 1 + static_cast<int32_t>(len % BATCH_MAX)});
    }
}

// Groups whose nonces change digit count or wrap past 2^64 - 1, at tail
// lengths on both sides of the one-block/two-block edge.
TEST_P(batch_kernel, MatchesReferenceAcrossDigitCountChanges) {
    const std::vector<group> groups = {
        {1, 1, 64},
        {0, 1, 10},
        {999999990, 1, 20},
        {999999900, 7, 64},
        {9999999999999999990ULL, 1, 64},
        {9999999999999999999ULL, 64, 2},
        {UINT64_MAX - 20, 1, 64},
        {UINT64_MAX, 64, 3},
    };
    const std::vector<uint8_t> data = test_bytes(200, 5);
    scan_ctx ctx{};
    for (size_t len : {0, 30, 44, 45, 54, 55, 63, 64, 118, 119, 127}) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
        sha256_set_prefix(ctx, prefix.data(), len);
        for (const group& g : groups) check_group(ctx, prefix, g);
    }
}

// A low digest placed at every position of a group, so that every lane of
// every kernel is the one that reports the hit.
TEST_P(batch_kernel, ReportsAHitAtEveryPosition) {
    const std::vector<uint8_t> data = test_bytes(130, 8);
    scan_ctx ctx{};
    for (size_t len : {3, 30, 55, 62, 100}) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
        sha256_set_prefix(ctx, prefix.data(), len);
        for (uint64_t stride : {1, 5, 64}) {
            // The lowest digest among 64 nonces of the stride, and groups that
            // put it at position 0, 1, ..., 63.
            const uint64_t base = 5000000000ULL;
            const std::vector<digest_bytes> window = group_digests(prefix, {base, stride, 64});
            size_t lowest = 0;
            for (size_t j = 1; j < window.size(); ++j)
                if (window[j] < window[lowest]) lowest = j;
            const uint64_t nonce = base + lowest * stride;
            std::memcpy(ctx.target, window[lowest].data(), 32);
            for (int32_t p = 0; p < BATCH_MAX; ++p) {
                const group g{nonce - uint64_t(p) * stride, stride, BATCH_MAX};
                const int32_t expected = expected_first_hit(group_digests(prefix, g), ctx.target);
                ASSERT_EQ(run_batch(GetParam().kernel, ctx, g.first, g.stride, g.count), expected)
                    << "prefix length " << len << ", stride " << stride << ", position " << p;
            }
        }
    }
}

// A multiple of 10^4 inside a group, where the last four digits roll over
// and the higher ones step: the candidate there, and the ones either side of
// it, must be hashed as themselves (not, say, 20000 as "10000").
TEST_P(batch_kernel, HashesAMultipleOfTenThousandInsideAGroup) {
    const std::vector<uint8_t> prefix = test_bytes(21, 4);
    scan_ctx ctx{};
    sha256_set_prefix(ctx, prefix.data(), prefix.size());
    for (uint64_t multiple : {20000ULL, 1230000ULL, 30000000000ULL, 18446744073709550000ULL}) {
        for (uint64_t stride : {1, 3}) {
            for (uint64_t position : {1, 30, 63}) {
                const group g{multiple - position * stride, stride, BATCH_MAX};
                const std::vector<digest_bytes> d = group_digests(prefix, g);
                for (uint64_t at : {position - 1, position, position + 1}) {
                    if (at >= d.size()) continue;
                    std::memcpy(ctx.target, d[at].data(), 32);
                    ASSERT_EQ(run_batch(GetParam().kernel, ctx, g.first, g.stride, g.count), expected_first_hit(d, ctx.target))
                        << "multiple " << multiple << ", stride " << stride << ", position " << position
                        << ", target of position " << at;
                }
            }
        }
    }
}

// Groups inside which the digits above the last four change: the last four
// roll over from 9999 to 0000 and the carry runs into one higher digit, or
// through every digit but the first, at every digit count from 5 to 20,
// with the digits at places that cross word edges and the edge between two
// first-pass blocks (the carry then changes words of the first block).
TEST_P(batch_kernel, MatchesReferenceWhereACarryReachesTheHigherDigits) {
    const std::vector<uint8_t> data = test_bytes(130, 9);
    scan_ctx ctx{};
    for (size_t len : {0, 30, 53, 55, 58, 60, 62, 63, 64 + 58, 127}) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
        sha256_set_prefix(ctx, prefix.data(), len);
        for (int width = 5; width <= 20; ++width) {
            // 1...4 9999 -> 1...5 0000, and 1099...9 9999 -> 1100...0 0000.
            const uint64_t one_digit = width == 5 ? 20000 : pow10(width - 1) + 50000;
            const uint64_t all_digits = width == 5 ? 20000 : pow10(width - 1) + pow10(width - 2);
            for (uint64_t rollover : {one_digit, all_digits}) {
                for (uint64_t stride : {1, 64}) {
                    for (uint64_t position : {1, 31, 63}) {
                        SCOPED_TRACE("width " + std::to_string(width) + ", rollover at " + std::to_string(rollover));
                        check_group(ctx, prefix, {rollover - position * stride, stride, BATCH_MAX});
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(kernels, batch_kernel, testing::ValuesIn(KERNEL_TABLE, KERNEL_TABLE + KERNEL_COUNT),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
