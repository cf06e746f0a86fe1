// The job that the hand-scheduled SHA kernels read (shani_rounds_x2.S,
// shani_rounds_x3.S): where each field sits, in bytes, for the assembly
// and for batch_shani.cpp, whose structs are checked against these. The
// head, what a group's candidates share, is the same for both kernels.
// Included by C++ and by the assembly; 16-byte aligned.
#ifndef VELMOTH_SHA256_SHANI_JOB_H
#define VELMOTH_SHA256_SHANI_JOB_H

// {abef, cdgh}: the state before pair `first_pair` of the first block's
// rounds, the same for every candidate (for an odd pair, in the middle of a
// group of four: abef then holds c,d,g,h and cdgh a,b,e,f, as between the
// two halves of four rounds).
#define JOB_ENTRY 0
#define JOB_CHAIN 32       /* {abef, cdgh}: the chaining value into the first block */
#define JOB_IV 64          /* {abef, cdgh}: the initial hash value */
#define JOB_W2 96          /* the second pass's message words 8..11 */
#define JOB_W3 112         /* and 12..15 */
#define JOB_WK2 128        /* the same plus K(8..15) */
#define JOB_WK3 144
#define JOB_MSG1 160       /* SHA256MSG1(w2, w3) */
// The first block's four message vectors (words 0-3, 4-7, 8-11, 12-15):
// where candidate 0's are, then for each 0 (the same for every candidate)
// or 16 (one vector per candidate); the same for the second block.
#define JOB_BASE 176
#define JOB_STEP 208
#define JOB_BASE2 240
#define JOB_STEP2 272
#define JOB_FIRST_PAIR 304 /* 0 to 7: pairs of rounds of the first block done */
#define JOB_TWO_BLOCKS 312 /* nonzero: the first pass has a second block */
#define JOB_HEAD_SIZE 320

// Two candidates.
#define X2_OUT 320         /* {abef, cdgh} of each: the final digests' states */
#define X2_K 384           /* pointer to the 64 round constants */
#define X2_T0 392          /* the target's first word */
#define X2_SCRATCH 400     /* 64 bytes for the second block's chaining values */
// Null, or W + K of all 16 groups of a second block whose message is the
// same for every candidate (then base2 is not read).
#define X2_BLOCK2_WK 464

// Three candidates.
#define X3_K 320           /* pointer to the 64 round constants */
#define X3_KHI 328         /* pointer to K(4g+2), K(4g+3) in the low lanes, for each g */
#define X3_T0 336          /* the target's first word */
#define X3_BLOCK2_WK 344   /* as X2_BLOCK2_WK */
#define X3_OUT 352         /* {abef, cdgh} of each of the three */
#define X3_SCRATCH 448     /* 96 bytes for the second block's chaining values */
#define X3_RING_B 544      /* 64 bytes: the second candidate's message ring */
#define X3_RING_C 608      /* 64 bytes: the third's */

#ifdef __ASSEMBLER__
// Words of the next four of ring slot m for a candidate whose ring is in
// registers (m0 the slot being replaced, m1..m3 the three after it; xmm15
// a temporary).
.macro SCHED m0, m1, m2, m3
        sha256msg1 \m1, \m0
        movdqa  \m3, %xmm15
        palignr $4, \m2, %xmm15
        paddd   %xmm15, \m0
        sha256msg2 \m3, \m0
.endm
#endif

#endif
