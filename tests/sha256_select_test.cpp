#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sha256/batch.h"
#include "sha256/sha256.h"
#include "support/reference.h"

namespace {

// The portable kernel for the widest vectors the processor and OS allow.
scan_batch_fn widest_lanes_expected() {
    if (cpuinfo_has_x86_64_v4()) return scan_batch_lanes_v4;
    if (cpuinfo_has_x86_64_v3()) return scan_batch_lanes_v3;
    return scan_batch_lanes_x86_64;
}

struct env_case {
    const char* label;
    const char* value;  // nullptr: the variable is unset
    bool forces;
};

const env_case ENV_CASES[] = {
    {"unset", nullptr, false}, {"one", "1", true},    {"ten", "10", true},        {"one_abc", "1abc", true},
    {"zero", "0", false},      {"yes", "yes", false}, {"space_one", " 1", false}, {"empty", "", false},
};

void PrintTo(const env_case& c, std::ostream* os) { *os << c.label; }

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
    sha256_impl = {"portable C", compress_portable, scan_batch_lanes_x86_64};
    select_impl();

    if (c.forces) {
        EXPECT_STREQ(sha256_impl.name, "portable C (forced)");
        EXPECT_EQ(sha256_impl.compress, compress_portable);
        EXPECT_EQ(sha256_impl.scan_batch, widest_lanes_expected());
    } else if (cpuinfo_has_shani()) {
        EXPECT_STREQ(sha256_impl.name, "x86 SHA-NI");
        EXPECT_EQ(sha256_impl.compress, compress_shani);
        EXPECT_EQ(sha256_impl.scan_batch, cpuinfo_has_x86_64_v4() ? scan_batch_hybrid_v4 : scan_batch_shani);
    } else {
        EXPECT_STREQ(sha256_impl.name, "portable C");
        EXPECT_EQ(sha256_impl.compress, compress_portable);
        EXPECT_EQ(sha256_impl.scan_batch, widest_lanes_expected());
    }
}

INSTANTIATE_TEST_SUITE_P(values, select_impl_env, testing::ValuesIn(ENV_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(cpu_probes, AgreeWithTheKernelsView) {
    EXPECT_EQ(cpu_has_shani(), cpuinfo_has_shani());
    EXPECT_EQ(cpu_has_x86_64_v3(), cpuinfo_has_x86_64_v3());
    EXPECT_EQ(cpu_has_x86_64_v4(), cpuinfo_has_x86_64_v4());
}

}  // namespace
