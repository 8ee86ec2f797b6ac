// Choice of the perceptual weighting factors W(z) = A(z/gamma1) / A(z/gamma2)
// for the two subframes of a frame. In forward LP mode the factors follow the
// spectral tilt of the frame (measured by the log-area ratios of its first two
// reflection coefficients, with hysteresis); in backward LP mode they are fixed.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {


// Memory of the factor adaptation. It is changed only by
// `adapt_weighting_factors`; the default values are the start state.
struct WeightingState {
  std::array<Word, 2> previous_lar{};  // Q11 log-area ratios of rc[0], rc[1] of the last adapted frame
  Word flat_spectrum_flag = 1;         // 1: spectrum taken as flat (fixed factors); 0: strongly tilted
};

// Forward-mode factors. lsf_sf0 and lsf_sf1 are the normalised LSFs (Q15 of the
// sampling rate, 10 words each) of the unquantized filters of subframes 1 and 2;
// they are working storage and come back doubled (they must be distinct arrays).
// rc[0], rc[1] are the frame's first two reflection coefficients (Q15).
// Writes gamma1[0..1] and gamma2[0..1] (Q15), index 0 for the first subframe.
void adapt_weighting_factors(WeightingState& state, Word* gamma1, Word* gamma2, Word* lsf_sf0,
                             Word* lsf_sf1, const Word* rc);

// Backward-mode factors for both subframes: gamma1 = 32112 when the backward
// filter dominates (backward_dominance_flag != 0), else 29491; gamma2 = 13107.
void set_backward_weighting_factors(Word* gamma1, Word* gamma2, Word backward_dominance_flag);

}  // namespace lark
