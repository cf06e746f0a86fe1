// The combined kernel: a group's candidates split between 512-bit vector
// lanes and the SHA instructions, whose rounds run interleaved in one
// instruction stream (hybrid_rounds_v4.S) so that the vector units and the
// SHA unit work at the same time. Messages, every candidate's message
// schedule and the target check are lane arithmetic as in batch_lanes.h.
// Built for x86-64-v4 and the SHA extensions (see CMakeLists.txt); reached
// only where both probes succeed.

// GCC 12's AVX-512 intrinsics trip its own -Wuninitialized once inlined (a
// false positive in the headers); the pragmas apply to the headers' lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstddef>

#include "sha256/batch.h"
#include "sha256/batch_lanes.h"
#include "sha256/batch_shared.h"
#include "sha256/shani_layout.h"

extern "C" {
// One block for 32 (x2) or 16 (x1) lane candidates and 8 SHA candidates; see
// hybrid_rounds_v4.S for the arguments.
void hybrid_rounds_v4_x2(uint32_t* lane_state, uint32_t* lane_w, uint32_t* sha_state, const uint32_t* sha_pairs,
                         const uint32_t* k);
void hybrid_rounds_v4_x1(uint32_t* lane_state, uint32_t* lane_w, uint32_t* sha_state, const uint32_t* sha_pairs,
                         const uint32_t* k);
// 32 lanes only, from round `from` (0 to 15) on, with lane_w's words below
// `ready` (16, 24, 32 or 64; at least 24 from round 8 on) given and the rest
// computed: a..h before round `from` from `in`, the new chaining value (the
// result plus `sum`, the old one) into `out`, each laid out as the lanes'
// state.
void hybrid_rounds_v4_x2_lanes_only(const uint32_t* in, uint32_t* lane_w, long from, long ready, const uint32_t* k,
                                    const uint32_t* sum, uint32_t* out);
}

namespace {

// A full group of 64 runs in two passes: 32 lanes (candidates 0-31) with SHA
// candidates 48-55, then 16 lanes (32-47) with SHA candidates 56-63.
constexpr int SHA_CANDIDATES = 16;
constexpr int SHA_FIRST = BATCH_MAX - SHA_CANDIDATES;
constexpr int SHA_PER_PASS = 8;

// W + K of the 16 SHA candidates for one block, in the order the rounds load
// them: for words 2p and 2p + 1, the two vectors that interleave them, so each
// candidate's pair is eight adjacent bytes. Candidate c's pair p sits at byte
// 128p + 64 (c & 2) / 2 + 16 (c / 4) + 8 (c & 1).
struct alignas(64) hybrid_sha_pairs {
    __m512i v[64];
};

template <int N>
inline __m512i rotr(__m512i x) {
    return _mm512_ror_epi32(x, N);
}

// The schedule's sigma0 and sigma1 of 16 lanes.
inline __m512i small_sigma0_lanes(__m512i x) {
    return _mm512_ternarylogic_epi32(rotr<7>(x), rotr<18>(x), _mm512_srli_epi32(x, 3), 0x96);
}
inline __m512i small_sigma1_lanes(__m512i x) {
    return _mm512_ternarylogic_epi32(rotr<17>(x), rotr<19>(x), _mm512_srli_epi32(x, 10), 0x96);
}

// A row of schedule words, 128 bytes apart whatever the lanes, as the rounds
// expect.
struct alignas(64) schedule_row {
    uint32_t v[32];
};

// The schedule of one block from its sixteen words, with K added, straight
// into pairs: the last sixteen words stay in registers instead of going
// through memory.
void make_pairs(hybrid_sha_pairs& out, const lanes<SHA_CANDIDATES> block[16]) {
    __m512i ring[16];
    for (int t = 0; t < 16; ++t) ring[t] = _mm512_loadu_si512(block[t].v);
    // Sixteen words at a time, so that the ring's indices are constants.
    for (int base = 0; base < 64; base += 16) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (base > 0) {
                const __m512i s1 = small_sigma1_lanes(ring[(i - 2) & 15]);
                const __m512i s0 = small_sigma0_lanes(ring[(i - 15) & 15]);
                ring[i] = _mm512_add_epi32(_mm512_add_epi32(s1, ring[(i - 7) & 15]), _mm512_add_epi32(s0, ring[i]));
            }
            if (i & 1) {
                const int t = base + i;
                const __m512i before =
                    _mm512_add_epi32(ring[i - 1], _mm512_set1_epi32(static_cast<int>(SHA256_K[t - 1])));
                const __m512i wk = _mm512_add_epi32(ring[i], _mm512_set1_epi32(static_cast<int>(SHA256_K[t])));
                out.v[t - 1] = _mm512_unpacklo_epi32(before, wk);
                out.v[t] = _mm512_unpackhi_epi32(before, wk);
            }
        }
    }
}

