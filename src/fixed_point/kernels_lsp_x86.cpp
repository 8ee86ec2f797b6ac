// The vector forms of the LSP kernels for x86-64 with AVX2: the Chebyshev
// recursion at eight points at a time, and the codebook searches eight rows at a
// time, each row's words gathered in pairs (one 32-bit lane per row), their terms
// summed by vpmaddwd. Built with AVX2 instructions only inside the functions
// marked so, which run only when the CPU has them.
#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_lsp_search.h"

#if LARK_KERNELS_AVX2_LSP

#include <immintrin.h>

namespace lark::kernels::avx2 {

namespace {

// Word offsets of eight consecutive 10-word rows.
LARK_TARGET_AVX2 inline __m256i row_offsets() { return _mm256_setr_epi32(0, 10, 20, 30, 40, 50, 60, 70); }

// Words v[j], v[j + 1] as one 32-bit lane, broadcast; a word outside
// first .. first + 4 is taken as 0.
LARK_TARGET_AVX2 inline __m256i broadcast_pair(const Word* v, int j, int first, int last) {
  const auto word = [&](int i) -> std::uint32_t {
    return i >= first && i <= last ? static_cast<std::uint16_t>(v[i]) : 0u;
  };
  return _mm256_set1_epi32(static_cast<int>(word(j) | (word(j + 1) << 16)));
}

// Each lane's running key, keys[lane] = min(keys + terms, ceiling): the terms
// (as unsigned words of 32 bits, at most 2^31) and the key (at most 2^30) add
// up to less than 2^32.
LARK_TARGET_AVX2 inline __m256i add_clamped(__m256i keys, __m256i terms) {
  return _mm256_min_epu32(_mm256_add_epi32(keys, terms), _mm256_set1_epi32(static_cast<int>(kErrorKeyCeiling)));
}

// The first row with the strictly smallest key: each lane keeps its own first
// smallest (rows lane, lane + 8, ...), and the winner is the lowest row among the
// lanes that hold the smallest key.
struct FirstSmallest {
  __m256i best;
  __m256i best_row;
  __m256i row;

  LARK_TARGET_AVX2 FirstSmallest()
      : best(_mm256_set1_epi32(static_cast<int>(kErrorKeyCeiling))),
        best_row(_mm256_setzero_si256()),
        row(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)) {}

  LARK_TARGET_AVX2 void add(__m256i keys) {
    const __m256i smaller = _mm256_cmpgt_epi32(best, keys);
    best = _mm256_min_epi32(best, keys);
    best_row = _mm256_blendv_epi8(best_row, row, smaller);
    row = _mm256_add_epi32(row, _mm256_set1_epi32(8));
  }

  LARK_TARGET_AVX2 Word winner() const {
    alignas(32) std::int32_t keys[8];
    alignas(32) std::int32_t rows[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(keys), best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(rows), best_row);
    std::int32_t key = keys[0];
    std::int32_t r = rows[0];
    for (int lane = 1; lane < 8; ++lane) {
      if (keys[lane] < key || (keys[lane] == key && rows[lane] < r)) {
        key = keys[lane];
        r = rows[lane];
      }
    }
    // A lane that never saw a row below the ceiling holds row 0: the default.
    return static_cast<Word>(key < kErrorKeyCeiling ? r : 0);
  }
};

}  // namespace

LARK_TARGET_AVX2 Word nearest_row(const Word* t, const Word* rows, int count) {
  if (count % 8 != 0) return plain::nearest_row(t, rows, count);
  __m256i target[5];
  for (int p = 0; p < 5; ++p) target[p] = broadcast_pair(t, 2 * p, 0, 9);
  const __m256i offsets = row_offsets();
  FirstSmallest search;
  for (int r = 0; r < count; r += 8) {
    __m256i keys = _mm256_setzero_si256();
    for (int p = 0; p < 5; ++p) {
      const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(rows + 10 * r + 2 * p), offsets, 2);
      // sub16 of each word, then the sum of the pair's two squares: at most 2^31,
      // exact as an unsigned word of 32 bits.
      const __m256i e = _mm256_subs_epi16(target[p], words);
      keys = add_clamped(keys, _mm256_madd_epi16(e, e));
    }
    search.add(keys);
  }
  if (count > 0) overflow_flag = squared_error_flag(t, rows + 10 * (count - 1));
  return search.winner();
}

