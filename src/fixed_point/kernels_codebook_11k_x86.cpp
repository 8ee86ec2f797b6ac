// The vector forms of the 11.8 kbit/s pulse-search kernels for x86-64 with AVX2:
// the plain forms of kernels_codebook_11k.cpp, eight or sixteen lanes at a time. Used
// only through the AVX2 table of kernels_x86.cpp, chosen when the CPU has AVX2.
#include "fixed_point/kernels_internal.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#include "fixed_point/kernels_avx2.h"

namespace lark::kernels::avx2 {

namespace {

using avx2_parts::load16;
using avx2_parts::load8;

constexpr int kL = 40;
constexpr int kTracks = 5;
constexpr int kTrackPositions = 8;

LARK_AVX2 inline __m256i load8i(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
LARK_AVX2 inline void store8i(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// Eight lanes of words in range, as eight words.
LARK_AVX2 inline void store_words8(Word* p, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}


// The candidates of two rows that beat the best, bit 8 (row) + b, from their
// (num, den) word pairs, one row per vector: den_best num - num_best den > 0, each
// pair's difference one vpmaddwd lane. It cannot wrap: both products are below
// 2^30 in magnitude, and neither is (-32768)^2 (num >= 0, -num_best <= 1).
LARK_AVX2 inline unsigned beating(__m256i first_row, __m256i second_row, std::int32_t num_best,
                                  std::int32_t den_best) {
  const __m256i weights = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(den_best) |
                                                             (static_cast<std::uint32_t>(-num_best) << 16)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i first = _mm256_cmpgt_epi32(_mm256_madd_epi16(first_row, weights), zero);
  const __m256i second = _mm256_cmpgt_epi32(_mm256_madd_epi16(second_row, weights), zero);
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(first))) |
         (static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(second))) << 8);
}

// The (num, den) pairs of the rows of num and den (row a in the low half, a + 1
// in the high half), one row per vector in the order of b: the quarters are
// reordered so that each row's two quarters meet in the unpacks' halves.
struct RowPairs {
  __m256i first;
  __m256i second;
};
LARK_AVX2 inline RowPairs row_pairs(__m256i num, __m256i den) {
  const __m256i n = _mm256_permute4x64_epi64(num, 0xD8);
  const __m256i d = _mm256_permute4x64_epi64(den, 0xD8);
  return {_mm256_unpacklo_epi16(n, d), _mm256_unpackhi_epi16(n, d)};
}

// Whether the add16 of x and y saturates.
constexpr bool saturates(std::int32_t x, std::int32_t y) { return x + y != clamp_to_word(x + y); }

}  // namespace

LARK_AVX2 int pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                         const Word* adjacent, Word& best_den) {
  // The plain form two rows (sixteen candidates) at a time, in words: adds is
  // the clamped sum; num's square (at most 2^30) shifted by 15 is the high half
  // doubled plus bit 15 of the low half, and only (-32768)^2 passes 32767 (as
  // 0x8000, the largest unsigned word).
  alignas(16) Word cs1[kTrackPositions];
  alignas(16) Word es1[kTrackPositions];
  _mm_store_si128(reinterpret_cast<__m128i*>(cs1), _mm_adds_epi16(_mm_set1_epi16(cs), load8(dx)));
  _mm_store_si128(reinterpret_cast<__m128i*>(es1), _mm_adds_epi16(_mm_set1_epi16(es), load8(ex)));
  const __m256i vdy = _mm256_broadcastsi128_si256(load8(dy));
  const __m256i vey = _mm256_broadcastsi128_si256(load8(ey));
  const __m256i top = _mm256_set1_epi16(kWordMax);
  std::int32_t num_best = -1;
  std::int32_t den_best = 1;
  int chosen = -1;
  alignas(32) Word n16[2 * kTrackPositions];
  alignas(32) Word d16[2 * kTrackPositions];
  for (int a = 0; a < kTrackPositions; a += 2) {
    const __m256i c = _mm256_set_m128i(_mm_set1_epi16(cs1[a + 1]), _mm_set1_epi16(cs1[a]));
    const __m256i e = _mm256_set_m128i(_mm_set1_epi16(es1[a + 1]), _mm_set1_epi16(es1[a]));
    const __m256i cs2 = _mm256_adds_epi16(c, vdy);
    const __m256i square = _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epi16(cs2, cs2), 1),
                                           _mm256_srli_epi16(_mm256_mullo_epi16(cs2, cs2), 15));
    const __m256i num = _mm256_min_epu16(square, top);
    const __m256i den = _mm256_adds_epi16(e, _mm256_adds_epi16(vey, load16(adjacent + kTrackPositions * a)));
    // The first candidate that beats the best replaces it; from there on the
    // first after it that beats the new best, and so on.
    const RowPairs pairs = row_pairs(num, den);
    unsigned mask = beating(pairs.first, pairs.second, num_best, den_best);
    const bool last_rows = a + 2 == kTrackPositions;
    if (mask == 0 && !last_rows) continue;
    _mm256_store_si256(reinterpret_cast<__m256i*>(n16), num);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d16), den);
    // The best the last candidate meets: the final one, unless the last
    // candidate itself replaced it.
    std::int32_t num_met = 0;
    std::int32_t den_met = 0;
    while (mask != 0) {
      const int j = __builtin_ctz(mask);
      num_met = num_best;
      den_met = den_best;
      num_best = n16[j];
      den_best = d16[j];
      chosen = kTrackPositions * a + j;
      mask = beating(pairs.first, pairs.second, num_best, den_best) & (0xFFFEu << j);
    }
    if (last_rows) {
      const bool last_replaced = chosen == kTrackPositions * kTrackPositions - 1;
      overflow_flag = pulse_pair_flag(n16[15], d16[15], last_replaced ? num_met : num_best,
                                      last_replaced ? den_met : den_best);
    }
  }
  best_den = static_cast<Word>(den_best);
  return chosen;
}

