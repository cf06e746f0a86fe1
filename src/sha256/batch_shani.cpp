// Candidates interleaved on the SHA instructions. SHA256RNDS2 has a latency
// several times its throughput, so one candidate at a time leaves the unit
// mostly idle; N independent candidates in flight fill it. This translation
// unit is built for SHA, SSSE3 and SSE4.1 only (see CMakeLists.txt), like
// compress_shani, and is reached only where the same probe succeeded.
//
// What a group's candidates share is done once per group: the blocks and
// the leading groups of four rounds that no candidate's digits change, the
// message vectors that hold no differing digit, and the second hash's
// constant half. Each candidate's own message vectors (one or two for most
// prefixes) are built for the whole group at once, so that the rounds only
// load them.
#include <immintrin.h>

#include <cstddef>
#include <type_traits>

#include "sha256/batch.h"
#include "sha256/batch_message.h"
#include "sha256/batch_shared.h"
#include "sha256/shani_job.h"
#include "sha256/shani_layout.h"

// The jobs of the hand-scheduled kernels (shani_rounds_x2.S for pairs of
// candidates, shani_rounds_x3.S for triples), laid out as shani_job.h says.
struct alignas(16) shani_job_head {
    __m128i entry[2], chain[2], iv[2];
    __m128i w2, w3, wk2, wk3, msg1;
    const __m128i* base[4];
    int64_t step[4];  // bytes
    const __m128i* base2[4];
    int64_t step2[4];
    int64_t first_pair, two_blocks;
};
static_assert(offsetof(shani_job_head, entry) == JOB_ENTRY && offsetof(shani_job_head, chain) == JOB_CHAIN &&
                  offsetof(shani_job_head, iv) == JOB_IV && offsetof(shani_job_head, w2) == JOB_W2 &&
                  offsetof(shani_job_head, w3) == JOB_W3 && offsetof(shani_job_head, wk2) == JOB_WK2 &&
                  offsetof(shani_job_head, wk3) == JOB_WK3 && offsetof(shani_job_head, msg1) == JOB_MSG1 &&
                  offsetof(shani_job_head, base) == JOB_BASE && offsetof(shani_job_head, step) == JOB_STEP &&
                  offsetof(shani_job_head, base2) == JOB_BASE2 && offsetof(shani_job_head, step2) == JOB_STEP2 &&
                  offsetof(shani_job_head, first_pair) == JOB_FIRST_PAIR &&
                  offsetof(shani_job_head, two_blocks) == JOB_TWO_BLOCKS && sizeof(shani_job_head) == JOB_HEAD_SIZE,
              "the job head shani_job.h describes");

struct alignas(16) shani_x2_job {
    shani_job_head head;
    __m128i out[4];
    const uint32_t* k;
    uint64_t t0;
    __m128i scratch[4];
    const __m128i* block2_wk;
};
static_assert(offsetof(shani_x2_job, out) == X2_OUT && offsetof(shani_x2_job, k) == X2_K &&
                  offsetof(shani_x2_job, t0) == X2_T0 && offsetof(shani_x2_job, scratch) == X2_SCRATCH &&
                  offsetof(shani_x2_job, block2_wk) == X2_BLOCK2_WK,
              "the two-stream job shani_job.h describes");
extern "C" int64_t shani_x2_pairs(shani_x2_job* job, int64_t from, int64_t end);

struct alignas(16) shani_x3_job {
    shani_job_head head;
    const uint32_t* k;
    const uint32_t* khi;
    uint64_t t0;
    const __m128i* block2_wk;
    __m128i out[6];
    __m128i scratch[6];
    __m128i ring_b[4], ring_c[4];
};
static_assert(offsetof(shani_x3_job, k) == X3_K && offsetof(shani_x3_job, khi) == X3_KHI &&
                  offsetof(shani_x3_job, t0) == X3_T0 && offsetof(shani_x3_job, block2_wk) == X3_BLOCK2_WK &&
                  offsetof(shani_x3_job, out) == X3_OUT && offsetof(shani_x3_job, scratch) == X3_SCRATCH &&
                  offsetof(shani_x3_job, ring_b) == X3_RING_B && offsetof(shani_x3_job, ring_c) == X3_RING_C,
              "the three-stream job shani_job.h describes");
