// The lane kernel built for x86-64-v3; its flags are set in CMakeLists.txt.
#include "sha256/batch_lanes.h"

int32_t scan_batch_lanes_v3(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_lanes<LANES_V3>(ctx, g, count);
}

void compress_lanes_v3(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_lanes_raw<LANES_V3>(states, block, rounds);
}
