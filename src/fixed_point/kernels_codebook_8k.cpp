// The kernels of the 8.0 kbit/s fixed-codebook search and of the gain
// quantization: the literal forms, the plain integer forms and their checking.
// The vector forms are in kernels_codebook_8k_x86.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fixed_point/extended_ops.h"
#include "fixed_point/kernels.h"
#include "fixed_point/kernels_internal.h"

namespace lark::kernels {
namespace {

// The code holds step-by-step saturating kernels (the _chain functions) and plain integer
// counterparts meant to give the same words without a saturation test at each step. A plain form
// first checks that its inputs cannot saturate and otherwise hands the call to its chain;
// scale_response and target_magnitudes need no such way out. The results include the shared
// overflow_flag, so some plain forms work out what the chain's last steps would have left there.
// The checked_ wrappers give the active kernel its own buffers, compare it with the chain, and
// hand the chain's result to the caller.
constexpr int kL = kPulseSpan8k;
constexpr int kTracks = kPulseTracks8k;
constexpr int kPositions = kTrackPositions8k;

// Cross block of the track pair (a, b), a < b (see PulseCorrelations8k); -1 for a
// pair without one.
constexpr int kCrossBlock[kTracks][kTracks] = {
    {-1, 0, 1, 2, 3}, {0, -1, 4, 5, 6}, {1, 4, -1, 7, 8}, {2, 5, 7, -1, -1}, {3, 6, 8, -1, -1}};

// Whether diagonal_sums forms the entry of distance delta at position q.
constexpr bool is_diagonal_sum(int q, int delta) { return q >= delta && (delta == 0 || delta % kTracks != 0); }

std::int64_t energy40(const Word* v) {
  std::int64_t e = 0;
  // One square is at most 2^30 and fits an int, but two squares of -32768 already add up to 2^31,
  // so the sum has to be 64 bits wide.
  for (int i = 0; i < kL; ++i) e += std::int32_t{v[i]} * v[i];
  return e;
}

}  // namespace

// --- literal forms --------------------------------------------------------------

void diagonal_sums_chain(const Word* hs, Word* sums) {
  // Each delta is one running sum along a diagonal, and every partial sum is an output. Step m
  // lands in row kL - 1 - m, so delta 3 fills row kL - 1 first and row 3 last. Rows below delta
  // are never written.
  for (int delta = 0; delta < kL; ++delta) {
    if (delta != 0 && delta % kTracks == 0) continue;  // same track: never needed
    Long r = 0;
    for (int m = 0; m + delta < kL; ++m) {
      r = mac32(r, hs[m], hs[m + delta]);
      sums[kL * (kL - 1 - m) + delta] = hi16(r);
    }
  }
}

// Walks every place of three pulses on tracks 0 to 2 and, where their correlation passes the
// threshold, tries the fourth pulse on tracks 3 and 4. The score is squared correlation over
// energy. budget is both input and output: it drops by one for each triple that passes, and the
// caller gets back what remains.
PulsePositions4 pulse_search_8k_chain(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget) {
  PulsePositions4 best = {0, 1, 2, 3};
  Word best_num = 0;
  Word best_den = kWordMax;
  for (int i0 = 0; i0 < kPositions; ++i0) {
    const int p0 = kTracks * i0;
    const Word c0 = d[p0];
    const Word e0 = rr.diag[0][i0];
    for (int i1 = 0; i1 < kPositions; ++i1) {
      const int p1 = kTracks * i1 + 1;
      const Word c1 = add16(c0, d[p1]);
      // The energy is the sum of the diagonal entries plus twice the cross entries. mac32 doubles
      // its product, so the running value carries 2 per diagonal entry and 4 per cross entry.
      Long e1 = mul32(e0, 1);
      e1 = mac32(e1, rr.diag[1][i1], 1);
      e1 = mac32(e1, rr.cross[0][i0][i1], 2);
      for (int i2 = 0; i2 < kPositions; ++i2) {
        const int p2 = kTracks * i2 + 2;
        const Word c2 = add16(c1, d[p2]);
        Long e2 = mac32(e1, rr.diag[2][i2], 1);
        e2 = mac32(e2, rr.cross[1][i0][i2], 2);
        e2 = mac32(e2, rr.cross[4][i1][i2], 2);
        if (sub16(c2, threshold) <= 0) continue;

        for (int t3 = 3; t3 < kTracks; ++t3) {
          const auto& r03 = rr.cross[kCrossBlock[0][t3]][i0];
          const auto& r13 = rr.cross[kCrossBlock[1][t3]][i1];
          const auto& r23 = rr.cross[kCrossBlock[2][t3]][i2];
          for (int i3 = 0; i3 < kPositions; ++i3) {
            const int p3 = kTracks * i3 + t3;
            const Word c3 = add16(c2, d[p3]);
            Long e3 = mac32(e2, rr.diag[t3][i3], 1);
            e3 = mac32(e3, r03[i3], 2);
            e3 = mac32(e3, r13[i3], 2);
            e3 = mac32(e3, r23[i3], 2);
            // Four diagonal entries of weight 2 and six cross entries of weight 4 make a total
            // weight of 32, so the shift by 5 yields a weighted mean of words. The result
            // therefore fits a word and lo16 drops nothing: if all ten entries are 1000, e3 is
            // 32000 and den is 1000.
            const Word den = lo16(shr32(e3, 5));
            const Word num = mul16(c3, c3);
            // Compares num / den with best_num / best_den by cross-multiplying, which avoids a
            // division. The test is strict, so the earlier of two equal candidates stays, and a
            // candidate with num 0 cannot replace the starting 0 / kWordMax.
            if (msu32(mul32(num, best_den), best_num, den) > 0) {
              best_num = num;
              best_den = den;
              best = {static_cast<Word>(p0), static_cast<Word>(p1), static_cast<Word>(p2), static_cast<Word>(p3)};
            }
          }
        }
        // The budget is counted after the fourth pulse has been tried, so a triple that passes is
        // always searched in full, even if the budget came in as zero.
        budget = sub16(budget, 1);
        if (budget <= 0) return best;
      }
    }
  }
  return best;
}

// Entry i correlates x with h delayed by i samples, so later entries sum fewer products: entry 0
// has kL of them and the last has one. The accumulator saturates at each step, which makes the
// order of j part of the result.
void backward_correlation_chain(const Word* x, const Word* h, Long* cx) {
  for (int i = 0; i < kL; ++i) {
    Long s = 0;
    for (int j = i; j < kL; ++j) s = mac32(s, x[j], h[j - i]);
    cx[i] = s;
  }
}

namespace {

// The error of one gain pair, as the chain forms it.
Long gain_error_chain(const GainErrorTerms& t, Word gp, Word gc) {
  // The five terms weight gp squared, gp, gc squared, gc and gc times gp. add32 may clamp a
  // partial sum, so adding the terms in another order could give a different error.
  Long err = dpf_mul16(t.hi[0], t.lo[0], mul16(gp, gp));
  err = add32(err, dpf_mul16(t.hi[1], t.lo[1], gp));
  err = add32(err, dpf_mul16(t.hi[2], t.lo[2], mul16(gc, gc)));
  err = add32(err, dpf_mul16(t.hi[3], t.lo[3], gc));
  return add32(err, dpf_mul16(t.hi[4], t.lo[4], mul16(gc, gp)));
}

}  // namespace

GainChoice gain_search_chain(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a,
                             Word first_b, Word pg, Word taming) {
  Long best = kLongMax;
  // These first candidates are also the answer when no pair is accepted, for instance when taming
  // skips them all.
  GainChoice chosen{first_a, first_b};
  for (int i = 0; i < kGainCandidatesA; ++i) {
    const GainEntry& entry_a = a[first_a + i];
    for (int j = 0; j < kGainCandidatesB; ++j) {
      const GainEntry& entry_b = b[first_b + j];
      const Word gp = add16(entry_a.pitch_q14, entry_b.pitch_q14);
      if (taming == 1 && gp >= 16383) continue;
      // The two entries are added as 32-bit values and then halved, so a sum beyond the word range
      // survives: 30000 and 20000 give 50000, then 25000, where a word addition would have stopped
      // at 32767.
      const Word corr = lo16(shr32(add32(deposit_lo(entry_a.code_q13), deposit_lo(entry_b.code_q13)), 1));
      const Word gc = mul16(pg, corr);
      const Long err = gain_error_chain(t, gp, gc);
      // Saturation in sub32 cannot change the sign of the difference, so the comparison holds for
      // errors far apart. An error equal to kLongMax never beats the starting best.
      if (sub32(err, best) < 0) {
        best = err;
        chosen = {add16(first_a, static_cast<Word>(i)), add16(first_b, static_cast<Word>(j))};
      }
    }
  }
  return chosen;
}

// Expects the errors in the order of the nested loops, k = kGainCandidatesB * i + j, which the
// division and remainder undo. The strict comparison keeps the earliest of equal errors, as the
// chain does.
GainChoice choose_gain_pair(const GainErrors& errors, Word first_a, Word first_b) {
  std::int32_t best = kLongMax;
  GainChoice chosen{first_a, first_b};
  constexpr int kLast = kGainPairs - 1;
  // The last pair is left out of the loop because the flag depends on how its error compares with
  // the best of all the pairs before it.
  for (int k = 0; k < kLast; ++k) {
    if (errors.err[k] < best) {
      best = errors.err[k];
      chosen = {static_cast<Word>(first_a + k / kGainCandidatesB), static_cast<Word>(first_b + k % kGainCandidatesB)};
    }
  }
  // The flag the chain leaves: each pair's first add16 clears it, so only the
  // last pair's steps count: a skipped or chosen pair ends on an add16 (clear),
  // any other sets it when its last add32 or its sub32 saturated.
  const std::int32_t err = errors.err[kLast];  // kLongMax when skipped: never chosen
  const bool chosen_last = err < best;
  if (chosen_last) {
    chosen = {static_cast<Word>(first_a + kGainCandidatesA - 1), static_cast<Word>(first_b + kGainCandidatesB - 1)};
  }
  const bool flag = !errors.skipped_last && !chosen_last &&
                    (errors.saturated_last || !fits_long(std::int64_t{err} - best));
  overflow_flag = flag ? Word{1} : Word{0};
  return chosen;
}

Long correlation_from_one_chain(const Word* a, const Word* b) {
  // Starting from 1 rather than 0 keeps the result nonzero when the products add up to zero, for
  // example for silent input.
  Long l = 1;
  for (int i = 0; i < kL; ++i) l = mac32(l, a[i], b[i]);
  return l;
}

Word combine_excitation_sample_chain(Word exc, Word code, Word gp, Word gc) {
  // With s = exc gp + code gc, the doubling in the products and the shift by 1 give 4 s, so a gp
  // of 16384 is unity gain. For exc 1000, gp 8192 and gc 0, 4 s is 32768000 and the rounded upper
  // word is 500.
  return round16(shl32(mac32(mul32(exc, gp), code, gc), 1));
}

void combine_excitation_chain(Word* exc, const Word* code, Word gp, Word gc, int n) {
  for (int i = 0; i < n; ++i) exc[i] = combine_excitation_sample_chain(exc[i], code[i], gp, gc);
}

void scale_response_chain(const Word* h, Long energy, Word* hs) {
  if (sub32(hi16(energy), 32000) > 0) {
    for (int n = 0; n < kL; ++n) hs[n] = shr16(h[n], 1);
  } else {
    // Scaling h by 2^k scales its energy by 2^(2k), so only half of the energy's headroom is used
    // as the shift. An energy of 2^20 has 10 free bits, which gives k = 5.
    const Word k = shr16(norm32(energy), 1);
    for (int n = 0; n < kL; ++n) hs[n] = shl16(h[n], k);
  }
}

void target_magnitudes_chain(const Long* cx, Word* d, Word* sign) {
  Long max = 0;
  for (int i = 0; i < kL; ++i) {
    const Long a = abs32(cx[i]);
    if (a > max) max = a;
  }
  // Normalizing by j and shifting right by 18 in total puts the largest magnitude between 4096 and
  // 8192. A maximum of 2^24 has j = 6 and shift 12, giving 4096. The cap at 16 keeps the shift at
  // 2 or more, so very small inputs come out smaller than that range.
  Word j = norm32(max);
  if (j > 16) j = 16;
  const auto shift = static_cast<Word>(18 - j);
  for (int i = 0; i < kL; ++i) d[i] = lo16(shr32(cx[i], shift));

  // The sign is split off so that d holds magnitudes only, which is what pulse_search_8k_fits asks
  // for. Zero counts as positive.
  for (int i = 0; i < kL; ++i) {
    if (d[i] < 0) {
      sign[i] = kWordMin;
      d[i] = neg16(d[i]);
    } else {
      sign[i] = kWordMax;
    }
  }
}

// --- bounds ---------------------------------------------------------------------

bool gain_search_fits(const GainEntry* a, const GainEntry* b, Word first_a, Word first_b) {
  std::int32_t largest_a = 0;
  std::int32_t largest_b = 0;
  for (int i = 0; i < kGainCandidatesA; ++i) {
    const GainEntry& e = a[first_a + i];
    if (e.pitch_q14 < 0 || e.code_q13 < 0) return false;
    largest_a = std::max(largest_a, std::int32_t{e.pitch_q14});
  }
  for (int j = 0; j < kGainCandidatesB; ++j) {
    const GainEntry& e = b[first_b + j];
    if (e.pitch_q14 < 0 || e.code_q13 < 0) return false;
    largest_b = std::max(largest_b, std::int32_t{e.pitch_q14});
  }
  return largest_a + largest_b <= kWordMax;
}

// With nothing negative, correlation sums can only clamp at the top, so a single min replaces
// add16, and subtracting the threshold cannot leave the word range.
bool pulse_search_8k_fits(const Word* d, Word threshold) {
  if (threshold < 0) return false;
  for (int i = 0; i < kL; ++i) {
    if (d[i] < 0) return false;
  }
  return true;
}

// By the Cauchy-Schwarz inequality the square of every partial sum is at most ex eh, so this one
// test covers all lags. The zero checks also keep the division from having a zero divisor.
bool backward_correlation_fits(std::int64_t ex, std::int64_t eh) {
  // ex eh <= L^2 as ex <= floor(L^2 / eh), without forming the product.
  constexpr std::int64_t kLimitSquared = kExactChainLimit * kExactChainLimit;
  return ex == 0 || eh == 0 || ex <= kLimitSquared / eh;
}

// --- plain integer forms --------------------------------------------------------

namespace plain {

void diagonal_sums(const Word* hs, Word* sums) {
  // Each term |hs[m] hs[m + delta]| is at most (hs[m]^2 + hs[m + delta]^2) / 2, so
  // the terms of every diagonal add up to at most the energy of hs.
  if (!fits_exact_chain(energy40(hs))) return diagonal_sums_chain(hs, sums);
  for (int delta = 0; delta < kL; ++delta) {
    if (delta != 0 && delta % kTracks == 0) continue;
    std::int32_t r = 0;
    for (int m = 0; m + delta < kL; ++m) {
      r += std::int32_t{hs[m]} * hs[m + delta];
      // Doubling here, once per stored value, stands in for the doubling in each mac32; the shift
      // by 16 then takes the upper word as hi16 does.
      sums[kL * (kL - 1 - m) + delta] = static_cast<Word>((2 * r) >> 16);
    }
  }
}

PulsePositions4 pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget) {
  if (!pulse_search_8k_fits(d, threshold)) return pulse_search_8k_chain(d, rr, threshold, budget);
  std::int32_t dt[kTracks][kPositions];  // dt[t][i] = d[5 i + t]
  for (int t = 0; t < kTracks; ++t) {
    for (int i = 0; i < kPositions; ++i) dt[t][i] = d[kTracks * i + t];
  }
  // Pulse 3's terms that do not depend on pulses 0 and 1, by pulse 2's position.
  std::int32_t e23[kPositions][2][kPositions];
  for (int i2 = 0; i2 < kPositions; ++i2) {
    for (int t = 0; t < 2; ++t) {
      for (int i3 = 0; i3 < kPositions; ++i3) {
        // Weights 2 and 4 are the chain's doubled 1 and 2. Filling this table once per position of
        // pulse 2 saves repeating the sums for every pair of pulses 0 and 1.
        e23[i2][t][i3] = 2 * rr.diag[3 + t][i3] + 4 * rr.cross[kCrossBlock[2][3 + t]][i2][i3];
      }
    }
  }
  PulsePositions4 best = {0, 1, 2, 3};
  std::int32_t best_num = 0;
  std::int32_t best_den = kWordMax;
  bool last_passed = false;
  for (int i0 = 0; i0 < kPositions; ++i0) {
    for (int i1 = 0; i1 < kPositions; ++i1) {
      const std::int32_t c1 = std::min(dt[0][i0] + dt[1][i1], std::int32_t{kWordMax});
      const std::int32_t e1 = 2 * rr.diag[0][i0] + 2 * rr.diag[1][i1] + 4 * rr.cross[0][i0][i1];
      for (int i2 = 0; i2 < kPositions; ++i2) {
        const std::int32_t c2 = std::min(c1 + dt[2][i2], std::int32_t{kWordMax});
        // Kept outside the loops because the flag after the search depends on whether the very
        // last triple passed the threshold.
        last_passed = c2 > threshold;
        if (!last_passed) continue;
        const std::int32_t e2 = e1 + 2 * rr.diag[2][i2] + 4 * (rr.cross[1][i0][i2] + rr.cross[4][i1][i2]);
        for (int t = 0; t < 2; ++t) {
          const Word* r03 = rr.cross[kCrossBlock[0][3 + t]][i0];
          const Word* r13 = rr.cross[kCrossBlock[1][3 + t]][i1];
          for (int i3 = 0; i3 < kPositions; ++i3) {
            const std::int32_t c3 = std::min(c2 + dt[3 + t][i3], std::int32_t{kWordMax});
            // c3 is at most 32767, so num is at most 32766. den is a mean of words as in the
            // chain, so both products in the comparison stay below 2^30 in magnitude and fit an
            // int32.
            const std::int32_t num = (c3 * c3) >> 15;
            const std::int32_t den = (e2 + e23[i2][t][i3] + 4 * (r03[i3] + r13[i3])) >> 5;
            if (num * best_den > best_num * den) {
              best_num = num;
              best_den = den;
              best = {static_cast<Word>(kTracks * i0), static_cast<Word>(kTracks * i1 + 1),
                      static_cast<Word>(kTracks * i2 + 2), static_cast<Word>(kTracks * i3 + 3 + t)};
            }
          }
        }
        budget = sub16(budget, 1);
        if (budget <= 0) return best;
      }
    }
  }
  // The chain's last flag-setting step was the last triple's sub16, which clears
  // it (or, for a triple above the threshold, the budget's step, done above).
  if (!last_passed) overflow_flag = 0;
  return best;
}

void backward_correlation(const Word* x, const Word* h, Long* cx) {
  if (!backward_correlation_fits(energy40(x), energy40(h))) return backward_correlation_chain(x, h, cx);
  for (int i = 0; i < kL; ++i) {
    std::int32_t s = 0;
    for (int j = i; j < kL; ++j) s += std::int32_t{x[j]} * h[j - i];
    cx[i] = 2 * s;
  }
}

namespace {

// dpf_mul16(hi, lo, n), exact for |n| <= 32767.
constexpr std::int32_t dpf_term(Word hi, Word lo, std::int32_t n) { return 2 * (hi * n + ((lo * n) >> 15)); }

// add32 in plain integers: the clamped sum, and whether it was clamped.
constexpr std::int32_t saturating_add(std::int32_t a, std::int32_t b, bool& saturated) {
  const std::int64_t s = std::int64_t{a} + b;
  // saturated is overwritten, not accumulated, so after a run of additions it tells only about the
  // latest one, just as the flag would.
  saturated = !fits_long(s);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, kLongMin, kLongMax));
}

}  // namespace

