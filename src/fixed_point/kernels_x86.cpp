// The kernels' vector forms for x86-64 with AVX2: the plain integer forms of
// kernels.cpp with their sums formed 16 products at a time (vpmaddwd). Only the
// functions marked LARK_AVX2 use AVX2 instructions, and only when the CPU has them.
#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_lpc_internal.h"
#include "fixed_point/kernels_pitch.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#include "fixed_point/kernels_avx2.h"
#define LARK_KERNELS_AVX2 1
#else
#define LARK_KERNELS_AVX2 0
#endif

namespace lark::kernels {

#if LARK_KERNELS_AVX2

namespace {

using avx2_parts::horizontal_sum;
using avx2_parts::largest_lane;
using avx2_parts::largest_magnitude_avx2;
using avx2_parts::load16;
using avx2_parts::load8;

LARK_AVX2 inline __m256i load8i(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Plain sum of a[i] b[i] over i < len, len a multiple of 8; the caller has
// bounded the terms so that no int32 partial sum overflows.
LARK_AVX2 __attribute__((always_inline)) inline std::int32_t dot8(const Word* a, const Word* b, int len) {
  __m256i acc = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= len; i += 16) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(load16(a + i), load16(b + i)));
  if (i < len) {
    acc = _mm256_add_epi32(acc, _mm256_zextsi128_si256(_mm_madd_epi16(load8(a + i), load8(b + i))));
  }
  return horizontal_sum(acc);
}

// Sum of |v[i]| over v[0..n-1] (32768 for -32768; n <= 80, so no int32 overflow).
LARK_AVX2 std::int32_t sum_of_magnitudes_avx2(const Word* v, int n) {
  __m256i acc = _mm256_setzero_si256();
  int i = 0;
  // |-32768| is 0x8000: the magnitudes widened as unsigned words.
  for (; i + 16 <= n; i += 16) {
    const __m256i m = _mm256_abs_epi16(load16(v + i));
    acc = _mm256_add_epi32(acc, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(m)));
    acc = _mm256_add_epi32(acc, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(m, 1)));
  }
  if (i + 8 <= n) {
    acc = _mm256_add_epi32(acc, _mm256_cvtepu16_epi32(_mm_abs_epi16(load8(v + i))));
    i += 8;
  }
  std::int32_t s = horizontal_sum(acc);
  for (; i < n; ++i) s += magnitude(v[i]);
  return s;
}

LARK_AVX2 std::int64_t energy_avx2(const Word* v, int n);

LARK_AVX2 Long dot_avx2(const Word* a, const Word* b, int n) {
  // A vector with itself: the terms' magnitudes are the squares, whose exact sum
  // is the bound (an energy is never negative).
  if (a == b) {
    const std::int64_t e = energy_avx2(a, n);
    return fits_exact_chain(e) ? static_cast<Long>(2 * e) : dot_chain(a, b, n);
  }
  // One pass forms the sum and the largest magnitudes of both vectors; the sum is
  // used only when those bound it (vpmaddwd's one wrapping case, two products of
  // (-32768)^2, fails the bound too).
  __m256i acc = _mm256_setzero_si256();
  __m256i ma = _mm256_setzero_si256();
  __m256i mb = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i va = load16(a + i);
    const __m256i vb = load16(b + i);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(va, vb));
    ma = _mm256_max_epu16(ma, _mm256_abs_epi16(va));
    mb = _mm256_max_epu16(mb, _mm256_abs_epi16(vb));
  }
  if (i + 8 <= n) {
    const __m128i va = load8(a + i);
    const __m128i vb = load8(b + i);
    acc = _mm256_add_epi32(acc, _mm256_zextsi128_si256(_mm_madd_epi16(va, vb)));
    ma = _mm256_max_epu16(ma, _mm256_zextsi128_si256(_mm_abs_epi16(va)));
    mb = _mm256_max_epu16(mb, _mm256_zextsi128_si256(_mm_abs_epi16(vb)));
    i += 8;
  }
  // In 64 bits: the tail must not overflow when the bound fails.
  std::int64_t s = horizontal_sum(acc);
  std::int32_t largest_a = largest_lane(ma);
  std::int32_t largest_b = largest_lane(mb);
  for (; i < n; ++i) {
    s += std::int32_t{a[i]} * b[i];
    largest_a = magnitude(a[i]) > largest_a ? magnitude(a[i]) : largest_a;
    largest_b = magnitude(b[i]) > largest_b ? magnitude(b[i]) : largest_b;
  }
  if (!fits_exact_chain(std::int64_t{n} * largest_a * largest_b)) return dot_exact_or_chain(a, b, n);
  return static_cast<Long>(2 * s);
}

// Order m rounded up to whole vectors of 8 words.
constexpr int padded_order(int m) { return (m + 7) & ~7; }

