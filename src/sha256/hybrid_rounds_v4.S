// The rounds of the combined kernel: one block's 64 rounds in 512-bit lanes
// with, interleaved between the lane rounds, the rounds of 8 SHA candidates'
// blocks on four SHA256RNDS2 streams, each stream working through two
// candidates one after the other. A call compresses one block for 32 (x2) or
// 16 (x1) lane candidates and for the 8 SHA candidates.
//
// void hybrid_rounds_v4_x2(uint32_t* lane_state, uint32_t* lane_w,
//                          uint32_t* sha_state, const uint32_t* sha_pairs,
//                          const uint32_t* k);
// void hybrid_rounds_v4_x1(...): the same with 16 lanes.
// void hybrid_rounds_v4_x2_lanes_only(in, lane_w, from, ready, k, sum, out):
//   32 lanes, no SHA candidates, from round `from` (0 to 15) on, with
//   schedule words up to `ready` (16, 24, 32 or 64, and at least 24 when
//   `from` is 8 or more) given; the state a..h before
//   round `from` read from `in`, and the result plus `sum` (the chaining
//   value) written to `out`, all laid out as lane_state.
//   lane_state: 8 words x LANES (word-major), updated with the chaining sum;
//   lane_w:     64 schedule words, 128 bytes apart whatever LANES is: the
//               block's 16 in, the other 48 written here;
//   sha_state:  8 x {abef, cdgh}, the SHA candidates' chaining states in the
//               SHA layout, replaced by the new ones (16-byte aligned);
//               stream s runs candidates 2s and 2s + 1;
//   sha_pairs:  W + K of the SHA candidates in pairs, as SHA256RNDS2 takes
//               them: candidate c's pair p at byte 128p + f(c), with f as in
//               batch_hybrid_v4.cpp;
//   k:          the 64 round constants.
//
// Why it is shaped so:
// - The two kinds of work overlap only if they do not share registers. The
//   SHA instructions exist only in legacy SSE encoding, which keeps a
//   register's upper bits and so waits for whatever last wrote them; lane
//   state lives in zmm16-31 and lane temporaries in zmm9-15, the SHA side
//   uses xmm0-8 only, whose upper bits vzeroupper clears on entry.
// - The SHA candidates' schedules come ready from lane arithmetic: schedule
//   instructions on the SHA side cost more vector-unit time than they save.
// - The rounds run as a loop over blocks of eight, which bring the rotated
//   state registers back to where they were: fully unrolled, the code is
//   larger than the instruction cache and runs at decode speed.
// - Lanes only, a block of eight rounds computes the next block's eight
//   words, not its own: a vector operation takes two cycles on Zen 5, and a
//   round that waited on its own word put the schedule's chain into the
//   rounds' (a tenth slower a block, measured there).
// - Loads of SHA pairs and stores of lane schedule words advance in step; a
//   load whose address matches a pending store's in the low 12 bits waits
//   for it (4 KiB aliasing), which made the rounds a third slower here. The caller
//   keeps sha_pairs half a page (2 KiB mod 4 KiB) from lane_w.
//
// Registers: rdi lane state; rsi the current block's first schedule row;
// r8 its round constants; rcx the SHA pairs of the current block of eight
// rounds; r9 the SHA states of the current half (candidates 2s + half);
// r10 the pairs' base; eax the loop count. Lanes only: r9 the sum, r10 the
// round to come in at, then `out`; zmm0-3 the schedule's last words, zmm5
// and zmm6 two more temporaries.

        .intel_syntax noprefix
        .text

