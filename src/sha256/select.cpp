// The one place that asks the processor what it has and fills sha256_impl.
#include <cpuid.h>

#include <cstdlib>

#include "sha256/sha256.h"

sha256_impl_record sha256_impl = {"portable C", compress_portable};

bool cpu_has_shani() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax == 0) return false;
    __cpuid(1, eax, ebx, ecx, edx);
    constexpr unsigned ssse3_and_sse41 = (1u << 9) | (1u << 19);
    if ((ecx & ssse3_and_sse41) != ssse3_and_sse41) return false;
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned sha_extensions = 1u << 29;
    return (ebx & sha_extensions) != 0;
}

void select_impl() {
    if (cpu_has_shani()) sha256_impl = {"x86 SHA-NI", compress_shani};
    // Only the first character counts: "1", "10" and "1abc" all force.
    const char* force = std::getenv("VELMOTH_FORCE_PORTABLE");
    if (force != nullptr && force[0] == '1') sha256_impl = {"portable C (forced)", compress_portable};
}