// Synthesis with a padded order of P words (8..40): rc[j] = a[P - j] for
// j >= P - m, else 0, so the window out[k - P .. k - 1] times rc is the sum of
// a[i] y[k - i], i = 1..m; the words before out[k - m] the window also reads (the
// caller's pad) meet zeros.
template <int P>
LARK_AVX2 void synthesis_padded(int m, const Word* a, const Word* x, Word* out, int n) {
  alignas(32) Word rc[kMaxOrder] = {};
  for (int j = P - m; j < P; ++j) rc[j] = a[P - j];
  const std::int64_t y_limit = synthesis_output_limit(m, a, x, out, n);
  const Word a0 = a[0];
  int k = 0;
  while (k < n && y_limit >= 0) {
    const Word v = finish_synthesis_sample(x[k], a0, dot8(rc, out + k - P, P));
    out[k++] = v;
    if (magnitude(v) > y_limit) break;
  }
  synthesis_chain(m, a, x + k, out + k, n - k);
}

// One sample at a time, for any order.
LARK_AVX2 void synthesis_by_sample(int m, const Word* a, const Word* x, Word* out, int n) {
  switch ((m + 7) / 8) {
    case 0:
    case 1: return synthesis_padded<8>(m, a, x, out, n);
    case 2: return synthesis_padded<16>(m, a, x, out, n);
    case 3: return synthesis_padded<24>(m, a, x, out, n);
    case 4: return synthesis_padded<32>(m, a, x, out, n);
    default: return synthesis_padded<40>(m, a, x, out, n);
  }
}

// The words of a synthesis block: the plain sums v = x a0 - sum a[i] y[k - i]
// of eight outputs in 32-bit lanes, and y = round16(shl32(2 v, 3)), which for an
// exact chain is (v + 2048) >> 12 clamped to a word; it saturates (and sets the
// flag) exactly where v leaves kSynthesisLow .. kSynthesisHigh, where 16 v or
// 16 v + 32768 leaves the long range.
constexpr std::int32_t kSynthesisHigh = (kLongMax - 32768) / 16;
constexpr std::int32_t kSynthesisLow = kLongMin / 16;
LARK_AVX2 inline __m256i synthesis_words(__m256i v) {
  const __m256i y = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(2048)), 12);
  return _mm256_max_epi32(_mm256_min_epi32(y, _mm256_set1_epi32(kWordMax)), _mm256_set1_epi32(kWordMin));
}

// Whole blocks of eight outputs out[8 b .. 8 b + 7], b < n / 8, while every
// sample's chain is exact (the bound of synthesis_output_limit, y_limit; with
// kCheckEach the outputs are held to it, else it is at least 32768 and holds
// for any word). pairs[q] holds (a[r + 2q + 2], a[r + 2q + 1]) in lane r: with
// the 32 bits at out[k0 - 2q - 2] (that word and the next) it gives lane r the
// terms of y[k0 - 2q - 2] and y[k0 - 2q - 1], the outputs before the block
// (coefficients past a[m] are zero, so the pad's words meet zeros). Then each
// output in turn is finished from lane r and taken from the lanes after it,
// by inner[8 - r + l] = a[l - r] (zero for l <= r). Returns how many outputs
// are done; the caller goes on from there.
template <int kPairs, bool kCheckEach>
LARK_AVX2 int synthesis_blocks(const __m256i* pairs, const Word* inner, Word a0, std::int64_t y_limit, const Word* x,
                               Word* out, int n) {
  const __m256i a0v = _mm256_set1_epi32(a0);
  __m256i outside = _mm256_setzero_si256();
  int k0 = 0;
  for (; k0 + 8 <= n; k0 += 8) {
    __m256i past = _mm256_setzero_si256();
    for (int q = 0; q < kPairs; ++q) {
      const __m256i y2 = _mm256_broadcastd_epi32(_mm_loadu_si32(out + k0 - 2 * q - 2));
      past = _mm256_add_epi32(past, _mm256_madd_epi16(y2, pairs[q]));
    }
    __m256i v = _mm256_sub_epi32(_mm256_mullo_epi32(_mm256_cvtepi16_epi32(load8(x + k0)), a0v), past);
    for (int r = 0; r < 8; ++r) {
      const __m256i y = synthesis_words(_mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(r)));
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(y, _mm256_cvtepi16_epi32(load8(inner + 8 - r))));
    }
    const __m256i y = synthesis_words(v);
    __m256i saturated = _mm256_or_si256(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(kSynthesisHigh)),
                                        _mm256_cmpgt_epi32(_mm256_set1_epi32(kSynthesisLow), v));
    // From the first output above the limit on (that one included, even as
    // the block's last), the chains need not be exact: the caller goes on.
    unsigned above = 0;
    if constexpr (kCheckEach) {
      above = static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_abs_epi32(y), _mm256_set1_epi32(static_cast<int>(y_limit))))));
      if (above != 0) {
        const __m256i kept = _mm256_cmpgt_epi32(_mm256_set1_epi32(__builtin_ctz(above) + 1),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        saturated = _mm256_and_si256(saturated, kept);
      }
    }
    outside = _mm256_or_si256(outside, saturated);
    const __m256i packed = _mm256_packs_epi32(y, y);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k0), _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
    if (above != 0) {
      k0 += __builtin_ctz(above) + 1;
      break;
    }
  }
  if (_mm256_testz_si256(outside, outside) == 0) overflow_flag = 1;
  return k0;
}

