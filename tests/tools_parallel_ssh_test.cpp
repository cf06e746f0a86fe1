// velmoth-parallel over real ssh hosts on this machine: sshd on 127.0.0.2
// and 127.0.0.3, one inside a network namespace that can be cut off
// silently, and an address where nothing listens. Every host runs its own
// velmoth, which logs each run that ended, and logs in a user made for the
// run; all of it goes when the test process does, however it ends.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string TOOL = VELMOTH_PARALLEL_TOOL;
const std::string HOSTS_SCRIPT = VELMOTH_SSH_HOSTS_SCRIPT;
const std::string ALL_ZERO(64, '0');

bool can_start_hosts() {
    return geteuid() == 0 && access("/usr/sbin/sshd", X_OK) == 0 && std::system("command -v parallel >/dev/null") == 0;
}

// A new directory whose name carries `owner`, the process whose end the
// hosts' watcher waits for.
std::string owned_temp_dir(pid_t owner) {
    std::string tmpl = "/tmp/velmoth-ssh-" + std::to_string(owner) + "-XXXXXX";
    return mkdtemp(tmpl.data()) == nullptr ? "" : tmpl;
}

bool start_hosts(const std::string& dir, pid_t owner) {
    const std::string start = HOSTS_SCRIPT + " start " + dir + " " + VELMOTH_EXE + " " + std::to_string(owner);
    return std::system(start.c_str()) == 0;
}

// Candidates a second that one thread of the velmoth under test searches
// here and now, from a search of a quarter of a second or more.
uint64_t one_thread_rate() {
    for (uint64_t n = 1000000;; n *= 4) {
        const auto t0 = std::chrono::steady_clock::now();
        const process_result r = run_velmoth({"00", ALL_ZERO, "0", std::to_string(n), "1"});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.status != 0) return 1000000;
        if (seconds >= 0.25) return static_cast<uint64_t>(n / seconds);
    }
}

struct run_line {
    std::string host;
    int status;
    std::vector<std::string> args;
};

class velmoth_parallel_ssh : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!can_start_hosts()) return;
        dir_ = owned_temp_dir(getpid());
        if (dir_.empty()) return;
        if (!start_hosts(hosts(), getpid())) {
            TearDownTestSuite();
            return;
        }
        up_ = true;
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) {
            std::system((HOSTS_SCRIPT + " stop " + dir_ + "/hosts").c_str());
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
        dir_.clear();
        up_ = false;
    }

    void SetUp() override {
        if (!up_) GTEST_SKIP() << "needs root, sshd (openssh-server) and GNU parallel";
        std::ofstream(hosts() + "/runs.log", std::ios::trunc);
        // Run directories go to a TMPDIR of this test's own.
        const std::string tmp = dir_ + "/tmp-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        for (const char* h : {"h1", "h2", "h3"}) std::system((HOSTS_SCRIPT + " velmoth " + hosts() + " " + h).c_str());
    }

    static std::string hosts() { return dir_ + "/hosts"; }
    static bool have_namespace() { return fs::exists(hosts() + "/namespace"); }

    static std::vector<std::string> env() {
        return {"PARALLEL_SSH=ssh -F " + hosts() + "/ssh_config", "VELMOTH_PARALLEL_THREADS=1"};
    }

    static process_result run_tool(const std::vector<std::string>& args) {
        process_options o;
        o.executable = TOOL;
        o.env = env();
        return run_velmoth(args, o);
    }

    static std::vector<run_line> runs() {
        std::vector<run_line> lines;
        std::ifstream in(hosts() + "/runs.log");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            run_line r;
            words >> r.host >> r.status;
            std::string w;
            while (words >> w) r.args.push_back(w);
            lines.push_back(r);
        }
        return lines;
    }

    // How many runs of each shard START ended with an answer (status 0).
    static std::map<std::string, int> answered() {
        std::map<std::string, int> count;
        for (const run_line& r : runs())
            if (r.status == 0 && r.args.size() == 5) ++count[r.args[2]];
        return count;
    }

    // Every shard START answered exactly once.
    static void expect_each_shard_answered_once(const std::vector<uint64_t>& starts) {
        std::map<std::string, int> count = answered();
        for (uint64_t s : starts) EXPECT_EQ(count[std::to_string(s)], 1) << "shard at " << s;
        EXPECT_EQ(count.size(), starts.size());
    }

    // No copy of this test's velmoth runs anywhere (namespaces share the
    // process table), within a few seconds of the answer.
    static bool velmoth_left_running() {
        const fs::path copy = hosts() + "/velmoth";
        for (int i = 0; i < 100; ++i) {
            bool found = false;
            for (const auto& p : fs::directory_iterator("/proc")) {
                std::error_code ec;
                if (fs::read_symlink(p.path() / "exe", ec) == copy && !ec) found = true;
            }
            if (!found) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // What is left in the TMPDIR given to velmoth-parallel, and processes
    // that still refer to it (parallel reads its shard list from there).
    static std::vector<std::string> tool_leftovers(const std::string& tmp) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(tmp)) found.push_back(e.path());
        for (const auto& p : fs::directory_iterator("/proc")) {
            // A process may end while it is read.
            std::string cmd;
            try {
                std::ifstream cmdline(p.path() / "cmdline");
                cmd.assign(std::istreambuf_iterator<char>(cmdline), {});
            } catch (const std::exception&) {
                continue;
            }
            if (cmd.find(tmp + "/") != std::string::npos) found.push_back(p.path().string() + ": " + cmd);
        }
        return found;
    }

    static std::vector<uint64_t> starts(uint64_t count, uint64_t shards) {
        std::vector<uint64_t> s;
        for (uint64_t i = 0, at = 0; i < shards; ++i) {
            s.push_back(at);
            at += count / shards + (i < count % shards ? 1 : 0);
        }
        return s;
    }

    // Where --copy puts velmoth on the hosts (they share one home).
    static std::string copies() { return hosts() + "/home/.velmoth-parallel"; }

    // Processes that run a copy of velmoth on a host (its program, or the
    // script its shell runs).
    static std::vector<std::string> copies_running() {
        std::vector<std::string> found;
        for (const auto& p : fs::directory_iterator("/proc")) {
            std::error_code ec;
            const std::string exe = fs::read_symlink(p.path() / "exe", ec).string();
            // A process may end while it is read.
            std::string cmd;
            try {
                std::ifstream in(p.path() / "cmdline");
                cmd.assign(std::istreambuf_iterator<char>(in), {});
            } catch (const std::exception&) {
                continue;
            }
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            if ((!ec && exe.rfind(copies() + "/", 0) == 0) || cmd.find(copies() + "/") != std::string::npos)
                found.push_back(p.path().string() + ": " + cmd);
        }
        return found;
    }
    // The same, after giving them up to five seconds to end (a remote
    // velmoth sees within half a second that its session is gone).
    static std::vector<std::string> copies_left_running() {
        std::vector<std::string> left = copies_running();
        for (int i = 0; i < 50 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = copies_running();
        }
        return left;
    }

    // A directory holding only `velmoth`, a link to TARGET: this machine's
    // own velmoth for velmoth-parallel, on the PATH it is given.
    static std::string local_bin(const std::string& target) {
        const std::string bin = dir_ + "/local-bin";
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::create_symlink(target, bin + "/velmoth");
        return bin;
    }

    // A velmoth for --copy that logs each run that ended to runs.log, as
    // the hosts' own do, under the host whose copy it is (the end of its
    // directory's name).
    static std::string logging_copy() {
        const std::string dir = dir_ + "/logging-copy";
        fs::create_directories(dir);
        EXPECT_TRUE(install_stand_in(dir, "velmoth-copy-logging",
                                     {{"real", hosts() + "/velmoth"}, {"log", hosts() + "/runs.log"}}));
        return dir + "/velmoth";
    }

    static void remove_host_velmoth(const std::vector<std::string>& names) {
        for (const std::string& h : names) fs::remove(hosts() + "/" + h + "/bin/velmoth");
    }

    static inline std::string dir_;
    static inline bool up_ = false;
};