// Schedule word k of the block (its 16 <= t < 64) of vector v, into its row.
.macro SCHEDULE k, v, t0, t1, t2, t3
        vmovdqu32   \t0, [rsi + ((\k) - 2) * 128 + (\v) * 64]
        vprord      \t1, \t0, 17
        vprord      \t2, \t0, 19
        vpsrld      \t0, \t0, 10
        vpternlogd  \t0, \t1, \t2, 0x96        // sigma1(w[t - 2])
        vmovdqu32   \t3, [rsi + ((\k) - 15) * 128 + (\v) * 64]
        vprord      \t1, \t3, 7
        vprord      \t2, \t3, 18
        vpsrld      \t3, \t3, 3
        vpternlogd  \t3, \t1, \t2, 0x96        // sigma0(w[t - 15])
        vpaddd      \t0, \t0, \t3
        vpaddd      \t0, \t0, [rsi + ((\k) - 7) * 128 + (\v) * 64]
        vpaddd      \t0, \t0, [rsi + ((\k) - 16) * 128 + (\v) * 64]
        vmovdqu32   [rsi + (\k) * 128 + (\v) * 64], \t0
.endm

// Round k of the block for the eight state registers a..h of vector v,
// which the caller rotates; t0-t3 are temporaries.
.macro LANE_ROUND k, v, schedule, a, b, c, d, e, f, g, h, t0, t1, t2, t3
.if \schedule
        SCHEDULE    \k, \v, \t0, \t1, \t2, \t3
        vpaddd      \h, \h, \t0
.else
        vpaddd      \h, \h, [rsi + (\k) * 128 + (\v) * 64]
.endif
        vpaddd      \h, \h, [r8 + (\k) * 4]{1to16}
        vmovdqa32   \t0, \e
        vpternlogd  \t0, \f, \g, 0xCA          // Ch(e, f, g)
        vprord      \t1, \e, 6
        vprord      \t2, \e, 11
        vprord      \t3, \e, 25
        vpternlogd  \t1, \t2, \t3, 0x96        // Sigma1(e)
        vpaddd      \h, \h, \t0
        vpaddd      \h, \h, \t1                // T1
        vpaddd      \d, \d, \h
        vprord      \t1, \a, 2
        vprord      \t2, \a, 13
        vprord      \t3, \a, 22
        vpternlogd  \t1, \t2, \t3, 0x96        // Sigma0(a)
        vmovdqa32   \t0, \a
        vpternlogd  \t0, \b, \c, 0xE8          // Maj(a, b, c)
        vpaddd      \h, \h, \t1
        vpaddd      \h, \h, \t0                // T1 + T2
.endm

// Where stream s's first candidate (2s) keeps its pairs; the second's sit
// 8 bytes further.
.macro SET_PAIR_BASE stream
        .set sha_job, 2 * (\stream)
        .set sha_base, ((sha_job & 2) / 2) * 64 + (sha_job / 4) * 16
.endm

// Stream s's four rounds due in round k of a block of eight: one group of
// four rounds every second lane round, odd streams a round later than even
// ones, so that the SHA unit's work is spread evenly.
.macro SHA_QUAD k, stream, abef, cdgh
.if ((\k) - (\stream) % 2) % 2 == 0
        SET_PAIR_BASE \stream
        .set sha_pair, sha_base + ((\k) - (\stream) % 2) * 128
        vmovq       xmm0, [rcx + sha_pair]
        sha256rnds2 \cdgh, \abef               // cdgh now holds the new a, b, e, f
        vmovq       xmm0, [rcx + sha_pair + 128]
        sha256rnds2 \abef, \cdgh
.endif
.endm

.macro SHA_QUADS k, streams
.if \streams
        SHA_QUAD    \k, 0, xmm1, xmm2
        SHA_QUAD    \k, 1, xmm3, xmm4
        SHA_QUAD    \k, 2, xmm5, xmm6
        SHA_QUAD    \k, 3, xmm7, xmm8
.endif
.endm

.macro SHA_STATE_IN streams
.if \streams
        vmovdqa     xmm1, [r9 + 0 * 64]
        vmovdqa     xmm2, [r9 + 0 * 64 + 16]
        vmovdqa     xmm3, [r9 + 1 * 64]
        vmovdqa     xmm4, [r9 + 1 * 64 + 16]
        vmovdqa     xmm5, [r9 + 2 * 64]
        vmovdqa     xmm6, [r9 + 2 * 64 + 16]
        vmovdqa     xmm7, [r9 + 3 * 64]
        vmovdqa     xmm8, [r9 + 3 * 64 + 16]
