// The Levinson-Durbin recursion as a kernel: its literal form, its plain form and
// the division's plain form. The vector form is in kernels_lpc_x86.cpp.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_lpc_internal.h"

namespace lark::kernels {

// --- literal form ---------------------------------------------------------------

bool levinson_chain(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy) {
  // The two array pairs hold one coefficient set each: hi/lo is the finished lower order,
  // next_hi/next_lo the order being built. Index 0 stays unused, so that index j is the
  // coefficient of lag j.
  std::array<Word, kMaxLevinsonOrder + 1> hi{};
  std::array<Word, kMaxLevinsonOrder + 1> lo{};
  std::array<Word, kMaxLevinsonOrder + 1> next_hi{};
  std::array<Word, kMaxLevinsonOrder + 1> next_lo{};
  // An early return leaves the entries above the failing order at zero, so rc is fully defined
  // either way.
  for (int i = 0; i < m; ++i) rc[i] = 0;

  // Order 1. The lag-1 value is clamped to r[0] so that |k| stays within 1.
  Long t = dpf_join(r_hi[1], r_lo[1]);
  const Long r0 = dpf_join(r_hi[0], r_lo[0]);
  if (t > r0) t = r0;
  // The division works on the magnitude and the sign is put back afterwards, inverted: a positive
  // correlation gives a negative k.
  Long k = dpf_div(abs32(t), r_hi[0], r_lo[0]);
  if (t > 0) k = neg32(k);
  DpfValue refl = dpf_split(k);
  rc[0] = refl.hi;
  // Coefficients are kept at a sixteenth of k's scale, since they may grow beyond 1 in magnitude
  // where k may not. For k = 0.5, that is 2^30, the stored value is 2^26; the closing shift by 1
  // and rounding give 2048, which is 0.5 on the scale where a[0] = 4096.
  DpfValue c = dpf_split(shr32(k, 4));
  hi[1] = c.hi;
  lo[1] = c.lo;

  // Prediction error energy, kept normalised with its exponent.
  DpfValue u = one_minus_square(refl);
  Long alpha = dpf_mul(r_hi[0], r_lo[0], u.hi, u.lo);
  // Normalising keeps as many significant bits as possible in the divisor of the next order. The
  // shift is remembered because both k and the final energy have to be corrected by it.
  Word exponent = norm32(alpha);
  DpfValue alpha_n = dpf_split(shl32(alpha, exponent));

  for (int i = 2; i <= m; ++i) {
    t = 0;
    // Sums r[j] * c[i - j] over the coefficients of order i - 1. Each add32 may saturate, so the
    // order of the terms is part of the result.
    for (int j = 1; j < i; ++j) t = add32(t, dpf_mul(r_hi[j], r_lo[j], hi[at(i - j)], lo[at(i - j)]));
    // Undoes the sixteenth scale of the coefficients, so that the sum and r[i] can be added on the
    // same scale.
    t = shl32(t, 4);
    t = add32(t, dpf_join(r_hi[i], r_lo[i]));

    Long v = abs32(t);
    const Long alpha_long = dpf_join(alpha_n.hi, alpha_n.lo);
    // The quotient must not pass 1, so the numerator is held at the divisor.
    if (v > alpha_long) v = alpha_long;
    k = dpf_div(v, alpha_n.hi, alpha_n.lo);
    if (t > 0) k = neg32(k);
    // The divisor was scaled up by 2^exponent but t was not, so the quotient is too small by that
    // factor. With an energy of 0.1 normalised to 0.8 (exponent 3) and t = 0.05, the division
    // gives 0.0625 and the shift restores 0.5.
    k = shl32(k, exponent);
    refl = dpf_split(k);
    rc[i - 1] = refl.hi;
    // A reflection coefficient too close to 1 in magnitude ends the recursion: 32750 still passes,
    // 32751 fails. The failing value is already in rc, while a and error_energy have not been
    // touched.
    if (sub16(abs16(refl.hi), 32750) > 0) return false;

    for (int j = 1; j < i; ++j) {
      // The new c[j] is c[j] + k * c[i - j]. It reads both ends of the old set, so writing in
      // place would spoil the value its mirror partner still needs.
      const DpfValue w = dpf_split(add32(dpf_mul(refl.hi, refl.lo, hi[at(i - j)], lo[at(i - j)]),
                                         dpf_join(hi[at(j)], lo[at(j)])));
      next_hi[at(j)] = w.hi;
      next_lo[at(j)] = w.lo;
    }
    c = dpf_split(shr32(k, 4));
    next_hi[at(i)] = c.hi;
    next_lo[at(i)] = c.lo;

    u = one_minus_square(refl);
    alpha = dpf_mul(alpha_n.hi, alpha_n.lo, u.hi, u.lo);
    const Word z = norm32(alpha);
    alpha_n = dpf_split(shl32(alpha, z));
    // alpha_n carries the shifts of all orders so far, so the exponent accumulates instead of
    // being replaced.
    exponent = add16(exponent, z);

    for (int j = 1; j <= i; ++j) {
      hi[at(j)] = next_hi[at(j)];
      lo[at(j)] = next_lo[at(j)];
    }
  }

  // Takes back the accumulated normalisation, which returns the energy to the scale of r_hi[0].
  error_energy = shr16(alpha_n.hi, exponent);
  a[0] = 4096;
  for (int i = 1; i <= m; ++i) a[i] = round16(shl32(dpf_join(hi[at(i)], lo[at(i)]), 1));
  return true;
}

// Saturates at every step, so a sum that leaves the range midway differs from the exact sum
// clipped at the end. With n of 0 or less acc comes back unchanged.
Long dot_from_chain(Long acc, const Word* a, const Word* b, int n) {
  for (int i = 0; i < n; ++i) acc = mac32(acc, a[i], b[i]);
  return acc;
}

void window_chain(const Word* x, const Word* w, Word* y, int n, bool rounded) {
  for (int i = 0; i < n; ++i) y[i] = rounded ? mul16_round(x[i], w[i]) : mul16(x[i], w[i]);
}

// Lag i pairs a[j] with a[j - i], so the lags - 1 words before a must be readable. Each lag has
// its own starting value.
void lagged_dots_from_chain(const Word* a, int n, int lags, const Long* start, Long* out) {
  for (int i = 0; i < lags; ++i) out[i] = dot_from_chain(start[i], a, a - i, n);
}

// Scales lags 1 to m by the window in place, then writes all lags normalised as split words. r[0]
// has no window entry, hence window[i - 1] for r[i]. r itself keeps the values before
// normalisation.
void condition_correlations_chain(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo) {
  for (int i = 1; i <= m; ++i) {
    const DpfValue v = dpf_split(r[i]);
    r[i] = dpf_mul(v.hi, v.lo, window[i - 1].hi, window[i - 1].lo);
  }
  const Long t = add32(r[0], 1);
  // The shift comes from lag 0 alone and is applied to every lag, which preserves their ratios.
  // With r[0] = 999 and r[1] = 499, the shift is 21 and the results are 1000 * 2^21 and 500 *
  // 2^21.
  const Word n = norm32(t);
  DpfValue v = dpf_split(shl32(t, n));
  r_hi[0] = v.hi;
  r_lo[0] = v.lo;
  for (int i = 1; i <= m; ++i) {
    v = dpf_split(shl32(add32(r[i], 1), n));
    r_hi[i] = v.hi;
    r_lo[i] = v.lo;
  }
}

// out[k] is lag k + 1; lag 0 is not computed here. The number of pairs shrinks by one with each
// lag.
void autocorrelation_chain(const Word* y, int n, int lags, Long* out) {
  for (int k = 0; k < lags; ++k) out[k] = dot_chain(y, y + k + 1, n - k - 1);
}

// --- pieces of the fast forms ----------------------------------------------------

Long prediction_sum_exact_or_chain(int i, const Word* r_hi, const Word* r_lo, const Word* c_hi, const Word* c_lo) {
  // mul16's value without its flag: only (-32768)^2 >> 15 leaves the word range.
  const auto mul16_value = [](Word x, Word y) {
    const std::int32_t p = (std::int32_t{x} * y) >> 15;
    return p > kWordMax ? std::int32_t{kWordMax} : p;
  };
  // sum is the exact total, and bound adds up the magnitudes of the same terms. No partial sum can
  // exceed bound, so if bound fits, no step of the saturating chain clips and twice the sum is its
  // result. Otherwise the chain is run literally.
  std::int64_t sum = 0;
  std::int64_t bound = 0;
  for (int j = 1; j < i; ++j) {
    const std::int64_t p = std::int64_t{r_hi[j]} * c_hi[i - j];
    const std::int32_t m1 = mul16_value(r_hi[j], c_lo[i - j]);
    const std::int32_t m2 = mul16_value(r_lo[j], c_hi[i - j]);
    sum += p + m1 + m2;
    bound += (p < 0 ? -p : p) + magnitude(static_cast<Word>(m1)) + magnitude(static_cast<Word>(m2));
  }
  if (fits_exact_chain(bound)) return static_cast<Long>(2 * sum);
  Long t = 0;
  for (int j = 1; j < i; ++j) t = add32(t, dpf_mul(r_hi[j], r_lo[j], c_hi[i - j], c_lo[i - j]));
  return t;
}

// Gives the largest |r_hi| over lags 1 to m, or -1 as a marker if a low word is negative. Lag 0 is
// left out because the prediction sums start at lag 1.
std::int64_t correlation_bound(int m, const Word* r_hi, const Word* r_lo) {
  for (int j = 1; j <= m; ++j) {
    if (r_lo[j] < 0) return -1;
  }
  return largest_magnitude(r_hi + 1, m);
}

namespace plain {

Long dpf_div(Long num, Word den_hi, Word den_lo) {
  if (!dpf_div_fits(num, den_hi, den_lo)) return lark::dpf_div(num, den_hi, den_lo);
  // The last mul16 clears the flag; the shl32 by 2 sets it where it saturates.
  const Long q = dpf_div_value(num, den_hi, den_lo);
  // A shift left by 2 that does not saturate leaves the two lowest bits clear, while kLongMax has
  // them set. The comparison therefore cannot mistake an exact quotient for a saturated one.
  overflow_flag = q == kLongMax ? 1 : 0;
  return q;
}

void window(const Word* x, const Word* w, Word* y, int n, bool rounded) {
  if (!window_fits(w, n)) return window_chain(x, w, y, n, rounded);
  // Half of 2^15, added before the shift to round to nearest. For x = 3 and w = 16384 the product
  // 49152 gives 1 without it and 2 with it.
  const std::int32_t half = rounded ? 16384 : 0;
  for (int i = 0; i < n; ++i) y[i] = static_cast<Word>((std::int32_t{x[i]} * w[i] + half) >> 15);
  // With n = 0 the chain makes no mul16 call and leaves the flag alone, so the flag is only
  // cleared when there was a word to process.
  if (n > 0) overflow_flag = 0;
}

void lagged_dots_from(const Word* a, int n, int lags, const Long* start, Long* out) {
  std::int64_t total = 0;
  // The energy of all words that any lag reads. Since |x * y| is at most (x * x + y * y) / 2, this
  // one total bounds every partial sum of every lag.
  for (int j = 1 - lags; j < n; ++j) total += std::int32_t{a[j]} * a[j];
  const std::uint32_t plain = plain_lags(a, n, lags, start, total);
  for (int i = 0; i < lags; ++i) {
    // Bit i of the mask says whether lag i may use the plain sum. The decision is made per lag
    // because the starting values differ.
    if ((plain >> i & 1) == 0) {
      out[i] = dot_from_chain(start[i], a, a - i, n);
      continue;
    }
    std::int32_t sum = 0;
    for (int j = 0; j < n; ++j) sum += std::int32_t{a[j]} * a[j - i];
    out[i] = start[i] + 2 * sum;
  }
}

void condition_correlations(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo) {
  // With m below 1 the chain also takes over, so the unconditional write to the flag at the end is
  // not reached.
  if (m < 1 || !lag_window_fits(window, m)) return condition_correlations_chain(r, window, m, r_hi, r_lo);
  for (int i = 1; i <= m; ++i) {
    const DpfValue v = split_value(r[i]);
    const DpfValue& w = window[i - 1];
    // The value of dpf_mul in plain arithmetic: the two cross products are shifted down
    // separately, before the doubling, so their truncation matches the chain bit for bit.
    r[i] = 2 * std::int32_t{v.hi} * w.hi + 2 * ((std::int32_t{v.hi} * w.lo) >> 15) +
           2 * ((std::int32_t{v.lo} * w.hi) >> 15);
  }
  // The add32 of 1 and the shifts saturate only where their exact values leave
  // the long range, and set the flag there; the normalising shift never does.
  Word flag = 0;
  const auto saturating = [&flag](std::int64_t x) {
    const Long v = saturated_long(x);
    if (v != x) flag = 1;
    return v;
  };
  const Long t = saturating(std::int64_t{r[0]} + 1);
  const Word n = norm32(t);
  // Multiplying by a power of two stands in for a left shift, in 64 bits so that nothing is lost
  // before the split.
  DpfValue v = split_value(static_cast<Long>(std::int64_t{t} * (std::int64_t{1} << n)));
  r_hi[0] = v.hi;
  r_lo[0] = v.lo;
  for (int i = 1; i <= m; ++i) {
    // Two saturations in the chain's order, first the added 1 and then the shift. Merging them
    // could change the result or the flag.
    v = split_value(saturating(std::int64_t{saturating(std::int64_t{r[i]} + 1)} * (std::int64_t{1} << n)));
    r_hi[i] = v.hi;
    r_lo[i] = v.lo;
  }
  // Overwrites the flag, so a value set before the call does not survive.
  overflow_flag = flag;
}

// Uses 32-bit sums without any check: the caller must know that every partial sum, and twice the
// final one, fits. A lag of n or more gives 0.
void autocorrelation_bounded(const Word* y, int n, int lags, Long* out) {
  for (int k = 0; k < lags; ++k) {
    std::int32_t sum = 0;
    for (int j = 0; j + k + 1 < n; ++j) sum += std::int32_t{y[j]} * y[j + k + 1];
    out[k] = 2 * sum;
  }
}

namespace {

// The coefficients as words, with a reversed copy so that the sums over c[i - j]
// run forward: reversed[kMaxLevinsonOrder - n] = c[n].
class WordCoefficients {
 public:
  // Keeps the caller's pointers, so both correlation arrays must outlive the object. The bound is
  // computed once because the correlations stay the same for all orders.
  WordCoefficients(int m, const Word* r_hi, const Word* r_lo)
      : r_hi_(r_hi), r_lo_(r_lo), r_hi_bound_(correlation_bound(m, r_hi, r_lo)) {}