template <int kPairs>
LARK_AVX2 int synthesis_blocks(const __m256i* pairs, const Word* inner, Word a0, std::int64_t y_limit, const Word* x,
                               Word* out, int n) {
  if (y_limit > kWordMax) return synthesis_blocks<kPairs, false>(pairs, inner, a0, y_limit, x, out, n);
  return synthesis_blocks<kPairs, true>(pairs, inner, a0, y_limit, x, out, n);
}

// Sum of |v[i]| over v[0 .. count - 1] (count <= 48), v readable and zero from
// count up to the next multiple of 16.
LARK_AVX2 std::int32_t padded_magnitude_sum(const Word* v, int count) {
  // |-32768| is 0x8000: the magnitudes widened as unsigned words.
  __m256i sum = _mm256_setzero_si256();
  for (int i = 0; i < count; i += 16) {
    const __m256i c = _mm256_abs_epi16(load16(v + i));
    sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(c)),
                                                 _mm256_cvtepu16_epi32(_mm256_extracti128_si256(c, 1))));
  }
  return horizontal_sum(sum);
}

// synthesis_output_limit from the vector unit: the coefficients a[1..m] in
// padded[1..m] (zeros from m + 1 to 48), the past outputs out[-m..-1] among the
// readable out[-40..-1].
LARK_AVX2 std::int64_t synthesis_output_limit_avx2(int m, const Word* padded, Word a0, const Word* x, const Word* out,
                                                   int n) {
  const std::int64_t budget = kExactChainLimit - std::int64_t{largest_magnitude_avx2(x, n)} * magnitude(a0);
  if (budget < 0) return -1;
  const std::int64_t rest = padded_magnitude_sum(padded, m + 1);
  const std::int64_t y_limit = rest == 0 ? std::int64_t{kWordMax} + 1 : budget / rest;
  // The words out[-m..-1] from the last 40, the others masked off.
  const __m256i iota = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i largest = _mm256_setzero_si256();
  for (int start = -16; start >= -m - 15 && start >= -48; start -= 16) {
    // Words start .. start + 15, of which those at -m or later count.
    const __m256i words = start >= -40 ? load16(out + start) : _mm256_zextsi128_si256(load8(out - 40));
    const int first = start >= -40 ? start : -40;
    const __m256i counted = _mm256_cmpgt_epi16(iota, _mm256_set1_epi16(static_cast<Word>(-m - first - 1)));
    largest = _mm256_max_epu16(largest, _mm256_and_si256(_mm256_abs_epi16(words), counted));
  }
  return largest_lane(largest) > y_limit ? -1 : y_limit;
}

LARK_AVX2 void synthesis_avx2(int m, const Word* a, const Word* x, Word* out, int n) {
  if (n < 8 || m < 1 || m > kMaxOrder) return synthesis_by_sample(m, a, x, out, n);
  // a[1..m] after eight zeros and before zeros, once with a[0] (for the pairs)
  // and once with a zero in its place (for the outputs inside the block).
  alignas(32) Word padded[8 + kMaxOrder + 24] = {};
  alignas(32) Word inner[16] = {};
  for (int i = 1; i <= m; ++i) padded[8 + i] = a[i];
  const std::int64_t y_limit = synthesis_output_limit_avx2(m, padded + 8, a[0], x, out, n);
  if (y_limit < 0) return synthesis_chain(m, a, x, out, n);
  for (int i = 1; i <= m && i < 8; ++i) inner[8 + i] = a[i];
  const int pair_count = (m + 1) / 2;
  __m256i pairs[(kMaxOrder + 1) / 2];
  for (int q = 0; q < pair_count; ++q) {
    const __m128i low = load8(padded + 8 + 2 * q + 2);
    const __m128i high = load8(padded + 8 + 2 * q + 1);
    pairs[q] = _mm256_set_m128i(_mm_unpackhi_epi16(low, high), _mm_unpacklo_epi16(low, high));
  }
  int done = 0;
  switch (pair_count) {
#define LARK_SYNTHESIS_PAIRS(p) \
  case p: done = synthesis_blocks<p>(pairs, inner, a[0], y_limit, x, out, n); break;
    LARK_SYNTHESIS_PAIRS(1) LARK_SYNTHESIS_PAIRS(2) LARK_SYNTHESIS_PAIRS(3) LARK_SYNTHESIS_PAIRS(4)
    LARK_SYNTHESIS_PAIRS(5) LARK_SYNTHESIS_PAIRS(6) LARK_SYNTHESIS_PAIRS(7) LARK_SYNTHESIS_PAIRS(8)
    LARK_SYNTHESIS_PAIRS(9) LARK_SYNTHESIS_PAIRS(10) LARK_SYNTHESIS_PAIRS(11) LARK_SYNTHESIS_PAIRS(12)
    LARK_SYNTHESIS_PAIRS(13) LARK_SYNTHESIS_PAIRS(14) LARK_SYNTHESIS_PAIRS(15) LARK_SYNTHESIS_PAIRS(16)
    LARK_SYNTHESIS_PAIRS(17) LARK_SYNTHESIS_PAIRS(18) LARK_SYNTHESIS_PAIRS(19) LARK_SYNTHESIS_PAIRS(20)
#undef LARK_SYNTHESIS_PAIRS
    default: break;
  }
  // The rest (a part block, or all after an output above the limit) sample by
  // sample, which states its own bound from where it starts.
  if (done < n) synthesis_by_sample(m, a, x + done, out + done, n - done);
}

