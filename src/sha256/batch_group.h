// A group of candidates as the driver hands it to a kernel: the first-pass
// message every candidate shares, where each candidate's own digits go, and
// what the group's candidates share in their first pass, worked out once.
// Plain data, so that kernels built for any instruction set can read it;
// the code that fills it is built once, for baseline x86-64, in
// batch_driver.cpp.
#ifndef VELMOTH_SHA256_BATCH_GROUP_H
#define VELMOTH_SHA256_BATCH_GROUP_H

#include <cstdint>

// The first-pass message for every candidate with d digits: tail, room for
// the digits (zeros here), 0x80, zeros and the bit length. Only the digits
// differ.
struct message_layout {
    uint8_t bytes[128];
    int blocks;                                 // 1 or 2
    int digits_at;                              // tail_len
    int digits;                                 // d
    int first_varying_word, last_varying_word;  // the words the digits touch
};

// What the first-pass messages of a group's candidates share, and where
// each candidate's own digits go. A group spans at most 63 * 64 < 10^4
// nonces, so past the last four digits it holds at most two values, high
// and high + 1: the message words for both are here, and each candidate
// picks one and adds its own last four digits.
struct group_messages {
    message_layout m;
    uint32_t low_pow, low_first, stride32;
    int low_digits;
    uint32_t high_words[2][8];          // words lo..hi, for high and high + 1
    int digit_word[4], digit_shift[4];  // where each of the last digits sits, most significant first
};

// What all candidates of a group share in their first pass: the blocks
// before the one where the digits that differ start, and the first eight
// rounds of that block when its first eight words are the same for every
// candidate.
struct first_pass_plan {
    int first_block;    // the blocks before it are the same for every candidate, done here
    int shared_rounds;  // 0, or 8: the rounds of first_block done here
    uint32_t chain[8];  // the chaining state into first_block
    uint32_t after[8];  // a..h before round shared_rounds of first_block
    // The same for every round before the first word of first_block that
    // the digits change (0 to 15), for kernels that can start at any round.
    int shared_any;
    uint32_t after_any[8];
    // New (never 0) each time the thread's driver makes a plan: what a
    // kernel's own per-thread cache of what the plan decides is keyed by.
    uint64_t id;
};

// The nonces first + j * stride, j < count, all with m.digits digits.
struct batch_group : group_messages {
    uint64_t first, stride;
    const first_pass_plan* plan;  // kept per thread, valid during the kernel call
};

#endif