LARK_TARGET_AVX2 Word nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first) {
  if (count % 8 != 0 || !positive_weights(w, first)) return plain::nearest_weighted_row(b, w, rows, count, first);
  // Three pairs of words from an even start cover first .. first + 4 within the
  // row; the word outside has weight 0 and so adds 0.
  const int start = first & ~1;
  const int last = first + 4;
  __m256i target[3];
  __m256i weight[3];
  for (int p = 0; p < 3; ++p) {
    target[p] = broadcast_pair(b, start + 2 * p, first, last);
    weight[p] = broadcast_pair(w, start + 2 * p, first, last);
  }
  const __m256i offsets = row_offsets();
  FirstSmallest search;
  for (int r = 0; r < count; r += 8) {
    __m256i keys = _mm256_setzero_si256();
    for (int p = 0; p < 3; ++p) {
      const __m256i words =
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(rows + 10 * r + start + 2 * p), offsets, 2);
      const __m256i e = _mm256_subs_epi16(target[p], words);
      // mul16(w, e) = (w e) >> 15 from the product's high and low halves (it never
      // saturates for w > 0); its product with e is >= 0, a pair at most 2^31 - 2^16.
      const __m256i high = _mm256_mulhi_epi16(weight[p], e);
      const __m256i low = _mm256_mullo_epi16(weight[p], e);
      const __m256i weighted = _mm256_or_si256(_mm256_slli_epi16(high, 1), _mm256_srli_epi16(low, 15));
      keys = add_clamped(keys, _mm256_madd_epi16(weighted, e));
    }
    search.add(keys);
  }
  if (count > 0) overflow_flag = weighted_error_flag(b, w, rows + 10 * (count - 1), first);
  return search.winner();
}

namespace {

// The accumulators of plain::chebyshev in 32-bit lanes. While every accumulator
// stays within chebyshev_step_fits (|s| < 2^29), the next one lies within
// 2^30 + 2^17 + 2^29 + 2^28 < 2^31 and every lane is exact; a lane that leaves the
// bound is marked and computed again by the literal form.
struct ChebyshevLanes {
  __m256i x;

  // times_x(s) / 2 = (s >> 16) x + (((s >> 1) & 0x7fff) x) >> 15.
  LARK_TARGET_AVX2 __m256i half_times_x(__m256i s) const {
    const __m256i high = _mm256_mullo_epi32(_mm256_srai_epi32(s, 16), x);
    const __m256i low = _mm256_and_si256(_mm256_srli_epi32(s, 1), _mm256_set1_epi32(0x7fff));
    return _mm256_add_epi32(high, _mm256_srai_epi32(_mm256_mullo_epi32(low, x), 15));
  }
};

LARK_TARGET_AVX2 inline __m256i outside_step_bound(__m256i s) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(s), _mm256_set1_epi32((1 << 29) - 1));
}

}  // namespace

