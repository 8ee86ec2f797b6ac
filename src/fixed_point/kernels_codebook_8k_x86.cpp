// The vector forms of the 8.0 kbit/s fixed-codebook kernels for x86-64 with
// AVX2: the plain forms of kernels_codebook_8k.cpp, eight 32-bit lanes at a time. Only
// the functions marked LARK_AVX2 use AVX2 instructions, and only when the CPU has
// them (kernels_x86.cpp chooses the table).
#include "fixed_point/kernels_internal.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#include <immintrin.h>

namespace lark::kernels::avx2 {
namespace {

#define LARK_AVX2 __attribute__((target("avx2")))

constexpr int kL = kPulseSpan8k;
constexpr int kPositions = kTrackPositions8k;

LARK_AVX2 inline __m256i load_words16(const Word* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
LARK_AVX2 inline __m128i load_words8(const Word* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
LARK_AVX2 inline __m256i load_ints8(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
LARK_AVX2 inline void store_ints8(std::int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Eight words widened to 32-bit lanes.
LARK_AVX2 inline __m256i widen(const Word* p) { return _mm256_cvtepi16_epi32(load_words8(p)); }

// 40 words in three vectors: words 0..15, 16..31 and 32..39.
struct Words40 {
  __m256i a;
  __m256i b;
  __m128i c;
};
LARK_AVX2 inline Words40 load_words40(const Word* p) { return {load_words16(p), load_words16(p + 16), load_words8(p + 32)}; }

// Plain sum of v[i]^2 over 40 words. Each vpmaddwd lane (two squares, at most
// 2^31) is exact as an unsigned 32-bit word and widened before it is added up.
LARK_AVX2 std::int64_t energy40(const Word* v) {
  const Words40 w = load_words40(v);
  const __m256i sa = _mm256_madd_epi16(w.a, w.a);
  const __m256i sb = _mm256_madd_epi16(w.b, w.b);
  const __m128i sc = _mm_madd_epi16(w.c, w.c);
  __m256i acc = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(sa)),
                                 _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sa, 1)));
  acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sb)));
  acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sb, 1)));
  acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(sc));
  __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
  return _mm_cvtsi128_si64(h);
}

// The 32-bit lanes of a and b as 16 words in order (each lane fits a word).
LARK_AVX2 inline __m256i pack_words(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// The sum of each of the eight vectors' lanes, in lane k of the result.
LARK_AVX2 inline __m256i lane_sums(const __m256i* v) {
  const __m256i s01 = _mm256_hadd_epi32(v[0], v[1]);
  const __m256i s23 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i s45 = _mm256_hadd_epi32(v[4], v[5]);
  const __m256i s67 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i s0123 = _mm256_hadd_epi32(s01, s23);  // per half: sums of 0, 1, 2, 3
  const __m256i s4567 = _mm256_hadd_epi32(s45, s67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                          _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

// pulse_search_8k_fits, sixteen words at a time: no sign bit among the magnitudes.
LARK_AVX2 inline bool fits_pulse_search(const Word* d, Word threshold) {
  const Words40 w = load_words40(d);
  const __m256i any = _mm256_or_si256(_mm256_or_si256(w.a, w.b), _mm256_zextsi128_si256(w.c));
  return threshold >= 0 && (static_cast<unsigned>(_mm256_movemask_epi8(any)) & 0xAAAAAAAAu) == 0;
}

// add32 on eight lanes: the sum clamped to the long range, and the lanes clamped.
// A wrapped sum has the sign opposite to both operands'; the clamp takes a's.
LARK_AVX2 inline __m256i saturating_add(__m256i a, __m256i b, __m256i& clamped) {
  const __m256i s = _mm256_add_epi32(a, b);
  clamped = _mm256_srai_epi32(_mm256_and_si256(_mm256_xor_si256(s, a), _mm256_xor_si256(s, b)), 31);
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kLongMax));
  return _mm256_blendv_epi8(s, limit, clamped);
}

// dpf_mul16(hi, lo, n) on eight lanes, exact for |n| <= 32767 (gain_search_fits).
LARK_AVX2 inline __m256i dpf_term(Word hi, Word lo, __m256i n) {
  const __m256i high = _mm256_mullo_epi32(_mm256_set1_epi32(hi), n);
  const __m256i low = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(lo), n), 15);
  return _mm256_slli_epi32(_mm256_add_epi32(high, low), 1);
}

