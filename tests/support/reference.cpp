/*
 * Gives expected digests, test input and processor facts by a route of their own. A digest is two
 * OpenSSL SHA-256 passes, which to_hex turns into lowercase hex. The processor checks all reduce
 * to one lookup of flag names in /proc/cpuinfo, which fails where no flags line exists. No state
 * is kept between calls.
 */
#include "reference.h"

#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

digest_bytes reference_candidate(const std::vector<uint8_t>& prefix, uint64_t nonce) {
    std::vector<uint8_t> message = prefix;
    // The nonce goes in as ASCII digits without padding or terminator, so 42 adds the two bytes
    // 0x34 0x32.
    for (char c : std::to_string(nonce)) message.push_back(static_cast<uint8_t>(c));
    uint8_t first[SHA256_DIGEST_LENGTH];
    SHA256(message.data(), message.size(), first);
    digest_bytes second{};
    SHA256(first, sizeof first, second.data());
    return second;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string to_hex(const digest_bytes& d) { return to_hex(d.data(), d.size()); }

std::vector<uint8_t> test_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    // Keeps the low 8 bits of each draw; the standard fixes mt19937's sequence, so a seed gives
    // the same bytes everywhere.
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

bool cpuinfo_has(const std::vector<std::string>& flags) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line);
        std::set<std::string> present;
        // Whole words are compared, so a listed avx2 does not satisfy a request for avx.
        for (std::string w; words >> w;) present.insert(w);
        for (const auto& f : flags)
            if (present.count(f) == 0) return false;
        return true;
    }
    return false;
}

bool cpuinfo_has_shani() { return cpuinfo_has({"sha_ni", "ssse3", "sse4_1"}); }

// LZCNT is left out: some kernels do not list it ("abm") even where it works.
bool cpuinfo_has_x86_64_v3() {
    return cpuinfo_has({"pni", "ssse3", "sse4_1", "sse4_2", "popcnt", "cx16", "lahf_lm", "avx", "avx2", "bmi1", "bmi2",
                        "f16c", "fma", "movbe", "xsave"});
}

bool cpuinfo_has_x86_64_v4() {
    return cpuinfo_has_x86_64_v3() && cpuinfo_has({"avx512f", "avx512dq", "avx512cd", "avx512bw", "avx512vl"});
}