.endif
.endm

.macro SHA_WORD_OUT x, at
        vpaddd      \x, \x, [r9 + \at]
        vmovdqa     [r9 + \at], \x
.endm

.macro SHA_STATE_OUT streams
.if \streams
        SHA_WORD_OUT xmm1, 0*64
        SHA_WORD_OUT xmm2, 0*64+16
        SHA_WORD_OUT xmm3, 1*64
        SHA_WORD_OUT xmm4, 1*64+16
        SHA_WORD_OUT xmm5, 2*64
        SHA_WORD_OUT xmm6, 2*64+16
        SHA_WORD_OUT xmm7, 3*64
        SHA_WORD_OUT xmm8, 3*64+16
.endif
.endm

// The pieces of LANE_ROUND_PAIR, each for both vectors in turn (x for
// v0, x1 for v1). A Sigma or sigma of x into out and out1 (which may be x
// and x1): rotates by r1 and r2, and op (vprord, or vpsrld for the
// schedule's) by r3, with t1, t2, u1, u2 as temporaries:
.macro SIGMA_PAIR op, x, x1, r1, r2, r3, out, out1, t1, t2, u1, u2
        vprord      \t1, \x, \r1
        vprord      \u1, \x1, \r1
        vprord      \t2, \x, \r2
        vprord      \u2, \x1, \r2
        \op         \out, \x, \r3
        \op         \out1, \x1, \r3
        vpternlogd  \out, \t1, \t2, 0x96
        vpternlogd  \out1, \u1, \u2, 0x96
.endm
// Ch (imm 0xCA) or Maj (0xE8) of x, y, z into t and of x1, y1, z1 into u:
.macro TERNLOG_PAIR t, u, x, y, z, x1, y1, z1, imm
        vmovdqa32   \t, \x
        vmovdqa32   \u, \x1
        vpternlogd  \t, \y, \z, \imm
        vpternlogd  \u, \y1, \z1, \imm
.endm

// Round k for both vectors of the lanes-only rounds, their instructions
// taken in turn, so that the scheduler always has the other vector's
// independent work beside each one's chain; v1's temporaries are u0-u3.
// With schedule, word t = k + 8 (the next block of eight's) is computed
// here, with w[t - 2] in register w for v0 and w1 for v1 (zmm0-3, free
// without SHA candidates, hold the last two words of each vector by the
// parity of t), replaced by w[t]: the word the next but one needs does not
// wait for a store to reach a load, which would lengthen the schedule's
// chain (a tenth of the time, measured on Zen 5).
// Without schedule the rounds are one chain from e to the next e, and each
// link takes two cycles on Zen 5: e is summed from d, h, the word and the
// constant first (with Maj - d, t4 and u4, kept for a) and from Ch and
// Sigma1 last, three links a round instead of four for one more add
// (a tenth faster alone). With schedule the words' work fills the gaps, and
// the shorter sum was slower there.
.macro LANE_ROUND_PAIR k, schedule, w, w1, a, b, c, d, e, f, g, h, a1, b1, c1, d1, e1, f1, g1, h1, t0, t1, t2, t3, u0, u1, u2, u3, t4, u4
.if \schedule
        SIGMA_PAIR vpsrld, \w, \w1, 17, 19, 10, \t0, \u0, \t1, \t2, \u1, \u2
        vmovdqu32   \t3, [rsi + ((\k) - 7) * 128]
        vmovdqu32   \u3, [rsi + ((\k) - 7) * 128 + 64]
        SIGMA_PAIR vpsrld, \t3, \u3, 7, 18, 3, \t3, \u3, \t1, \t2, \u1, \u2
        vpaddd      \t3, \t3, [rsi + ((\k) + 1) * 128]
        vpaddd      \u3, \u3, [rsi + ((\k) + 1) * 128 + 64]
        vpaddd      \t3, \t3, [rsi + ((\k) - 8) * 128]
        vpaddd      \u3, \u3, [rsi + ((\k) - 8) * 128 + 64]
        vpaddd      \w, \t0, \t3
        vpaddd      \w1, \u0, \u3
        vmovdqu32   [rsi + ((\k) + 8) * 128], \w
        vmovdqu32   [rsi + ((\k) + 8) * 128 + 64], \w1
