// The built executable, end to end: exact bytes on both streams and the status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/child_setup.h"
#include "support/reference.h"
#include "support/run_process.h"

namespace {

// Runs velmoth as a child process and compares what it prints and its exit status with fixed text
// or with answers worked out by the reference hash. A table covers argument handling in two
// builds; separate tests then cover the forced implementation, first hits, narrowed thread counts,
// huge ranges, an unwritable standard output and threads that cannot start. The expected status is
// 0 for an answer, FOUND or NONE alike, 1 for a write error and 2 for bad arguments.
const std::string USAGE = "usage: velmoth PREFIX_HEX TARGET_HEX START COUNT THREADS\n";
const std::string ALL_FF(64, 'f');
const std::string ALL_ZERO(64, '0');

// Only the SHA probe decides the unforced name: in choose_impl the vector levels change the kernel
// but not the name.
std::string default_impl_name() { return cpuinfo_has_shani() ? "x86 SHA-NI" : "portable C"; }

struct cli_case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Must stay below USAGE and ALL_FF, which are built at start-up in file order and copied into the
// rows. Each digest meets ALL_FF, so with one worker FOUND repeats START as it was parsed: "-1"
// wraps to 2^64 - 1, and a number past the range ends at that same value. A THREADS of 4294967297
// is 2^32 + 1, whose low 32 bits are 1. Five arguments are read as a search even when the first is
// "--impl", hence "bad hex" there and not the usage line.
const cli_case CLI_CASES[] = {
    {"no_arguments", {}, "", USAGE, 2},
    {"help", {"--help"}, "", USAGE, 2},
    {"selftest_wrong_case", {"--SELFTEST"}, "", USAGE, 2},
    {"impl_with_extra", {"--impl", "x"}, "", USAGE, 2},
    {"four_arguments", {"00", ALL_FF, "0", "1"}, "", USAGE, 2},
    {"six_arguments", {"00", ALL_FF, "0", "1", "1", "1"}, "", USAGE, 2},
    {"prefix_odd", {"abc", ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
    {"prefix_not_hex", {"zz", ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
    {"prefix_2050_digits", {std::string(2050, '0'), ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
    {"option_as_prefix", {"--impl", ALL_FF, "0", "1", "1"}, "", "bad hex\n", 2},
    {"target_62_digits", {"00", std::string(62, 'f'), "0", "1", "1"}, "", "bad hex\n", 2},
    {"target_66_digits", {"00", std::string(66, 'f'), "0", "1", "1"}, "", "bad hex\n", 2},
    {"target_not_hex", {"00", std::string(63, 'f') + "g", "0", "1", "1"}, "", "bad hex\n", 2},
    {"empty_prefix", {"", ALL_FF, "7", "3", "1"}, "FOUND 7\n", "", 0},
    {"prefix_2048_digits", {std::string(2048, 'A'), ALL_FF, "12", "1", "1"}, "FOUND 12\n", "", 0},
    {"mixed_case_target", {"00", "fFfF" + std::string(60, 'F'), "3", "9", "1"}, "FOUND 3\n", "", 0},
    {"count_zero", {"00", ALL_FF, "0", "0", "4"}, "NONE\n", "", 0},
    {"zero_target", {"00", ALL_ZERO, "0", "2000", "2"}, "NONE\n", "", 0},
    {"start_minus_one", {"", ALL_FF, "-1", "5", "1"}, "FOUND 18446744073709551615\n", "", 0},
    {"start_past_range", {"", ALL_FF, "99999999999999999999", "5", "1"}, "FOUND 18446744073709551615\n", "", 0},
    {"start_with_space_and_junk", {"", ALL_FF, "  +42xyz", "5", "1"}, "FOUND 42\n", "", 0},
    {"threads_not_a_number", {"", ALL_FF, "5", "100", "abc"}, "FOUND 5\n", "", 0},
    {"threads_two_to_32_plus_one", {"", ALL_FF, "5", "100", "4294967297"}, "FOUND 5\n", "", 0},
    {"threads_past_long", {"", ALL_FF, "5", "100", "99999999999999999999"}, "FOUND 5\n", "", 0},
};

// GoogleTest finds this by its argument's namespace; without it, a failing case would be shown as
// raw bytes.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.label; }

// Each case against the normal build and the static one.
class cli_cases : public testing::TestWithParam<std::tuple<bool, cli_case>> {};

TEST_P(cli_cases, ExactOutputAndStatus) {
    const auto& [static_build, c] = GetParam();
    process_options o;
    if (static_build) {
        if (std::string(VELMOTH_STATIC_EXE).empty()) GTEST_SKIP() << "this build has no static velmoth (sanitizers)";
        o.executable = VELMOTH_STATIC_EXE;
    }
    const process_result r = run_velmoth(c.args, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(table, cli_cases, testing::Combine(testing::Bool(), testing::ValuesIn(CLI_CASES)),
                         [](const auto& info) {
                             // Names must be unique within the suite and hold only letters, digits
                             // and underscores, so new labels must too; the suffix keeps "help"
                             // and "help_static" apart.
                             return std::string(std::get<1>(info.param).label) +
                                    (std::get<0>(info.param) ? "_static" : "");
                         });

TEST(cli, ImplNamesTheSelection) {
    EXPECT_EQ(run_velmoth({"--impl"}).out, default_impl_name() + "\n");
    for (const char* value : {"1", "1abc"}) {
        const process_result r = run_velmoth({"--impl"}, with_env({std::string("VELMOTH_FORCE_PORTABLE=") + value}));
        EXPECT_EQ(r.out, "portable C (forced)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // The variable is set here but does not force: its value counts, not its presence.
    EXPECT_EQ(run_velmoth({"--impl"}, with_env({"VELMOTH_FORCE_PORTABLE=0"})).out, default_impl_name() + "\n");
}

// A target that about one nonce in sixteen meets; with one worker the answer
// is the first such nonce from START, under either implementation.
TEST(cli, FindsTheFirstHitWithOneWorker) {
    const std::vector<uint8_t> prefix = {'h', 'e', 'l', 'l', 'o'};
    uint8_t target[32];
    // A first byte of 0x0f or less is a hit whatever follows, which is 16 of 256 values.
    target[0] = 0x0f;
    std::memset(target + 1, 0xff, 31);
    // Starts at the same nonce as the START argument below, so both searches meet the same first
    // hit. The answer must also lie within COUNT, from 95 to 1094.
    uint64_t expected = 95;
    while (std::memcmp(reference_candidate(prefix, expected).data(), target, 32) > 0) ++expected;
    const std::vector<std::string> args = {"68656c6c6f", to_hex(target, 32), "95", "1000", "1"};
    for (const char* force : {"VELMOTH_FORCE_PORTABLE=0", "VELMOTH_FORCE_PORTABLE=1"}) {
        const process_result r = run_velmoth(args, with_env({force}));
        EXPECT_EQ(r.out, "FOUND " + std::to_string(expected) + "\n") << force;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(cli, SixtyFourWorkersFromNarrowedThreads) {
    // 2^32 + 64 keeps its low 32 bits, 64.
    const process_result r = run_velmoth({"", ALL_FF, "1000", "100000", "4294967360"});
    ASSERT_EQ(r.status, 0);
    // Stops the test here on other output, since the substr and stoull below would throw on it.
    ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out;
    const uint64_t nonce = std::stoull(r.out.substr(6));
    EXPECT_GE(nonce, 1000u);
    // Each nonce is a hit, so a worker ends on its first one. With 64 workers taking every 64th
    // nonce, those are 1000 to 1063, and any of them may be reported.
    EXPECT_LT(nonce, 1064u);
}

TEST(cli, ReturnsPromptlyAfterAHitInAHugeRange) {
    // COUNT is 2^62 and about half of all digests meet the target, so the run ends in reasonable
    // time only if a hit stops all four workers. The winning nonce is left open.
    const process_result r = run_velmoth({"00", "7" + std::string(63, 'f'), "0", "4611686018427387904", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out;
}

struct unwritable_case {
    const char* label;
    stdout_target to;
};

void PrintTo(const unwritable_case& c, std::ostream* os) { *os << c.label; }

class cli_unwritable : public testing::TestWithParam<unwritable_case> {};

TEST_P(cli_unwritable, ReportsWriteErrorInsteadOfSuccess) {
    // One command for each kind of line that goes to standard output: the implementation name,
    // FOUND and NONE.
    const std::vector<std::vector<std::string>> commands = {
        {"--impl"},
        {"00", ALL_FF, "0", "1", "1"},
        {"00", ALL_ZERO, "0", "10", "1"},
    };
    for (const auto& args : commands) {
        const process_result r = run_velmoth(args, with_stdout(GetParam().to));
        EXPECT_EQ(r.err, "write error\n") << args[0];
        EXPECT_EQ(r.status, 1) << args[0];
    }
    // Usage and bad hex keep their status: they write nothing to standard output.
    const process_result usage = run_velmoth({"--help"}, with_stdout(GetParam().to));
    EXPECT_EQ(usage.err, USAGE);
    EXPECT_EQ(usage.status, 2);
}

INSTANTIATE_TEST_SUITE_P(targets, cli_unwritable,
                         testing::Values(unwritable_case{"dev_full", stdout_target::dev_full},
                                         unwritable_case{"closed", stdout_target::closed}),
                         [](const auto& info) { return std::string(info.param.label); });

// Under a process limit of 1 no worker thread can start; under 4 only some
// can. The only hit lies in the share of worker 3 or later and must still be
// found, by the calling thread if need be.
TEST(cli, FindsAHitInTheShareOfAWorkerThatCouldNotStart) {
    // Only root may switch to another user, and the switch is needed because Linux does not hold
    // root to the process limit.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv and prlimit";

    // The lowest digest among 64 nonces is their only hit under a target equal
    // to it; choose a prefix where it falls to a worker with index 3 or more.
    std::vector<uint8_t> prefix;
    digest_bytes lowest{};
    uint64_t lowest_at = 0;
    for (uint32_t seed = 0;; ++seed) {
        prefix = test_bytes(8, seed);
        // Nonce 0 is the first candidate for the lowest digest, so the index must go back to 0
        // with each new prefix.
        lowest_at = 0;
        lowest = reference_candidate(prefix, 0);
        for (uint64_t n = 1; n < 64; ++n) {
            const digest_bytes d = reference_candidate(prefix, n);
            if (d < lowest) lowest = d, lowest_at = n;
        }
        // With 64 workers for 64 nonces, nonce n is worker n's whole share, so the index of the
        // lowest digest is also the worker's.
        if (lowest_at >= 3) break;
    }

    // The unprivileged user needs a copy it can reach.
    std::string dir;
    const std::string exe = velmoth_copy_for_anyone(&dir);
    ASSERT_FALSE(exe.empty());

    for (const char* limit : {"--nproc=1", "--nproc=4"}) {
        process_options limited;
        // The user changes first, then prlimit sets the limit and starts velmoth under it. The
        // limit counts all threads of that user, the main one included, so 1 leaves no room for a
        // worker. setpriv wants to be told what to do with the extra groups when it sets a group.
        limited.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", limit};
        limited.executable = exe;
        // The leak checker needs a thread of its own at exit, which the limit forbids.
        limited.env = {"ASAN_OPTIONS=detect_leaks=0"};
        const process_result r =
            run_velmoth({to_hex(prefix.data(), prefix.size()), to_hex(lowest), "0", "64", "64"}, limited);
        // The target equals the lowest digest and a hit may equal the target, so exactly one nonce
        // can be printed, whichever thread finds it.
        EXPECT_EQ(r.out, "FOUND " + std::to_string(lowest_at) + "\n") << limit;
        EXPECT_EQ(r.err, "") << limit;
        EXPECT_EQ(r.status, 0) << limit;
    }
    // Reached even when a check in the loop fails, since EXPECT does not leave the test; an ASSERT
    // there would leave the copy behind.
    std::filesystem::remove_all(dir);
}

}  // namespace