extern "C" int64_t shani_x3_triples(shani_x3_job* job, int64_t from, int64_t end);

namespace {

// A block's sixteen words in order, four to a vector (the block is big-endian).
inline void load_block(__m128i out[4], const uint8_t* block) {
    const __m128i bswap_mask = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int q = 0; q < 4; ++q)
        out[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * q)), bswap_mask);
}

// The second pass's block is the first digest followed by words that are the
// same for every candidate (0x80, zeros, the length 256): their sums with the
// round constants, and the one schedule step made only of them, are fixed.
struct second_pass_constants {
    __m128i w2, w3;      // message words 8..11 and 12..15
    __m128i wk2, wk3;    // the same plus K(8..15)
    __m128i msg1_w2_w3;  // SHA256MSG1 of the two, the first step of group 6
};

inline second_pass_constants make_second_pass_constants() {
    second_pass_constants c;
    c.w2 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    c.w3 = _mm_set_epi32(256, 0, 0, 0);
    c.wk2 = _mm_add_epi32(c.w2, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 8)));
    c.wk3 = _mm_add_epi32(c.w3, _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 12)));
    c.msg1_w2_w3 = _mm_sha256msg1_epu32(c.w2, c.w3);
    return c;
}

// The two halves of four rounds on one state, wk holding W + K for them.
// Between the halves, cdgh holds the new a,b,e,f and abef the new c,d,g,h:
// a state shared up to the middle of a group is kept that way.
inline void first_two_rounds(shani_state& st, __m128i wk) { st.cdgh = _mm_sha256rnds2_epu32(st.cdgh, st.abef, wk); }
inline void last_two_rounds(shani_state& st, __m128i wk) {
    st.abef = _mm_sha256rnds2_epu32(st.abef, st.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}
inline void four_rounds(shani_state& st, __m128i wk) {
    first_two_rounds(st, wk);
    last_two_rounds(st, wk);
}

// Compresses one block for each of N streams, from pair FIRST_PAIR of
// rounds on (the pairs before it were run once for the whole group of
// candidates; an odd FIRST_PAIR starts in the middle of a group of four):
// ring[j][q] holds words 4q..4q+3 of stream j's block, earliest word in the
// bottom lane, and is overwritten by the schedule. The caller adds the
// chaining value. SECOND_PASS blocks take words 8..15 from the constants.
template <int N, int FIRST_PAIR, bool SECOND_PASS>
inline void compress_streams(shani_state st[N], __m128i ring[N][4], const second_pass_constants& c) {
#pragma GCC unroll 16
    for (int g = FIRST_PAIR / 2; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g));
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            if (g >= 4) {
                __m128i w = (SECOND_PASS && g == 6) ? c.msg1_w2_w3
                                                    : _mm_sha256msg1_epu32(ring[j][g & 3], ring[j][(g + 1) & 3]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(ring[j][(g + 3) & 3], ring[j][(g + 2) & 3], 4));
                ring[j][g & 3] = _mm_sha256msg2_epu32(w, ring[j][(g + 3) & 3]);
            }
            const __m128i wk = (SECOND_PASS && g == 2)   ? c.wk2
                               : (SECOND_PASS && g == 3) ? c.wk3
                                                         : _mm_add_epi32(ring[j][g & 3], k);
            if (FIRST_PAIR % 2 == 1 && g == FIRST_PAIR / 2)
                last_two_rounds(st[j], wk);
            else
                four_rounds(st[j], wk);
        }
    }
}

inline void add_state(shani_state& st, const shani_state& chain) {
    st.abef = _mm_add_epi32(st.abef, chain.abef);
    st.cdgh = _mm_add_epi32(st.cdgh, chain.cdgh);
}

// A block's four message vectors for any candidate j: each either the same
// for all (stride 0) or the candidate's own, from the group's table.
struct block_source {
    const __m128i* base[4];
    int step[4];  // 0 or 1 vector per candidate
};