.endif
        vpaddd      \h, \h, [rsi + (\k) * 128]
        vpaddd      \h1, \h1, [rsi + (\k) * 128 + 64]
.if \schedule
        vpaddd      \h, \h, [r8 + (\k) * 4]{1to16}
        vpaddd      \h1, \h1, [r8 + (\k) * 4]{1to16}
        TERNLOG_PAIR \t0, \u0, \e, \f, \g, \e1, \f1, \g1, 0xCA
        SIGMA_PAIR vprord, \e, \e1, 6, 11, 25, \t1, \u1, \t2, \t3, \u2, \u3
        vpaddd      \h, \h, \t0
        vpaddd      \h1, \h1, \u0
        vpaddd      \h, \h, \t1
        vpaddd      \h1, \h1, \u1
        vpaddd      \d, \d, \h
        vpaddd      \d1, \d1, \h1
        SIGMA_PAIR vprord, \a, \a1, 2, 13, 22, \t1, \u1, \t2, \t3, \u2, \u3
        TERNLOG_PAIR \t0, \u0, \a, \b, \c, \a1, \b1, \c1, 0xE8
        vpaddd      \h, \h, \t1
        vpaddd      \h1, \h1, \u1
        vpaddd      \h, \h, \t0
        vpaddd      \h1, \h1, \u0
.else
        TERNLOG_PAIR \t4, \u4, \a, \b, \c, \a1, \b1, \c1, 0xE8
        vpsubd      \t4, \t4, \d
        vpsubd      \u4, \u4, \d1
        vpaddd      \h, \h, [r8 + (\k) * 4]{1to16}
        vpaddd      \h1, \h1, [r8 + (\k) * 4]{1to16}
        vpaddd      \d, \d, \h
        vpaddd      \d1, \d1, \h1
        TERNLOG_PAIR \t0, \u0, \e, \f, \g, \e1, \f1, \g1, 0xCA
        SIGMA_PAIR vprord, \e, \e1, 6, 11, 25, \t1, \u1, \t2, \t3, \u2, \u3
        vpaddd      \d, \d, \t0
        vpaddd      \d1, \d1, \u0
        vpaddd      \d, \d, \t1
        vpaddd      \d1, \d1, \u1
        SIGMA_PAIR vprord, \a, \a1, 2, 13, 22, \t1, \u1, \t2, \t3, \u2, \u3
        vpaddd      \h, \d, \t4
        vpaddd      \h1, \d1, \u4
        vpaddd      \h, \h, \t1
        vpaddd      \h1, \h1, \u1
.endif
.endm

// One lane round k of both vectors, then the SHA groups due. Variable i of
// vector 0 sits in zmm16 + (i - k) mod 8, of vector 1 in zmm24 + the same.
.macro ROUND k, vectors, schedule, streams, a, b, c, d, e, f, g, h, a1, b1, c1, d1, e1, f1, g1, h1
.if \streams == 0 && \vectors == 2
.if ((\k) & 1)
        LANE_ROUND_PAIR \k, \schedule, zmm1, zmm3, \a, \b, \c, \d, \e, \f, \g, \h, \a1, \b1, \c1, \d1, \e1, \f1, \g1, \h1, zmm9, zmm10, zmm11, zmm12, zmm13, zmm14, zmm15, zmm4, zmm5, zmm6
.else
        LANE_ROUND_PAIR \k, \schedule, zmm0, zmm2, \a, \b, \c, \d, \e, \f, \g, \h, \a1, \b1, \c1, \d1, \e1, \f1, \g1, \h1, zmm9, zmm10, zmm11, zmm12, zmm13, zmm14, zmm15, zmm4, zmm5, zmm6
.endif
.exitm
.endif
        LANE_ROUND  \k, 0, \schedule, \a, \b, \c, \d, \e, \f, \g, \h, zmm9, zmm10, zmm11, zmm12