// Outputs i .. i + 15 of an exact filter with an even number of taps, from pairs
// of taps: the words x[i - 2q + r] and x[i - 2q - 1 + r] interleaved meet the
// taps 2q and 2q + 1 in one vpmaddwd. Each output is round16(shl32(2 s, kShift))
// of its plain sum s. Returns false, storing nothing, when that would saturate
// for one of them (left to the operators).
template <int kShift>
LARK_AVX2 bool filter16(const __m256i* pairs, int pair_count, const Word* x, Word* out) {
  __m256i lo = _mm256_setzero_si256();  // outputs 0..3 and 8..11
  __m256i hi = _mm256_setzero_si256();  // outputs 4..7 and 12..15
  for (int q = 0; q < pair_count; ++q) {
    const __m256i a = load16(x - 2 * q);
    const __m256i b = load16(x - 2 * q - 1);
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairs[q]));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairs[q]));
  }
  // s 2^(kShift + 1) + 32768 must stay within the long range.
  const __m256i top = _mm256_set1_epi32((kLongMax - 32768) >> (kShift + 1));
  const __m256i bottom = _mm256_set1_epi32(kLongMin >> (kShift + 1));
  const __m256i out_of_range = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(lo, top), _mm256_cmpgt_epi32(hi, top)),
      _mm256_or_si256(_mm256_cmpgt_epi32(bottom, lo), _mm256_cmpgt_epi32(bottom, hi)));
  if (_mm256_movemask_epi8(out_of_range) != 0) return false;
  const __m256i half = _mm256_set1_epi32(32768);
  const __m256i rlo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(lo, kShift + 1), half), 16);
  const __m256i rhi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi, kShift + 1), half), 16);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packs_epi32(rlo, rhi));
  return true;
}

// Pairs of taps t[0..taps-1] (a zero after an odd count) for filter16.
LARK_AVX2 int tap_pairs(const Word* t, int taps, __m256i* pairs) {
  const int pair_count = (taps + 1) / 2;
  for (int q = 0; q < pair_count; ++q) {
    const auto low = static_cast<std::uint16_t>(t[2 * q]);
    const auto high = static_cast<std::uint16_t>(2 * q + 1 < taps ? t[2 * q + 1] : 0);
    pairs[q] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(low) | (std::uint32_t{high} << 16)));
  }
  return pair_count;
}

// filter16 over outputs 0..n-1 (n >= 16): whole blocks, the last one ending at n
// (recomputing some outputs of the block before it, to the same words). False
// when a block had to be left to the operators.
template <int kShift>
LARK_AVX2 bool filter_blocks(const __m256i* pairs, int pair_count, const Word* x, Word* out, int n) {
  for (int start = 0; start < n; start += 16) {
    const int at = start + 16 <= n ? start : n - 16;
    if (!filter16<kShift>(pairs, pair_count, x + at, out + at)) return false;
  }
  return true;
}

// The plain sums of residual outputs k0 .. k0 + 7 from the words x[k0 + d],
// d = d0 .. 7 (d0 = -m, or -m - 1 to make whole pairs): pair q, the 32 bits at
// x[k0 + d0 + 2q], meets pairs[q] = (a[r - d], a[r - d - 1]) in lane r for
// d = d0 + 2q (zero outside a[0..m]), one vpmaddwd for eight outputs.
template <int kPairs>
LARK_AVX2 inline __m256i residual_sums(const __m256i* pairs, const Word* first) {
  __m256i acc = _mm256_madd_epi16(_mm256_broadcastd_epi32(_mm_loadu_si32(first)), pairs[0]);
#pragma GCC unroll 24
  for (int q = 1; q < kPairs; ++q) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_broadcastd_epi32(_mm_loadu_si32(first + 2 * q)), pairs[q]));
  }
  return acc;
}

// Outputs in blocks of eight, the last block ending at n (recomputing some
// outputs of the one before to the same words), for n >= 8 and an exact chain;
// x (the caller's copy) is readable from x[-m - 1]. Each output is finished as
// a synthesis word is (synthesis_words), its rounding saturating where the sum
// leaves kSynthesisLow .. kSynthesisHigh.
template <int kPairs>
LARK_AVX2 void residual_blocks_of(const __m256i* pairs, int d0, const Word* x, Word* y, int n) {
  __m256i outside = _mm256_setzero_si256();
  for (int start = 0; start < n; start += 8) {
    const int k0 = start + 8 <= n ? start : n - 8;
    const __m256i v = residual_sums<kPairs>(pairs, x + k0 + d0);
    outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(kSynthesisHigh)),
                                                       _mm256_cmpgt_epi32(_mm256_set1_epi32(kSynthesisLow), v)));
    const __m256i w = synthesis_words(v);
    const __m256i packed = _mm256_packs_epi32(w, w);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k0), _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  }
  if (_mm256_testz_si256(outside, outside) == 0) overflow_flag = 1;
}

