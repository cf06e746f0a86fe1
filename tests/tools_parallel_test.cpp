// velmoth-parallel end to end on local GNU parallel job slots.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/reference.h"
#include "support/run_interactive.h"
#include "support/run_process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;

const std::string TOOL = VELMOTH_PARALLEL_TOOL;
const std::string ALL_ZERO(64, '0');

bool have_parallel() { return std::system("command -v parallel >/dev/null 2>&1") == 0; }

std::string path_with(const std::string& dir) {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Runs the tool with the velmoth under test first on PATH.
process_result run_tool(const std::vector<std::string>& args, const std::string& velmoth_dir,
                        const std::vector<std::string>& env = {}) {
    process_options o;
    o.executable = TOOL;
    o.env = env;
    o.env.push_back(path_with(velmoth_dir));
    return run_velmoth(args, o);
}

const std::string VELMOTH_DIR = fs::path(VELMOTH_EXE).parent_path().string();

// What PATH holds; "" if it cannot be read (a process's /proc file may go
// while it is read).
std::string slurp_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}


class velmoth_parallel : public testing::Test {
protected:
    void SetUp() override {
        if (!have_parallel()) GTEST_SKIP() << "GNU parallel is not installed";
        // Run directories go to a TMPDIR of this test's own: tests that run
        // at once never see each other's.
        setenv("TMPDIR", temp_dir("tmp").c_str(), 1);
    }
    // Whatever a test asserted, its directories go.
    void TearDown() override {
        for (const std::string& dir : dirs_) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }

    // A fresh directory under /tmp, removed after the test.
    std::string temp_dir(const char* tag) {
        std::string dir = std::string("/tmp/velmoth-") + tag + "-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) return "";
        dirs_.push_back(dir);
        return dir;
    }

    // A directory holding the stand-in velmoth FIXTURE (a file of the
    // tests' fixtures directory) as `velmoth`, and beside it the files it
    // reads, name => content.
    std::string stand_in_dir(const char* tag, const std::string& fixture,
                             const std::map<std::string, std::string>& files = {}) {
        const std::string dir = temp_dir(tag);
        if (dir.empty() || !install_stand_in(dir, fixture, files)) return "";
        return dir;
    }

    // A directory holding a velmoth that fails for the shard starting at
    // fail_start and otherwise runs the real one.
    std::string failing_velmoth_dir(const std::string& fail_start) {
        return stand_in_dir("fake", "velmoth-failing", {{"fail-start", fail_start}});
    }

    // A directory holding a copy of velmoth of its own, so that what is
    // left running can be told apart.
    std::string own_velmoth_dir(const char* tag) {
        const std::string dir = temp_dir(tag);
        if (dir.empty()) return dir;
        const std::string copy = dir + "/velmoth";
        fs::copy_file(VELMOTH_EXE, copy);
        chmod(copy.c_str(), 0755);
        return dir;
    }

    // A directory holding a velmoth that appends "START COUNT" to its log
    // and answers NONE at once.
    std::string logging_velmoth_dir(const char* tag) { return stand_in_dir(tag, "velmoth-logging"); }

    // A directory holding a velmoth that waits SECONDS, logs its START to
    // the file "asked" there, and runs the real one.
    std::string delayed_velmoth_dir(const char* tag, const char* seconds) {
        return stand_in_dir(tag, "velmoth-delayed", {{"delay", seconds}});
    }

private:
    std::vector<std::string> dirs_;
};

// How many processes run this executable.
int copies_running(const fs::path& exe) {
    int n = 0;
    for (const auto& p : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(p.path() / "exe", ec) == exe && !ec) ++n;
    }
    return n;
}