LARK_AVX2 bool add_pair(Word* v, const Word* a, const Word* b, int n) {
  if (n <= 0) return false;
  // The flag as the last add16 leaves it, from the words before they change.
  const bool last =
      saturates(v[n - 1], clamp_to_word(std::int32_t{a[n - 1]} + b[n - 1]));
  __m256i differ = _mm256_setzero_si256();
  int i = 0;
  // Saturating and wrapping sums differ exactly where add16 saturates.
  for (; i + 16 <= n; i += 16) {
    const __m256i va = load16(a + i);
    const __m256i vb = load16(b + i);
    const __m256i vv = load16(v + i);
    const __m256i s = _mm256_adds_epi16(va, vb);
    const __m256i r = _mm256_adds_epi16(vv, s);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(s, _mm256_add_epi16(va, vb)));
    differ = _mm256_or_si256(differ, _mm256_xor_si256(r, _mm256_add_epi16(vv, s)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + i), r);
  }
  bool saturated = !_mm256_testz_si256(differ, differ);
  for (; i + 8 <= n; i += 8) {
    const __m128i va = load8(a + i);
    const __m128i vb = load8(b + i);
    const __m128i vv = load8(v + i);
    const __m128i s = _mm_adds_epi16(va, vb);
    const __m128i r = _mm_adds_epi16(vv, s);
    const __m128i d = _mm_or_si128(_mm_xor_si128(s, _mm_add_epi16(va, vb)), _mm_xor_si128(r, _mm_add_epi16(vv, s)));
    saturated = saturated || !_mm_testz_si128(d, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), r);
  }
  if (i < n) saturated = plain::add_pair(v + i, a + i, b + i, n - i) || saturated;
  overflow_flag = last ? 1 : 0;
  return saturated;
}

LARK_AVX2 void accumulate(Word* y, const Word* x, int n, bool subtract) {
  if (n <= 0) return;
  const bool last = saturates(y[n - 1], subtract ? -std::int32_t{x[n - 1]} : x[n - 1]);
  if (n < 8 || n > kMaxBlock) {
    for (int i = 0; i < n; ++i) {
      y[i] = static_cast<Word>(clamp_to_word(subtract ? std::int32_t{y[i]} - x[i] : std::int32_t{y[i]} + x[i]));
    }
  } else {
    // Blocks of eight from the start and one more ending at n, overlapping the
    // one before it: every block is formed from the words as they were before
    // any is stored, so the overlap gets the same words twice.
    __m128i sums[kMaxBlock / 8 + 1];
    const int blocks = (n + 7) / 8;
    for (int k = 0; k < blocks; ++k) {
      const int i = k + 1 < blocks ? 8 * k : n - 8;
      const __m128i vy = load8(y + i);
      const __m128i vx = load8(x + i);
      sums[k] = subtract ? _mm_subs_epi16(vy, vx) : _mm_adds_epi16(vy, vx);
    }
    for (int k = 0; k < blocks; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y + (k + 1 < blocks ? 8 * k : n - 8)), sums[k]);
    }
  }
  overflow_flag = last ? 1 : 0;
}

LARK_AVX2 void impulse_correlations(const Word* h, std::int32_t* c) {
  // The plain form's recursion, a row in five vectors: hr[p] = h[39 - p].
  alignas(32) std::int32_t hr[kL];
  for (int p = 0; p < kL; ++p) hr[p] = h[kL - 1 - p];
  const __m256i zero = _mm256_setzero_si256();
  for (int k = 0; k < kCorrelationStride; k += 8) store8i(c + kCorrelationStride * kL + k, zero);
  for (int i = kL - 1; i >= 0; --i) {
    std::int32_t* row = c + kCorrelationStride * i;
    const std::int32_t* below = row + kCorrelationStride;
    const __m256i hi = _mm256_set1_epi32(hr[i]);
    for (int k = 0; k < kL; k += 8) {
      store8i(row + k, _mm256_add_epi32(load8i(below + k + 1), _mm256_mullo_epi32(hi, load8i(hr + k))));
    }
    store8i(row + kL, zero);
  }
}