// Copies count >= 16 words by vectors of 16 (the last one overlapping the one
// before) and returns their largest magnitude.
LARK_AVX2 std::int32_t copy_with_largest_magnitude(const Word* src, Word* dst, int count) {
  __m256i largest = _mm256_setzero_si256();
  for (int i = 0; i < count; i += 16) {
    const int at = i + 16 <= count ? i : count - 16;
    const __m256i v = load16(src + at);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v);
    largest = _mm256_max_epu16(largest, _mm256_abs_epi16(v));
  }
  return largest_lane(largest);
}

LARK_AVX2 void residual_avx2(int m, const Word* a, const Word* x, Word* y, int n) {
  if (n < 1 || n > kMaxBlock || m > kMaxOrder) return residual_chain(m, a, x, y, n);
  // A local copy of x[-m..n-1] after zeros: the pairs of words may read one
  // word before x[-m], and per-sample windows of 8 up to 7.
  alignas(32) Word xs[8 + kMaxOrder + kMaxBlock];
  Word* const xk = xs + 8 + kMaxOrder;
  zero_vec(xk - m - 8, 8);
  if (n < 8 || m + n < 16) {
    if (!fits_exact_chain(std::int64_t{sum_of_magnitudes_avx2(a, m + 1)} * largest_magnitude_avx2(x - m, m + n))) {
      return residual_chain(m, a, x, y, n);
    }
    copy_vec(x - m, xk - m, m + n);
    // rc[j] = a[p - 1 - j] for j >= p - 1 - m, else 0, p the padded length of
    // a[0..m]: window x[k - p + 1 .. k] times rc is the sum of a[i] x[k - i].
    const int p = padded_order(m + 1);
    alignas(32) Word rc[kMaxOrder + 8] = {};
    for (int j = p - 1 - m; j < p; ++j) rc[j] = a[p - 1 - j];
    for (int k = 0; k < n; ++k) y[k] = round16(shl32(2 * dot8(rc, xk + k - p + 1, p), 3));
    return;
  }
  // a[0..m] after eight zeros and before zeros.
  alignas(32) Word padded[8 + kMaxOrder + 1 + 16] = {};
  Word* const a0 = padded + 8;
  copy_vec(a, a0, m + 1);
  const std::int32_t largest = copy_with_largest_magnitude(x - m, xk - m, m + n);
  if (!fits_exact_chain(std::int64_t{padded_magnitude_sum(a0, m + 1)} * largest)) return residual_chain(m, a, x, y, n);
  const int d0 = -m - (m & 1);
  const int pair_count = (8 - d0) / 2;
  __m256i pairs[(kMaxOrder + 9) / 2];
  for (int q = 0; q < pair_count; ++q) {
    const int d = d0 + 2 * q;
    const __m128i low = load8(a0 - d);
    const __m128i high = load8(a0 - d - 1);
    pairs[q] = _mm256_set_m128i(_mm_unpackhi_epi16(low, high), _mm_unpacklo_epi16(low, high));
  }
  switch (pair_count) {
#define LARK_RESIDUAL_PAIRS(p) \
  case p: return residual_blocks_of<p>(pairs, d0, xk, y, n);
    LARK_RESIDUAL_PAIRS(4) LARK_RESIDUAL_PAIRS(5) LARK_RESIDUAL_PAIRS(6) LARK_RESIDUAL_PAIRS(7)
    LARK_RESIDUAL_PAIRS(8) LARK_RESIDUAL_PAIRS(9) LARK_RESIDUAL_PAIRS(10) LARK_RESIDUAL_PAIRS(11)
    LARK_RESIDUAL_PAIRS(12) LARK_RESIDUAL_PAIRS(13) LARK_RESIDUAL_PAIRS(14) LARK_RESIDUAL_PAIRS(15)
    LARK_RESIDUAL_PAIRS(16) LARK_RESIDUAL_PAIRS(17) LARK_RESIDUAL_PAIRS(18) LARK_RESIDUAL_PAIRS(19)
    LARK_RESIDUAL_PAIRS(20) LARK_RESIDUAL_PAIRS(21) LARK_RESIDUAL_PAIRS(22) LARK_RESIDUAL_PAIRS(23)
    LARK_RESIDUAL_PAIRS(24)
#undef LARK_RESIDUAL_PAIRS
    default: return;  // pair_count is 4 .. 24 for orders 0 .. 40
  }
}

// Outputs 8 b .. 8 b + 7 of a convolution, b < kBlocks, from the input pairs
// (x[2 p], x[2 p + 1]) as 32-bit words and pairs[t] = (h[t], h[t - 1]), with
// pairs[-8 .. -1] zero: output k gains x[2p] h[k - 2p] + x[2p + 1] h[k - 2p - 1]
// from pair p, one vpmaddwd for eight outputs; pairs past an output meet zeros.
template <int kBlocks>
LARK_AVX2 void convolution_sums(const std::int32_t* x_pairs, const std::int32_t* pairs, __m256i* sums) {
#pragma GCC unroll 10
  for (int b = 0; b < kBlocks; ++b) {
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 40
    for (int p = 0; p < 4 * b + 4; ++p) {
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_set1_epi32(x_pairs[p]), load8i(pairs + 8 * b - 2 * p)));
    }
    sums[b] = acc;
  }
}

