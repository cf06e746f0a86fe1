// The whole front end in-process on arbitrary argument vectors: every input
// must end in one of the documented answers, and every answer must be right.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/reference.h"

namespace {

constexpr char USAGE[] = "usage: velmoth PREFIX_HEX TARGET_HEX START COUNT THREADS\n";
// The count argument is reduced to 0..MAX_COUNT before the run, because a NONE answer is proved by
// hashing the whole range again.
constexpr unsigned long MAX_COUNT = 300;  // keeps one input fast

// A second, independent statement of hex_decode's rules to hold the answers against. It appends,
// so bytes must start empty, and after false it may still hold the pairs before the bad one.
bool is_hex(const std::string& s, size_t max_bytes, std::vector<uint8_t>* bytes) {
    if (s.size() % 2 != 0 || s.size() / 2 > max_bytes) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        const std::string pair = s.substr(i, 2);
        // Checked before stoul, which would take "+1" or " 1" as a number and throw on "zz".
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        bytes->push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

struct captured {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = nullptr;
    captured() { stream = open_memstream(&data, &size); }
    // Call once, after the last write: closing the stream is what makes data and size final, and
    // the buffer is freed here.
    std::string text() {
        std::fclose(stream);
        std::string s(data, size);
        std::free(data);
        return s;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

// Input: one flag byte (bit 0: VELMOTH_FORCE_PORTABLE=1), then the arguments
// separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) != 0)
        setenv("VELMOTH_FORCE_PORTABLE", "1", 1);
    else
        unsetenv("VELMOTH_FORCE_PORTABLE");

    std::vector<std::string> args = {"velmoth"};
    std::string current;
    // Stops at nine entries, already past the six that a search takes, so long inputs stay cheap.
    for (size_t i = 1; i < size && args.size() <= 8; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // The last argument has no zero byte after it. An input ending in a zero byte therefore gains
    // an empty argument, while a lone flag byte gives argc 1.
    if (size > 1 && args.size() <= 8) args.push_back(current);
    if (args.size() == 2 && args[1] == "--selftest") return 0;  // a 20-million-candidate benchmark
    if (args.size() == 6) args[4] = std::to_string(std::strtoul(args[4].c_str(), nullptr, 10) % (MAX_COUNT + 1));

    // These pointers reach into args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    captured out, err;
    const int status = velmoth_main(static_cast<int>(args.size()), argv.data(), out.stream, err.stream);
    const std::string o = out.text(), e = err.text();

    const bool single = args.size() == 2;
    const bool search = args.size() == 6;
    if (single && args[1] == "--impl") {
        check(status == 0 && e.empty());
        check(o == "x86 SHA-NI\n" || o == "portable C\n" || o == "portable C (forced)\n");
        // The forced name must appear exactly when the flag bit is set.
        check(((data[0] & 1) != 0) == (o == "portable C (forced)\n"));
        return 0;
    }
    if (!search) {
        check(status == 2 && o.empty() && e == USAGE);
        return 0;
    }
    std::vector<uint8_t> prefix, target;
    // is_hex accepts a shorter target, so the length of exactly 32 bytes is tested separately.
    if (!is_hex(args[1], 1024, &prefix) || !is_hex(args[2], 32, &target) || target.size() != 32) {
        check(status == 2 && o.empty() && e == "bad hex\n");
        return 0;
    }
    check(status == 0 && e.empty());
    // Same conversion as in the search, so "-1" wraps to 2^64 - 1 and text without digits becomes
    // 0 on both sides.
    const uint64_t start = std::strtoul(args[3].c_str(), nullptr, 10);
    const uint64_t count = std::strtoul(args[4].c_str(), nullptr, 10);
    if (o.rfind("FOUND ", 0) == 0) {
        // For "FOUND 7\n" the size is 8 and the first non-digit after offset 6 is at 7, the
        // newline; "FOUND \n" has size 7 and fails.
        check(o.back() == '\n' && o.find_first_not_of("0123456789", 6) == o.size() - 1 && o.size() > 7);
        const uint64_t nonce = std::strtoull(o.c_str() + 6, nullptr, 10);
        // Printing the number again catches leading zeros and values beyond 64 bits.
        check(std::to_string(nonce) == o.substr(6, o.size() - 7));
        check(nonce - start < count);  // inside the range, modulo 2^64
        // Proves that the nonce is a hit, not that it is the lowest one.
        check(std::memcmp(reference_candidate(prefix, nonce).data(), target.data(), 32) <= 0);
    } else {
        check(o == "NONE\n");
        for (uint64_t i = 0; i < count; ++i) {
            check(std::memcmp(reference_candidate(prefix, start + i).data(), target.data(), 32) > 0);
        }
    }
    return 0;
}
