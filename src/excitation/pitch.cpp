#include "excitation/pitch.h"

#include <cstdint>

#include "fixed_point/extended_ops.h"
#include "fixed_point/filters.h"
#include "fixed_point/kernels_pitch.h"

namespace lark {

const Word correlation_interpolation_filter[13] = {
    29519, 24906, 13896, 2755, -3459, -3969, -1561, 534, 1023, 516, 0, -194, 0};

namespace {

constexpr Word kFavourShorterLag = 27853;  // 0.85 in Q15
constexpr Word kMaxPitchGain = 19661;      // 1.2 in Q14
constexpr Word kFractionalLagLimit = 84;   // subframe 1 refines only lags up to this
constexpr Word kLastFractionalIndexLag = 85;
constexpr Word kOneThird = 10923;          // Q15

// Extra lags on each side of the closed-loop range that the interpolation reads.
constexpr Word kInterpolationReach = 4;

// Sum of 2 a[j] b[j] over j = 0..n-1 as a chain of saturating mac32 from 0.
Long correlate(const Word* a, const Word* b, int n) { return kernels::dot(a, b, n); }

// The mac32 chain of a[j]^2 from 1: its terms are never negative, so it
// saturates (and sets the flag) exactly where the chain from 0 does; unsaturated,
// that chain is even and so at most kLongMax - 1.
Long energy_from_one(const Word* a, int n) {
  const Long s = correlate(a, a, n);
  return s == kLongMax ? s : s + 1;
}

Word times3(Word v) { return add16(add16(v, v), v); }

// 1 plus the number of set bits among bits 2..7 of a lag index.
Word parity_sum(Word index) {
  Word t = shr16(index, 1);
  Word sum = 1;
  for (int i = 0; i < 6; ++i) {
    t = shr16(t, 1);
    sum = add16(sum, static_cast<Word>(t & 1));
  }
  return sum;
}

// A correlation sum as its normalised, rounded high word and the shift used.
struct Normalised {
  Word mantissa;
  Word exponent;
};

Normalised normalise(Long s) {
  const Word e = norm32(s);
  return {round16(shl32(s, e)), e};
}

}  // namespace

// --- open loop ------------------------------------------------------------------

Word best_lag_in_range(const Word* x, int n, Word l_max, Word l_min, Word& cor) {
  Long c[kPitchLagMax + 1];  // c[i] for lag l_min + i
  kernels::lagged_dots(x, n, l_min, l_max - l_min + 1, c);
  Long max = kLongMin;
  Word T = l_max;
  for (int i = l_max; i >= l_min; --i) {
    const Long s = c[i - l_min];
    if (sub32(s, max) >= 0) {
      max = s;
      T = static_cast<Word>(i);
    }
  }
  const Long e = kernels::inv_sqrt(correlate(x - T, x - T, n));
  const DpfValue m = dpf_split(max);
  const DpfValue ne = dpf_split(e);
  cor = lo16(dpf_mul(m.hi, m.lo, ne.hi, ne.lo));
  return T;
}

Word search_open_loop_pitch(const Word* wsp, Word lag_lowest, Word lag_highest, int n) {
  // wsp[-lag_highest..n-1], or a local copy scaled to use the precision well.
  Word buffer[kPitchLagMax + kFrameLength];
  const Word* x = buffer + lag_highest;
  const Word* past = wsp - lag_highest;
  const int span = lag_highest + n;

  overflow_flag = 0;
  const Long s = correlate(past, past, span);
  if (overflow_flag != 0) {
    kernels::shift_words(past, buffer, span, 3);
  } else if (sub32(s, 1048576) < 0) {
    for (int i = 0; i < span; ++i) buffer[i] = shl16(past[i], 3);
  } else {
    x = wsp;
  }

  // Sections 4L..lag_highest, 2L..4L-1 and L..2L-1 for L = lag_lowest.
  Word max1;
  Word max2;
  Word max3;
  Word T1 = best_lag_in_range(x, n, lag_highest, shl16(lag_lowest, 2), max1);
  const Word T2 = best_lag_in_range(x, n, sub16(shl16(lag_lowest, 2), 1), shl16(lag_lowest, 1), max2);
  const Word T3 = best_lag_in_range(x, n, sub16(shl16(lag_lowest, 1), 1), lag_lowest, max3);

  // A shorter lag wins unless the longer one correlates clearly better, which
  // avoids choosing a multiple of the pitch period.
  if (sub16(mul16(max1, kFavourShorterLag), max2) < 0) {
    max1 = max2;
    T1 = T2;
  }
  if (sub16(mul16(max1, kFavourShorterLag), max3) < 0) T1 = T3;
  return T1;
}

// --- closed loop ----------------------------------------------------------------

void normalized_correlations(const Word* exc, const Word* x, const Word* h, int n, Word t_min,
                             Word t_max, Word* corr) {
  // w: the past excitation delayed by the current lag, filtered by h.
  Word w[kSubframeLength];
  const Word k = neg16(t_min);
  convolve_block(exc + k, h, w, n);

  kernels::LagSearch search{x, h, exc + k, 3, 0, n, t_max - t_min + 1};
  if (sub32(correlate(w, w, n), 67108864) > 0) {
    for (int j = 0; j < n; ++j) w[j] = shr16(w[j], 2);  // keep the recursion in range
    search.update_shift = 1;
    search.new_sample_shift = 2;
  }

  // The energy of the filtered excitation and its correlation with x, lag by lag.
  Long energies[kernels::kMaxLagSearchLags];
  Long correlations[kernels::kMaxLagSearchLags];
  kernels::filtered_lag_sums(search, w, energies, correlations);
  for (int i = t_min; i <= t_max; ++i) {
    const DpfValue norm = dpf_split(kernels::inv_sqrt(energies[i - t_min]));
    const DpfValue c = dpf_split(correlations[i - t_min]);
    corr[i] = hi16(shl32(dpf_mul(c.hi, c.lo, norm.hi, norm.lo), 16));
  }
}

Word interpolate_correlation(const Word* c, Word frac) {
  Word f = frac;
  if (f < 0) {
    f = add16(f, 3);
    --c;
  }
  const Word* left = &correlation_interpolation_filter[f];
  const Word* right = &correlation_interpolation_filter[sub16(3, f)];
  Long s = 0;
  for (int i = 0; i < 4; ++i) {
    s = mac32(s, c[-i], left[3 * i]);
    s = mac32(s, c[1 + i], right[3 * i]);
  }
  return round16(s);
}

Word search_closed_loop_pitch(const Word* exc, const Word* x, const Word* h, int n,
                              const PitchRange& range, int subframe_start, Word& frac) {
  const Word t_min = range.t0_min;
  const Word t_max = range.t0_max;
  Word corr[kPitchLagMax + kInterpolationReach + 1];  // indexed by lag
  normalized_correlations(exc, x, h, n, sub16(t_min, kInterpolationReach),
                          add16(t_max, kInterpolationReach), corr);

  Word max = corr[t_min];
  Word T0 = t_min;
  for (int i = t_min + 1; i <= t_max; ++i) {
    if (sub16(corr[i], max) >= 0) {
      max = corr[i];
      T0 = static_cast<Word>(i);
    }
  }

  if (subframe_start == 0 && T0 > kFractionalLagLimit) {
    frac = 0;
    return T0;
  }

  Word best = interpolate_correlation(&corr[T0], -2);
  Word f = -2;
  for (Word j = -1; j <= 2; ++j) {
    const Word v = interpolate_correlation(&corr[T0], j);
    if (sub16(v, best) > 0) {
      best = v;
      f = j;
    }
  }
  if (f == -2) {
    f = 1;
    T0 = sub16(T0, 1);
  } else if (f == 2) {
    f = -1;
    T0 = add16(T0, 1);
  }
  frac = f;
  return T0;
}

// --- lag coding -----------------------------------------------------------------

Word encode_pitch_lag(Word T0, Word frac, Word& t0_min, Word& t0_max, Word lag_lowest,
                      Word lag_highest, int subframe_start) {
  if (subframe_start == 0) {
    Word index;
    if (T0 > kLastFractionalIndexLag) {
      index = add16(T0, 112);
    } else {
      index = add16(sub16(times3(T0), 58), frac);
    }
    t0_min = sub16(T0, 5);
    if (t0_min < lag_lowest) t0_min = lag_lowest;
    t0_max = add16(t0_min, 9);
    if (t0_max > lag_highest) {
      t0_max = lag_highest;
      t0_min = sub16(lag_highest, 9);
    }
    return index;
  }
  const Word i = sub16(T0, t0_min);
  return add16(add16(times3(i), 2), frac);
}

void decode_pitch_lag(Word index, Word lag_lowest, Word lag_highest, int subframe_start, Word& T0,
                      Word& frac) {
  if (subframe_start == 0) {
    if (index < 197) {
      T0 = add16(mul16(add16(index, 2), kOneThird), 19);
      frac = add16(sub16(index, times3(T0)), 58);
    } else {
      T0 = sub16(index, 112);
      frac = 0;
    }
    return;
  }
  Word t0_min = sub16(T0, 5);
  if (t0_min < lag_lowest) t0_min = lag_lowest;
  if (add16(t0_min, 9) > lag_highest) t0_min = sub16(lag_highest, 9);
  const Word i = sub16(mul16(add16(index, 2), kOneThird), 1);
  T0 = add16(i, t0_min);
  frac = sub16(sub16(index, 2), times3(i));
}

Word pitch_parity(Word index) { return static_cast<Word>(parity_sum(index) & 1); }

Word check_pitch_parity(Word index, Word parity) {
  return static_cast<Word>(add16(parity_sum(index), parity) & 1);
}

// --- gain -----------------------------------------------------------------------

Word compute_pitch_gain(const Word* x, const Word* y, Word* coeff, int n) {
  Word y_scaled[kSubframeLength];
  kernels::shift_words(y, y_scaled, n, 2);

  // Energy of y, starting from 1 so that it is never zero.
  overflow_flag = 0;
  Long s = energy_from_one(y, n);
  Normalised yy;
  if (overflow_flag != 0) {
    yy = normalise(energy_from_one(y_scaled, n));
    yy.exponent = sub16(yy.exponent, 4);
  } else {
    yy = normalise(s);
  }

  overflow_flag = 0;
  s = correlate(x, y, n);
  Normalised xy;
  if (overflow_flag != 0) {
    xy = normalise(correlate(x, y_scaled, n));
    xy.exponent = sub16(xy.exponent, 2);
  } else {
    xy = normalise(s);
  }

  coeff[0] = yy.mantissa;
  coeff[1] = sub16(15, yy.exponent);
  coeff[2] = xy.mantissa;
  coeff[3] = sub16(15, xy.exponent);

  if (xy.mantissa < 1) {
    coeff[3] = -15;
    return 0;
  }
  Word gain = div16(shr16(xy.mantissa, 1), yy.mantissa);
  gain = shr16(gain, sub16(xy.exponent, yy.exponent));
  if (gain > kMaxPitchGain) gain = kMaxPitchGain;
  return gain;
}

}  // namespace lark