// The SHA candidates' chaining states, abef then cdgh.
struct alignas(64) sha_states {
    uint32_t s[SHA_CANDIDATES][8];

    void set(int j, const uint32_t words[8]) {
        const shani_state st = to_shani(words);
        _mm_store_si128(reinterpret_cast<__m128i*>(s[j]), st.abef);
        _mm_store_si128(reinterpret_cast<__m128i*>(s[j] + 4), st.cdgh);
    }
    void set_all(const uint32_t words[8]) {
        for (int j = 0; j < SHA_CANDIDATES; ++j) set(j, words);
    }
    shani_state get(int j) const {
        return {_mm_load_si128(reinterpret_cast<const __m128i*>(s[j])),
                _mm_load_si128(reinterpret_cast<const __m128i*>(s[j] + 4))};
    }
    // Candidate j's state as words in order.
    void words(int j, uint32_t out[8]) const {
        __m128i lo, hi;
        from_shani(get(j), lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), hi);
    }
};

// The SHA candidates' states as words in order, word i of every candidate
// in block[i]: the first half of a block that starts with a digest.
void gather_words(lanes<SHA_CANDIDATES> block[8], const sha_states& st) {
    // Where each word of a candidate's state sits in {abef, cdgh}, a and c on top.
    constexpr int where[8] = {3, 2, 7, 6, 1, 0, 5, 4};
    const __m512i job = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(8));
    for (int i = 0; i < 8; ++i) {
        const __m512i index = _mm512_add_epi32(job, _mm512_set1_epi32(where[i]));
        _mm512_storeu_si512(block[i].v, _mm512_i32gather_epi32(index, st.s[0], 4));
    }
}

// The SHA candidates' second-pass block: their first digests, then the
// constant words.
void second_pass_pairs(hybrid_sha_pairs& out, const sha_states& st) {
    alignas(64) lanes<SHA_CANDIDATES> block[16];
    gather_words(block, st);
    second_pass_tail<SHA_CANDIDATES>(block);
    make_pairs(out, block);
}

// The first SHA candidate below count whose digest meets the target, as an
// index in the group, or -1.
int32_t first_sha_hit(const sha_states& st, int32_t count, const scan_ctx& ctx) {
    const uint32_t t0 = target_word(ctx, 0);
    for (int j = 0; j < SHA_CANDIDATES && SHA_FIRST + j < count; ++j) {
        // a sits in the top lane of abef: the digest's first word.
        if (st.s[j][3] > t0) continue;
        uint32_t digest[8];
        st.words(j, digest);
        if (meets_target(digest, ctx)) return SHA_FIRST + j;
    }
    return -1;
}

// Block b's sixteen words for the L candidates from `first` on, whose digit
// words are in `varying`, into rows[0..15] (anything with L words in .v).
template <int L, class Row>
void load_block_words(Row* rows, const group_messages& g, const lanes<BATCH_MAX> varying[8], int first, int b) {
    const int lo = g.m.first_varying_word, hi = g.m.last_varying_word;
    for (int j = 0; j < 16; ++j) {
        const int word = 16 * b + j;
        if (word >= lo && word <= hi) {
            __builtin_memcpy(rows[j].v, varying[word - lo].v + first, sizeof(uint32_t) * L);
        } else {
            set_lanes<L>(rows[j], broadcast<L>(load_be32(g.m.bytes + 4 * word)));
        }
    }
}

// The first of L lanes (candidates base on) below count whose digest, in
// state, meets the target, as an index in the group, or -1.
template <int L>
int32_t first_hit_in(const lanes<L> state[8], int32_t base, int32_t count, const scan_ctx& ctx) {
    if (count <= base) return -1;
    const int live = count - base < L ? count - base : L;
    // Only lanes whose first word is at most the target's can be hits.
    const __m512i t0 = _mm512_set1_epi32(static_cast<int>(target_word(ctx, 0)));
    uint64_t maybe = 0;
    for (int v = 0; v < L / 16; ++v)
        maybe |= static_cast<uint64_t>(_mm512_cmple_epu32_mask(_mm512_loadu_si512(state[0].v + 16 * v), t0))
                 << (16 * v);
    if (live < 64) maybe &= (uint64_t{1} << live) - 1;
    for (; maybe != 0; maybe &= maybe - 1) {
        const int lane = __builtin_ctzll(maybe);
        uint32_t words_of_lane[8];
        for (int j = 0; j < 8; ++j) words_of_lane[j] = state[j].v[lane];
        if (meets_target(words_of_lane, ctx)) return base + lane;
    }
    return -1;
}

