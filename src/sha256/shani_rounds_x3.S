// Three candidates on the SHA instructions, hand-scheduled: both passes of
// the double hash for triples of candidates, a group's triples in one call.
// Where two streams leave the SHA unit waiting on SHA256RNDS2's latency,
// three keep it busier; but three states and message rings would need 18
// of the 16 xmm registers. So the second and third candidates keep their
// rings in the job and only their newest slot, and the one being made, in
// registers: the schedule's own recurrence never goes through memory, and
// the older slots are read by memory operands. Every W + K is made in
// SHA256RNDS2's own operand.
//
// int64_t shani_x3_triples(struct shani_x3_job* job, int64_t from, int64_t end);
//
// Runs the triples of candidates (j, j + 1, j + 2) for j = from, from + 3,
// ... while j + 3 <= end, and returns the first j of a triple in which a
// candidate's digest has a first word at most the target's (the three
// digests' states are then in `out`, for the caller's full comparison), or
// -1.
//
// The job's layout is in shani_job.h (JOB_* and X3_*).
//
// Registers: A's state xmm1 (abef), xmm2 (cdgh), its ring xmm3-xmm6; B's
// state xmm7, xmm8, and xmm9, xmm10 for its ring's newest slot and the one
// being made, by turns; C's xmm11, xmm12 and xmm13, xmm14 the same way;
// xmm15 a schedule temporary; xmm0 SHA256RNDS2's implicit operand, where
// each W + K is summed. %rdx holds k, %r8 khi.
//
// Built for SHA, SSSE3 and SSE4.1 in legacy encoding, reached only where
// the SHA probe allows, like compress_shani.

#include "sha256/shani_job.h"

        .text

// A schedule step (SCHED, in shani_job.h) for B or C, whose ring is at
// ring(%rdi): slot s0 made into wk from the older slots in memory and the
// newest, n, in a register, then kept in the ring for the groups after.
.macro SCHED_M wk, n, ring, s0
        movdqa  (\ring + 16 * \s0)(%rdi), \wk
        sha256msg1 (\ring + 16 * ((\s0 + 1) % 4))(%rdi), \wk
        movdqa  \n, %xmm15
        palignr $4, (\ring + 16 * ((\s0 + 2) % 4))(%rdi), %xmm15
        paddd   %xmm15, \wk
        sha256msg2 \n, \wk
        movdqa  \wk, (\ring + 16 * \s0)(%rdi)
.endm

// The first two of four rounds for the three, from their words wa, wb and
// wc (registers or memory), with the constants of group g.
.macro LO3 wa, wb, wc, g
        movdqa  \wa, %xmm0
        paddd   (16 * \g)(%rdx), %xmm0
        sha256rnds2 %xmm0, %xmm1, %xmm2
        movdqa  \wb, %xmm0
        paddd   (16 * \g)(%rdx), %xmm0
        sha256rnds2 %xmm0, %xmm7, %xmm8
        movdqa  \wc, %xmm0
        paddd   (16 * \g)(%rdx), %xmm0
        sha256rnds2 %xmm0, %xmm11, %xmm12
.endm

// The last two of them.
.macro HI3 wa, wb, wc, g
        pshufd  $0x0e, \wa, %xmm0
        paddd   (16 * \g)(%r8), %xmm0
        sha256rnds2 %xmm0, %xmm2, %xmm1
        pshufd  $0x0e, \wb, %xmm0
        paddd   (16 * \g)(%r8), %xmm0
        sha256rnds2 %xmm0, %xmm8, %xmm7
        pshufd  $0x0e, \wc, %xmm0
        paddd   (16 * \g)(%r8), %xmm0
        sha256rnds2 %xmm0, %xmm12, %xmm11
.endm

.macro RNDS4 wa, wb, wc, g
        LO3     \wa, \wb, \wc, \g
        HI3     \wa, \wb, \wc, \g
.endm