// The same, after giving them up to ten seconds to end.
int copies_left_running(const fs::path& exe) {
    for (int i = 0; i < 100 && copies_running(exe) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return copies_running(exe);
}

// The only hit of a 101-nonce range, placed at each end and on both sides of
// shard boundaries (101 over 7 shards: 15, 15, 15, 14, 14, 14, 14), must be
// found: a split that dropped or doubled a nonce would miss it at one of them.
TEST_F(velmoth_parallel, FindsTheOnlyHitWhereverItFallsInUnevenShards) {
    const std::vector<uint8_t> prefix = {'s', 'h', 'a', 'r', 'd'};
    const uint64_t window = 1000;
    uint64_t lowest = window + 100;
    digest_bytes lowest_digest = reference_candidate(prefix, lowest);
    for (uint64_t n = window + 101; n < window + 200; ++n) {
        const digest_bytes d = reference_candidate(prefix, n);
        if (d < lowest_digest) lowest_digest = d, lowest = n;
    }
    // Below every other digest within 100 of it, so it is the only hit.
    for (uint64_t n = lowest - 100; n <= lowest + 100; ++n) {
        if (n == lowest) continue;
        ASSERT_LT(lowest_digest, reference_candidate(prefix, n)) << n;
    }

    for (uint64_t position : {0, 14, 15, 44, 45, 100}) {
        const process_result r =
            run_tool({"7368617264", to_hex(lowest_digest), std::to_string(lowest - position), "101", "7", "-j", "7"},
                     VELMOTH_DIR);
        EXPECT_EQ(r.out, "FOUND " + std::to_string(lowest) + "\n") << "position " << position << ": " << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

// Shards that cross 2^64 - 1 continue at 0, as velmoth itself does.
TEST_F(velmoth_parallel, ShardsWrapPastTheLargestNonce) {
    const std::vector<uint8_t> prefix = {'w', 'r', 'a', 'p'};
    const uint64_t start = UINT64_MAX - 39;  // 2^64 - 40: 40 nonces before the wrap, 61 after
    std::vector<digest_bytes> d;
    for (uint64_t i = 0; i < 101; ++i) d.push_back(reference_candidate(prefix, start + i));
    for (uint64_t position : {39, 40, 100}) {
        // A target equal to this nonce's digest: the answer is the first
        // nonce of its shard that meets it, so check against every shard.
        const process_result r =
            run_tool({"77726170", to_hex(d[position]), std::to_string(start), "101", "4", "-j", "4"}, VELMOTH_DIR);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out;
        const uint64_t nonce = std::stoull(r.out.substr(6));
        const uint64_t offset = nonce - start;  // modulo 2^64
        ASSERT_LT(offset, 101u) << nonce;
        EXPECT_LE(d[offset], d[position]) << nonce;
    }
}

// The only hit of the range lies in a shard that starts after the wrap, not
// in the shard that crosses it: every later shard's START must be reduced
// modulo 2^64 (unreduced, velmoth would read it as 2^64 - 1).
TEST_F(velmoth_parallel, FindsTheOnlyHitInAShardAfterTheWrap) {
    const uint64_t start = UINT64_MAX - 99;  // 1000 nonces over 10 shards: the second starts at 0
    std::vector<uint8_t> prefix;
    digest_bytes lowest{};
    uint64_t lowest_at = 0;
    for (uint32_t seed = 0;; ++seed) {
        prefix = test_bytes(6, 50 + seed);
        lowest = reference_candidate(prefix, start);
        lowest_at = 0;
        for (uint64_t i = 1; i < 1000; ++i) {
            const digest_bytes d = reference_candidate(prefix, start + i);
            if (d < lowest) lowest = d, lowest_at = i;
        }
        if (lowest_at >= 300) break;  // in the fourth shard or later
    }
    const process_result r = run_tool(
        {to_hex(prefix.data(), prefix.size()), to_hex(lowest), std::to_string(start), "1000", "10", "-j", "4"},
        VELMOTH_DIR);
    EXPECT_EQ(r.out, "FOUND " + std::to_string(start + lowest_at) + "\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

// State made for other arguments is refused and left as it was.
TEST_F(velmoth_parallel, StateOfAnotherSearchIsRefusedAndLeftAlone) {
    const std::string state = temp_dir("state") + "/s";
    const process_result first = run_tool({"--state", state, "00", ALL_ZERO, "0", "3000", "3"}, VELMOTH_DIR);
    ASSERT_EQ(first.out, "NONE\n") << first.err;
    const std::string search = slurp_file(state + "/search"), answers = slurp_file(state + "/answers");
    for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
             {"01", ALL_ZERO, "0", "3000", "3"}, {"00", ALL_ZERO, "1", "3000", "3"},
             {"00", ALL_ZERO, "0", "3001", "3"}, {"00", ALL_ZERO, "0", "3000", "4"},
             {"00", "1" + ALL_ZERO.substr(1), "0", "3000", "3"}}) {
        std::vector<std::string> args = {"--state", state};
        args.insert(args.end(), other.begin(), other.end());
        const process_result r = run_tool(args, VELMOTH_DIR);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("holds the state of another search"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp_file(state + "/search"), search);
    EXPECT_EQ(slurp_file(state + "/answers"), answers);

    // The same search with its hex digits in the other case is this one.
    const std::string upper_target = "ABCDEF" + ALL_ZERO.substr(6), lower_target = "abcdef" + ALL_ZERO.substr(6);
    const std::string bin = logging_velmoth_dir("case");
    const std::string other = temp_dir("state") + "/s";
    ASSERT_EQ(run_tool({"--state", other, "aB", lower_target, "0", "3000", "3"}, bin).out, "NONE\n");
    const process_result again = run_tool({"--state", other, "Ab", upper_target, "0", "3000", "3"}, bin);
    EXPECT_EQ(again.out, "NONE\n") << again.err;
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(slurp_file(bin + "/log").size(), std::string("0 1000\n1000 1000\n2000 1000\n").size())
        << "the second run searched again";
}

// A second run on a state directory in use is refused at once and changes
// nothing; the first goes on to its answer, each shard recorded once.
TEST_F(velmoth_parallel, SecondRunOnABusyStateIsRefused) {
    const std::string dir = temp_dir("state"), state = dir + "/s";
    const std::string bin = delayed_velmoth_dir("bin", "5");
    const std::vector<std::string> args = {"--state", state, "00", ALL_ZERO, "0", "3000", "3", "-j", "3"};
    FILE* first = popen(("PATH=" + bin + ":/usr/bin:/bin " + TOOL + " --state " + state + " 00 " + ALL_ZERO +
                         " 0 3000 3 -j 3 2>/dev/null")
                            .c_str(),
                        "r");
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 100 && !fs::exists(state + "/answers"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::string search_before = slurp_file(state + "/search"), answers_before = slurp_file(state + "/answers");
    const auto t0 = std::chrono::steady_clock::now();
    const process_result second = run_tool(args, bin);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string search_after = slurp_file(state + "/search"), answers_after = slurp_file(state + "/answers");
    std::string first_out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, first) != nullptr) first_out += buf;
    const int first_status = pclose(first);

    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "velmoth-parallel: " + state +
                              " is in use by another velmoth-parallel run; wait for it to end, or stop it\n");
    EXPECT_LT(seconds, 4.0);
    EXPECT_EQ(search_after, search_before);
    EXPECT_EQ(answers_after, answers_before);
    EXPECT_EQ(first_out, "NONE\n");
    EXPECT_EQ(first_status, 0);
    std::istringstream records(slurp_file(state + "/answers"));
    std::set<std::string> shards;
    std::string line;
    int count = 0;
    for (; std::getline(records, line); ++count) shards.insert(line.substr(0, line.find(' ', 5)));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(shards.size(), 3u);
}

// The status line of the whole search, by velmoth's rules: with
// VELMOTH_PROGRESS=1 and standard error a file, whole lines of its own and
// none from the jobs' velmoths; unset, nothing. Each shard here takes half a
// second, so the search outlasts the first second.
TEST_F(velmoth_parallel, ProgressLinesForALogOnlyWhenAskedFor) {
    const std::string bin = delayed_velmoth_dir("slow", "0.5");
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "4000", "4"};
    const process_result quiet = run_tool(args, bin);
    EXPECT_EQ(quiet.out, "NONE\n");
    EXPECT_EQ(quiet.err, "");
    const process_result logged = run_tool(args, bin, {"VELMOTH_PROGRESS=1"});
    EXPECT_EQ(logged.out, "NONE\n");
    EXPECT_EQ(logged.status, 0);
    ASSERT_FALSE(logged.err.empty());
    EXPECT_EQ(logged.err.find_first_of("\r\x1b"), std::string::npos) << logged.err;
    std::istringstream lines(logged.err);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("velmoth-parallel: ", 0), 0u) << line;
        EXPECT_NE(line.find(" shards "), std::string::npos) << line;
    }
}

