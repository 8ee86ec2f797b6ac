// AVX2 forms of the postfilter's kernels (kernels_post.cpp): the plain integer
// forms 16 words at a time (the delay search's candidates and correlations, the
// scaling, peak and magnitude-sum loops, the biquad's input bound).
#include <algorithm>

#include "fixed_point/kernels_internal.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#include "fixed_point/kernels_avx2.h"

namespace lark::kernels::avx2 {

namespace {

using avx2_parts::horizontal_sum;
using avx2_parts::largest_lane;
using avx2_parts::load16;
using avx2_parts::load8;

// The largest magnitude of the 40 words in v0, v1 and w2.
LARK_AVX2 inline std::int64_t largest_of_40(__m256i v0, __m256i v1, __m128i w2) {
  return largest_lane(_mm256_max_epu16(_mm256_max_epu16(_mm256_abs_epi16(v0), _mm256_abs_epi16(v1)),
                                       _mm256_zextsi128_si256(_mm_abs_epi16(w2))));
}

LARK_AVX2 inline __m256i tap_pair(Word low, Word high) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(low) |
                                            (std::uint32_t{static_cast<std::uint16_t>(high)} << 16)));
}

// y = (2 s + 2^15) >> 16 of the 32-bit sums s.
LARK_AVX2 inline __m256i rounded(__m256i s) {
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(s, 1), _mm256_set1_epi32(32768)), 16);
}

}  // namespace

LARK_AVX2 void fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength],
                                     Long* energy_a, Long* energy_b) {
  // x[-3..40] in 44 words: three vectors, the last one overlapping.
  const __m256i m = _mm256_max_epu16(
      _mm256_max_epu16(_mm256_abs_epi16(load16(x - 3)), _mm256_abs_epi16(load16(x + 13))),
      _mm256_abs_epi16(load16(x + 25)));
  if (!fractional_candidates_fit(largest_tap_sum(taps), largest_lane(m))) {
    return fractional_candidates_chain(x, taps, y, energy_a, energy_b);
  }
  // Outputs n0 .. n0 + 15 for n0 = 0, 16, 25 (41 outputs). unpacklo/hi pair
  // x[n] with x[n - 1] and x[n - 2] with x[n - 3] for outputs 0..3, 8..11 (lo)
  // and 4..7, 12..15 (hi) of a block, each pair meeting two taps in one vpmaddwd.
  constexpr int kStarts[3] = {0, 16, kCandidateLength - 16};
  __m256i ab_lo[3], ab_hi[3], cd_lo[3], cd_hi[3];
  for (int b = 0; b < 3; ++b) {
    const Word* p = x + kStarts[b];
    const __m256i a = load16(p);
    const __m256i a1 = load16(p - 1);
    const __m256i a2 = load16(p - 2);
    const __m256i a3 = load16(p - 3);
    ab_lo[b] = _mm256_unpacklo_epi16(a, a1);
    ab_hi[b] = _mm256_unpackhi_epi16(a, a1);
    cd_lo[b] = _mm256_unpacklo_epi16(a2, a3);
    cd_hi[b] = _mm256_unpackhi_epi16(a2, a3);
  }
  // The last block's words 32..39 (its lanes 7..14) complete the first window.
  const __m256i last_window =
      _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0);
  constexpr int kLast = kCandidateLength - 1;
  for (int j = 0; j < kCandidatePhases; ++j) {
    const __m256i p01 = tap_pair(taps[j][0], taps[j][1]);
    const __m256i p23 = tap_pair(taps[j][2], taps[j][3]);
    __m256i block[3];
    for (int b = 0; b < 3; ++b) {
      const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(ab_lo[b], p01), _mm256_madd_epi16(cd_lo[b], p23));
      const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(ab_hi[b], p01), _mm256_madd_epi16(cd_hi[b], p23));
      block[b] = _mm256_packs_epi32(rounded(lo), rounded(hi));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[j] + kStarts[b]), block[b]);
    }
    const __m256i tail = _mm256_and_si256(block[2], last_window);
    const __m256i squares = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(block[0], block[0]), _mm256_madd_epi16(block[1], block[1])),
        _mm256_madd_epi16(tail, tail));
    const std::int32_t first_window = horizontal_sum(squares);
    energy_a[j] = 2 * first_window;
    energy_b[j] = 2 * (first_window - std::int32_t{y[j][0]} * y[j][0] + std::int32_t{y[j][kLast]} * y[j][kLast]);
  }
}

