// Kernels of the postfilter's delay search: the literal forms, the plain integer
// forms and their checked calls.
#include <algorithm>
#include <cstdlib>

#include "fixed_point/kernels_internal.h"

namespace lark::kernels {

// --- literal forms --------------------------------------------------------------

void fractional_candidates_chain(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                 Long* energy_b) {
  constexpr int kLast = kCandidateLength - 1;
  for (int j = 0; j < kCandidatePhases; ++j) {
    fir_chain(taps[j], 4, x, y[j], kCandidateLength);
    const Long part = dot_chain(y[j] + 1, y[j] + 1, kLast - 1);
    energy_a[j] = mac32(part, y[j][0], y[j][0]);
    energy_b[j] = mac32(part, y[j][kLast], y[j][kLast]);
  }
}

void dot_rows_chain(const Word* a, const Word* rows, int stride, int count, int n, Long* out) {
  for (int r = 0; r < count; ++r) out[r] = dot_chain(a, rows + r * stride, n);
}

// --- plain forms ----------------------------------------------------------------

std::int64_t largest_tap_sum(const Word (*taps)[4]) {
  std::int64_t largest = 0;
  for (int j = 0; j < kCandidatePhases; ++j) largest = std::max(largest, sum_of_magnitudes(taps[j], 4));
  return largest;
}

namespace plain {

void fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                           Long* energy_b) {
  if (!fractional_candidates_fit(largest_tap_sum(taps), largest_magnitude(x - 3, kCandidateLength + 3))) {
    return fractional_candidates_chain(x, taps, y, energy_a, energy_b);
  }
  constexpr int kLast = kCandidateLength - 1;
  for (int j = 0; j < kCandidatePhases; ++j) {
    const Word* t = taps[j];
    std::int32_t part = 0;
    for (int n = 0; n < kCandidateLength; ++n) {
      const std::int32_t s = t[0] * x[n] + t[1] * x[n - 1] + t[2] * x[n - 2] + t[3] * x[n - 3];
      const auto v = static_cast<Word>((2 * s + 32768) >> 16);
      y[j][n] = v;
      if (n > 0 && n < kLast) part += std::int32_t{v} * v;
    }
    energy_a[j] = 2 * (part + std::int32_t{y[j][0]} * y[j][0]);
    energy_b[j] = 2 * (part + std::int32_t{y[j][kLast]} * y[j][kLast]);
  }
}

void dot_rows(const Word* a, const Word* rows, int stride, int count, int n, Long* out) {
  for (int r = 0; r < count; ++r) out[r] = dot_exact_or_chain(a, rows + r * stride, n);
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {

void checked_fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                   Long* energy_b) {
  Word fast_y[kCandidatePhases][kCandidateLength];
  Long fast_a[kCandidatePhases];
  Long fast_b[kCandidatePhases];
  compare("fractional_candidates",
          [&] { active_kernels().fractional_candidates(x, taps, fast_y, fast_a, fast_b); },
          [&] { fractional_candidates_chain(x, taps, y, energy_a, energy_b); },
          [&] {
            return std::equal(&fast_y[0][0], &fast_y[0][0] + kCandidatePhases * kCandidateLength, &y[0][0]) &&
                   std::equal(fast_a, fast_a + kCandidatePhases, energy_a) &&
                   std::equal(fast_b, fast_b + kCandidatePhases, energy_b);
          });
}

void checked_dot_rows(const Word* a, const Word* rows, int stride, int count, int n, Long* out) {
  Long fast[kMaxDotRows];
  if (count > kMaxDotRows || n > kMaxBlock) std::abort();
  compare("dot_rows", [&] { active_kernels().dot_rows(a, rows, stride, count, n, fast); },
          [&] { dot_rows_chain(a, rows, stride, count, n, out); },
          [&] { return std::equal(fast, fast + count, out); });
}

}  // namespace detail

}  // namespace lark::kernels
