// Two candidates on the SHA instructions, hand-scheduled: both passes of
// the double hash for pairs of candidates, a group's pairs in one call,
// with every value in a register from the first round to the last (the compiler's version of
// the same kept spilling: two streams need 12 of the 16 xmm registers for
// their states and message rings alone).
//
// int64_t shani_x2_pairs(struct shani_x2_job* job, int64_t from, int64_t end);
//
// Runs the pairs of candidates (j, j + 1) for j = from, from + 2, ... while
// j + 2 <= end, and returns the first j of a pair in which a candidate's
// digest has a first word at most the target's (both digests' states are
// then in `out`, for the caller's full comparison), or -1.
//
// The job's layout is in shani_job.h (JOB_* and X2_*).
//
// Registers: A's state xmm1 (abef), xmm2 (cdgh), its message ring
// xmm3-xmm6; B's xmm7, xmm8 and xmm9-xmm12; xmm13 and xmm14 hold each
// one's W + K, xmm15 a schedule temporary; xmm0 is SHA256RNDS2's implicit
// operand. Both candidates' steps alternate so that each one's latency is
// hidden behind the other's work.
//
// Built for SHA, SSSE3 and SSE4.1 in legacy encoding, reached only where
// the SHA probe allows, like compress_shani.

#include "sha256/shani_job.h"

        .text

// Four rounds for both candidates from their slots ma and mb and the four
// round constants at koff(%rdx).
.macro RNDS4 ma, mb, koff
        movdqa  \ma, %xmm13
        paddd   \koff(%rdx), %xmm13
        movdqa  \mb, %xmm14
        paddd   \koff(%rdx), %xmm14
        movdqa  %xmm13, %xmm0
        sha256rnds2 %xmm0, %xmm1, %xmm2
        movdqa  %xmm14, %xmm0
        sha256rnds2 %xmm0, %xmm7, %xmm8
        pshufd  $0x0e, %xmm13, %xmm0
        sha256rnds2 %xmm0, %xmm2, %xmm1
        pshufd  $0x0e, %xmm14, %xmm0
        sha256rnds2 %xmm0, %xmm8, %xmm7
.endm

// The last two of four rounds for both candidates, from their slots ma and
// mb: a group begun once for the whole group of candidates.
.macro RNDS2_HI ma, mb, koff
        movdqa  \ma, %xmm13
        paddd   \koff(%rdx), %xmm13
        movdqa  \mb, %xmm14
        paddd   \koff(%rdx), %xmm14
        pshufd  $0x0e, %xmm13, %xmm0
        sha256rnds2 %xmm0, %xmm2, %xmm1
        pshufd  $0x0e, %xmm14, %xmm0
        sha256rnds2 %xmm0, %xmm8, %xmm7
.endm

// Four rounds for both from W + K already summed, at off(base).
.macro RNDS4_CONST off, base=%rdi
        movdqa  \off(\base), %xmm0
        sha256rnds2 %xmm0, %xmm1, %xmm2
        sha256rnds2 %xmm0, %xmm7, %xmm8
        pshufd  $0x0e, %xmm0, %xmm0
        sha256rnds2 %xmm0, %xmm2, %xmm1
        sha256rnds2 %xmm0, %xmm8, %xmm7
.endm

// Group g >= 4 of a block: schedule, then rounds.
.macro GROUP g
  .if (\g % 4) == 0
        SCHED %xmm3, %xmm4, %xmm5, %xmm6
        SCHED %xmm9, %xmm10, %xmm11, %xmm12
        RNDS4 %xmm3, %xmm9, (16 * \g)
  .elseif (\g % 4) == 1
        SCHED %xmm4, %xmm5, %xmm6, %xmm3
        SCHED %xmm10, %xmm11, %xmm12, %xmm9
        RNDS4 %xmm4, %xmm10, (16 * \g)
  .elseif (\g % 4) == 2
        SCHED %xmm5, %xmm6, %xmm3, %xmm4
        SCHED %xmm11, %xmm12, %xmm9, %xmm10
        RNDS4 %xmm5, %xmm11, (16 * \g)
  .else
        SCHED %xmm6, %xmm3, %xmm4, %xmm5
        SCHED %xmm12, %xmm9, %xmm10, %xmm11
        RNDS4 %xmm6, %xmm12, (16 * \g)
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

