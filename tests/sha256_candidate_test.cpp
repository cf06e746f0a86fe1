/*
 * Checks the hashing of a prefix followed by a decimal nonce against a separate reference, and
 * that the split into compressed state and leftover tail is right. The parameterised tests run
 * under with_compress, which puts one compression function in sha256_impl before the body and
 * restores the old record afterwards. sha256_set_prefix must come before hash_candidate, since the
 * context carries the prefix between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sha256/sha256.h"
#include "sha256_test_impls.h"
#include "support/reference.h"

namespace {

// 0, then the smallest and largest nonce of every digit count 1 to 20.
std::vector<uint64_t> nonces_of_every_width() {
    std::vector<uint64_t> v{0};
    uint64_t low = 1;
    // low is 1, then 10, then 100, so the pairs are 1 and 9, 10 and 99, and so on. A twentieth
    // pass would overflow at low * 10, because UINT64_MAX is about 1.8 * 10^19; that is why the
    // twenty-digit pair is pushed by hand.
    for (int digits = 1; digits <= 19; ++digits) {
        v.push_back(low);
        v.push_back(low * 10 - 1);
        low *= 10;
    }
    v.push_back(low);  // 10^19, the smallest twenty-digit nonce
    v.push_back(UINT64_MAX);
    return v;
}

class candidate_digest : public with_compress {};

// Every prefix length 0..1024 covers every tail length, including the
// one-block/two-block edge (tail 54 and 55 with one digit). One context is
// reused throughout, so a leftover from an earlier prefix would show.
TEST_P(candidate_digest, MatchesReferenceForEveryPrefixLengthAndDigitCount) {
    const std::vector<uint8_t> data = test_bytes(1024, 7);
    const std::vector<uint64_t> nonces = nonces_of_every_width();
    scan_ctx ctx{};
    for (size_t len = 0; len <= data.size(); ++len) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
        sha256_set_prefix(ctx, prefix.data(), len);
        ASSERT_EQ(ctx.prefix_len, len);
        ASSERT_EQ(ctx.tail_len, len % 64);
        for (uint64_t nonce : nonces) {
            uint8_t got[32];
            hash_candidate(ctx, nonce, got);
            ASSERT_EQ(to_hex(got, 32), to_hex(reference_candidate(prefix, nonce)))
                << "prefix length " << len << ", nonce " << nonce;
        }
    }
}

TEST_P(candidate_digest, EmptyPrefixKeepsInitialStateAndZeroTail) {
    scan_ctx ctx{};
    const std::vector<uint8_t> junk = test_bytes(100, 1);
    // 100 bytes fill one block and leave a 36-byte tail, so the empty prefix that follows has real
    // leftovers to clear.
    sha256_set_prefix(ctx, junk.data(), junk.size());
    sha256_set_prefix(ctx, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(ctx.state, SHA256_IV, sizeof ctx.state));
    EXPECT_EQ(ctx.tail_len, 0u);
    EXPECT_EQ(ctx.prefix_len, 0u);
    const uint8_t zeros[64] = {};
    EXPECT_EQ(0, std::memcmp(ctx.tail, zeros, 64));
}

TEST_P(candidate_digest, DoesNotModifyTheContext) {
    // 119 is 64 + 55, and nine digits bring the tail to exactly 64 bytes, so the padding needs a
    // further block.
    const std::vector<uint8_t> prefix = test_bytes(119, 3);
    scan_ctx ctx{};
    sha256_set_prefix(ctx, prefix.data(), prefix.size());
    const scan_ctx before = ctx;
    uint8_t digest[32];
    hash_candidate(ctx, 123456789, digest);
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
}

INSTANTIATE_TEST_SUITE_P(impls, candidate_digest, testing::ValuesIn(COMPRESS_CASES), compress_case_name);

TEST(digest_to_bytes, WritesEachWordMostSignificantByteFirst) {
    const uint32_t state[8] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10,
                               0x11121314, 0x15161718, 0x191a1b1c, 0x1d1e1f20};
    uint8_t out[32];
    digest_to_bytes(out, state);
    // The words hold the bytes 1 to 32 in order, so a swapped byte or word shows at its own index.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], i + 1);
}

}  // namespace
