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
// The job (layout in batch_shani.cpp, 16-byte aligned):
//     0  entry    {abef, cdgh}: the state before pair `first_pair` of rounds
//                 of the first block, the same for all three (for an odd
//                 pair, in the middle of a group of four: abef then holds
//                 c,d,g,h and cdgh a,b,e,f, as between RNDS4's halves)
//    32  chain    {abef, cdgh}: the chaining value into the first block
//    64  iv       {abef, cdgh}: the initial hash value
//    96  w2, w3   the second pass's message words 8..11 and 12..15
//   128  wk2, wk3 the same plus K(8..15)
//   160  msg1     SHA256MSG1(w2, w3)
//   176  base     the first block's four message vectors (words 0-3, 4-7,
//                 8-11, 12-15): where candidate 0's are
//   208  step     for each, 0 (the same for every candidate) or 16 (one
//                 vector per candidate)
//   240  base2, step2  the same for the second block, when there is one
//   304  first_pair   0 to 7: pairs of rounds of the first block done
//   312  two_blocks   nonzero: the first pass has a second block
//   320  k        pointer to the 64 round constants
//   328  khi      pointer to K(4g+2), K(4g+3) in the low lanes, for each g
//   336  t0       the target's first word
//   344  block2_wk  null, or W + K of all 16 groups of a second block whose
//                 message is the same for all three (then base2 is not read)
//   352  out      {abef, cdgh} of each of the three: the final states
//   448  scratch  96 bytes for the second block's chaining values
//   544  ring_b   64 bytes: the second candidate's message ring
//   608  ring_c   64 bytes: the third's
//
// Registers: A's state xmm1 (abef), xmm2 (cdgh), its ring xmm3-xmm6; B's
// state xmm7, xmm8, and xmm9, xmm10 for its ring's newest slot and the one
// being made, by turns; C's xmm11, xmm12 and xmm13, xmm14 the same way;
// xmm15 a schedule temporary; xmm0 SHA256RNDS2's implicit operand, where
// each W + K is summed. %rdx holds k, %r8 khi.
//
// Built for SHA, SSSE3 and SSE4.1 in legacy encoding, reached only where
// the SHA probe allows, like compress_shani.

        .text

#define RING_B 544
#define RING_C 608

// Words of the next four of ring slot m for A (m0 the slot being replaced,
// m1..m3 the three after it).
.macro SCHED m0, m1, m2, m3
        sha256msg1 \m1, \m0
        movdqa  \m3, %xmm15
        palignr $4, \m2, %xmm15
        paddd   %xmm15, \m0
        sha256msg2 \m3, \m0
.endm

// The same for B or C, whose ring is at ring(%rdi): slot s0 made into wk
// from the older slots in memory and the newest, n, in a register, then
// kept in the ring for the groups after.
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
        RNDS4   \ma, (RING_B + 16 * \q)(%rdi), (RING_C + 16 * \q)(%rdi), \q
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
        SCHED_M %xmm9, %xmm10, RING_B, (\g % 4)
        SCHED_M %xmm13, %xmm14, RING_C, (\g % 4)
  .else
        SCHED_M %xmm10, %xmm9, RING_B, (\g % 4)
        SCHED_M %xmm14, %xmm13, RING_C, (\g % 4)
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
        movdqa  %xmm15, (RING_B + 16 * \q)(%rdi)
        add     %rcx, %r10
        movdqa  (%rax,%r10), %xmm15
        movdqa  %xmm15, (RING_C + 16 * \q)(%rdi)
.endm

// A block's words; B's and C's newest slot (words 12-15) in xmm10 and xmm14.
.macro LOAD_BLOCK off
        LOAD_QUAD 0, %xmm3, \off
        LOAD_QUAD 1, %xmm4, \off
        LOAD_QUAD 2, %xmm5, \off
        LOAD_QUAD 3, %xmm6, \off
        movdqa  (RING_B + 48)(%rdi), %xmm10
        movdqa  (RING_C + 48)(%rdi), %xmm14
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
        sha256msg2 112(%rdi), \lo
        movdqa  \lo, (\ring + 0)(%rdi)
