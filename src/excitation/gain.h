// Joint 7-bit quantization of the adaptive-codebook (pitch) gain and the
// fixed-codebook (code) gain, the moving-average prediction of the code gain, and
// the decoder's rebuilding of both gains, with concealment of erased subframes.
//
// The two-stage codebook: stage A (8 entries, 3 bits) and stage B (16 entries, 4
// bits) each hold a pitch part (Q14, the parts add to the pitch gain) and a code
// part (Q13, half their sum is the correction factor of the predicted code gain,
// Q12). The gain index is gain_index_map_a[a] * 16 + gain_index_map_b[b].
// Pitch gains are Q14, code gains Q1.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "fixed_point/kernels.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kGainPredictorOrder = 4;
inline constexpr int kGainCodebookASize = 8;
inline constexpr int kGainCodebookBSize = 16;
// Start value of every predictor memory element, and the floor the erased-subframe
// ageing never goes below.
inline constexpr Word kGainPredictorFloor = -14336;

// Quantized code-gain corrections of the last four subframes on a 20*log10 scale
// (Q10), element 0 the most recent. Each program holds one; encoder and decoder
// advance theirs identically, once per speech subframe.
struct GainPredictorMemory {
  std::array<Word, kGainPredictorOrder> past_corrections_q10 = {
      kGainPredictorFloor, kGainPredictorFloor, kGainPredictorFloor, kGainPredictorFloor};
};

void reset_gain_predictor(GainPredictorMemory& memory);

using GainCodebookEntry = kernels::GainEntry;

extern const std::array<GainCodebookEntry, kGainCodebookASize> gain_codebook_a;
extern const std::array<GainCodebookEntry, kGainCodebookBSize> gain_codebook_b;
extern const std::array<Word, kGainCodebookASize> gain_index_map_a;
extern const std::array<Word, kGainCodebookBSize> gain_index_map_b;
extern const std::array<Word, kGainCodebookASize> gain_index_unmap_a;
extern const std::array<Word, kGainCodebookBSize> gain_index_unmap_b;

// The five correlation terms of the encoder's gain search, each a mantissa g[k]
// with an exponent word e[k]: 0 the energy of the filtered adaptive vector, 1 its
// correlation with the target (negated), 2 the energy of the filtered code vector,
// 3 its correlation with the target (negated), 4 the correlation of the two
// filtered vectors.
struct GainTerms {
  std::array<Word, 5> g{};
  std::array<Word, 5> e{};
};

// Enters terms 0 and 1 from the four words coeff[0..3] of the pitch gain
// computation (energy mantissa, energy exponent word, correlation mantissa,
// correlation exponent word).
void set_pitch_gain_terms(const Word* coeff, GainTerms& terms);

// Fills terms 2, 3 and 4 from the 40-sample target, filtered adaptive vector and
// filtered code vector.
void correlate_gain_terms(const Word* target, const Word* filtered_adaptive,
                          const Word* filtered_code, GainTerms& terms);

// Predicted code gain mantissa * 2^(-exponent), mantissa in 16384..32767.
struct PredictedGain {
  Word mantissa = 0;
  Word exponent = 0;
};

// Prediction from the energy of code[0..n-1] and the memory.
[[nodiscard]] PredictedGain predict_gain(const GainPredictorMemory& memory, const Word* code,
                                         int n);

// Shifts the memory and enters the correction (the long sum of the two code
// parts, Q13, not yet halved) on the log scale.
void update_gain_predictor(GainPredictorMemory& memory, Long correction);

// Ageing of an erased subframe: the new element is the mean of the memory less
// 4096 (4 dB), never below kGainPredictorFloor.
void update_gain_predictor_erasure(GainPredictorMemory& memory);

// First entries (A in 0..4, B in 0..8) of the 4 x 8 candidate pairs around the
// unquantized pitch and code gain estimates est[0], est[1], for the predicted code
// gain q in Q4.
struct GainCandidates {
  Word first_a = 0;
  Word first_b = 0;
};
[[nodiscard]] GainCandidates preselect_gain_candidates(const std::array<Word, 2>& est, Word q);

// Encoder: picks the pair minimising the weighted error of the reconstructed
// target, writes the quantized gains, advances the memory and returns the 7-bit
// index. taming is 1 when the pitch gain must stay below 1 (only pairs whose pitch
// gain is under 16383 are tried). A degenerate correlation set (a non-positive
// determinant) records a division fault in arith_fault, which the caller checks.
[[nodiscard]] Word quantize_gains(GainPredictorMemory& memory, const Word* code,
                                  const GainTerms& terms, int n, Word taming, Word& pitch_gain,
                                  Word& code_gain);

// Decoder: rebuilds both gains of a good subframe from the index exactly as the
// encoder did and advances the memory. (A lost subframe's gains are concealment's:
// decoder/concealment.h.)
void decode_gains(GainPredictorMemory& memory, Word index, const Word* code, int n,
                  Word& pitch_gain, Word& code_gain);

// The total excitation of a subframe, in place: exc[i] := round(gp exc[i] +
// gc code[i]) for the adaptive vector exc (Q0), a Q14 pitch gain, a Q1 code gain
// and a Q13 code vector.
void combine_excitation(Word* exc, const Word* code, Word gp_q14, Word gc_q1, int n);

// The pitch sharpening factor after a subframe with this pitch gain: the gain
// held within [kSharpeningMinQ14, kSharpeningMaxQ14].
[[nodiscard]] Word pitch_sharpening_after(Word gp_q14);

}  // namespace lark