GainChoice gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a, Word first_b,
                       Word pg, Word taming) {
  if (!gain_search_fits(a, b, first_a, first_b)) return gain_search_chain(t, a, b, first_a, first_b, pg, taming);
  GainErrors errors;
  for (int i = 0; i < kGainCandidatesA; ++i) {
    const GainEntry& entry_a = a[first_a + i];
    for (int j = 0; j < kGainCandidatesB; ++j) {
      const GainEntry& entry_b = b[first_b + j];
      const int k = kGainCandidatesB * i + j;
      const std::int32_t gp = entry_a.pitch_q14 + entry_b.pitch_q14;
      // Rewritten for every pair, so after the loops it describes the last one, which is the pair
      // choose_gain_pair needs to know about.
      errors.skipped_last = taming == 1 && gp >= 16383;
      if (errors.skipped_last) {
        errors.err[k] = kLongMax;
        continue;
      }
      const std::int32_t corr = (entry_a.code_q13 + entry_b.code_q13) >> 1;
      const std::int32_t gc = (pg * corr) >> 15;
      bool saturated = false;
      std::int32_t err = dpf_term(t.hi[0], t.lo[0], (gp * gp) >> 15);
      err = saturating_add(err, dpf_term(t.hi[1], t.lo[1], gp), saturated);
      err = saturating_add(err, dpf_term(t.hi[2], t.lo[2], (gc * gc) >> 15), saturated);
      err = saturating_add(err, dpf_term(t.hi[3], t.lo[3], gc), saturated);
      errors.err[k] = saturating_add(err, dpf_term(t.hi[4], t.lo[4], (gc * gp) >> 15), saturated);
      errors.saturated_last = saturated;
    }
  }
  return choose_gain_pair(errors, first_a, first_b);
}