// Group q < 4 of a block: A's words in ma, B's and C's in their rings.
.macro RNDS4_LOADED ma, q
        RNDS4   \ma, (X3_RING_B + 16 * \q)(%rdi), (X3_RING_C + 16 * \q)(%rdi), \q
.endm

// Four rounds for the three from W + K already summed, at off(base).
.macro RNDS4_CONST off, base=%rdi
        movdqa  \off(\base), %xmm0
        sha256rnds2 %xmm0, %xmm1, %xmm2
        sha256rnds2 %xmm0, %xmm7, %xmm8
        sha256rnds2 %xmm0, %xmm11, %xmm12
        pshufd  $0x0e, %xmm0, %xmm0
        sha256rnds2 %xmm0, %xmm2, %xmm1
        sha256rnds2 %xmm0, %xmm8, %xmm7
        sha256rnds2 %xmm0, %xmm12, %xmm11
.endm

// B's and C's registers for group g: the slot being made (even g: xmm9
// and xmm13) and the newest (made at g - 1).
.macro SCHED_BC g
  .if (\g % 2) == 0
        SCHED_M %xmm9, %xmm10, X3_RING_B, (\g % 4)
        SCHED_M %xmm13, %xmm14, X3_RING_C, (\g % 4)
  .else
        SCHED_M %xmm10, %xmm9, X3_RING_B, (\g % 4)
        SCHED_M %xmm14, %xmm13, X3_RING_C, (\g % 4)
  .endif
.endm

.macro RNDS4_BC ma, g
  .if (\g % 2) == 0
        RNDS4   \ma, %xmm9, %xmm13, \g
  .else
        RNDS4   \ma, %xmm10, %xmm14, \g
  .endif
.endm

// Group g >= 4 of a block: schedule, then rounds.
.macro GROUP g
  .if (\g % 4) == 0
        SCHED   %xmm3, %xmm4, %xmm5, %xmm6
        SCHED_BC \g
        RNDS4_BC %xmm3, \g
  .elseif (\g % 4) == 1
        SCHED   %xmm4, %xmm5, %xmm6, %xmm3
        SCHED_BC \g
        RNDS4_BC %xmm4, \g
  .elseif (\g % 4) == 2
        SCHED   %xmm5, %xmm6, %xmm3, %xmm4
        SCHED_BC \g
        RNDS4_BC %xmm5, \g
  .else
        SCHED   %xmm6, %xmm3, %xmm4, %xmm5
        SCHED_BC \g
        RNDS4_BC %xmm6, \g
  .endif
.endm

.macro GROUPS_7_TO_15
        .irp g, 7, 8, 9, 10, 11, 12, 13, 14, 15
        GROUP \g
        .endr
.endm

.macro GROUPS_4_TO_15
        GROUP 4
        GROUP 5
        GROUP 6
        GROUPS_7_TO_15
.endm

// Quad q of a block for the three, j (%rsi), j + 1 and j + 2, from the
// base and step at off(%rdi) and off + 32(%rdi): A's into ma, B's and C's
// into their rings.
.macro LOAD_QUAD q, ma, off
        mov     (\off + 8 * \q)(%rdi), %rax
        mov     (\off + 32 + 8 * \q)(%rdi), %rcx
        mov     %rcx, %r10
        imul    %rsi, %r10
        movdqa  (%rax,%r10), \ma
        add     %rcx, %r10
        movdqa  (%rax,%r10), %xmm15
        movdqa  %xmm15, (X3_RING_B + 16 * \q)(%rdi)
        add     %rcx, %r10
        movdqa  (%rax,%r10), %xmm15
        movdqa  %xmm15, (X3_RING_C + 16 * \q)(%rdi)
.endm

// A block's words; B's and C's newest slot (words 12-15) in xmm10 and xmm14.
.macro LOAD_BLOCK off
        LOAD_QUAD 0, %xmm3, \off
        LOAD_QUAD 1, %xmm4, \off
        LOAD_QUAD 2, %xmm5, \off
        LOAD_QUAD 3, %xmm6, \off
        movdqa  (X3_RING_B + 48)(%rdi), %xmm10
        movdqa  (X3_RING_C + 48)(%rdi), %xmm14
