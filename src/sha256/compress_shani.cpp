// SHA-256 compression on the x86 SHA extensions. Only this function is
// compiled for SHA, SSSE3 and SSE4.1 (legacy SSE encodings, no AVX), so the
// rest of the program still runs on any x86-64 processor.
#include <immintrin.h>

#include "sha256/sha256.h"

__attribute__((target("sha,ssse3,sse4.1"))) void compress_shani(uint32_t state[8], const uint8_t* block) {
    // Reverses the bytes of each 32-bit lane: the block's words are big-endian.
    const __m128i bswap_mask = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);

    // SHA256RNDS2 wants the state as {a,b,e,f} and {c,d,g,h}, a and c in the top lane.
    __m128i first = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i second = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(first, second, 8);
    __m128i cdgh = _mm_blend_epi16(second, first, 0xF0);
    const __m128i abef_start = abef;
    const __m128i cdgh_start = cdgh;

    // Slot g & 3 holds W(4g)..W(4g+3) once group g has run, earliest word lowest.
    __m128i ring[4];
    for (int g = 0; g < 16; ++g) {
        __m128i w;
        if (g < 4) {
            w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), bswap_mask);
        } else {
            w = _mm_sha256msg1_epu32(ring[g & 3], ring[(g + 1) & 3]);
            w = _mm_add_epi32(w, _mm_alignr_epi8(ring[(g + 3) & 3], ring[(g + 2) & 3], 4));
            w = _mm_sha256msg2_epu32(w, ring[(g + 3) & 3]);
        }
        ring[g & 3] = w;
        __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g)));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);  // cdgh now holds the new a,b,e,f
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }

    abef = _mm_add_epi32(abef, abef_start);
    cdgh = _mm_add_epi32(cdgh, cdgh_start);
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