// One pass's lanes: schedule rows and state.
template <int L>
struct lane_pass {
    schedule_row w[64];
    alignas(64) lanes<L> state[8];

    void start(const uint32_t chain[8]) {
        for (int j = 0; j < 8; ++j) state[j] = broadcast<L>(chain[j]);
    }
    void load_block(const group_messages& g, const lanes<BATCH_MAX> varying[8], int first, int b) {
        load_block_words<L>(w, g, varying, first, b);
    }
    void start_second_pass() {
        second_pass_block(w, state);
        for (int j = 0; j < 8; ++j) state[j] = broadcast<L>(SHA256_IV[j]);
    }
    int32_t first_hit_below(int32_t base, int32_t count, const scan_ctx& ctx) const {
        return first_hit_in(state, base, count, ctx);
    }
};

// Everything a group's rounds touch, laid out so that the SHA pairs sit half a
// page from both passes' schedule rows (see hybrid_rounds_v4.S).
struct alignas(4096) hybrid_work {
    alignas(4096) lane_pass<32> a;
    alignas(4096) lane_pass<16> b;
    alignas(4096) sha_states sha;
    alignas(2048) hybrid_sha_pairs pairs;
};
static_assert(offsetof(hybrid_work, a) % 4096 == 0 && offsetof(hybrid_work, b) % 4096 == 0, "rows start a page");
static_assert(offsetof(hybrid_work, pairs) % 4096 == 2048, "pairs half a page from the rows");

int32_t scan_hybrid(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    // A first block that no candidate's digits change is compressed once.
    const first_pass_plan& plan = *g.plan;

    hybrid_work work;
    lane_pass<32>& a = work.a;
    lane_pass<16>& b = work.b;
    // Every candidate's digit words at once: lanes 0-31 for pass a, 32-47
    // for pass b, 48-63 for the SHA candidates.
    alignas(64) lanes<BATCH_MAX> varying[8];
    digit_words(varying, g, 0);
    a.start(plan.chain);
    b.start(plan.chain);
    sha_states& sha = work.sha;
    sha.set_all(plan.chain);
    hybrid_sha_pairs& pairs = work.pairs;
    const auto* pairs_a = reinterpret_cast<const uint32_t*>(pairs.v);
    const uint32_t* pairs_b = pairs_a + 8;  // candidates 8-15 sit 32 bytes further

    for (int block = plan.first_block; block < g.m.blocks; ++block) {
        alignas(64) lanes<SHA_CANDIDATES> sha_block[16];
        load_block_words<SHA_CANDIDATES>(sha_block, g, varying, SHA_FIRST, block);
        make_pairs(pairs, sha_block);
        a.load_block(g, varying, 0, block);
        hybrid_rounds_v4_x2(a.state[0].v, a.w[0].v, sha.s[0], pairs_a, SHA256_K);
        b.load_block(g, varying, 32, block);
        hybrid_rounds_v4_x1(b.state[0].v, b.w[0].v, sha.s[SHA_PER_PASS], pairs_b, SHA256_K);
    }

    second_pass_pairs(pairs, sha);
    sha.set_all(SHA256_IV);
    a.start_second_pass();
    hybrid_rounds_v4_x2(a.state[0].v, a.w[0].v, sha.s[0], pairs_a, SHA256_K);
    b.start_second_pass();
    hybrid_rounds_v4_x1(b.state[0].v, b.w[0].v, sha.s[SHA_PER_PASS], pairs_b, SHA256_K);

    int32_t hit = a.first_hit_below(0, count, ctx);
    if (hit < 0) hit = b.first_hit_below(32, count, ctx);
    if (hit < 0) hit = first_sha_hit(sha, count, ctx);
    return hit;
}

// Words 16-23 of a block whose digits change some of its words: each is a
// part that is the same for every candidate, worked out once per plan, plus
// the terms the digits change (few: a word the digits do not reach is in
// the part).
struct partial_schedule {
    enum : uint8_t { SIGMA1 = 1, MINUS7 = 2, SIGMA0 = 4, MINUS16 = 8 };
    uint32_t fixed[8];
    uint8_t varies[8];  // which of sigma1(w[t - 2]), w[t - 7], sigma0(w[t - 15]) and w[t - 16] vary

