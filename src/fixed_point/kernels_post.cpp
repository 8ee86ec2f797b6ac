// Kernels of the postfilter's delay search: the literal forms, the plain integer
// forms and their checked calls.
#include <algorithm>
#include <cstdlib>

#include "fixed_point/extended_ops.h"
#include "fixed_point/kernels_internal.h"

namespace lark::kernels {

// --- literal forms --------------------------------------------------------------

void fractional_candidates_chain(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                 Long* energy_b) {
  // Two energies per phase share their middle words: energy_a covers y[j][0 .. kLast - 1] and
  // energy_b y[j][1 .. kLast]. With a length of 5, the shared part is words 1..3, to which a adds
  // word 0 and b word 4.
  constexpr int kLast = kCandidateLength - 1;
  for (int j = 0; j < kCandidatePhases; ++j) {
    fir_chain(taps[j], 4, x, y[j], kCandidateLength);
    const Long part = dot_chain(y[j] + 1, y[j] + 1, kLast - 1);
    energy_a[j] = mac32(part, y[j][0], y[j][0]);
    energy_b[j] = mac32(part, y[j][kLast], y[j][kLast]);
  }
}

// Row r starts at rows + r * stride, so rows overlap when stride is below n.
void dot_rows_chain(const Word* a, const Word* rows, int stride, int count, int n, Long* out) {
  for (int r = 0; r < count; ++r) out[r] = dot_chain(a, rows + r * stride, n);
}

// Looks for the largest c^2 / e without dividing: a candidate wins when c^2 * best.den exceeds
// best.num_sq * e. The test is strict, so on a tie the earlier candidate stays, and best is left
// as it came in when nothing beats it. The phase is stored one-based, as j + 1.
void choose_fractional_chain(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                             Word corr_shift, Word peak_shift, DelayChoice& best) {
  for (int j = 0; j < kCandidatePhases; ++j) {
    for (Word o = 0; o < 2; ++o) {
      const Long q = shr32(corr[o][j], corr_shift);
      // A negative correlation counts as zero, as squaring would otherwise hide its sign.
      const Word c = q < 0 ? Word{0} : lo16(q);
      const Word e = lo16(shr32(o == 0 ? energy_a[j] : energy_b[j], peak_shift));
      const DpfValue c_sq = dpf_split(mul32(c, c));
      if (sub32(dpf_mul16(c_sq.hi, c_sq.lo, best.den), dpf_mul16(best.num_sq.hi, best.num_sq.lo, e)) > 0) {
        best = {c, c_sq, e, o, static_cast<Word>(j + 1)};
      }
    }
  }
}

// --- plain forms ----------------------------------------------------------------

std::int64_t largest_tap_sum(const Word (*taps)[4]) {
  // A filter output is at most its taps' magnitude sum times the largest input magnitude, so the
  // largest sum over the phases lets one test cover them all.
  std::int64_t largest = 0;
  for (int j = 0; j < kCandidatePhases; ++j) largest = std::max(largest, sum_of_magnitudes(taps[j], 4));
  return largest;
}

namespace plain {

void fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                           Long* energy_b) {
  // Four taps reach back three words, so x[-3] onwards must be readable and belongs in the bound.
  if (!fractional_candidates_fit(largest_tap_sum(taps), largest_magnitude(x - 3, kCandidateLength + 3))) {
    return fractional_candidates_chain(x, taps, y, energy_a, energy_b);
  }
  constexpr int kLast = kCandidateLength - 1;
  for (int j = 0; j < kCandidatePhases; ++j) {
    const Word* t = taps[j];
    std::int32_t part = 0;
    for (int n = 0; n < kCandidateLength; ++n) {
      const std::int32_t s = t[0] * x[n] + t[1] * x[n - 1] + t[2] * x[n - 2] + t[3] * x[n - 3];
      // Doubles the sum and rounds it to the high word: s = 40000 gives (80000 + 32768) >> 16 = 1.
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

void choose_fractional(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                       Word corr_shift, Word peak_shift, DelayChoice& best) {
  // The plain shifts below need counts of 0..31, and times needs both halves of best.num_sq
  // non-negative.
  if (!choose_fractional_fits(corr_shift, peak_shift, best)) {
    return choose_fractional_chain(corr, energy_a, energy_b, corr_shift, peak_shift, best);
  }
  const auto low_word = [](std::int32_t v) { return static_cast<Word>(static_cast<std::uint16_t>(v)); };
  // dpf_mul16(hi, lo, n) for halves in 0..32767.
  const auto times = [](std::int32_t hi, std::int32_t lo, std::int32_t n) {
    return 2 * std::int64_t{hi} * n + 2 * ((lo * n) >> 15);
  };
  // The best in locals: the compiler need not keep it in memory.
  DelayChoice b = best;
  // Kept outside the loops because the flag depends on the last comparison, whichever candidate
  // won.
  std::int64_t difference = 0;
  for (int j = 0; j < kCandidatePhases; ++j) {
    for (Word o = 0; o < 2; ++o) {
      const std::int32_t q = corr[o][j] >> corr_shift;
      const Word c = q < 0 ? Word{0} : low_word(q);
      const Word e = low_word((o == 0 ? energy_a[j] : energy_b[j]) >> peak_shift);
      // low_word can turn a q of 32768 into -32768, whose doubled square is 2^31 and passes the
      // int32 range, so that case takes the saturated value.
      const std::int32_t square = c == kWordMin ? kLongMax : 2 * std::int32_t{c} * c;
      // The split keeps hi * 65536 + 2 * lo equal to the even square: c = 1000 gives 2000000, so
      // hi = 30 and lo = 16960.
      const DpfValue c_sq{static_cast<Word>(square >> 16), static_cast<Word>((square >> 1) & 0x7fff)};
      // Taken in 64 bits, since two products of opposite sign can differ by more than a 32-bit
      // value holds; clamping would not change the sign tested next.
      difference = times(c_sq.hi, c_sq.lo, b.den) - times(b.num_sq.hi, b.num_sq.lo, e);
      if (difference > 0) b = {c, c_sq, e, o, static_cast<Word>(j + 1)};
    }
  }
  best = b;
  overflow_flag = fits_long(difference) ? Word{0} : Word{1};
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {

void checked_fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                   Long* energy_b) {
  // The active form writes to local arrays and the literal form to the caller's, so the caller
  // receives the literal results.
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
  // Stops before either form runs, as more rows than kMaxDotRows would write past fast.
  if (count > kMaxDotRows || n > kMaxBlock) std::abort();
  compare("dot_rows", [&] { active_kernels().dot_rows(a, rows, stride, count, n, fast); },
          [&] { dot_rows_chain(a, rows, stride, count, n, out); },
          [&] { return std::equal(fast, fast + count, out); });
}

void checked_choose_fractional(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                               Word corr_shift, Word peak_shift, DelayChoice& best) {
  // best is both input and output, so the active form needs its own copy of the incoming choice
  // for both to start alike.
  DelayChoice fast = best;
  compare("choose_fractional",
          [&] { active_kernels().choose_fractional(corr, energy_a, energy_b, corr_shift, peak_shift, fast); },
          [&] { choose_fractional_chain(corr, energy_a, energy_b, corr_shift, peak_shift, best); },
          [&] { return fast == best; });
}

}  // namespace detail

}  // namespace lark::kernels