// Quad q of a block for both candidates, j (%rsi) and j + 1, from the
// base and step at off(%rdi) and off + 32(%rdi).
.macro LOAD_QUAD q, ma, mb, off
        mov     (\off + 8 * \q)(%rdi), %rax
        mov     (\off + 32 + 8 * \q)(%rdi), %rcx
        mov     %rcx, %r10
        imul    %rsi, %r10
        movdqa  (%rax,%r10), \ma
        add     %rcx, %r10
        movdqa  (%rax,%r10), \mb
.endm

.macro LOAD_BLOCK off
        LOAD_QUAD 0, %xmm3, %xmm9, \off
        LOAD_QUAD 1, %xmm4, %xmm10, \off
        LOAD_QUAD 2, %xmm5, %xmm11, \off
        LOAD_QUAD 3, %xmm6, %xmm12, \off
.endm

        .globl  shani_x2_pairs
        .type   shani_x2_pairs, @function
        .p2align 5
shani_x2_pairs:
        mov     %rdx, %r9                 // end
        mov     X2_K(%rdi), %rdx          // k
        lea     2(%rsi), %rax
        cmp     %r9, %rax
        jg      .Lnone
        .p2align 4
.Lpair:
        movdqa  JOB_ENTRY(%rdi), %xmm1
        movdqa  (JOB_ENTRY + 16)(%rdi), %xmm2
        movdqa  %xmm1, %xmm7
        movdqa  %xmm2, %xmm8
        LOAD_BLOCK JOB_BASE
        mov     JOB_FIRST_PAIR(%rdi), %rax
        lea     .Lfirst_table(%rip), %rcx
        movslq  (%rcx,%rax,4), %rax
        add     %rcx, %rax
        jmp     *%rax
.Lfirst_p1:
        RNDS2_HI %xmm3, %xmm9, 0
        jmp     .Lfirst_p2
.Lfirst_p3:
        RNDS2_HI %xmm4, %xmm10, 16
        jmp     .Lfirst_p4
.Lfirst_p5:
        RNDS2_HI %xmm5, %xmm11, 32
        jmp     .Lfirst_p6
.Lfirst_p7:
        RNDS2_HI %xmm6, %xmm12, 48
        jmp     .Lfirst_rest
.Lfirst_p0:
        RNDS4   %xmm3, %xmm9, 0
.Lfirst_p2:
        RNDS4   %xmm4, %xmm10, 16
.Lfirst_p4:
        RNDS4   %xmm5, %xmm11, 32
.Lfirst_p6:
        RNDS4   %xmm6, %xmm12, 48
.Lfirst_rest:
        GROUPS_4_TO_15
        paddd   JOB_CHAIN(%rdi), %xmm1
        paddd   (JOB_CHAIN + 16)(%rdi), %xmm2
        paddd   JOB_CHAIN(%rdi), %xmm7
        paddd   (JOB_CHAIN + 16)(%rdi), %xmm8

        cmpq    $0, JOB_TWO_BLOCKS(%rdi)
        je      .Lsecond_pass
        // The second block: each candidate's own chaining value, kept in
        // the job for the sum at the end.
        movdqa  %xmm1, X2_SCRATCH(%rdi)
        movdqa  %xmm2, (X2_SCRATCH + 16)(%rdi)
        movdqa  %xmm7, (X2_SCRATCH + 32)(%rdi)
        movdqa  %xmm8, (X2_SCRATCH + 48)(%rdi)
        mov     X2_BLOCK2_WK(%rdi), %rax
        test    %rax, %rax
        jz      .Lsecond_block_own
        // A message both share: its whole schedule was worked out once.
        .irp off, 0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240
        RNDS4_CONST \off, %rax
        .endr
        jmp     .Lsecond_block_sum
.Lsecond_block_own:
        LOAD_BLOCK JOB_BASE2
        RNDS4   %xmm3, %xmm9, 0
        RNDS4   %xmm4, %xmm10, 16
        RNDS4   %xmm5, %xmm11, 32
        RNDS4   %xmm6, %xmm12, 48
        GROUPS_4_TO_15
.Lsecond_block_sum:
        paddd   X2_SCRATCH(%rdi), %xmm1
        paddd   (X2_SCRATCH + 16)(%rdi), %xmm2
        paddd   (X2_SCRATCH + 32)(%rdi), %xmm7
        paddd   (X2_SCRATCH + 48)(%rdi), %xmm8