.endm

.macro SECOND_G5_M lo, hi, ring
        sha256msg1 96(%rdi), \hi
        movdqa  \lo, %xmm15
        palignr $4, 112(%rdi), %xmm15
        paddd   %xmm15, \hi
        sha256msg2 \lo, \hi
        movdqa  \hi, (\ring + 16)(%rdi)
.endm

// Group 6: SHA256MSG1 of the constant words is itself constant.
.macro SECOND_G6_M wk, n, ring
        movdqa  160(%rdi), \wk
        movdqa  \n, %xmm15
        palignr $4, (\ring + 0)(%rdi), %xmm15
        paddd   %xmm15, \wk
        sha256msg2 \n, \wk
        movdqa  \wk, (\ring + 32)(%rdi)
.endm

.macro SECOND_G7_M wk, n, ring
        movdqa  112(%rdi), \wk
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
        mov     320(%rdi), %rdx           // k
        mov     328(%rdi), %r8            // khi
        lea     3(%rsi), %rax
        cmp     %r9, %rax
        jg      .Lnone
        .p2align 4
.Ltriple:
        movdqa  0(%rdi), %xmm1
        movdqa  16(%rdi), %xmm2
        movdqa  %xmm1, %xmm7
        movdqa  %xmm2, %xmm8
        movdqa  %xmm1, %xmm11
        movdqa  %xmm2, %xmm12
        LOAD_BLOCK 176
        mov     304(%rdi), %rax
        lea     .Lfirst_table(%rip), %rcx
        movslq  (%rcx,%rax,4), %rax
        add     %rcx, %rax
        jmp     *%rax
.Lfirst_p1:
        HI3     %xmm3, (RING_B + 0)(%rdi), (RING_C + 0)(%rdi), 0
        jmp     .Lfirst_p2
.Lfirst_p3:
        HI3     %xmm4, (RING_B + 16)(%rdi), (RING_C + 16)(%rdi), 1
        jmp     .Lfirst_p4
.Lfirst_p5:
        HI3     %xmm5, (RING_B + 32)(%rdi), (RING_C + 32)(%rdi), 2
        jmp     .Lfirst_p6
.Lfirst_p7:
        HI3     %xmm6, (RING_B + 48)(%rdi), (RING_C + 48)(%rdi), 3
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
        paddd   32(%rdi), %xmm1
        paddd   48(%rdi), %xmm2
        paddd   32(%rdi), %xmm7
        paddd   48(%rdi), %xmm8
        paddd   32(%rdi), %xmm11
        paddd   48(%rdi), %xmm12

        cmpq    $0, 312(%rdi)
        je      .Lsecond_pass
        // The second block: each candidate's own chaining value, kept in
        // the job for the sum at the end.
        movdqa  %xmm1, 448(%rdi)
        movdqa  %xmm2, 464(%rdi)
        movdqa  %xmm7, 480(%rdi)
        movdqa  %xmm8, 496(%rdi)
        movdqa  %xmm11, 512(%rdi)
        movdqa  %xmm12, 528(%rdi)
        mov     344(%rdi), %rax
        test    %rax, %rax
        jz      .Lsecond_block_own
        // A message all three share: its whole schedule was worked out once.
        .irp off, 0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240
        RNDS4_CONST \off, %rax
        .endr
        jmp     .Lsecond_block_sum
.Lsecond_block_own:
        LOAD_BLOCK 240
        RNDS4_LOADED %xmm3, 0
        RNDS4_LOADED %xmm4, 1
        RNDS4_LOADED %xmm5, 2
        RNDS4_LOADED %xmm6, 3
        GROUPS_4_TO_15
.Lsecond_block_sum:
        paddd   448(%rdi), %xmm1
        paddd   464(%rdi), %xmm2
        paddd   480(%rdi), %xmm7
        paddd   496(%rdi), %xmm8
        paddd   512(%rdi), %xmm11
        paddd   528(%rdi), %xmm12