Long correlation_from_one(const Word* a, const Word* b) {
  // A chain from 1 whose terms fit_exact_chain stays within the long range: its
  // partial sums of doubled terms lie within +-(2^31 - 2).
  std::int64_t sum = 0;
  if (!exact_dot_sum(a, b, kL, sum)) return correlation_from_one_chain(a, b);
  return static_cast<Long>(1 + 2 * sum);
}

void combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n) {
  for (int i = 0; i < n; ++i) {
    const std::int64_t s = std::int64_t{exc[i]} * gp + std::int64_t{code[i]} * gc;
    // A product of two -32768 factors is 2^30, and its doubling in the chain passes the long range
    // and clamps. Such samples go through the chain one at a time while the rest of the block
    // stays on the fast path.
    const bool square = (exc[i] == kWordMin && gp == kWordMin) || (code[i] == kWordMin && gc == kWordMin);
    exc[i] = !square && combined_sample_fits(s) ? static_cast<Word>((4 * s + 32768) >> 16)
                                                : combine_excitation_sample_chain(exc[i], code[i], gp, gc);
  }
}

void scale_response(const Word* h, Long energy, Word* hs) {
  // The energy's upper word lies in the word range: the sub32 never saturates.
  if ((energy >> 16) > 32000) {
    for (int n = 0; n < kL; ++n) hs[n] = static_cast<Word>(h[n] >> 1);
    return;
  }
  // shl16 by 0..15 saturates (and sets the flag) exactly where the shifted word
  // leaves the word range; otherwise it leaves the flag alone.
  const int k = norm32(energy) >> 1;
  for (int n = 0; n < kL; ++n) {
    // k is at most 15, so the product is at most 2^30 in magnitude and cannot overflow before it
    // is clamped.
    const std::int32_t v = std::int32_t{h[n]} * (1 << k);
    hs[n] = static_cast<Word>(clamp_to_word(v));
    if (v != clamp_to_word(v)) overflow_flag = 1;
  }
}

