// The candidate digest and every batch kernel this processor can run,
// against OpenSSL, for arbitrary prefixes, nonces, strides and targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sha256/batch.h"
#include "sha256/kernel_table.h"
#include "sha256/sha256.h"
#include "support/reference.h"

namespace {

uint64_t take_u64(const uint8_t*& data, size_t& size) {
    uint64_t v = 0;
    for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) v = (v << 8) | *data;
    return v;
}

}  // namespace

// Input: nonce (8 bytes), stride and count (1 byte each), target mode
// (1 byte), target bytes (32), then the prefix (at most 1024 bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t first = take_u64(data, size);
    // Nonces near the digit-count edges and 2^64 - 1 are what matter most.
    if (size > 0 && (*data & 0x80) != 0) first = UINT64_MAX - (first & 0xff);
    const uint64_t stride = size > 0 ? 1 + (*data & 63) : 1;
    if (size > 0) ++data, --size;
    const int32_t count = size > 0 ? 1 + (*data & 63) : 1;
    if (size > 0) ++data, --size;
    const uint8_t mode = size > 0 ? *data : 0;
    if (size > 0) ++data, --size;
    uint8_t target_bytes[32] = {};
    for (int i = 0; i < 32 && size > 0; ++i, ++data, --size) target_bytes[i] = *data;
    const std::vector<uint8_t> prefix(data, data + (size > 1024 ? 1024 : size));

    static bool selected = false;
    if (!selected) {
        select_impl();
        selected = true;
    }
    scan_ctx ctx{};
    sha256_set_prefix(ctx, prefix.data(), prefix.size());

    std::vector<digest_bytes> digests(static_cast<size_t>(count));
    for (int32_t j = 0; j < count; ++j) {
        const uint64_t nonce = first + static_cast<uint64_t>(j) * stride;
        digests[j] = reference_candidate(prefix, nonce);
        for (sha256_compress_fn fn : {compress_portable, compress_shani}) {
            if (fn == compress_shani && !cpu_has_shani()) continue;
            const sha256_compress_fn saved = sha256_impl.compress;
            sha256_impl.compress = fn;
            uint8_t got[32];
            hash_candidate(ctx, nonce, got);
            sha256_impl.compress = saved;
            if (std::memcmp(got, digests[j].data(), 32) != 0) std::abort();
        }
    }

    // The target: as given, or one of the group's own digests so that the
    // first hit can fall on any lane.
    if ((mode & 1) != 0) std::memcpy(target_bytes, digests[mode % count].data(), 32);
    std::memcpy(ctx.target, target_bytes, 32);
    int32_t expected = -1;
    for (int32_t j = 0; j < count && expected < 0; ++j)
        if (std::memcmp(digests[j].data(), ctx.target, 32) <= 0) expected = j;

    for (int i = 0; i < KERNEL_COUNT; ++i) {
        const kernel_row& v = KERNEL_TABLE[i];
        if (!v.runs_here()) continue;
        if (run_batch(v.kernel, ctx, first, stride, count) != expected) std::abort();
    }
    return 0;
}