  // Sets the coefficient of order 1 and must come before prediction_sum and update. It relies on
  // the running totals still being zero.
  void start(DpfValue c1) { set(1, c1); }

  Long prediction_sum(int i) {
    // A cheap test first: the largest correlation and the summed coefficient magnitudes bound the
    // whole sum without looking at single terms. Only when it fails are the terms bounded one by
    // one.
    if (prediction_sum_fits(i, r_hi_bound_, magnitude_sum_)) {
      // Both sides start at j = 1, hence the + 1. For i = 3 this is r[1] * c[2] + r[2] * c[1].
      return 2 * plain::dpf_dot(r_hi_ + 1, r_lo_ + 1, mirrored(reversed_hi_, i) + 1, mirrored(reversed_lo_, i) + 1,
                                i - 1);
    }
    return prediction_sum_exact_or_chain(i, r_hi_, r_lo_, hi_.data(), lo_.data());
  }

  // Raises the set from order i - 1 to order i: c[j] + k * c[i - j] for the lower ones, and ci as
  // the new last one. The results go to local arrays first because set would overwrite values that
  // later steps still read.
  void update(int i, DpfValue refl, DpfValue ci) {
    std::array<Word, kMaxLevinsonOrder + 1> next_hi;
    std::array<Word, kMaxLevinsonOrder + 1> next_lo;
    // largest_ describes the old set. Up to the limit the 32-bit sum below is used as it stands;
    // beyond it the saturating calls are needed.
    if (largest_ <= kLargestPlainCoefficient) {
      const Word* const m_hi = mirrored(reversed_hi_, i);
      const Word* const m_lo = mirrored(reversed_lo_, i);
      for (int j = 1; j < i; ++j) {
        const std::int32_t prod = std::int32_t{refl.hi} * m_hi[j] + ((std::int32_t{refl.hi} * m_lo[j]) >> 15) +
                                  ((std::int32_t{refl.lo} * m_hi[j]) >> 15);
        const std::int32_t w = 2 * prod + std::int32_t{hi_[at(j)]} * 65536 + 2 * std::int32_t{lo_[at(j)]};
        next_hi[at(j)] = static_cast<Word>(w >> 16);
        // The low word takes bits 1 to 15. Bit 0 is zero because each term of w is even, so
        // nothing is lost. For w = -2 the split is -1 and 32767, and -65536 + 65534 is -2 again.
        next_lo[at(j)] = static_cast<Word>((w >> 1) & 0x7fff);
      }
    } else {
      for (int j = 1; j < i; ++j) {
        const DpfValue w = dpf_split(add32(dpf_mul(refl.hi, refl.lo, hi_[at(i - j)], lo_[at(i - j)]),
                                           dpf_join(hi_[at(j)], lo_[at(j)])));
        next_hi[at(j)] = w.hi;
        next_lo[at(j)] = w.lo;
      }
    }
    // set only accumulates, so both totals restart here. Old coefficients can shrink in the new
    // order, and a stale total would describe the wrong set.
    largest_ = 0;
    magnitude_sum_ = 0;
    for (int j = 1; j < i; ++j) set(j, {next_hi[at(j)], next_lo[at(j)]});
    set(i, ci);
  }

