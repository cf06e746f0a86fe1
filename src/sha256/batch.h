// Candidate-batch kernels: what the scan workers call instead of one
// hash_candidate at a time, so that many independent candidates are in flight.
#ifndef VELMOTH_SHA256_BATCH_H
#define VELMOTH_SHA256_BATCH_H

#include <cstdint>

#include "sha256/batch_group.h"
#include "sha256/sha256.h"

// The most candidates one kernel call takes. A worker hands over groups of
// this size, which keeps its look at the found flag on every 1024th try.
inline constexpr int32_t BATCH_MAX = 64;

// A kernel searches the group g.first + j * g.stride for j = 0 .. count - 1,
// 1 <= count <= BATCH_MAX, 1 <= stride <= 64, whose nonces all have the same
// number of decimal digits, and returns the smallest j whose candidate
// digest is at most ctx.target, or -1. (scan_batch_fn itself is declared in
// sha256.h, as part of sha256_impl.)

// What every caller of a kernel goes through: a group whose nonces do not
// all have the same number of digits (it crosses a power of ten or wraps
// past 2^64 - 1) is searched one candidate at a time; for any other the
// group's shared words and first-pass plan are worked out, then `kernel`
// runs.
int32_t run_batch(scan_batch_fn kernel, const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count);

// One candidate at a time through hash_candidate and sha256_impl.compress,
// any group: the reference the other kernels are held to.
int32_t scan_one_at_a_time(const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count);

// The same as a kernel.
int32_t scan_batch_scalar(const scan_ctx& ctx, const batch_group& g, int32_t count);

// Several candidates interleaved on the SHA instructions, with a fixed
// number of streams. Need what compress_shani needs.
int32_t scan_batch_shani_x1(const scan_ctx& ctx, const batch_group& g, int32_t count);
int32_t scan_batch_shani_x2(const scan_ctx& ctx, const batch_group& g, int32_t count);
int32_t scan_batch_shani_x3(const scan_ctx& ctx, const batch_group& g, int32_t count);
int32_t scan_batch_shani_x4(const scan_ctx& ctx, const batch_group& g, int32_t count);

// Candidates side by side in plain 32-bit arithmetic that the compiler
// vectorises, built for three instruction-set levels. Lanes per pass, chosen
// by measurement: two 512-bit vectors per word on x86-64-v4, two 256-bit
// ones on x86-64-v3, eight 128-bit ones on the baseline.
inline constexpr int LANES_X86_64 = 32;
inline constexpr int LANES_V3 = 16;
inline constexpr int LANES_V4 = 32;
int32_t scan_batch_lanes_x86_64(const scan_ctx& ctx, const batch_group& g, int32_t count);
int32_t scan_batch_lanes_v3(const scan_ctx& ctx, const batch_group& g, int32_t count);
int32_t scan_batch_lanes_v4(const scan_ctx& ctx, const batch_group& g, int32_t count);

// Candidates split between 512-bit vector lanes and the SHA instructions, in
// one instruction stream, so that both kinds of execution unit work at once.
// Needs what the SHA kernels need and x86-64-v4.
int32_t scan_batch_hybrid_v4(const scan_ctx& ctx, const batch_group& g, int32_t count);
// Its lane code with no SHA candidates, two passes of 32 lanes, doing once
// per group what the group's candidates share. Needs x86-64-v4 only.
int32_t scan_batch_hybrid_v4_lanes_only(const scan_ctx& ctx, const batch_group& g, int32_t count);

// Raw compression throughput, for the benchmarks: independent chains of
// `rounds` compressions each, every block made of the chain's previous result
// and the last eight words of `block`.
using raw_chains_fn = void (*)(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
void compress_shani_streams_x1(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
void compress_shani_streams_x2(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
void compress_shani_streams_x3(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
void compress_shani_streams_x4(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
// One chain per lane, LANES_* of them; states[lane][word].
void compress_lanes_x86_64(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
void compress_lanes_v3(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
void compress_lanes_v4(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);
// 48 chains in 512-bit lanes and 16 on the SHA instructions, interleaved as
// in scan_batch_hybrid_v4: HYBRID_V4_CHAINS of them.
inline constexpr int HYBRID_V4_CHAINS = 64;
void compress_hybrid_v4(uint32_t (*states)[8], const uint8_t* block, int64_t rounds);

// Processor and operating-system support for the instruction-set levels.
bool cpu_has_x86_64_v3();
bool cpu_has_x86_64_v4();
bool cpu_has_shani_and_v4();

// Every kernel, once: see sha256/kernel_table.h.

#endif
