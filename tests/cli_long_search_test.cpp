// Long searches end to end: the status line on a terminal and in logs, and
// interruption by SIGINT or SIGTERM with a report of how far the search got.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sha256/kernel_table.h"
#include "support/child_setup.h"
#include "support/reference.h"
#include "support/run_interactive.h"
#include "support/run_process.h"

namespace {

// A range of 172331969 nonces whose only hit is its last one: the first
// nonce from 5836369 on whose digest has 27 leading zero bits is 178168337.
// About four and a half seconds for one worker here, two and a half for two:
// well past the second after which the status line first appears.
const std::string PREFIX = "76656c6d6f7468206c6f6e6720736561726368";  // "velmoth long search"
const std::string TARGET = "0000001fffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
constexpr uint64_t START = 5836369;
constexpr uint64_t HIT = 178168337;
constexpr uint64_t COUNT = HIT - START + 1;
const std::string FOUND_LINE = "FOUND " + std::to_string(HIT) + "\n";

std::vector<std::string> fixture_args(int threads) {
    return {PREFIX, TARGET, std::to_string(START), std::to_string(COUNT), std::to_string(threads)};
}

TEST(long_search, FixtureHitIsReal) {
    const std::string text = "velmoth long search";
    const digest_bytes d = reference_candidate(std::vector<uint8_t>(text.begin(), text.end()), HIT);
    EXPECT_LE(to_hex(d), TARGET);
}

// Every redraw of the line, as the terminal received it.
std::vector<std::string> status_lines(const std::string& raw) {
    std::vector<std::string> lines;
    std::istringstream in(raw);
    std::string piece;
    while (std::getline(in, piece, '\r')) {
        const size_t erase = piece.find("\x1b[K");
        if (erase != std::string::npos && erase > 0) lines.push_back(piece.substr(0, erase));
    }
    return lines;
}

TEST(long_search, TerminalShowsTheStatusLineThenOnlyTheAnswer) {
    interactive_options o;
    o.on_terminal = true;
    const interactive_result r = run_interactive(fixture_args(1), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(render_terminal(r.out), std::vector<std::string>{FOUND_LINE.substr(0, FOUND_LINE.size() - 1)})
        << r.out;
    const std::vector<std::string> drawn = status_lines(r.out);
    ASSERT_FALSE(drawn.empty()) << r.out;
    for (const std::string& line : drawn) {
        EXPECT_LE(line.size(), 79u) << line;
        size_t at = 0;
        for (const char* field : {"/172.3M ", "% ", "/s elapsed ", " left ", " hit ~"}) {
            at = line.find(field, at);
            EXPECT_NE(at, std::string::npos) << field << " in " << line;
            if (at == std::string::npos) break;
        }
    }
}

struct progress_case {
    const char* label;
    const char* setting;  // VELMOTH_PROGRESS, or null for unset
    bool on_terminal;
    bool shown;
};

void PrintTo(const progress_case& c, std::ostream* os) { *os << c.label; }

class long_search_progress : public testing::TestWithParam<progress_case> {};

// Standard output is the same answer in every case; only standard error or
// the screen differ.
TEST_P(long_search_progress, SettingDecidesWhereTheStatusGoes) {
    const progress_case& c = GetParam();
    interactive_options o;
    o.on_terminal = c.on_terminal;
    if (c.setting != nullptr) o.env.push_back(std::string("VELMOTH_PROGRESS=") + c.setting);
    const interactive_result r = run_interactive(fixture_args(2), o);
    EXPECT_EQ(r.status, 0);
    if (c.on_terminal) {
        EXPECT_EQ(render_terminal(r.out), std::vector<std::string>{FOUND_LINE.substr(0, FOUND_LINE.size() - 1)});
        EXPECT_EQ(!status_lines(r.out).empty(), c.shown) << r.out;
        if (!c.shown) {
            EXPECT_EQ(r.out, "FOUND " + std::to_string(HIT) + "\r\n");
        }
        return;
    }
    EXPECT_EQ(r.out, FOUND_LINE);
    if (!c.shown) {
        EXPECT_EQ(r.err, "");
        return;
    }
    // Whole lines for a log: no carriage returns or escapes.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find_first_of("\r\x1b"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line)) EXPECT_EQ(line.rfind("velmoth: ", 0), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(table, long_search_progress,
                         testing::Values(progress_case{"file_unset", nullptr, false, false},
                                         progress_case{"file_off", "0", false, false},
                                         progress_case{"file_other_value", "yes", false, false},
                                         progress_case{"file_on", "1", false, true},
                                         progress_case{"terminal_off", "0", true, false},
                                         progress_case{"terminal_on", "1", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

struct stop_report {
    bool parsed = false;
    uint64_t covered = 0;
    std::vector<std::string> command;  // after "velmoth"
};

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// The report is one message: what was covered, then the command that goes
// on. Parsed, then printed again from the numbers, so that any other byte
// fails the match.
stop_report parse_report(const std::string& err) {
    stop_report report;
    const size_t first_end = err.find('\n');
    if (first_end == std::string::npos || err.back() != '\n') return report;
    const std::string first = err.substr(0, first_end + 1);
    const std::string second = err.substr(first_end + 1);
    if (second.find('\n') != second.size() - 1) return report;
    std::vector<std::string> command = words_of(second);
    if (command.size() != 6 || command[0] != "velmoth") return report;
    command.erase(command.begin());

    unsigned long long from = 0, to = 0, covered = 0, of = 0;
    if (first == "velmoth: interrupted before any nonce was tried; to go on, run:\n") {
        report.parsed = true;
    } else if (std::sscanf(first.c_str(), "velmoth: interrupted: no hit in nonces %llu to %llu (%llu of %llu tried)",
                           &from, &to, &covered, &of) == 4) {
        char again[256];
        std::snprintf(again, sizeof again,
                      "velmoth: interrupted: no hit in nonces %llu to %llu (%llu of %llu tried); to go on, run:\n",
                      from, to, covered, of);
        if (first != again) return report;
        report.parsed = true;
        report.covered = covered;
        EXPECT_EQ(from, START);
        EXPECT_EQ(to, START + covered - 1);
        EXPECT_EQ(of, COUNT);
    } else {
        return report;
    }
    report.command = command;
    return report;
}

// Checks an interrupted run and then runs the command it printed, which
// must find the range's only hit.
void expect_stopped_and_resumable(const interactive_result& r, int sig, int threads) {
    ASSERT_TRUE(r.signal_sent) << "the search ended before it could be interrupted: status " << r.status << ", out "
                               << r.out << ", err " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 128 + sig);
    const stop_report report = parse_report(r.err);
    ASSERT_TRUE(report.parsed) << r.err;
    EXPECT_LE(report.covered, HIT - START) << "claims the hit itself was tried";
    EXPECT_EQ(report.command[0], PREFIX);
    EXPECT_EQ(report.command[1], TARGET);
    EXPECT_EQ(report.command[2], std::to_string(START + report.covered));
    EXPECT_EQ(report.command[3], std::to_string(COUNT - report.covered));
    EXPECT_EQ(report.command[4], std::to_string(threads));
    const process_result resumed = run_velmoth(report.command);
    EXPECT_EQ(resumed.out, FOUND_LINE);
    EXPECT_EQ(resumed.status, 0);
}

class long_search_interrupt : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(long_search_interrupt, ReportsTheCoveredRangeAndDiesByTheSignal) {
    const auto [threads, sig] = GetParam();
    interactive_options o;
    o.signal = sig;
    // Soon after the start: 64 workers on eight fast cores finish the range
    // in about half a second, and on a busy machine one worker may get a
    // core to itself, finish its share and find the hit at the range's far
    // end (where helpers start) sooner still: a search that outran the
    // signal is run again with it sooner. A signal before any nonce was
    // tried is a report of its own, also checked.
    interactive_result r{};
    for (const double delay : {0.1, 0.03, 0.01, 0.0}) {
        o.signal_delay = delay;
        r = run_interactive(fixture_args(threads), o);
        if (r.out != FOUND_LINE) break;
    }
    expect_stopped_and_resumable(r, sig, threads);
}

INSTANTIATE_TEST_SUITE_P(table, long_search_interrupt,
                         testing::Values(std::pair{1, SIGINT}, std::pair{3, SIGINT}, std::pair{8, SIGINT},
                                         std::pair{64, SIGINT}, std::pair{2, SIGTERM}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "_workers_" +
                                    (info.param.second == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(long_search, SigintIgnoredAtStartStaysIgnored) {
    interactive_options o;
    o.sigint_ignored = true;
    o.signal = SIGINT;
    o.signal_delay = 0.3;
    const interactive_result r = run_interactive(fixture_args(2), o);
    EXPECT_TRUE(r.signal_sent);
    EXPECT_EQ(r.out, FOUND_LINE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// With no thread allowed to start, the calling thread searches every share
// in turn; an interrupt must still report only what was really tried.
TEST(long_search, InterruptWhileTheCallingThreadSearchesTheShares) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv and prlimit";
    std::string dir;
    const std::string exe = velmoth_copy_for_anyone(&dir);
    ASSERT_FALSE(exe.empty());

    interactive_options o;
    o.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=1"};
    o.executable = exe;
    o.signal = SIGINT;
    o.signal_delay = 0.3;
    const interactive_result r = run_interactive(fixture_args(4), o);
    std::filesystem::remove_all(dir);
    expect_stopped_and_resumable(r, SIGINT, 4);
}

// With VELMOTH_PROGRESS_REPORT, a supervising program reads the exact
// covered prefix every interval, before any answer: each report is exact in
// form, never claims more than the interrupt report then covers, and never
// goes back.
TEST(long_search, ProgressReportsGiveTheCoveredPrefix) {
    const uint64_t start = 1000;
    const std::string zero_target(64, '0');
    interactive_options o;
    o.env = {"VELMOTH_PROGRESS_REPORT=1"};
    o.signal = SIGINT;
    o.signal_delay = 2.6;
    const interactive_result r = run_interactive({PREFIX, zero_target, std::to_string(start), "1000000000000000", "2"}, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, "");

    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    ASSERT_GE(lines.size(), 4u) << r.err;  // two reports or more, then the two lines of the interrupt report
    const std::vector<std::string> resume = words_of(lines.back());
    ASSERT_EQ(resume.size(), 6u) << r.err;
    const uint64_t resumed_at = std::stoull(resume[3]);

    unsigned long long last_covered = 0, last_tried = 0;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        unsigned long long next = 0, covered = 0, tried = 0;
        char kernel[64] = {};
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "velmoth: progress next=%llu covered=%llu tried=%llu kernel=%63s", &next,
                              &covered, &tried, kernel),
                  4)
            << lines[i];
        char again[192];
        std::snprintf(again, sizeof again, "velmoth: progress next=%llu covered=%llu tried=%llu kernel=%s\n", next,
                      covered, tried, kernel);
        EXPECT_EQ(lines[i], again);
        // The kernel the search runs: one of the table's that runs here.
        const kernel_row* row = find_kernel(kernel);
        ASSERT_NE(row, nullptr) << lines[i];
        EXPECT_TRUE(row->runs_here()) << lines[i];
        EXPECT_EQ(next, start + covered);
        EXPECT_LE(covered, tried);
        EXPECT_GE(covered, last_covered);
        EXPECT_GE(tried, last_tried);
        EXPECT_LE(next, resumed_at);
        last_covered = covered;
        last_tried = tried;
    }
    EXPECT_GT(last_covered, 0u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("velmoth: interrupted: no hit in nonces ", 0), 0u) << r.err;
}

}  // namespace