    // Sets up for a block of words w whose digits change the words that
    // `differs` says; fills in rows 16-23 that no digit changes.
    void plan(const uint32_t w[24], bool differs[24], schedule_row* rows) {
        for (int t = 16; t < 24; ++t) {
            const uint8_t m = (differs[t - 2] ? SIGMA1 : 0) | (differs[t - 7] ? MINUS7 : 0) |
                              (differs[t - 15] ? SIGMA0 : 0) | (differs[t - 16] ? MINUS16 : 0);
            varies[t - 16] = m;
            fixed[t - 16] = (m & SIGMA1 ? 0 : small_sigma1(w[t - 2])) + (m & MINUS7 ? 0 : w[t - 7]) +
                            (m & SIGMA0 ? 0 : small_sigma0(w[t - 15])) + (m & MINUS16 ? 0 : w[t - 16]);
            differs[t] = m != 0;
            if (m == 0) set_lanes<32>(rows[t], broadcast<32>(w[t]));
        }
    }

    // Rows 16-23 that the digits change, from the rows before.
    void fill(schedule_row* rows) const {
        for (int t = 16; t < 24; ++t) {
            const uint8_t m = varies[t - 16];
            if (m == 0) continue;
            for (int v = 0; v < 32; v += 16) {
                __m512i x = _mm512_set1_epi32(static_cast<int>(fixed[t - 16]));
                if (m & SIGMA1) x = _mm512_add_epi32(x, small_sigma1_lanes(_mm512_load_si512(rows[t - 2].v + v)));
                if (m & MINUS7) x = _mm512_add_epi32(x, _mm512_load_si512(rows[t - 7].v + v));
                if (m & SIGMA0) x = _mm512_add_epi32(x, small_sigma0_lanes(_mm512_load_si512(rows[t - 15].v + v)));
                if (m & MINUS16) x = _mm512_add_epi32(x, _mm512_load_si512(rows[t - 16].v + v));
                _mm512_store_si512(rows[t].v + v, x);
            }
        }
    }
};

// The same lane code with no SHA candidates: two passes of 32 lanes. What
// every candidate of the group shares is done once: the blocks and first
// rounds of the first pass that the plan covers, the states the rounds
// start from and add, and the rows of words that are the same for all
// (each block's and the second pass's own rows, so that a pass writes only
// the rows that differ). The first digest goes straight into the second
// pass's rows.
struct alignas(4096) lanes_only_work {
    schedule_row first[2][64];
    schedule_row second[64];
    alignas(64) lanes<32> state[8];
    alignas(64) lanes<32> start[8];  // a..h before the first pass's first round
    alignas(64) lanes<32> chain[8];  // the chaining value into the first pass
    alignas(64) lanes<32> iv[8];
    long ready[2];                // how many of each first-pass block's words its rows hold before its rounds
    partial_schedule partial[2];  // where ready is 24: how the rest of those words are worked out
    int differs[2][16];           // the words of each first-pass block that its candidates' digits change
    int differing[2];
};

