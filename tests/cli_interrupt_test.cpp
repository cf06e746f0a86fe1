// Stopping a search in-process: the report of what was covered, and a hit
// that is recorded while a stop is being asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "scan/scan.h"
#include "support/reference.h"

namespace {

struct captured {
    std::string out;
    std::string err;
    int status;
};

std::string read_all(FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

captured run_main(std::vector<std::string> args) {
    args.insert(args.begin(), "velmoth");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const int status = velmoth_main(static_cast<int>(args.size()), argv.data(), out, err);
    return {read_all(out), read_all(err), status};
}

class stop_requested : public testing::Test {
protected:
    void TearDown() override { scan_stop.store(0); }
};

// A stop that came before the first poll: nothing was tried, NONE would be
// false, and the command to go on is the original search (an empty prefix
// quoted so that it can be pasted).
TEST_F(stop_requested, BeforeTheSearchNothingIsClaimed) {
    scan_stop.store(1);
    const std::string target(64, '0');
    const captured r = run_main({"", target, "18446744073709551610", "1000", "99"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "velmoth: interrupted before any nonce was tried; to go on, run:\n"
              "velmoth '' " + target + " 18446744073709551610 1000 64\n");
    EXPECT_EQ(r.status, 1);
}

// A range that was searched to its end is answered, whatever came after.
TEST_F(stop_requested, AfterAnEmptyRangeTheAnswerIsNone) {
    scan_stop.store(1);
    const captured r = run_main({"00", std::string(64, 'f'), "0", "0", "4"});
    EXPECT_EQ(r.out, "NONE\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The single worker's first group of 64 misses and its second holds the only
// hit. The test holds the result lock, waits for the first group to be
// published, asks for a stop, then lets the worker record its hit: there is
// no poll between the two groups, so the hit is recorded after the request
// and must still be the answer.
TEST_F(stop_requested, AHitRecordedMeanwhileIsTheAnswer) {
    std::vector<uint8_t> prefix;
    digest_bytes lowest{};
    uint64_t lowest_at = 0;
    for (uint32_t seed = 0;; ++seed) {
        prefix = test_bytes(12, seed);
        lowest = reference_candidate(prefix, 0);
        lowest_at = 0;
        for (uint64_t n = 1; n < 128; ++n) {
            const digest_bytes d = reference_candidate(prefix, n);
            if (d < lowest) lowest = d, lowest_at = n;
        }
        if (lowest_at >= 64) break;
    }

    scan_progress[0].tries.store(0);
    pthread_mutex_lock(&scan_result.lock);
    captured r{};
    std::thread search([&] { r = run_main({to_hex(prefix.data(), prefix.size()), to_hex(lowest), "0", "128", "1"}); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (scan_progress[0].tries.load() != 64 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool first_group_done = scan_progress[0].tries.load() == 64;
    scan_stop.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_mutex_unlock(&scan_result.lock);
    search.join();

    ASSERT_TRUE(first_group_done);
    EXPECT_EQ(r.out, "FOUND " + std::to_string(lowest_at) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