void target_magnitudes(const Long* cx, Word* d, Word* sign) {
  Long max = 0;
  // kLongMin has no positive counterpart in 32 bits, so it is mapped to kLongMax instead of being
  // negated, which matches abs32.
  for (int i = 0; i < kL; ++i) max = std::max(max, cx[i] == kLongMin ? kLongMax : (cx[i] < 0 ? -cx[i] : cx[i]));
  const int shift = target_shift(max);
  for (int i = 0; i < kL; ++i) {
    const Long v = cx[i] >> shift;
    sign[i] = v < 0 ? kWordMin : kWordMax;
    d[i] = static_cast<Word>(v < 0 ? -v : v);
  }
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {

void checked_diagonal_sums(const Word* hs, Word* sums) {
  Word fast[kL * kL];
  compare(
      "diagonal_sums", [&] { active_kernels().diagonal_sums(hs, fast); }, [&] { diagonal_sums_chain(hs, sums); },
      [&] {
        for (int q = 0; q < kL; ++q) {
          for (int delta = 0; delta < kL; ++delta) {
            // Entries that diagonal_sums does not write hold no defined value in fast, so the
            // comparison has to pass over them.
            if (is_diagonal_sum(q, delta) && fast[kL * q + delta] != sums[kL * q + delta]) return false;
          }
        }
        return true;
      });
}

PulsePositions4 checked_pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget) {
  PulsePositions4 fast{};
  PulsePositions4 literal{};
  // Both searches count the budget down, so the fast one works on a copy taken beforehand; the
  // caller's budget is changed by the chain alone.
  Word fast_budget = budget;
  compare(
      "pulse_search_8k", [&] { fast = active_kernels().pulse_search_8k(d, rr, threshold, fast_budget); },
      [&] { literal = pulse_search_8k_chain(d, rr, threshold, budget); },
      [&] { return fast == literal && fast_budget == budget; });
  return literal;
}

void checked_backward_correlation(const Word* x, const Word* h, Long* cx) {
  Long fast[kL];
  compare(
      "backward_correlation", [&] { active_kernels().backward_correlation(x, h, fast); },
      [&] { backward_correlation_chain(x, h, cx); },
      [&] {
        for (int i = 0; i < kL; ++i) {
          if (fast[i] != cx[i]) return false;
        }
        return true;
      });
}

GainChoice checked_gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a,
                               Word first_b, Word pg, Word taming) {
  GainChoice fast{};
  GainChoice literal{};
  compare(
      "gain_search", [&] { fast = active_kernels().gain_search(t, a, b, first_a, first_b, pg, taming); },
      [&] { literal = gain_search_chain(t, a, b, first_a, first_b, pg, taming); },
      [&] { return fast.a == literal.a && fast.b == literal.b; });
  return literal;
}