// A quad of message words that differs between a group's candidates: the
// quad with the digits above the last ones for high and high + 1, and the
// shuffle that puts a candidate's last digits (from FOUR_DIGITS) where they
// go in the quad's words, zero elsewhere.
struct varying_quad {
    __m128i with_high[2];
    __m128i place;
};

// Everything about a group that its candidates share.
struct group_setup {
    alignas(16) __m128i shared[2][4];  // each block's words, in order, four to a vector
    alignas(16) __m128i own[3][BATCH_MAX];  // the vectors that differ, per candidate
    block_source blocks[2];
    // W + K of a second block whose words are the same for every candidate
    // (the tail and the digits fit the first block, but not the padding):
    // its whole schedule, once for the group.
    alignas(16) __m128i second_block_wk[16];
    bool second_block_shared;
    int first_block, blocks_end;
    int shared_pairs;        // leading pairs of rounds of first_block done in entry (0 to 7)
    varying_quad quads[3];   // the quads that differ, one per table of own
    int tables;
    shani_state chain;  // chaining value into first_block
    shani_state entry;  // state after first_block's shared groups of rounds
    shani_state iv;
    second_pass_constants second;
};

template <int N>
inline void load_message(__m128i ring[N][4], const block_source& src, int32_t j) {
    for (int s = 0; s < N; ++s)
        for (int q = 0; q < 4; ++q) ring[s][q] = _mm_load_si128(src.base[q] + src.step[q] * (j + s));
}

// N candidates from j on. Returns the index of the first one that meets
// the target, or -1.
template <int N, int FIRST_PAIR>
inline int hash_streams(const scan_ctx& ctx, const group_setup& setup, int32_t j) {
    shani_state st[N];
    __m128i ring[N][4];
    for (int s = 0; s < N; ++s) st[s] = setup.entry;
    load_message<N>(ring, setup.blocks[setup.first_block], j);
    compress_streams<N, FIRST_PAIR, false>(st, ring, setup.second);
    for (int s = 0; s < N; ++s) add_state(st[s], setup.chain);
    if (setup.first_block + 1 < setup.blocks_end) {
        shani_state chain[N];
        for (int s = 0; s < N; ++s) chain[s] = st[s];
        load_message<N>(ring, setup.blocks[1], j);
        compress_streams<N, 0, false>(st, ring, setup.second);
        for (int s = 0; s < N; ++s) add_state(st[s], chain[s]);
    }

    // Second pass: the first digest, then the constant words.
    for (int s = 0; s < N; ++s) {
        from_shani(st[s], ring[s][0], ring[s][1]);
        ring[s][2] = setup.second.w2;
        ring[s][3] = setup.second.w3;
        st[s] = setup.iv;
    }
    compress_streams<N, 0, true>(st, ring, setup.second);
    for (int s = 0; s < N; ++s) add_state(st[s], setup.iv);

    const uint32_t t0 = target_word(ctx, 0);
    for (int s = 0; s < N; ++s) {
        // a sits in the top lane of abef: the digest's first word.
        if (static_cast<uint32_t>(_mm_extract_epi32(st[s].abef, 3)) > t0) continue;
        alignas(16) uint32_t digest[8];
        __m128i lo, hi;
        from_shani(st[s], lo, hi);
        _mm_store_si128(reinterpret_cast<__m128i*>(digest), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(digest + 4), hi);
        if (meets_target(digest, ctx)) return s;
    }
    return -1;
}

// For each group of four rounds, its last two constants in the low lanes:
// what the last two rounds add to their words, moved down by PSHUFD.
struct last_two_constants {
    alignas(16) uint32_t v[64];
    constexpr last_two_constants() : v() {
        for (int g = 0; g < 16; ++g) {
            v[4 * g] = SHA256_K[4 * g + 2];
            v[4 * g + 1] = SHA256_K[4 * g + 3];
        }
    }
};
constexpr last_two_constants K_LAST_TWO;