.endm

// The state {abef, cdgh} of a first digest as the second pass's words 0-7:
// {a,b,c,d} into lo and {e,f,g,h} into hi (xmm15 and xmm0 temporaries).
.macro TO_WORDS abef, cdgh, lo, hi
        pshufd  $0x1b, \abef, %xmm15      // feba
        pshufd  $0xb1, \cdgh, %xmm0       // dchg
        movdqa  %xmm15, \lo
        pblendw $0xf0, %xmm0, \lo         // abcd
        movdqa  %xmm0, \hi
        palignr $8, %xmm15, \hi           // efgh
.endm

// The second pass's schedule for B or C, groups 4 to 7, where the ring's
// slots 2 and 3 are the constant words 8..11 and 12..15 (read from the
// job, never stored in the ring) and slots 0 and 1 are still in the two
// registers the first digest was put in (lo, hi).
//
// Group 4: words 9..12 are all zero, so the PALIGNR term drops out.
.macro SECOND_G4_M lo, hi, ring
        sha256msg1 \hi, \lo
        sha256msg2 JOB_W3(%rdi), \lo
        movdqa  \lo, (\ring + 0)(%rdi)
.endm

.macro SECOND_G5_M lo, hi, ring
        sha256msg1 JOB_W2(%rdi), \hi
        movdqa  \lo, %xmm15
        palignr $4, JOB_W3(%rdi), %xmm15
        paddd   %xmm15, \hi
        sha256msg2 \lo, \hi
        movdqa  \hi, (\ring + 16)(%rdi)
.endm

// Group 6: SHA256MSG1 of the constant words is itself constant.
.macro SECOND_G6_M wk, n, ring
        movdqa  JOB_MSG1(%rdi), \wk
        movdqa  \n, %xmm15
        palignr $4, (\ring + 0)(%rdi), %xmm15
        paddd   %xmm15, \wk
        sha256msg2 \n, \wk
        movdqa  \wk, (\ring + 32)(%rdi)
.endm

.macro SECOND_G7_M wk, n, ring
        movdqa  JOB_W3(%rdi), \wk
        sha256msg1 (\ring + 0)(%rdi), \wk
        movdqa  \n, %xmm15
        palignr $4, (\ring + 16)(%rdi), %xmm15
        paddd   %xmm15, \wk
        sha256msg2 \n, \wk
        movdqa  \wk, (\ring + 48)(%rdi)
.endm

        .globl  shani_x3_triples
        .type   shani_x3_triples, @function
        .p2align 5
shani_x3_triples:
        mov     %rdx, %r9                 // end
        mov     X3_K(%rdi), %rdx          // k
        mov     X3_KHI(%rdi), %r8         // khi
        lea     3(%rsi), %rax
        cmp     %r9, %rax
        jg      .Lnone
        .p2align 4
.Ltriple:
        movdqa  JOB_ENTRY(%rdi), %xmm1
        movdqa  (JOB_ENTRY + 16)(%rdi), %xmm2
        movdqa  %xmm1, %xmm7
        movdqa  %xmm2, %xmm8
        movdqa  %xmm1, %xmm11
        movdqa  %xmm2, %xmm12
        LOAD_BLOCK JOB_BASE
        mov     JOB_FIRST_PAIR(%rdi), %rax
        lea     .Lfirst_table(%rip), %rcx
        movslq  (%rcx,%rax,4), %rax
        add     %rcx, %rax
        jmp     *%rax
.Lfirst_p1:
        HI3     %xmm3, (X3_RING_B + 0)(%rdi), (X3_RING_C + 0)(%rdi), 0
        jmp     .Lfirst_p2
.Lfirst_p3:
        HI3     %xmm4, (X3_RING_B + 16)(%rdi), (X3_RING_C + 16)(%rdi), 1
        jmp     .Lfirst_p4
.Lfirst_p5:
        HI3     %xmm5, (X3_RING_B + 32)(%rdi), (X3_RING_C + 32)(%rdi), 2
        jmp     .Lfirst_p6
