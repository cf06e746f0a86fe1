// The state layout SHA256RNDS2 works on, and the way to and from words in
// order. Included by the translation units that run candidates on the SHA
// instructions; internal linkage, as in batch_message.h.
#ifndef VELMOTH_SHA256_SHANI_LAYOUT_H
#define VELMOTH_SHA256_SHANI_LAYOUT_H

#include <immintrin.h>

#include <cstdint>

namespace {

// The state as SHA256RNDS2 keeps it: {a,b,e,f} and {c,d,g,h}, a and c in the top lane.
struct shani_state {
    __m128i abef, cdgh;
};

inline shani_state to_shani(const uint32_t s[8]) {
    const __m128i first = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
    const __m128i second = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
    return {_mm_alignr_epi8(first, second, 8), _mm_blend_epi16(second, first, 0xF0)};
}

// Back to words in order: lo = {a,b,c,d}, hi = {e,f,g,h}, a in the bottom lane.
// These are also the first eight message words of the second pass.
inline void from_shani(const shani_state& s, __m128i& lo, __m128i& hi) {
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    lo = _mm_blend_epi16(feba, dchg, 0xF0);
    hi = _mm_alignr_epi8(dchg, feba, 8);
}

}  // namespace

#endif