// The first of the job's N candidates whose digest meets the target, or -1.
template <int N, typename Job>
inline int first_hit_of(const Job& job, const scan_ctx& ctx) {
    const uint32_t t0 = target_word(ctx, 0);
    for (int s = 0; s < N; ++s) {
        const shani_state st = {job.out[2 * s], job.out[2 * s + 1]};
        if (static_cast<uint32_t>(_mm_extract_epi32(st.abef, 3)) > t0) continue;
        alignas(16) uint32_t digest[8];
        __m128i lo, hi;
        from_shani(st, lo, hi);
        _mm_store_si128(reinterpret_cast<__m128i*>(digest), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(digest + 4), hi);
        if (meets_target(digest, ctx)) return s;
    }
    return -1;
}

inline void point_at(const __m128i* base[4], int64_t step[4], const block_source& src) {
    for (int q = 0; q < 4; ++q) {
        base[q] = src.base[q];
        step[q] = 16 * src.step[q];
    }
}

// What a hand-scheduled job needs of the group, whichever its layout.
template <typename Job>
void fill_job(Job& job, const scan_ctx& ctx, const group_setup& setup, int first_pair) {
    shani_job_head& h = job.head;
    h.entry[0] = setup.entry.abef;
    h.entry[1] = setup.entry.cdgh;
    h.chain[0] = setup.chain.abef;
    h.chain[1] = setup.chain.cdgh;
    h.iv[0] = setup.iv.abef;
    h.iv[1] = setup.iv.cdgh;
    h.w2 = setup.second.w2;
    h.w3 = setup.second.w3;
    h.wk2 = setup.second.wk2;
    h.wk3 = setup.second.wk3;
    h.msg1 = setup.second.msg1_w2_w3;
    h.first_pair = first_pair;
    h.two_blocks = setup.first_block + 1 < setup.blocks_end ? 1 : 0;
    point_at(h.base, h.step, setup.blocks[setup.first_block]);
    if (h.two_blocks != 0) point_at(h.base2, h.step2, setup.blocks[1]);
    job.k = SHA256_K;
    job.block2_wk = setup.second_block_shared ? setup.second_block_wk : nullptr;
    job.t0 = target_word(ctx, 0);
}

// Pairs or triples of candidates (N) through the hand-scheduled rounds,
// which stop where a first digest word is at most the target's; the full
// comparison is made here. Returns the hit's index, or where the caller
// goes on one candidate at a time (count rounded down to a multiple of N).
template <int N>
int32_t scan_hand_scheduled(const scan_ctx& ctx, const group_setup& setup, int first_pair, int32_t count) {
    std::conditional_t<N == 2, shani_x2_job, shani_x3_job> job;
    fill_job(job, ctx, setup, first_pair);
    if constexpr (N == 3) job.khi = K_LAST_TWO.v;
    const int32_t end = count - count % N;
    for (int64_t from = 0;;) {
        int64_t j;
        if constexpr (N == 2)
            j = shani_x2_pairs(&job, from, end);
        else
            j = shani_x3_triples(&job, from, end);
        if (j < 0) return end;
        const int hit = first_hit_of<N>(job, ctx);
        if (hit >= 0) return static_cast<int32_t>(j) + hit;
        from = j + N;
    }
}

template <int N, int FIRST_PAIR>
int32_t scan_group(const scan_ctx& ctx, const group_setup& setup, int32_t count) {
    int32_t j = 0;
    if constexpr (N == 2 || N == 3) {
        const int32_t done = scan_hand_scheduled<N>(ctx, setup, FIRST_PAIR, count);
        if (done < count - count % N) return done;  // a hit
        j = done;
    }
    for (; j + N <= count; j += N) {
        const int hit = hash_streams<N, FIRST_PAIR>(ctx, setup, j);
        if (hit >= 0) return j + hit;
    }
    // What is left of the group, one candidate at a time.
    for (; j < count; ++j)
        if (hash_streams<1, FIRST_PAIR>(ctx, setup, j) == 0) return j;
    return -1;
}

// The decimal digits of 0 .. 9999, four each with leading zeros, the most
// significant in the lowest byte: a candidate's last digits as its message
// holds them.
struct four_digit_table {
    uint32_t v[10000];
    constexpr four_digit_table() : v() {
        for (uint32_t i = 0; i < 10000; ++i)
            v[i] = (('0' + i / 1000) | ('0' + i / 100 % 10) << 8 | ('0' + i / 10 % 10) << 16 | ('0' + i % 10) << 24);
    }
};
constexpr four_digit_table FOUR_DIGITS;

