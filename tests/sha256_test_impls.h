// The compression functions a test can run the engine on.
#ifndef VELMOTH_TESTS_SHA256_TEST_IMPLS_H
#define VELMOTH_TESTS_SHA256_TEST_IMPLS_H

#include <gtest/gtest.h>

#include <string>

#include "sha256/batch.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"

struct compress_case {
    const char* label;
    sha256_compress_fn fn;
    bool needs_shani;
};

inline const compress_case COMPRESS_CASES[] = {
    {"portable", compress_portable, false},
    {"shani", compress_shani, true},
};

inline void PrintTo(const compress_case& c, std::ostream* os) { *os << c.label; }

// Found by argument-dependent lookup, so it lives beside kernel_row.
inline void PrintTo(const kernel_row& v, std::ostream* os) { *os << v.name; }

inline std::string compress_case_name(const testing::TestParamInfo<compress_case>& info) { return info.param.label; }

// Installs one compression function in sha256_impl for the test's lifetime.
class with_compress : public testing::TestWithParam<compress_case> {
protected:
    void SetUp() override {
        if (GetParam().needs_shani && !cpu_has_shani()) GTEST_SKIP() << "processor lacks the SHA extensions";
        saved_ = sha256_impl;
        sha256_impl = {GetParam().label, GetParam().fn, scan_batch_scalar};
    }
    void TearDown() override {
        if (saved_.compress != nullptr) sha256_impl = saved_;
    }

private:
    sha256_impl_record saved_{nullptr, nullptr, nullptr};
};

#endif
