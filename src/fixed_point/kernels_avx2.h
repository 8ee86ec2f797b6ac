// Small AVX2 pieces shared by the kernels' vector forms (kernels_x86.cpp and the
// kernels_<part>_x86.cpp files). Include only where LARK_SIMD and x86-64 hold; every
// function carries the target attribute, so only its callers need AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "fixed_point/basic_ops.h"

#define LARK_AVX2 __attribute__((target("avx2")))

namespace lark::kernels::avx2_parts {

LARK_AVX2 __attribute__((always_inline)) inline std::int32_t horizontal_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

LARK_AVX2 inline __m256i load16(const Word* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
LARK_AVX2 inline __m128i load8(const Word* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The largest unsigned word among the 16 lanes of m (of abs_epi16 magnitudes the
// exact largest: |-32768| is 0x8000, the largest unsigned word).
LARK_AVX2 inline std::int32_t largest_lane(__m256i m) {
  __m128i h = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  h = _mm_max_epu16(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_max_epu16(h, _mm_shuffle_epi32(h, 0xB1));
  h = _mm_max_epu16(h, _mm_shufflelo_epi16(h, 0xB1));
  return _mm_extract_epi16(h, 0);
}

// Largest |v[i]| over v[0..n-1] (32768 for -32768).
LARK_AVX2 inline std::int32_t largest_magnitude_avx2(const Word* v, int n) {
  __m256i m = _mm256_setzero_si256();
  int i = 0;
  // |-32768| is 0x8000, the largest unsigned word: the unsigned maximum is exact.
  for (; i + 16 <= n; i += 16) m = _mm256_max_epu16(m, _mm256_abs_epi16(load16(v + i)));
  __m128i h = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  if (i + 8 <= n) {
    h = _mm_max_epu16(h, _mm_abs_epi16(load8(v + i)));
    i += 8;
  }
  h = _mm_max_epu16(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_max_epu16(h, _mm_shuffle_epi32(h, 0xB1));
  h = _mm_max_epu16(h, _mm_shufflelo_epi16(h, 0xB1));
  std::int32_t r = _mm_extract_epi16(h, 0);
  for (; i < n; ++i) {
    const std::int32_t a = v[i] < 0 ? -std::int32_t{v[i]} : std::int32_t{v[i]};
    r = a > r ? a : r;
  }
  return r;
}

}  // namespace lark::kernels::avx2_parts