void make_varying_quad(varying_quad& v, __m128i shared, const batch_group& g, int b, int q) {
    const message_layout& m = g.m;
    alignas(16) uint32_t words[2][4];
    for (int c = 0; c < 2; ++c) {
        _mm_store_si128(reinterpret_cast<__m128i*>(words[c]), shared);
        for (int i = 0; i < 4; ++i) {
            const int w = 16 * b + 4 * q + i;
            if (w >= m.first_varying_word && w <= m.last_varying_word) words[c][i] = g.high_words[c][w - m.first_varying_word];
        }
        v.with_high[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(words[c]));
    }
    alignas(16) int8_t place[16];
    for (int8_t& p : place) p = -128;  // a zero byte
    for (int i = 0; i < g.low_digits; ++i) {
        // Message byte `at`, byte o of the quad: in its word's lane (the
        // words are big-endian), byte 3 - o % 4.
        const int at = m.digits_at + m.digits - g.low_digits + i;
        const int o = at - (64 * b + 16 * q);
        if (o >= 0 && o < 16) place[4 * (o / 4) + 3 - o % 4] = static_cast<int8_t>(4 - g.low_digits + i);
    }
    v.place = _mm_load_si128(reinterpret_cast<const __m128i*>(place));
}

// Fills setup with what the group's candidates share: the shared vectors,
// where each block's vectors come from, the quads that differ, the state
// after the shared rounds. All of it is the same for every group of one
// plan.
void prepare_shared(group_setup& setup, const batch_group& g) {
    const first_pass_plan& plan = *g.plan;
    const message_layout& m = g.m;
    setup.first_block = plan.first_block;
    setup.blocks_end = m.blocks;
    setup.chain = to_shani(plan.chain);
    setup.iv = to_shani(SHA256_IV);
    setup.second = make_second_pass_constants();

    for (int b = 0; b < m.blocks; ++b) load_block(setup.shared[b], m.bytes + 64 * b);

    // The quads of words that differ between candidates: each gets a table
    // of the candidates' own vectors.
    int tables = 0;
    for (int b = plan.first_block; b < m.blocks; ++b) {
        for (int q = 0; q < 4; ++q) {
            block_source& src = setup.blocks[b];
            bool differs = false;
            for (int i = 0; i < 4; ++i) differs = differs || word_differs(g, 16 * b + 4 * q + i);
            if (!differs) {
                src.base[q] = &setup.shared[b][q];
                src.step[q] = 0;
                continue;
            }
            make_varying_quad(setup.quads[tables], setup.shared[b][q], g, b, q);
            src.base[q] = setup.own[tables++];
            src.step[q] = 1;
        }
    }
    setup.tables = tables;

    setup.second_block_shared = false;
    if (plan.first_block == 0 && m.blocks == 2) {
        bool shared = true;
        for (int q = 0; q < 4; ++q) shared = shared && setup.blocks[1].step[q] == 0;
        if (shared) {
            __m128i ring[4];
            for (int q = 0; q < 4; ++q) ring[q] = setup.shared[1][q];
            for (int g = 0; g < 16; ++g) {
                if (g >= 4) {
                    __m128i w = _mm_sha256msg1_epu32(ring[g & 3], ring[(g + 1) & 3]);
                    w = _mm_add_epi32(w, _mm_alignr_epi8(ring[(g + 3) & 3], ring[(g + 2) & 3], 4));
                    ring[g & 3] = _mm_sha256msg2_epu32(w, ring[(g + 3) & 3]);
                }
                setup.second_block_wk[g] =
                    _mm_add_epi32(ring[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g)));
            }
            setup.second_block_shared = true;
        }
    }

    // The leading pairs of rounds whose two words every candidate shares
    // (SHA256RNDS2's unit): whole groups of four, and the first half of the
    // next where only its last two words differ. At least the last group
    // is left to each candidate.
    const int b = plan.first_block;
    int shared_pairs = 0;
    while (shared_pairs < 7 && !word_differs(g, 16 * b + 2 * shared_pairs) &&
           !word_differs(g, 16 * b + 2 * shared_pairs + 1))
        ++shared_pairs;
    setup.entry = setup.chain;
    for (int p = 0; p < shared_pairs; ++p) {
        const __m128i wk = _mm_add_epi32(setup.shared[b][p / 2],
                                         _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * (p / 2))));
        if (p % 2 == 0)
            first_two_rounds(setup.entry, wk);
        else
            last_two_rounds(setup.entry, wk);
    }
    setup.shared_pairs = shared_pairs;
}

