// The pitch kernels' vector forms for x86-64 with AVX2 (used only when the CPU
// has it): the plain forms of kernels_pitch.cpp with their sums formed 16
// products at a time, several lags per pass.
#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_pitch.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#include "fixed_point/kernels_avx2.h"

namespace lark::kernels::avx2 {

namespace {

using avx2_parts::horizontal_sum;
using avx2_parts::load16;
using avx2_parts::load8;

LARK_AVX2 inline void store16(Word* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The eight 32-bit sums of the lanes of a[0..7], one per vector, in order.
LARK_AVX2 inline __m256i lane_sums8(const __m256i* a) {
  const __m256i s0123 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
  const __m256i s4567 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[4], a[5]), _mm256_hadd_epi32(a[6], a[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20), _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

// The plain sums of x[j] x[j - lag] for one lag, n = 16 chunks + tail8 (0 or 1)
// chunks of 8, from the chunks of x in xc.
template <int kChunks>
LARK_AVX2 inline __m256i lag_products(const __m256i* xc, __m128i x_tail, bool tail8, const Word* delayed) {
  __m256i acc = _mm256_madd_epi16(xc[0], load16(delayed));
  for (int c = 1; c < kChunks; ++c) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(xc[at(c)], load16(delayed + 16 * c)));
  if (tail8) {
    acc = _mm256_add_epi32(acc, _mm256_zextsi128_si256(_mm_madd_epi16(x_tail, load8(delayed + 16 * kChunks))));
  }
  return acc;
}

template <int kChunks>
LARK_AVX2 void lagged_dots_exact(const Word* x, bool tail8, int first_lag, int count, Long* out) {
  __m256i xc[static_cast<std::size_t>(kChunks)];
  for (int c = 0; c < kChunks; ++c) xc[at(c)] = load16(x + 16 * c);
  const __m128i x_tail = tail8 ? load8(x + 16 * kChunks) : _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i acc[8];
    for (int q = 0; q < 8; ++q) acc[at(q)] = lag_products<kChunks>(xc, x_tail, tail8, x - first_lag - i - q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi32(lane_sums8(acc), 1));
  }
  for (; i < count; ++i) out[i] = 2 * horizontal_sum(lag_products<kChunks>(xc, x_tail, tail8, x - first_lag - i));
}

// sat16(old[j] + ((e h[j]) << s >> 16)) for 16 words, up = s, down = 16 - s.
LARK_AVX2 inline __m256i moved_words(__m256i ev, __m256i h, const Word* old, __m128i up, __m128i down) {
  const __m256i p = _mm256_or_si256(_mm256_sll_epi16(_mm256_mulhi_epi16(ev, h), up),
                                    _mm256_srl_epi16(_mm256_mullo_epi16(ev, h), down));
  return _mm256_adds_epi16(load16(old), p);
}

}  // namespace

LARK_AVX2 void lagged_dots(const Word* x, int n, int first_lag, int count, Long* out) {
  const int last_lag = first_lag + count - 1;
  // Whole chunks of 8 words only; the exact bound makes every vpmaddwd lane and
  // every partial sum exact.
  if (n % 8 != 0 || n < 16 || n > 80 || !lagged_dots_fit(kernels::energy(x - last_lag, last_lag + n))) {
    return plain::lagged_dots(x, n, first_lag, count, out);
  }
  const bool tail8 = n % 16 != 0;
  switch (n / 16) {
    case 1: return lagged_dots_exact<1>(x, tail8, first_lag, count, out);
    case 2: return lagged_dots_exact<2>(x, tail8, first_lag, count, out);
    case 3: return lagged_dots_exact<3>(x, tail8, first_lag, count, out);
    case 4: return lagged_dots_exact<4>(x, tail8, first_lag, count, out);
    default: return lagged_dots_exact<5>(x, tail8, first_lag, count, out);
  }
}

// filtered_lag_sums for 33 <= n <= 40: w in three vectors of 16 words (zeros
// from n on), x and h likewise.
//
// The sums: while every |w[j]| is below 2^13, each vpmaddwd lane is exact and the
// energy, below 40 2^26 < 2^32, is exact in 32 unsigned bits; the plain bounds
// of lag_sums then decide as in the plain form (the correlation's bound keeps
// its partial sums exact in 32 signed bits). A lag with a larger word goes
// through plain::lag_sums.
//
// The move to the next lag: with P = e h[j] (exact from vpmullw and vpmulhw), the
// word hi16(2 P << shift) is (P << s) >> 16 for s = shift + 1, which is the high
// half shifted left by s joined with the low half shifted right by 16 - s,
// exact while |P| 2^s stays within the long range (shift_in_filtered's bound);
// vpaddsw is add16's clamp. Else plain::shift_in_filtered runs.
LARK_AVX2 void filtered_lag_sums(const LagSearch& s, Word* w, Long* energies, Long* correlations) {
  const int n = s.n;
  if (n < 33 || n > kMaxLagSearchLength) return plain::filtered_lag_sums(s, w, energies, correlations);
  alignas(32) Word xs[48] = {};
  alignas(32) Word hs[48] = {};
  alignas(32) Word tail_mask[16] = {};
  // w at buffer + 16 after one readable word, then zeros to 48.
  alignas(32) Word buffer[16 + 48] = {};
  Word* const wb = buffer + 16;
  copy_vec(s.x, xs, n);
  copy_vec(s.h, hs, n);
  copy_vec(w, wb, n);
  for (int j = 32; j < n; ++j) tail_mask[j - 32] = -1;
  const std::int64_t x_energy = kernels::energy(s.x, n);
  const std::int32_t h_max = largest_magnitude(s.h, n);
  const int bits = s.update_shift + 1;
  const std::int64_t product_limit = kLongMax >> bits;  // |P| <= this keeps P 2^s in range
  const __m128i up = _mm_cvtsi32_si128(bits);
  const __m128i down = _mm_cvtsi32_si128(16 - bits);
  const __m256i x0 = load16(xs), x1 = load16(xs + 16), x2 = load16(xs + 32);
  const __m256i h0 = load16(hs), h1 = load16(hs + 16), h2 = load16(hs + 32);
  const __m256i keep = load16(tail_mask);
  const __m256i large = _mm256_set1_epi16(static_cast<Word>(0xE000));
  for (int l = 0;; ++l) {
    const __m256i w0 = load16(wb), w1 = load16(wb + 16), w2 = load16(wb + 32);
    const __m256i magnitudes = _mm256_or_si256(_mm256_or_si256(_mm256_abs_epi16(w0), _mm256_abs_epi16(w1)),
                                               _mm256_abs_epi16(w2));
    if (_mm256_testz_si256(magnitudes, large) != 0) {
      const __m256i ww = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(w0, w0), _mm256_madd_epi16(w1, w1)),
                                          _mm256_madd_epi16(w2, w2));
      const __m256i xw = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(x0, w0), _mm256_madd_epi16(x1, w1)),
                                          _mm256_madd_epi16(x2, w2));
      __m256i t = _mm256_hadd_epi32(ww, xw);
      t = _mm256_hadd_epi32(t, t);
      const __m128i both = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
      const std::int64_t w_energy = static_cast<std::uint32_t>(_mm_cvtsi128_si32(both));
      energies[l] = lag_energy_fits(w_energy) ? static_cast<Long>(2 * w_energy) : plain::dot(wb, wb, n);
      correlations[l] = lag_correlation_fits(x_energy, w_energy) ? 2 * _mm_extract_epi32(both, 1)
                                                                 : plain::dot(s.x, wb, n);
    } else {
      plain::lag_sums(s.x, x_energy, wb, n, energies[l], correlations[l]);
    }
    if (l + 1 == s.lags) break;
    const Word e = s.entering[-1 - l];
    if (std::int64_t{magnitude(e)} * h_max <= product_limit) {
      // The flag as the chain's last add16 (j = 1) of the last move leaves it
      // (each move's sets it anew).
      if (l + 2 == s.lags) {
        const std::int32_t first = ((std::int32_t{e} * s.h[1] * (1 << bits)) >> 16) + wb[0];
        overflow_flag = first != clamp_to_word(first) ? 1 : 0;
      }
      const __m256i ev = _mm256_set1_epi16(e);
      // From the top down, so that each vector reads the old words below it.
      store16(wb + 32, _mm256_and_si256(moved_words(ev, h2, wb + 31, up, down), keep));
      store16(wb + 16, moved_words(ev, h1, wb + 15, up, down));
      store16(wb, moved_words(ev, h0, wb - 1, up, down));
    } else {
      plain::shift_in_filtered(e, s.h, h_max, s.update_shift, wb, n);
    }
    wb[0] = static_cast<Word>(e >> s.new_sample_shift);
  }
  copy_vec(wb, w, n);
}

}  // namespace lark::kernels::avx2

#endif
