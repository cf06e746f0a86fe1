// The lane kernel built for the x86-64 baseline (SSE2); its flags are set in CMakeLists.txt.
#include "sha256/batch_lanes.h"

int32_t scan_batch_lanes_x86_64(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_lanes<LANES_X86_64>(ctx, g, count);
}

void compress_lanes_x86_64(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_lanes_raw<LANES_X86_64>(states, block, rounds);
}