Long checked_correlation_from_one(const Word* a, const Word* b) {
  Long fast = 0;
  Long literal = 0;
  compare(
      "correlation_from_one", [&] { fast = active_kernels().correlation_from_one(a, b); },
      [&] { literal = correlation_from_one_chain(a, b); }, [&] { return fast == literal; });
  return literal;
}

void checked_combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n) {
  Word fast[kMaxBlock];
  // The kernel works in place, so the fast run needs its own copy of exc, taken before the chain
  // overwrites it. A block longer than that fixed buffer stops the program instead of writing past
  // its end.
  if (n > kMaxBlock) std::abort();
  std::copy(exc, exc + n, fast);
  compare(
      "combine_excitation", [&] { active_kernels().combine_excitation(fast, code, gp, gc, n); },
      [&] { combine_excitation_chain(exc, code, gp, gc, n); }, [&] { return std::equal(fast, fast + n, exc); });
}

void checked_scale_response(const Word* h, Long energy, Word* hs) {
  Word fast[kL];
  compare(
      "scale_response", [&] { active_kernels().scale_response(h, energy, fast); },
      [&] { scale_response_chain(h, energy, hs); }, [&] { return std::equal(fast, fast + kL, hs); });
}

void checked_target_magnitudes(const Long* cx, Word* d, Word* sign) {
  // Both outputs are compared, since a wrong sign could go with a correct magnitude.
  Word fast_d[kL];
  Word fast_sign[kL];
  compare(
      "target_magnitudes", [&] { active_kernels().target_magnitudes(cx, fast_d, fast_sign); },
      [&] { target_magnitudes_chain(cx, d, sign); },
      [&] { return std::equal(fast_d, fast_d + kL, d) && std::equal(fast_sign, fast_sign + kL, sign); });
}

}  // namespace detail

}  // namespace lark::kernels