.if \vectors == 2
        LANE_ROUND  \k, 1, \schedule, \a1, \b1, \c1, \d1, \e1, \f1, \g1, \h1, zmm13, zmm14, zmm15, zmm12
.endif
        SHA_QUADS   \k, \streams
.endm

// Eight rounds, then on to the next block's rows, constants and pairs.
// With entries, round k is labelled 3k, where a call that starts at round
// k of a block of eight comes in.
.macro ENTRY k, entries
.if \entries
3\k:
.endif
.endm
.macro EIGHT_ROUNDS vectors, schedule, streams, entries = 0
        ENTRY 0, \entries
        ROUND 0, \vectors, \schedule, \streams, zmm16, zmm17, zmm18, zmm19, zmm20, zmm21, zmm22, zmm23, zmm24, zmm25, zmm26, zmm27, zmm28, zmm29, zmm30, zmm31
        ENTRY 1, \entries
        ROUND 1, \vectors, \schedule, \streams, zmm23, zmm16, zmm17, zmm18, zmm19, zmm20, zmm21, zmm22, zmm31, zmm24, zmm25, zmm26, zmm27, zmm28, zmm29, zmm30
        ENTRY 2, \entries
        ROUND 2, \vectors, \schedule, \streams, zmm22, zmm23, zmm16, zmm17, zmm18, zmm19, zmm20, zmm21, zmm30, zmm31, zmm24, zmm25, zmm26, zmm27, zmm28, zmm29
        ENTRY 3, \entries
        ROUND 3, \vectors, \schedule, \streams, zmm21, zmm22, zmm23, zmm16, zmm17, zmm18, zmm19, zmm20, zmm29, zmm30, zmm31, zmm24, zmm25, zmm26, zmm27, zmm28
        ENTRY 4, \entries
        ROUND 4, \vectors, \schedule, \streams, zmm20, zmm21, zmm22, zmm23, zmm16, zmm17, zmm18, zmm19, zmm28, zmm29, zmm30, zmm31, zmm24, zmm25, zmm26, zmm27
        ENTRY 5, \entries
        ROUND 5, \vectors, \schedule, \streams, zmm19, zmm20, zmm21, zmm22, zmm23, zmm16, zmm17, zmm18, zmm27, zmm28, zmm29, zmm30, zmm31, zmm24, zmm25, zmm26
        ENTRY 6, \entries
        ROUND 6, \vectors, \schedule, \streams, zmm18, zmm19, zmm20, zmm21, zmm22, zmm23, zmm16, zmm17, zmm26, zmm27, zmm28, zmm29, zmm30, zmm31, zmm24, zmm25
        ENTRY 7, \entries
        ROUND 7, \vectors, \schedule, \streams, zmm17, zmm18, zmm19, zmm20, zmm21, zmm22, zmm23, zmm16, zmm25, zmm26, zmm27, zmm28, zmm29, zmm30, zmm31, zmm24
        add         rsi, 8 * 128
        add         r8, 8 * 4
        add         rcx, 8 * 128
.endm

// A lanes-only call that starts at round k of a block of eight: the state
// (a..h before round k) into the registers round k takes it in.
.macro ENTRY_IN a, b, c, d, e, f, g, h, a1, b1, c1, d1, e1, f1, g1, h1
        vmovdqu32   \a, [rdi + 0 * 128]
        vmovdqu32   \b, [rdi + 1 * 128]
        vmovdqu32   \c, [rdi + 2 * 128]
        vmovdqu32   \d, [rdi + 3 * 128]
        vmovdqu32   \e, [rdi + 4 * 128]
        vmovdqu32   \f, [rdi + 5 * 128]
        vmovdqu32   \g, [rdi + 6 * 128]
        vmovdqu32   \h, [rdi + 7 * 128]
        vmovdqu32   \a1, [rdi + 0 * 128 + 64]
        vmovdqu32   \b1, [rdi + 1 * 128 + 64]
        vmovdqu32   \c1, [rdi + 2 * 128 + 64]
        vmovdqu32   \d1, [rdi + 3 * 128 + 64]
        vmovdqu32   \e1, [rdi + 4 * 128 + 64]
        vmovdqu32   \f1, [rdi + 5 * 128 + 64]
        vmovdqu32   \g1, [rdi + 6 * 128 + 64]
        vmovdqu32   \h1, [rdi + 7 * 128 + 64]