LARK_AVX2 void add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x,
                               const std::int32_t* row_y, bool negative_y) {
  // vpsignd negates as unsigned integers wrap, -2^31 included.
  const __m256i sx = _mm256_set1_epi32(negative_x ? -1 : 1);
  const __m256i sy = _mm256_set1_epi32(negative_y ? -1 : 1);
  for (int k = 0; k < kL; k += 8) {
    const __m256i terms = _mm256_add_epi32(_mm256_sign_epi32(load8i(row_x + k), sx), _mm256_sign_epi32(load8i(row_y + k), sy));
    store8i(sums + k, _mm256_add_epi32(load8i(sums + k), terms));
  }
}

LARK_AVX2 void pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal,
                                Word* adjacent) {
  static_cast<void>(hp);
  // The plain form's words, eight at a time: hi16 of the chain's value is its
  // arithmetic shift by 16; mul16(x, 32767) is x - 1 for x > 0 and x otherwise,
  // mul16(x, -32768) is -x (x > -32768 under the caller's bound).
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i stride5 = _mm256_mullo_epi32(lane, _mm256_set1_epi32(kTracks));
  const __m256i zero = _mm256_setzero_si256();
  __m256i negative[kTracks];  // per track, lanes b: whether position 5b + t is negative
  for (int t = 0; t < kTracks; ++t) {
    alignas(32) std::int32_t s[kTrackPositions];
    for (int b = 0; b < kTrackPositions; ++b) s[b] = sign[kTracks * b + t] > 0 ? 0 : -1;
    negative[t] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i index = _mm256_mullo_epi32(_mm256_add_epi32(stride5, _mm256_set1_epi32(t)),
                                             _mm256_set1_epi32(kCorrelationStride + 1));
    const __m256i rr = _mm256_add_epi32(_mm256_set1_epi32(65536), _mm256_slli_epi32(_mm256_i32gather_epi32(c, index, 4), 1));
    store_words8(diagonal + kTrackPositions * t, _mm256_srai_epi32(rr, 17));
  }
  for (int t = 0; t < kTracks; ++t) {
    const int u = t == kTracks - 1 ? 0 : t + 1;
    const __m256i columns = _mm256_add_epi32(stride5, _mm256_set1_epi32(u));
    for (int a = 0; a < kTrackPositions; ++a) {
      const int p = kTracks * a + t;
      const __m256i entry = _mm256_i32gather_epi32(c + kCorrelationStride * p, columns, 4);
      const __m256i x = _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(32768), _mm256_slli_epi32(entry, 1)), 16);
      const __m256i same_sign = sign[p] > 0 ? _mm256_cmpeq_epi32(negative[u], zero) : negative[u];
      const __m256i equal = _mm256_add_epi32(x, _mm256_cmpgt_epi32(x, zero));
      const __m256i opposite = _mm256_sub_epi32(zero, x);
      store_words8(adjacent + kTrackPositions * (kTrackPositions * t + a), _mm256_blendv_epi8(opposite, equal, same_sign));
    }
  }
  overflow_flag = 0;
}

LARK_AVX2 void pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track,
                                         const Word* sign, const Word* diagonal, Word* cor) {
  if (sums == nullptr) return plain::pulse_vector_correlations(hp, v, sums, track, sign, diagonal, cor);
  const auto at = [track](int a) { return kTracks * a + track; };
  const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kTracks)),
                                         _mm256_set1_epi32(track));
  const __m256i s = _mm256_i32gather_epi32(sums, index, 4);
  const __m256i word_max = _mm256_set1_epi32(kWordMax);
  // round16(2 s) for |s| <= 2^30 - 1 is (s + 2^14) >> 15, saturated at 32767
  // where add32's sum passes the long range.
  const __m256i rounded = _mm256_min_epi32(_mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(16384)), 15), word_max);
  const __m256i sg = _mm256_setr_epi32(sign[at(0)], sign[at(1)], sign[at(2)], sign[at(3)], sign[at(4)], sign[at(5)],
                                       sign[at(6)], sign[at(7)]);
  // mul16: only (-32768)(-32768) saturates, to 32767.
  const __m256i product = _mm256_min_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(rounded, sg), 15), word_max);
  const __m256i total = _mm256_add_epi32(product, _mm256_cvtepi16_epi32(load8(diagonal)));
  store_words8(cor, total);  // packing saturates as add16 does
  // The flag as the last add16 leaves it (each element's add16 sets it afresh).
  overflow_flag = saturates(_mm256_extract_epi32(product, 7), diagonal[kTrackPositions - 1]) ? 1 : 0;
}

