// The SHA-256 engine: the search context, the process-wide compression slot,
// and the candidate digest SHA-256(SHA-256(prefix || decimal nonce)).
#ifndef VELMOTH_SHA256_SHA256_H
#define VELMOTH_SHA256_SHA256_H

#include <cstddef>
#include <cstdint>

// Applies the SHA-256 compression function to eight state words (read, then
// overwritten) and one 64-byte block (read only, any alignment).
using sha256_compress_fn = void (*)(uint32_t state[8], const uint8_t* block);

struct scan_ctx;
struct batch_group;

// Searches a group of a worker's nonces; see sha256/batch.h.
using scan_batch_fn = int32_t (*)(const scan_ctx& ctx, const batch_group& g, int32_t count);

struct sha256_impl_record {
    const char* name;
    sha256_compress_fn compress;
    scan_batch_fn scan_batch;  // the same implementation, many candidates at a time
    // Whether a long search may time the kernels that can serve under this
    // record and run the fastest instead of scan_batch (kernel_choice.h).
    // Off where a caller installed a kernel of its own.
    bool choose_by_timing = false;
    // Whether a search holds its kernel to the portable compression before
    // it runs (kernel_check.h). Off where a caller installed a kernel of
    // its own that answers for what it is there to show, not for digests.
    bool check_kernel = false;
};

// Filled once by select_impl() on the main thread before any other thread
// exists; read without a lock everywhere afterwards.
extern sha256_impl_record sha256_impl;

// FIPS 180-4 initial hash value H(0).
inline constexpr uint32_t SHA256_IV[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// FIPS 180-4 round constants K0..K63; 16-byte aligned so vector code may load
// four at a time.
alignas(64) inline constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One search. Written before the workers start, read-only while they run.
struct scan_ctx {
    uint32_t state[8];    // chaining value after the prefix's whole blocks (the midstate)
    uint8_t tail[64];     // the prefix's last prefix_len % 64 bytes, then zeros
    uint64_t tail_len;    // prefix_len % 64
    uint64_t prefix_len;  // whole prefix, in bytes
    uint8_t target[32];   // a digest at most this (as a big-endian number) is a hit
    uint64_t start;       // first nonce
    uint64_t count;       // number of offsets to try
    int32_t nthreads;     // workers in use, 1..64, set by scan_range
};

void compress_portable(uint32_t state[8], const uint8_t* block);

// Needs the SHA extensions, SSSE3 and SSE4.1: reached only through
// sha256_impl after cpu_has_shani() said yes.
void compress_shani(uint32_t state[8], const uint8_t* block);

// The CPUID probe for compress_shani.
bool cpu_has_shani();

// What the processor probes answered, and whether VELMOTH_FORCE_PORTABLE
// asks for the portable code.
struct cpu_features {
    bool shani;
    bool x86_64_v3;
    bool x86_64_v4;
    bool force_portable;
};

// The implementation for those answers: the whole choice, without asking
// the processor, so that every combination can be checked.
sha256_impl_record choose_impl(const cpu_features& f);

// Chooses sha256_impl from the probes and VELMOTH_FORCE_PORTABLE.
void select_impl();

// Eight words, each most significant byte first.
void digest_to_bytes(uint8_t out[32], const uint32_t state[8]);

// Restarts from SHA256_IV, compresses the whole blocks of data, keeps the rest.
void sha256_set_prefix(scan_ctx& ctx, const uint8_t* data, uint64_t len);

// out = SHA-256(SHA-256(prefix || decimal nonce)); reads ctx only.
void hash_candidate(const scan_ctx& ctx, uint64_t nonce, uint8_t out[32]);
// The same on compress_portable, whatever sha256_impl is.
void hash_candidate_portable(const scan_ctx& ctx, uint64_t nonce, uint8_t out[32]);

#endif