LARK_TARGET_AVX2 void chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out) {
  // Beyond these the accumulators' first terms may leave 32 bits.
  if (final_shift < 0 || final_shift > 15 || one < -256 || one > 256) {
    return plain::chebyshev_points(x, n, f, one, final_shift, out);
  }
  const __m256i start = _mm256_set1_epi32(std::int32_t{one} << 16);  // even: its split part
  const __m256i four_one = _mm256_set1_epi32(4 * std::int32_t{one});
  __m256i coefficient[6];
  for (int i = 1; i <= 4; ++i) coefficient[i] = _mm256_set1_epi32(8192 * std::int32_t{f[i]});
  coefficient[5] = _mm256_set1_epi32(4096 * std::int32_t{f[5]});
  const __m256i even = _mm256_set1_epi32(~1);
  // The final shift leaves the long range exactly outside these (kLongMin >> s
  // is exact).
  const __m256i upper = _mm256_set1_epi32(kLongMax >> final_shift);
  const __m256i lower = _mm256_set1_epi32(kLongMin >> final_shift);
  const __m128i shift = _mm_cvtsi32_si128(final_shift);
  bool last_exact = true;
  bool last_saturated = false;
  // Blocks of eight; a tail after whole blocks is the last eight points, some of
  // them computed again (to the same words).
  for (int k = 0; k < n; k = k + 8 >= n ? n : (n - k >= 16 ? k + 8 : n - 8)) {
    const int lanes = n - k < 8 ? n - k : 8;
    alignas(16) Word in[8] = {};
    const Word* from = x + k;
    if (lanes < 8) {
      for (int l = 0; l < lanes; ++l) in[l] = x[k + l];
      from = in;
    }
    const ChebyshevLanes c{_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)))};
    __m256i s2 = start;
    __m256i s1 = _mm256_add_epi32(_mm256_mullo_epi32(c.x, four_one), coefficient[1]);
    __m256i inexact = outside_step_bound(s1);
    for (int i = 2; i <= 4; ++i) {
      const __m256i t = _mm256_add_epi32(
          _mm256_sub_epi32(_mm256_slli_epi32(c.half_times_x(s1), 2), _mm256_and_si256(s2, even)), coefficient[i]);
      s2 = s1;
      s1 = t;
      inexact = _mm256_or_si256(inexact, outside_step_bound(s1));
    }
    const __m256i u = _mm256_add_epi32(
        _mm256_sub_epi32(_mm256_slli_epi32(c.half_times_x(s1), 1), _mm256_and_si256(s2, even)), coefficient[5]);
    const __m256i saturates = _mm256_or_si256(_mm256_cmpgt_epi32(u, upper), _mm256_cmpgt_epi32(lower, u));
    const __m256i limit = _mm256_blendv_epi8(_mm256_set1_epi32(kWordMin), _mm256_set1_epi32(kWordMax),
                                             _mm256_cmpgt_epi32(u, _mm256_setzero_si256()));
    const __m256i value = _mm256_blendv_epi8(_mm256_srai_epi32(_mm256_sll_epi32(u, shift), 16), limit, saturates);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
    if (lanes == 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), words);
    } else {
      alignas(16) Word result[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(result), words);
      for (int l = 0; l < lanes; ++l) out[k + l] = result[l];
    }
    const unsigned lane_mask = (1u << lanes) - 1;
    const unsigned redo = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(inexact))) & lane_mask;
    for (unsigned r = redo; r != 0; r &= r - 1) {
      const int l = __builtin_ctz(r);
      out[k + l] = chebyshev_chain(x[k + l], f, one, final_shift);
    }
    last_exact = ((redo >> (lanes - 1)) & 1u) == 0;
    last_saturated = ((static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(saturates))) >> (lanes - 1)) & 1u) != 0;
  }
  // The last point's literal form left the flag where it was computed again;
  // an exact one ends as plain::chebyshev does: set exactly where the final shift
  // saturates.
  if (n > 0 && last_exact) overflow_flag = last_saturated ? 1 : 0;
}

