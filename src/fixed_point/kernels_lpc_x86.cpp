// The Levinson recursion's vector form for x86-64 with AVX2: the prediction sums
// and coefficient updates of each order eight coefficients at a time, in 32-bit
// lanes, wherever the bounds of kernels_lpc_internal.h make them plain.
#include <algorithm>
#include <array>

#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_lpc_internal.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#include "fixed_point/kernels_avx2.h"
#define LARK_KERNELS_LPC_AVX2 1
#else
#define LARK_KERNELS_LPC_AVX2 0
#endif

namespace lark::kernels {

#if LARK_KERNELS_LPC_AVX2

namespace {

using avx2_parts::horizontal_sum;

LARK_AVX2 inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
LARK_AVX2 inline void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// hi * y + ((hi * lo2) >> 15) + ((lo1 * y) >> 15) per lane: the halved dpf_mul of
// (hi, lo1) and (y, lo2) for a caller whose bound keeps it exact.
LARK_AVX2 inline __m256i half_dpf_mul(__m256i x_hi, __m256i x_lo, __m256i y_hi, __m256i y_lo) {
  const __m256i cross = _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(x_hi, y_lo), 15),
                                         _mm256_srai_epi32(_mm256_mullo_epi32(x_lo, y_hi), 15));
  return _mm256_add_epi32(_mm256_mullo_epi32(x_hi, y_hi), cross);
}

// The coefficients in 32-bit lanes, coefficient n of the current order at
// hi()[kLead + n], with zeros before it and after the order, so that a vector
// over n = 1 .. 8 b reads zeros beyond the order and c[i - n] for n >= i; two
// buffers, as each update reads the coefficients it replaces. The correlations
// are reversed, r_rev[kRev - j] = r[j], so that the prediction sum runs forward.
class VectorCoefficients {
 public:
  LARK_AVX2 VectorCoefficients(int m, const Word* r_hi, const Word* r_lo)
      : r_hi_(r_hi), r_lo_(r_lo) {
    // With correlation_bound's value: the largest |r_hi[1 .. m]|, or -1 when some
    // r_lo[1 .. m] is negative.
    std::int32_t largest = 0;
    bool negative_lo = false;
    r_rev_hi_[kRev] = r_hi[0];
    r_rev_lo_[kRev] = r_lo[0];
    for (int j = 1; j <= m; ++j) {
      r_rev_hi_[at(kRev - j)] = r_hi[j];
      r_rev_lo_[at(kRev - j)] = r_lo[j];
      largest = std::max(largest, magnitude(r_hi[j]));
      negative_lo = negative_lo || r_lo[j] < 0;
    }
    r_hi_bound_ = negative_lo ? -1 : largest;
  }

  LARK_AVX2 void start(DpfValue c1) {
    hi()[kLead + 1] = c1.hi;
    lo()[kLead + 1] = c1.lo;
    magnitude_sum_ = magnitude(c1.hi);
    large_ = magnitude(c1.hi) > kLargestPlainCoefficient;
  }

  LARK_AVX2 Long prediction_sum(int i) {
    if (!prediction_sum_fits(i, r_hi_bound_, magnitude_sum_)) {
      std::array<Word, kMaxLevinsonOrder + 1> c_hi;
      std::array<Word, kMaxLevinsonOrder + 1> c_lo;
      words(i - 1, c_hi.data(), c_lo.data());
      return prediction_sum_exact_or_chain(i, r_hi_, r_lo_, c_hi.data(), c_lo.data());
    }
    const std::int32_t* const h = hi() + kLead;
    const std::int32_t* const l = lo() + kLead;
    const std::int32_t* const rh = r_rev_hi_.data() + kRev - i;
    const std::int32_t* const rl = r_rev_lo_.data() + kRev - i;
    __m256i acc = _mm256_setzero_si256();
    for (int n = 1; n < i; n += 8) {
      acc = _mm256_add_epi32(acc, half_dpf_mul(load(rh + n), load(rl + n), load(h + n), load(l + n)));
    }
    return 2 * horizontal_sum(acc);
  }