int32_t scan_hybrid_lanes_only(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    const first_pass_plan& plan = *g.plan;
    alignas(64) lanes<BATCH_MAX> varying[8];
    digit_words(varying, g, 0);
    // What the plan decides is laid out once per plan and thread (many
    // groups in a row share one): a group writes only its own rows.
    thread_local lanes_only_work work;
    thread_local uint64_t work_plan = 0;
    const int lo = g.m.first_varying_word;
    if (plan.id == 0 || plan.id != work_plan) {
        for (int b = plan.first_block; b < g.m.blocks; ++b) {
            // A block that no digit touches (the padding's, after the
            // digits' block) has the same schedule for every candidate:
            // it is set here whole, and its rounds compute no word.
            uint32_t w[64];
            bool differs[24];
            work.differing[b] = 0;
            for (int j = 0; j < 16; ++j) {
                w[j] = load_be32(g.m.bytes + 4 * (16 * b + j));
                differs[j] = word_differs(g, 16 * b + j);
                if (differs[j])
                    work.differs[b][work.differing[b]++] = j;
                else
                    set_lanes<32>(work.first[b][j], broadcast<32>(w[j]));
            }
            for (int t = 16; t < 64; ++t)
                w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
            if (work.differing[b] == 0) {
                work.ready[b] = 64;
                for (int t = 16; t < 64; ++t) set_lanes<32>(work.first[b][t], broadcast<32>(w[t]));
            } else {
                // The rounds compute the next block of eight's words while
                // they run a block, so a block whose rounds start past round
                // 8 needs words 16-23 given: worked out here, each from only
                // what the digits change.
                const bool late = b == plan.first_block && plan.shared_any >= 8;
                work.ready[b] = late ? 24 : 16;
                if (late) work.partial[b].plan(w, differs, work.first[b]);
            }
        }
        second_pass_tail<32>(work.second);
        for (int j = 0; j < 8; ++j) {
            work.start[j] = broadcast<32>(plan.after_any[j]);
            work.chain[j] = broadcast<32>(plan.chain[j]);
            work.iv[j] = broadcast<32>(SHA256_IV[j]);
        }
        work_plan = plan.id;
    }
    uint32_t* const state = work.state[0].v;
    for (int32_t base = 0; base < count; base += 32) {
        const uint32_t* in = work.start[0].v;
        const uint32_t* sum = work.chain[0].v;
        for (int b = plan.first_block; b < g.m.blocks; ++b) {
            schedule_row* rows = work.first[b];
            for (int i = 0; i < work.differing[b]; ++i) {
                const int j = work.differs[b][i];
                __builtin_memcpy(rows[j].v, varying[16 * b + j - lo].v + base, sizeof(uint32_t) * 32);
            }
            uint32_t* out = b + 1 == g.m.blocks ? work.second[0].v : state;
            const long from = b == plan.first_block ? plan.shared_any : 0;
            if (work.ready[b] == 24) work.partial[b].fill(rows);
            hybrid_rounds_v4_x2_lanes_only(in, rows[0].v, from, work.ready[b], SHA256_K, sum, out);
            in = sum = out;
        }
        hybrid_rounds_v4_x2_lanes_only(work.iv[0].v, work.second[0].v, 0, 16, SHA256_K, work.iv[0].v, state);
        const int32_t hit = first_hit_in(work.state, base, count, ctx);
        if (hit >= 0) return hit;
    }
    return -1;
}

// Chains of compressions as in compress_lanes_raw, 48 in lanes and 16 on the
// SHA unit, each block made of the chain's previous result and the block's
// last eight words.
void compress_hybrid_raw(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    hybrid_work work;
    lane_pass<32>& a = work.a;
    lane_pass<16>& b = work.b;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 48; ++i) (i < 32 ? a.state[j].v[i] : b.state[j].v[i - 32]) = states[i][j];
    for (int i = 0; i < SHA_CANDIDATES; ++i) work.sha.set(i, states[SHA_FIRST + i]);
    const auto* pairs_a = reinterpret_cast<const uint32_t*>(work.pairs.v);
    // The block's last eight words; the rounds write only rows 16 on, so
    // they are set once.
    alignas(64) lanes<SHA_CANDIDATES> sha_block[16];
    for (int j = 8; j < 16; ++j) {
        const uint32_t word = load_be32(block + 4 * j);
        sha_block[j] = broadcast<SHA_CANDIDATES>(word);
        set_lanes<32>(a.w[j], broadcast<32>(word));
        set_lanes<16>(b.w[j], broadcast<16>(word));
    }
    for (int64_t r = 0; r < rounds; ++r) {
        gather_words(sha_block, work.sha);
        make_pairs(work.pairs, sha_block);
        for (int j = 0; j < 8; ++j) {
            set_lanes<32>(a.w[j], a.state[j]);
            set_lanes<16>(b.w[j], b.state[j]);
        }
        hybrid_rounds_v4_x2(a.state[0].v, a.w[0].v, work.sha.s[0], pairs_a, SHA256_K);
        hybrid_rounds_v4_x1(b.state[0].v, b.w[0].v, work.sha.s[SHA_PER_PASS], pairs_a + 8, SHA256_K);
    }
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 48; ++i) states[i][j] = i < 32 ? a.state[j].v[i] : b.state[j].v[i - 32];
    for (int i = 0; i < SHA_CANDIDATES; ++i) work.sha.words(i, states[SHA_FIRST + i]);
}

}  // namespace

void compress_hybrid_v4(uint32_t (*states)[8], const uint8_t* block, int64_t rounds) {
    compress_hybrid_raw(states, block, rounds);
}

int32_t scan_batch_hybrid_v4(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_hybrid(ctx, g, count);
}

int32_t scan_batch_hybrid_v4_lanes_only(const scan_ctx& ctx, const batch_group& g, int32_t count) {
    return scan_hybrid_lanes_only(ctx, g, count);
}