.Lsecond_pass:
        // The first digests as the second pass's words 0-7; words 8-15
        // are the job's constants.
        TO_WORDS %xmm1, %xmm2, %xmm3, %xmm4
        TO_WORDS %xmm7, %xmm8, %xmm9, %xmm10
        TO_WORDS %xmm11, %xmm12, %xmm13, %xmm14
        movdqa  112(%rdi), %xmm6
        movdqa  64(%rdi), %xmm1
        movdqa  80(%rdi), %xmm2
        movdqa  %xmm1, %xmm7
        movdqa  %xmm2, %xmm8
        movdqa  %xmm1, %xmm11
        movdqa  %xmm2, %xmm12
        RNDS4   %xmm3, %xmm9, %xmm13, 0
        RNDS4   %xmm4, %xmm10, %xmm14, 1
        RNDS4_CONST 128
        RNDS4_CONST 144
        // Group 4 (words 9..12 are zero: no PALIGNR term).
        sha256msg1 %xmm4, %xmm3
        sha256msg2 %xmm6, %xmm3
        SECOND_G4_M %xmm9, %xmm10, RING_B
        SECOND_G4_M %xmm13, %xmm14, RING_C
        RNDS4   %xmm3, %xmm9, %xmm13, 4
        // Group 5.
        sha256msg1 96(%rdi), %xmm4
        movdqa  %xmm3, %xmm15
        palignr $4, %xmm6, %xmm15
        paddd   %xmm15, %xmm4
        sha256msg2 %xmm3, %xmm4
        SECOND_G5_M %xmm9, %xmm10, RING_B
        SECOND_G5_M %xmm13, %xmm14, RING_C
        RNDS4   %xmm4, %xmm10, %xmm14, 5
        // Group 6.
        movdqa  160(%rdi), %xmm5
        movdqa  %xmm4, %xmm15
        palignr $4, %xmm3, %xmm15
        paddd   %xmm15, %xmm5
        sha256msg2 %xmm4, %xmm5
        SECOND_G6_M %xmm9, %xmm10, RING_B
        SECOND_G6_M %xmm13, %xmm14, RING_C
        RNDS4   %xmm5, %xmm9, %xmm13, 6
        // Group 7: A's slot 3 is still the constant words in xmm6.
        SCHED   %xmm6, %xmm3, %xmm4, %xmm5
        SECOND_G7_M %xmm10, %xmm9, RING_B
        SECOND_G7_M %xmm14, %xmm13, RING_C
        RNDS4   %xmm6, %xmm10, %xmm14, 7
        .irp g, 8, 9, 10, 11, 12, 13, 14, 15
        GROUP \g
        .endr
        // Only a's lane is needed here; the rest of each state is summed
        // where a candidate may meet the target.
        paddd   64(%rdi), %xmm1
        paddd   64(%rdi), %xmm7
        paddd   64(%rdi), %xmm11
        // a, the digest's first word, is abef's top lane.
        pextrd  $3, %xmm1, %eax
        cmp     336(%rdi), %eax
        jbe     .Lmaybe
        pextrd  $3, %xmm7, %eax
        cmp     336(%rdi), %eax
        jbe     .Lmaybe
        pextrd  $3, %xmm11, %eax
        cmp     336(%rdi), %eax
        jbe     .Lmaybe
        add     $3, %rsi
        lea     3(%rsi), %rax
        cmp     %r9, %rax
        jle     .Ltriple
.Lnone:
        mov     $-1, %rax
        ret
.Lmaybe:
        paddd   80(%rdi), %xmm2
        paddd   80(%rdi), %xmm8
        paddd   80(%rdi), %xmm12
        movdqa  %xmm1, 352(%rdi)
        movdqa  %xmm2, 368(%rdi)
        movdqa  %xmm7, 384(%rdi)
        movdqa  %xmm8, 400(%rdi)
        movdqa  %xmm11, 416(%rdi)
        movdqa  %xmm12, 432(%rdi)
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