LARK_AVX2 inline __m256i q15_product(__m256i a, __m256i b) { return _mm256_srai_epi32(_mm256_mullo_epi32(a, b), 15); }

}  // namespace

LARK_AVX2 void diagonal_sums(const Word* hs, Word* sums) {
  if (!fits_exact_chain(energy40(hs))) return diagonal_sums_chain(hs, sums);
  // All 40 distances at once, position by position from 39 down: lane delta of
  // r accumulates hs[m] hs[m + delta] (hz is hs widened, then zeros, so that the
  // distances beyond a position add nothing). hi16(2 r) is r >> 15, a word as
  // |2 r| < 2^31.
  alignas(32) std::int32_t hz[2 * kL] = {};
  for (int k = 0; k < kL; k += 8) store_ints8(hz + k, widen(hs + k));
  __m256i r[5] = {};
  for (int m = 0; m < kL; ++m) {
    const __m256i f = _mm256_set1_epi32(hs[m]);
    for (int k = 0; k < 5; ++k) r[k] = _mm256_add_epi32(r[k], _mm256_mullo_epi32(f, load_ints8(hz + m + 8 * k)));
    Word* const row = sums + kL * (kL - 1 - m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row),
                        pack_words(_mm256_srai_epi32(r[0], 15), _mm256_srai_epi32(r[1], 15)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 16),
                        pack_words(_mm256_srai_epi32(r[2], 15), _mm256_srai_epi32(r[3], 15)));
    const __m256i last = _mm256_srai_epi32(r[4], 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 32),
                     _mm_packs_epi32(_mm256_castsi256_si128(last), _mm256_extracti128_si256(last, 1)));
  }
}