  LARK_AVX2 void update(int i, DpfValue refl, DpfValue ci) {
    const std::int32_t* const h = hi() + kLead;
    const std::int32_t* const l = lo() + kLead;
    std::int32_t* const next_h = buffer_hi_[at(1 - current_)].data() + kLead;
    std::int32_t* const next_l = buffer_lo_[at(1 - current_)].data() + kLead;
    if (large_) {
      update_chain(i, refl, h, l, next_h, next_l);
    } else {
      const __m256i k_hi = _mm256_set1_epi32(refl.hi);
      const __m256i k_lo = _mm256_set1_epi32(refl.lo);
      const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
      const __m256i low_bits = _mm256_set1_epi32(0x7fff);
      const __m256i largest = _mm256_set1_epi32(kLargestPlainCoefficient);
      __m256i sum = _mm256_setzero_si256();
      __m256i large = _mm256_setzero_si256();
      for (int n = 1; n < i; n += 8) {
        // Lane q holds n + q, and meets c[i - n - q] from the reversed load.
        const __m256i mirror_hi = _mm256_permutevar8x32_epi32(load(h + i - n - 7), reverse);
        const __m256i mirror_lo = _mm256_permutevar8x32_epi32(load(l + i - n - 7), reverse);
        const __m256i prod = half_dpf_mul(k_hi, k_lo, mirror_hi, mirror_lo);
        const __m256i lo_twice = load(l + n);
        const __m256i joined = _mm256_add_epi32(_mm256_slli_epi32(load(h + n), 16), _mm256_add_epi32(lo_twice, lo_twice));
        const __m256i w = _mm256_add_epi32(_mm256_add_epi32(prod, prod), joined);
        const __m256i w_hi = _mm256_srai_epi32(w, 16);
        store(next_h + n, w_hi);
        store(next_l + n, _mm256_and_si256(_mm256_srli_epi32(w, 1), low_bits));
        const __m256i size = _mm256_abs_epi32(w_hi);
        sum = _mm256_add_epi32(sum, size);
        large = _mm256_or_si256(large, _mm256_cmpgt_epi32(size, largest));
      }
      magnitude_sum_ = horizontal_sum(sum);
      large_ = _mm256_movemask_epi8(large) != 0;
    }
    next_h[i] = ci.hi;
    next_l[i] = ci.lo;
    magnitude_sum_ += magnitude(ci.hi);
    large_ = large_ || magnitude(ci.hi) > kLargestPlainCoefficient;
    current_ = 1 - current_;
  }

  [[nodiscard]] LARK_AVX2 DpfValue coefficient(int n) const {
    return {static_cast<Word>(hi()[kLead + n]), static_cast<Word>(lo()[kLead + n])};
  }

 private:
  static constexpr int kLead = 8;
  static constexpr int kRev = kMaxLevinsonOrder + 2;
  static constexpr std::size_t kLanes = kLead + kMaxLevinsonOrder + 10;
  using Lanes = std::array<std::int32_t, kLanes>;

  [[nodiscard]] std::int32_t* hi() { return buffer_hi_[at(current_)].data(); }
  [[nodiscard]] std::int32_t* lo() { return buffer_lo_[at(current_)].data(); }
  [[nodiscard]] const std::int32_t* hi() const { return buffer_hi_[at(current_)].data(); }
  [[nodiscard]] const std::int32_t* lo() const { return buffer_lo_[at(current_)].data(); }

  // c[0 .. order] as words.
  void words(int order, Word* c_hi, Word* c_lo) const {
    for (int n = 0; n <= order; ++n) {
      c_hi[n] = static_cast<Word>(hi()[kLead + n]);
      c_lo[n] = static_cast<Word>(lo()[kLead + n]);
    }
  }

  // The update through the operators, where a coefficient is too large for the
  // plain one; it also sums the new coefficients' magnitudes.
  void update_chain(int i, DpfValue refl, const std::int32_t* h, const std::int32_t* l, std::int32_t* next_h,
                    std::int32_t* next_l) {
    magnitude_sum_ = 0;
    large_ = false;
    for (int j = 1; j < i; ++j) {
      const DpfValue w = dpf_split(add32(dpf_mul(refl.hi, refl.lo, static_cast<Word>(h[i - j]), static_cast<Word>(l[i - j])),
                                         dpf_join(static_cast<Word>(h[j]), static_cast<Word>(l[j]))));
      next_h[j] = w.hi;
      next_l[j] = w.lo;
      magnitude_sum_ += magnitude(w.hi);
      large_ = large_ || magnitude(w.hi) > kLargestPlainCoefficient;
    }
  }

  const Word* r_hi_;
  const Word* r_lo_;
  std::int64_t r_hi_bound_ = 0;
  alignas(32) std::array<std::int32_t, kRev + 16> r_rev_hi_{};
  alignas(32) std::array<std::int32_t, kRev + 16> r_rev_lo_{};
  alignas(32) std::array<Lanes, 2> buffer_hi_{};
  alignas(32) std::array<Lanes, 2> buffer_lo_{};
  int current_ = 0;
  std::int64_t magnitude_sum_ = 0;  // the summed |c_hi[n]| of the current order
  bool large_ = false;              // some |c_hi[n]| exceeds kLargestPlainCoefficient
};

}  // namespace