namespace {

// Coefficients 0..7 of the MA prediction in 32-bit lanes: the plain sum of the
// four products of memory and taps, and their magnitudes added up clamped at
// 2^30 (each at most 2^30: the sums stay below 2^32 as unsigned words).
struct PredictionLanes {
  __m256i sum;
  __m256i magnitudes;
};
LARK_TARGET_AVX2 inline __m256i widen(const Word* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
LARK_TARGET_AVX2 PredictionLanes prediction_lanes(const Word* taps, const Word* memory) {
  const __m256i ceiling = _mm256_set1_epi32(1 << 30);
  PredictionLanes lanes{_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int k = 0; k < 4; ++k) {
    const __m256i p = _mm256_mullo_epi32(widen(memory + 10 * k), widen(taps + 10 * k));
    lanes.sum = _mm256_add_epi32(lanes.sum, p);  // exact wherever the bound below holds
    lanes.magnitudes = _mm256_min_epu32(_mm256_add_epi32(lanes.magnitudes, _mm256_abs_epi32(p)), ceiling);
  }
  return lanes;
}

// Lanes outside the bound and coefficients 8 and 9 through the plain form.
template <class Coefficient>
void finish_prediction(unsigned outside, Word* out, bool saturated, Coefficient coefficient) {
  for (unsigned r = outside | 0x300u; r != 0; r &= r - 1) {
    const int i = __builtin_ctz(r);
    out[i] = coefficient(i, saturated);
  }
  if (saturated) overflow_flag = 1;
}

LARK_TARGET_AVX2 inline unsigned lane_bits(__m256i mask) {
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(mask)));
}

LARK_TARGET_AVX2 inline void store_words(Word* out, __m256i v) {
  alignas(16) Word words[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(words),
                  _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  for (int i = 0; i < 8; ++i) out[i] = words[i];
}

}  // namespace

LARK_TARGET_AVX2 void ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory,
                                  const Word* sum_inverse) {
  const PredictionLanes terms = prediction_lanes(taps, memory);
  const __m256i x = widen(lsf);
  // No step of the chain saturates while |lsf| 2^16 + 2 magnitudes <= 2^31 - 1:
  // magnitudes <= (2^31 - 1 - |lsf| 2^16) / 2 (negative for |lsf| = 32768).
  const __m256i limit = _mm256_srai_epi32(
      _mm256_sub_epi32(_mm256_set1_epi32(kLongMax), _mm256_slli_epi32(_mm256_abs_epi32(x), 16)), 1);
  const unsigned outside = lane_bits(_mm256_cmpgt_epi32(terms.magnitudes, limit));
  const __m256i t = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_slli_epi32(x, 16), _mm256_slli_epi32(terms.sum, 1)), 16);
  // shl32(mul32(t, s), 3) is 16 t s: exact for -2^27 <= t s < 2^27, saturated
  // (and setting the flag) outside.
  const __m256i product = _mm256_mullo_epi32(t, widen(sum_inverse));
  const __m256i high = _mm256_cmpgt_epi32(product, _mm256_set1_epi32((1 << 27) - 1));
  const __m256i low = _mm256_cmpgt_epi32(_mm256_set1_epi32(-(1 << 27)), product);
  __m256i result = _mm256_srai_epi32(product, 12);
  result = _mm256_blendv_epi8(result, _mm256_set1_epi32(kWordMax), high);
  result = _mm256_blendv_epi8(result, _mm256_set1_epi32(kWordMin), low);
  store_words(target, result);
  const bool saturated = (lane_bits(_mm256_or_si256(high, low)) & ~outside) != 0;
  finish_prediction(outside, target, saturated, [&](int i, bool& s) {
    return plain::ma_residual_at(i, lsf, taps, memory, sum_inverse, s);
  });
}

LARK_TARGET_AVX2 void ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory,
                                 const Word* sum) {
  const PredictionLanes terms = prediction_lanes(taps, memory);
  const __m256i first = _mm256_mullo_epi32(widen(residual), widen(sum));
  // No step saturates while 2 (|first| + magnitudes) <= 2^31 - 1.
  const __m256i reach = _mm256_add_epi32(_mm256_abs_epi32(first), terms.magnitudes);  // below 2^31 + 2^30 unsigned
  const unsigned outside = lane_bits(_mm256_cmpgt_epi32(_mm256_min_epu32(reach, _mm256_set1_epi32(1 << 30)),
                                                        _mm256_set1_epi32((1 << 30) - 1)));
  const __m256i acc = _mm256_slli_epi32(_mm256_add_epi32(first, terms.sum), 1);
  store_words(lsf, _mm256_srai_epi32(acc, 16));
  finish_prediction(outside, lsf, false, [&](int i, bool& s) {
    return plain::ma_compose_at(i, residual, taps, memory, sum, s);
  });
}