LARK_AVX2 PulsePositions4 pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold,
                                          Word& budget) {
  if (!fits_pulse_search(d, threshold)) return pulse_search_8k_chain(d, rr, threshold, budget);
  const __m256i word_max = _mm256_set1_epi32(kWordMax);
  // Track-major magnitudes: dt[t] holds d[5 i + t] in lane i.
  alignas(32) Word dp[kL + 8] = {};
  for (int k = 0; k < kL; k += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(dp + k), load_words8(d + k));
  const __m256i stride = _mm256_setr_epi32(0, 5, 10, 15, 20, 25, 30, 35);
  __m256i dt[5];
  alignas(32) std::int32_t dts[5][kPositions];
  for (int t = 0; t < 5; ++t) {
    const __m256i pairs = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dp), _mm256_add_epi32(stride, _mm256_set1_epi32(t)), 2);
    dt[t] = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16);
    store_ints8(dts[t], dt[t]);
  }
  // Pulse 3's terms that do not depend on pulses 0 and 1, by pulse 2's position.
  alignas(32) std::int32_t e23[kPositions][2][kPositions];
  for (int t = 0; t < 2; ++t) {
    const __m256i diag3 = _mm256_slli_epi32(widen(rr.diag[3 + t]), 1);
    for (int i2 = 0; i2 < kPositions; ++i2) {
      store_ints8(e23[i2][t], _mm256_add_epi32(diag3, _mm256_slli_epi32(widen(rr.cross[7 + t][i2]), 2)));
    }
  }
  const __m256i diag2 = _mm256_slli_epi32(widen(rr.diag[2]), 1);
  const __m256i above = _mm256_set1_epi32(threshold);
  const __m256i one = _mm256_set1_epi32(1);

  PulsePositions4 best = {0, 1, 2, 3};
  std::int32_t best_num = 0;
  std::int32_t best_den = kWordMax;
  __m256i best_num_v = _mm256_setzero_si256();
  __m256i best_den_v = word_max;
  bool last_passed = false;
  for (int i0 = 0; i0 < kPositions; ++i0) {
    const __m256i r02 = widen(rr.cross[1][i0]);
    const __m256i r03[2] = {widen(rr.cross[2][i0]), widen(rr.cross[3][i0])};
    for (int i1 = 0; i1 < kPositions; ++i1) {
      const std::int32_t c1 = std::min(dts[0][i0] + dts[1][i1], std::int32_t{kWordMax});
      const __m256i c2 = _mm256_min_epi32(_mm256_add_epi32(_mm256_set1_epi32(c1), dt[2]), word_max);
      auto passing = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(c2, above))));
      last_passed = (passing & 0x80u) != 0;
      if (passing == 0) continue;
      const std::int32_t e1 = 2 * rr.diag[0][i0] + 2 * rr.diag[1][i1] + 4 * rr.cross[0][i0][i1];
      const __m256i e2 = _mm256_add_epi32(_mm256_add_epi32(_mm256_set1_epi32(e1), diag2),
                                          _mm256_slli_epi32(_mm256_add_epi32(r02, widen(rr.cross[4][i1])), 2));
      const __m256i e01[2] = {_mm256_slli_epi32(_mm256_add_epi32(r03[0], widen(rr.cross[5][i1])), 2),
                              _mm256_slli_epi32(_mm256_add_epi32(r03[1], widen(rr.cross[6][i1])), 2)};
      alignas(32) std::int32_t c2s[kPositions];
      alignas(32) std::int32_t e2s[kPositions];
      store_ints8(c2s, c2);
      store_ints8(e2s, e2);
      for (; passing != 0; passing &= passing - 1) {
        const int i2 = __builtin_ctz(passing);
        const __m256i c = _mm256_set1_epi32(c2s[i2]);
        const __m256i e = _mm256_set1_epi32(e2s[i2]);
        alignas(32) std::int32_t nums[2 * kPositions];  // track 3, then track 4
        alignas(32) std::int32_t dens[2 * kPositions];
        unsigned beats = 0;
        __m256i not_positive = _mm256_setzero_si256();
        for (int t = 0; t < 2; ++t) {
          // e3 >> 5 lies within the word range (|e3| <= 32 * 32768): den needs no wrap.
          const __m256i e3 = _mm256_add_epi32(_mm256_add_epi32(e, e01[t]), load_ints8(e23[i2][t]));
          const __m256i den = _mm256_srai_epi32(e3, 5);
          const __m256i c3 = _mm256_min_epi32(_mm256_add_epi32(c, dt[3 + t]), word_max);
          const __m256i num = _mm256_srai_epi32(_mm256_mullo_epi32(c3, c3), 15);
          const __m256i wins = _mm256_cmpgt_epi32(_mm256_mullo_epi32(num, best_den_v), _mm256_mullo_epi32(best_num_v, den));
          beats |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(wins))) << (8 * t);
          not_positive = _mm256_or_si256(not_positive, _mm256_cmpgt_epi32(one, den));
          store_ints8(nums + 8 * t, num);
          store_ints8(dens + 8 * t, den);
        }
        // A candidate replaces the best only when it beats the best so far; when
        // none of the sixteen beats the best they start from, none does. With
        // every den (and best_den) positive the comparison orders the fractions
        // num / den, so a candidate that does not beat the starting best beats no
        // later one either (each beats it): only those that beat it are tried.
        if (beats != 0) {
          if (best_den <= 0 || !_mm256_testz_si256(not_positive, not_positive)) beats = 0xFFFFu;
          for (; beats != 0; beats &= beats - 1) {
            const int k = __builtin_ctz(beats);
            if (nums[k] * best_den > best_num * dens[k]) {
              best_num = nums[k];
              best_den = dens[k];
              best = {static_cast<Word>(5 * i0), static_cast<Word>(5 * i1 + 1), static_cast<Word>(5 * i2 + 2),
                      static_cast<Word>(5 * (k & 7) + 3 + (k >> 3))};
            }
          }
          best_num_v = _mm256_set1_epi32(best_num);
          best_den_v = _mm256_set1_epi32(best_den);
        }
        budget = sub16(budget, 1);
        if (budget <= 0) return best;
      }
    }
  }
  // As in the plain form: the last triple below the threshold leaves the flag clear.
  if (!last_passed) overflow_flag = 0;
  return best;
}

LARK_AVX2 void backward_correlation(const Word* x, const Word* h, Long* cx) {
  if (!backward_correlation_fits(energy40(x), energy40(h))) return backward_correlation_chain(x, h, cx);
  // cx[i] = sum over k < 40 of xz[i + k] h[k], xz being x then zeros; eight
  // outputs at a time, their lanes summed together. Every partial sum is bounded
  // as the whole one (Cauchy-Schwarz), so no lane overflows.
  alignas(32) Word xz[2 * kL] = {};
  for (int k = 0; k < kL; k += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(xz + k), load_words8(x + k));
  const __m256i h0 = load_words16(h);
  const __m256i h1 = load_words16(h + 16);
  const __m256i h2 = _mm256_zextsi128_si256(load_words8(h + 32));
  for (int i = 0; i < kL; i += 8) {
    __m256i acc[8];
    for (int k = 0; k < 8; ++k) {
      const Word* w = xz + i + k;
      acc[k] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(load_words16(w), h0),
                                                 _mm256_madd_epi16(load_words16(w + 16), h1)),
                                _mm256_madd_epi16(_mm256_zextsi128_si256(load_words8(w + 32)), h2));
    }
    store_ints8(cx + i, _mm256_slli_epi32(lane_sums(acc), 1));
  }
}

