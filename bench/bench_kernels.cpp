// Throughput of the compression functions, the candidate digest and every
// batch kernel, in candidates per second (one candidate = two compressions
// for the raw-compression figures, which are the ceilings the kernels are
// measured against). Run with --benchmark_filter to pick.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "sha256/batch.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"

namespace {

alignas(64) const uint8_t BLOCK[64] = {'v', 'e', 'l', 'm', 'o', 't', 'h'};

void set_candidates(benchmark::State& state, double candidates) {
    state.counters["cand/s"] = benchmark::Counter(candidates, benchmark::Counter::kIsRate);
}

void raw_compress(benchmark::State& state, sha256_compress_fn fn) {
    uint32_t s[8];
    std::memcpy(s, SHA256_IV, sizeof s);
    for (auto _ : state) {
        fn(s, BLOCK);
        benchmark::DoNotOptimize(s);
    }
    set_candidates(state, static_cast<double>(state.iterations()) / 2);
}

// A kernel's raw chains, row.raw_chains of them; per iteration 256 rounds.
void raw_streams(benchmark::State& state, const kernel_row& row) {
    if (!row.runs_here()) {
        state.SkipWithError("processor lacks the instructions");
        return;
    }
    uint32_t s[RAW_CHAINS_MAX][8];
    for (auto& st : s) std::memcpy(st, SHA256_IV, sizeof st);
    constexpr int64_t rounds = 256;
    for (auto _ : state) {
        row.raw(s, BLOCK, rounds);
        benchmark::DoNotOptimize(s);
    }
    set_candidates(state, static_cast<double>(state.iterations()) * rounds * row.raw_chains / 2);
}

bool always() { return true; }

// The self-test's search: the first 222 letters of the repeated alphabet, a
// 30-byte tail, and the zero target.
scan_ctx selftest_ctx() {
    scan_ctx ctx{};
    uint8_t prefix[222];
    for (int i = 0; i < 222; ++i) prefix[i] = static_cast<uint8_t>('a' + i % 26);
    sha256_set_prefix(ctx, prefix, sizeof prefix);
    return ctx;
}

void candidate(benchmark::State& state, sha256_compress_fn fn, bool (*supported)()) {
    if (!supported()) {
        state.SkipWithError("processor lacks the instructions");
        return;
    }
    const sha256_impl_record saved = sha256_impl;
    sha256_impl.compress = fn;
    const scan_ctx ctx = selftest_ctx();
    uint64_t nonce = 0;
    uint8_t digest[32];
    for (auto _ : state) {
        hash_candidate(ctx, nonce++, digest);
        benchmark::DoNotOptimize(digest);
    }
    set_candidates(state, static_cast<double>(state.iterations()));
    sha256_impl = saved;
}

// A kernel on the self-test's search, stride 4.
void kernel(benchmark::State& state, const kernel_row& v) {
    if (!v.runs_here()) {
        state.SkipWithError("processor lacks the instructions");
        return;
    }
    const scan_ctx ctx = selftest_ctx();
    uint64_t nonce = 1000000 + static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_batch(v.kernel, ctx, nonce, 4, BATCH_MAX));
        nonce += 4 * BATCH_MAX;
        if (nonce > 9000000) nonce = 1000000;
    }
    set_candidates(state, static_cast<double>(state.iterations()) * BATCH_MAX);
}

const int registered = [] {
    auto both_cores = [](benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(2)->UseRealTime(); };
    both_cores(benchmark::RegisterBenchmark("raw/compress_portable", raw_compress, compress_portable));
    if (cpu_has_shani()) both_cores(benchmark::RegisterBenchmark("raw/compress_shani", raw_compress, compress_shani));
    // Named as before the table existed, so that reports stay comparable.
    for (int i = 0; i < KERNEL_COUNT; ++i) {
        const kernel_row& row = KERNEL_TABLE[i];
        if (row.raw == nullptr) continue;
        const std::string name = std::string("raw/") + row.name;
        both_cores(benchmark::RegisterBenchmark(name.c_str(), raw_streams, row));
    }
    both_cores(benchmark::RegisterBenchmark("hash_candidate/portable", candidate, compress_portable, always));
    both_cores(benchmark::RegisterBenchmark("hash_candidate/shani", candidate, compress_shani, cpu_has_shani));
    for (int i = 0; i < KERNEL_COUNT; ++i)
        both_cores(benchmark::RegisterBenchmark((std::string("kernel/") + KERNEL_TABLE[i].name).c_str(), kernel,
                                                KERNEL_TABLE[i]));
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