.endm

// The eight ways in: state loaded for round k, then on to it.
.macro ENTRIES
40:     ENTRY_IN zmm16, zmm17, zmm18, zmm19, zmm20, zmm21, zmm22, zmm23, zmm24, zmm25, zmm26, zmm27, zmm28, zmm29, zmm30, zmm31
        jmp         30f
41:     ENTRY_IN zmm23, zmm16, zmm17, zmm18, zmm19, zmm20, zmm21, zmm22, zmm31, zmm24, zmm25, zmm26, zmm27, zmm28, zmm29, zmm30
        jmp         31f
42:     ENTRY_IN zmm22, zmm23, zmm16, zmm17, zmm18, zmm19, zmm20, zmm21, zmm30, zmm31, zmm24, zmm25, zmm26, zmm27, zmm28, zmm29
        jmp         32f
43:     ENTRY_IN zmm21, zmm22, zmm23, zmm16, zmm17, zmm18, zmm19, zmm20, zmm29, zmm30, zmm31, zmm24, zmm25, zmm26, zmm27, zmm28
        jmp         33f
44:     ENTRY_IN zmm20, zmm21, zmm22, zmm23, zmm16, zmm17, zmm18, zmm19, zmm28, zmm29, zmm30, zmm31, zmm24, zmm25, zmm26, zmm27
        jmp         34f
45:     ENTRY_IN zmm19, zmm20, zmm21, zmm22, zmm23, zmm16, zmm17, zmm18, zmm27, zmm28, zmm29, zmm30, zmm31, zmm24, zmm25, zmm26
        jmp         35f
46:     ENTRY_IN zmm18, zmm19, zmm20, zmm21, zmm22, zmm23, zmm16, zmm17, zmm26, zmm27, zmm28, zmm29, zmm30, zmm31, zmm24, zmm25
        jmp         36f
47:     ENTRY_IN zmm17, zmm18, zmm19, zmm20, zmm21, zmm22, zmm23, zmm16, zmm25, zmm26, zmm27, zmm28, zmm29, zmm30, zmm31, zmm24
        jmp         37f
.endm

// Lane state word j of vector v, in and out.
.macro STATE_IN j, v, lanes, z
        vmovdqu32   \z, [rdi + (\j) * (\lanes) * 4 + (\v) * 64]
.endm
.macro STATE_OUT j, v, lanes, z
        vpaddd      \z, \z, [rdi + (\j) * (\lanes) * 4 + (\v) * 64]
        vmovdqu32   [rdi + (\j) * (\lanes) * 4 + (\v) * 64], \z
.endm
// Lanes only: the sum is taken from r9 and goes to r10.
.macro SUM_OUT j, v, lanes, z
        vpaddd      \z, \z, [r9 + (\j) * (\lanes) * 4 + (\v) * 64]
        vmovdqu32   [r10 + (\j) * (\lanes) * 4 + (\v) * 64], \z
.endm
.macro STATE op, vectors
        \op         0, 0, 16*\vectors, zmm16
        \op         1, 0, 16*\vectors, zmm17
        \op         2, 0, 16*\vectors, zmm18
        \op         3, 0, 16*\vectors, zmm19
        \op         4, 0, 16*\vectors, zmm20
        \op         5, 0, 16*\vectors, zmm21
        \op         6, 0, 16*\vectors, zmm22
        \op         7, 0, 16*\vectors, zmm23
.if \vectors == 2
        \op         0, 1, 32, zmm24
        \op         1, 1, 32, zmm25
        \op         2, 1, 32, zmm26
        \op         3, 1, 32, zmm27
        \op         4, 1, 32, zmm28
        \op         5, 1, 32, zmm29
        \op         6, 1, 32, zmm30
        \op         7, 1, 32, zmm31
