#include "excitation/weighting.h"

namespace lark {
namespace {

constexpr Word kFlatGamma1 = 30802;      // 0.94
constexpr Word kFlatGamma2 = 19661;      // 0.60
constexpr Word kTiltedGamma1 = 32113;    // 0.98
constexpr Word kGamma2Max = 22938;       // 0.70
constexpr Word kGamma2Min = 13107;       // 0.40
constexpr Word kBackwardGamma1Dominant = 32112;
constexpr Word kBackwardGamma1 = 29491;  // 0.90
constexpr Word kBackwardGamma2 = 13107;  // 0.40

// Hysteresis thresholds on the two log-area ratios (Q11).
constexpr Word kEnterTiltedLar1 = -3562;  // -1.74
constexpr Word kEnterTiltedLar2 = 1336;   //  0.65
constexpr Word kLeaveTiltedLar1 = -3116;  // -1.52
constexpr Word kLeaveTiltedLar2 = 890;    //  0.43

// One segment of the piecewise-linear log-area ratio: slope * k - offset, for
// the Q11 magnitude k. The slope applies to k/2, hence Q12 against Q11.
Word lar_segment(Word k, Word slope, Long offset) {
  return lo16(shr32(sub32(mul32(shr16(k, 1), slope), offset), 11));
}

// Q11 approximation of log((1 + rc) / (1 - rc)) in four linear segments.
Word log_area_ratio(Word rc) {
  const Word k = shr16(abs16(rc), 4);
  Word lar;
  if (k <= 1299) {
    lar = k;
  } else if (k <= 1815) {
    lar = lar_segment(k, 4567, 3271557);
  } else if (k <= 1944) {
    lar = lar_segment(k, 11776, 16357786);
  } else {
    lar = lar_segment(k, 27443, 46808433);
  }
  if (rc < 0) lar = sub16(0, lar);
  return lar;
}

// Updates the hysteresis flag from one subframe's log-area ratios.
Word next_flat_spectrum_flag(Word flag, Word lar1, Word lar2) {
  if (flag != 0) {
    return (lar1 < kEnterTiltedLar1 && lar2 > kEnterTiltedLar2) ? Word{0} : Word{1};
  }
  return (lar1 > kLeaveTiltedLar1 || lar2 < kLeaveTiltedLar2) ? Word{1} : Word{0};
}

// gamma2 for a tilted spectrum, from the smallest distance between neighbouring
// (doubled) LSFs: closely spaced LSFs (sharp resonances) get the larger factor.
Word adaptive_gamma2(const Word* lsf) {
  Word dmin = sub16(lsf[1], lsf[0]);
  for (int i = 1; i < kLpOrder - 1; ++i) {
    const Word d = sub16(lsf[i + 1], lsf[i]);
    if (sub16(d, dmin) < 0) dmin = d;
  }
  Word gamma2 = shl16(sub16(1024, mul16(19302, dmin)), 5);
  if (gamma2 > kGamma2Max) gamma2 = kGamma2Max;
  if (gamma2 < kGamma2Min) gamma2 = kGamma2Min;
  return gamma2;
}

}  // namespace

void adapt_weighting_factors(WeightingState& state, Word* gamma1, Word* gamma2, Word* lsf_sf0,
                             Word* lsf_sf1, const Word* rc) {
  for (int i = 0; i < kLpOrder; ++i) {
    lsf_sf0[i] = shl16(lsf_sf0[i], 1);
    lsf_sf1[i] = shl16(lsf_sf1[i], 1);
  }

  Word lar[2][2];  // [subframe][coefficient]
  for (int j = 0; j < 2; ++j) {
    const Word current = log_area_ratio(rc[j]);
    lar[0][j] = shr16(add16(current, state.previous_lar[static_cast<unsigned>(j)]), 1);
    lar[1][j] = current;
    state.previous_lar[static_cast<unsigned>(j)] = current;
  }

  const Word* lsf[2] = {lsf_sf0, lsf_sf1};
  for (int s = 0; s < 2; ++s) {
    state.flat_spectrum_flag = next_flat_spectrum_flag(state.flat_spectrum_flag, lar[s][0], lar[s][1]);
    if (state.flat_spectrum_flag != 0) {
      gamma1[s] = kFlatGamma1;
      gamma2[s] = kFlatGamma2;
    } else {
      gamma1[s] = kTiltedGamma1;
      gamma2[s] = adaptive_gamma2(lsf[s]);
    }
  }
}

void set_backward_weighting_factors(Word* gamma1, Word* gamma2, Word backward_dominance_flag) {
  const Word g1 = backward_dominance_flag != 0 ? kBackwardGamma1Dominant : kBackwardGamma1;
  for (int s = 0; s < 2; ++s) {
    gamma1[s] = g1;
    gamma2[s] = kBackwardGamma2;
  }
}

}  // namespace lark