LARK_AVX2 void pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position,
                           Long* best_score) {
  // Without a factor -32768 neither mul32 saturates, and kr r + kd d (each below
  // 2^30 in magnitude) fits an int32: s is twice it, clamped to the long range.
  if (kr == kWordMin || kd == kWordMin) return plain::pulse_signs(kr, r, kd, d, sign, best_position, best_score);
  const __m256i vkr = _mm256_set1_epi32(kr);
  const __m256i vkd = _mm256_set1_epi32(kd);
  const __m256i half_max = _mm256_set1_epi32(kLongMax / 2);
  const __m256i half_min = _mm256_set1_epi32(kLongMin / 2);
  const __m256i zero = _mm256_setzero_si256();
  __m256i saturated = zero;
  alignas(32) Long score[kL];
  for (int i = 0; i < kL; i += 8) {
    const __m256i vd = _mm256_cvtepi16_epi32(load8(d + i));
    const __m256i m = _mm256_add_epi32(_mm256_mullo_epi32(vkr, _mm256_cvtepi16_epi32(load8(r + i))), _mm256_mullo_epi32(vkd, vd));
    const __m256i over = _mm256_cmpgt_epi32(m, half_max);
    const __m256i under = _mm256_cmpgt_epi32(half_min, m);
    saturated = _mm256_or_si256(saturated, _mm256_or_si256(over, under));
    const __m256i negative = _mm256_cmpgt_epi32(zero, m);
    // abs32(s): 2|m| where s did not saturate, but kLongMax for s = -2^31 (2|m| =
    // 2^31, the one unsigned value above it), and kLongMax where s saturated.
    const __m256i top = _mm256_set1_epi32(kLongMax);
    const __m256i twice = _mm256_min_epu32(_mm256_slli_epi32(_mm256_abs_epi32(m), 1), top);
    const __m256i magnitude = _mm256_blendv_epi8(twice, top, _mm256_or_si256(over, under));
    _mm256_store_si256(reinterpret_cast<__m256i*>(score + i), magnitude);
    const __m256i signs = _mm256_blendv_epi8(_mm256_set1_epi32(kWordMax), _mm256_set1_epi32(kWordMin), negative);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sign + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(signs), _mm256_extracti128_si256(signs, 1)));
    // neg16: -(-32768) saturates to 32767, as packing does.
    const __m256i flipped = _mm256_blendv_epi8(vd, _mm256_sub_epi32(zero, vd), negative);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(flipped), _mm256_extracti128_si256(flipped, 1)));
  }
  plain::best_of_tracks(score, best_position, best_score);
  if (!_mm256_testz_si256(saturated, saturated)) overflow_flag = 1;
}

LARK_AVX2 void round_shifted(const Long* x, Word shift, Word* y, int n) {
  // Shifts of 0..30 left (saturating where x passes the long range shifted back)
  // and 1..31 right; the rest, and the words after the last block of eight, plainly.
  if (shift < -31 || shift > 30) return plain::round_shifted(x, shift, y, n);
  const __m128i count = _mm_cvtsi32_si128(shift < 0 ? -shift : shift);
  const __m256i high = _mm256_set1_epi32(shift > 0 ? kLongMax >> shift : kLongMax);
  const __m256i low = _mm256_set1_epi32(shift > 0 ? kLongMin >> shift : kLongMin);
  const __m256i long_max = _mm256_set1_epi32(kLongMax);
  const __m256i long_min = _mm256_set1_epi32(kLongMin);
  const __m256i round_limit = _mm256_set1_epi32(kLongMax - 32768);
  __m256i saturated = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    __m256i v = shift < 0 ? _mm256_sra_epi32(vx, count) : _mm256_sll_epi32(vx, count);
    const __m256i over = _mm256_cmpgt_epi32(vx, high);
    const __m256i under = _mm256_cmpgt_epi32(low, vx);
    v = _mm256_blendv_epi8(_mm256_blendv_epi8(v, long_max, over), long_min, under);
    // round16: add32 of 32768 saturates above kLongMax - 32768, to hi16 32767.
    const __m256i rounding_over = _mm256_cmpgt_epi32(v, round_limit);
    const __m256i r = _mm256_blendv_epi8(_mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(32768)), 16),
                                         _mm256_set1_epi32(kWordMax), rounding_over);
    saturated = _mm256_or_si256(saturated, _mm256_or_si256(_mm256_or_si256(over, under), rounding_over));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
  }
  if (!_mm256_testz_si256(saturated, saturated)) overflow_flag = 1;
  if (i < n) plain::round_shifted(x + i, shift, y + i, n - i);
}

}  // namespace lark::kernels::avx2

#endif
