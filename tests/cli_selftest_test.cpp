// --selftest end to end under both implementations. Slow: it times a search
// of twenty million candidates each run.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/reference.h"
#include "support/run_process.h"

namespace {

// Runs the program with --selftest and splits its output into lines, then compares the digests
// with an independent reference and the last line with a speed pattern. The table repeats this
// with the default implementation and with the portable one forced, which decides the name
// expected in the speed line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "impl=NAME 4 потока: " then digits, a point, one digit, then " МХеш/с".
bool is_speed_line(const std::string& line, const std::string& name) {
    const std::string head = "impl=" + name + " 4 потока: ";
    const std::string tail = " МХеш/с";
    // The 3 is the shortest rate, such as 0.0. Without this check the subtractions below could
    // wrap around.
    if (line.size() < head.size() + tail.size() + 3) return false;
    if (line.compare(0, head.size(), head) != 0) return false;
    if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string rate = line.substr(head.size(), line.size() - head.size() - tail.size());
    const size_t point = rate.size() - 2;
    // isdigit is undefined for negative values, which a plain char can hold for the bytes of
    // Cyrillic text.
    if (rate[point] != '.' || !std::isdigit(static_cast<unsigned char>(rate[point + 1]))) return false;
    for (size_t i = 0; i < point; ++i)
        if (!std::isdigit(static_cast<unsigned char>(rate[i]))) return false;
    return true;
}

struct selftest_case {
    const char* label;
    std::vector<std::string> env;
    bool forced;
};

void PrintTo(const selftest_case& c, std::ostream* os) { *os << c.label; }

class selftest : public testing::TestWithParam<selftest_case> {};

TEST_P(selftest, KnownAnswersThenSpeed) {
    const process_result r = run_velmoth({"--selftest"}, with_env(GetParam().env));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // getline gives the same lines with or without a final newline, so it is checked here.
    ASSERT_EQ(r.out.back(), '\n');
    const std::vector<std::string> lines = lines_of(r.out);
    // One line for abc, five for the prefix lengths and one for the speed; the indexing below
    // relies on it.
    ASSERT_EQ(lines.size(), 7u) << r.out;

    EXPECT_EQ(lines[0], to_hex(reference_candidate({'a', 'b', 'c'}, 12345)));
    std::vector<uint8_t> alphabet;
    for (int i = 0; i < 259; ++i) alphabet.push_back(static_cast<uint8_t>('a' + i % 26));
    int line = 1;
    for (int len = 190; len < 275; len += 17, ++line) {
        const std::vector<uint8_t> prefix(alphabet.begin(), alphabet.begin() + len);
        EXPECT_EQ(lines[line],
                  "len" + std::to_string(len) + " " + to_hex(reference_candidate(prefix, UINT64_MAX)).substr(0, 8));
    }

    // Without forcing, the expected name depends on the processor running the test.
    const std::string name = GetParam().forced     ? "portable C (forced)"
                             : cpuinfo_has_shani() ? "x86 SHA-NI"
                                                   : "portable C";
    EXPECT_TRUE(is_speed_line(lines[6], name)) << lines[6];
}

INSTANTIATE_TEST_SUITE_P(impls, selftest,
                         testing::Values(selftest_case{"default", {}, false},
                                         selftest_case{"forced_portable", {"VELMOTH_FORCE_PORTABLE=1"}, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Known answers that never reached the reader must not pass for success, so the exit status has to
// be 1.
TEST(selftest_output, UnwritableOutputIsAWriteError) {
    for (stdout_target to : {stdout_target::dev_full, stdout_target::closed}) {
        const process_result r = run_velmoth({"--selftest"}, with_stdout(to));
        EXPECT_EQ(r.err, "write error\n");
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
