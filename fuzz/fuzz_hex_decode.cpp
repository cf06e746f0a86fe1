// hex_decode against a model of its rules: even length, at most capacity
// bytes, digits 0-9 a-f A-F only; bytes of the pairs before a bad one stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/hex_decode.h"

namespace {

int nibble_model(unsigned char c) {
    static const std::string digits = "0123456789abcdef";
    const size_t lower = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    return lower == std::string::npos || c == 0 ? -1 : static_cast<int>(lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t capacity = data[0];  // 0 .. 255
    // The text is a C string: it ends at the first zero byte.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));

    std::vector<uint8_t> out(capacity + 16, 0xa5);
    const int32_t got = hex_decode(text.c_str(), out.data(), capacity);

    const size_t n = text.size();
    int32_t expected = static_cast<int32_t>(n / 2);
    size_t stored = n / 2;  // pairs that must be in out
    if (n % 2 != 0 || n / 2 > capacity) {
        expected = -1;
        stored = 0;
    } else {
        for (size_t i = 0; i < n / 2; ++i) {
            if (nibble_model(text[2 * i]) < 0 || nibble_model(text[2 * i + 1]) < 0) {
                expected = -1;
                stored = i;
                break;
            }
        }
    }
    if (got != expected) std::abort();
    for (size_t i = 0; i < stored; ++i) {
        const int v = nibble_model(text[2 * i]) * 16 + nibble_model(text[2 * i + 1]);
        if (out[i] != v) std::abort();
    }
    // Nothing past the pairs that were stored is ever written, so nothing at
    // all when the text is odd or too long.
    for (size_t i = stored; i < out.size(); ++i)
        if (out[i] != 0xa5) std::abort();
    return 0;
}
