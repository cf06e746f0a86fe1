#include "reference.h"

#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <sstream>

digest_bytes reference_candidate(const std::vector<uint8_t>& prefix, uint64_t nonce) {
    std::vector<uint8_t> message = prefix;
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
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

bool cpuinfo_has_shani() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line);
        bool sha = false, ssse3 = false, sse41 = false;
        for (std::string w; words >> w;) {
            sha |= w == "sha_ni";
            ssse3 |= w == "ssse3";
            sse41 |= w == "sse4_1";
        }
        return sha && ssse3 && sse41;
    }
    return false;
}
