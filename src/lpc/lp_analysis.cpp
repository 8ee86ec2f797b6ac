#include "lpc/lp_analysis.h"

#include <cstdint>

#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {

const std::array<Word, kAnalysisWindowLength> analysis_window = {
    2621, 2623, 2629, 2638, 2651, 2668, 2689, 2713, 2741, 2772, 2808, 2847, 2890, 2936, 2986, 3040,
    3097, 3158, 3223, 3291, 3363, 3438, 3517, 3599, 3685, 3774, 3867, 3963, 4063, 4166, 4272, 4382,
    4495, 4611, 4731, 4853, 4979, 5108, 5240, 5376, 5514, 5655, 5800, 5947, 6097, 6250, 6406, 6565,
    6726, 6890, 7057, 7227, 7399, 7573, 7750, 7930, 8112, 8296, 8483, 8672, 8863, 9057, 9252, 9450,
    9650, 9852, 10055, 10261, 10468, 10677, 10888, 11101, 11315, 11531, 11748, 11967, 12187, 12409,
    12632, 12856, 13082, 13308, 13536, 13764, 13994, 14225, 14456, 14688, 14921, 15155, 15389,
    15624, 15859, 16095, 16331, 16568, 16805, 17042, 17279, 17516, 17754, 17991, 18228, 18465,
    18702, 18939, 19175, 19411, 19647, 19882, 20117, 20350, 20584, 20816, 21048, 21279, 21509,
    21738, 21967, 22194, 22420, 22644, 22868, 23090, 23311, 23531, 23749, 23965, 24181, 24394,
    24606, 24816, 25024, 25231, 25435, 25638, 25839, 26037, 26234, 26428, 26621, 26811, 26999,
    27184, 27368, 27548, 27727, 27903, 28076, 28247, 28415, 28581, 28743, 28903, 29061, 29215,
    29367, 29515, 29661, 29804, 29944, 30081, 30214, 30345, 30472, 30597, 30718, 30836, 30950,
    31062, 31170, 31274, 31376, 31474, 31568, 31659, 31747, 31831, 31911, 31988, 32062, 32132,
    32198, 32261, 32320, 32376, 32428, 32476, 32521, 32561, 32599, 32632, 32662, 32688, 32711,
    32729, 32744, 32755, 32763, 32767,
    // quarter-cosine fall, n = 200 .. 239
    32767, 32741, 32665, 32537, 32359, 32129, 31850, 31521, 31143, 30716, 30242, 29720, 29151,
    28538, 27879, 27177, 26433, 25647, 24821, 23957, 23055, 22117, 21145, 20139, 19102, 18036,
    16941, 15820, 14674, 13505, 12315, 11106, 9879, 8637, 7381, 6114, 4838, 3554, 2264, 971};

const std::array<DpfValue, kLagWindowLength> lag_window = {{
    {32728, 11904},
    {32619, 17280},
    {32438, 30720},
    {32187, 25856},
    {31867, 24192},
    {31480, 28992},
    {31029, 24384},
    {30517, 7360},
    {29946, 19520},
    {29321, 14784},
    {28645, 22092},
    {27923, 12924},
}};

namespace {

// The energy chain below in plain integers. Its terms are never negative, so it
// saturates (raising the flag) exactly when 1 + the plain sum of 2 v^2 exceeds
// the long range (mul32's saturating case (-32768)^2 included); otherwise it
// equals that sum and leaves the flag as it was.
[[nodiscard]] std::int64_t windowed_energy(const std::array<Word, kAnalysisWindowLength>& y) {
  std::int64_t e = 0;
  for (const Word v : y) e += std::int32_t{v} * v;
  return 1 + 2 * e;
}

}  // namespace

