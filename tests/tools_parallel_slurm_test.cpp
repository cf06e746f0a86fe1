// velmoth-parallel --slurm end to end on a real Slurm cluster that the
// tests start (munged, slurmctld, three slurmd in a network namespace of
// their own; needs root and the Slurm packages).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_setup.h"
#include "support/reference.h"
#include "support/run_interactive.h"
#include "support/run_process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;

const std::string TOOL = VELMOTH_PARALLEL_TOOL;
const std::string CLUSTER_SCRIPT = VELMOTH_SLURM_CLUSTER_SCRIPT;
const std::string ALL_ZERO(64, '0');

bool can_start_cluster() {
    return geteuid() == 0 && access("/usr/sbin/slurmctld", X_OK) == 0 && access("/usr/sbin/slurmd", X_OK) == 0 &&
           access("/usr/sbin/munged", X_OK) == 0;
}

class velmoth_parallel_slurm : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!can_start_cluster()) return;
        std::string tmpl = "/tmp/velmoth-slurm-" + std::to_string(getpid()) + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return;
        dir_ = tmpl;
        const std::string start = CLUSTER_SCRIPT + " start " + dir_ + " " + std::to_string(getpid());
        up_ = std::system(start.c_str()) == 0;
        if (!up_) TearDownTestSuite();
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) std::system((CLUSTER_SCRIPT + " stop " + dir_).c_str());
        dir_.clear();
        up_ = false;
    }

    void SetUp() override {
        if (!up_) GTEST_SKIP() << "needs root and Slurm (slurmctld slurmd slurm-client munge)";
        bin_ = dir_ + "/bin-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(bin_);
        state_ = dir_ + "/state-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        // Run directories go to a TMPDIR of this test's own.
        const std::string tmp = dir_ + "/tmp-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
    }

    // A velmoth for the tasks: logs "NODE START COUNT STATUS" for each run
    // that ended, and with `crash_on` set, dies by SIGSEGV on that node.
    void task_velmoth(const std::string& crash_on = "") {
        fs::remove(bin_ + "/crash-on");
        std::map<std::string, std::string> files;
        if (!crash_on.empty()) files["crash-on"] = crash_on;
        ASSERT_TRUE(install_stand_in(bin_, "velmoth-task-logging", files));
    }

    struct run_line {
        std::string node;
        uint64_t start, count;
        int status;
    };
    std::vector<run_line> runs() const {
        std::vector<run_line> out;
        std::istringstream in(slurp(bin_ + "/runs.log"));
        run_line r;
        while (in >> r.node >> r.start >> r.count >> r.status) out.push_back(r);
        return out;
    }

    // How many runs of each shard START ended with an answer (status 0).
    std::map<uint64_t, int> answered_by_start() const {
        std::map<uint64_t, int> answered;
        for (const run_line& l : runs())
            if (l.status == 0) ++answered[l.start];
        return answered;
    }

    process_options tool_options() const {
        process_options o;
        o.wrapper = {dir_ + "/run"};
        o.executable = TOOL;
        const char* path = std::getenv("PATH");
        o.env = {"PATH=" + bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
        return o;
    }
    // The same, for a run on a pseudo-terminal stopped by SIGINT.
    interactive_options interrupted_tool_options() const {
        const process_options t = tool_options();
        interactive_options o;
        o.wrapper = t.wrapper;
        o.executable = t.executable;
        o.env = t.env;
        o.signal = SIGINT;
        return o;
    }
    process_result run_tool(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--slurm", "--state", state_};
        all.insert(all.end(), args.begin(), args.end());
        return run_velmoth(all, tool_options());
    }

    // How many job arrays the state records as submitted (a line each).
    size_t submitted_arrays() const {
        std::istringstream jobs(slurp(state_ + "/slurm/jobs"));
        size_t n = 0;
        for (std::string line; std::getline(jobs, line);) ++n;
        return n;
    }

    // Tasks of this test's search still queued or running, after giving
    // them up to ten seconds to go.
    std::string tasks_left() const {
        std::string left;
        for (int i = 0; i < 50; ++i) {
            left = command_output(dir_ + "/run squeue -h -o '%i %T'");
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return left;
    }

    // A squeue for the tool, first on its PATH, whose CALL-th call waits
    // (at most 30 s) until Slurm lists no task, as a controller that answers
    // late would; it counts its calls in the file squeue.calls beside it.
    std::string squeue_late_on_call(int call) const {
        const std::string squeue = bin_ + "/squeue";
        std::ofstream(squeue) << "#!/bin/sh\n"
                              << "n=$(($(cat \"$0.calls\" 2>/dev/null || echo 0) + 1))\n"
                              << "echo $n >\"$0.calls\"\n"
                              << "if [ $n -eq " << call << " ]; then\n"
                              << "  i=0\n"
                              << "  while [ $i -lt 300 ] && [ -n \"$(/usr/bin/squeue -h -o %i)\" ]; do sleep 0.1; i=$((i + 1)); done\n"
                              << "fi\n"
                              << "exec /usr/bin/squeue \"$@\"\n";
        chmod(squeue.c_str(), 0755);
        return squeue;
    }

    // Starts NODE's slurmd again after kill-node, and waits (bounded) for
    // the node to be back.
    void restart_node(const std::string& node) const {
        std::system((CLUSTER_SCRIPT + " start-node " + dir_ + " " + node).c_str());
    }

    static inline std::string dir_;
    static inline bool up_ = false;
    std::string bin_, state_;
};

// ARGS with OPTION before them.
std::vector<std::string> with(const char* option, const std::vector<std::string>& args) {
    std::vector<std::string> all = {option};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}
std::vector<std::string> with_detach(const std::vector<std::string>& args) { return with("--detach", args); }

// ARGS submitted held (sbatch --hold): the tasks wait to be released.
std::vector<std::string> detached_held(const std::vector<std::string>& args) {
    std::vector<std::string> all = with_detach(args);
    all.push_back("--hold");
    return all;
}

// Shard starts of COUNT nonces from 0 in N shards.
std::vector<uint64_t> starts(uint64_t count, uint64_t n) {
    std::vector<uint64_t> s;
    for (uint64_t i = 0, at = 0; i < n; ++i) s.push_back(at), at += count / n + (i < count % n ? 1 : 0);
    return s;
}

// "velmoth" with nonce 2620223757 has a digest with 32 leading zero bits:
// under that target the other shards of 2^42 nonces would run for hours.
// The hit cancels every array of the search: here one, then five.
TEST_F(velmoth_parallel_slurm, FoundEndsEveryArray) {
    task_velmoth();
    const uint64_t nonce = 2620223757;
    const digest_bytes d = reference_candidate({'v', 'e', 'l', 'm', 'o', 't', 'h'}, nonce);
    for (const char* shards : {"3", "20"}) {
        SCOPED_TRACE(std::string(shards) + " shards");
        state_ += "-" + std::string(shards);
        const process_result r =
            run_tool({"76656c6d6f7468", to_hex(d), std::to_string(nonce - 3), "4398046511104", shards});
        EXPECT_EQ(r.out, "FOUND " + std::to_string(nonce) + "\n") << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(submitted_arrays(), std::string(shards) == "3" ? 1u : 5u);
        EXPECT_EQ(tasks_left(), "");
    }
}

// Here the state directory's path holds spaces, quotes, ';', '$' and glob
// characters, which every part of the runner takes as they are.
TEST_F(velmoth_parallel_slurm, NoneAnswersEachShardOnce) {
    task_velmoth();
    state_ += " x'\";$HOME*[a]?";
    const process_result r = run_tool({"00", ALL_ZERO, "0", "6000000", "6"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    std::map<uint64_t, int> answered = answered_by_start();
    for (uint64_t s : starts(6000000, 6)) EXPECT_EQ(answered[s], 1) << "shard at " << s;
    EXPECT_EQ(answered.size(), 6u);
}

// Every velmoth on n2 crashes: its shards run again on other nodes, each
// shard is answered once, and the answer is still NONE.
TEST_F(velmoth_parallel_slurm, ACrashingNodeLosesNothing) {
    task_velmoth("n2");
    const process_result r = run_tool({"00", ALL_ZERO, "0", "6000000", "6"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    std::map<uint64_t, int> answered;
    std::map<uint64_t, int> on_n2;
    for (const run_line& l : runs()) {
        if (l.status == 0) ++answered[l.start];
        if (l.node == "n2") ++on_n2[l.start];
        EXPECT_NE(l.node, "n2") << "a velmoth on the crashing node answered";
    }
    for (uint64_t s : starts(6000000, 6)) {
        EXPECT_EQ(answered[s], 1) << "shard at " << s;
        EXPECT_LE(on_n2[s], 1) << "shard at " << s << " was run again on the node it failed on";
    }
}

// No velmoth on the PATH here, which the tasks are given: found before
// anything is submitted (status 1). Where the tasks get a PATH of their own
// (sbatch's --export) that has none, the shells' own "not found" lines are
// said once per node, in words; once every node is named, no shard is
// submitted again, and every shard is named lost with the reason; the run
// ends (status 1), without a NONE.
TEST_F(velmoth_parallel_slurm, VelmothMissingOnTheNodesEndsWithEveryShardLost) {
    process_options o = tool_options();
    o.env = {"PATH=/usr/bin:/bin"};
    const process_result none = run_velmoth({"--slurm", "--state", state_, "00", ALL_ZERO, "0", "4000000", "4"}, o);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "velmoth-parallel: velmoth not found on the PATH here, which the tasks are given: install it "
                        "where the nodes see it, or run with --copy; nothing was submitted\n");
    EXPECT_EQ(submitted_arrays(), 0u);
    EXPECT_FALSE(fs::exists(state_)) << "a run that submitted nothing left its state directory";

    task_velmoth();
    const auto t0 = std::chrono::steady_clock::now();
    const process_result r = run_tool({"00", ALL_ZERO, "0", "9000000", "9", "--export=PATH=/usr/bin:/bin"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 120.0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string everywhere = "velmoth-parallel: velmoth is not found on any node of the cluster (n1, n2, n3): "
                                   "the shards left are not submitted again; install it where the nodes see it, or "
                                   "run with --copy\n";
    const size_t said_at = r.err.find(everywhere);
    EXPECT_NE(said_at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(everywhere, said_at + 1), std::string::npos) << "said twice:\n" << r.err;
    for (int i = 0; i < 9; ++i) {
        const std::string head = "velmoth-parallel: shard " + std::to_string(i) + " (START " + std::to_string(i * 1000000) +
                                 " COUNT 1000000) was lost";
        const size_t at = r.err.find(head);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_TRUE(line.find(": velmoth not found on n") != std::string::npos ||
                    line.find(": velmoth is not found on any node (n1, n2, n3)") != std::string::npos)
            << line;
    }
    // Named on every node, it is not tried on each of them in turn: the
    // first array, and at most a resubmission or two made before the last
    // node was named.
    EXPECT_LE(submitted_arrays(), 3u) << r.err;
    for (const char* node : {"n1", "n2", "n3"}) {
        const std::string said = std::string("velmoth-parallel: velmoth not found on ") + node + ": its tasks fail";
        const size_t at = r.err.find(said);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said twice:\n" << r.err;
    }
    EXPECT_EQ(r.err.find(": velmoth: not found"), std::string::npos) << r.err;
    EXPECT_EQ(tasks_left(), "");
}

// Nodes whose PATH has no velmoth: --copy puts the velmoth it names into
// the state directory, the tasks run it from there, and it goes when the
// search ends: a FOUND as the reference has it (the static build), and a
// NONE with every shard answered once (the logging stand-in).
TEST_F(velmoth_parallel_slurm, CopyRunsOnNodesThatHaveNoVelmoth) {
    task_velmoth();
    process_options o = tool_options();
    o.env = {"PATH=/usr/bin:/bin"};
    const std::string exe = std::string(VELMOTH_STATIC_EXE).empty() ? VELMOTH_EXE : VELMOTH_STATIC_EXE;
    const uint64_t nonce = 2620223757;
    const digest_bytes d = reference_candidate({'v', 'e', 'l', 'm', 'o', 't', 'h'}, nonce);
    const std::string found_state = state_ + "-found";
    const process_result found = run_velmoth({"--slurm", "--state", found_state, "--copy=" + exe, "76656c6d6f7468",
                                              to_hex(d), std::to_string(nonce - 3), "4398046511104", "3"},
                                             o);
    EXPECT_EQ(found.out, "FOUND " + std::to_string(nonce) + "\n") << found.err;
    EXPECT_EQ(found.status, 0);
    EXPECT_FALSE(fs::exists(found_state + "/velmoth"));
    EXPECT_EQ(tasks_left(), "");

    const process_result none =
        run_velmoth({"--slurm", "--state", state_, "--copy=" + bin_ + "/velmoth", "00", ALL_ZERO, "0", "6000000", "6"}, o);
    EXPECT_EQ(none.out, "NONE\n") << none.err;
    EXPECT_EQ(none.status, 0);
    std::map<uint64_t, int> answered = answered_by_start();
    for (uint64_t s : starts(6000000, 6)) EXPECT_EQ(answered[s], 1) << "shard at " << s;
    EXPECT_EQ(answered.size(), 6u);
    EXPECT_FALSE(fs::exists(state_ + "/velmoth"));
}

// Ctrl-C while the tasks run the copy: the search ends by SIGINT as
// always, the tasks are gone, and so is the copy in the state directory.
TEST_F(velmoth_parallel_slurm, CopyIsRemovedAfterCtrlC) {
    task_velmoth();
    interactive_options o = interrupted_tool_options();
    o.env = {"PATH=/usr/bin:/bin"};
    const std::string answers = state_ + "/answers";
    o.signal_when = [&answers] { return slurp(answers).find("covered ") != std::string::npos; };
    const interactive_result r = run_interactive(
        {"--slurm", "--state", state_, "--copy=" + bin_ + "/velmoth", "00", ALL_ZERO, "0", "3000000000", "3"}, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(tasks_left(), "");
    EXPECT_FALSE(fs::exists(state_ + "/velmoth"));
}

// squeue that cannot answer is not "no task is alive": after --detach, the
// same command then submits nothing and stops (status 2), saying why. A job
// that Slurm no longer knows (it ended long ago) is another matter: its
// tasks' records count. Followed at last with the real squeue, the first
// status line shows the tasks squeue lists.
TEST_F(velmoth_parallel_slurm, SqueueThatCannotAnswerSubmitsNothing) {
    task_velmoth();
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "900000000", "3"};
    std::vector<std::string> detached = {"--detach"};
    detached.insert(detached.end(), args.begin(), args.end());
    ASSERT_EQ(run_tool(detached).status, 0);
    const std::string squeue = bin_ + "/squeue";
    std::ofstream(squeue) << "#!/bin/sh\necho 'slurm_load_jobs error: Unable to contact slurm controller (connect "
                             "failure)' >&2\nexit 1\n";
    chmod(squeue.c_str(), 0755);
    const process_result r = run_tool(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("velmoth-parallel: squeue could not answer (slurm_load_jobs error: Unable to contact slurm "
                         "controller (connect failure)), so it is not known whether the array "),
              std::string::npos)
        << r.err;
    fs::remove(squeue);
    EXPECT_EQ(submitted_arrays(), 1u) << "submitted again";

    process_options o = tool_options();
    o.env.push_back("VELMOTH_PROGRESS=1");
    const process_result followed = run_velmoth({"--slurm", "--state", state_, args[0], args[1], args[2], args[3], args[4]}, o);
    EXPECT_EQ(followed.out, "NONE\n") << followed.err;
    const std::string first = followed.err.substr(0, followed.err.find('\n'));
    EXPECT_NE(first.find(" shards "), std::string::npos) << followed.err;
    EXPECT_EQ(first.find("tasks 0 pending 0 running"), std::string::npos) << followed.err;

    // The array long gone from Slurm: its answers are what counts.
    std::ofstream(squeue) << "#!/bin/sh\necho 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n";
    chmod(squeue.c_str(), 0755);
    std::ofstream(state_ + "/answers", std::ios::trunc);
    const process_result later = run_tool(args);
    EXPECT_EQ(later.out, "NONE\n") << later.err;
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(submitted_arrays(), 1u) << "submitted again";
}

// A hit in a detached array that nobody follows still cancels the array's
// other tasks; the same command then prints it. The array's name is one
// that squeue's default output shows whole. With 20 shards, sbatch is slow
// after the first array: the others are submitted only once the hit has
// ended the first, and still go.
TEST_F(velmoth_parallel_slurm, AHitInADetachedArrayCancelsTheRest) {
    task_velmoth();
    const uint64_t nonce = 2620223757;
    const digest_bytes d = reference_candidate({'v', 'e', 'l', 'm', 'o', 't', 'h'}, nonce);
    const std::string base = state_;
    for (const char* shards : {"3", "20"}) {
        SCOPED_TRACE(std::string(shards) + " shards");
        state_ = base + "-" + shards;
        if (std::string(shards) == "20") {
            const std::string sbatch = bin_ + "/sbatch";
            std::ofstream(sbatch) << "#!/bin/sh\n"
                                  << "if [ -s \"$0.first\" ]; then\n"
                                  << "  i=0\n"
                                  << "  while [ $i -lt 300 ] && [ -n \"$(/usr/bin/squeue -h -j \"$(cat \"$0.first\")\" -o %i)\" ]; do\n"
                                  << "    sleep 0.1; i=$((i + 1))\n"
                                  << "  done\n"
                                  << "  exec /usr/bin/sbatch \"$@\"\n"
                                  << "fi\n"
                                  << "out=$(/usr/bin/sbatch \"$@\")\n"
                                  << "st=$?\n"
                                  << "printf '%s\\n' \"$out\"\n"
                                  << "printf '%s\\n' \"${out%%;*}\" >\"$0.first\"\n"
                                  << "exit $st\n";
            chmod(sbatch.c_str(), 0755);
        }
        const std::vector<std::string> args = {"76656c6d6f7468", to_hex(d), std::to_string(nonce - 3), "4398046511104",
                                               shards};
        std::vector<std::string> detached = {"--detach"};
        detached.insert(detached.end(), args.begin(), args.end());
        ASSERT_EQ(run_tool(detached).status, 0);
        EXPECT_EQ(submitted_arrays(), std::string(shards) == "3" ? 1u : 5u);
        if (std::string(shards) == "3") {  // with 20, every array may be gone by now
            const std::string name = command_output(dir_ + "/run squeue -h -o '%j'");
            EXPECT_EQ(name.substr(0, 2), "vm") << name;
            EXPECT_EQ(name.find('\n'), 8u) << name;
        }
        std::string left;
        for (int i = 0; i < 300; ++i) {
            left = command_output(dir_ + "/run squeue -h -o '%i %T'");
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(left, "") << "the other tasks still run";
        const process_result r = run_tool(args);
        EXPECT_EQ(r.out, "FOUND " + std::to_string(nonce) + "\n") << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

// SIGINT once every task has reported how far it got: the array is
// cancelled, the covered prefixes kept, status 128 + SIGINT; the same
// command then searches each shard from its recorded prefix to its end.
TEST_F(velmoth_parallel_slurm, InterruptThenTheSameCommand) {
    task_velmoth();
    const uint64_t total = 3000000000, n = 3;
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", std::to_string(total), std::to_string(n)};
    interactive_options o = interrupted_tool_options();
    const std::string answers = state_ + "/answers";
    o.signal_when = [&answers] {
        const std::string records = slurp(answers);
        return records.find("covered 0 ") != std::string::npos && records.find("covered 1 ") != std::string::npos &&
               records.find("covered 2 ") != std::string::npos;
    };
    std::vector<std::string> all = {"--slurm", "--state", state_};
    all.insert(all.end(), args.begin(), args.end());
    const interactive_result first = run_interactive(all, o);
    ASSERT_TRUE(first.signal_sent);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.status, 128 + SIGINT) << first.err;
    EXPECT_NE(first.err.find("velmoth-parallel: interrupted: 0 of 3 shards answered NONE, 3 partly searched"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(tasks_left(), "");

    std::map<size_t, uint64_t> covered;
    {
        std::istringstream records(slurp(answers));
        std::string kind, sum;
        size_t shard = 0;
        uint64_t c = 0;
        while (records >> kind >> shard >> c >> sum)
            if (kind == "covered") covered[shard] = std::max(covered[shard], c);
    }
    ASSERT_EQ(covered.size(), n);

    // The rest, with a velmoth that answers at once, to see the ranges.
    ASSERT_TRUE(install_stand_in(bin_, "velmoth-logging"));
    const process_result second = run_tool(args);
    EXPECT_EQ(second.out, "NONE\n") << second.err;
    std::map<uint64_t, uint64_t> ranges;
    std::istringstream log(slurp(bin_ + "/log"));
    for (uint64_t s = 0, c = 0; log >> s >> c;) ranges[s] = c;
    const std::vector<uint64_t> s = starts(total, n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t from = s[i] + covered[i], end = i + 1 < n ? s[i + 1] : total;
        EXPECT_EQ(ranges[from], end - from) << "shard " << i;
    }
    EXPECT_EQ(ranges.size(), n);
}

// --detach submits and returns; the same command then follows that array
// (never a second submission) and prints the answer; run once the array
// has ended, it takes the answers its tasks wrote and searches nothing.
TEST_F(velmoth_parallel_slurm, DetachThenTheSameCommand) {
    task_velmoth();
    for (const bool wait_for_the_end : {false, true}) {
        SCOPED_TRACE(wait_for_the_end ? "after the array ended" : "while it runs");
        state_ += "x";
        std::ofstream(bin_ + "/runs.log", std::ios::trunc);
        const std::vector<std::string> args = {"00", ALL_ZERO, "0", "30000000", "3"};
        std::vector<std::string> detached = {"--detach"};
        detached.insert(detached.end(), args.begin(), args.end());
        const process_result first = run_tool(detached);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.out, "");
        EXPECT_NE(first.err.find("velmoth-parallel: submitted job array "), std::string::npos) << first.err;
        if (wait_for_the_end) {
            for (int i = 0; i < 300 && runs().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(tasks_left(), "");
        }
        const process_result second = run_tool(args);
        EXPECT_EQ(second.out, "NONE\n") << second.err;
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(submitted_arrays(), 1u) << "submitted more than once";
        EXPECT_EQ(runs().size(), 3u);
    }
}

// The state of a detached search whose array still runs (held here, so
// that it stays queued) is not searched again on local slots or a Grid
// Engine cell beside it: refused, naming the array; once the array is gone,
// the local run goes on.
TEST_F(velmoth_parallel_slurm, ALocalRunOnALiveArraysStateIsRefused) {
    task_velmoth();
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "3000", "3"};
    const std::vector<std::string> held = detached_held(args);
    ASSERT_EQ(run_tool(held).status, 0);
    std::vector<std::string> local = {"--state", state_};
    local.insert(local.end(), args.begin(), args.end());
    // Nor on a Grid Engine cell (none is needed to refuse).
    std::vector<std::string> sge = {"--sge"};
    sge.insert(sge.end(), local.begin(), local.end());
    for (const auto& other : {local, sge}) {
        SCOPED_TRACE(other[0]);
        const process_result r = run_velmoth(other, tool_options());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("velmoth-parallel: --state " + state_ +
                             " belongs to a Slurm search of the same shards, whose job array "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" is still queued or running: follow it with the same command and --slurm"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(runs().empty()) << "a shard ran: " << slurp(bin_ + "/runs.log");
    const std::vector<std::string> cancel = with("--cancel", args);
    ASSERT_EQ(run_tool(cancel).status, 0);
    ASSERT_EQ(tasks_left(), "");
    const process_result after = run_velmoth(local, tool_options());
    EXPECT_EQ(after.out, "NONE\n") << after.err;
    EXPECT_EQ(after.status, 0);
    const std::string log = slurp(bin_ + "/runs.log");  // here with no node name
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// Between the submission and the start of its tasks (held here), another
// user puts a state of their own where the submitter's was, with scripts
// of theirs wherever a task could look for one. The tasks run what was
// submitted, which finds the state no longer the submitter's and stops.
TEST_F(velmoth_parallel_slurm, ATaskOnAStateSwappedByAnotherUserRunsNothingOfTheirs) {
    task_velmoth();
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "3000", "1"};
    const std::vector<std::string> held = detached_held(args);
    const process_result submitted = run_tool(held);
    ASSERT_EQ(submitted.status, 0) << submitted.err;
    const std::string job = slurp(state_ + "/slurm/jobs").substr(0, slurp(state_ + "/slurm/jobs").find(' '));
    ASSERT_FALSE(job.empty());

    const std::string marker = dir_ + "/theirs-ran-" + job;
    fs::rename(state_, state_ + ".aside");
    const std::string sub = state_ + "/slurm/1";
    fs::create_directories(sub + "/lines");
    fs::create_directories(sub + "/errors");
    fs::copy_file(state_ + ".aside/slurm/1/ranges", sub + "/ranges");
    fs::copy_file(state_ + ".aside/slurm/jobs", state_ + "/slurm/jobs");
    for (const char* script : {"task.sh", "array_task.sh", "job.sh", "velmoth"}) {
        std::ofstream(sub + "/" + script) << "#!/bin/sh\ntouch '" << marker << "'\n";
        chmod((sub + "/" + script).c_str(), 0755);
    }
    std::ofstream(state_ + "/velmoth") << "#!/bin/sh\ntouch '" << marker << "'\n";
    chmod((state_ + "/velmoth").c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(state_)) ASSERT_EQ(lchown(e.path().c_str(), 54321, 54321), 0);
    ASSERT_EQ(lchown(state_.c_str(), 54321, 54321), 0);

    ASSERT_EQ(std::system((dir_ + "/run scontrol release " + job).c_str()), 0);
    const std::string errors = sub + "/errors/" + job + "_0";
    for (int i = 0; i < 300 && slurp(errors).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tasks_left(), "");
    EXPECT_FALSE(fs::exists(marker)) << "the task ran the other user's script";
    EXPECT_TRUE(runs().empty()) << "a shard ran: " << slurp(bin_ + "/runs.log");
    EXPECT_NE(slurp(errors).find("velmoth-parallel: the state directory is no longer yours alone (" + state_ +
                                 " belongs to uid 54321); this task ran nothing"),
              std::string::npos)
        << slurp(errors);
}

// squeue slow to answer while the detached tasks end: whatever it then
// says, following reads their answers and submits nothing again. Its first
// answer here waits until Slurm lists no task of the search, as on a
// controller that answers late.
TEST_F(velmoth_parallel_slurm, ASlowSqueueNeverHasAFollowedSearchSubmittedAgain) {
    task_velmoth();
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "30000000", "3"};
    ASSERT_EQ(run_tool(with_detach(args)).status, 0);
    const std::string squeue = squeue_late_on_call(1);
    const process_result r = run_tool(args);
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(squeue + ".calls"));
    EXPECT_EQ(submitted_arrays(), 1u) << "submitted again";
    EXPECT_EQ(runs().size(), 3u) << slurp(bin_ + "/runs.log");
}

// Following a detached search only watches it: Ctrl-C leaves its array
// running and says how to cancel it, even as the follow starts; --cancel
// then does; a new --detach
// names only its own array.
TEST_F(velmoth_parallel_slurm, CtrlCWhileFollowingLeavesTheSearchRunning) {
    task_velmoth();
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "3000000000", "3"};
    std::vector<std::string> detached = {"--detach"};
    detached.insert(detached.end(), args.begin(), args.end());
    ASSERT_EQ(run_tool(detached).status, 0);

    interactive_options o = interrupted_tool_options();
    const std::string answers = state_ + "/answers";
    o.signal_when = [&answers] { return slurp(answers).find("covered ") != std::string::npos; };
    std::vector<std::string> follow = {"--slurm", "--state", state_};
    follow.insert(follow.end(), args.begin(), args.end());
    const interactive_result watched = run_interactive(follow, o);
    ASSERT_TRUE(watched.signal_sent);
    EXPECT_EQ(watched.status, 128 + SIGINT) << watched.err;
    EXPECT_EQ(watched.err.find("run the same command to go on"), std::string::npos) << "the search goes on: " << watched.err;
    EXPECT_NE(watched.err.find("which this run only followed: run the same command to follow it again, or with "
                               "--cancel to cancel it"),
              std::string::npos)
        << watched.err;
    EXPECT_NE(command_output(dir_ + "/run squeue -h -o '%i %T'"), "") << "following cancelled the array";

    // Stopped at once, while the follow still asks squeue what lives: the
    // same words, and the array still runs.
    const std::string squeue = squeue_late_on_call(1);
    interactive_options at_once = interrupted_tool_options();
    at_once.signal_when = [&squeue] { return fs::exists(squeue + ".calls"); };
    const interactive_result early = run_interactive(follow, at_once);
    ASSERT_TRUE(early.signal_sent);
    EXPECT_EQ(early.status, 128 + SIGINT) << early.err;
    EXPECT_NE(early.err.find("which this run only followed: run the same command to follow it again, or with "
                             "--cancel to cancel it"),
              std::string::npos)
        << early.err;
    EXPECT_NE(command_output(dir_ + "/run squeue -h -o '%i %T'"), "") << "following cancelled the array";

    const std::vector<std::string> cancel = with("--cancel", args);
    const process_result cancelled = run_tool(cancel);
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_EQ(cancelled.err.rfind("velmoth-parallel: cancelled job array ", 0), 0u) << cancelled.err;
    EXPECT_EQ(tasks_left(), "");

    // Detached again: only the array submitted now is named, not the one
    // that was cancelled.
    const std::string prefix = "velmoth-parallel: cancelled job array ";
    const std::string old_array = cancelled.err.substr(prefix.size(), cancelled.err.find(';') - prefix.size());
    const process_result again = run_tool(detached);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.rfind("velmoth-parallel: submitted job array ", 0), 0u) << again.err;
    EXPECT_EQ(again.err.find(old_array), std::string::npos) << again.err;
    EXPECT_EQ(run_tool(cancel).status, 0);
    EXPECT_EQ(tasks_left(), "");
}

// A shard far longer than the time limit: Slurm stops its task at the limit
// (SIGTERM), velmoth reports how far it got, and the next task goes on from
// there to the shard's end. Interrupted once that next task is under way.
TEST_F(velmoth_parallel_slurm, AShardLongerThanTheTimeLimitGoesOnInTheNextTask) {
    task_velmoth();
    const uint64_t total = 1000000000000;  // hours at one thread
    interactive_options o = interrupted_tool_options();
    const std::string second_task = state_ + "/slurm/2/lines";
    o.signal_when = [&second_task] {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(second_task, ec))
            if (slurp(f.path()).find(" said velmoth: progress ") != std::string::npos) return true;
        return false;
    };
    const interactive_result r = run_interactive(
        {"--slurm", "--state", state_, "00", ALL_ZERO, "0", std::to_string(total), "1", "--time=1"}, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(tasks_left(), "");
    std::vector<run_line> all;
    for (int i = 0; i < 50 && (all = runs()).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(all.size(), 2u) << slurp(bin_ + "/runs.log");
    EXPECT_EQ(all[0].start, 0u);
    EXPECT_EQ(all[0].count, total);
    EXPECT_EQ(all[0].status, 128 + SIGTERM) << "the first task was stopped at its time limit";
    EXPECT_GT(all[1].start, 0u) << "the next task repeats the first one's start";
    EXPECT_EQ(all[1].start + all[1].count, total) << "the next task searches to the shard's end";
}

// A node dies mid-run (its slurmd, step daemons and tasks killed): its shard
// runs again on another node from the prefix it had covered, and every
// shard is answered once.
TEST_F(velmoth_parallel_slurm, ANodeThatDiesMidRunLosesNothing) {
    task_velmoth();
    const uint64_t total = 3000000000, n = 3;  // shards of tens of seconds, which n1's death lands in
    process_options o = tool_options();
    // n1 dies once its task has reported progress (its own lines file, which
    // the task writes on the node), however long the tool takes to record it.
    const auto n1_under_way = [this] {
        std::error_code ec;
        for (const auto& sub : fs::directory_iterator(state_ + "/slurm", ec)) {
            for (const auto& f : fs::directory_iterator(sub.path() / "lines", ec))
                if (f.path().string().ends_with(".n1") &&
                    slurp(f.path()).find(" said velmoth: progress ") != std::string::npos)
                    return true;
        }
        return false;
    };
    std::thread killer([&] {
        for (int i = 0; i < 600 && !n1_under_way(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::system((CLUSTER_SCRIPT + " kill-node " + dir_ + " n1").c_str());
    });
    const process_result r = run_velmoth({"--slurm", "--state", state_, "00", ALL_ZERO, "0", std::to_string(total),
                                          std::to_string(n)},
                                         o);
    killer.join();
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    std::map<uint64_t, int> answered;
    for (const run_line& l : runs())
        if (l.status == 0) ++answered[l.start + l.count];  // by the shard's end: a rerun starts later
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(answered[(i + 1) * (total / n)], 1) << "shard " << i;
    for (const run_line& l : runs()) EXPECT_FALSE(l.node == "n1" && l.status == 0) << "n1 was dead";
    restart_node("n1");
}

// A stand-in velmoth for the tasks: logs "NODE START COUNT STATUS" and
// answers NONE after SLEEP seconds; with CRASH_ONCE a START, it dies by
// SIGSEGV the first time it is asked for that shard.
void stand_in_velmoth(const std::string& bin, const std::string& sleep = "0", const std::string& crash_once = "") {
    std::map<std::string, std::string> files = {{"sleep", sleep}};
    if (!crash_once.empty()) files["crash-once"] = crash_once;
    ASSERT_TRUE(install_stand_in(bin, "velmoth-task-none", files));
}

// 600 shards on a cluster whose arrays take 4 tasks: several arrays of
// tasks that run many shards each (twelve tasks of 50, in three arrays),
// every shard answered exactly once; the last shard (its number far above
// the array limit) crashes once and is answered on its retry.
TEST_F(velmoth_parallel_slurm, HundredsOfShardsInSeveralArrays) {
    const uint64_t n = 600, total = 1000 * n;
    stand_in_velmoth(bin_, "0", std::to_string(total - 1000));
    const process_result r = run_tool({"00", ALL_ZERO, "0", std::to_string(total), std::to_string(n)});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    std::map<uint64_t, int> answered = answered_by_start();
    for (uint64_t s : starts(total, n)) ASSERT_EQ(answered[s], 1) << "shard at " << s;
    EXPECT_EQ(answered.size(), n);
    EXPECT_TRUE(fs::exists(bin_ + "/crashed"));
    EXPECT_GT(submitted_arrays(), 2u);
    // Arrays are ranges of task indexes, never lists of shards.
    for (const auto& sub : fs::directory_iterator(state_ + "/slurm")) {
        if (!sub.is_directory()) continue;
        std::istringstream tasks(slurp(sub.path() / "ranges"));
        size_t lines = 0;
        for (std::string line; std::getline(tasks, line);) ++lines;
        EXPECT_LE(lines, 4u) << sub.path();
    }
}

// Tasks of many shards each: a node that dies mid-run costs only the shard
// it was running (every shard answered, and only that one, whose stand-in
// may have logged its run before it died, is run twice); Ctrl-C and the
// same command finish the search, repeating at most the shards that were
// running.
TEST_F(velmoth_parallel_slurm, GroupedTasksLoseNothingToADeadNodeOrAStop) {
    const uint64_t n = 240, total = 1000 * n;
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", std::to_string(total), std::to_string(n)};
    stand_in_velmoth(bin_, "0.1");
    const std::string answers = state_ + "/answers";
    const auto answered_in_state = [&answers] {
        const std::string records = slurp(answers);
        size_t k = 0;
        for (size_t at = records.find("none "); at != std::string::npos; at = records.find("none ", at + 1)) ++k;
        return k;
    };
    std::thread killer([&] {
        for (int i = 0; i < 600 && answered_in_state() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::system((CLUSTER_SCRIPT + " kill-node " + dir_ + " n1").c_str());
    });
    const process_result r = run_tool(args);
    killer.join();
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    std::map<uint64_t, int> answered = answered_by_start();
    int repeats = 0;
    for (uint64_t s : starts(total, n)) {
        EXPECT_GE(answered[s], 1) << "shard at " << s;
        repeats += answered[s] > 1 ? answered[s] - 1 : 0;
    }
    EXPECT_LE(repeats, 1) << "more than the dead node's running shard ran again";
    restart_node("n1");

    // The same shape, stopped by Ctrl-C, then finished by the same command.
    state_ += "-stopped";
    std::ofstream(bin_ + "/runs.log", std::ios::trunc);
    interactive_options o = interrupted_tool_options();
    const std::string stopped_answers = state_ + "/answers";
    o.signal_when = [&stopped_answers] { return slurp(stopped_answers).find("none 60 ") != std::string::npos; };
    std::vector<std::string> all = {"--slurm", "--state", state_};
    all.insert(all.end(), args.begin(), args.end());
    const interactive_result first = run_interactive(all, o);
    ASSERT_TRUE(first.signal_sent);
    EXPECT_EQ(first.status, 128 + SIGINT) << first.err;
    EXPECT_EQ(tasks_left(), "");
    const process_result second = run_tool(args);
    EXPECT_EQ(second.out, "NONE\n") << second.err;
    answered.clear();
    size_t runs_in_all = 0;
    for (const run_line& l : runs())
        if (l.status == 0) ++answered[l.start], ++runs_in_all;
    for (uint64_t s : starts(total, n)) EXPECT_GE(answered[s], 1) << "shard at " << s;
    EXPECT_LE(runs_in_all, n + 3) << "more repeated than the shards that were running";
}

// An option that sbatch refuses is a usage error: its message, status 2,
// nothing submitted, no shard named lost; with --detach too.
TEST_F(velmoth_parallel_slurm, AnOptionSbatchRefusesIsAUsageError) {
    task_velmoth();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"00", ALL_ZERO, "0", "3000", "3", "--bogus-opt"},
             {"--detach", "00", ALL_ZERO, "0", "3000", "3", "--bogus-opt"},
             {"--detach", "--copy", "00", ALL_ZERO, "0", "3000", "3", "--bogus-opt"}}) {
        const process_result r = run_tool(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("sbatch: unrecognized option '--bogus-opt'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("velmoth-parallel: sbatch did not submit the job array (it says why above)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("was lost"), std::string::npos) << r.err;
        EXPECT_EQ(runs().size(), 0u);
        EXPECT_FALSE(fs::exists(state_)) << "a refused run left its state directory";
    }
    // What velmoth-parallel sets itself is refused before anything starts.
    for (const char* option : {"--array=0-3", "--output=x", "-o"}) {
        const process_result r = run_tool({"00", ALL_ZERO, "0", "3000", "3", option});
        EXPECT_EQ(r.status, 2) << option << ": " << r.err;
        EXPECT_NE(r.err.find("is set by velmoth-parallel itself"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(state_));
    }
}

// A cluster whose limits cannot be read: Slurm's defaults, said once, and
// arrays made smaller where the cluster refuses them (its arrays here take
// 4 tasks).
TEST_F(velmoth_parallel_slurm, UnreadableLimitsFallBackToTheDefaults) {
    stand_in_velmoth(bin_);
    std::ofstream(bin_ + "/scontrol") << "#!/bin/sh\necho 'scontrol: error: permission denied' >&2\nexit 1\n";
    chmod((bin_ + "/scontrol").c_str(), 0755);
    const process_result r = run_tool({"00", ALL_ZERO, "0", "12000", "12"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    const std::string said = "velmoth-parallel: could not read the cluster's limits from scontrol (scontrol: error: "
                             "permission denied); assuming Slurm's defaults, MaxArraySize 1001 and MaxJobCount 10000\n";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << "said more than once";
    EXPECT_EQ(r.err.find("sbatch"), std::string::npos) << r.err;
    EXPECT_EQ(submitted_arrays(), 4u);
}

}  // namespace

namespace {

// A relative --state works like an absolute one (every path a task sees is
// absolute: a task starts in a directory of its own), and a task that
// cannot start is named with what Slurm says of it, not as one that never
// left the queue (here sbatch's --input names no file).
TEST_F(velmoth_parallel_slurm, RelativeStateAndTasksThatCannotStart) {
    task_velmoth();
    process_options o = tool_options();
    o.wrapper.insert(o.wrapper.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_});
    const std::string relative = fs::path(state_).filename();
    const process_result r = run_velmoth({"--slurm", "--state", relative, "00", ALL_ZERO, "0", "3000000", "3"}, o);
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(state_ + "/answers"));

    state_ += "-cannot-start";
    const process_result bad = run_tool({"00", ALL_ZERO, "0", "2000000", "2", "--input=/nonexistent/x"});
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.status, 1);
    for (int i = 0; i < 2; ++i) {
        const std::string head = "velmoth-parallel: shard " + std::to_string(i) + " (START " + std::to_string(i * 1000000) +
                                 " COUNT 1000000) was lost after 3 tries (nodes: ";
        const size_t at = bad.err.find(head);
        ASSERT_NE(at, std::string::npos) << bad.err;
        const std::string line = bad.err.substr(at, bad.err.find('\n', at) - at);
        EXPECT_NE(line.find("ended before it ran the shard (Slurm: JobState FAILED, Reason JobLaunchFailure"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(bad.err.find("left the queue"), std::string::npos) << bad.err;
    EXPECT_EQ(tasks_left(), "");
}

// A task that waits for a reason that clears only when nodes come back is
// said on the status line and, after a bound, its shards are lost with that
// reason rather than waited for in silence. The tasks here are held
// (sbatch --hold), and a stand-in squeue gives the reason of a task whose
// only nodes are down.
TEST_F(velmoth_parallel_slurm, ATaskWaitingForDownNodesIsNamed) {
    task_velmoth();
    std::ofstream(bin_ + "/squeue") << "#!/bin/sh\n/usr/bin/squeue \"$@\" | sed 's/JobHeldUser/ReqNodeNotAvail, UnavailableNodes:n2/'\n";
    chmod((bin_ + "/squeue").c_str(), 0755);
    process_options o = tool_options();
    o.env.push_back("VELMOTH_PARALLEL_STUCK_FOR=4");
    o.env.push_back("VELMOTH_PROGRESS=1");
    const process_result r =
        run_velmoth({"--slurm", "--state", state_, "00", ALL_ZERO, "0", "2000000", "2", "--hold"}, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" running (waiting: ReqNode"), std::string::npos) << r.err;
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(r.err.find("velmoth-parallel: shard " + std::to_string(i) + " (START " + std::to_string(i * 1000000) +
                             " COUNT 1000000) was lost: task "),
                  std::string::npos)
            << r.err;
    EXPECT_NE(r.err.find("waited over 4 s to start: Slurm says ReqNodeNotAvail, UnavailableNodes:n2"), std::string::npos)
        << r.err;
    EXPECT_EQ(tasks_left(), "");
}

// With every node of the real cluster drained, squeue's reason for the
// tasks changes as the scheduler looks at them again ("ReqNodeNotAvail, ..."
// and "Nodes required for job are DOWN, DRAINED or reserved for jobs in
// higher priority partitions"): the wait is named on the status line to the
// end, and after the bound the shards are lost with Slurm's words, not
// waited for in silence. (A stop after 90 s bounds the test.)
TEST_F(velmoth_parallel_slurm, EveryNodeDrainedEndsWithTheReason) {
    task_velmoth();
    ASSERT_EQ(std::system((dir_ + "/run scontrol update nodename=n[1-3] state=drain reason=test").c_str()), 0);
    process_options o = tool_options();
    o.wrapper.insert(o.wrapper.begin(), {"/usr/bin/timeout", "-s", "INT", "90"});
    o.env.push_back("VELMOTH_PARALLEL_STUCK_FOR=6");
    o.env.push_back("VELMOTH_PROGRESS=1");
    const process_result r = run_velmoth({"--slurm", "--state", state_, "00", ALL_ZERO, "0", "3000", "3"}, o);
    std::system((dir_ + "/run scontrol update nodename=n[1-3] state=resume").c_str());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1) << r.err;
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(r.err.find("velmoth-parallel: shard " + std::to_string(i) + " (START " + std::to_string(i * 1000) +
                             " COUNT 1000) was lost: task "),
                  std::string::npos)
            << r.err;
    EXPECT_NE(r.err.find("waited over 6 s to start: Slurm says "), std::string::npos) << r.err;
    // Every status line from the first that names the wait names it.
    std::istringstream lines(r.err);
    bool named = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" pending ") == std::string::npos) continue;
        if (line.find("(waiting: ") != std::string::npos) named = true;
        else EXPECT_FALSE(named) << "the wait went unnamed: " << line;
    }
    EXPECT_TRUE(named) << r.err;
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(tasks_left(), "");
}

// Tasks that log when their velmoth starts and ends ("+ TIME" and "- TIME",
// TIME in seconds), each shard taking SECONDS, answering NONE.
void timed_velmoth(const std::string& bin, const char* seconds) {
    ASSERT_TRUE(install_stand_in(bin, "velmoth-timed", {{"sleep", seconds}}));
}

// The most velmoths that ran at once, from timed_velmoth's log.
int most_at_once(const std::string& log) {
    std::vector<std::pair<double, int>> events;
    std::istringstream in(log);
    for (std::string sign; in >> sign;) {
        double t = 0;
        in >> t;
        events.emplace_back(t, sign == "+" ? 1 : -1);
    }
    std::sort(events.begin(), events.end());  // an end before a start at the same time
    int now = 0, most = 0;
    for (const auto& e : events) most = std::max(most, now += e.second);
    return most;
}

// --limit N holds over the whole search, across its arrays (20 shards make
// 5 arrays here): never more than N tasks at once.
TEST_F(velmoth_parallel_slurm, LimitHoldsAcrossArrays) {
    timed_velmoth(bin_, "1");
    const process_result r = run_tool({"--limit", "2", "00", ALL_ZERO, "0", "20000000000", "20"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(submitted_arrays(), 5u);
    const std::string log = slurp(bin_ + "/times.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '+'), 20);
    EXPECT_LE(most_at_once(log), 2) << log;
    EXPECT_GE(most_at_once(log), 1) << log;
}

// Where the cluster's MaxJobCount is small (here 8, as scontrol is made to
// say), the search's tasks stay within half of it at every moment, and
// every shard is still answered.
TEST_F(velmoth_parallel_slurm, TasksStayWithinHalfOfMaxJobCount) {
    timed_velmoth(bin_, "0.2");
    std::ofstream(bin_ + "/scontrol") << "#!/bin/sh\n"
                                      << "[ \"$*\" = \"show config\" ] || exec /usr/bin/scontrol \"$@\"\n"
                                      << "/usr/bin/scontrol show config | sed 's/^MaxJobCount .*/MaxJobCount = 8/'\n";
    chmod((bin_ + "/scontrol").c_str(), 0755);
    std::atomic<bool> done{false};
    size_t most = 0;
    std::thread watch([&] {
        while (!done) {
            std::istringstream tasks(command_output(dir_ + "/run squeue -h -r -o %i"));
            size_t n = 0;
            for (std::string line; std::getline(tasks, line);) ++n;
            most = std::max(most, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const process_result r = run_tool({"00", ALL_ZERO, "0", "40000000000", "40"});
    done = true;
    watch.join();
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_LE(most, 4u);
    EXPECT_GE(most, 1u);
    const std::string log = slurp(bin_ + "/times.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '+'), 40);
}

// Followed while its tasks run, a detached search whose tasks all end just
// after the follower has looked at them (squeue's second answer here waits
// until Slurm lists none) is followed to its answer, not submitted again.
TEST_F(velmoth_parallel_slurm, TasksThatEndAsTheyAreFollowedAreNotSubmittedAgain) {
    timed_velmoth(bin_, "3");
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "3000000", "3"};
    ASSERT_EQ(run_tool(with_detach(args)).status, 0);
    squeue_late_on_call(2);
    const process_result r = run_tool(args);
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(submitted_arrays(), 1u) << "submitted again";
    const std::string log = slurp(bin_ + "/times.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '+'), 3) << log;
}

// --tries larger than the number of nodes: a shard that failed on every
// node is still submitted again, until its tries are spent.
TEST_F(velmoth_parallel_slurm, TriesBeyondTheNodesAreAllSpent) {
    ASSERT_TRUE(install_stand_in(bin_, "velmoth-crashing", {{"log", bin_ + "/crashes.log"}}));
    const process_result r = run_tool({"--tries", "5", "00", ALL_ZERO, "0", "1000000", "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velmoth-parallel: shard 0 (START 0 COUNT 1000000) was lost after 5 tries (nodes: "),
              std::string::npos)
        << r.err;
    const std::string crashes = slurp(bin_ + "/crashes.log");
    EXPECT_EQ(std::count(crashes.begin(), crashes.end(), '\n'), 5) << crashes;
    for (const char* node : {"n1", "n2", "n3"}) EXPECT_NE(crashes.find(node), std::string::npos) << crashes;
}

// velmoth missing on n1 alone: n1 is named once, its shards go on on the
// other nodes, and the search answers in full.
TEST_F(velmoth_parallel_slurm, VelmothMissingOnOneNodeOnly) {
    task_velmoth();
    std::ofstream(bin_ + "/missing-on") << "n1";
    const process_result r = run_tool({"00", ALL_ZERO, "0", "6000000", "6"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    const std::string said = "velmoth-parallel: velmoth not found on n1: its tasks fail";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << "no task ran on n1:\n" << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said twice:\n" << r.err;
    EXPECT_EQ(r.err.find("not found on any node"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("was lost"), std::string::npos) << r.err;
    std::map<uint64_t, int> answered = answered_by_start();
    for (uint64_t s : starts(6000000, 6)) EXPECT_EQ(answered[s], 1) << "shard at " << s;
    for (const run_line& l : runs()) EXPECT_NE(l.node, "n1");
}

// Every array of a detached search submitted (held until then), and nobody
// following: the task that hits cancels them all, the other arrays'
// queued tasks too, and the same command then prints the answer.
TEST_F(velmoth_parallel_slurm, AHitCancelsEveryArrayOfADetachedSearch) {
    task_velmoth();
    const uint64_t nonce = 2620223757;
    const digest_bytes d = reference_candidate({'v', 'e', 'l', 'm', 'o', 't', 'h'}, nonce);
    const std::vector<std::string> args = {"76656c6d6f7468", to_hex(d), std::to_string(nonce - 3), "4398046511104", "20"};
    const std::vector<std::string> held = detached_held(args);
    ASSERT_EQ(run_tool(held).status, 0);
    ASSERT_EQ(submitted_arrays(), 5u);
    std::istringstream jobs(slurp(state_ + "/slurm/jobs"));
    for (std::string line; std::getline(jobs, line);)
        ASSERT_EQ(std::system((dir_ + "/run scontrol release " + line.substr(0, line.find(' '))).c_str()), 0);
    EXPECT_EQ(tasks_left(), "") << "tasks of the search still queued or running";
    const process_result r = run_tool(args);
    EXPECT_EQ(r.out, "FOUND " + std::to_string(nonce) + "\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

// The sizing warning a real search gives: 100 shards that a task searches
// in about a second, against about two to start one; --cancel then ends
// the search.
TEST_F(velmoth_parallel_slurm, TasksTooShortForTheirStartAreWarnedOf) {
    task_velmoth();
    const std::vector<std::string> args = {"00", ALL_ZERO, "0", "3000000000", "100"};
    const std::vector<std::string> held = detached_held(args);
    const process_result r = run_tool(held);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "velmoth-parallel: warning: 100 shards of 30000000 nonces";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_NE(r.err.find("s to start one as a Slurm task; SHARDS "), std::string::npos) << r.err;
    unsigned better = 0;
    const size_t at = r.err.find("SHARDS ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(std::sscanf(r.err.c_str() + at, "SHARDS %u would do better", &better), 1) << r.err;
    EXPECT_GT(better, 0u);
    EXPECT_LT(better, 100u);
    const std::vector<std::string> cancel = with("--cancel", args);
    EXPECT_EQ(run_tool(cancel).status, 0);
    EXPECT_EQ(tasks_left(), "");
}

// Each task's velmoth runs on the CPUs Slurm gave the task (one here, by
// default and with --cpus-per-task=1), not on every processor of the
// machine the node runs on.
TEST_F(velmoth_parallel_slurm, ATasksThreadsAreItsCpus) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: the counts would agree anyway";
    task_velmoth();
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "--cpus-per-task=1" : "by default");
        fs::remove(bin_ + "/threads.log");
        state_ += given ? "-given" : "-default";
        std::vector<std::string> args = {"00", ALL_ZERO, "0", "3000000", "3"};
        if (given) args.push_back("--cpus-per-task=1");
        const process_result r = run_tool(args);
        EXPECT_EQ(r.out, "NONE\n") << r.err;
        std::istringstream log(slurp(bin_ + "/threads.log"));
        int runs = 0;
        for (std::string node, threads; log >> node >> threads; ++runs) EXPECT_EQ(threads, "1") << node;
        EXPECT_EQ(runs, 3);
    }
}

}  // namespace