LARK_AVX2 void convolve_avx2(const Word* x, const Word* h, Word* y, int n) {
  if (n < 1 || n > kMaxBlock) return convolve_chain(x, h, y, n);
  // Zeros past n: the words the pairs and the last block read beyond the input.
  alignas(32) Word xz[kMaxBlock + 16] = {};
  alignas(32) Word hz[kMaxBlock + 16] = {};
  copy_vec(x, xz, n);
  copy_vec(h, hz + 1, n);  // hz[t + 1] = h[t], hz[0] = h[-1] = 0
  if (!fits_exact_chain(std::int64_t{largest_magnitude_avx2(xz, n)} * sum_of_magnitudes_avx2(hz + 1, n))) {
    return convolve_chain(x, h, y, n);
  }
  alignas(32) std::int32_t pair_words[8 + kMaxBlock] = {};
  std::int32_t* const pairs = pair_words + 8;
  for (int t = 0; t < n; t += 8) {
    // (h[t + i], h[t + i - 1]) for i < 8: the words of h interleaved with those before them.
    const __m128i cur = load8(hz + 1 + t);
    const __m128i prev = load8(hz + t);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + t),
                        _mm256_set_m128i(_mm_unpackhi_epi16(cur, prev), _mm_unpacklo_epi16(cur, prev)));
  }
  // The input as pairs of words in 32-bit lanes (stored by vector, which may alias).
  alignas(32) std::int32_t x_pairs[(kMaxBlock + 16) / 2];
  for (int i = 0; i < n; i += 16) _mm256_store_si256(reinterpret_cast<__m256i*>(x_pairs + i / 2), load16(xz + i));
  __m256i sums[kMaxBlock / 8];
  const int blocks = (n + 7) / 8;
  switch (blocks) {
    case 1: convolution_sums<1>(x_pairs, pairs, sums); break;
    case 2: convolution_sums<2>(x_pairs, pairs, sums); break;
    case 3: convolution_sums<3>(x_pairs, pairs, sums); break;
    case 4: convolution_sums<4>(x_pairs, pairs, sums); break;
    case 5: convolution_sums<5>(x_pairs, pairs, sums); break;
    case 6: convolution_sums<6>(x_pairs, pairs, sums); break;
    case 7: convolution_sums<7>(x_pairs, pairs, sums); break;
    case 8: convolution_sums<8>(x_pairs, pairs, sums); break;
    case 9: convolution_sums<9>(x_pairs, pairs, sums); break;
    default: convolution_sums<10>(x_pairs, pairs, sums); break;
  }
  // hi16(shl32(2 s, 3)) is s >> 12 clamped to a word (shl32 saturates exactly
  // where that leaves the word range, and sets the flag).
  alignas(32) Word out[kMaxBlock];
  __m256i outside = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(kWordMax);
  const __m256i bottom = _mm256_set1_epi32(kWordMin);
  // The last block's lanes from n on hold sums that are no output.
  const __m256i last_lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8 * (blocks - 1)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int b = 0; b < blocks; ++b) {
    const __m256i v = _mm256_srai_epi32(sums[b], 12);
    __m256i out_of_range = _mm256_or_si256(_mm256_cmpgt_epi32(v, top), _mm256_cmpgt_epi32(bottom, v));
    if (b == blocks - 1) out_of_range = _mm256_and_si256(out_of_range, last_lanes);
    outside = _mm256_or_si256(outside, out_of_range);
    const __m256i packed = _mm256_packs_epi32(v, v);  // words 0..3 and 8..11: outputs 0..3, 4..7
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * b),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  }
  if (_mm256_testz_si256(outside, outside) == 0) overflow_flag = 1;
  copy_vec(out, y, n);
}

LARK_AVX2 inline __m256i widen8(const Word* p) { return _mm256_cvtepi16_epi32(load8(p)); }

LARK_AVX2 Long dot_bounded_avx2(const Word* a, const Word* b, int n) {
  const int vector_part = n & ~7;
  std::int32_t s = dot8(a, b, vector_part);
  for (int i = vector_part; i < n; ++i) s += std::int32_t{a[i]} * b[i];
  return 2 * s;
}

LARK_AVX2 void fir_avx2(const Word* t, int taps, const Word* x, Word* out, int n) {
  if (!fits_exact_chain(sum_of_magnitudes(t, taps) * largest_magnitude_avx2(x - (taps - 1), n + taps - 1))) {
    return fir_chain(t, taps, x, out, n);
  }
  // An odd count would read one word before x[1 - taps]: those run plainly.
  if (taps % 2 == 0 && n >= 16) {
    __m256i pairs[8];
    const int pair_count = tap_pairs(t, taps, pairs);
    if (filter_blocks<0>(pairs, pair_count, x, out, n)) return;
  }
  for (int i = 0; i < n; ++i) {
    std::int32_t s = 0;
    for (int k = 0; k < taps; ++k) s += std::int32_t{t[k]} * x[i - k];
    out[i] = round16(2 * s);
  }
}