// "velmoth" with nonce 2620223757 has a digest with 32 leading zero bits:
// under that target the other shards of 2^42 nonces would run for hours.
TEST_F(velmoth_parallel_ssh, FoundOverEveryHostStopsEveryRemoteVelmoth) {
    const uint64_t nonce = 2620223757;
    const std::vector<uint8_t> prefix = {'v', 'e', 'l', 'm', 'o', 't', 'h'};
    const digest_bytes d = reference_candidate(prefix, nonce);
    const std::string logins = have_namespace() ? "h1,h2,h3" : "h1,h2";
    const process_result r = run_tool(
        {"76656c6d6f7468", to_hex(d), std::to_string(nonce - 3), "4398046511104", "6", "--sshlogin", logins});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out << r.err;
    EXPECT_LE(reference_candidate(prefix, std::stoull(r.out.substr(6))), d);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(velmoth_left_running());
}

TEST_F(velmoth_parallel_ssh, NoneOverEveryHostAnswersEachShardOnce) {
    const process_result r = run_tool({"00", ALL_ZERO, "0", "60000", "6", "-S", "h1,h2"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_each_shard_answered_once(starts(60000, 6));
}

// With parallel's shared connections (-M) and --copy, the run ends with its
// answer (what parallel leaves behind must not hold the run open), whatever
// bytes TMPDIR holds: parallel's control sockets never go where a space
// breaks them or a command substitution runs. (A stop after 60 s bounds
// the test.)
TEST_F(velmoth_parallel_ssh, SharedConnectionsWithACopyEndWithTheAnswer) {
    const uint64_t nonce = 2620223757;  // as in FoundOverEveryHostStopsEveryRemoteVelmoth
    const std::vector<uint8_t> prefix = {'v', 'e', 'l', 'm', 'o', 't', 'h'};
    const std::string target = to_hex(reference_candidate(prefix, nonce));
    const std::string base = dir_ + "/m-tmp";
    for (const std::string& tmp : {base + "/plain", base + "/a space", base + "/$(touch " + base + "/F)"}) {
        fs::create_directories(tmp);
        process_options o;
        o.executable = TOOL;
        o.wrapper = {"/usr/bin/timeout", "-s", "KILL", "60"};
        o.env = env();
        o.env.push_back("TMPDIR=" + tmp);
        const process_result r = run_velmoth({"--copy=" + logging_copy(), "76656c6d6f7468", target,
                                              std::to_string(nonce - 3), "4398046511104", "4", "-S", "h1,h2", "-M"},
                                             o);
        EXPECT_EQ(r.out, "FOUND " + std::to_string(nonce) + "\n") << tmp << ": " << r.err;
        EXPECT_EQ(r.status, 0) << tmp;
        EXPECT_FALSE(fs::exists(base + "/F")) << tmp;
        // A job parallel was starting as it stopped ends itself within a
        // second of parallel's end.
        std::vector<std::string> left = tool_leftovers(tmp);
        for (int i = 0; i < 30 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = tool_leftovers(tmp);
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << tmp;
        // Whatever the outcome, nothing of this run outlives the test: its
        // processes (their command lines name this TMPDIR) end here.
        for (const std::string& l : left)
            if (l.rfind("/proc/", 0) == 0) kill(std::stoi(l.substr(6)), SIGKILL);
    }
    EXPECT_EQ(copies_left_running(), std::vector<std::string>{});
}

// Hosts written as ssh commands (on the command line and in a --slf file)
// are the logins they mean, run through velmoth-parallel's own ssh: --copy
// reaches them, every shard is answered once, and a host that refuses
// connections is named and given up on as a plain login is.
TEST_F(velmoth_parallel_ssh, HostsWrittenAsSshCommandsAreServedLikeLogins) {
    remove_host_velmoth({"h1", "h2", "h3"});
    const auto port_of = [](const std::string& host) {
        const std::string out = command_output("ssh -F " + hosts() + "/ssh_config -G " + host + " | sed -n 's/^port //p'");
        return out.substr(0, out.find('\n'));
    };
    const std::string slf = dir_ + "/hosts-file";
    std::ofstream(slf) << "# the second host\nssh -p " << port_of("h2") << " h2\n";
    const process_result r = run_tool({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "60000", "6", "-S",
                                       "ssh -p " + port_of("h1") + " h1,ssh -p " + port_of("refused") + " refused",
                                       "--slf", slf});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("velmoth-parallel: refused:" + port_of("refused") + " was given up on"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    expect_each_shard_answered_once(starts(60000, 6));
    const std::string h1 = "h1:" + port_of("h1"), h2 = "h2:" + port_of("h2");
    for (const run_line& l : runs()) EXPECT_TRUE(l.host == h1 || l.host == h2) << l.host;
    EXPECT_FALSE(fs::exists(copies())) << "a copy was left on the hosts";
}

// The hosts script makes its hosts only in a directory of the run's own,
// and changes nothing anywhere else: given any other DIR, it refuses and
// leaves that DIR's parent as it was.
TEST_F(velmoth_parallel_ssh, HostsScriptRefusesADirectoryNotItsOwn) {
    char other[] = "/tmp/velmoth-other-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    chmod(other, 0700);
    for (const std::string& dir : {std::string(other) + "/hosts", dir_ + "/hosts"}) {
        const std::string start = HOSTS_SCRIPT + " start " + dir + " " + VELMOTH_EXE + " " + std::to_string(getpid()) +
                                  " 2>/dev/null";
        EXPECT_NE(std::system(start.c_str()), 0) << dir;
    }
    struct stat st {};
    ASSERT_EQ(stat(other, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(std::string(other) + "/hosts"));
    fs::remove_all(other);
}

// Eighteen hundred tiny shards over two hosts: remote jobs of many shards
// each, every shard answered exactly once. Enough that a host's even share
// (a quarter of its half) passes the 200 shards a remote job takes at most.
TEST_F(velmoth_parallel_ssh, ThousandsOfTinyShardsOverTheHosts) {
    const uint64_t n = 1800;
    const process_result r = run_tool({"00", ALL_ZERO, "0", std::to_string(10 * n), std::to_string(n), "-S", "h1,h2"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    expect_each_shard_answered_once(starts(10 * n, n));
}

// A host that refuses connections from the start loses no shard: each it
// was given goes to the others, and it is given up on.
TEST_F(velmoth_parallel_ssh, HostRefusingConnectionsLosesNothing) {
    const process_result r = run_tool({"00", ALL_ZERO, "0", "120000", "12", "-S", "h1,refused,h2"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    expect_each_shard_answered_once(starts(120000, 12));
}

// Only a shard that no host could answer is lost, and the message names
// it, the hosts tried and why.
TEST_F(velmoth_parallel_ssh, ShardNoHostCouldAnswerIsNamedLost) {
    const process_result r = run_tool({"00", ALL_ZERO, "0", "2000", "2", "-S", "refused"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    for (const char* shard : {"shard 0 (START 0 COUNT 1000) was lost after 3 tries, all on refused: "
                              "ssh could not connect to refused or lost the connection; then refused was given up on "
                              "after repeated connection failures\n",
                              "shard 1 (START 1000 COUNT 1000) was lost after 3 tries, all on refused: "})
        EXPECT_NE(r.err.find(shard), std::string::npos) << r.err;
}

// A velmoth that crashes on one host: its shards are answered on the other,
// and no shard is run again where it was answered.
TEST_F(velmoth_parallel_ssh, CrashingVelmothIsRetriedElsewhere) {
    ASSERT_TRUE(install_stand_in(hosts() + "/h2/bin", "velmoth-crashing", {{"host", "h2"}, {"log", hosts() + "/runs.log"}}));
    const process_result r = run_tool({"00", ALL_ZERO, "0", "80000", "8", "-S", "h1,h2"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    expect_each_shard_answered_once(starts(80000, 8));
    for (const run_line& l : runs()) {
        if (l.status == 0) {
            EXPECT_EQ(l.host, "h1");
        }
    }
}

// The namespace host goes silent mid-run (all its traffic dropped): the
// search still ends, within the keep-alive timeout and a retry, with the
// right answer.
TEST_F(velmoth_parallel_ssh, HostCutOffSilentlyMidRun) {
    if (!have_namespace()) GTEST_SKIP() << "this machine cannot make a network namespace";
    // Cut once h3 runs a shard (a velmoth among its namespace's processes),
    // waiting at most 30 s for that.
    std::thread cut([] {
        std::string ns = slurp(hosts() + "/namespace");
        ns = ns.substr(0, ns.find('\n'));
        const auto h3_runs_a_shard = [&ns] {
            std::istringstream pids(command_output("ip netns pids " + ns));
            for (std::string pid; pids >> pid;)
                if (slurp("/proc/" + pid + "/comm") == "velmoth\n") return true;
            return false;
        };
        for (int i = 0; i < 300 && !h3_runs_a_shard(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::system((HOSTS_SCRIPT + " cut " + hosts()).c_str());
    });
    const auto began = std::chrono::steady_clock::now();
    // Six shards of a few seconds each on one thread, over an ssh whose own
    // options (which come before velmoth-parallel's) give up on a silent
    // host in seconds.
    process_options o;
    o.executable = TOOL;
    o.env = env();
    o.env[0] += " -o ConnectTimeout=5 -o ServerAliveInterval=1 -o ServerAliveCountMax=5";
    const process_result r = run_velmoth({"00", ALL_ZERO, "0", "360000000", "6", "-S", "h1,h2,h3"}, o);
    const auto took = std::chrono::steady_clock::now() - began;
    cut.join();
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, std::chrono::seconds(120));
    // The cut host may have finished a shard whose answer never arrived:
    // that one is answered again elsewhere.
    std::map<std::string, int> count = answered();
    for (uint64_t s : starts(360000000, 6)) EXPECT_GE(count[std::to_string(s)], 1) << "shard at " << s;
}

// SIGINT mid-run, with a shard running on each host: no answer, a report on
// standard error, death by SIGINT, and how far the remote shards got (their
// reports come back over ssh) kept in the state. The same command then
// finishes the search: no shard whose answer was recorded runs again, a
// partly searched shard runs once from its recorded prefix to its end, every
// other shard once whole.
TEST_F(velmoth_parallel_ssh, InterruptedRunFinishesWithTheSameState) {
    // Shards long enough for a few of the hosts' progress reports (every 2 s)
    // however fast this machine is, and short enough for the second run to
    // finish them soon.
    const uint64_t shards = 4, total = shards * one_thread_rate() * 6;
    const std::string state = dir_ + "/state";
    const std::vector<std::string> args = {"--state", state, "00", ALL_ZERO, "0", std::to_string(total),
                                           std::to_string(shards), "-S", "h1,h2"};
    const std::string tmp = dir_ + "/tmp";
    fs::create_directories(tmp);
    interactive_options o;
    o.executable = TOOL;
    o.env = env();
    o.env.push_back("TMPDIR=" + tmp);
    o.signal = SIGINT;
    // Once a running shard's progress is on disk, however long that takes.
    o.signal_when = [&state] { return slurp(state + "/answers").find("covered ") != std::string::npos; };
    const interactive_result first = run_interactive(args, o);
    EXPECT_EQ(tool_leftovers(tmp), std::vector<std::string>{}) << "a temporary file or a process of the run was left";
    ASSERT_TRUE(first.signal_sent);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.status, 128 + SIGINT) << first.err;
    EXPECT_NE(first.err.find("velmoth-parallel: interrupted: "), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("run the same command to go on"), std::string::npos) << first.err;
    EXPECT_FALSE(velmoth_left_running());

    // What the first run recorded, by shard START: answers, covered prefixes.
    const std::vector<uint64_t> all = starts(total, shards);
    std::set<uint64_t> answered_before;
    std::map<uint64_t, uint64_t> covered;
    {
        std::ifstream answers(state + "/answers");
        for (std::string line; std::getline(answers, line);) {
            std::istringstream words(line);
            std::string kind;
            size_t shard = 0;
            uint64_t n = 0;
            words >> kind >> shard;
            if (shard >= all.size()) continue;
            if (kind == "none") answered_before.insert(all[shard]);
            if (kind == "covered" && words >> n) covered[all[shard]] = std::max(covered[all[shard]], n);
        }
    }
    for (uint64_t s : answered_before) covered.erase(s);
    EXPECT_FALSE(covered.empty()) << "no running shard's progress was kept";
    EXPECT_LT(answered_before.size(), all.size()) << "everything was answered before the interrupt";
    std::ofstream(hosts() + "/runs.log", std::ios::trunc);

    const process_result second = run_tool(args);
    EXPECT_EQ(second.out, "NONE\n") << second.err;
    EXPECT_EQ(second.status, 0);
    std::map<uint64_t, std::vector<uint64_t>> reruns;  // START => COUNTs of the answered runs
    for (const run_line& r : runs())
        if (r.status == 0 && r.args.size() == 5) reruns[std::stoull(r.args[2])].push_back(std::stoull(r.args[3]));
    for (size_t i = 0; i < all.size(); ++i) {
        const uint64_t end = i + 1 < all.size() ? all[i + 1] : total;
        const uint64_t from = all[i] + (covered.count(all[i]) ? covered[all[i]] : 0);
        if (answered_before.count(all[i])) {
            EXPECT_EQ(reruns.count(from), 0u) << "recorded shard at " << all[i] << " ran again";
        } else {
            EXPECT_EQ(reruns[from], std::vector<uint64_t>{end - from}) << "shard at " << all[i] << " from " << from;
        }
    }
    fs::remove_all(state);
}

// Hosts whose login has no velmoth: --copy takes this machine's (here the
// static build, as the one on the PATH) to each before its first job, the
// jobs there run it, and the end of the search removes it.
TEST_F(velmoth_parallel_ssh, CopyBringsVelmothToHostsThatHaveNone) {
    const std::string exe = std::string(VELMOTH_STATIC_EXE).empty() ? VELMOTH_EXE : VELMOTH_STATIC_EXE;
    remove_host_velmoth({"h1", "h2", "h3"});
    const uint64_t nonce = 2620223757;
    const std::vector<uint8_t> prefix = {'v', 'e', 'l', 'm', 'o', 't', 'h'};
    const digest_bytes d = reference_candidate(prefix, nonce);
    process_options o;
    o.executable = TOOL;
    o.env = env();
    o.env.push_back("PATH=" + local_bin(exe) + ":/usr/bin:/bin");
    const process_result r = run_velmoth({"--copy", "76656c6d6f7468", to_hex(d), std::to_string(nonce - 3),
                                          "4398046511104", "4", "-S", "h1,h2"},
                                         o);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("FOUND ", 0), 0u) << r.out << r.err;
    EXPECT_LE(reference_candidate(prefix, std::stoull(r.out.substr(6))), d);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(copies())) << "a copy was left on the hosts";
    EXPECT_EQ(copies_left_running(), std::vector<std::string>{});
}

// The same with a NONE: every shard answered exactly once, each by the copy
// on the host that ran it, and nothing left.
TEST_F(velmoth_parallel_ssh, CopyAnswersEachShardOnce) {
    remove_host_velmoth({"h1", "h2", "h3"});
    const process_result r = run_tool({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "60000", "6", "-S", "h1,h2"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_each_shard_answered_once(starts(60000, 6));
    for (const run_line& l : runs()) EXPECT_TRUE(l.host == "h1" || l.host == "h2") << l.host;
    EXPECT_FALSE(fs::exists(copies())) << "a copy was left on the hosts";
}

// Copies that runs which no longer live left on a host (a stale lock, or
// no lock and an hour old) are removed by the next run to that host; a live
// run's copy is not, while that run goes on (here a real run, stopped with
// Ctrl-C at the end, which then removes its own).
TEST_F(velmoth_parallel_ssh, CopiesOfRunsThatAreGoneAreRemovedNeverALiveOnes) {
    remove_host_velmoth({"h1", "h2", "h3"});
    const std::shared_ptr<void> cleanup(nullptr, [](void*) {
        std::error_code ec;
        fs::remove_all(copies(), ec);
    });
    struct stat home {};
    ASSERT_EQ(stat((hosts() + "/home").c_str(), &home), 0);
    const auto plant = [&](const std::string& name, bool lock) {
        const std::string d = copies() + "/" + name;
        fs::create_directories(d);
        std::ofstream(d + "/velmoth") << "left\n";
        if (lock) std::ofstream(d + "/lock");
        for (const std::string& p : {copies(), d, d + "/velmoth", d + (lock ? "/lock" : "/velmoth")})
            ASSERT_EQ(chown(p.c_str(), home.st_uid, home.st_gid), 0);
    };
    plant("0123456789ab-h1", true);
    plant("ba9876543210-h2", false);
    plant("cccccccccccc-h1", false);  // no lock, but new: it may be a run's that is just starting
    const std::string old_dir = copies() + "/ba9876543210-h2";
    ASSERT_EQ(std::system(("touch -d '2 hours ago' '" + old_dir + "'").c_str()), 0);

    // The live run: a long search on h1, until the second run is over.
    std::atomic<bool> second_done{false};
    interactive_result live{};
    std::thread first([&] {
        interactive_options o;
        o.executable = TOOL;
        o.env = env();
        o.signal = SIGINT;
        o.signal_when = [&] { return second_done.load(); };
        live = run_interactive({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "4000000000", "2", "-S", "h1"}, o);
    });
    std::string live_copy;
    for (int i = 0; i < 200 && live_copy.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& e : fs::directory_iterator(copies()))
            if (fs::exists(e.path() / "lock") && e.path().filename() != "0123456789ab-h1") live_copy = e.path();
    }
    const process_result second = run_tool({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "2000", "2", "-S", "h1,h2"});
    const bool live_kept = !live_copy.empty() && fs::exists(live_copy + "/velmoth");
    second_done = true;
    first.join();

    EXPECT_EQ(second.out, "NONE\n") << second.err;
    EXPECT_EQ(second.status, 0);
    ASSERT_FALSE(live_copy.empty()) << "the first run's copy and its lock never appeared";
    EXPECT_TRUE(live_kept) << "the live run's copy was removed";
    EXPECT_EQ(live.status, 128 + SIGINT) << live.err;
    EXPECT_FALSE(fs::exists(copies() + "/0123456789ab-h1")) << "a copy whose lock nobody held was left";
    EXPECT_FALSE(fs::exists(old_dir)) << "an old copy without a lock was left";
    EXPECT_TRUE(fs::exists(copies() + "/cccccccccccc-h1"));
    EXPECT_FALSE(fs::exists(live_copy)) << "the live run did not remove its own copy";
}

// A live run's copy stays when the connection that holds its lock drops
// (here the sshd serving it is killed, as a network blip would end it): a
// second run to the host leaves it, and the first goes on to its end.
TEST_F(velmoth_parallel_ssh, ALiveRunsCopyOutlivesItsLockConnection) {
    remove_host_velmoth({"h1", "h2", "h3"});
    const std::shared_ptr<void> cleanup(nullptr, [](void*) {
        std::error_code ec;
        fs::remove_all(copies(), ec);
    });
    struct stat home {};
    ASSERT_EQ(stat((hosts() + "/home").c_str(), &home), 0);
    std::atomic<bool> second_done{false};
    interactive_result live{};
    // Joined however the test ends.
    std::jthread first([&] {
        interactive_options o;
        o.executable = TOOL;
        o.env = env();
        o.signal = SIGINT;
        o.signal_when = [&] { return second_done.load(); };
        live = run_interactive({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "4000000000", "2", "-S", "h1"}, o);
    });
    // The shell on h1 that holds the copy's lock: (its pid, its copy). Only
    // this test's hosts' login user runs it.
    const auto lock_holder = [&home] {
        for (const auto& p : fs::directory_iterator("/proc")) {
            struct stat owner {};
            if (stat(p.path().c_str(), &owner) != 0 || owner.st_uid != home.st_uid) continue;
            std::string cmd;
            try {
                std::ifstream in(p.path() / "cmdline");
                cmd.assign(std::istreambuf_iterator<char>(in), {});
            } catch (const std::exception&) {
                continue;  // it ended while it was read
            }
            const std::string dir = ".velmoth-parallel/";  // under $HOME, as the host's shell has it
            const size_t at = cmd.find(dir);
            if (at != std::string::npos && cmd.find("flock 9") != std::string::npos && cmd.find("alive") != std::string::npos &&
                cmd.rfind("sh", 0) == 0) {
                const size_t from = at + dir.size();
                return std::make_pair(std::stoi(p.path().filename().string()),
                                      copies() + "/" + cmd.substr(from, cmd.find('"', from) - from));
            }
        }
        return std::make_pair(0, std::string());
    };
    std::pair<int, std::string> holder;
    for (int i = 0; i < 200 && holder.first == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder = lock_holder();
    }
    bool dropped = false;
    if (holder.first != 0) {
        std::ifstream stat("/proc/" + std::to_string(holder.first) + "/stat");
        std::string pid, comm, state;
        int parent = 0;
        stat >> pid >> comm >> state >> parent;
        // The holder's sshd session, one of this test's hosts.
        std::ifstream pcomm("/proc/" + std::to_string(parent) + "/comm");
        std::string name;
        pcomm >> name;
        if (name == "sshd") dropped = kill(parent, SIGKILL) == 0;
        for (int i = 0; i < 50 && kill(holder.first, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const process_result second = run_tool({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "2000", "2", "-S", "h1"});
    const bool live_kept = !holder.second.empty() && fs::exists(holder.second + "/velmoth");
    second_done = true;
    first.join();

    ASSERT_NE(holder.first, 0) << "the first run's lock on its copy never appeared";
    EXPECT_TRUE(dropped) << "the lock's connection could not be dropped";
    EXPECT_EQ(second.out, "NONE\n") << second.err;
    EXPECT_TRUE(live_kept) << "the live run's copy was removed";
    EXPECT_EQ(live.status, 128 + SIGINT) << live.err;
    EXPECT_EQ(live.err.find("not found"), std::string::npos) << live.err;
    EXPECT_FALSE(fs::exists(holder.second)) << "the live run did not remove its own copy";
}

// A host whose key ssh does not know (here: an empty known_hosts), or
// whose key is not the one ssh knows, is named with the reason and not
// used, with --copy or without, rather than given up on after connection
// failures; nothing is said to be left on it. A changed key is never
// advised to be accepted.
TEST_F(velmoth_parallel_ssh, AnUnknownOrChangedHostKeyIsSaid) {
    // h1 known by a key of another machine's.
    const std::string other = dir_ + "/other_key";
    fs::remove(other);
    fs::remove(other + ".pub");
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + other + "' >/dev/null").c_str()), 0);
    std::string type, key;
    std::ifstream(other + ".pub") >> type >> key;
    ASSERT_FALSE(key.empty());
    const std::string changed = dir_ + "/changed_known_hosts";
    std::ofstream(changed) << "h1 " << type << " " << key << "\n";
    const struct {
        const char* what;
        std::string known_hosts, said;
    } cases[] = {
        {"unknown", "/dev/null",
         "velmoth-parallel: h1 is not used: ssh does not know h1's host key (ssh said \"Host key verification failed\")"},
        {"changed", changed,
         "velmoth-parallel: h1 is not used: h1's host key is not the one ssh knows for it (ssh said \"REMOTE HOST "
         "IDENTIFICATION HAS CHANGED\")"},
    };
    for (const auto& c : cases) {
        for (const bool copy : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (copy ? ", with --copy" : ", without"));
            process_options o;
            o.executable = TOOL;
            o.env = {"PARALLEL_SSH=ssh -F " + hosts() + "/ssh_config -o UserKnownHostsFile=" + c.known_hosts,
                     "VELMOTH_PARALLEL_THREADS=1"};
            std::vector<std::string> args = {"00", ALL_ZERO, "0", "2000", "2", "-S", "h1"};
            if (copy) args.insert(args.begin(), "--copy=" + logging_copy());
            const process_result r = run_velmoth(args, o);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            if (c.known_hosts == changed) {
                EXPECT_EQ(r.err.find("accept it"), std::string::npos) << r.err;
            }
            EXPECT_EQ(r.err.find("repeated connection failures"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("could not be removed"), std::string::npos) << r.err;
        }
    }
}

// A host that was never reached has no copy: none is said to be left there.
TEST_F(velmoth_parallel_ssh, CopyIsNotSaidLeftOnAHostNeverReached) {
    remove_host_velmoth({"h1", "h2", "h3"});
    const process_result r = run_tool({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "60000", "6", "-S", "h1,refused"});
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("could not be removed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(copies())) << "a copy was left on the hosts";
}

// Ctrl-C while the copies run: the search ends by SIGINT as always, and the
// copies are gone from the hosts, none still running.
// A second Ctrl-C (which ends everything at once) removes them too.
TEST_F(velmoth_parallel_ssh, CopyIsRemovedAfterCtrlC) {
    remove_host_velmoth({"h1", "h2", "h3"});
    for (const double again : {-1.0, 0.1}) {
        SCOPED_TRACE(again < 0 ? "one Ctrl-C" : "a second Ctrl-C");
        interactive_options o;
        o.executable = TOOL;
        o.env = env();
        o.signal = SIGINT;
        o.signal_again_after = again;
        o.signal_when = [] { return copies_running().size() >= 2; };
        const interactive_result r =
            run_interactive({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "4000000000", "4", "-S", "h1,h2"}, o);
        ASSERT_TRUE(r.signal_sent) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_FALSE(fs::exists(copies())) << "a copy was left on the hosts";
        EXPECT_EQ(copies_left_running(), std::vector<std::string>{});
    }
}

// A copy that cannot be written on a host (where it goes is a file there)
// makes the host unusable, named with that reason, not as a connection
// that failed.
TEST_F(velmoth_parallel_ssh, CopyThatCannotBeWrittenNamesTheHostAndWhy) {
    remove_host_velmoth({"h1", "h2", "h3"});
    const std::shared_ptr<void> cleanup(nullptr, [](void*) {
        std::error_code ec;
        fs::remove_all(copies(), ec);
    });
    std::ofstream(copies()) << "a file where the copies' directory goes\n";
    const process_result r = run_tool({"--copy=" + logging_copy(), "00", ALL_ZERO, "0", "2000", "2", "-S", "h1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velmoth-parallel: h1 is not used: velmoth could not be copied to h1: mkdir: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("connect"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(copies())) << "the file there was touched";
}

// A copy that cannot run on the hosts: each is a failing host, said once,
// and every shard is lost with that reason, none answered.
TEST_F(velmoth_parallel_ssh, CopyThatDoesNotRunFailsItsHosts) {
    const std::string broken = dir_ + "/broken-velmoth";
    std::ofstream(broken, std::ios::trunc) << "#!/nonexistent/interpreter\n";
    fs::permissions(broken, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const process_result r = run_tool({"--copy=" + broken, "00", ALL_ZERO, "0", "2000", "2", "-S", "h1,h2"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    for (const char* h : {"h1", "h2"}) {
        const std::string said = std::string("velmoth-parallel: ") + h + " is not used: the copy of velmoth does not run on " + h +
                                 ": it exited with status 127";
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("shard 1 (START 1000 COUNT 1000) was lost after"), std::string::npos) << r.err;
    EXPECT_EQ(runs().size(), 0u);
    EXPECT_FALSE(fs::exists(copies())) << "a copy was left on the hosts";
}

// Without --copy, a host with no velmoth is named, with what it lacks, and
// takes no shard: with no other host, no shard is answered and each is
// lost for that reason; with another, that one answers them all.
TEST_F(velmoth_parallel_ssh, HostWithoutVelmothIsNamedAndTakesNoShard) {
    const std::string missing = "velmoth-parallel: h1 is not used: velmoth not found on h1 (no velmoth on the PATH "
                                "of its login): install it there, or run with --copy\n";
    remove_host_velmoth({"h1"});
    const process_result alone = run_tool({"00", ALL_ZERO, "0", "2000", "2", "-S", "h1"});
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find(missing), std::string::npos) << alone.err;
    EXPECT_NE(alone.err.find("shard 0 (START 0 COUNT 1000) was lost after 3 tries, all on h1: velmoth not "
                             "found on h1 (no velmoth"),
              std::string::npos)
        << alone.err;
    EXPECT_EQ(runs().size(), 0u);

    const process_result with_other = run_tool({"00", ALL_ZERO, "0", "40000", "4", "-S", "h1,h2"});
    EXPECT_EQ(with_other.out, "NONE\n") << with_other.err;
    EXPECT_EQ(with_other.status, 0);
    EXPECT_EQ(with_other.err, missing);
    expect_each_shard_answered_once(starts(40000, 4));
    for (const run_line& l : runs()) EXPECT_EQ(l.host, "h2");
}

// A host whose velmoth is another program than this machine's (here one
// that answers NONE to everything) is named and takes no shard; a host
// whose velmoth is another build with the same known answers (the hosts'
// logging wrappers) is used.
TEST_F(velmoth_parallel_ssh, HostWithAnotherVelmothIsNamedAndTakesNoShard) {
    ASSERT_TRUE(install_stand_in(hosts() + "/h2/bin", "velmoth-none-to-all", {{"host", "h2"}, {"log", hosts() + "/runs.log"}}));
    process_options o;
    o.executable = TOOL;
    o.env = env();
    o.env.push_back("PATH=" + local_bin(VELMOTH_EXE) + ":/usr/bin:/bin");
    const process_result r = run_velmoth({"00", ALL_ZERO, "0", "40000", "4", "-S", "h1,h2"}, o);
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "velmoth-parallel: h2 is not used: velmoth on h2 (" + hosts() +
                         "/h2/bin/velmoth) is not the same program as here (" + dir_ +
                         "/local-bin/velmoth): its self-test's known answers differ; install the same build there, "
                         "or run with --copy\n");
    expect_each_shard_answered_once(starts(40000, 4));
    for (const run_line& l : runs()) {
        if (l.args.size() == 5) {
            EXPECT_EQ(l.host, "h1");
        }
    }
}

// The hosts log in a user of the run's own, never the invoking one, and
// its shell runs no start-up file: files there that would stall for half a
// minute and write to standard error change nothing.
TEST_F(velmoth_parallel_ssh, HostsRunNoStartupFiles) {
    const std::string user = slurp(hosts() + "/user");
    const passwd* pw = getpwnam(user.substr(0, user.find('\n')).c_str());
    ASSERT_NE(pw, nullptr) << user;
    EXPECT_NE(pw->pw_uid, geteuid());
    EXPECT_STREQ(pw->pw_shell, "/bin/sh");
    EXPECT_EQ(std::string(pw->pw_dir), hosts() + "/home");
    const std::vector<std::string> files = {".profile", ".bashrc", ".bash_profile", ".shrc", ".bash_login"};
    for (const std::string& f : files) std::ofstream(hosts() + "/home/" + f) << "sleep 30\necho start-up file ran >&2\n";

    const auto t0 = std::chrono::steady_clock::now();
    const process_result r = run_tool({"00", ALL_ZERO, "0", "4000", "4", "-S", "h1,h2"});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const std::string& f : files) fs::remove(hosts() + "/home/" + f);
    EXPECT_EQ(r.out, "NONE\n") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(seconds, 25.0);
}

// Hosts whose owner is killed outright leave nothing behind within seconds:
// no sshd, namespace, veth, user or directory.
TEST(velmoth_parallel_ssh_hosts, NothingOutlivesAKilledOwner) {
    if (!can_start_hosts()) GTEST_SKIP() << "needs root, sshd (openssh-server) and GNU parallel";
    pid_t owner = 0;
    char sleep_word[] = "sleep", seconds[] = "300";
    char* argv[] = {sleep_word, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&owner, "sleep", nullptr, nullptr, argv, environ), 0);
    const std::string dir = owned_temp_dir(owner);
    ASSERT_FALSE(dir.empty());
    const std::string hosts = dir + "/hosts";
    const bool started = start_hosts(hosts, owner);
    std::vector<pid_t> daemons;
    for (const char* h : {"h1", "h2", "h3"})
        if (fs::exists(hosts + "/" + h + "/pid")) daemons.push_back(std::stoi(slurp(hosts + "/" + h + "/pid")));
    const std::string user = "vmtu" + std::to_string(owner), ns = "vmt" + std::to_string(owner);
    const std::string login = started ? command_output("ssh -F " + hosts + "/ssh_config h1 id -un 2>&1") : "";

    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(login, user + "\n");
    EXPECT_GE(daemons.size(), 2u);

    const auto leftovers = [&] {
        std::vector<std::string> found;
        for (pid_t d : daemons)
            if (kill(d, 0) == 0) found.push_back("process " + std::to_string(d));
        if (fs::exists(dir)) found.push_back(dir);
        if (getpwnam(user.c_str()) != nullptr) found.push_back("user " + user);
        if (command_output("ip netns list 2>/dev/null").find(ns) != std::string::npos) found.push_back("netns " + ns);
        if (command_output("ip -o link show 2>/dev/null").find(ns + "a") != std::string::npos) found.push_back("veth " + ns);
        return found;
    };
    std::vector<std::string> left = leftovers();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = leftovers();
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

}  // namespace