void autocorrelate_windowed(const Word* x, int m, Word* r_hi, Word* r_lo, Word& energy_exponent) {
  std::array<Word, kAnalysisWindowLength> y;
  for (int n = 0; n < kAnalysisWindowLength; ++n) {
    y[static_cast<std::size_t>(n)] =
        mul16_round(x[n], analysis_window[static_cast<std::size_t>(n)]);
  }

  // The energy sum starts at 1 so that a silent buffer still normalises. Each pass
  // that overflows divides the windowed signal by 4 and starts over.
  energy_exponent = 1;
  Long s = 0;
  for (;;) {
    overflow_flag = 0;
    if constexpr (opcount::kEnabled) {
      s = 1;
      for (const Word v : y) s = mac32(s, v, v);
    } else {
      const std::int64_t e = windowed_energy(y);
      if (e > kLongMax) overflow_flag = 1;
      s = e > kLongMax ? kLongMax : static_cast<Long>(e);
    }
    if (overflow_flag == 0) break;
    for (Word& v : y) v = shr16(v, 2);
    energy_exponent = add16(energy_exponent, 4);
  }

  const Word k = norm32(s);
  s = shl32(s, k);
  DpfValue d = dpf_split(s);
  r_hi[0] = d.hi;
  r_lo[0] = d.lo;
  energy_exponent = sub16(energy_exponent, k);

  // The energy chain did not saturate, so 2 * sum y^2 < kLongMax; every lag sum
  // of |y[n] y[n+i]| is at most sum y^2 and its chain equals twice the plain sum.
  for (int i = 1; i <= m; ++i) {
    const int len = kAnalysisWindowLength - i;
    if constexpr (opcount::kEnabled) {
      s = 0;
      for (int n = 0; n < len; ++n) {
        s = mac32(s, y[static_cast<std::size_t>(n)], y[static_cast<std::size_t>(n + i)]);
      }
    } else {
      std::int32_t dot = 0;
      for (int n = 0; n < len; ++n) {
        dot += std::int32_t{y[static_cast<std::size_t>(n)]} * y[static_cast<std::size_t>(n + i)];
      }
      s = 2 * dot;
    }
    s = shl32(s, k);
    d = dpf_split(s);
    r_hi[i] = d.hi;
    r_lo[i] = d.lo;
  }
}

void apply_lag_window(int m, Word* r_hi, Word* r_lo) {
  for (int i = 1; i <= m; ++i) {
    const DpfValue& w = lag_window[static_cast<std::size_t>(i - 1)];
    const DpfValue d = dpf_split(dpf_mul(r_hi[i], r_lo[i], w.hi, w.lo));
    r_hi[i] = d.hi;
    r_lo[i] = d.lo;
  }
}

namespace {

// 1 - k^2 for a Q31 reflection coefficient k, as a Q31 DpfValue.
DpfValue one_minus_square(DpfValue k) {
  return dpf_split(sub32(kLongMax, abs32(dpf_mul(k.hi, k.lo, k.hi, k.lo))));
}

[[nodiscard]] inline std::int32_t magnitude(std::int32_t v) { return v < 0 ? -v : v; }

// The value of mul16(a, b) without its flag: (a b) >> 15 never falls below
// -32768, and only (-32768)^2 reaches 32768, which saturates to 32767.
[[nodiscard]] inline std::int32_t mul16_value(Word a, Word b) {
  const std::int32_t p = (std::int32_t{a} * b) >> 15;
  return p > kWordMax ? kWordMax : p;
}

// dpf_split in plain integers: hi16 is the upper half, and the msu32 that forms
// lo removes hi * 32768 from x / 2 without ever saturating, leaving bits 1..15.
[[nodiscard]] inline DpfValue split_value(Long x) {
  return {static_cast<Word>(x >> 16), static_cast<Word>((x >> 1) & 0x7fff)};
}

// The predictor coefficients (Q27, index 1 .. order) and, for the plain forms
// below, the same words in reverse: mirrored_hi(i)[j] = hi[i - j] for
// j = 1 .. i-1, so that the sums over coef[i - j] run forward.
struct Coefficients {
  std::array<Word, kMaxLpOrder + 1> hi{};
  std::array<Word, kMaxLpOrder + 1> lo{};
  std::array<Word, kMaxLpOrder + 1> reversed_hi{};  // reversed_hi[kMaxLpOrder - n] = hi[n]
  std::array<Word, kMaxLpOrder + 1> reversed_lo{};