.Lsecond_pass:
        // The first digests as the second pass's words 0-7, in order:
        // {a,b,c,d} from abef and cdgh, then {e,f,g,h}.
        pshufd  $0x1b, %xmm1, %xmm13      // feba
        pshufd  $0xb1, %xmm2, %xmm14      // dchg
        movdqa  %xmm13, %xmm3
        pblendw $0xf0, %xmm14, %xmm3      // abcd
        movdqa  %xmm14, %xmm4
        palignr $8, %xmm13, %xmm4         // efgh
        pshufd  $0x1b, %xmm7, %xmm13
        pshufd  $0xb1, %xmm8, %xmm14
        movdqa  %xmm13, %xmm9
        pblendw $0xf0, %xmm14, %xmm9
        movdqa  %xmm14, %xmm10
        palignr $8, %xmm13, %xmm10
        movdqa  JOB_W2(%rdi), %xmm5
        movdqa  JOB_W3(%rdi), %xmm6
        movdqa  %xmm5, %xmm11
        movdqa  %xmm6, %xmm12
        movdqa  JOB_IV(%rdi), %xmm1
        movdqa  (JOB_IV + 16)(%rdi), %xmm2
        movdqa  %xmm1, %xmm7
        movdqa  %xmm2, %xmm8
        RNDS4   %xmm3, %xmm9, 0
        RNDS4   %xmm4, %xmm10, 16
        RNDS4_CONST JOB_WK2
        RNDS4_CONST JOB_WK3
        // Group 4: words 9..12 are all zero, so the PALIGNR term drops out.
        sha256msg1 %xmm4, %xmm3
        sha256msg2 %xmm6, %xmm3
        sha256msg1 %xmm10, %xmm9
        sha256msg2 %xmm12, %xmm9
        RNDS4   %xmm3, %xmm9, 64
        GROUP 5
        // Group 6: SHA256MSG1 of the constant words is itself constant.
        movdqa  JOB_MSG1(%rdi), %xmm5
        movdqa  %xmm4, %xmm15
        palignr $4, %xmm3, %xmm15
        paddd   %xmm15, %xmm5
        sha256msg2 %xmm4, %xmm5
        movdqa  JOB_MSG1(%rdi), %xmm11
        movdqa  %xmm10, %xmm15
        palignr $4, %xmm9, %xmm15
        paddd   %xmm15, %xmm11
        sha256msg2 %xmm10, %xmm11
        RNDS4   %xmm5, %xmm11, 96
        GROUPS_7_TO_15
        // Only a's lane is needed here; the rest of each state is summed
        // where a candidate may meet the target.
        paddd   JOB_IV(%rdi), %xmm1
        paddd   JOB_IV(%rdi), %xmm7
        // a, the digest's first word, is abef's top lane.
        pextrd  $3, %xmm1, %eax
        cmp     X2_T0(%rdi), %eax
        jbe     .Lmaybe
        pextrd  $3, %xmm7, %eax
        cmp     X2_T0(%rdi), %eax
        jbe     .Lmaybe
        add     $2, %rsi
        lea     2(%rsi), %rax
        cmp     %r9, %rax
        jle     .Lpair
.Lnone:
        mov     $-1, %rax
        ret
.Lmaybe:
        paddd   (JOB_IV + 16)(%rdi), %xmm2
        paddd   (JOB_IV + 16)(%rdi), %xmm8
        movdqa  %xmm1, X2_OUT(%rdi)
        movdqa  %xmm2, (X2_OUT + 16)(%rdi)
        movdqa  %xmm7, (X2_OUT + 32)(%rdi)
        movdqa  %xmm8, (X2_OUT + 48)(%rdi)
        mov     %rsi, %rax
        ret
        .size   shani_x2_pairs, .-shani_x2_pairs

        .section .rodata
        .p2align 2
// Where the first block's rounds begin, by pairs of rounds already done.
.Lfirst_table:
        .long   .Lfirst_p0 - .Lfirst_table, .Lfirst_p1 - .Lfirst_table
        .long   .Lfirst_p2 - .Lfirst_table, .Lfirst_p3 - .Lfirst_table
        .long   .Lfirst_p4 - .Lfirst_table, .Lfirst_p5 - .Lfirst_table
        .long   .Lfirst_p6 - .Lfirst_table, .Lfirst_p7 - .Lfirst_table

        .section .note.GNU-stack,"",@progbits