LARK_AVX2 GainChoice gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a,
                                 Word first_b, Word pg, Word taming) {
  if (!gain_search_fits(a, b, first_a, first_b)) return gain_search_chain(t, a, b, first_a, first_b, pg, taming);
  // The eight stage-B entries as lanes: pitch parts in the low halves of the
  // 32-bit words of b[first_b ..], code parts in the high halves.
  const __m256i entries = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + first_b));
  const __m256i pitch_b = _mm256_srai_epi32(_mm256_slli_epi32(entries, 16), 16);
  const __m256i code_b = _mm256_srai_epi32(entries, 16);
  const __m256i tame_limit = _mm256_set1_epi32(taming == 1 ? 16382 : kLongMax);
  const __m256i pgv = _mm256_set1_epi32(pg);
  const __m256i long_max = _mm256_set1_epi32(kLongMax);
  GainErrors errors;
  __m256i clamped = _mm256_setzero_si256();
  __m256i skipped = _mm256_setzero_si256();
  for (int i = 0; i < kGainCandidatesA; ++i) {
    const GainEntry& entry_a = a[first_a + i];
    const __m256i gp = _mm256_add_epi32(_mm256_set1_epi32(entry_a.pitch_q14), pitch_b);
    skipped = _mm256_cmpgt_epi32(gp, tame_limit);
    const __m256i corr = _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(entry_a.code_q13), code_b), 1);
    const __m256i gc = q15_product(pgv, corr);
    __m256i err = dpf_term(t.hi[0], t.lo[0], q15_product(gp, gp));
    err = saturating_add(err, dpf_term(t.hi[1], t.lo[1], gp), clamped);
    err = saturating_add(err, dpf_term(t.hi[2], t.lo[2], q15_product(gc, gc)), clamped);
    err = saturating_add(err, dpf_term(t.hi[3], t.lo[3], gc), clamped);
    err = saturating_add(err, dpf_term(t.hi[4], t.lo[4], q15_product(gc, gp)), clamped);
    store_ints8(errors.err + kGainCandidatesB * i, _mm256_blendv_epi8(err, long_max, skipped));
  }
  // Lane 7 of the last row is the last pair.
  errors.skipped_last = _mm256_extract_epi32(skipped, 7) != 0;
  errors.saturated_last = _mm256_extract_epi32(clamped, 7) != 0;
  return choose_gain_pair(errors, first_a, first_b);
}

LARK_AVX2 Long correlation_from_one(const Word* a, const Word* b) {
  // The terms' magnitudes add up to at most sqrt(ea eb) (Cauchy-Schwarz): when
  // that fits_exact_chain, so does the chain (plain::correlation_from_one).
  if (!backward_correlation_fits(energy40(a), energy40(b))) return plain::correlation_from_one(a, b);
  const Words40 wa = load_words40(a);
  const Words40 wb = load_words40(b);
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(wa.a, wb.a), _mm256_madd_epi16(wa.b, wb.b)),
                                     _mm256_zextsi128_si256(_mm_madd_epi16(wa.c, wb.c)));
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
  return 1 + 2 * _mm_cvtsi128_si32(h);
}

