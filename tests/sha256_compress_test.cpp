/*
 * Checks the block compressions against each other, with compress_portable as the anchor. It is
 * first held to a published digest, then serves as the reference for compress_shani and for the
 * raw chained functions in KERNEL_TABLE. The functions compared update their state in place, so
 * each test gives both sides the same starting words before either runs. Random inputs come from
 * fixed seeds, so a failing round or chain recurs on the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha256/batch.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"
#include "sha256_test_impls.h"

namespace {

// The one-block "abc" message of FIPS 180-4's examples.
TEST(compress_portable, KnownAnswerForAbc) {
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The message is 3 bytes, so the big-endian bit length that ends the block is 24; the bytes
    // between it and the 0x80 are zero from the initializer.
    block[63] = 24;
    uint32_t state[8];
    std::memcpy(state, SHA256_IV, sizeof state);
    compress_portable(state, block);
    const uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                  0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    EXPECT_EQ(0, std::memcmp(state, expected, sizeof state));
}

// State and block at every misalignment within 16 bytes.
TEST(compress_shani, AgreesWithPortableOnRandomUnalignedInputs) {
    if (!cpu_has_shani()) GTEST_SKIP() << "processor lacks the SHA extensions";
    std::mt19937 gen(2024);
    alignas(64) uint8_t state_buf[32 + 16];
    alignas(64) uint8_t block_buf[64 + 16];
    for (int round = 0; round < 2000; ++round) {
        const int state_off = round % 16;
        // The two offsets step through all 256 pairs before repeating: round 37 gives state offset
        // 5 and block offset 2. Offsets reach at most 15, which the 16 spare bytes of each buffer
        // cover.
        const int block_off = (round / 16) % 16;
        uint32_t expected[8];
        for (auto& w : expected) w = static_cast<uint32_t>(gen());
        for (int i = 0; i < 64; ++i) block_buf[block_off + i] = static_cast<uint8_t>(gen());
        uint8_t* block = block_buf + block_off;
        uint8_t* state_bytes = state_buf + state_off;
        std::memcpy(state_bytes, expected, sizeof expected);

        compress_portable(expected, block);
        // The state pointer itself is misaligned here on purpose.
        compress_shani(reinterpret_cast<uint32_t*>(state_bytes), block);
        uint32_t got[8];
        std::memcpy(got, state_bytes, sizeof got);
        ASSERT_EQ(0, std::memcmp(got, expected, sizeof got)) << "round " << round;
    }
}

// The benchmarks' raw-compression ceilings must be real SHA-256 work: every
// chain of every raw function, from its own start, against compress_portable
// chained the same way (the previous result, then the block's last 32 bytes).
std::vector<kernel_row> kernels_with_raw_chains() {
    std::vector<kernel_row> rows;
    // Rows with a null raw pointer are left out because the test calls it unconditionally.
    for (int i = 0; i < KERNEL_COUNT; ++i)
        if (KERNEL_TABLE[i].raw != nullptr) rows.push_back(KERNEL_TABLE[i]);
    return rows;
}

class raw_compression : public testing::TestWithParam<kernel_row> {};

TEST_P(raw_compression, ChainsAgreeWithPortable) {
    const kernel_row& r = GetParam();
    if (!r.runs_here()) GTEST_SKIP() << r.name << ": processor lacks its instructions";
    std::mt19937 gen(7);
    uint8_t block[64];
    for (auto& b : block) b = static_cast<uint8_t>(gen());
    uint32_t states[RAW_CHAINS_MAX][8], expected[RAW_CHAINS_MAX][8];
    for (int c = 0; c < r.raw_chains; ++c)
        for (auto& w : states[c]) w = static_cast<uint32_t>(gen());
    std::memcpy(expected, states, sizeof states);
    constexpr int64_t rounds = 3;
    r.raw(states, block, rounds);
    for (int c = 0; c < r.raw_chains; ++c) {
        for (int64_t i = 0; i < rounds; ++i) {
            uint8_t b[64];
            // State words are written big-endian, as the compression reads them: word 1 fills
            // bytes 4 to 7, its top byte first. This happens before the first compression too, so
            // the first 32 bytes of block never reach the expected result.
            for (int j = 0; j < 8; ++j)
                for (int k = 0; k < 4; ++k) b[4 * j + k] = static_cast<uint8_t>(expected[c][j] >> (24 - 8 * k));
            std::memcpy(b + 32, block + 32, 32);
            compress_portable(expected[c], b);
        }
        ASSERT_EQ(0, std::memcmp(states[c], expected[c], sizeof expected[c])) << r.name << " chain " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(kernels, raw_compression, testing::ValuesIn(kernels_with_raw_chains()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