  void set(int n, DpfValue v) {
    hi[static_cast<std::size_t>(n)] = v.hi;
    lo[static_cast<std::size_t>(n)] = v.lo;
    reversed_hi[static_cast<std::size_t>(kMaxLpOrder - n)] = v.hi;
    reversed_lo[static_cast<std::size_t>(kMaxLpOrder - n)] = v.lo;
  }
  [[nodiscard]] const Word* mirrored_hi(int i) const { return reversed_hi.data() + kMaxLpOrder - i; }
  [[nodiscard]] const Word* mirrored_lo(int i) const { return reversed_lo.data() + kMaxLpOrder - i; }
};

// What bounds the plain forms below: the largest and the summed magnitudes of
// coef_hi[1 .. i-1].
struct CoefficientMagnitudes {
  std::int32_t largest = 0;
  std::int64_t sum = 0;
};

[[nodiscard]] CoefficientMagnitudes coefficient_magnitudes(int i, const Word* coef_hi) {
  std::int32_t largest = 0;
  std::int32_t sum = 0;  // at most 29 * 32768
  for (int j = 1; j < i; ++j) {
    const std::int32_t c = magnitude(coef_hi[j]);
    largest = c > largest ? c : largest;
    sum += c;
  }
  return {largest, sum};
}

// The order-i prediction sum: add32 over j = 1 .. i-1 of dpf_mul(r[j], coef[i-j]).
//
// Each dpf_mul is the chain mul32(hi1, hi2), mac32(., mul16(hi1, lo2), 1),
// mac32(., mul16(lo1, hi2), 1), so the whole sum is one chain of 3 (i - 1) terms
// with plain magnitudes |hi1 hi2|, |mul16(hi1, lo2)| and |mul16(lo1, hi2)|. When
// those add up to at most kExactChainLimit, no partial sum saturates (nor does the
// single saturating product (-32768)^2 = 2^30 occur) and the chain equals twice
// the plain sum. With both lo words in 0 .. 32767, |mul16(hi1, lo2)| <= |hi1| and
// |mul16(lo1, hi2)| <= |hi2|, so a term triple is within (|hi1| + 1) (|hi2| + 1):
// r_hi_bound + 1 (the largest |r_hi[1 .. m]| plus one) times the summed
// |coef_hi| + 1 bounds the whole chain. Where that does not settle it, the exact
// magnitudes are summed; otherwise, and in the counting build, the operator chain
// runs. The flags either form raises are cleared by the stability test's sub16,
// which always follows.
[[nodiscard]] Long prediction_sum(int i, const Word* r_hi, const Word* r_lo,
                                  const Coefficients& coef, std::int64_t r_hi_bound,
                                  const CoefficientMagnitudes& c) {
  const Word* const coef_hi = coef.hi.data();
  const Word* const coef_lo = coef.lo.data();
  if constexpr (!opcount::kEnabled) {
    if (r_hi_bound >= 0 && (r_hi_bound + 1) * (c.sum + i - 1) <= kExactChainLimit) {
      const Word* const mirror_hi = coef.mirrored_hi(i);
      const Word* const mirror_lo = coef.mirrored_lo(i);
      return 2 * kernels::dpf_dot(r_hi + 1, r_lo + 1, mirror_hi + 1, mirror_lo + 1, i - 1);
    }
    std::int64_t sum = 0;
    std::int64_t bound = 0;
    for (int j = 1; j < i; ++j) {
      const std::int32_t p = std::int32_t{r_hi[j]} * coef_hi[i - j];
      const std::int32_t m1 = mul16_value(r_hi[j], coef_lo[i - j]);
      const std::int32_t m2 = mul16_value(r_lo[j], coef_hi[i - j]);
      sum += p + m1 + m2;  // |p| <= 2^30, |m1|, |m2| <= 2^15
      bound += magnitude(p) + magnitude(m1) + magnitude(m2);
    }
    if (bound <= kExactChainLimit) return static_cast<Long>(2 * sum);
  }
  Long t = 0;
  for (int j = 1; j < i; ++j) {
    t = add32(t, dpf_mul(r_hi[j], r_lo[j], coef_hi[i - j], coef_lo[i - j]));
  }
  return t;
}

// The order-i coefficients: next[j] = dpf_split(add32(dpf_mul(refl, coef[i-j]),
// dpf_join(coef[j]))) for j = 1 .. i-1.
//
// The stability test has passed, so |refl.hi| <= 32750, and every lo word is in
// 0 .. 32767 (all come from dpf_split). With C the largest |coef_hi[1 .. i-1]|,
// each chain's terms then have magnitudes within
//   2 * 32750 * C + 2 * 32750 + 2 * C     (the dpf_mul: |mul16(refl.hi, lo)| <=
//                                          32750, |mul16(refl.lo, hi)| <= C)
//   + 65536 * C + 65534                   (the joined coefficient),
// at most kLongMax for C <= 16383: nothing saturates (mul32 least of all, its
// first factor being above -32768) and each chain is its plain value. Otherwise,
// and in the counting build, the operator chains run. Their flags are overwritten
// by the add16 of the error energy's exponent, which always follows.
void update_coefficients(int i, DpfValue refl, const Coefficients& coef,
                         const CoefficientMagnitudes& c, Word* next_hi, Word* next_lo) {
  const Word* const coef_hi = coef.hi.data();
  const Word* const coef_lo = coef.lo.data();
  if (!opcount::kEnabled && c.largest <= 16383) {
    const Word* const mirror_hi = coef.mirrored_hi(i);
    const Word* const mirror_lo = coef.mirrored_lo(i);
    for (int j = 1; j < i; ++j) {
      const std::int32_t prod = std::int32_t{refl.hi} * mirror_hi[j] +
                                ((std::int32_t{refl.hi} * mirror_lo[j]) >> 15) +
                                ((std::int32_t{refl.lo} * mirror_hi[j]) >> 15);
      const std::int32_t joined = std::int32_t{coef_hi[j]} * 65536 + 2 * std::int32_t{coef_lo[j]};
      const DpfValue v = split_value(2 * prod + joined);
      next_hi[j] = v.hi;
      next_lo[j] = v.lo;
    }
    return;
  }
  for (int j = 1; j < i; ++j) {
    const DpfValue v = dpf_split(add32(dpf_mul(refl.hi, refl.lo, coef_hi[i - j], coef_lo[i - j]),
                                       dpf_join(coef_hi[j], coef_lo[j])));
    next_hi[j] = v.hi;
    next_lo[j] = v.lo;
  }
}

}  // namespace