TEST_F(velmoth_parallel, NoneOnlyWhenEveryShardSaysNone) {
    const process_result r = run_tool({"00", ALL_ZERO, "0", "5003", "5", "-j", "5"}, VELMOTH_DIR);
    EXPECT_EQ(r.out, "NONE\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(velmoth_parallel, AFailedShardIsNeverReportedAsNone) {
    // 3000 over 3 shards: 0, 1000 and 2000; the one at 1000 fails.
    const std::string dir = failing_velmoth_dir("1000");
    ASSERT_FALSE(dir.empty());
    const process_result r = run_tool({"00", ALL_ZERO, "0", "3000", "3", "-j", "3"}, dir);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velmoth-parallel: shard 1 (START 1000 COUNT 1000) was lost: velmoth exited with status 2"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("shard 0"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("shard 2"), std::string::npos) << r.err;
}

// No velmoth on the PATH of local jobs: a failure, said before any job
// runs, not as every shard lost.
TEST_F(velmoth_parallel, MissingVelmothIsAFailure) {
    process_options o;
    o.executable = TOOL;
    o.env = {"PATH=/usr/bin:/bin"};
    if (access("/usr/bin/velmoth", X_OK) == 0 || access("/bin/velmoth", X_OK) == 0)
        GTEST_SKIP() << "a velmoth is installed in /usr/bin";
    const process_result r = run_velmoth({"00", ALL_ZERO, "0", "100", "2"}, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmoth-parallel: velmoth not found on the PATH here, where the jobs run: install it, or add "
                     "its directory to the PATH; nothing was run\n");
}

TEST_F(velmoth_parallel, AHitBesideAFailedShardIsStillFound) {
    const std::string dir = failing_velmoth_dir("1000");
    ASSERT_FALSE(dir.empty());
    // One thread per job, so that each working shard's answer is its START.
    const process_result r =
        run_tool({"00", std::string(64, 'f'), "0", "3000", "3", "-j", "3"}, dir, {"VELMOTH_PARALLEL_THREADS=1"});
    EXPECT_TRUE(r.out == "FOUND 0\n" || r.out == "FOUND 2000\n") << r.out;
    EXPECT_EQ(r.status, 0);
}

// 76656c6d6f7468 is "velmoth"; with nonce 2620223757 its digest starts with
// 32 zero bits, so under a target of that digest the other shards of a range
// of 2^42 would search for hours. The first FOUND must stop them.
TEST_F(velmoth_parallel, AHitStopsTheOtherShards) {
    const uint64_t nonce = 2620223757;
    const digest_bytes d = reference_candidate({'v', 'e', 'l', 'm', 'o', 't', 'h'}, nonce);
    ASSERT_EQ(d[0] | d[1] | d[2] | d[3], 0) << to_hex(d);

    // A copy of velmoth of its own, so that what is left running can be told apart.
    const std::string dir = own_velmoth_dir("stop");
    ASSERT_FALSE(dir.empty());
    const process_result r =
        run_tool({"76656c6d6f7468", to_hex(d), std::to_string(nonce - 3), "4398046511104", "4", "-j", "4"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out;
    const uint64_t found = std::stoull(r.out.substr(6));
    EXPECT_LE(reference_candidate({'v', 'e', 'l', 'm', 'o', 't', 'h'}, found), d);

    // No velmoth of this copy may outlive the answer.
    EXPECT_EQ(copies_running(dir + "/velmoth"), 0);
}

// Four shards that each outlast the stop, two running at a time, stopped
// after a few seconds: by SIGINT (velmoth-parallel stops its jobs, which
// report how far they got) and by SIGKILL (the jobs stop as their
// supervisor is gone, and what was recorded up to then is kept). On a
// terminal the status line counted nonces before any shard ended. The same
// command then searches each running shard from its recorded prefix to its
// end and each other shard whole: never a nonce before the prefix, never a
// gap, less than the whole range in all.
TEST_F(velmoth_parallel, AStopKeepsTheCoveredPartOfRunningShards) {
    const uint64_t shard_count = 1000000000, shards = 4;
    for (const int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string state = temp_dir("state") + "/s";
        const std::vector<std::string> args = {"--state", state, "00", ALL_ZERO, "0",
                                               std::to_string(shard_count * shards), std::to_string(shards), "-j", "2"};
        const std::string bin = own_velmoth_dir("run");
        interactive_options o;
        o.executable = TOOL;
        o.env = {path_with(bin), "VELMOTH_PARALLEL_THREADS=1"};
        o.on_terminal = true;
        o.signal = sig;
        // Once both running shards' progress is on disk twice (so the status
        // line has been drawn since the first), however long that takes.
        o.signal_when = [&state] {
            const std::string records = slurp_file(state + "/answers");
            const auto times = [&records](const std::string& what) {
                size_t n = 0;
                for (size_t at = records.find(what); at != std::string::npos; at = records.find(what, at + 1)) ++n;
                return n;
            };
            return times("covered 0 ") >= 2 && times("covered 1 ") >= 2;
        };
        const interactive_result first = run_interactive(args, o);
        ASSERT_TRUE(first.signal_sent);
        EXPECT_EQ(first.status, 128 + sig) << first.out;
        EXPECT_EQ(copies_left_running(bin + "/velmoth"), 0) << "a velmoth of the stopped run is still running";

        // Live counts: a drawing of the status line (each begins with a
        // carriage return) with no shard answered yet and nonces covered.
        bool counted = false;
        std::istringstream drawings(first.out);
        for (std::string line; std::getline(drawings, line, '\r');) {
            if (line.rfind("0/4 shards ", 0) == 0 && line.rfind("0/4 shards 0/", 0) != 0 &&
                line.find(" 0/s ") == std::string::npos)
                counted = true;
        }
        EXPECT_TRUE(counted) << first.out;
        if (sig == SIGINT) {
            EXPECT_NE(first.out.find("velmoth-parallel: interrupted: 0 of 4 shards answered NONE, 2 partly searched ("),
                      std::string::npos)
                << first.out;
        }

        // The covered prefixes recorded, by shard.
        std::map<uint64_t, uint64_t> covered;
        {
            std::istringstream records(slurp_file(state + "/answers"));
            std::string kind, sum;
            uint64_t shard = 0, n = 0;
            while (records >> kind >> shard >> n >> sum) {
                ASSERT_EQ(kind, "covered");
                covered[shard] = std::max(covered[shard], n);
            }
        }
        ASSERT_EQ(covered.size(), 2u) << slurp_file(state + "/answers");
        EXPECT_GT(covered[0], 0u);
        EXPECT_GT(covered[1], 0u);

        const std::string again = logging_velmoth_dir("again");
        const process_result second = run_tool(args, again);
        EXPECT_EQ(second.out, "NONE\n") << second.err;
        EXPECT_EQ(second.status, 0);
        std::map<uint64_t, uint64_t> runs;  // START => COUNT
        std::istringstream log(slurp_file(again + "/log"));
        uint64_t start = 0, count = 0, searched = 0;
        while (log >> start >> count) runs[start] = count, searched += count;
        ASSERT_EQ(runs.size(), shards) << slurp_file(again + "/log");
        for (uint64_t i = 0; i < shards; ++i) {
            const uint64_t from = i * shard_count + covered[i];
            ASSERT_EQ(runs.count(from), 1u) << "shard " << i << " rerun from " << from;
            EXPECT_EQ(from + runs[from], (i + 1) * shard_count) << "shard " << i << " rerun to its end";
        }
        EXPECT_LT(searched, shard_count * shards);
    }
}

// Tiny shards run several to a job; when one of them fails, the retry of
// that job runs only the shard that failed, not those that answered.
TEST_F(velmoth_parallel, ARetryOfTinyShardsRunsOnlyTheFailedOne) {
    const std::string dir = stand_in_dir("flaky", "velmoth-failing-once", {{"fail-start", "3000"}});
    ASSERT_FALSE(dir.empty());
    const process_result r = run_tool({"00", ALL_ZERO, "0", "8000", "8"}, dir);
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    std::map<std::string, int> runs;
    std::istringstream log(slurp_file(dir + "/log"));
    for (std::string start; log >> start;) ++runs[start];
    const std::map<std::string, int> want = {{"0", 1},    {"1000", 1}, {"2000", 1}, {"3000", 2},
                                             {"4000", 1}, {"5000", 1}, {"6000", 1}, {"7000", 1}};
    EXPECT_EQ(runs, want);
}

}  // namespace

namespace {

// The run directories velmoth-parallel has in TMP.
std::vector<std::string> run_dirs_in(const std::string& tmp) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("velmoth-parallel-", 0) == 0) found.push_back(e.path().filename());
    return found;
}

// A stand-in for ssh in DIR (tests/fixtures/ssh-fake-hosts says what each
// host does); the path to give --ssh.
std::string fake_ssh(const std::string& dir) {
    EXPECT_TRUE(install_stand_in(dir, "ssh-fake-hosts", {}, "sshd"));
    return dir + "/sshd";
}

}  // namespace

