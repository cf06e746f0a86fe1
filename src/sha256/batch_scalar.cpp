// The one-candidate-at-a-time kernel.
#include "sha256/batch.h"

// Needs only the group's first value and stride, not its prepared words.
int32_t scan_batch_scalar(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_one_at_a_time(ctx, g.first, g.stride, count);
}