// Each candidate's own vectors: its last digits, which carry into the
// digits above them at most once in a group, from the table of digits.
void fill_own(group_setup& setup, const batch_group& g, int32_t count) {
    const int tables = setup.tables;
    for (int32_t j = 0; j < count; ++j) {
        const uint32_t x = g.low_first + static_cast<uint32_t>(j) * g.stride32;
        const uint32_t carry = x >= g.low_pow ? 1u : 0u;
        const __m128i digits = _mm_cvtsi32_si128(static_cast<int>(FOUR_DIGITS.v[x - carry * g.low_pow]));
        for (int t = 0; t < tables; ++t)
            setup.own[t][j] = _mm_or_si128(setup.quads[t].with_high[carry], _mm_shuffle_epi8(digits, setup.quads[t].place));
    }
}

template <int N>
int32_t scan_streams(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    // What the plan decides is worked out once per plan and thread (many
    // groups in a row share one); each group fills in its candidates.
    thread_local group_setup setup;
    thread_local uint64_t setup_plan = 0;
    if (g.plan->id == 0 || g.plan->id != setup_plan) {
        prepare_shared(setup, g);
        setup_plan = g.plan->id;
    }
    fill_own(setup, g, count);
    switch (setup.shared_pairs) {
        case 0:
            return scan_group<N, 0>(ctx, setup, count);
        case 1:
            return scan_group<N, 1>(ctx, setup, count);
        case 2:
            return scan_group<N, 2>(ctx, setup, count);
        case 3:
            return scan_group<N, 3>(ctx, setup, count);
        case 4:
            return scan_group<N, 4>(ctx, setup, count);
        case 5:
            return scan_group<N, 5>(ctx, setup, count);
        case 6:
            return scan_group<N, 6>(ctx, setup, count);
        default:
            return scan_group<N, 7>(ctx, setup, count);
    }
}

// Chains of compressions, each block made of the previous result and the
// block's last eight words, so no compression can start before the last one
// ends and none of the work can be hoisted out of the loop.
template <int N>
void compress_raw(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    shani_state st[N];
    __m128i tail[4];
    load_block(tail, block);
    for (int j = 0; j < N; ++j) st[j] = to_shani(states[j]);
    const second_pass_constants unused = make_second_pass_constants();
    for (int64_t r = 0; r < rounds; ++r) {
        __m128i ring[N][4];
        for (int j = 0; j < N; ++j) {
            from_shani(st[j], ring[j][0], ring[j][1]);
            ring[j][2] = tail[2];
            ring[j][3] = tail[3];
        }
        shani_state before[N];
        for (int j = 0; j < N; ++j) before[j] = st[j];
        compress_streams<N, 0, false>(st, ring, unused);
        for (int j = 0; j < N; ++j) add_state(st[j], before[j]);
    }
    for (int j = 0; j < N; ++j) {
        __m128i lo, hi;
        from_shani(st[j], lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j]), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[j] + 4), hi);
    }
}

}  // namespace

int32_t scan_batch_shani_x1(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<1>(ctx, g, count);
}
int32_t scan_batch_shani_x2(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<2>(ctx, g, count);
}
int32_t scan_batch_shani_x3(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<3>(ctx, g, count);
}
int32_t scan_batch_shani_x4(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_streams<4>(ctx, g, count);
}

void compress_shani_streams_x1(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<1>(states, block, rounds);
}
void compress_shani_streams_x2(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<2>(states, block, rounds);
}
void compress_shani_streams_x3(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<3>(states, block, rounds);
}
void compress_shani_streams_x4(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_raw<4>(states, block, rounds);
}
