// Tables of the 18-bit LSF quantizer: the two-stage codebooks and the two switched
// fourth-order MA predictors with their derived sums. The values live in the
// generated lsf_tables.cpp; encoder and decoder read the same copy.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kLsfCodebook1Rows = 128;  // 7-bit first stage
inline constexpr int kLsfCodebook2Rows = 32;   // two 5-bit second stages in one table
inline constexpr int kLsfHalf = kLpOrder / 2;  // entries 0..4 lower, 5..9 upper half
inline constexpr int kMaPredictorCount = 2;
inline constexpr int kMaPredictorTaps = 4;

using LsfRow = std::array<Word, kLpOrder>;
using MaPredictorTaps = std::array<LsfRow, kMaPredictorTaps>;

// First stage, Q13 radians: LSF-shaped rows.
extern const std::array<LsfRow, kLsfCodebook1Rows> lsf_codebook_1;
// Second stage, Q13: entries 0..4 of a row form the lower-half codebook, entries
// 5..9 the independent upper-half codebook.
extern const std::array<LsfRow, kLsfCodebook2Rows> lsf_codebook_2;
// MA predictor taps, Q15: [predictor][tap][coefficient], tap 0 weighting the newest
// residual.
extern const std::array<MaPredictorTaps, kMaPredictorCount> ma_predictor;
// Q15: one minus the sum of the four taps of each predictor, per coefficient.
extern const std::array<LsfRow, kMaPredictorCount> ma_predictor_sum;
// Q12: the reciprocal of ma_predictor_sum.
extern const std::array<LsfRow, kMaPredictorCount> ma_predictor_sum_inverse;

}  // namespace lark
