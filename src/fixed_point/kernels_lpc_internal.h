// The Levinson-Durbin recursion's fast forms (kernels_lpc.cpp, kernels_lpc_x86.cpp):
// one recursion, written once, over the inner steps each form supplies.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fixed_point/extended_ops.h"
#include "fixed_point/kernels.h"

namespace lark::kernels {

namespace plain {
// dpf_div in plain integers over its normal domain (below), else the operators.
[[nodiscard]] Long dpf_div(Long num, Word den_hi, Word den_lo);
bool levinson(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy);
void window(const Word* x, const Word* w, Word* y, int n, bool rounded);
void lagged_dots_from(const Word* a, int n, int lags, const Long* start, Long* out);
void condition_correlations(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo);
void autocorrelation_bounded(const Word* y, int n, int lags, Long* out);
}  // namespace plain

// The vector forms (x86-64 with AVX2, kernels_lpc_x86.cpp).
bool levinson_avx2(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy);
void window_avx2(const Word* x, const Word* w, Word* y, int n, bool rounded);
void autocorrelation_bounded_avx2(const Word* y, int n, int lags, Long* out);

void lagged_dots_from_avx2(const Word* a, int n, int lags, const Long* start, Long* out);

// The largest lag count and segment the lagged dots take.
inline constexpr int kMaxLags = 32;
inline constexpr int kMaxLaggedSegment = 80;

// Which lags of lagged_dots_from run in plain integers: the lag's chain from s0 over
// terms whose magnitudes add up to at most the larger energy e of its two
// segments (|a b| <= (a^2 + b^2) / 2) is exact while |s0| + 2 e fits a long,
// and then equals s0 plus twice the plain sum. Bit i of the result for lag i.
// Every segment lies within a[1 - lags .. n - 1], whose energy total (passed
// in) settles all lags at once when it is small enough; otherwise the segment
// energies slide by one sample per lag.
[[nodiscard]] inline std::uint32_t plain_lags(const Word* a, int n, int lags, const Long* start, std::int64_t total) {
  std::int64_t largest_start = 0;
  for (int i = 0; i < lags; ++i) {
    const std::int64_t s0 = start[i];
    largest_start = std::max(largest_start, s0 < 0 ? -s0 : s0);
  }
  if (largest_start + 2 * total <= kLongMax) return lags == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << lags) - 1;
  std::int64_t ea = 0;
  for (int j = 0; j < n; ++j) ea += std::int32_t{a[j]} * a[j];
  std::int64_t eb = ea;
  std::uint32_t plain = 0;
  for (int i = 0; i < lags; ++i) {
    const Word* b = a - i;
    if (i > 0) eb += std::int32_t{b[0]} * b[0] - std::int32_t{b[n]} * b[n];
    const std::int64_t s0 = start[i];
    if ((s0 < 0 ? -s0 : s0) + 2 * std::max(ea, eb) <= kLongMax) plain |= std::uint32_t{1} << i;
  }
  return plain;
}

// The lag window of condition_correlations in plain integers: with no window
// word hi -32768 and every lo word non-negative (as the split correlation's),
// dpf_mul's products never saturate and its sums stay within the long range
// (2 * 32768 * 32767 + 2 * 32768 at the most), and the last mul16 clears the flag.
[[nodiscard]] inline bool lag_window_fits(const DpfValue* window, int m) {
  for (int i = 0; i < m; ++i) {
    if (window[i].hi == kWordMin || window[i].lo < 0) return false;
  }
  return true;
}

// The longest window the vector form takes at once.
inline constexpr int kMaxWindow = 256;

// The window kernel in plain integers: with no window word -32768, no product
// is (-32768)^2 and neither mul16 nor mul16_round saturates (|x w| + 2^14 <
// 2^30), so each is its plain shifted product and the last clears the flag.
[[nodiscard]] inline bool window_fits(const Word* w, int n) {
  for (int i = 0; i < n; ++i) {
    if (w[i] == kWordMin) return false;
  }
  return true;
}

// Where dpf_div runs in plain integers: a normalised denominator (den_hi 16384 ..
// 32767, den_lo 0 .. 32767, as dpf_split leaves it) and num >= 0. Then div16 has a
// valid quotient y0 in 16383 .. 32766, both dpf_mul16 stay below 2^31 (den y0 is
// within 2^30 + 2^16, the reciprocal's split is at most 16386 * 2^16, times y0
// below 2^30 + 2^17), the kLongMax - den y0 stays near 2^30, and the final
// dpf_mul of two non-negative values is below 2^31: only the last shl32 by 2
// saturates, exactly when the product reaches 2^29.
[[nodiscard]] constexpr bool dpf_div_fits(Long num, Word den_hi, Word den_lo) {
  return num >= 0 && den_hi >= 16384 && den_lo >= 0;
}

