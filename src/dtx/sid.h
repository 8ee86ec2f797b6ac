// Silence descriptors (SID frames): the 15 bits that describe background noise
// between talk spurts. An LSF vector (predictor switch 1 bit, first stage 5 bits,
// second stage 4 bits) coded with a reduced subset of the speech LSF codebooks and
// a pair of predictors of their own, and an energy level (5 bits) in 2 dB steps.
//
// Both sides hold the same tables; the predictor pair is derived from the speech
// MA predictors once per run (`init_sid_predictors`) and kept in each side's state.
#pragma once

#include <array>

#include "bitstream/frame_params.h"
#include "fixed_point/basic_ops.h"
#include "lpc/lsf_tables.h"
#include "lpc/lsp_quantizer.h"

namespace lark {

inline constexpr int kSidGainCount = 32;           // 5-bit energy index
inline constexpr int kSidPredictorCount = 2;       // 1-bit predictor switch
inline constexpr int kSidFirstStageCount = 32;     // 5-bit first-stage index
inline constexpr int kSidSecondStageCount = 16;    // 4-bit second-stage index
inline constexpr int kSidFirstStageSurvivors = 4;  // candidates the second stage refines

// Linear comfort-noise gain of each energy index (about 8 times 10^(level/20)).
extern const std::array<Word, kSidGainCount> sid_gain_table;

// Energy normalisation by the number n of averaged energies (0, 1, 2): a Q15
// factor and a reduction of the normalisation shift.
extern const std::array<Word, 3> sid_energy_factor;
extern const std::array<Word, 3> sid_energy_shift_reduction;

// Q15 one minus the sum of the four taps of each SID predictor, and its Q12
// reciprocal.
extern const std::array<LsfRow, kSidPredictorCount> sid_predictor_sum;
extern const std::array<LsfRow, kSidPredictorCount> sid_predictor_sum_inverse;

// The rows of lsf_codebook_1 a SID may use, and the rows of lsf_codebook_2 whose
// entries 0..4 (lower) and 5..9 (upper) form each second-stage vector.
extern const std::array<Word, kSidFirstStageCount> sid_first_stage_subset;
extern const std::array<Word, kSidSecondStageCount> sid_second_stage_lower;
extern const std::array<Word, kSidSecondStageCount> sid_second_stage_upper;

// Q15 weight of each predictor's first-stage distance.
extern const std::array<Word, kSidPredictorCount> sid_first_stage_factor;

// The two SID predictors (Q15, [predictor][tap][coefficient]): predictor 0 is
// ma_predictor 0, predictor 1 the 0.6 / 0.4 mix of ma_predictor 0 and 1.
using SidPredictors = std::array<MaPredictorTaps, kSidPredictorCount>;
void init_sid_predictors(SidPredictors& predictors);

// A quantized energy: level in dB (-12, then -4..12 in 4 dB steps, then 16..66
// in 2 dB steps) and its 5-bit index into sid_gain_table.
struct SidGain {
  Word level = 0;
  Word index = 0;
  friend bool operator==(const SidGain&, const SidGain&) = default;
};

// Quantizes the mean of n (1 or 2) prediction-error energies energy[k] * 2^-exponents[k],
// or for n = 0 the excitation energy energy[0] * 2^exponents[0] of an 80-sample frame.
[[nodiscard]] SidGain quantize_sid_gain(const Word* energy, const Word* exponents, int n);

// Quantizes the energy L * 2^-sh on the SID level grid.
[[nodiscard]] SidGain sid_gain_index(Long L, Word sh);

// Rebuilds the SID LSPs lsp[0..9] from indices[0..2] (higher bits than their
// widths are ignored) against memory, which advances by one row.
[[nodiscard]] LspStabilityWarnings decode_sid_lsf(const Word* indices, Word* lsp,
                                                  LspPredictorMemory& memory,
                                                  const SidPredictors& predictors);

// Quantizes lsp[0..9]: indices[0..2] receive the SID LSF parameters and sid_lsp the
// LSPs the decoder rebuilds from them; memory advances exactly as it does in
// `decode_sid_lsf`.
[[nodiscard]] LspStabilityWarnings quantize_sid_lsf(const Word* lsp, Word* sid_lsp, Word* indices,
                                                    LspPredictorMemory& memory,
                                                    const SidPredictors& predictors);

}  // namespace lark
