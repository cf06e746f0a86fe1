// The one place that asks the processor what it has and fills sha256_impl.
#include <cpuid.h>

#include <cstdlib>

#include "sha256/batch.h"
#include "sha256/sha256.h"

sha256_impl_record sha256_impl = {"portable C", compress_portable, scan_batch_lanes_x86_64};

namespace {

struct cpuid_regs {
    unsigned eax, ebx, ecx, edx;
};

cpuid_regs cpuid(unsigned leaf, unsigned subleaf = 0) {
    cpuid_regs r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool all_bits(unsigned value, unsigned mask) { return (value & mask) == mask; }

// Which register states the operating system saves on a context switch.
unsigned long long enabled_xsave_state() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

constexpr unsigned bit(int n) { return 1u << n; }

}  // namespace

bool cpu_has_shani() {
    if (cpuid(0).eax == 0) return false;
    constexpr unsigned ssse3_and_sse41 = bit(9) | bit(19);
    if (!all_bits(cpuid(1).ecx, ssse3_and_sse41)) return false;
    if (cpuid(0).eax < 7) return false;
    constexpr unsigned sha_extensions = bit(29);
    return all_bits(cpuid(7, 0).ebx, sha_extensions);
}

// x86-64-v3: v2 (SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, CMPXCHG16B, LAHF) plus
// AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE, with the AVX state
// enabled by the operating system.
bool cpu_has_x86_64_v3() {
    if (cpuid(0).eax < 7 || cpuid(0x80000000).eax < 0x80000001) return false;
    const cpuid_regs l1 = cpuid(1);
    const unsigned v2 = bit(0) | bit(9) | bit(13) | bit(19) | bit(20) | bit(23);
    const unsigned fma_movbe_osxsave_avx_f16c = bit(12) | bit(22) | bit(27) | bit(28) | bit(29);
    if (!all_bits(l1.ecx, v2 | fma_movbe_osxsave_avx_f16c)) return false;
    const unsigned lahf_lzcnt = bit(0) | bit(5);
    if (!all_bits(cpuid(0x80000001).ecx, lahf_lzcnt)) return false;
    const unsigned bmi1_avx2_bmi2 = bit(3) | bit(5) | bit(8);
    if (!all_bits(cpuid(7, 0).ebx, bmi1_avx2_bmi2)) return false;
    const unsigned sse_and_avx_state = bit(1) | bit(2);
    return all_bits(static_cast<unsigned>(enabled_xsave_state()), sse_and_avx_state);
}

// x86-64-v4: v3 plus AVX-512 F, DQ, CD, BW and VL, with the opmask and all
// 512-bit register state enabled by the operating system.
bool cpu_has_x86_64_v4() {
    if (!cpu_has_x86_64_v3()) return false;
    const unsigned avx512_f_dq_cd_bw_vl = bit(16) | bit(17) | bit(28) | bit(30) | bit(31);
    if (!all_bits(cpuid(7, 0).ebx, avx512_f_dq_cd_bw_vl)) return false;
    const unsigned opmask_and_zmm_state = bit(1) | bit(2) | bit(5) | bit(6) | bit(7);
    return all_bits(static_cast<unsigned>(enabled_xsave_state()), opmask_and_zmm_state);
}

bool cpu_has_shani_and_v4() { return cpu_has_shani() && cpu_has_x86_64_v4(); }

sha256_impl_record choose_impl(const cpu_features& f) {
    // The rule for when a search is too short to time the kernels (see
    // kernel_choice.h), and the kernel they are timed against: the widest
    // vectors this processor and operating system allow ...
    const scan_batch_fn lanes = f.x86_64_v4   ? scan_batch_lanes_v4
                                : f.x86_64_v3 ? scan_batch_lanes_v3
                                              : scan_batch_lanes_x86_64;
    if (f.force_portable) return {"portable C (forced)", compress_portable, lanes, true, true};
    // ... with 512-bit vectors as well, the hand-scheduled lanes, which on
    // AMD Zen 5 outrun any use of the SHA unit for whole candidates (see
    // README); without them, three interleaved SHA streams, the fastest SHA
    // kernel on AMD Zen 3 at every prefix length (two leave SHA256RNDS2's
    // latency partly uncovered; four spill registers). The SHA instructions
    // compress the prefix either way.
    if (f.shani)
        return {"x86 SHA-NI", compress_shani, f.x86_64_v4 ? scan_batch_hybrid_v4_lanes_only : scan_batch_shani_x3, true,
                true};
    return {"portable C", compress_portable, lanes, true, true};
}

void select_impl() {
    // Only the first character counts: "1", "10" and "1abc" all force.
    const char* force = std::getenv("VELMOTH_FORCE_PORTABLE");
    sha256_impl = choose_impl({cpu_has_shani(), cpu_has_x86_64_v3(), cpu_has_x86_64_v4(),
                               force != nullptr && force[0] == '1'});
}
