// The one binary on other processors, under QEMU's user-mode emulation: a
// baseline x86-64, one with SSE4.2 but no AVX, one with AVX2. None has the
// SHA extensions or AVX-512 (QEMU emulates neither), so each must run the
// portable implementation with the lane kernel its instruction set allows,
// and give the reference's answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "sha256/kernel_choice.h"
#include "sha256/kernel_table.h"
#include "support/reference.h"
#include "support/run_process.h"

namespace {

const char* const QEMU = "/usr/bin/qemu-x86_64";

struct search_case {
    size_t prefix_len;
    uint64_t start;
    uint64_t count;
    int threads;
};

// Prefix tails on both sides of the one-block/two-block edge (tail plus
// digits at most 55 fits one block), digit counts that change inside the
// range, a wrap past 2^64 - 1, several worker counts.
const search_case SEARCHES[] = {
    {0, 0, 2000, 1},                            // 1 to 4 digits
    {49, 999000, 2000, 3},                      // 6 digits in one block, 7 in two
    {109, 9999999000ULL, 2000, 2},              // tail 45: 10 digits in one block, 11 in two
    {119, 5000000, 1500, 4},                    // tail 55: every candidate needs two blocks
    {7, 18446744073709550616ULL, 2000, 8},      // wraps to 0 after 1000 nonces
    {200, 9999999999999999000ULL, 2000, 64},    // 19 to 20 digits
};

// Standard error less QEMU's own notes on CPU features it cannot emulate.
std::string without_qemu_warnings(const std::string& err) {
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 21, "qemu-x86_64: warning:") != 0) kept.append(err, at, end - at);
        at = end;
    }
    return kept;
}

// A processor model, and whether the static build runs on it (else the
// normal one).
struct emulated_case {
    const char* cpu;
    bool static_build;
};

class emulated : public testing::TestWithParam<emulated_case> {
protected:
    void SetUp() override {
        if (access(QEMU, X_OK) != 0) GTEST_SKIP() << "qemu-x86_64 is not installed (package qemu-user)";
        if (GetParam().static_build && std::string(VELMOTH_STATIC_EXE).empty())
            GTEST_SKIP() << "this build has no static velmoth (sanitizers)";
    }
    process_options under_qemu(std::vector<std::string> env = {}) const {
        process_options o;
        o.wrapper = {QEMU, "-cpu", GetParam().cpu};
        if (GetParam().static_build) o.executable = VELMOTH_STATIC_EXE;
        o.env = std::move(env);
        return o;
    }
};

TEST_P(emulated, NamesThePortableImplementation) {
    const process_result plain = run_velmoth({"--impl"}, under_qemu());
    EXPECT_EQ(plain.out, "portable C\n") << plain.err;
    EXPECT_EQ(without_qemu_warnings(plain.err), "");
    EXPECT_EQ(plain.status, 0);
    const process_result forced = run_velmoth({"--impl"}, under_qemu({"VELMOTH_FORCE_PORTABLE=1"}));
    EXPECT_EQ(forced.out, "portable C (forced)\n") << forced.err;
    EXPECT_EQ(forced.status, 0);
}

// The target is the lowest digest of the range, so its nonce is the only
// hit whatever the worker count.
TEST_P(emulated, SearchesMatchTheReference) {
    const std::vector<uint8_t> data = test_bytes(200, 77);
    for (const search_case& c : SEARCHES) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(c.prefix_len));
        digest_bytes lowest = reference_candidate(prefix, c.start);
        uint64_t lowest_at = c.start;
        for (uint64_t i = 1; i < c.count; ++i) {
            const digest_bytes d = reference_candidate(prefix, c.start + i);
            if (d < lowest) lowest = d, lowest_at = c.start + i;
        }
        const process_result r = run_velmoth({to_hex(prefix.data(), prefix.size()), to_hex(lowest),
                                              std::to_string(c.start), std::to_string(c.count), std::to_string(c.threads)},
                                             under_qemu());
        EXPECT_EQ(r.out, "FOUND " + std::to_string(lowest_at) + "\n")
            << "prefix " << c.prefix_len << " start " << c.start << ": " << r.err;
        EXPECT_EQ(without_qemu_warnings(r.err), "");
        EXPECT_EQ(r.status, 0);
    }
}

// A search long enough for the kernels to be timed (longer than the timing
// needs even if every kernel of the table were eligible): the choice times
// only what the emulated processor can run (an AVX-512 kernel timed on the
// AVX2 model would die of SIGILL here) and the answer is the reference's.
TEST_P(emulated, ATimedSearchRunsOnlyWhatTheProcessorHas) {
    constexpr int32_t WORKERS = 2;
    const uint64_t count = shortest_timed_search(KERNEL_COUNT, WORKERS) + 1000;
    const std::vector<uint8_t> prefix = test_bytes(40, 91);
    static const auto lowest = [&] {
        std::pair<digest_bytes, uint64_t> best{reference_candidate(prefix, 0), 0};
        for (uint64_t n = 1; n < count; ++n) {
            const digest_bytes d = reference_candidate(prefix, n);
            if (d < best.first) best = {d, n};
        }
        return best;
    }();
    const process_result r = run_velmoth({to_hex(prefix.data(), prefix.size()), to_hex(lowest.first), "0",
                                          std::to_string(count), std::to_string(WORKERS)},
                                         under_qemu());
    EXPECT_EQ(r.out, "FOUND " + std::to_string(lowest.second) + "\n") << r.err;
    EXPECT_EQ(without_qemu_warnings(r.err), "");
    EXPECT_EQ(r.status, 0);
}

// The static build on the oldest of them.
INSTANTIATE_TEST_SUITE_P(cpus, emulated,
                         testing::Values(emulated_case{"qemu64", false}, emulated_case{"Nehalem", false},
                                         emulated_case{"Haswell", false}, emulated_case{"qemu64", true}),
                         [](const auto& info) {
                             return std::string(info.param.cpu) + (info.param.static_build ? "_static" : "");
                         });

}  // namespace
