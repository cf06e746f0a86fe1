// Independent answers for the tests: OpenSSL's SHA-256, never velmoth's own.
#ifndef VELMOTH_TESTS_REFERENCE_H
#define VELMOTH_TESTS_REFERENCE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using digest_bytes = std::array<uint8_t, 32>;

// SHA-256(SHA-256(prefix || decimal nonce)).
digest_bytes reference_candidate(const std::vector<uint8_t>& prefix, uint64_t nonce);

std::string to_hex(const uint8_t* bytes, size_t n);
std::string to_hex(const digest_bytes& d);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> test_bytes(size_t n, uint32_t seed);

// What /proc/cpuinfo says about the processor: an independent view of the
// instruction sets (the kernel lists only what the processor has and the
// operating system enabled).
bool cpuinfo_has(const std::vector<std::string>& flags);
bool cpuinfo_has_shani();  // sha_ni, ssse3, sse4_1
bool cpuinfo_has_x86_64_v3();
bool cpuinfo_has_x86_64_v4();

#endif
