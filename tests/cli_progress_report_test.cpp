// How VELMOTH_PROGRESS_REPORT is read: whole seconds in plain digits, from 1
// to a day; anything else turns the reports off rather than guessing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/progress.h"

namespace {

// Sets the environment variable from each row of a table and compares what
// progress_report_interval returns, with 0 standing for no reports.
struct setting_case {
    const char* value;  // nullptr: unset
    int seconds;
};

class progress_report_setting : public testing::TestWithParam<setting_case> {
protected:
    // Later tests in the same process would otherwise inherit the last row's value.
    void TearDown() override { unsetenv("VELMOTH_PROGRESS_REPORT"); }
};

TEST_P(progress_report_setting, GivesTheInterval) {
    const setting_case c = GetParam();
    // setenv needs a real string, so the unset case has its own branch, which also clears a value
    // inherited from outside.
    if (c.value == nullptr)
        unsetenv("VELMOTH_PROGRESS_REPORT");
    else
        setenv("VELMOTH_PROGRESS_REPORT", c.value, 1);
    EXPECT_EQ(progress_report_interval(), c.seconds) << (c.value == nullptr ? "(unset)" : c.value);
}

// Leading zeros are still decimal, so 007 is 7. 86400 is the largest value taken; 86401 gives 0
// rather than being clamped.
INSTANTIATE_TEST_SUITE_P(table, progress_report_setting,
                         testing::Values(setting_case{nullptr, 0}, setting_case{"", 0}, setting_case{"0", 0},
                                         setting_case{"1", 1}, setting_case{"5", 5}, setting_case{"007", 7},
                                         setting_case{"86400", 86400}, setting_case{"86401", 0},
                                         setting_case{"999999", 0}, setting_case{"1.5", 0}, setting_case{"-1", 0},
                                         setting_case{" 2", 0}, setting_case{"2s", 0}, setting_case{"x", 0}));

}  // namespace
