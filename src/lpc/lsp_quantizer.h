// The 18-bit LSP quantizer: switched fourth-order MA prediction in the LSF domain
// (one predictor bit), a 7-bit first stage and a second stage split into two 5-bit
// halves, then rearrangement and stabilisation. The building blocks that remove or
// apply the prediction, rebuild a vector from indices, rearrange and stabilise are
// shared with the LSP decoder and the SID quantizer, which brings its own tables.
//
// LSF vectors are 10 words in Q13 radians (0 .. 25736), increasing; LSP vectors 10
// Q15 cosines, decreasing.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "fixed_point/basic_ops.h"
#include "lpc/lsf_tables.h"

namespace lark {

// Ten LSFs spaced by pi / 11: the start value of every predictor memory row and of
// the decoder's previous LSFs.
inline constexpr LsfRow lsf_predictor_init = {2339,  4679,  7018,  9358,  11698,
                                              14037, 16377, 18717, 21056, 23396};

// MA predictor memory, Q13: row 0 the most recent codebook residual, row 3 the
// oldest. A default-constructed memory is the reset state. The encoder and the
// decoder each hold one and advance it identically.
struct LspPredictorMemory {
  std::array<LsfRow, kMaPredictorTaps> rows = {lsf_predictor_init, lsf_predictor_init,
                                               lsf_predictor_init, lsf_predictor_init};

  friend bool operator==(const LspPredictorMemory&, const LspPredictorMemory&) = default;
};

// The range repairs `stabilize_lsf` made. The library prints nothing: the programs
// print the matching notice for each repair, the low one first.
struct LspStabilityWarnings {
  bool low = false;   // the first LSF was raised to the floor
  bool high = false;  // the last LSF was lowered to the ceiling

  [[nodiscard]] bool any() const { return low || high; }
  friend bool operator==(const LspStabilityWarnings&, const LspStabilityWarnings&) = default;
};
inline constexpr std::string_view kLspStabilityLowNotice = "lsp_stability warning Low \n";
inline constexpr std::string_view kLspStabilityHighNotice = "lsp_stability warning High \n";

// Copies lsf_predictor_init into all four rows.
void reset_lsp_predictor(LspPredictorMemory& memory);

// Shifts the rows one place older (3 <- 2, 2 <- 1, 1 <- 0) and stores residual[0 .. 9]
// as row 0.
void update_lsp_predictor(const Word* residual, LspPredictorMemory& memory);

// Weights (10 words) of the second-stage and predictor-choice distortions: 1 for
// neighbours more than 1 rad apart, 10 d^2 + 1 for a shortfall d (Q11), coefficients 4
// and 5 emphasised by 1.2, then all shifted so the largest has its top bit at bit 14.
void compute_lsf_weights(const Word* lsf, Word* weights);

// Removes the prediction of one predictor from lsf: target = (lsf - sum of
// taps[k] * memory row k) / (1 - sum of taps), with sum_inverse in Q12.
void extract_lsf_residual(const Word* lsf, Word* target, const MaPredictorTaps& taps,
                          const LspPredictorMemory& memory, const LsfRow& sum_inverse);

// Applies it: lsf = residual * sum + sum of taps[k] * memory row k, sum in Q15.
void compose_lsf(const Word* residual, Word* lsf, const MaPredictorTaps& taps,
                 const LspPredictorMemory& memory, const LsfRow& sum);

// Pushes adjacent entries at least about `gap` apart: for each pair (j - 1, j) in
// increasing j, half the shortfall (rounded toward -infinity) moves each entry
// outwards. One pass; a pair sees what earlier pairs moved. The full form covers
// pairs (0,1) .. (8,9), the lower half (0,1) .. (3,4), the upper half (4,5) .. (8,9).
void rearrange_lsf(Word* v, Word gap);
void rearrange_lsf_lower(Word* v, Word gap);
void rearrange_lsf_upper(Word* v, Word gap);

// Orders v with one bubble pass, then holds v[0] >= 40, every neighbour at least
// 321 above its predecessor and v[9] <= 25681, reporting the two range repairs.
[[nodiscard]] LspStabilityWarnings stabilize_lsf(Word* v);

// The tables an LSF quantizer searches and rebuilds from: the committed tables
// unless the caller passes candidates (the table designer does).
struct LsfQuantizerTables {
  std::span<const LsfRow, kLsfCodebook1Rows> codebook_1 = lsf_codebook_1;
  std::span<const LsfRow, kLsfCodebook2Rows> codebook_2 = lsf_codebook_2;
  std::span<const MaPredictorTaps, kMaPredictorCount> predictor = ma_predictor;
  std::span<const LsfRow, kMaPredictorCount> predictor_sum = ma_predictor_sum;
  std::span<const LsfRow, kMaPredictorCount> predictor_sum_inverse = ma_predictor_sum_inverse;
};

// The codebook choice of one frame: every index addresses a row of its table.
struct LsfCodebookIndices {
  Word predictor = 0;  // 0 or 1
  Word first = 0;      // row of codebook_1
  Word lower = 0;      // row of codebook_2 for entries 0 .. 4
  Word upper = 0;      // row of codebook_2 for entries 5 .. 9
};

// Rebuilds a quantized LSF vector: the codebook residual is row `first` of
// codebook_1 plus row `lower` of codebook_2 (entries 0 .. 4) or row `upper`
// (entries 5 .. 9), rearranged with gap 10 and then 5; quantized_lsf is the
// residual with the chosen predictor applied, stabilised.
[[nodiscard]] LspStabilityWarnings reconstruct_lsf(const LsfQuantizerTables& tables,
                                                   const LsfCodebookIndices& indices,
                                                   const LspPredictorMemory& memory,
                                                   Word* quantized_lsf, Word* residual);

// Quantizes the frame's LSPs lsp[0 .. 9] against memory (which it only reads):
// quantized_lsp receives the quantized LSPs, indices[0] = predictor bit * 128 +
// first-stage index, indices[1] = lower index * 32 + upper index, residual the
// codebook residual that `update_lsp_predictor` commits once the frame's forward
// filter is the one transmitted.
[[nodiscard]] LspStabilityWarnings quantize_lsp(const Word* lsp, Word* quantized_lsp,
                                                Word* indices, const LspPredictorMemory& memory,
                                                Word* residual,
                                                const LsfQuantizerTables& tables = {});

}  // namespace lark