// The largest output magnitude that keeps lag_interpolation's bound, as
// lag_interpolation_read_limit, with the words read found 16 at a time.
LARK_AVX2 std::int64_t lag_interpolation_limit_avx2(const Word* p, const Word* left, const Word* right, int n) {
  std::int64_t tap_sum = 0;
  for (int i = 0; i < 10; ++i) tap_sum += magnitude(left[3 * i]) + magnitude(right[3 * i]);
  if (tap_sum == 0) return std::int64_t{kWordMax} + 1;
  const std::int64_t limit = kExactChainLimit / tap_sum;
  return largest_magnitude_avx2(p - 9, n + 19) > limit ? -1 : limit;
}

// lag_interpolation 16 outputs at a time, for a lag at which a block reads only
// words before its first output (p + 25 < exc): the filter of taps t[k] = c[19 - k]
// on x = p + 10. Blocks run while each one's outputs stay within the read limit
// (later blocks read them); returns how many outputs are done, the rest being
// left to the operators (a block whose rounding would saturate stores nothing).
LARK_AVX2 int lag_interpolation_blocks(Word* exc, const Word* p, const Word* c, std::int64_t read_limit, int n) {
  Word t[20];
  for (int k = 0; k < 20; ++k) t[k] = c[19 - k];
  __m256i pairs[10];
  const int pair_count = tap_pairs(t, 20, pairs);
  for (int start = 0; start < n; start += 16) {
    const int at = start + 16 <= n ? start : n - 16;
    if (!filter16<0>(pairs, pair_count, p + 10 + at, exc + at)) return at;
    if (largest_lane(_mm256_abs_epi16(load16(exc + at))) > read_limit) return at + 16;
  }
  return n;
}

LARK_AVX2 void lag_interpolation_avx2(Word* exc, const Word* p, const Word* left, const Word* right, int n) {
  // c[w] weighs the window word p[j - 9 + w]: left taps for w <= 9, right taps
  // for 10 <= w <= 19, zeros for the four words after them the vectors also read.
  alignas(32) Word c[24] = {};
  for (int i = 0; i < 10; ++i) {
    c[9 - i] = left[3 * i];
    c[10 + i] = right[3 * i];
  }
  const std::int64_t read_limit = lag_interpolation_limit_avx2(p, left, right, n);
  int j = 0;
  if (read_limit >= 0 && n >= 16 && p + 25 < exc) {
    j = lag_interpolation_blocks(exc, p, c, read_limit, n);
  } else {
    const __m256i c_lo = load16(c);
    const __m128i c_hi = load8(c + 16);
    while (j < n && read_limit >= 0) {
      const Word* w = p + j - 9;
      const __m256i acc = _mm256_add_epi32(_mm256_madd_epi16(load16(w), c_lo),
                                           _mm256_zextsi128_si256(_mm_madd_epi16(load8(w + 16), c_hi)));
      exc[j] = round16(2 * horizontal_sum(acc));
      if (magnitude(exc[j++]) > read_limit) break;
    }
  }
  lag_interpolation_chain(exc + j, p + j, left, right, n - j);
}

// The low words of v's 32-bit lanes, sign-extended.
LARK_AVX2 inline __m256i low_words(__m256i v) { return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16); }

LARK_AVX2 void signed_gather_avx2(const Word* source, const std::int32_t* index, const Word* sign, int sign_count,
                                  const std::int32_t* first, const std::int32_t* second, Word* out, int count) {
  // The signs widened, so that their gathers read only their own words.
  constexpr int kMaxSigns = 64;
  if (sign_count > kMaxSigns) {
    for (int e = 0; e < count; ++e) {
      out[e] = static_cast<Word>((std::int32_t{source[index[e]]} * sign_product(sign[first[e]], sign[second[e]])) >> 15);
    }
    if (count > 0) overflow_flag = 0;
    return;
  }
  alignas(32) int signs[kMaxSigns];
  for (int i = 0; i < sign_count; ++i) signs[i] = sign[i];
  // Each gather of a correlation reads the 32 bits at its word's address (the
  // caller keeps the word after the table readable): the word is the low half.
  const auto* base = reinterpret_cast<const int*>(source);
  const __m256i top = _mm256_set1_epi32(kWordMax);
  int e = 0;
  for (; e + 8 <= count; e += 8) {
    const __m256i element = low_words(_mm256_i32gather_epi32(base, load8i(index + e), 2));
    const __m256i sa = _mm256_i32gather_epi32(signs, load8i(first + e), 4);
    const __m256i sb = _mm256_i32gather_epi32(signs, load8i(second + e), 4);
    const __m256i product = _mm256_min_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(sa, sb), 15), top);
    const __m256i r = _mm256_srai_epi32(_mm256_mullo_epi32(element, product), 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e),
                     _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
  }
  for (; e < count; ++e) {
    out[e] = static_cast<Word>((std::int32_t{source[index[e]]} * sign_product(sign[first[e]], sign[second[e]])) >> 15);
  }
  if (count > 0) overflow_flag = 0;  // as the chain's outer mul16 leaves it
}

LARK_AVX2 std::int64_t energy_avx2(const Word* v, int n) {
  // Each vpmaddwd lane, the sum of two squares, is at most 2^31: exact as an
  // unsigned word of 32 bits, widened to 64 bits before it is added up.
  __m256i acc = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = load16(v + i);
    const __m256i sq = _mm256_madd_epi16(x, x);
    acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sq)));
    acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sq, 1)));
  }
  __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
  std::int64_t e = _mm_cvtsi128_si64(h);
  for (; i < n; ++i) e += std::int32_t{v[i]} * v[i];
  return e;
}