// The processes whose command line holds WORD as one of its arguments:
// "pid: command line" each.
std::vector<std::string> processes_with_argument(const std::string& word) {
    std::vector<std::string> found;
    for (const auto& p : fs::directory_iterator("/proc")) {
        std::string cmdline = slurp_file(p.path() / "cmdline");
        for (size_t at = 0; at < cmdline.size();) {
            const size_t end = cmdline.find('\0', at);
            if (cmdline.compare(at, (end == std::string::npos ? cmdline.size() : end) - at, word) == 0) {
                std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
                found.push_back(p.path().filename().string() + ": " + cmdline.substr(0, 200));
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

// A test killed outright (a timeout, a Ctrl-C of the suite) leaves nothing
// of what it started running: here a process standing in for the test runs
// a long search and is killed with SIGKILL.
TEST_F(velmoth_parallel, NothingOutlivesAKilledTest) {
    const std::string bin = own_velmoth_dir("killed-test");
    const std::string start = "7770000" + std::to_string(getpid() % 1000);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        run_tool({"00", ALL_ZERO, start, "4000000000", "2", "-j", "2"}, bin, {"VELMOTH_PARALLEL_THREADS=1"});
        _exit(0);
    }
    for (int i = 0; i < 400 && copies_running(bin + "/velmoth") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int searching = copies_running(bin + "/velmoth");
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    EXPECT_EQ(searching, 2);
    EXPECT_EQ(copies_left_running(bin + "/velmoth"), 0);
    for (int i = 0; i < 100 && !processes_with_argument(start).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(processes_with_argument(start), std::vector<std::string>{}) << "velmoth-parallel or parallel still runs";
}

// A run killed outright leaves its run directory; the next run removes it,
// and leaves alone that of a run that still lives.
TEST_F(velmoth_parallel, TheNextRunRemovesWhatAKilledRunLeft) {
    const std::string tmp = temp_dir("tmpdir");
    const std::string bin = own_velmoth_dir("killed");
    interactive_options o;
    o.executable = TOOL;
    o.env = {path_with(bin), "TMPDIR=" + tmp, "VELMOTH_PARALLEL_THREADS=1"};
    o.signal = SIGKILL;
    o.signal_when = [&tmp] {
        for (const std::string& d : run_dirs_in(tmp))
            if (fs::exists(tmp + "/" + d + "/lock")) return true;
        return false;
    };
    const interactive_result killed = run_interactive({"00", ALL_ZERO, "0", "4000000000", "2", "-j", "2"}, o);
    ASSERT_TRUE(killed.signal_sent);
    EXPECT_EQ(copies_left_running(bin + "/velmoth"), 0);
    ASSERT_EQ(run_dirs_in(tmp).size(), 1u);

    const std::string killed_dir = run_dirs_in(tmp)[0];

    // One of a run that lives: a real run, searching until the next run is over.
    std::atomic<bool> next_done{false};
    interactive_result live{};
    std::thread first([&] {
        interactive_options lo = o;
        lo.signal = SIGINT;
        lo.signal_when = [&] { return next_done.load(); };
        live = run_interactive({"00", ALL_ZERO, "0", "4000000000", "2", "-j", "2"}, lo);
    });
    std::string live_dir;
    for (int i = 0; i < 200 && live_dir.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const std::string& d : run_dirs_in(tmp))
            if (d != killed_dir && fs::exists(tmp + "/" + d + "/lock")) live_dir = d;
    }
    const process_result next = run_tool({"00", ALL_ZERO, "0", "1000", "2"}, VELMOTH_DIR, {"TMPDIR=" + tmp});
    const std::vector<std::string> left = run_dirs_in(tmp);
    next_done = true;
    first.join();
    EXPECT_EQ(next.out, "NONE\n") << next.err;
    ASSERT_FALSE(live_dir.empty()) << "the live run's directory never appeared";
    EXPECT_EQ(left, std::vector<std::string>{live_dir}) << "the killed run's directory stayed, or the live one's went";
    EXPECT_EQ(live.status, 128 + SIGINT) << live.err;
    EXPECT_TRUE(run_dirs_in(tmp).empty()) << "the live run did not remove its own directory";
}

// After a stop, each running shard's recorded covered prefix is exactly what
// its velmoth's interrupt report said it had searched. (The velmoth here
// keeps its standard error in a file, passed on when it ends.)
TEST_F(velmoth_parallel, AStopRecordsWhatVelmothsInterruptReportSays) {
    const std::string bin = stand_in_dir("report", "velmoth-stderr-at-end"), state = temp_dir("state") + "/s";
    ASSERT_FALSE(bin.empty());
    constexpr uint64_t each = 2000000000;
    interactive_options o;
    o.executable = TOOL;
    o.env = {path_with(bin), "VELMOTH_PARALLEL_THREADS=1"};
    o.signal = SIGINT;
    o.signal_when = [&bin] {
        return slurp_file(bin + "/err.0").find("velmoth: progress") != std::string::npos &&
               slurp_file(bin + "/err." + std::to_string(each)).find("velmoth: progress") != std::string::npos;
    };
    const interactive_result r =
        run_interactive({"--state", state, "00", ALL_ZERO, "0", std::to_string(2 * each), "2", "-j", "2"}, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;

    std::map<uint64_t, uint64_t> recorded;
    std::istringstream records(slurp_file(state + "/answers"));
    std::string kind, sum;
    for (uint64_t shard = 0, n = 0; records >> kind >> shard >> n >> sum;) recorded[shard] = std::max(recorded[shard], n);
    for (uint64_t shard : {0, 1}) {
        const std::string err = slurp_file(bin + "/err." + std::to_string(shard * each));
        const std::string words = "velmoth: interrupted: no hit in nonces " + std::to_string(shard * each) + " to ";
        const size_t at = err.find(words);
        ASSERT_NE(at, std::string::npos) << err;
        const uint64_t last = std::stoull(err.substr(at + words.size()));
        EXPECT_EQ(recorded[shard], last - shard * each + 1) << "shard " << shard << ": " << err;
    }
}

// A state directory whose path holds spaces, quotes, ';', '$' and glob
// characters works like any other, and its rerun reads what it holds.
TEST_F(velmoth_parallel, AStatePathOfAnyBytesWorks) {
    const std::string state = temp_dir("odd") + "/x y'\";$HOME*[a]?/s";
    fs::create_directories(fs::path(state).parent_path());
    const std::string bin = logging_velmoth_dir("odd-bin");
    const std::vector<std::string> args = {"--state", state, "00", ALL_ZERO, "0", "3000", "3"};
    const process_result first = run_tool(args, bin);
    EXPECT_EQ(first.out, "NONE\n") << first.err;
    EXPECT_EQ(first.status, 0);
    const std::string searched = slurp_file(bin + "/log");
    const process_result again = run_tool(args, bin);
    EXPECT_EQ(again.out, "NONE\n") << again.err;
    EXPECT_EQ(slurp_file(bin + "/log"), searched) << "the rerun searched again";
}

// A remote command that ends with status 0 and no answer is a failed run:
// its shard goes to another host; where no host answers, the shard is lost
// with the reason that is known. "broken" answers nothing at all, so the
// check before its first job finds it; "hollow" answers that check, and
// nothing to its jobs.
TEST_F(velmoth_parallel, ARemoteCommandThatAnswersNothingIsAFailure) {
    const std::string dir = temp_dir("ssh");
    const std::string ssh = fake_ssh(dir);
    for (const char* bad : {"broken", "hollow"}) {
        const process_result good =
            run_tool({"--ssh", ssh, "00", ALL_ZERO, "0", "3000", "3", "-S", std::string(bad) + ",good"}, VELMOTH_DIR,
                     {"VELMOTH_PARALLEL_THREADS=1"});
        EXPECT_EQ(good.out, "NONE\n") << good.err;
        EXPECT_EQ(good.status, 0);
    }

    const struct {
        std::string host, reason;
    } cases[] = {
        {"broken", "no answer from broken when asked for its velmoth (the remote command ended with status 0 and said "
                   "nothing)"},
        {"hollow", "no answer from velmoth on hollow (the remote command ended with status 0 and said nothing)"},
    };
    for (const auto& c : cases) {
        const process_result none = run_tool({"--ssh", ssh, "00", ALL_ZERO, "0", "2000", "2", "-S", c.host},
                                             VELMOTH_DIR, {"VELMOTH_PARALLEL_THREADS=1"});
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.status, 1);
        EXPECT_NE(none.err.find("velmoth-parallel: shard 0 (START 0 COUNT 1000) was lost after 3 tries, all on " +
                                c.host + ": " + c.reason + "\n"),
                  std::string::npos)
            << none.err;
        EXPECT_NE(none.err.find("velmoth-parallel: shard 1 (START 1000 COUNT 1000) was lost after 3 tries"),
                  std::string::npos)
            << none.err;
    }
}

// A state directory on a filesystem that is full at the start, or fills up
// mid-run, or GNU parallel's own files cannot be written: a message that
// says what failed and why, status 1, the jobs stopped, what was recorded
// kept and read by the next run. On a small tmpfs of its own, mounted in a
// mount namespace of the test's own.
TEST_F(velmoth_parallel, AFullFilesystemEndsTheSearchAndSaysSo) {
    if (geteuid() != 0 || std::system("command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare to mount a small filesystem";
    const std::string dir = temp_dir("full");
    const std::string bin = own_velmoth_dir("full-bin");
    fs::create_directory(dir + "/mnt");
    const std::string script = dir + "/run.sh";
    std::ofstream(script)
        << "m=$1 out=$2 tool=$3\n"
        << "mount -t tmpfs -o size=256k tmpfs \"$m\" || exit 99\n"
        << "mkdir \"$m/tmp\"\n"
        // Full from the start.
        << "head -c 1048576 /dev/zero >\"$m/fill\" 2>/dev/null\n"
        << "\"$tool\" --state \"$m/s\" 00 " << ALL_ZERO << " 0 2000 2 >\"$out/start.out\" 2>\"$out/start.err\"\n"
        << "echo $? >\"$out/start.status\"\n"
        // The same for the run's own directory, in a full TMPDIR.
        << "TMPDIR=\"$m/tmp\" \"$tool\" 00 " << ALL_ZERO << " 0 2000 2 >\"$out/tmpdir.out\" 2>\"$out/tmpdir.err\"\n"
        << "echo $? >\"$out/tmpdir.status\"\n"
        // And for GNU parallel's own buffer files alone (its --tmpdir).
        << "\"$tool\" --state \"$out/p\" 00 " << ALL_ZERO << " 0 2000 2 --tmpdir \"$m/tmp\" >\"$out/buffer.out\" "
        << "2>\"$out/buffer.err\"\n"
        << "echo $? >\"$out/buffer.status\"\n"
        << "rm -f \"$m/fill\"\n"
        // Filling up once both shards have recorded how far they got.
        << "timeout -s KILL 30 \"$tool\" --state \"$m/t\" 00 " << ALL_ZERO
        << " 0 4000000000 2 -j 2 >\"$out/mid.out\" 2>\"$out/mid.err\" &\n"
        << "t=$!\n"
        << "for i in $(seq 300); do\n"
        << "  grep -q '^covered 0 ' \"$m/t/answers\" 2>/dev/null && grep -q '^covered 1 ' \"$m/t/answers\" && break\n"
        << "  sleep 0.1\n"
        << "done\n"
        << "cp \"$m/t/answers\" \"$out/before\"\n"
        // A line that is no record takes the answers file to just short of
        // its page's end, so that the next record needs a page that is not there.
        << "size=$(stat -c %s \"$m/t/answers\"); pad=$(( 4096 - size % 4096 - 12 ))\n"
        << "[ $pad -lt 2 ] && pad=$((pad + 4096))\n"
        << "{ head -c $pad /dev/zero | tr '\\0' x; echo; } >>\"$m/t/answers\"\n"
        << "head -c 1048576 /dev/zero >\"$m/fill\" 2>/dev/null\n"
        << "wait $t; echo $? >\"$out/mid.status\"\n"
        << "cp \"$m/t/answers\" \"$out/after\"\n"
        << "rm -f \"$m/fill\"\n"
        << "PATH=\"$LOGGING:$PATH\" \"$tool\" --state \"$m/t\" 00 " << ALL_ZERO
        << " 0 4000000000 2 -j 2 >\"$out/rerun.out\" 2>\"$out/rerun.err\"\n"
        << "umount \"$m\"\n";
    const std::string logging = logging_velmoth_dir("full-log");
    const std::string cmd = "env " + path_with(bin) + " VELMOTH_PARALLEL_THREADS=1 LOGGING='" + logging +
                            "' unshare -m --propagation private sh '" + script + "' '" + dir + "/mnt' '" + dir +
                            "' '" + TOOL + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    EXPECT_EQ(slurp_file(dir + "/start.out"), "");
    EXPECT_EQ(slurp_file(dir + "/start.status"), "1\n") << slurp_file(dir + "/start.err");
    EXPECT_EQ(slurp_file(dir + "/start.err").rfind("velmoth-parallel: cannot write " + dir + "/mnt/s/", 0), 0u)
        << slurp_file(dir + "/start.err");
    EXPECT_NE(slurp_file(dir + "/start.err").find(": No space left on device"), std::string::npos);

    const std::string tmpdir_err = slurp_file(dir + "/tmpdir.err");
    EXPECT_EQ(slurp_file(dir + "/tmpdir.out"), "");
    EXPECT_EQ(slurp_file(dir + "/tmpdir.status"), "1\n") << tmpdir_err;
    EXPECT_EQ(tmpdir_err.rfind("velmoth-parallel: ", 0), 0u) << tmpdir_err;
    EXPECT_NE(tmpdir_err.find(dir + "/mnt/tmp"), std::string::npos) << tmpdir_err;
    EXPECT_NE(tmpdir_err.find("No space left on device\n"), std::string::npos) << tmpdir_err;
    EXPECT_EQ(tmpdir_err.find(".pm line"), std::string::npos) << tmpdir_err;
    EXPECT_EQ(std::count(tmpdir_err.begin(), tmpdir_err.end(), '\n'), 1) << tmpdir_err;

    // Not a usage error, and the state stays for the next run.
    const std::string buffer_err = slurp_file(dir + "/buffer.err");
    EXPECT_EQ(slurp_file(dir + "/buffer.out"), "");
    EXPECT_EQ(slurp_file(dir + "/buffer.status"), "1\n") << buffer_err;
    EXPECT_NE(buffer_err.find("parallel: Error: Cannot append to buffer file in " + dir + "/mnt/tmp"), std::string::npos)
        << buffer_err;
    EXPECT_NE(buffer_err.find("velmoth-parallel: GNU parallel could not write its files (it says why above)"),
              std::string::npos)
        << buffer_err;
    EXPECT_TRUE(fs::exists(dir + "/p/answers")) << "the state directory was removed";

    EXPECT_EQ(slurp_file(dir + "/mid.out"), "");
    EXPECT_EQ(slurp_file(dir + "/mid.status"), "1\n") << slurp_file(dir + "/mid.err");
    EXPECT_NE(slurp_file(dir + "/mid.err").find("velmoth-parallel: cannot write " + dir +
                                                "/mnt/t/answers: No space left on device; the search was stopped"),
              std::string::npos)
        << slurp_file(dir + "/mid.err");
    EXPECT_EQ(copies_left_running(bin + "/velmoth"), 0);
    const std::string before = slurp_file(dir + "/before"), after = slurp_file(dir + "/after");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after.substr(0, before.size()), before) << "records were lost";

    EXPECT_EQ(slurp_file(dir + "/rerun.out"), "NONE\n") << slurp_file(dir + "/rerun.err");
    std::istringstream log(slurp_file(logging + "/log"));
    uint64_t start = 0, count = 0, searched = 0;
    while (log >> start >> count) searched += count;
    EXPECT_LT(searched, 4000000000u) << "the rerun did not go on from the records";
}

// Ten thousand tiny shards on two local slots: jobs of over a thousand
// shards each (whose lists would be too long for a command line), every
// shard answered exactly once and recorded once.
TEST_F(velmoth_parallel, TenThousandTinyShardsAnswerEachOnce) {
    const uint64_t n = 10000;
    const std::string bin = logging_velmoth_dir("many");
    const std::string state = temp_dir("many-state") + "/s";
    const process_result r =
        run_tool({"--state", state, "00", ALL_ZERO, "0", std::to_string(10 * n), std::to_string(n), "-j", "2"}, bin,
                 {"VELMOTH_TEST_LOG=" + bin + "/log"});  // the stand-in's log named, which spares it a process a run
    EXPECT_EQ(r.out, "NONE\n") << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 0);
    std::map<uint64_t, int> runs;
    std::istringstream log(slurp_file(bin + "/log"));
    for (uint64_t start = 0, count = 0; log >> start >> count;) {
        EXPECT_EQ(count, 10u);
        ++runs[start];
    }
    EXPECT_EQ(runs.size(), n);
    for (const auto& [start, times] : runs) ASSERT_EQ(times, 1) << "shard at " << start;
    std::istringstream records(slurp_file(state + "/answers"));
    std::set<std::string> recorded;
    size_t lines = 0;
    for (std::string line; std::getline(records, line); ++lines) recorded.insert(line);
    EXPECT_EQ(lines, n);
    EXPECT_EQ(recorded.size(), n);
}

// A stop while a search of a million shards is still being planned (its
// state opened, no shard started yet) ends it at once, by the signal,
// saying how far the search had got and what was kept; nothing ran.
TEST_F(velmoth_parallel, AStopWhileAMillionShardsArePlannedSaysWhatWasKept) {
    const std::string bin = logging_velmoth_dir("plan-stop"), state = temp_dir("plan-stop-state") + "/s";
    ASSERT_FALSE(bin.empty());
    interactive_options o;
    o.executable = TOOL;
    o.env = {path_with(bin), "VELMOTH_TEST_LOG=" + bin + "/log"};
    o.signal = SIGINT;
    // A moment after the state is open: the plan of a million shards takes
    // a second or more after that.
    std::optional<std::chrono::steady_clock::time_point> opened;
    o.signal_when = [&state, &opened] {
        if (!opened && fs::exists(state + "/answers")) opened = std::chrono::steady_clock::now();
        return opened && std::chrono::steady_clock::now() - *opened > std::chrono::milliseconds(200);
    };
    const interactive_result r =
        run_interactive({"--state", state, "00", ALL_ZERO, "0", "10000000", "1000000"}, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("velmoth-parallel: interrupted: 0 of 1000000 shards answered NONE (0 of 10000000 nonces); "
                         "the answers are kept in " + state + ": run the same command to go on\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(slurp_file(bin + "/log"), "") << "a shard ran";
}

// "hello" under a 16-bit target: hits in every shard of 10^6 nonces.
const std::string HELLO_PREFIX = "68656c6c6f";  // "hello", whose first hit below HELLO_TARGET is 206400
const std::string HELLO_TARGET = "0000" + std::string(60, 'f');

// A TMPDIR (where the run directory goes) with a space, quotes and a
// command substitution in it works over ssh hosts and runs nothing.
TEST_F(velmoth_parallel, ATmpdirOfAnyBytesWorksOverSsh) {
    const std::string dir = temp_dir("tmp-bytes");
    const std::string tmp = dir + "/t x $(touch " + dir + "/F);`touch " + dir + "/G` 'y\"";
    ASSERT_TRUE(fs::create_directories(tmp));
    const std::string ssh = fake_ssh(dir);
    const process_result r = run_tool({"--ssh", ssh, "00", ALL_ZERO, "0", "2000", "2", "-S", "good"}, VELMOTH_DIR,
                                      {"TMPDIR=" + tmp, "VELMOTH_PARALLEL_THREADS=1"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(dir + "/F"));
    EXPECT_FALSE(fs::exists(dir + "/G"));
}

// A remote job's answer that reached velmoth-parallel is kept even when a
// stop comes right after it: parallel, once stopping, no longer passes on
// what its jobs print, so the jobs' lines reach velmoth-parallel another way.
// Shard 0 answers NONE at once; shard 1 runs on (20 s at most) until the
// stop, which comes as soon as shard 0's answer has left its job.
TEST_F(velmoth_parallel, AnAnswerJustBeforeAStopIsKept) {
    const std::string dir = stand_in_dir("last-answer", "velmoth-slow-after-first"), tmp = temp_dir("last-answer-tmp");
    ASSERT_FALSE(dir.empty());
    const std::string state = dir + "/s", ssh = fake_ssh(dir);
    interactive_options o;
    o.executable = TOOL;
    o.env = {path_with(dir), "TMPDIR=" + tmp, "VELMOTH_PARALLEL_THREADS=1"};
    o.signal = SIGINT;
    o.signal_when = [&tmp] {
        for (const std::string& d : run_dirs_in(tmp))
            if (slurp_file(tmp + "/" + d + "/remote-lines").find("0 ended 0 NONE") != std::string::npos) return true;
        return false;
    };
    const interactive_result r =
        run_interactive({"--ssh", ssh, "--state", state, "00", ALL_ZERO, "0", "2000", "2", "-S", "good", "-j", "2"}, o);
    ASSERT_TRUE(r.signal_sent) << r.err;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    // Shard 0's answer was recorded whole: the next run leaves it be.
    const std::string again = logging_velmoth_dir("last-answer-again");
    const process_result next = run_tool({"--state", state, "00", ALL_ZERO, "0", "2000", "2"}, again);
    EXPECT_EQ(next.out, "NONE\n") << next.err;
    std::istringstream log(slurp_file(again + "/log"));
    std::set<uint64_t> starts;
    for (uint64_t start = 0, count = 0; log >> start >> count;) starts.insert(start);
    EXPECT_EQ(starts, std::set<uint64_t>{1000}) << slurp_file(state + "/answers");
}

// A shard whose host was lost runs next, not after every other shard, and
// the host is named: here "lost" fails shard 0 (which holds the hit) and
// every job after it, while "good" runs one shard a second. (Perl's hash order is fixed so that
// parallel gives the first job to "lost".)
TEST_F(velmoth_parallel, AShardWhoseHostWasLostRunsNext) {
    // Shard 0, and the check of its answer, run the real velmoth.
    const std::string dir = stand_in_dir("lost-host", "velmoth-on-fake-hosts", {{"count", "3000000000"}});
    ASSERT_FALSE(dir.empty());
    const std::string ssh = fake_ssh(dir);
    const process_result r =
        run_tool({"--ssh", ssh, HELLO_PREFIX, HELLO_TARGET, "0", std::to_string(15 * 3000000000ULL), "15", "-S",
                  "lost,okay"},
                 dir, {"VELMOTH_PARALLEL_THREADS=1", "PERL_HASH_SEED=0", "PERL_PERTURB_KEYS=0"});
    EXPECT_EQ(r.out, "FOUND 206400\n") << r.err;
    EXPECT_EQ(r.status, 0);
    // The host lost is named once, in velmoth-parallel's words, not ssh's.
    EXPECT_EQ(r.err, "velmoth-parallel: lost was given up on after repeated connection failures: its shards go to the "
                     "other hosts\n");
    const std::string runs = slurp_file(dir + "/runs.log");
    // Both hosts start a shard at once, so either may log first; shard 0's
    // first run must be on "lost".
    std::vector<std::pair<std::string, std::string>> started;  // host, START, in order
    std::istringstream log(runs);
    for (std::string host, start; log >> host >> start;) started.emplace_back(host, start);
    const auto first_of_0 =
        std::find_if(started.begin(), started.end(), [](const auto& run) { return run.second == "0"; });
    ASSERT_TRUE(first_of_0 != started.end() && first_of_0->first == "lost")
        << "shard 0 did not go to \"lost\" first:\n" << runs;
    int before = 0;
    for (const auto& [host, start] : started) {
        if (host == "okay" && start == "0") break;
        before += host == "okay";
    }
    EXPECT_LE(before, 3) << "shards that ran on \"okay\" before shard 0:\n" << runs;
}