.endif
.endm

// With takes_range, the function takes `from` and `ready` (lanes only).
.macro HYBRID_ROUNDS name, vectors, streams, takes_range = 0
        .globl      \name
        .type       \name, @function
        .p2align    6
\name:
        vzeroupper
        // eax: blocks of eight rounds that compute no word, r11d: blocks
        // that compute words (their own, or lanes only the next block's).
.if \takes_range
        // Lanes only: rdx is the first round (0 to 15), rcx the first word
        // to compute (16, 24, 32, or 64 for none). The loop starts at the
        // block of eight that holds the first round, and comes in at that
        // round. The blocks before the one that computes word rcx compute
        // none, and so does the last when words are computed: blocks
        // rcx / 8 - 1 to 6 compute the words rcx to 63.
        mov         r10d, edx
        and         r10d, 7
        and         edx, -8
        mov         eax, ecx
        shr         eax, 3
        mov         r11d, 8
        sub         r11d, eax
        jz          5f
        dec         eax
5:      mov         ecx, edx
        shr         ecx, 3
        sub         eax, ecx
        lea         r8, [r8 + rdx * 4]
        shl         rdx, 7
        add         rsi, rdx
        cmp         r10d, 0
        je          40f
        cmp         r10d, 1
        je          41f
        cmp         r10d, 2
        je          42f
        cmp         r10d, 3
        je          43f
        cmp         r10d, 4
        je          44f
        cmp         r10d, 5
        je          45f
        cmp         r10d, 6
        je          46f
        jmp         47f
        ENTRIES
1:      EIGHT_ROUNDS \vectors, 0, \streams, 1
.else
        mov         eax, 2
        mov         r11d, 6
        STATE       STATE_IN, \vectors
        mov         r9, rdx
        mov         r10, rcx
        SHA_STATE_IN \streams
1:      EIGHT_ROUNDS \vectors, 0, \streams
.endif
        dec         eax
        jnz         1b
.if \takes_range
        test        r11d, r11d
        jz          4f
        // The two words before the first to compute, of each vector, as
        // LANE_ROUND_PAIR keeps them.
        vmovdqu32   zmm0, [rsi + 6 * 128]
        vmovdqu32   zmm1, [rsi + 7 * 128]
        vmovdqu32   zmm2, [rsi + 6 * 128 + 64]
        vmovdqu32   zmm3, [rsi + 7 * 128 + 64]
6:      EIGHT_ROUNDS \vectors, 1, \streams
        dec         r11d
        jnz         6b
        // The last block of eight: its words were computed before it.
        mov         eax, 1
        jmp         1b
.else
        // Rounds 16-63. The first half of the SHA candidates' 64 rounds runs
        // over lane rounds 0-31, each stream's second candidate (8 bytes
        // further in the pairs, its state 32 bytes further) over 32-63.
        mov         eax, r11d
2:
.if \streams
        cmp         eax, 4
        jne         3f
        SHA_STATE_OUT \streams
        add         r9, 32
        lea         rcx, [r10 + 8]
        SHA_STATE_IN \streams
.endif
3:
        EIGHT_ROUNDS \vectors, 1, \streams
        dec         eax
        jnz         2b
        SHA_STATE_OUT \streams
.endif
4:
.if \takes_range
        mov         r10, [rsp + 8]
        STATE       SUM_OUT, \vectors
.else
        STATE       STATE_OUT, \vectors
.endif
        vzeroupper
        ret
        .size       \name, . - \name
.endm

        HYBRID_ROUNDS hybrid_rounds_v4_x2, 2, 1
        HYBRID_ROUNDS hybrid_rounds_v4_x1, 1, 1
        // Its third and fourth arguments are `from` and `ready`: see
        // batch_hybrid_v4.cpp. One function for both passes: two would crowd
        // the instruction cache.
        HYBRID_ROUNDS hybrid_rounds_v4_x2_lanes_only, 2, 0, 1

        .section    .note.GNU-stack, "", @progbits
