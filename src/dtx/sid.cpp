/*
 * Quantises and rebuilds what a SID carries: a gain index derived from energies, and three LSF
 * indices. quantize_sid_lsf tries both predictors in a pruned first stage, refines the survivors
 * in a second, and hands the chosen indices to decode_sid_lsf, so encoder and decoder rebuild the
 * LSPs and advance the predictor memory through the same code. The search has to use that memory
 * before the rebuild advances it, and init_sid_predictors must have filled the predictors
 * beforehand.
 */
#include "dtx/sid.h"

#include <cstddef>

#include "fixed_point/extended_ops.h"
#include "lpc/lsp.h"

namespace lark {

const std::array<Word, kSidGainCount> sid_gain_table = {
    2,   5,   8,   13,   20,   32,   50,   64,   80,   101,  127,  160,  201,  253,   318,   401,
    505, 635, 800, 1007, 1268, 1596, 2010, 2530, 3185, 4009, 5048, 6355, 8000, 10071, 12679, 15962};

// Indexed by the n of quantize_sid_gain. 410 / 32768 is about 1/80, and a frame has 80 samples; 13
// is half of 26, so two energies are averaged.
const std::array<Word, 3> sid_energy_factor = {410, 26, 13};
const std::array<Word, 3> sid_energy_shift_reduction = {0, 0, 1};

const std::array<LsfRow, kSidPredictorCount> sid_predictor_sum = {{
    {7798, 8447, 8205, 8293, 8126, 8477, 8447, 8703, 9043, 8604},
    {10514, 12402, 12833, 11914, 11447, 11670, 11132, 11311, 11844, 11447},
}};

// Reciprocals of sid_predictor_sum, entry by entry: the products stay near 2^27, as in 7798 *
// 17210 = 134203580. The two tables have to change together.
const std::array<LsfRow, kSidPredictorCount> sid_predictor_sum_inverse = {{
    {17210, 15888, 16357, 16183, 16516, 15833, 15888, 15421, 14840, 15597},
    {12764, 10821, 10458, 11264, 11724, 11500, 12056, 11865, 11331, 11724},
}};

// Rows of lsf_codebook_1 that a SID can use. The index sent is the place in this list, so the
// order matters to both sides.
const std::array<Word, kSidFirstStageCount> sid_first_stage_subset = {
    96, 52,  20, 54,  86, 114, 82, 68,  36, 121, 48, 92,  18,  120, 94,  124,
    50, 125, 4,  100, 28, 76,  12, 117, 81, 22,  90, 116, 127, 21,  108, 66};

const std::array<Word, kSidSecondStageCount> sid_second_stage_lower = {
    31, 21, 9, 3, 10, 2, 19, 26, 4, 3, 11, 29, 15, 27, 21, 12};
const std::array<Word, kSidSecondStageCount> sid_second_stage_upper = {
    16, 1, 0, 0, 8, 25, 22, 20, 19, 23, 20, 31, 4, 31, 20, 31};

// Puts the distances of the two predictors on a common scale. Residual errors are scaled by
// sid_predictor_sum on reconstruction, so squared errors need its square: the row means 8414 and
// 11651 have a squared ratio of 0.52, as 8644 / 16572 does.
const std::array<Word, kSidPredictorCount> sid_first_stage_factor = {8644, 16572};

namespace {


const LsfRow& first_stage_row(Word j) { return lsf_codebook_1[at(sid_first_stage_subset[at(j)])]; }

// Entry i of second-stage vector k: the lower row for entries 0..4, the upper row
// for entries 5..9.
Word second_stage_entry(Word k, int i) {
  const Word row = i < kLsfHalf ? sid_second_stage_lower[at(k)] : sid_second_stage_upper[at(k)];
  return lsf_codebook_2[at(row)][at(i)];
}

// Holds the frame's LSFs at least 642 apart inside 40..25681 before the search.
void space_sid_lsf(Word* lsf) {
  if (lsf[0] < 40) lsf[0] = 40;
  // A raised value is the reference for the next, so a push travels upwards: 100, 300, 800 becomes
  // 100, 742, 1384.
  for (int i = 1; i < kLpOrder; ++i) {
    if (sub16(lsf[i], lsf[i - 1]) < 642) lsf[i] = add16(lsf[i - 1], 642);
  }
  if (lsf[kLpOrder - 1] > 25681) lsf[kLpOrder - 1] = 25681;
  if (lsf[kLpOrder - 1] < lsf[kLpOrder - 2]) lsf[kLpOrder - 2] = sub16(lsf[kLpOrder - 1], 321);
}

struct Survivor {
  Word predictor = 0;
  Word first = 0;
  std::array<Word, kLpOrder> residual{};
};

// The four first-stage candidates with the smallest weighted distances over both
// predictors, each with what it leaves of its predictor's target.
std::array<Survivor, kSidFirstStageSurvivors> search_sid_first_stage(
    const std::array<LsfRow, kSidPredictorCount>& targets) {
  std::array<std::array<Word, kSidFirstStageCount>, kSidPredictorCount> d{};
  for (int p = 0; p < kSidPredictorCount; ++p) {
    for (int j = 0; j < kSidFirstStageCount; ++j) {
      const LsfRow& row = first_stage_row(static_cast<Word>(j));
      Long acc = 0;
      for (int i = 0; i < kLpOrder; ++i) {
        const Word e = sub16(targets[at(p)][at(i)], row[at(i)]);
        acc = mac32(acc, e, e);
      }
      d[at(p)][at(j)] = mul16(hi16(acc), sid_first_stage_factor[at(p)]);
    }
  }

  std::array<Survivor, kSidFirstStageSurvivors> survivors{};
  for (Survivor& s : survivors) {
    Word best = kWordMax;
    for (int p = 0; p < kSidPredictorCount; ++p) {
      for (int j = 0; j < kSidFirstStageCount; ++j) {
        if (sub16(d[at(p)][at(j)], best) < 0) {
          best = d[at(p)][at(j)];
          s.predictor = static_cast<Word>(p);
          s.first = static_cast<Word>(j);
        }
      }
    }
    // Removes the pair from later rounds. Scaled distances end at 32767 * 16572 / 32768 = 16571,
    // so the marker cannot be mistaken for one and the survivors are distinct. Ties go to the
    // lower predictor, then the lower index.
    d[at(s.predictor)][at(s.first)] = kWordMax;
    const LsfRow& row = first_stage_row(s.first);
    for (int i = 0; i < kLpOrder; ++i) {
      s.residual[at(i)] = sub16(targets[at(s.predictor)][at(i)], row[at(i)]);
    }
  }
  return survivors;
}

}  // namespace

void init_sid_predictors(SidPredictors& predictors) {
  const MaPredictorTaps& p0 = ma_predictor[0];
  const MaPredictorTaps& p1 = ma_predictor[1];
  predictors[0] = p0;
  for (int k = 0; k < kMaPredictorTaps; ++k) {
    for (int i = 0; i < kLpOrder; ++i) {
      // The Q15 weights 0.6 and 0.4 add up to 32767, so the blend cannot overflow; two taps of
      // 10000 give 9999.
      predictors[1][at(k)][at(i)] =
          hi16(mac32(mul32(p0[at(k)][at(i)], 19660), p1[at(k)][at(i)], 13107));
    }
  }
}

SidGain quantize_sid_gain(const Word* energy, const Word* exponents, int n) {
  Long L = 0;
  Word sh = 0;
  if (n == 0) {
    L = shl32(deposit_lo(energy[0]), exponents[0]);
    const DpfValue v = dpf_split(L);
    L = dpf_mul16(v.hi, v.lo, sid_energy_factor[0]);
  } else {
    Word emin = exponents[0];
    for (int k = 1; k < n; ++k) {
      if (sub16(exponents[k], emin) < 0) emin = exponents[k];
    }
    // Aligns the energies to the smallest exponent: -3 and -1 give sh = 12 and shifts 15 and 13.
    // With two energies the shift is one bit smaller to leave room for their sum.
    sh = add16(emin, static_cast<Word>(16 - sid_energy_shift_reduction[at(n)]));
    for (int k = 0; k < n; ++k) L = add32(L, shl32(deposit_lo(energy[k]), sub16(sh, exponents[k])));
    const DpfValue v = dpf_split(L);
    L = dpf_mul16(v.hi, v.lo, sid_energy_factor[at(n)]);
  }
  return sid_gain_index(L, sh);
}

SidGain sid_gain_index(Long L, Word sh) {
  const Log2Result lg = log2_q(L);
  // x is 1024 log2 of the energy, about 340 per dB, which puts the limits below near -8, 65 and 14
  // dB.
  const Word x = add16(shl16(sub16(lg.exponent, sh), 10), mul16_round(lg.fraction, 1024));  // Q10
  if (x <= -2721) return {-12, 0};
  if (x > 22111) return {66, 31};
  if (x <= 4762) {
    // Steps of 4 dB: x = 0 gives 3401 * 24 >> 15 = 2 and level 0. Just above -2721 the product is
    // 0, hence the floor of 1.
    Word index = mul16(add16(x, 3401), 24);
    if (index < 1) index = 1;
    return {sub16(shl16(index, 2), 8), index};
  }
  // Steps of 2 dB: x = 10240, about 30 dB, gives 58 >> 2 = 14, so index 13 and level 30. Just
  // above 4762 the result is 5, which the floor lifts to 6.
  Word index = sub16(shr16(mul16(sub16(x, 340), 193), 2), 1);
  if (index < 6) index = 6;
  return {add16(shl16(index, 1), 4), index};
}

LspStabilityWarnings decode_sid_lsf(const Word* indices, Word* lsp, LspPredictorMemory& memory,
                                    const SidPredictors& predictors) {
  // The masks keep out-of-range indices inside the tables.
  const Word p = static_cast<Word>(indices[0] & 1);
  const Word j = static_cast<Word>(indices[1] & (kSidFirstStageCount - 1));
  const Word k = static_cast<Word>(indices[2] & (kSidSecondStageCount - 1));

  const LsfRow& row = first_stage_row(j);
  std::array<Word, kLpOrder> residual{};
  for (int i = 0; i < kLpOrder; ++i) residual[at(i)] = add16(row[at(i)], second_stage_entry(k, i));
  rearrange_lsf(residual.data(), 10);

  std::array<Word, kLpOrder> lsf{};
  // Composition reads the past residuals, so the memory is advanced only afterwards. It receives
  // the rearranged residual, not the stabilised LSFs.
  compose_lsf(residual.data(), lsf.data(), predictors[at(p)], memory, sid_predictor_sum[at(p)]);
  update_lsp_predictor(residual.data(), memory);
  const LspStabilityWarnings warnings = stabilize_lsf(lsf.data());
  lsf_to_lsp(lsf.data(), lsp, kLpOrder);
  return warnings;
}

LspStabilityWarnings quantize_sid_lsf(const Word* lsp, Word* sid_lsp, Word* indices,
                                      LspPredictorMemory& memory, const SidPredictors& predictors) {
  std::array<Word, kLpOrder> lsf{};
  lsp_to_lsf(lsp, lsf.data(), kLpOrder);
  space_sid_lsf(lsf.data());
  std::array<Word, kLpOrder> weights{};
  compute_lsf_weights(lsf.data(), weights.data());

  std::array<LsfRow, kSidPredictorCount> targets{};
  for (int p = 0; p < kSidPredictorCount; ++p) {
    extract_lsf_residual(lsf.data(), targets[at(p)].data(), predictors[at(p)], memory,
                         sid_predictor_sum_inverse[at(p)]);
  }
  const std::array<Survivor, kSidFirstStageSurvivors> survivors = search_sid_first_stage(targets);

  // Second stage: the first (survivor, vector) pair with the strictly smallest
  // weighted distance; when every distance saturates, survivor 0 with vector 0.
  Word best = kWordMax;
  int winner = 0;
  Word second = 0;
  for (int m = 0; m < kSidFirstStageSurvivors; ++m) {
    const Survivor& s = survivors[at(m)];
    const LsfRow& sum = sid_predictor_sum[at(s.predictor)];
    for (int k = 0; k < kSidSecondStageCount; ++k) {
      Long acc = 0;
      for (int i = 0; i < kLpOrder; ++i) {
        // The weights apply to LSFs while e is a residual, and the squared predictor sum converts
        // between them. The factor is sum^2 / 8192, so 7798 gives 7422.
        const Word w = mul16(hi16(shl32(mul32(sum[at(i)], sum[at(i)]), 2)), weights[at(i)]);
        const Word e = sub16(s.residual[at(i)], second_stage_entry(static_cast<Word>(k), i));
        acc = mac32(acc, hi16(shl32(mul32(w, e), 3)), e);
      }
      const Word d = hi16(acc);
      if (sub16(d, best) < 0) {
        best = d;
        winner = m;
        second = static_cast<Word>(k);
      }
    }
  }

  indices[0] = survivors[at(winner)].predictor;
  indices[1] = survivors[at(winner)].first;
  indices[2] = second;
  return decode_sid_lsf(indices, sid_lsp, memory, predictors);
}

}  // namespace lark