// dpf_div's value over its plain domain (dpf_div_fits), without the flag: the
// chain's steps in plain integers, y0 being div16's quotient; the final shl32 by
// 2 saturates (to kLongMax) exactly when the product reaches 2^29, and a product
// below that never quadruples to kLongMax.
[[nodiscard]] inline Long dpf_div_value(Long num, Word den_hi, Word den_lo) {
  const std::int32_t y0 = (std::int32_t{16383} << 15) / den_hi;
  const auto times_y0 = [y0](std::int32_t hi, std::int32_t lo) { return 2 * hi * y0 + 2 * ((lo * y0) >> 15); };
  const std::int32_t s = kLongMax - times_y0(den_hi, den_lo);
  const std::int32_t r = times_y0(s >> 16, (s >> 1) & 0x7fff);
  const std::int32_t n_hi = num >> 16;
  const std::int32_t r_hi = r >> 16;
  const std::int32_t q = 2 * n_hi * r_hi + 2 * ((n_hi * ((r >> 1) & 0x7fff)) >> 15) + 2 * ((((num >> 1) & 0x7fff) * r_hi) >> 15);
  return q >= (std::int32_t{1} << 29) ? kLongMax : 4 * q;
}

// The order-i prediction sum of the recursion, the add32 chain of dpf_mul(r[j],
// c[i - j]) over j = 1 .. i-1: its plain value from a sum of 3 (i - 1) terms
// whose magnitudes (the mul32 products, the two mul16 values) add up to at most
// 2^30 - 1 (fits_exact_chain), else through the operators.
[[nodiscard]] Long prediction_sum_exact_or_chain(int i, const Word* r_hi, const Word* r_lo, const Word* c_hi,
                                                 const Word* c_lo);

// The bound of a plain prediction sum, with r_hi_bound the largest |r_hi[1 .. m]|
// (or -1 when some r_lo[1 .. m] is negative) and c_hi_sum the summed |c_hi[1 ..
// i-1]|: with every lo word in 0 .. 32767, |mul16(hi, lo)| <= |hi|, so a term
// triple is within (|r_hi| + 1) (|c_hi| + 1), and r_hi_bound + 1 times c_hi_sum +
// i - 1 bounds the chain.
[[nodiscard]] constexpr bool prediction_sum_fits(int i, std::int64_t r_hi_bound, std::int64_t c_hi_sum) {
  return r_hi_bound >= 0 && fits_exact_chain((r_hi_bound + 1) * (c_hi_sum + i - 1));
}

// The bound of a plain coefficient update, next[j] = split(add32(dpf_mul(refl,
// c[i - j]), join(c[j]))), with C the largest |c_hi[1 .. i-1]|: the stability
// test has passed, so |refl.hi| <= 32750, and every lo word is in 0 .. 32767.
// Each chain's terms are then within 2 * 32750 C + 2 * 32750 + 2 C (the dpf_mul)
// + 65536 C + 65534 (the joined coefficient), at most kLongMax for C <= 16383:
// nothing saturates and each chain is its plain value.
inline constexpr std::int32_t kLargestPlainCoefficient = 16383;

// The largest |r_hi[1 .. m]|, or -1 when some r_lo[1 .. m] is negative.
[[nodiscard]] std::int64_t correlation_bound(int m, const Word* r_hi, const Word* r_lo);

// 1 - k^2 for a Q31 reflection coefficient k, as a Q31 DpfValue.
[[nodiscard]] inline DpfValue one_minus_square(DpfValue k) {
  return dpf_split(sub32(kLongMax, abs32(dpf_mul(k.hi, k.lo, k.hi, k.lo))));
}

// The operators' values where a step may saturate, and dpf_split, in plain integers.
[[nodiscard]] constexpr Long saturated_long(std::int64_t v) {
  return v > kLongMax ? kLongMax : (v < kLongMin ? kLongMin : static_cast<Long>(v));
}
[[nodiscard]] constexpr DpfValue split_value(Long x) {
  return {static_cast<Word>(x >> 16), static_cast<Word>((x >> 1) & 0x7fff)};
}
// dpf_join of any words.
[[nodiscard]] constexpr Long joined_value(Word hi, Word lo) { return saturated_long(std::int64_t{hi} * 65536 + 2 * lo); }