.Lfirst_p7:
        HI3     %xmm6, (X3_RING_B + 48)(%rdi), (X3_RING_C + 48)(%rdi), 3
        jmp     .Lfirst_rest
.Lfirst_p0:
        RNDS4_LOADED %xmm3, 0
.Lfirst_p2:
        RNDS4_LOADED %xmm4, 1
.Lfirst_p4:
        RNDS4_LOADED %xmm5, 2
.Lfirst_p6:
        RNDS4_LOADED %xmm6, 3
.Lfirst_rest:
        GROUPS_4_TO_15
        paddd   JOB_CHAIN(%rdi), %xmm1
        paddd   (JOB_CHAIN + 16)(%rdi), %xmm2
        paddd   JOB_CHAIN(%rdi), %xmm7
        paddd   (JOB_CHAIN + 16)(%rdi), %xmm8
        paddd   JOB_CHAIN(%rdi), %xmm11
        paddd   (JOB_CHAIN + 16)(%rdi), %xmm12

        cmpq    $0, JOB_TWO_BLOCKS(%rdi)
        je      .Lsecond_pass
        // The second block: each candidate's own chaining value, kept in
        // the job for the sum at the end.
        movdqa  %xmm1, X3_SCRATCH(%rdi)
        movdqa  %xmm2, (X3_SCRATCH + 16)(%rdi)
        movdqa  %xmm7, (X3_SCRATCH + 32)(%rdi)
        movdqa  %xmm8, (X3_SCRATCH + 48)(%rdi)
        movdqa  %xmm11, (X3_SCRATCH + 64)(%rdi)
        movdqa  %xmm12, (X3_SCRATCH + 80)(%rdi)
        mov     X3_BLOCK2_WK(%rdi), %rax
        test    %rax, %rax
        jz      .Lsecond_block_own
        // A message all three share: its whole schedule was worked out once.
        .irp off, 0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240
        RNDS4_CONST \off, %rax
        .endr
        jmp     .Lsecond_block_sum
.Lsecond_block_own:
        LOAD_BLOCK JOB_BASE2
        RNDS4_LOADED %xmm3, 0
        RNDS4_LOADED %xmm4, 1
        RNDS4_LOADED %xmm5, 2
        RNDS4_LOADED %xmm6, 3
        GROUPS_4_TO_15
.Lsecond_block_sum:
        paddd   X3_SCRATCH(%rdi), %xmm1
        paddd   (X3_SCRATCH + 16)(%rdi), %xmm2
        paddd   (X3_SCRATCH + 32)(%rdi), %xmm7
        paddd   (X3_SCRATCH + 48)(%rdi), %xmm8
        paddd   (X3_SCRATCH + 64)(%rdi), %xmm11
        paddd   (X3_SCRATCH + 80)(%rdi), %xmm12

