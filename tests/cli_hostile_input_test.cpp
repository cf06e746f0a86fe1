// Argument vectors a calling program might build from outside data: each
// must end in its documented answer, never a crash, a hang or a wrong nonce.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/reference.h"
#include "support/run_process.h"

namespace {

const std::string USAGE = "usage: velmoth PREFIX_HEX TARGET_HEX START COUNT THREADS\n";
const std::string ALL_FF(64, 'f');
// The kernel's limit for one argument, MAX_ARG_STRLEN, counts the final zero.
constexpr size_t ARG_MAX_CHARS = 128 * 1024 - 1;

void expect_answer(const process_result& r, const std::string& out, const std::string& err, int status,
                   const std::string& what) {
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
    EXPECT_EQ(r.status, status) << what;
}

struct answer_case {
    const char* what;
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

int32_t workers_for(const std::string& threads) {
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(std::strtol(threads.c_str(), nullptr, 10)));
    return n < 1 ? 1 : n > 64 ? 64 : n;
}

// After a hit early in a range of 2^62, every worker count must return.
class prompt_return : public testing::TestWithParam<int> {};

TEST_P(prompt_return, AfterAnEarlyHitInAHugeRange) {
    const std::string target = "7" + std::string(63, 'f');
    const process_result r = run_velmoth({"00", target, "0", "4611686018427387904", std::to_string(GetParam())});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out;
    const uint64_t nonce = std::stoull(r.out.substr(6));
    EXPECT_LT(reference_candidate({0x00}, nonce)[0], 0x80) << nonce;
}

INSTANTIATE_TEST_SUITE_P(workers, prompt_return, testing::Values(2, 4, 8, 63, 64));

TEST(hostile_input, ArgumentsAtTheKernelsSizeLimit) {
    const std::string nines(ARG_MAX_CHARS, '9');
    const answer_case cases[] = {
        {"prefix, even length", {std::string(ARG_MAX_CHARS - 1, 'a'), ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
        {"prefix, odd length", {std::string(ARG_MAX_CHARS, 'a'), ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
        {"target", {"00", std::string(ARG_MAX_CHARS - 1, 'f'), "0", "1", "1"}, "", "bad hex\n", 2},
        {"start saturates", {"00", ALL_FF, nines, "1", "1"}, "FOUND 18446744073709551615\n", "", 0},
        {"count saturates", {"00", ALL_FF, "5", nines, "1"}, "FOUND 5\n", "", 0},
        {"threads saturate to one worker", {"00", ALL_FF, "5", "10", nines}, "FOUND 5\n", "", 0},
        {"one long argument", {std::string(ARG_MAX_CHARS, '-')}, "", USAGE, 2},
    };
    for (const auto& c : cases) expect_answer(run_velmoth(c.args), c.out, c.err, c.status, c.what);
}

TEST(hostile_input, BytesThatAreNotAscii) {
    const std::string e_acute = "\xc3\xa9", arabic_three = "\xd9\xa3", high = "\xff\xfe";
    const answer_case cases[] = {
        {"prefix", {e_acute, ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
        {"prefix tail", {"0011" + high, ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
        {"target", {"00", std::string(62, 'f') + e_acute, "0", "1", "1"}, "", "bad hex\n", 2},
        {"start is no number", {"00", ALL_FF, arabic_three, "3", "1"}, "FOUND 0\n", "", 0},
        {"start stops at it", {"00", ALL_FF, "12" + e_acute + "3", "3", "1"}, "FOUND 12\n", "", 0},
        {"threads", {"00", ALL_FF, "8", "3", high}, "FOUND 8\n", "", 0},
        {"option", {"--impl" + e_acute}, "", USAGE, 2},
    };
    for (const auto& c : cases) expect_answer(run_velmoth(c.args), c.out, c.err, c.status, c.what);
}

// Every control character (a zero byte cannot be in an argument) at every
// position of a prefix, of the ends and middle of a target, of an option
// and of the numbers.
TEST(hostile_input, ControlCharactersInEveryPosition) {
    std::vector<char> controls;
    for (int c = 1; c < 32; ++c) controls.push_back(static_cast<char>(c));
    controls.push_back('\x7f');

    const std::string prefix = "00112233";
    const std::string target = "0" + std::string(63, 'f');
    for (char c : controls) {
        for (size_t p = 0; p <= prefix.size(); ++p) {
            std::string bad = prefix;
            bad.insert(p, 1, c);
            expect_answer(run_velmoth({bad, ALL_FF, "0", "1", "1"}), "", "bad hex\n", 2, "prefix " + std::to_string(p));
            if (p < prefix.size()) {
                bad = prefix;
                bad[p] = c;
                expect_answer(run_velmoth({bad, ALL_FF, "0", "1", "1"}), "", "bad hex\n", 2,
                              "prefix @" + std::to_string(p));
            }
        }
        for (size_t p : {size_t{0}, size_t{1}, size_t{31}, size_t{62}, size_t{63}}) {
            std::string bad = target;
            bad[p] = c;
            expect_answer(run_velmoth({"00", bad, "0", "1", "1"}), "", "bad hex\n", 2, "target @" + std::to_string(p));
        }
        const std::string impl = "--impl";
        for (size_t p = 0; p <= impl.size(); ++p) {
            std::string bad = impl;
            bad.insert(p, 1, c);
            expect_answer(run_velmoth({bad}), "", USAGE, 2, "option " + std::to_string(p));
        }
        // START: white space before the digits is skipped, anything else ends
        // the number, as strtoul reads it.
        const std::string start = "12345";
        for (size_t p = 0; p <= start.size(); ++p) {
            std::string text = start;
            text.insert(p, 1, c);
            const std::string expected = std::to_string(std::strtoul(text.c_str(), nullptr, 10));
            expect_answer(run_velmoth({"00", ALL_FF, text, "1", "1"}), "FOUND " + expected + "\n", "", 0,
                          "start " + std::to_string(p) + " char " + std::to_string(c));
        }
        // THREADS: the answer is one of the first offsets of the workers it means.
        const std::string threads = "13";
        for (size_t p = 0; p <= threads.size(); ++p) {
            std::string text = threads;
            text.insert(p, 1, c);
            const process_result r = run_velmoth({"00", ALL_FF, "100", "1000", text});
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out;
            const uint64_t nonce = std::stoull(r.out.substr(6));
            EXPECT_GE(nonce, 100u);
            EXPECT_LT(nonce, 100u + static_cast<uint64_t>(workers_for(text))) << "threads " << p;
        }
    }
}

}  // namespace