LARK_AVX2 void dot_rows(const Word* a, const Word* rows, int stride, int count, int n, Long* out) {
  if (n != 40) return plain::dot_rows(a, rows, stride, count, n, out);
  // n = 40: vectors of 16, 16 and 8 words. A row whose largest magnitude times
  // a's times 40 fits the exact chain is twice its plain sum; any other row runs
  // the chain, in the rows' order, so the flag ends as the literal form leaves it.
  const __m256i a0 = load16(a);
  const __m256i a1 = load16(a + 16);
  const __m128i a2 = load8(a + 32);
  const std::int64_t largest_a = largest_of_40(a0, a1, a2);
  for (int r = 0; r < count; ++r) {
    const Word* b = rows + r * stride;
    const __m256i b0 = load16(b);
    const __m256i b1 = load16(b + 16);
    const __m128i b2 = load8(b + 32);
    if (!fits_exact_chain(40 * largest_a * largest_of_40(b0, b1, b2))) {
      out[r] = dot_chain(a, b, n);
      continue;
    }
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a0, b0), _mm256_madd_epi16(a1, b1)),
                                       _mm256_zextsi128_si256(_mm_madd_epi16(a2, b2)));
    out[r] = 2 * horizontal_sum(s);
  }
}

LARK_AVX2 Long magnitude_sum(const Word* x, int n) {
  // |x| as unsigned words (0x8000 for -32768), widened by interleaving with zeros.
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i m = _mm256_abs_epi16(load16(x + i));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_unpacklo_epi16(m, zero), _mm256_unpackhi_epi16(m, zero)));
  }
  return horizontal_sum(acc) + plain::magnitude_sum(x + i, n - i);
}

LARK_AVX2 Word peak_bits(const Word* x, int n) {
  // abs16 saturates |-32768| to 32767: the unsigned minimum with 0x7fff.
  const __m256i top = _mm256_set1_epi16(kWordMax);
  __m256i bits = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) bits = _mm256_or_si256(bits, _mm256_min_epu16(_mm256_abs_epi16(load16(x + i)), top));
  __m128i h = _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  h = _mm_or_si128(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_or_si128(h, _mm_shuffle_epi32(h, 0xB1));
  h = _mm_or_si128(h, _mm_shufflelo_epi16(h, 0xB1));
  return static_cast<Word>(_mm_extract_epi16(h, 0) | plain::peak_bits(x + i, n - i));
}

LARK_AVX2 void shift_words(const Word* x, Word* y, int n, Word shift) {
  // shift_words_fit, with the largest magnitude found 16 words at a time.
  if (shift < 0 && (shift < -15 || (std::int64_t{avx2_parts::largest_magnitude_avx2(x, n)} << -shift) > kWordMax)) {
    return shift_words_chain(x, y, n, shift);
  }
  const __m128i count = _mm_cvtsi32_si128(shift >= 0 ? std::min<int>(shift, 15) : -shift);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = load16(x + i);
    const __m256i r = shift >= 0 ? _mm256_sra_epi16(v, count) : _mm256_sll_epi16(v, count);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), r);
  }
  for (; i < n; ++i) y[i] = shifted_word(x[i], shift);
}

LARK_AVX2 void biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length) {
  const std::int32_t memory = std::max(magnitude(state.x1), magnitude(state.x2));
  plain::biquad_with_input_bound(state, c, signal, length,
                                 std::max(memory, avx2_parts::largest_magnitude_avx2(signal, length)));
}

}  // namespace lark::kernels::avx2

#endif
