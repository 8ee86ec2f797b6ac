// The pitch searches' kernels: literal forms, plain integer forms and the
// checking wrappers (the vector forms are in kernels_pitch_x86.cpp).
#include "fixed_point/kernels_pitch.h"

#include <algorithm>
#include <cstdlib>

#include "fixed_point/kernels_internal.h"

namespace lark::kernels {

// --- literal forms --------------------------------------------------------------

void filtered_lag_sums_chain(const LagSearch& s, Word* w, Long* energies, Long* correlations) {
  Word k = 0;
  for (int l = 0; l < s.lags; ++l) {
    energies[l] = dot_chain(w, w, s.n);
    correlations[l] = dot_chain(s.x, w, s.n);
    if (l + 1 == s.lags) break;
    k = sub16(k, 1);
    const Word e = s.entering[k];
    for (int j = s.n - 1; j >= 1; --j) w[j] = add16(hi16(shl32(mul32(e, s.h[j]), s.update_shift)), w[j - 1]);
    w[0] = shr16(e, s.new_sample_shift);
  }
}

void lagged_dots_chain(const Word* x, int n, int first_lag, int count, Long* out) {
  for (int i = 0; i < count; ++i) out[i] = dot_chain(x, x - first_lag - i, n);
}

void subtract_scaled_chain(const Word* x, const Word* y, Word g, Word* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = sub16(x[i], hi16(shl32(mul32(y[i], g), 1)));
}

// --- plain integer forms --------------------------------------------------------

namespace plain {

void lag_sums(const Word* x, std::int64_t x_energy, const Word* w, int n, Long& energy_out, Long& correlation) {
  const std::int64_t w_energy = energy(w, n);
  // plain::dot runs the chain wherever its own bound does not hold either.
  energy_out = lag_energy_fits(w_energy) ? static_cast<Long>(2 * w_energy) : dot(w, w, n);
  correlation = lag_correlation_fits(x_energy, w_energy) ? dot_bounded(x, w, n) : dot(x, w, n);
}

// hi16(shl32(mul32(e, h[j]), shift)) is the 64-bit product e h[j] 2^(shift+1),
// clamped to the long range, shifted down by 16: it saturates exactly where
// mul32 and shl32 would (mul32's own saturating case (-32768)^2 goes on to
// saturate in shl32 as well, for shift >= 1). The flag ends as the last add16
// (j = 1) leaves it; the 32-bit steps before it only ever set it.
//
// When |e| h_max 2^(shift+1) stays within the long range, no product saturates
// and each fits an int32: shift_in adds them to the old words, clamping.
void shift_in_filtered(Word e, const Word* h, std::int32_t h_max, Word update_shift, Word* w, int n) {
  const std::int64_t scale = std::int64_t{2} << update_shift;
  if (n >= 2 && std::int64_t{magnitude(e)} * h_max * scale <= kLongMax) {
    overflow_flag = shift_in(e * static_cast<std::int32_t>(scale), h, w, n) ? 1 : 0;
    return;
  }
  bool last_saturated = false;
  for (int j = n - 1; j >= 1; --j) {
    const std::int64_t t = std::clamp(std::int64_t{e} * h[j] * scale, std::int64_t{kLongMin}, std::int64_t{kLongMax});
    const std::int32_t v = static_cast<std::int32_t>(t >> 16) + w[j - 1];
    last_saturated = v != clamp_to_word(v);
    w[j] = static_cast<Word>(clamp_to_word(v));
  }
  if (n >= 2) overflow_flag = last_saturated ? 1 : 0;
}

void filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations) {
  const std::int64_t x_energy = energy(s.x, s.n);
  const std::int32_t h_max = largest_magnitude(s.h, s.n);
  for (int l = 0; l < s.lags; ++l) {
    lag_sums(s.x, x_energy, w, s.n, energies[l], correlations[l]);
    if (l + 1 == s.lags) break;
    const Word e = s.entering[-1 - l];
    overflow_flag = 0;  // as the chain's sub16 of the lag index leaves it (for n = 1)
    shift_in_filtered(e, s.h, h_max, s.update_shift, w, s.n);
    w[0] = static_cast<Word>(e >> s.new_sample_shift);  // shr16 for counts 0..15
  }
}

void lagged_dots(const Word* x, int n, int first_lag, int count, Long* out) {
  const int last_lag = first_lag + count - 1;
  const bool exact = lagged_dots_fit(energy(x - last_lag, last_lag + n));
  for (int i = 0; i < count; ++i) {
    out[i] = exact ? dot_bounded(x, x - first_lag - i, n) : dot(x, x - first_lag - i, n);
  }
}

// hi16(shl32(mul32(y, g), 1)) is (y g) >> 14 clamped to a word: both steps
// saturate exactly where 4 y g leaves the long range, whose high words are then
// the clamp's ends ((-32768)^2 included). sub16 clamps too, and as sat16 sets or
// clears the flag, the flag ends as the last one leaves it.
void subtract_scaled(const Word* x, const Word* y, Word g, Word* out, int n) {
  bool saturated = false;
  for (int i = 0; i < n; ++i) {
    const std::int32_t v = std::int32_t{x[i]} - clamp_to_word((std::int32_t{y[i]} * g) >> 14);
    saturated = v != clamp_to_word(v);
    out[i] = static_cast<Word>(clamp_to_word(v));
  }
  if (n > 0) overflow_flag = saturated ? 1 : 0;
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {

void checked_subtract_scaled(const Word* x, const Word* y, Word g, Word* out, int n) {
  // out may equal x: both forms write copies first.
  constexpr int kMaxWords = 80;
  if (n > kMaxWords) std::abort();
  Word fast[kMaxWords];
  Word literal[kMaxWords];
  compare("subtract_scaled", [&] { active_kernels().subtract_scaled(x, y, g, fast, n); },
          [&] { subtract_scaled_chain(x, y, g, literal, n); }, [&] { return std::equal(fast, fast + n, literal); });
  copy_vec(literal, out, n);
}

Long checked_inv_sqrt(Long x) {
  Long fast = 0;
  Long literal = 0;
  compare("inv_sqrt", [&] { fast = plain::inv_sqrt(x); }, [&] { literal = inv_sqrt_q(x); },
          [&] { return fast == literal; });
  return literal;
}

void checked_filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations) {
  if (s.n < 1 || s.n > kMaxLagSearchLength || s.lags < 1 || s.lags > kMaxLagSearchLags) std::abort();
  Word fast_w[kMaxLagSearchLength];
  Long fast_energies[kMaxLagSearchLags];
  Long fast_correlations[kMaxLagSearchLags];
  copy_vec(w, fast_w, s.n);
  compare(
      "filtered_lag_sums", [&] { active_kernels().filtered_lag_sums(s, fast_w, fast_energies, fast_correlations); },
      [&] { filtered_lag_sums_chain(s, w, energies, correlations); },
      [&] {
        return std::equal(fast_w, fast_w + s.n, w) && std::equal(fast_energies, fast_energies + s.lags, energies) &&
               std::equal(fast_correlations, fast_correlations + s.lags, correlations);
      });
}

void checked_lagged_dots(const Word* x, int n, int first_lag, int count, Long* out) {
  constexpr int kMaxCount = 160;
  if (count > kMaxCount) std::abort();
  Long fast[kMaxCount];
  compare("lagged_dots", [&] { active_kernels().lagged_dots(x, n, first_lag, count, fast); },
          [&] { lagged_dots_chain(x, n, first_lag, count, out); }, [&] { return std::equal(fast, fast + count, out); });
}

}  // namespace detail

}  // namespace lark::kernels