LARK_AVX2 bool shift_in_avx2(std::int32_t f, const Word* h, Word* w, int n) {
  if (n < 2 || n > kMaxBlock) return plain::shift_in(f, h, w, n);
  alignas(32) Word old[kMaxBlock + 16] = {};
  for (int j = 0; j < n - 1; ++j) old[j] = w[j];
  const std::int32_t first = ((f * h[1]) >> 16) + old[0];
  const __m256i vf = _mm256_set1_epi32(f);
  // Eight outputs j .. j + 7 at a time from h[j ..] and old[j - 1 ..]; packing
  // to words with signed saturation is the clamp.
  int j = 1;
  for (; j + 8 <= n; j += 8) {
    const __m256i p = _mm256_srai_epi32(_mm256_mullo_epi32(vf, widen8(h + j)), 16);
    const __m256i v = _mm256_add_epi32(p, widen8(old + j - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + j),
                     _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  for (; j < n; ++j) w[j] = static_cast<Word>(clamp_to_word(((f * h[j]) >> 16) + old[j - 1]));
  return first != clamp_to_word(first);
}

LARK_AVX2 void tilt_compensation_avx2(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n) {
  if (!tilt_compensation_fits(b2, d, k, a)) return tilt_compensation_chain(r, b2, d, k, a, out, n);
  const __m256i twice_b2 = _mm256_set1_epi32(2 * b2);
  const __m256i twice_d = _mm256_set1_epi32(2 * d);
  const __m256i vk = _mm256_set1_epi32(k);
  const __m256i half = _mm256_set1_epi32(16384);
  const __m128i count = _mm_cvtsi32_si128(a);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i acc = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_slli_epi32(widen8(r + i), 15), _mm256_mullo_epi32(twice_b2, widen8(r + i - 1))), half);
    const __m256i y = low_words(_mm256_srai_epi32(acc, 15));
    const __m256i v = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y, twice_d), vk), count);
    // Packing with signed saturation is sat16's clamp.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  for (; i < n; ++i) out[i] = tilt_compensated(r[i], r[i - 1], b2, d, k, a);
  if (n > 0) overflow_flag = tilt_flag(r[n - 1], r[n - 2], b2, d, k, a);
}

LARK_AVX2 std::int32_t dpf_dot_avx2(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo, int n) {
  __m256i acc = _mm256_setzero_si256();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i ah = widen8(a_hi + j);
    const __m256i bh = widen8(b_hi + j);
    const __m256i cross = _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(ah, widen8(b_lo + j)), 15),
                                           _mm256_srai_epi32(_mm256_mullo_epi32(widen8(a_lo + j), bh), 15));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_mullo_epi32(ah, bh), cross));
  }
  return horizontal_sum(acc) + plain::dpf_dot(a_hi + j, a_lo + j, b_hi + j, b_lo + j, n - j);
}

constexpr KernelTable kAvx2Table = {"avx2",           dot_avx2,      synthesis_avx2,
                                    residual_avx2,    convolve_avx2, avx2::diagonal_sums,
                                    dot_bounded_avx2, fir_avx2,      lag_interpolation_avx2,
                                    signed_gather_avx2, avx2::pulse_search_8k,
                                    avx2::pulse_pair,   energy_avx2,         shift_in_avx2,
                                    avx2::magnitude_sum,  avx2::peak_bits,   avx2::shift_words,
                                    tilt_compensation_avx2, dpf_dot_avx2,
                                    plain::chebyshev, avx2::biquad,
                                    avx2::add_pair, avx2::accumulate, avx2::impulse_correlations,
                                    avx2::add_signed_rows, avx2::pulse_tables_11k,
                                    avx2::pulse_vector_correlations,
                                    avx2::fractional_candidates, avx2::dot_rows,
                                    avx2::filtered_lag_sums, avx2::lagged_dots, avx2::nearest_row,
                                    avx2::nearest_weighted_row, avx2::chebyshev_points, avx2::lsp_roots,
                                    avx2::lsp_to_lp, plain::normalised_lsf, plain::lsp_to_lsf,
                                    avx2::ma_residual, avx2::ma_compose,
                                     levinson_avx2, window_avx2, lagged_dots_from_avx2,
                                     avx2::pulse_signs,
                                    plain::choose_fractional, plain::condition_correlations,
                                    plain::subtract_scaled, avx2::round_shifted,
                                    avx2::backward_correlation, avx2::gain_search, avx2::correlation_from_one,
                                    avx2::combine_excitation,
                                    avx2::scale_response, avx2::target_magnitudes, autocorrelation_bounded_avx2};

}  // namespace

const KernelTable* simd_kernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &kAvx2Table : nullptr;
}

#elif !(defined(LARK_SIMD) && LARK_SIMD && defined(__aarch64__))  // kernels_neon.cpp has AArch64's

const KernelTable* simd_kernels() { return nullptr; }

#endif

}  // namespace lark::kernels
