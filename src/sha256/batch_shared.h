// Which message words all candidates of a group share. Used by the lane
// kernels and the combined kernel. Internal linkage, as in batch_message.h.
#ifndef VELMOTH_SHA256_BATCH_SHARED_H
#define VELMOTH_SHA256_BATCH_SHARED_H

#include <cstdint>

#include "sha256/batch_message.h"

namespace {

// A message word is the same for every candidate of the group unless it
// holds one of the last four digits, or one of the digits above them that a
// carry inside the group changes (high and high + 1 differ there).
inline bool word_differs(const group_messages& g, int w) {
    const int lo = g.m.first_varying_word, hi = g.m.last_varying_word;
    return w >= lo && w <= hi && (w >= g.digit_word[0] || g.high_words[0][w - lo] != g.high_words[1][w - lo]);
}

}  // namespace

#endif
