// What every kernel call shares: the check that a group's nonces all have
// one number of digits, so that the kernels themselves need not make it.
#include "sha256/batch.h"

namespace {

int decimal_digits(uint64_t v) {
    int d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

}  // namespace

int32_t run_batch(scan_batch_fn kernel, const scan_ctx& ctx, uint64_t first, uint64_t stride, int32_t count) {
    const uint64_t last = first + stride * static_cast<uint64_t>(count - 1);
    if (last < first || decimal_digits(first) != decimal_digits(last)) return scan_batch_scalar(ctx, first, stride, count);
    return kernel(ctx, first, stride, count);
}
