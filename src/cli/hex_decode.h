#ifndef VELMOTH_CLI_HEX_DECODE_H
#define VELMOTH_CLI_HEX_DECODE_H

#include <cstddef>
#include <cstdint>

// Decodes pairs of hex digits (either case) into out. Returns the number of
// bytes written, or -1 for odd length, more than capacity bytes (nothing
// written) or a non-hex character (the pairs before it are already stored).
int32_t hex_decode(const char* text, uint8_t* out, size_t capacity);

#endif