LARK_AVX2 void combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n) {
  // With neither gain -32768 no product is (-32768)^2 and each vpmaddwd lane,
  // exc gp + code gc, is exact; the samples whose sums fit combined_sample_fits
  // are (4 s + 32768) >> 16, a block with any other runs plainly.
  if (gp == kWordMin || gc == kWordMin) return plain::combine_excitation(exc, code, gp, gc, n);
  const __m256i gains = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(gp) |
                                                           (std::uint32_t{static_cast<std::uint16_t>(gc)} << 16)));
  const __m256i top = _mm256_set1_epi32((kLongMax - 32768) / 4);
  const __m256i bottom = _mm256_set1_epi32(kLongMin / 4);
  const __m256i half = _mm256_set1_epi32(32768);
  int i = 0;
  for (; i + 8 <= n; i += 16) {
    // Sixteen samples, or the last eight (the upper halves then zero, and not stored).
    const bool whole = i + 16 <= n;
    const __m256i e = whole ? load_words16(exc + i) : _mm256_zextsi128_si256(load_words8(exc + i));
    const __m256i c = whole ? load_words16(code + i) : _mm256_zextsi128_si256(load_words8(code + i));
    // Samples 0..3 and 8..11 in lo, 4..7 and 12..15 in hi: packing restores the order.
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(e, c), gains);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(e, c), gains);
    const __m256i out_of_range =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(lo, top), _mm256_cmpgt_epi32(hi, top)),
                        _mm256_or_si256(_mm256_cmpgt_epi32(bottom, lo), _mm256_cmpgt_epi32(bottom, hi)));
    if (!_mm256_testz_si256(out_of_range, out_of_range)) {
      plain::combine_excitation(exc + i, code + i, gp, gc, whole ? 16 : 8);
      continue;
    }
    const __m256i rlo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(lo, 2), half), 16);
    const __m256i rhi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(hi, 2), half), 16);
    const __m256i out = _mm256_packs_epi32(rlo, rhi);
    if (whole) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(exc + i), out);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(exc + i), _mm256_castsi256_si128(out));
    }
  }
  // Where the blocks ended (after a last block of eight, i stands eight past it).
  const int done = std::min(i, n & ~7);
  plain::combine_excitation(exc + done, code + done, gp, gc, n - done);
}

LARK_AVX2 void scale_response(const Word* h, Long energy, Word* hs) {
  // Words shifted left and back: any that does not come back saturated in the
  // operators (plain::scale_response, which sets the flag as they do).
  if ((energy >> 16) > 32000) return plain::scale_response(h, energy, hs);
  const __m128i k = _mm_cvtsi32_si128(norm32(energy) >> 1);
  const Words40 w = load_words40(h);
  const __m256i sa = _mm256_sll_epi16(w.a, k);
  const __m256i sb = _mm256_sll_epi16(w.b, k);
  const __m128i sc = _mm_sll_epi16(w.c, k);
  const __m256i lost = _mm256_or_si256(
      _mm256_or_si256(_mm256_xor_si256(_mm256_sra_epi16(sa, k), w.a), _mm256_xor_si256(_mm256_sra_epi16(sb, k), w.b)),
      _mm256_zextsi128_si256(_mm_xor_si128(_mm_sra_epi16(sc, k), w.c)));
  if (!_mm256_testz_si256(lost, lost)) return plain::scale_response(h, energy, hs);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(hs), sa);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(hs + 16), sb);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hs + 32), sc);
}

LARK_AVX2 void target_magnitudes(const Long* cx, Word* d, Word* sign) {
  // |kLongMin| is 2^31 as an unsigned lane, brought to kLongMax as abs32 does.
  __m256i v[5];
  __m256i largest = _mm256_setzero_si256();
  for (int k = 0; k < 5; ++k) {
    v[k] = load_ints8(cx + 8 * k);
    largest = _mm256_max_epu32(largest, _mm256_abs_epi32(v[k]));
  }
  __m128i m = _mm_max_epu32(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  const auto top = static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
  const __m128i shift = _mm_cvtsi32_si128(target_shift(top > std::uint32_t{kLongMax} ? kLongMax : static_cast<Long>(top)));
  // Every shifted value lies within -8192..8191 (target_shift): packing is exact.
  __m256i magnitude[5];
  __m256i negative[5];
  for (int k = 0; k < 5; ++k) {
    const __m256i w = _mm256_sra_epi32(v[k], shift);
    negative[k] = _mm256_cmpgt_epi32(_mm256_setzero_si256(), w);
    magnitude[k] = _mm256_abs_epi32(w);
  }
  // sign: 32767 where not negative, -32768 (32767 xor -1) where negative.
  const __m256i plus = _mm256_set1_epi16(kWordMax);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), pack_words(magnitude[0], magnitude[1]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 16), pack_words(magnitude[2], magnitude[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sign), _mm256_xor_si256(plus, pack_words(negative[0], negative[1])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sign + 16),
                      _mm256_xor_si256(plus, pack_words(negative[2], negative[3])));
  const __m128i d_last = _mm_packs_epi32(_mm256_castsi256_si128(magnitude[4]), _mm256_extracti128_si256(magnitude[4], 1));
  const __m128i n_last = _mm_packs_epi32(_mm256_castsi256_si128(negative[4]), _mm256_extracti128_si256(negative[4], 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), d_last);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sign + 32), _mm_xor_si128(_mm256_castsi256_si128(plus), n_last));
}

}  // namespace lark::kernels::avx2

#endif
