// The kernels of the pitch searches, in the structure of kernels.h: a literal
// form (<name>_chain, the saturating operators only), a plain integer form and a
// vector form that equal it in every output word and in the overflow flag, the
// entry point <name>() choosing among them, and a checking wrapper.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "fixed_point/extended_ops.h"

#include "fixed_point/kernels.h"

namespace lark::kernels {

// One lag search of the closed-loop pitch. w is the past excitation delayed by
// the first lag and filtered by h; for lags l = 0 .. lags - 1
//   energies[l] = the mac32 chain of w[j] w[j] from 0, j < n,
//   correlations[l] = the mac32 chain of x[j] w[j] from 0, j < n,
// and between two lags w moves on by one sample, e entering at the front:
//   k = sub16(k, 1) from k = 0, e = entering[k],
//   w[j] = add16(hi16(shl32(mul32(e, h[j]), update_shift)), w[j - 1]), j = n-1 .. 1,
//   w[0] = shr16(e, new_sample_shift).
// 1 <= n <= kMaxLagSearchLength, 1 <= lags <= kMaxLagSearchLags, update_shift
// 1..3, new_sample_shift 0..15; entering[1 - lags .. -1] must be readable. w is
// left as the last lag's.
inline constexpr int kMaxLagSearchLength = 40;
inline constexpr int kMaxLagSearchLags = 160;
struct LagSearch {
  const Word* x;
  const Word* h;
  const Word* entering;
  Word update_shift;
  Word new_sample_shift;
  int n;
  int lags;
};
void filtered_lag_sums_chain(const LagSearch& s, Word* w, Long* energies, Long* correlations);

// out[i] = the mac32 chain from 0 of x[j] x[j - first_lag - i], j < n, for
// i < count: the correlations of x with itself delayed by each lag. Reads
// x[-(first_lag + count - 1) .. n - 1]; n <= 80, count <= 160, first_lag >= 0.
void lagged_dots_chain(const Word* x, int n, int first_lag, int count, Long* out);

// The energies under which every correlation of lagged_dots is exact: both of
// its vectors lie in x[-last_lag .. n - 1], so when the plain energy of those
// words is at most kExactChainLimit, every sum of |x[j] x[j - lag]| (at most the
// mean of the two vectors' energies) fits_exact_chain.
[[nodiscard]] constexpr bool lagged_dots_fit(std::int64_t energy_of_span) { return energy_of_span <= kExactChainLimit; }

// One lag of filtered_lag_sums from plain sums: the energy chain is twice the
// plain energy when that fits the long range (its terms are never negative, and
// (-32768)^2 alone breaks it); the correlation chain is twice the plain sum when
// the two energies add up to at most 2 kExactChainLimit, as |x w| <= (x^2 + w^2)/2.
[[nodiscard]] constexpr bool lag_energy_fits(std::int64_t w_energy) { return 2 * w_energy <= kLongMax; }
[[nodiscard]] constexpr bool lag_correlation_fits(std::int64_t x_energy, std::int64_t w_energy) {
  return x_energy + w_energy <= 2 * kExactChainLimit;
}

// out[i] = sub16(x[i], hi16(shl32(mul32(y[i], g), 1))), i < n: x less y scaled by
// a Q14 gain. out may equal x.
void subtract_scaled_chain(const Word* x, const Word* y, Word g, Word* out, int n);

// inv_sqrt_q (the literal form, extended_ops.h) in plain integers: for x > 0 its
// operators never saturate (x is normalised before every shift, the table step
// only shrinks the interpolated value) and the last of them, a sub16, leaves the
// flag clear; for x <= 0 it returns at once.
namespace plain {
[[nodiscard]] inline Long inv_sqrt(Long x) {
  if (x <= 0) return 1073741823;
  const int leading = std::countl_zero(static_cast<std::uint32_t>(x)) - 1;  // norm32(x)
  std::uint32_t v = static_cast<std::uint32_t>(x) << leading;
  int e = 30 - leading;
  if ((e & 1) == 0) v >>= 1;
  e = (e >> 1) + 1;
  v >>= 9;
  const auto i = static_cast<std::size_t>(v >> 16);  // 16..63
  const std::int32_t a = static_cast<std::int32_t>((v >> 1) & 0x7fff);
  const std::int32_t t = inv_sqrt_table[i - 16];
  const std::int32_t y = t * 65536 - 2 * (t - inv_sqrt_table[i - 15]) * a;
  overflow_flag = 0;
  return y >> e;
}
}  // namespace plain

namespace plain {
// Defined with the other plain forms (kernels.cpp).
Long dot(const Word* a, const Word* b, int n);
Long dot_bounded(const Word* a, const Word* b, int n);
std::int64_t energy(const Word* v, int n);

void filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations);
void lagged_dots(const Word* x, int n, int first_lag, int count, Long* out);
void subtract_scaled(const Word* x, const Word* y, Word g, Word* out, int n);
// One lag's energy and correlation of filtered_lag_sums, plain where the bounds
// above hold and through the operators where not.
void lag_sums(const Word* x, std::int64_t x_energy, const Word* w, int n, Long& energy, Long& correlation);
// The move of w to the next lag, with the flag as the chain leaves it.
void shift_in_filtered(Word e, const Word* h, std::int32_t h_max, Word update_shift, Word* w, int n);
}  // namespace plain

namespace avx2 {
// The vector forms (kernels_pitch_x86.cpp); only listed in the AVX2 table.
void filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations);
void lagged_dots(const Word* x, int n, int first_lag, int count, Long* out);
}  // namespace avx2

namespace detail {
Long checked_inv_sqrt(Long x);
void checked_subtract_scaled(const Word* x, const Word* y, Word g, Word* out, int n);
void checked_filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations);
void checked_lagged_dots(const Word* x, int n, int first_lag, int count, Long* out);
}  // namespace detail

// 2^30 / sqrt(x) as inv_sqrt_q computes it (one plain form for every CPU).
[[nodiscard]] inline Long inv_sqrt(Long x) {
  if constexpr (opcount::kEnabled) return inv_sqrt_q(x);
  if constexpr (kCheckFast) return detail::checked_inv_sqrt(x);
  return plain::inv_sqrt(x);
}

inline void subtract_scaled(const Word* x, const Word* y, Word g, Word* out, int n) {
  if constexpr (opcount::kEnabled) return subtract_scaled_chain(x, y, g, out, n);
  if constexpr (kCheckFast) return detail::checked_subtract_scaled(x, y, g, out, n);
  active_kernels().subtract_scaled(x, y, g, out, n);
}

inline void filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations) {
  if constexpr (opcount::kEnabled) return filtered_lag_sums_chain(s, w, energies, correlations);
  if constexpr (kCheckFast) return detail::checked_filtered_lag_sums(s, w, energies, correlations);
  active_kernels().filtered_lag_sums(s, w, energies, correlations);
}

inline void lagged_dots(const Word* x, int n, int first_lag, int count, Long* out) {
  if constexpr (opcount::kEnabled) return lagged_dots_chain(x, n, first_lag, count, out);
  if constexpr (kCheckFast) return detail::checked_lagged_dots(x, n, first_lag, count, out);
  active_kernels().lagged_dots(x, n, first_lag, count, out);
}

}  // namespace lark::kernels
