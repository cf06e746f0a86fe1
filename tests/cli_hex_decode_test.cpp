/*
 * Checks hex_decode for its return value, the byte count or -1, and for what it leaves in the
 * output buffer. A table of labelled cases runs through one parameterised test. Two plain tests
 * then cover every pair of digits and a full 1024-byte output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/hex_decode.h"

namespace {

struct hex_case {
    const char* label;
    std::string text;
    size_t capacity;
    int32_t result;
    // Bytes past the end of this list go unchecked, so an empty list tests the result alone. An
    // expected 0xee means the byte was left untouched.
    std::vector<uint8_t> written;  // the bytes expected at the start of out
};

const hex_case HEX_CASES[] = {
    {"empty", "", 4, 0, {}},
    {"lower", "00ff7a", 3, 3, {0x00, 0xff, 0x7a}},
    {"upper", "ABCDEF", 3, 3, {0xab, 0xcd, 0xef}},
    {"mixed_within_pair", "aB0c", 2, 2, {0xab, 0x0c}},
    {"exactly_capacity", "0102", 2, 2, {0x01, 0x02}},
    {"odd_length", "abc", 4, -1, {}},
    {"over_capacity_writes_nothing", "010203", 2, -1, {0xee, 0xee}},
    {"bad_high_nibble_keeps_earlier_pairs", "0102g3", 4, -1, {0x01, 0x02, 0xee}},
    {"bad_low_nibble", "01x2", 4, -1, {0x01, 0xee}},
    {"0x_prefix", "0x12", 4, -1, {}},
    {"space", "12 3", 4, -1, {0x12}},
    {"sign", "+1", 4, -1, {}},
    {"non_ascii", "\xc3\xa9", 4, -1, {}},
    {"neighbours_of_digit_ranges", "/0", 4, -1, {}},
    {"after_nine", ":0", 4, -1, {}},
    {"after_f", "g0", 4, -1, {}},
    {"after_F", "G0", 4, -1, {}},
    {"before_a", "`0", 4, -1, {}},
    {"before_A", "@0", 4, -1, {}},
};

void PrintTo(const hex_case& c, std::ostream* os) { *os << c.label; }

class hex_decode_cases : public testing::TestWithParam<hex_case> {};

TEST_P(hex_decode_cases, DecodesOrRejects) {
    const hex_case& c = GetParam();
    // Filled with 0xee so that untouched bytes show: "0102g3" must give 01 02 and leave the third
    // byte 0xee.
    std::vector<uint8_t> out(8, 0xee);
    EXPECT_EQ(hex_decode(c.text.c_str(), out.data(), c.capacity), c.result);
    for (size_t i = 0; i < c.written.size(); ++i) EXPECT_EQ(out[i], c.written[i]) << "byte " << i;
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(table, hex_decode_cases, testing::ValuesIn(HEX_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(hex_decode, AcceptsEveryDigitBothCases) {
    const std::string digits = "0123456789abcdefABCDEF";
    // Runs parallel to digits: "aF" is 10 * 16 + 15 = 175.
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t hi = 0; hi < digits.size(); ++hi) {
        for (size_t lo = 0; lo < digits.size(); ++lo) {
            const std::string pair{digits[hi], digits[lo]};
            uint8_t out = 0;
            ASSERT_EQ(hex_decode(pair.c_str(), &out, 1), 1) << pair;
            ASSERT_EQ(out, values[hi] * 16 + values[lo]) << pair;
        }
    }
}

TEST(hex_decode, PrefixSizeLimit) {
    std::vector<uint8_t> out(1024);
    EXPECT_EQ(hex_decode(std::string(2048, 'a').c_str(), out.data(), 1024), 1024);
    // 2050 digits would make 1025 bytes, one more than the capacity.
    EXPECT_EQ(hex_decode(std::string(2050, 'a').c_str(), out.data(), 1024), -1);
}

}  // namespace