LARK_AVX2 void window_avx2(const Word* x, const Word* w, Word* y, int n, bool rounded) {
  // Sixteen products at a time: (x w + 2^14) >> 15 is vpmulhrsw; x w >> 15 is the
  // high half doubled with the low half's top bit (a word, by window_fits, which
  // the lanes check as they go: x may equal y, so nothing is stored before).
  alignas(32) Word out[kMaxWindow];
  if (n > kMaxWindow) return window_chain(x, w, y, n, rounded);
  const __m256i word_min = _mm256_set1_epi16(kWordMin);
  __m256i bad = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi16(b, word_min));
    const __m256i v = rounded ? _mm256_mulhrs_epi16(a, b)
                              : _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epi16(a, b), 1),
                                                _mm256_srli_epi16(_mm256_mullo_epi16(a, b), 15));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  if (_mm256_movemask_epi8(bad) != 0 || !window_fits(w + i, n - i)) return window_chain(x, w, y, n, rounded);
  const std::int32_t half = rounded ? 16384 : 0;
  for (int j = i; j < n; ++j) out[j] = static_cast<Word>((std::int32_t{x[j]} * w[j] + half) >> 15);
  for (int j = 0; j < n; ++j) y[j] = out[j];
  if (n > 0) overflow_flag = 0;
}

// The plain sums of eight lags first .. first + 7 of lagged_dots_from over a local copy
// x (x[j] = a[j], zeros from n to the end of the last block of 16), blocks
// of 16 products two by two (vpmaddwd; a lag whose sum this wraps is not plain).
LARK_AVX2 inline __m256i eight_lag_sums(const Word* x, int blocks, int first) {
  __m256i acc[8];
  for (__m256i& v : acc) v = _mm256_setzero_si256();
  for (int b = 0; b < blocks; ++b) {
    const Word* xj = x + 16 * b;
    const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj));
    for (int q = 0; q < 8; ++q) {
      const __m256i past = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj - first - q));
      acc[q] = _mm256_add_epi32(acc[q], _mm256_madd_epi16(now, past));
    }
  }
  // Lane q of the result: the sum of acc[q]'s eight lanes.
  const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]);
  const __m256i h23 = _mm256_hadd_epi32(acc[2], acc[3]);
  const __m256i h45 = _mm256_hadd_epi32(acc[4], acc[5]);
  const __m256i h67 = _mm256_hadd_epi32(acc[6], acc[7]);
  const __m256i h0123 = _mm256_hadd_epi32(h01, h23);
  const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20), _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

LARK_AVX2 void autocorrelation_bounded_avx2(const Word* y, int n, int lags, Long* out) {
  if (lags > kMaxAutocorrelationLags || n > kMaxAutocorrelationLength) return plain::autocorrelation_bounded(y, n, lags, out);
  // Lag k + 1 over x[j] x[j - k - 1], j < n, with zeros before y and after it:
  // the products beyond the overlap are 0, whole blocks read only zeros beyond.
  alignas(32) Word copy[kMaxAutocorrelationLags + kMaxAutocorrelationLength + 16] = {};
  Word* const x = copy + kMaxAutocorrelationLags;
  std::copy(y, y + n, x);
  const int blocks = (n + 15) / 16;
  alignas(32) std::int32_t sums[kMaxAutocorrelationLags];
  for (int first = 0; first < lags; first += 8) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums + first), eight_lag_sums(x, blocks, first + 1));
  }
  for (int k = 0; k < lags; ++k) out[k] = 2 * sums[k];
}

LARK_AVX2 void lagged_dots_from_avx2(const Word* a, int n, int lags, const Long* start, Long* out) {
  if (lags > kMaxLags || n > kMaxLaggedSegment) return lagged_dots_from_chain(a, n, lags, start, out);
  // x[j] = a[j] for 1 - lags <= j < n, zeros around it: whole groups of eight
  // lags and whole blocks of 16 read only zeros beyond.
  alignas(32) Word copy[kMaxLags + kMaxLaggedSegment + 16] = {};
  Word* const x = copy + kMaxLags;
  std::copy(a + 1 - lags, a + n, x + 1 - lags);
  const int blocks = (n + 15) / 16;
  const std::uint32_t plain = plain_lags(a, n, lags, start, energy(copy, kMaxLags + kMaxLaggedSegment + 16));
  alignas(32) std::int32_t sums[kMaxLags];
  for (int first = 0; first < lags; first += 8) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums + first), eight_lag_sums(x, blocks, first));
  }
  for (int i = 0; i < lags; ++i) {
    out[i] = (plain >> i & 1) != 0 ? start[i] + 2 * sums[i] : dot_from_chain(start[i], a, a - i, n);
  }
}

LARK_AVX2 bool levinson_avx2(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy) {
  return levinson_with<VectorCoefficients>(m, r_hi, r_lo, a, rc, error_energy);
}

#endif

}  // namespace lark::kernels
