// The run-time choice of kernel as a function of the timings and the probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "sha256/kernel_choice.h"
#include "sha256/kernel_table.h"

namespace {

// A timer that answers from a table of seconds per kernel (10 us for any
// kernel not named) and notes which kernels it was asked about.
struct fake_timer {
    std::map<std::string, double> seconds;
    std::vector<std::string> timed;

    static double time(void* arg, const kernel_row& row) {
        auto& self = *static_cast<fake_timer*>(arg);
        self.timed.push_back(row.name);
        const auto it = self.seconds.find(row.name);
        return it != self.seconds.end() ? it->second : 1e-5;
    }
    kernel_timer timer() { return {time, this}; }
};

const char* name_of(scan_batch_fn fn) {
    const kernel_row* row = find_kernel(fn);
    return row != nullptr ? row->name : "?";
}

// The kernels the table makes eligible under REC on a processor with CPU:
// those it can run that serve under that record. Read off the table, so
// that a new kernel changes what these tests expect, not the tests.
std::vector<std::string> eligible_kernels(const sha256_impl_record& rec, const cpu_features& cpu) {
    const unsigned kind = rec.compress == compress_shani ? SERVES_SHANI_RECORD : SERVES_PORTABLE_RECORD;
    std::vector<std::string> names;
    for (int i = 0; i < KERNEL_COUNT; ++i)
        if ((KERNEL_TABLE[i].serves & kind) != 0 && kernel_runs_on(KERNEL_TABLE[i], cpu))
            names.push_back(KERNEL_TABLE[i].name);
    return names;
}


constexpr cpu_features ZEN3 = {true, true, false, false};
constexpr cpu_features ZEN5 = {true, true, true, false};
constexpr cpu_features NO_SHA_V3 = {false, true, false, false};
constexpr cpu_features SHA_NO_AVX2 = {true, false, false, false};  // Intel's Goldmont Atoms
constexpr cpu_features BASELINE = {false, false, false, false};
constexpr uint64_t LONG = uint64_t{1} << 40;

// A timer at which every kernel eligible on a Zen 3 takes SECONDS.
fake_timer zen3_timer(double seconds) {
    fake_timer t{{}, {}};
    for (const std::string& name : eligible_kernels(choose_impl(ZEN3), ZEN3)) t.seconds[name] = seconds;
    return t;
}

struct choice_case {
    const char* label;
    cpu_features cpu;
    bool forced;
    uint64_t count;
    std::map<std::string, double> seconds;
    const char* chosen;
    std::vector<std::string> never_timed;  // besides what the processor cannot run
};

void PrintTo(const choice_case& c, std::ostream* os) { *os << c.label; }

class kernel_choice : public testing::TestWithParam<choice_case> {};

TEST_P(kernel_choice, ChoosesTheFastestItMayRun) {
    const choice_case& c = GetParam();
    const sha256_impl_record rec = choose_impl({c.cpu.shani, c.cpu.x86_64_v3, c.cpu.x86_64_v4, c.forced});
    fake_timer t{c.seconds, {}};
    const scan_batch_fn chosen = choose_kernel(rec, c.cpu, c.count, 2, t.timer());
    EXPECT_STREQ(name_of(chosen), c.chosen);

    for (const std::string& name : t.timed) {
        const kernel_row* row = find_kernel(name.c_str());
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(kernel_runs_on(*row, c.cpu)) << name << " timed, but the processor cannot run it";
        const unsigned kind = rec.compress == compress_shani ? SERVES_SHANI_RECORD : SERVES_PORTABLE_RECORD;
        EXPECT_NE(row->serves & kind, 0u) << name << " timed, but it does not serve under " << rec.name;
        for (const std::string& never : c.never_timed) EXPECT_NE(name, never);
        // The same by the instructions its object files hold (what the
        // instruction-set check reads off them), not by its needs column.
        const std::string isa = row->isa;
        const auto holds = [&](const char* set) { return isa.find(set) != std::string::npos; };
        EXPECT_TRUE(!holds("sha") || c.cpu.shani) << name << " holds SHA instructions";
        EXPECT_TRUE(!holds("v3") || c.cpu.x86_64_v3) << name << " holds AVX2";
        EXPECT_TRUE(!holds("v4") || c.cpu.x86_64_v4) << name << " holds AVX-512";
    }
    if (c.count < LONG) {
        EXPECT_TRUE(t.timed.empty()) << "a short search was timed";
    }
}

const choice_case CASES[] = {
    // Where the rule is right, equal timings keep it.
    {"zen3_equal_timings_keep_the_rule", ZEN3, false, LONG, {}, "shani_x3", {"scalar"}},
    // A kernel made slow is never chosen, however the rule ranks it.
    {"zen3_rule_made_slow", ZEN3, false, LONG, {{"shani_x3", 3e-5}, {"shani_x2", 0.8e-5}}, "shani_x2", {}},
    {"zen3_four_streams_fastest", ZEN3, false, LONG, {{"shani_x4", 0.5e-5}}, "shani_x4", {}},
    // Within the margin the rule's kernel stays.
    {"zen3_within_margin", ZEN3, false, LONG, {{"shani_x2", 0.99e-5}}, "shani_x3", {}},
    // AVX-512 kernels are never timed without AVX-512; the SHA ones never
    // under the portable records.
    {"zen5_lanes_fastest", ZEN5, false, LONG, {{"hybrid_v4_lanes_only", 0.4e-5}}, "hybrid_v4_lanes_only", {}},
    {"zen5_combined_fastest", ZEN5, false, LONG, {{"hybrid_v4", 0.3e-5}}, "hybrid_v4", {}},
    {"forced_portable_never_times_sha", ZEN5, true, LONG, {{"shani_x2", 1e-7}, {"lanes_v3", 0.5e-5}}, "lanes_v3",
     {"shani_x1", "shani_x2", "shani_x3", "shani_x4", "hybrid_v4", "hybrid_v4_lanes_only"}},
    {"no_sha_avx2", NO_SHA_V3, false, LONG, {{"lanes_x86_64", 0.5e-5}}, "lanes_x86_64", {"shani_x2"}},
    {"sha_without_avx2", SHA_NO_AVX2, false, LONG, {{"lanes_x86_64", 0.5e-5}}, "lanes_x86_64", {}},
    {"baseline_alone_has_nothing_to_time", BASELINE, false, LONG, {}, "lanes_x86_64", {"lanes_x86_64"}},
    // A short search is never timed: the rule's kernel runs.
    {"zen3_short_search", ZEN3, false, 100000, {{"shani_x3", 3e-5}}, "shani_x3", {}},
};

INSTANTIATE_TEST_SUITE_P(cases, kernel_choice, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// A timer that lies the way a busy machine does: each kernel has a true
// time per timing (20 us unless named: slower than the named ones), and `measured` turns it into what
// the clock shows for the N-th timing of that kernel (N from 0, the first
// being the warm-up round's) and the K-th timing of all.
struct lying_timer {
    std::map<std::string, double> truth;
    double (*measured)(const std::string& name, double truth, int n, int k);
    std::map<std::string, int> calls;
    int all = 0;

    double true_seconds(const char* name) const {
        const auto it = truth.find(name);
        return it != truth.end() ? it->second : 2e-5;
    }
    static double time(void* arg, const kernel_row& row) {
        auto& self = *static_cast<lying_timer*>(arg);
        return self.measured(row.name, self.true_seconds(row.name), self.calls[row.name]++, self.all++);
    }
    kernel_timer timer() { return {time, this}; }
};

// Heavy-tailed factors, the same every run: 1 three times in five, else
// 1 + a Pareto-distributed delay (most small, now and then tens of times).
double heavy_tail(int k) {
    uint32_t h = static_cast<uint32_t>(k) * 2654435761u;
    h ^= h >> 15;
    const double u = (h % 10000) / 10000.0;
    return u < 0.6 ? 1 : 1 + 0.3 / std::pow(1 - (u - 0.6) / 0.4 * 0.999, 1.2);
}

struct lying_case {
    const char* label;
    cpu_features cpu;
    std::map<std::string, double> truth;
    double (*measured)(const std::string& name, double truth, int n, int k);
};

void PrintTo(const lying_case& c, std::ostream* os) { *os << c.label; }

class kernel_choice_lied_to : public testing::TestWithParam<lying_case> {};

// Whatever the clock says, the kernel chosen is never slower in truth than
// the fastest eligible one by more than 3%.
TEST_P(kernel_choice_lied_to, NeverChoosesAKernelSlowerInTruth) {
    const lying_case& c = GetParam();
    const sha256_impl_record rec = choose_impl(c.cpu);
    lying_timer t{c.truth, c.measured, {}, 0};
    const scan_batch_fn chosen = choose_kernel(rec, c.cpu, LONG, 2, t.timer());
    double fastest = 1e9;
    for (const auto& [name, calls] : t.calls) fastest = std::min(fastest, t.true_seconds(name.c_str()));
    ASSERT_FALSE(t.calls.empty());
    EXPECT_LE(t.true_seconds(name_of(chosen)), fastest * 1.03) << name_of(chosen) << " chosen";
}

const lying_case LYING_CASES[] = {
    // The rule's kernel, truly the fastest, delayed in most of its rounds.
    {"delays_on_the_rules_rounds", ZEN5, {{"hybrid_v4_lanes_only", 1.0e-5}, {"lanes_v4", 1.16e-5}, {"shani_x2", 2.1e-5}},
     [](const std::string& name, double truth, int n, int k) {
         return name == "hybrid_v4_lanes_only" && n % 3 != 0 ? truth * (2 + heavy_tail(k)) : truth;
     }},
    // A kernel that is fast once (the machine quiet for a moment), then
    // slow for good.
    {"fast_once_then_slow", ZEN3, {{"shani_x3", 1e-5}, {"shani_x2", 1.3e-5}},
     [](const std::string& name, double truth, int n, int) { return name == "shani_x2" && n == 1 ? truth / 4 : truth; }},
    // Delays on every kernel, and one truly faster than the rule's.
    {"delays_everywhere_one_truly_faster", ZEN3, {{"shani_x3", 1e-5}, {"shani_x2", 0.8e-5}},
     [](const std::string&, double truth, int, int k) { return truth * heavy_tail(k); }},
    // A kernel fast through the first pass only: the second measurement,
    // of the two alone, does not agree, so the rule's kernel stays.
    {"fast_in_the_first_pass_only", ZEN3, {{"shani_x3", 1e-5}, {"shani_x2", 1.3e-5}},
     [](const std::string& name, double truth, int n, int) { return name == "shani_x2" && n < CHOICE_ROUNDS ? 0.8e-5 : truth; }},
    // A slower kernel with one round far too fast, after a slower one, in
    // the first measurement and again in the second (if there is one):
    // each time its second-fastest round is its true speed.
    {"one_fluke_in_each_measurement", ZEN3, {{"shani_x3", 1e-5}, {"shani_x2", 1.3e-5}},
     [](const std::string& name, double truth, int n, int) {
         return name == "shani_x2" && (n == 2 || n == CHOICE_ROUNDS + 1) ? truth / 4 : truth;
     }},
    // Two such rounds win it the first measurement; the second, with one
    // more, does not agree.
    {"two_flukes_then_one_in_the_second_measurement", ZEN3, {{"shani_x3", 1e-5}, {"shani_x2", 1.3e-5}},
     [](const std::string& name, double truth, int n, int) {
         return name == "shani_x2" && (n == 2 || n == 4 || n == CHOICE_ROUNDS + 1) ? truth / 4 : truth;
     }},
    // A truly faster kernel delayed in two of its first three rounds, past
    // what would drop a kernel from the timing: it stays, and wins.
    {"a_faster_kernel_delayed_early", ZEN3, {{"shani_x3", 1e-5}, {"shani_x2", 0.8e-5}},
     [](const std::string& name, double truth, int n, int) {
         return name == "shani_x2" && (n == 1 || n == 2) ? truth * 3 : truth;
     }},
    // A clock that jumps ahead by a millisecond now and then.
    {"a_clock_that_jumps", ZEN3, {{"shani_x3", 1e-5}, {"shani_x4", 0.8e-5}},
     [](const std::string&, double truth, int, int k) { return k % 17 == 9 ? truth + 1e-3 : truth; }},
    // A clock that does not move for a slow kernel now and then.
    {"a_clock_that_does_not_move", ZEN3, {{"shani_x3", 1e-5}, {"lanes_x86_64", 3e-5}},
     [](const std::string& name, double truth, int n, int) { return name == "lanes_x86_64" && n % 2 == 1 ? 0.0 : truth; }},
};

INSTANTIATE_TEST_SUITE_P(cases, kernel_choice_lied_to, testing::ValuesIn(LYING_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(kernel_choice_rules, ARecordThatAsksForNoTimingKeepsItsKernel) {
    fake_timer t{{{"shani_x2", 1e-7}}, {}};
    const sha256_impl_record rec = {"x86 SHA-NI", compress_shani, scan_batch_shani_x4};
    EXPECT_EQ(choose_kernel(rec, ZEN3, LONG, 2, t.timer()), scan_batch_shani_x4);
    EXPECT_TRUE(t.timed.empty());
}

TEST(kernel_choice_rules, TimesEveryEligibleKernelAlternately) {
    // Each kernel eligible on a Zen 3 (the SHA ones and the lanes up to
    // AVX2), CHOICE_ROUNDS times, a different one first every round.
    const std::vector<std::string> eligible = eligible_kernels(choose_impl(ZEN3), ZEN3);
    ASSERT_GE(eligible.size(), 2u);
    fake_timer t = zen3_timer(1e-5);
    choose_kernel(choose_impl(ZEN3), ZEN3, LONG, 2, t.timer());
    ASSERT_EQ(t.timed.size(), eligible.size() * CHOICE_ROUNDS);
    EXPECT_NE(t.timed[0], t.timed[eligible.size()]);
    for (const std::string& name : eligible)
        EXPECT_EQ(std::count(t.timed.begin(), t.timed.end(), name), CHOICE_ROUNDS) << name;
}

TEST(kernel_choice_rules, StartsNoRoundOnceItsBudgetIsSpent) {
    // Every timing takes 1 s: one round, then no more, and on so little the
    // rule's kernel stays, however slow it looked.
    fake_timer t = zen3_timer(1.0);
    const sha256_impl_record rec = choose_impl(ZEN3);
    t.seconds[name_of(rec.scan_batch)] = 2.0;
    EXPECT_EQ(choose_kernel(rec, ZEN3, LONG, 2, t.timer()), rec.scan_batch);
    EXPECT_EQ(t.timed.size(), eligible_kernels(rec, ZEN3).size()) << "one round, then no more";
}

TEST(kernel_choice_rules, TimesOnlyTheContendersAfterTheFirstRound) {
    fake_timer t = zen3_timer(1e-5);
    t.seconds["lanes_x86_64"] = 1e-5 * CHOICE_CONTENDER * 1.01;
    choose_kernel(choose_impl(ZEN3), ZEN3, LONG, 2, t.timer());
    // Timed in the first round, which warms up, and three more, which show
    // it too slow (one or two could be a burst of load).
    EXPECT_EQ(std::count(t.timed.begin(), t.timed.end(), "lanes_x86_64"), 4);
    EXPECT_EQ(std::count(t.timed.begin(), t.timed.end(), "shani_x2"), CHOICE_ROUNDS);
}

TEST(kernel_choice_rules, SpendsAtMostAHundredthOfTheSearch) {
    // Each round takes 0.4 of the budget: a search of 2^40 candidates per
    // worker takes far longer, so the budget in seconds bounds the timing
    // (two rounds fit in it); for a search just long enough to be timed, 1%
    // of its time does.
    const size_t n = eligible_kernels(choose_impl(ZEN3), ZEN3).size();
    const double each = CHOICE_BUDGET_SECONDS * 0.4 / static_cast<double>(n);
    fake_timer t = zen3_timer(each);
    choose_kernel(choose_impl(ZEN3), ZEN3, LONG, 2, t.timer());
    EXPECT_EQ(t.timed.size(), 2 * n);
    EXPECT_LE(static_cast<double>(t.timed.size()) * each, CHOICE_BUDGET_SECONDS);
    t.timed.clear();
    for (auto& [name, seconds] : t.seconds) seconds = 1e-4;
    const uint64_t count = shortest_timed_search(static_cast<int>(n), 2);
    choose_kernel(choose_impl(ZEN3), ZEN3, count, 2, t.timer());
    const double search_seconds = static_cast<double>(count / 2) * 1e-4 / CHOICE_CANDIDATES;
    EXPECT_GE(t.timed.size(), n);
    EXPECT_LE(static_cast<double>(t.timed.size()) * 1e-4, search_seconds / 100 * (1 + 1e-9));
    EXPECT_LT(t.timed.size(), n * CHOICE_ROUNDS);
    // The first round itself: eligible * candidates on one thread, at most
    // 1% of count / workers even with kernels twice as slow as the chosen.
    EXPECT_GE(shortest_timed_search(static_cast<int>(n), 4) / 4, 200 * uint64_t{n} * CHOICE_CANDIDATES);
}

}  // namespace

namespace {

// Which kernels a processor class may time and run, by what each row's
// objects are built for: a kernel built for instructions a class lacks
// must never be among its choices.
// A Zen 1 to 3 has SHA and AVX2 and no AVX-512; an emulated processor has
// no SHA, so no test of the whole program times kernels on such a view.
// Whether a processor runs what a row's objects were built for (the
// instruction set CMakeLists.txt builds them with, not the row's needs).
bool runs_built_for(const char* isa, const cpu_features& f) {
    const std::string level = isa;
    if (level == "baseline") return true;
    if (level == "sha") return f.shani;
    if (level == "v3") return f.x86_64_v3;
    if (level == "v4") return f.x86_64_v4;
    if (level == "v4+sha") return f.x86_64_v4 && f.shani;
    ADD_FAILURE() << "unknown instruction set " << level;
    return false;
}

struct eligibility_case {
    const char* processor;
    cpu_features cpu;
};
TEST(kernel_choice_rules, EachProcessorClassMayRunOnlyItsOwnKernels) {
    const std::vector<eligibility_case> cases = {
        {"SHA and AVX2, no AVX-512 (Zen 1 to 3)", ZEN3},
        {"SHA and AVX-512 (Zen 4 and 5)", ZEN5},
        {"AVX2 without SHA", NO_SHA_V3},
        {"AVX-512 without SHA", {false, true, true, false}},
        {"SHA without AVX2 (Goldmont)", SHA_NO_AVX2},
        {"baseline x86-64", BASELINE},
    };
    for (const eligibility_case& c : cases) {
        SCOPED_TRACE(c.processor);
        const sha256_impl_record rec = choose_impl(c.cpu);
        const unsigned kind = rec.compress == compress_shani ? SERVES_SHANI_RECORD : SERVES_PORTABLE_RECORD;
        std::vector<std::string> want;
        for (int i = 0; i < KERNEL_COUNT; ++i)
            if ((KERNEL_TABLE[i].serves & kind) != 0 && runs_built_for(KERNEL_TABLE[i].isa, c.cpu))
                want.push_back(KERNEL_TABLE[i].name);
        // Never one built for instructions the class lacks (no AVX-512
        // kernel on Zen 1 to 3), and every one it can run.
        EXPECT_EQ(eligible_kernels(rec, c.cpu), want);
        ASSERT_FALSE(want.empty());
        // And what the timing asks about is exactly those.
        fake_timer t{{}, {}};
        choose_kernel(rec, c.cpu, LONG, 1, t.timer());
        std::vector<std::string> timed = t.timed;
        std::sort(timed.begin(), timed.end());
        timed.erase(std::unique(timed.begin(), timed.end()), timed.end());
        std::sort(want.begin(), want.end());
        if (want.size() > 1) {
            EXPECT_EQ(timed, want);
        }
    }
}

}  // namespace
