// How VELMOTH_PROGRESS_REPORT is read: whole seconds in plain digits, from 1
// to a day; anything else turns the reports off rather than guessing. And
// which kernel a report names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/progress.h"
#include "scan/scan.h"
#include "sha256/kernel_choice.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"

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

// Times that make the rule's kernel the slowest: the timing replaces it.
double rule_is_slowest(void*, const kernel_row& row) { return row.kernel == sha256_impl.scan_batch ? 4e-5 : 1e-5; }

struct report_catcher {
    progress_meter meter;
    std::string first;
};

void catch_first_report(void* arg, const scan_ctx& ctx) {
    auto& c = *static_cast<report_catcher*>(arg);
    progress_tick(&c.meter, ctx);
    std::fflush(c.meter.err);
    char line[256] = "";
    std::rewind(c.meter.err);
    if (std::fgets(line, sizeof line, c.meter.err) != nullptr) {
        c.first = line;
        scan_stop.store(1);
    }
    std::fseek(c.meter.err, 0, SEEK_END);
}

// A report names the kernel the search runs: the one the timing chose,
// not the one the rule would have run.
TEST(progress_report, NamesTheKernelTheTimingChose) {
    select_impl();
    const kernel_timer timer{rule_is_slowest, nullptr};
    scan_ctx ctx{};
    const char prefix[] = "progress";
    sha256_set_prefix(ctx, reinterpret_cast<const uint8_t*>(prefix), std::strlen(prefix));
    std::memset(ctx.target, 0, sizeof ctx.target);  // nothing meets it
    ctx.count = 1ull << 40;
    const scan_batch_fn chosen = choose_kernel(sha256_impl, probed_cpu(), ctx.count, 1, timer);
    if (chosen == sha256_impl.scan_batch) GTEST_SKIP() << "one kernel only serves here";
    const kernel_row* row = find_kernel(chosen);
    ASSERT_NE(row, nullptr);

    report_catcher c{};
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    progress_start(c.meter, progress_mode::off, 1, err, ctx);
    c.meter.next_report = 0;  // the first tick reports
    scan_set_choice_timer(&timer);
    scan_stop.store(0);
    const scan_watch watch{catch_first_report, &c, 1000000};
    uint64_t found = 0;
    scan_range_watched(ctx, 1, &found, &watch);
    scan_set_choice_timer(nullptr);
    scan_stop.store(0);
    std::fclose(err);
    EXPECT_NE(c.first.find(std::string(" kernel=") + row->name + "\n"), std::string::npos) << c.first;
}

}  // namespace