namespace {

// lsp[2 k] and lsp[2 k + 1] in lanes 0 and 1.
LARK_TARGET_AVX2 inline __m128i lsp_pair(const Word* lsp, int k) {
  std::int32_t words = 0;
  __builtin_memcpy(&words, lsp + 2 * k, sizeof words);
  return _mm_cvtepi16_epi32(_mm_cvtsi32_si128(words));
}

}  // namespace

LARK_TARGET_AVX2 void lsp_to_lp(const Word* lsp, Word* a) {
  // plain::lsp_to_lp with both polynomials at once, F1 in lane 0 (from lsp[0],
  // lsp[2], ..) and F2 in lane 1 (lsp[1], lsp[3], ..); lanes 2 and 3 stay 0. Below
  // the plain form's bound (every coefficient below 2^28) each step adds up less
  // than 2^31, so 32-bit lanes are exact; beyond it the plain form decides.
  const __m128i low15 = _mm_set1_epi32(0x7fff);
  __m128i f[6];
  f[0] = _mm_set_epi32(0, 0, 1 << 24, 1 << 24);
  f[1] = _mm_mullo_epi32(lsp_pair(lsp, 0), _mm_set1_epi32(-1024));
  __m128i magnitudes = _mm_abs_epi32(f[1]);
#pragma GCC unroll 4
  for (int i = 2; i <= 5; ++i) {
    const __m128i q = lsp_pair(lsp, i - 1);
    f[i] = f[i - 2];
#pragma GCC unroll 4
    for (int j = i; j >= 2; --j) {
      const __m128i high = _mm_mullo_epi32(_mm_srai_epi32(f[j - 1], 16), q);
      const __m128i low = _mm_srai_epi32(_mm_mullo_epi32(_mm_and_si128(_mm_srli_epi32(f[j - 1], 1), low15), q), 15);
      f[j] = _mm_sub_epi32(_mm_add_epi32(f[j], f[j - 2]), _mm_slli_epi32(_mm_add_epi32(high, low), 2));
      magnitudes = _mm_or_si128(magnitudes, _mm_abs_epi32(f[j]));
    }
    f[1] = _mm_sub_epi32(f[1], _mm_mullo_epi32(q, _mm_set1_epi32(1024)));
    magnitudes = _mm_or_si128(magnitudes, _mm_abs_epi32(f[1]));
  }
  if (!_mm_testz_si128(magnitudes, _mm_set1_epi32(~((1 << 28) - 1)))) return plain::lsp_to_lp(lsp, a);
  // Times (1 + z^-1) for F1 and (1 - z^-1) for F2.
  const __m128i signs = _mm_set_epi32(1, 1, -1, 1);
  a[0] = 4096;
  for (int i = 5; i >= 1; --i) {
    const __m128i g = _mm_add_epi32(f[i], _mm_sign_epi32(f[i - 1], signs));
    const std::int32_t u = _mm_cvtsi128_si32(g);
    const std::int32_t v = _mm_extract_epi32(g, 1);
    a[i] = static_cast<Word>((u + v + 4096) >> 13);
    a[11 - i] = static_cast<Word>((u - v + 4096) >> 13);
  }
  overflow_flag = 0;  // as plain::lsp_to_lp leaves it on this path
}

int lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift, Word* roots,
              int wanted) {
  return lsp_search::precomputed_roots<chebyshev_points>(grid, points, p, q, one, final_shift, roots, wanted);
}

}  // namespace lark::kernels::avx2

#endif