// One order's steps between its prediction sum and its coefficient update: the
// reflection coefficient k (Q31) from the sum, r[i] and the normalised error
// energy alpha (hi 16384 .. 32767 or 0, lo 0 .. 32767) with its exponent (>= 0).
struct Reflection {
  Long k = 0;
  DpfValue refl;
};
[[nodiscard]] inline Reflection reflection_value(Long sum, Word r_hi, Word r_lo, DpfValue alpha, Word exponent) {
  // shl32(sum, 4), add32 of dpf_join(r[i]); abs32, then at most alpha.
  const Long t = saturated_long(std::int64_t{saturated_long(std::int64_t{sum} * 16)} + joined_value(r_hi, r_lo));
  const Long size = t == kLongMin ? kLongMax : (t < 0 ? -t : t);
  const Long alpha_long = std::int32_t{alpha.hi} * 65536 + 2 * std::int32_t{alpha.lo};
  const Long num = size < alpha_long ? size : alpha_long;
  Long k = dpf_div_fits(num, alpha.hi, alpha.lo) ? dpf_div_value(num, alpha.hi, alpha.lo) : lark::dpf_div(num, alpha.hi, alpha.lo);
  if (t > 0) k = k == kLongMin ? kLongMax : -k;  // neg32
  // shl32(k, exponent), exponent >= 0.
  if (exponent > 0 && k != 0) {
    k = exponent > 31 ? (k > 0 ? kLongMax : kLongMin) : saturated_long(std::int64_t{k} * (std::int64_t{1} << exponent));
  }
  return {k, split_value(k)};
}

// The error energy after a stable order with reflection coefficient refl
// (|refl.hi| <= 32750), normalised, and the exponent grown by its shift. 1 - k^2:
// dpf_mul(refl, refl) = 2 hi^2 + 4 mul16(hi, lo) lies within -2^17 .. 2^31 - 2^20,
// so no step saturates; alpha dpf_mul (1 - k^2) has non-negative words only and
// stays within 2 * 32767^2 + 4 * 32766 < 2^31.
inline void shrink_error_energy(DpfValue refl, DpfValue& alpha, Word& exponent) {
  const std::int32_t square = 2 * std::int32_t{refl.hi} * refl.hi + 4 * ((std::int32_t{refl.hi} * refl.lo) >> 15);
  const DpfValue u = split_value(kLongMax - (square < 0 ? -square : square));
  const Long next = 2 * std::int32_t{alpha.hi} * u.hi + 2 * ((std::int32_t{alpha.hi} * u.lo) >> 15) +
                    2 * ((std::int32_t{alpha.lo} * u.hi) >> 15);
  const Word z = norm32(next);
  alpha = split_value(next * (Long{1} << z));  // next >= 0: the normalising shift is exact
  exponent = static_cast<Word>(exponent + z);
}

// levinson_chain with the inner steps of Coefficients, a class holding the
// predictor coefficients c[1 .. order] (Q27) with
//   Coefficients(int m, const Word* r_hi, const Word* r_lo);
//   void start(DpfValue c1);                        order 1
//   Long prediction_sum(int i);                     the chain above, exactly
//   void update(int i, DpfValue refl, DpfValue ci); the order-i coefficients
//   DpfValue coefficient(int n) const;
// Order 1 runs the chain's operators; every later order the plain values above.
// The flag: the chain ends an unstable order at the sub16 of its stability test
// and every other order at the add16 of the error energy's exponent (at most 31
// per order, never saturating), and either clears it; the forms here clear it
// there, then convert the coefficients with the chain's operators.
template <class Coefficients>
[[gnu::always_inline]] inline bool levinson_with(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc,
                                                 Word& error_energy) {
  // The plain steps need a non-negative error energy: r[0] as normalised.
  if (m < 2 || m > kMaxLevinsonOrder || r_hi[0] < 16384 || r_lo[0] < 0) {
    return levinson_chain(m, r_hi, r_lo, a, rc, error_energy);
  }
  Coefficients c(m, r_hi, r_lo);
  for (int i = 0; i < m; ++i) rc[i] = 0;

  Long t = dpf_join(r_hi[1], r_lo[1]);
  const Long r0 = dpf_join(r_hi[0], r_lo[0]);
  if (t > r0) t = r0;
  Long k = plain::dpf_div(abs32(t), r_hi[0], r_lo[0]);
  if (t > 0) k = neg32(k);
  DpfValue refl = dpf_split(k);
  rc[0] = refl.hi;
  c.start(dpf_split(shr32(k, 4)));

  const DpfValue u = one_minus_square(refl);
  const Long alpha = dpf_mul(r_hi[0], r_lo[0], u.hi, u.lo);
  Word exponent = norm32(alpha);
  DpfValue alpha_n = dpf_split(shl32(alpha, exponent));

  for (int i = 2; i <= m; ++i) {
    const Reflection step = reflection_value(c.prediction_sum(i), r_hi[i], r_lo[i], alpha_n, exponent);
    rc[i - 1] = step.refl.hi;
    if (step.refl.hi > 32750 || step.refl.hi < -32750) {
      overflow_flag = 0;
      return false;
    }
    c.update(i, step.refl, split_value(step.k >> 4));
    shrink_error_energy(step.refl, alpha_n, exponent);
  }

  overflow_flag = 0;
  error_energy = shr16(alpha_n.hi, exponent);
  a[0] = 4096;
  for (int n = 1; n <= m; ++n) {
    const DpfValue v = c.coefficient(n);
    a[n] = round16(shl32(dpf_join(v.hi, v.lo), 1));
  }
  return true;
}

}  // namespace lark::kernels