  [[nodiscard]] DpfValue coefficient(int n) const { return {hi_[at(n)], lo_[at(n)]}; }

 private:
  // mirrored(reversed, i)[j] = c[i - j] for j = 1 .. i-1.
  [[nodiscard]] static const Word* mirrored(const std::array<Word, kMaxLevinsonOrder + 1>& reversed, int i) {
    // Element j is reversed[kMaxLevinsonOrder - (i - j)], which is c[i - j]. Moving the start by
    // one is enough to go to the next order, without copying.
    return reversed.data() + kMaxLevinsonOrder - i;
  }
  // The single place that writes coefficients, which keeps both layouts and the totals in step.
  // Setting the same n twice without a reset would count it twice in magnitude_sum_.
  void set(int n, DpfValue v) {
    hi_[at(n)] = v.hi;
    lo_[at(n)] = v.lo;
    reversed_hi_[at(kMaxLevinsonOrder - n)] = v.hi;
    reversed_lo_[at(kMaxLevinsonOrder - n)] = v.lo;
    const std::int32_t c = magnitude(v.hi);
    largest_ = c > largest_ ? c : largest_;
    magnitude_sum_ += c;
  }

  const Word* r_hi_;
  const Word* r_lo_;
  std::int64_t r_hi_bound_;
  std::array<Word, kMaxLevinsonOrder + 1> hi_{};
  std::array<Word, kMaxLevinsonOrder + 1> lo_{};
  std::array<Word, kMaxLevinsonOrder + 1> reversed_hi_{};
  std::array<Word, kMaxLevinsonOrder + 1> reversed_lo_{};
  std::int32_t largest_ = 0;         // the largest |c_hi[n]|
  std::int64_t magnitude_sum_ = 0;   // the summed |c_hi[n]|
};

}  // namespace

// levinson_with runs the recursion, and WordCoefficients supplies the coefficient storage and the
// two inner sums.
bool levinson(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy) {
  return levinson_with<WordCoefficients>(m, r_hi, r_lo, a, rc, error_energy);
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {

bool checked_levinson(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy) {
  // The fast form writes copies, started from the caller's words (an unstable
  // solution leaves a and error_energy as they were).
  if (m < 0 || m > kMaxLevinsonOrder) std::abort();
  std::array<Word, kMaxLevinsonOrder + 1> fast_a;
  std::array<Word, kMaxLevinsonOrder> fast_rc;
  for (int i = 0; i <= m; ++i) fast_a[at(i)] = a[i];
  Word fast_energy = error_energy;
  bool fast = false;
  bool literal = false;
  compare("levinson", [&] { fast = active_kernels().levinson(m, r_hi, r_lo, fast_a.data(), fast_rc.data(), fast_energy); },
          [&] { literal = levinson_chain(m, r_hi, r_lo, a, rc, error_energy); },
          [&] {
            if (fast != literal || fast_energy != error_energy) return false;
            for (int i = 0; i < m; ++i) {
              if (fast_rc[at(i)] != rc[i] || fast_a[at(i + 1)] != a[i + 1]) return false;
            }
            return fast_a[0] == a[0];
          });
  // The caller receives the literal form's outputs and return value; the fast form's results serve
  // only for the comparison.
  return literal;
}

Long checked_dot_from_bounded(Long acc, const Word* a, const Word* b, int n) {
  Long fast = 0;
  Long literal = 0;
  // The fast side adds acc without saturation, so it agrees with the chain only while the total
  // stays in range.
  compare("dot_from_bounded", [&] { fast = acc + active_kernels().dot_bounded(a, b, n); },
          [&] { literal = dot_from_chain(acc, a, b, n); }, [&] { return fast == literal; });
  return literal;
}

void checked_window(const Word* x, const Word* w, Word* y, int n, bool rounded) {
  constexpr int kMaxWords = 256;
  Word fast[kMaxWords];
  // The fast form writes to a fixed local buffer, while y receives the literal result.
  if (n > kMaxWords) std::abort();
  compare("window", [&] { active_kernels().window(x, w, fast, n, rounded); },
          [&] { window_chain(x, w, y, n, rounded); }, [&] {
            for (int i = 0; i < n; ++i) {
              if (fast[i] != y[i]) return false;
            }
            return true;
          });
}

void checked_lagged_dots_from(const Word* a, int n, int lags, const Long* start, Long* out) {
  Long fast[kMaxLags];
  // Only the limit on lags protects the buffer, which holds one value per lag; n is limited
  // separately.
  if (lags > kMaxLags || n > kMaxLaggedSegment) std::abort();
  compare("lagged_dots_from", [&] { active_kernels().lagged_dots_from(a, n, lags, start, fast); },
          [&] { lagged_dots_from_chain(a, n, lags, start, out); }, [&] { return std::equal(fast, fast + lags, out); });
}

void checked_condition_correlations(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo) {
  if (m < 0 || m > kMaxLags) std::abort();
  std::array<Long, kMaxLags + 1> fast_r;
  std::array<Word, kMaxLags + 1> fast_hi;
  std::array<Word, kMaxLags + 1> fast_lo;
  // r is both input and output, so the fast form needs its own copy of the unwindowed values.
  // Sharing r would apply the window twice.
  std::copy(r, r + m + 1, fast_r.begin());
  compare("condition_correlations",
          [&] { active_kernels().condition_correlations(fast_r.data(), window, m, fast_hi.data(), fast_lo.data()); },
          [&] { condition_correlations_chain(r, window, m, r_hi, r_lo); },
          [&] {
            return std::equal(r, r + m + 1, fast_r.begin()) && std::equal(r_hi, r_hi + m + 1, fast_hi.begin()) &&
                   std::equal(r_lo, r_lo + m + 1, fast_lo.begin());
          });
}

void checked_autocorrelation_bounded(const Word* y, int n, int lags, Long* out) {
  Long fast[kMaxAutocorrelationLags];
  if (lags > kMaxAutocorrelationLags || n > kMaxAutocorrelationLength) std::abort();
  compare("autocorrelation_bounded", [&] { active_kernels().autocorrelation_bounded(y, n, lags, fast); },
          [&] { autocorrelation_chain(y, n, lags, out); }, [&] { return std::equal(fast, fast + lags, out); });
}

}  // namespace detail

}  // namespace lark::kernels
