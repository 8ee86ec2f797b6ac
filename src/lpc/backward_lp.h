// Backward-adaptive LP analysis: an order-30 filter computed once per analysed
// frame from the 145 most recently synthesized samples, with a hybrid window whose
// older part lives in a recursive autocorrelation memory. Encoder and decoder run
// it on the same samples in the same frames, so nothing about it is transmitted.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "fixed_point/extended_ops.h"
#include "lpc/lp_analysis.h"
#include "lpc/lp_mode.h"

namespace lark {

// Synthesis history: words 0-64 older samples, 65-144 the most recent frame.
inline constexpr int kBackwardHistoryLength = 145;
inline constexpr int kBackwardLags = kBackwardOrder + 1;  // lags 0 .. 30

// Q15 hybrid window indexed by the age of a sample: entry 0 weights the newest
// sample (history word 144), entry k history word 144 - k. Entries 0-34 form the
// non-recursive sine rise to the peak at 32; entries 35-144 decay geometrically.
extern const std::array<Word, kBackwardHistoryLength> backward_window;

// Q31 lag window of lags 1 .. 30 (entry i - 1 for lag i): a narrow Gaussian with a
// 1.0001 white-noise correction folded in.
extern const std::array<DpfValue, kBackwardOrder> backward_lag_window;

// Decay of the recursive memory, applied once per analysed frame (Q15).
inline constexpr Word kBackwardMemoryDecay = 10368;
// Bandwidth expansion of every returned filter (0.98 in Q15).
inline constexpr Word kBackwardExpansion = 32113;

// The memories of the analysis that live from frame to frame. The synthesis
// history itself is not here: the encoder keeps it with its other synthesis
// buffers and the decoder receives it from its front end, and both pass it to
// `analyze_backward_lp`. A value-initialised object is the start state.
//   correlation_memory: the window's recursive part of lags 0 .. 30;
//   fallback: order-30 Levinson fallback (last stable solution);
//   last_good_filter: the most recent unexpanded solution with no word equal to
//     32767 (Q12, a[0] = 4096).
struct BackwardLpState {
  std::array<Long, kBackwardLags> correlation_memory{};
  LpFallback fallback{};
  BackwardFilter last_good_filter = identity_backward_filter();
};

// Every field to its start value.
void reset_backward_lp(BackwardLpState& state);

// The two saved filters to their start values; the recursive memory is kept.
void reset_backward_filters(BackwardLpState& state);

// Windows history[0 .. 144] (left unchanged), folds the segment aged 35 .. 114 into
// memory (decayed by kBackwardMemoryDecay first) and writes r[0 .. 30]: the updated
// memory plus the non-recursive part of the 35 newest samples.
void correlate_synthesis_history(const Word* history, Long* r, Long* memory);

// Lag-windows r[1 .. 30] in place and returns all 31 lags, each plus 1, shifted by
// the common normalisation of r[0] + 1, as r_hi/r_lo (r_hi[0] >= 16384).
void condition_backward_correlations(Long* r, Word* r_hi, Word* r_lo);

// One analysis: the bandwidth-expanded order-30 filter (filter[0 .. 30], Q12) of
// history[0 .. 144], the 145 synthesized samples that end with the previous frame.
// Updates the recursive memory and both saved filters. An unstable solution gives
// the Levinson fallback; a solution with a word equal to 32767 gives the last good
// filter. The history is not shifted here.
void analyze_backward_lp(const Word* history, BackwardLpState& state, Word* filter);

}  // namespace lark
