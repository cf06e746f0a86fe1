// Which kernel a search runs. A rule written down from measurements on a few
// processors cannot be right on every one, so a search long enough to afford
// it times every kernel that this processor can run under the chosen
// implementation record, on a copy of the search, and runs the fastest. The
// record itself (name, compression) stays what select_impl chose.
#ifndef VELMOTH_SHA256_KERNEL_CHOICE_H
#define VELMOTH_SHA256_KERNEL_CHOICE_H

#include <cstdint>
#include <cstdio>

#include "sha256/kernel_table.h"
#include "sha256/sha256.h"

// Each eligible kernel is timed on CHOICE_CANDIDATES candidates, in up to
// CHOICE_ROUNDS rounds that alternate the kernels; the first round warms up,
// and a kernel's second-fastest round over the others counts. After three
// such rounds only the contenders go on: kernels whose fastest round is
// within CHOICE_CONTENDER of the rule's kernel's score.
inline constexpr int CHOICE_ROUNDS = 15;
inline constexpr int32_t CHOICE_CANDIDATES = 192;
inline constexpr double CHOICE_CONTENDER = 1.5;
// The record's own kernel is kept unless another is faster by more than
// this fraction, so that noise alone does not move the choice, and unless a
// second measurement of the two alone agrees.
inline constexpr double CHOICE_MARGIN = 0.03;
// Nor does another kernel replace it on fewer rounds than this.
inline constexpr int CHOICE_MIN_ROUNDS = 5;
// A round starts only if the timing, with it, stays within this and within
// 1% of the search's expected time (from the best rate so far).
inline constexpr double CHOICE_BUDGET_SECONDS = 0.005;

// Times one kernel on CHOICE_CANDIDATES candidates; returns seconds.
struct kernel_timer {
    double (*seconds)(void* arg, const kernel_row& row);
    void* arg;
};

// The fewest offsets a search on `workers` workers must have for the first
// round of timing `eligible` kernels to cost at most 1% of it (even with
// kernels twice as slow as the chosen one).
uint64_t shortest_timed_search(int eligible, int32_t workers);

// The kernel for a search of `count` offsets on `workers` workers, under
// record `rec`, on a processor with features `f`: rec.scan_batch where the
// record does not ask for timing, where no other kernel is eligible or where
// the search is too short; otherwise the fastest by `timer`, within the
// margin of rec.scan_batch.
scan_batch_fn choose_kernel(const sha256_impl_record& rec, const cpu_features& f, uint64_t count, int32_t workers,
                            const kernel_timer& timer);

// choose_kernel for a real search: sha256_impl, this processor, and a timer
// that runs each kernel on a copy of ctx (with a target nothing meets, from
// the middle of its range, stride `workers`) on the thread's CPU clock.
// Where the record asks for it, the kernel chosen is then held to the
// portable compression on the search's own candidates (kernel_check.h);
// one that fails is not used, and
// `report` says so: the next of the record's kernel, the others that serve
// under the record (the last in the table first) and scan_batch_portable
// that passes runs instead.
// `timer`, where not null, times the kernels instead (for tests).
scan_batch_fn kernel_for_search(const scan_ctx& ctx, int32_t workers, FILE* report,
                                const kernel_timer* timer = nullptr);

// The first of `order` (n kernels) that passes the check for ctx on
// `workers` workers, each that fails said on `report`; scan_batch_portable
// if none does.
scan_batch_fn first_passing(const scan_batch_fn* order, int n, const scan_ctx& ctx, int32_t workers, FILE* report);

// A kernel's name for messages: its table row's, or "installed" for one
// the table does not have (a caller's own).
const char* kernel_name(scan_batch_fn kernel);

#endif