.Lsecond_pass:
        // The first digests as the second pass's words 0-7; words 8-15
        // are the job's constants.
        TO_WORDS %xmm1, %xmm2, %xmm3, %xmm4
        TO_WORDS %xmm7, %xmm8, %xmm9, %xmm10
        TO_WORDS %xmm11, %xmm12, %xmm13, %xmm14
        movdqa  JOB_W3(%rdi), %xmm6
        movdqa  JOB_IV(%rdi), %xmm1
        movdqa  (JOB_IV + 16)(%rdi), %xmm2
        movdqa  %xmm1, %xmm7
        movdqa  %xmm2, %xmm8
        movdqa  %xmm1, %xmm11
        movdqa  %xmm2, %xmm12
        RNDS4   %xmm3, %xmm9, %xmm13, 0
        RNDS4   %xmm4, %xmm10, %xmm14, 1
        RNDS4_CONST JOB_WK2
        RNDS4_CONST JOB_WK3
        // Group 4 (words 9..12 are zero: no PALIGNR term).
        sha256msg1 %xmm4, %xmm3
        sha256msg2 %xmm6, %xmm3
        SECOND_G4_M %xmm9, %xmm10, X3_RING_B
        SECOND_G4_M %xmm13, %xmm14, X3_RING_C
        RNDS4   %xmm3, %xmm9, %xmm13, 4
        // Group 5.
        sha256msg1 JOB_W2(%rdi), %xmm4
        movdqa  %xmm3, %xmm15
        palignr $4, %xmm6, %xmm15
        paddd   %xmm15, %xmm4
        sha256msg2 %xmm3, %xmm4
        SECOND_G5_M %xmm9, %xmm10, X3_RING_B
        SECOND_G5_M %xmm13, %xmm14, X3_RING_C
        RNDS4   %xmm4, %xmm10, %xmm14, 5
        // Group 6.
        movdqa  JOB_MSG1(%rdi), %xmm5
        movdqa  %xmm4, %xmm15
        palignr $4, %xmm3, %xmm15
        paddd   %xmm15, %xmm5
        sha256msg2 %xmm4, %xmm5
        SECOND_G6_M %xmm9, %xmm10, X3_RING_B
        SECOND_G6_M %xmm13, %xmm14, X3_RING_C
        RNDS4   %xmm5, %xmm9, %xmm13, 6
        // Group 7: A's slot 3 is still the constant words in xmm6.
        SCHED   %xmm6, %xmm3, %xmm4, %xmm5
        SECOND_G7_M %xmm10, %xmm9, X3_RING_B
        SECOND_G7_M %xmm14, %xmm13, X3_RING_C
        RNDS4   %xmm6, %xmm10, %xmm14, 7
        .irp g, 8, 9, 10, 11, 12, 13, 14, 15
        GROUP \g
        .endr
        // Only a's lane is needed here; the rest of each state is summed
        // where a candidate may meet the target.
        paddd   JOB_IV(%rdi), %xmm1
        paddd   JOB_IV(%rdi), %xmm7
        paddd   JOB_IV(%rdi), %xmm11
        // a, the digest's first word, is abef's top lane.
        pextrd  $3, %xmm1, %eax
        cmp     X3_T0(%rdi), %eax
        jbe     .Lmaybe
        pextrd  $3, %xmm7, %eax
        cmp     X3_T0(%rdi), %eax
        jbe     .Lmaybe
        pextrd  $3, %xmm11, %eax
        cmp     X3_T0(%rdi), %eax
        jbe     .Lmaybe
        add     $3, %rsi
        lea     3(%rsi), %rax
        cmp     %r9, %rax
        jle     .Ltriple
.Lnone:
        mov     $-1, %rax
        ret
.Lmaybe:
        paddd   (JOB_IV + 16)(%rdi), %xmm2
        paddd   (JOB_IV + 16)(%rdi), %xmm8
        paddd   (JOB_IV + 16)(%rdi), %xmm12
        movdqa  %xmm1, X3_OUT(%rdi)
        movdqa  %xmm2, (X3_OUT + 16)(%rdi)
        movdqa  %xmm7, (X3_OUT + 32)(%rdi)
        movdqa  %xmm8, (X3_OUT + 48)(%rdi)
        movdqa  %xmm11, (X3_OUT + 64)(%rdi)
        movdqa  %xmm12, (X3_OUT + 80)(%rdi)
        mov     %rsi, %rax
        ret
        .size   shani_x3_triples, .-shani_x3_triples

        .section .rodata
        .p2align 2
// Where the first block's rounds begin, by pairs of rounds already done.
.Lfirst_table:
        .long   .Lfirst_p0 - .Lfirst_table, .Lfirst_p1 - .Lfirst_table
        .long   .Lfirst_p2 - .Lfirst_table, .Lfirst_p3 - .Lfirst_table
        .long   .Lfirst_p4 - .Lfirst_table, .Lfirst_p5 - .Lfirst_table
        .long   .Lfirst_p6 - .Lfirst_table, .Lfirst_p7 - .Lfirst_table

        .section .note.GNU-stack,"",@progbits