bool levinson_durbin(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc,
                     LpFallback& fallback, Word& error_energy) {
  Coefficients coef;
  std::array<Word, kMaxLpOrder + 1> next_hi{};
  std::array<Word, kMaxLpOrder + 1> next_lo{};
  for (int i = 0; i < m; ++i) rc[i] = 0;

  // Order 1. The lag-1 value is clamped to r[0] so that |k| stays within 1.
  Long t = dpf_join(r_hi[1], r_lo[1]);
  const Long r0 = dpf_join(r_hi[0], r_lo[0]);
  if (t > r0) t = r0;
  Long k = dpf_div(abs32(t), r_hi[0], r_lo[0]);
  if (t > 0) k = neg32(k);
  DpfValue refl = dpf_split(k);
  rc[0] = refl.hi;

  coef.set(1, dpf_split(shr32(k, 4)));

  // Prediction error energy, kept normalised with its exponent.
  DpfValue u = one_minus_square(refl);
  Long alpha = dpf_mul(r_hi[0], r_lo[0], u.hi, u.lo);
  Word exponent = norm32(alpha);
  DpfValue alpha_n = dpf_split(shl32(alpha, exponent));

  // The largest |r_hi[1 .. m]| when every r_lo[1 .. m] lies in 0 .. 32767, else -1
  // (no plain prediction sums by the coarse bound).
  std::int64_t r_hi_bound = largest_magnitude(r_hi + 1, m);
  for (int j = 1; j <= m; ++j) {
    if (r_lo[j] < 0) r_hi_bound = -1;
  }

  for (int i = 2; i <= m; ++i) {
    const CoefficientMagnitudes mags = coefficient_magnitudes(i, coef.hi.data());
    t = prediction_sum(i, r_hi, r_lo, coef, r_hi_bound, mags);
    t = shl32(t, 4);
    t = add32(t, dpf_join(r_hi[i], r_lo[i]));

    Long v = abs32(t);
    const Long alpha_long = dpf_join(alpha_n.hi, alpha_n.lo);
    if (v > alpha_long) v = alpha_long;
    k = dpf_div(v, alpha_n.hi, alpha_n.lo);
    if (t > 0) k = neg32(k);
    k = shl32(k, exponent);
    refl = dpf_split(k);
    rc[i - 1] = refl.hi;

    if (sub16(abs16(refl.hi), 32750) > 0) {
      for (int j = 0; j <= m; ++j) a[j] = fallback.lp[static_cast<std::size_t>(j)];
      rc[0] = fallback.rc[0];
      rc[1] = fallback.rc[1];
      return false;
    }

    update_coefficients(i, refl, coef, mags, next_hi.data(), next_lo.data());
    const DpfValue c = dpf_split(shr32(k, 4));
    next_hi[static_cast<std::size_t>(i)] = c.hi;
    next_lo[static_cast<std::size_t>(i)] = c.lo;

    u = one_minus_square(refl);
    alpha = dpf_mul(alpha_n.hi, alpha_n.lo, u.hi, u.lo);
    const Word z = norm32(alpha);
    alpha_n = dpf_split(shl32(alpha, z));
    exponent = add16(exponent, z);

    for (int j = 1; j <= i; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      coef.set(j, {next_hi[uj], next_lo[uj]});
    }
  }

  error_energy = shr16(alpha_n.hi, exponent);
  a[0] = 4096;
  for (int i = 1; i <= m; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    a[i] = round16(shl32(dpf_join(coef.hi[ui], coef.lo[ui]), 1));
    fallback.lp[ui] = a[i];
  }
  fallback.rc[0] = rc[0];
  fallback.rc[1] = rc[1];
  return true;
}

}  // namespace lark
