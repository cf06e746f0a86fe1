/*
 * Tests how the compression function and scan kernel are picked, before any timing. One part
 * drives select_impl through the environment variable on the real processor and reads the result
 * from the global sha256_impl. Another passes made-up probe answers to choose_impl, so it covers
 * processors other than the one at hand. The last compares the two sets of probes that these
 * expectations and the skips in other tests rely on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sha256/batch.h"
#include "sha256/sha256.h"
#include "support/reference.h"

namespace {

// The portable kernel for the widest vectors the processor and OS allow.
scan_batch_fn widest_lanes_expected() {
    // Widest first: a processor with both levels must get the v4 kernel.
    if (cpuinfo_has_x86_64_v4()) return scan_batch_lanes_v4;
    if (cpuinfo_has_x86_64_v3()) return scan_batch_lanes_v3;
    return scan_batch_lanes_x86_64;
}

struct env_case {
    const char* label;
    const char* value;  // nullptr: the variable is unset
    bool forces;
};

// The cases pin the rule that a value forces the portable code when its first character is 1. So
// 10 and 1abc force it, while yes, 0 and a 1 after a space do not.
const env_case ENV_CASES[] = {
    {"unset", nullptr, false}, {"one", "1", true},    {"ten", "10", true},        {"one_abc", "1abc", true},
    {"zero", "0", false},      {"yes", "yes", false}, {"space_one", " 1", false}, {"empty", "", false},
};

void PrintTo(const env_case& c, std::ostream* os) { *os << c.label; }

// sha256_impl and the environment belong to the whole process, so the record is put back and the
// variable left unset after each case.
class select_impl_env : public testing::TestWithParam<env_case> {
protected:
    void SetUp() override { saved_ = sha256_impl; }
    void TearDown() override {
        sha256_impl = saved_;
        unsetenv("VELMOTH_FORCE_PORTABLE");
    }

private:
    sha256_impl_record saved_{};
};

TEST_P(select_impl_env, ChoosesByProbeAndOverride) {
    const env_case& c = GetParam();
    if (c.value != nullptr)
        setenv("VELMOTH_FORCE_PORTABLE", c.value, 1);
    else
        unsetenv("VELMOTH_FORCE_PORTABLE");
    // Starts from a known record, so what an earlier test or start-up selected cannot pass for the
    // result of this call.
    sha256_impl = {"portable C", compress_portable, scan_batch_lanes_x86_64};
    select_impl();

    // Forcing is looked at first because it wins even where the SHA extensions are present. It
    // limits the compression function only; the lanes stay as wide as the processor allows.
    if (c.forces) {
        EXPECT_STREQ(sha256_impl.name, "portable C (forced)");
        EXPECT_EQ(sha256_impl.compress, compress_portable);
        EXPECT_EQ(sha256_impl.scan_batch, widest_lanes_expected());
    } else if (cpuinfo_has_shani()) {
        EXPECT_STREQ(sha256_impl.name, "x86 SHA-NI");
        EXPECT_EQ(sha256_impl.compress, compress_shani);
        EXPECT_EQ(sha256_impl.scan_batch, cpuinfo_has_x86_64_v4() ? scan_batch_hybrid_v4_lanes_only : scan_batch_shani_x3);
    } else {
        EXPECT_STREQ(sha256_impl.name, "portable C");
        EXPECT_EQ(sha256_impl.compress, compress_portable);
        EXPECT_EQ(sha256_impl.scan_batch, widest_lanes_expected());
    }
}

// The label becomes part of the test name, which the values could not: one is empty and one holds
// a space.
INSTANTIATE_TEST_SUITE_P(values, select_impl_env, testing::ValuesIn(ENV_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// The choice for every answer the probes can give, whatever this processor
// has: SHA extensions without AVX-512 take the two-stream SHA kernel; with AVX-512 too, the hand-scheduled 512-bit lanes; without SHA, the widest lanes;
// forced, the widest lanes under the forced record.
TEST(choose_impl, EveryCombinationOfProbes) {
    // All eight answers of three probes, including v4 without v3, which real processors do not
    // report but where v4 alone must decide.
    const struct {
        bool shani, v3, v4;
        const char* name;
        scan_batch_fn scan;
    } cases[] = {
        {false, false, false, "portable C", scan_batch_lanes_x86_64},
        {false, true, false, "portable C", scan_batch_lanes_v3},
        {false, true, true, "portable C", scan_batch_lanes_v4},
        {false, false, true, "portable C", scan_batch_lanes_v4},
        {true, false, false, "x86 SHA-NI", scan_batch_shani_x3},
        {true, true, false, "x86 SHA-NI", scan_batch_shani_x3},
        {true, true, true, "x86 SHA-NI", scan_batch_hybrid_v4_lanes_only},
        {true, false, true, "x86 SHA-NI", scan_batch_hybrid_v4_lanes_only},
    };
    for (const auto& c : cases) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(testing::Message() << "shani " << c.shani << " v3 " << c.v3 << " v4 " << c.v4 << " forced "
                                            << force);
            const sha256_impl_record r = choose_impl({c.shani, c.v3, c.v4, force});
            EXPECT_TRUE(r.choose_by_timing) << "a long search keeps the rule's kernel whatever is faster";
            if (force) {
                EXPECT_STREQ(r.name, "portable C (forced)");
                EXPECT_EQ(r.compress, compress_portable);
                // c.name and c.scan describe the unforced choice, so the forced one is worked out
                // here from v4 and v3, leaving shani out. With all three probes true it is
                // scan_batch_lanes_v4, not the row's hybrid kernel.
                EXPECT_EQ(r.scan_batch, c.v4 ? scan_batch_lanes_v4 : c.v3 ? scan_batch_lanes_v3 : scan_batch_lanes_x86_64);
            } else {
                EXPECT_STREQ(r.name, c.name);
                EXPECT_EQ(r.compress, c.shani ? compress_shani : compress_portable);
                EXPECT_EQ(r.scan_batch, c.scan);
            }
        }
    }
}

// Tests skip by the cpu_has probes, while the expectations above use the cpuinfo ones; a
// disagreement would make one of them wrong.
TEST(cpu_probes, AgreeWithTheKernelsView) {
    EXPECT_EQ(cpu_has_shani(), cpuinfo_has_shani());
    EXPECT_EQ(cpu_has_x86_64_v3(), cpuinfo_has_x86_64_v3());
    EXPECT_EQ(cpu_has_x86_64_v4(), cpuinfo_has_x86_64_v4());
}

}  // namespace
