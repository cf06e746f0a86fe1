/*
 * Turns hex text into bytes, testing the length before the first write and each pair before it is
 * stored, so out is never overrun.
 */
#include "cli/hex_decode.h"

#include <cstring>

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int32_t hex_decode(const char* text, uint8_t* out, size_t capacity) {
    const size_t n = std::strlen(text);
    if (n % 2 != 0) return -1;
    if (n / 2 > capacity) return -1;
    for (size_t i = 0; i < n / 2; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return -1;
        // "fF" gives 15 * 16 + 15 = 255, so the cast loses nothing.
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return static_cast<int32_t>(n / 2);
}
