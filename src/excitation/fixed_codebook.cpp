#include "excitation/fixed_codebook.h"

#include <cstddef>
#include <cstdint>

#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {
namespace {

constexpr int kL = kSubframeLength;
constexpr int kTracks = 5;
constexpr int kTrackPositions = 8;
constexpr int kCrossBlocks = 9;

// Steps of full four-pulse evaluations a subframe may spend on its own; the first
// subframe of a frame also gets kFirstSubframeCarry on top, the second whatever
// the first left unspent.
constexpr Word kBudgetPerSubframe = 75;
constexpr Word kFirstSubframeCarry = 30;

// Cross block of the track pair (a, b), a < b, in the order (0,1), (0,2), (0,3),
// (0,4), (1,2), (1,3), (1,4), (2,3), (2,4); -1 where no block is kept (same track,
// or tracks 3 and 4, which carry the same pulse).
constexpr int kCrossBlock[kTracks][kTracks] = {
    {-1, 0, 1, 2, 3}, {0, -1, 4, 5, 6}, {1, 4, -1, 7, 8}, {2, 5, 7, -1, -1}, {3, 6, 8, -1, -1}};
constexpr int kBlockFirstTrack[kCrossBlocks] = {0, 0, 0, 0, 1, 1, 1, 2, 2};
constexpr int kBlockSecondTrack[kCrossBlocks] = {1, 2, 3, 4, 2, 3, 4, 3, 4};

// Correlations of the (sharpened, scaled) impulse response between pulse
// positions. diag[t][i]: position 5i+t with itself. cross[block(a,b)][i][j]:
// position 5i+a with position 5j+b, times the product of the two positions' signs.
struct PulseCorrelations {
  Word diag[kTracks][kTrackPositions];
  Word cross[kCrossBlocks][kTrackPositions][kTrackPositions];
};

// diag_sum[delta][q], for the pair of positions q - delta and q: the upper word
// of the running sum of the diagonal at distance delta, accumulated from its end
// at position 39 down to q. Entries for deltas that are non-zero multiples of 5
// (pairs on one track) are never formed.
using DiagonalSums = Word[kL][kL];
// With one word after them, which the vector gathers read along with the last one.
struct PaddedDiagonalSums {
  DiagonalSums sums;
  Word after = 0;
};

// Where each element of PulseCorrelations::cross comes from: for the block of
// tracks (a, b), row i and column j, positions p = 5i + a and q = 5j + b, the
// diagonal sum of the later of the two at their distance, and the two positions
// whose signs it takes.
constexpr int kCrossElements = kCrossBlocks * kTrackPositions * kTrackPositions;
struct CrossSources {
  std::int32_t index[kCrossElements];   // into the DiagonalSums as one row
  std::int32_t first[kCrossElements];   // p
  std::int32_t second[kCrossElements];  // q
};

constexpr CrossSources make_cross_sources() {
  CrossSources c{};
  int e = 0;
  for (int block = 0; block < kCrossBlocks; ++block) {
    for (int i = 0; i < kTrackPositions; ++i) {
      for (int j = 0; j < kTrackPositions; ++j, ++e) {
        const int p = kTracks * i + kBlockFirstTrack[block];
        const int q = kTracks * j + kBlockSecondTrack[block];
        c.index[e] = p < q ? (q - p) * kL + q : (p - q) * kL + p;
        c.first[e] = p;
        c.second[e] = q;
      }
    }
  }
  return c;
}

constexpr CrossSources kCrossSources = make_cross_sources();

// Plain sum of squares of v[0..kL-1].
[[nodiscard]] std::int64_t plain_energy(const Word* v) {
  std::int64_t e = 0;
  for (int n = 0; n < kL; ++n) e += std::int32_t{v[n]} * v[n];
  return e;
}

// The sums as the literal saturating chain.
void diagonal_sums_by_operators(const Word* hs, DiagonalSums& diag_sum) {
  for (int delta = 0; delta < kL; ++delta) {
    if (delta != 0 && delta % kTracks == 0) continue;  // same track: never needed
    Long r = 0;
    for (int m = 0; m + delta < kL; ++m) {
      r = mac32(r, hs[m], hs[m + delta]);
      diag_sum[delta][kL - 1 - m] = hi16(r);
    }
  }
}

// The same sums in plain integers. Each term |hs[m] hs[m + delta]| is at most
// (hs[m]^2 + hs[m + delta]^2) / 2, so every partial sum of every diagonal is
// bounded by the energy sum of hs[m]^2; when that is at most half the long range,
// no mac32 step can saturate (nor meet (-32768)^2) and the chain equals twice the
// plain sum. Returns false, computing nothing, otherwise.
bool diagonal_sums_exact(const Word* hs, DiagonalSums& diag_sum) {
  if (plain_energy(hs) > kLongMax / 2) return false;
  for (int delta = 0; delta < kL; ++delta) {
    if (delta != 0 && delta % kTracks == 0) continue;
    std::int32_t r = 0;
    for (int m = 0; m + delta < kL; ++m) {
      r += std::int32_t{hs[m]} * hs[m + delta];
      diag_sum[delta][kL - 1 - m] = hi16(2 * r);
    }
  }
  return true;
}

// The impulse response is scaled to use the word range (halved when its energy
// is near saturation), then every diagonal of the correlation matrix is
// accumulated from its end at position 39 towards position 0; each stored value
// is the upper word of the running saturating sum at that point. The cross
// correlations take the product of their two positions' signs.
void build_pulse_correlations(const Word* h, const Word* sign, PulseCorrelations& rr) {
  Long energy = 0;
  for (int n = 0; n < kL; ++n) energy = mac32(energy, h[n], h[n]);

  Word hs[kL];
  if (sub32(hi16(energy), 32000) > 0) {
    for (int n = 0; n < kL; ++n) hs[n] = shr16(h[n], 1);
  } else {
    const Word k = shr16(norm32(energy), 1);
    for (int n = 0; n < kL; ++n) hs[n] = shl16(h[n], k);
  }

  PaddedDiagonalSums diag_sum;
  if (opcount::kEnabled || !diagonal_sums_exact(hs, diag_sum.sums)) {
    diagonal_sums_by_operators(hs, diag_sum.sums);
  }

  for (int t = 0; t < kTracks; ++t) {
    for (int i = 0; i < kTrackPositions; ++i) rr.diag[t][i] = diag_sum.sums[0][kTracks * i + t];
  }
  kernels::signed_gather(&diag_sum.sums[0][0], kCrossSources.index, sign, kL, kCrossSources.first,
                         kCrossSources.second, &rr.cross[0][0][0], kCrossElements);
}

// Normalised backward-filtered target d, split into sign[] (+32767 for zero or
// positive, -32768 for negative) and magnitudes.
void backward_filtered_target(const Word* x, const Word* h, Word* d, Word* sign) {
  Long cx[kL];
  correlate_target_with_impulse(x, h, cx);
  Long max = 0;
  for (int i = 0; i < kL; ++i) {
    const Long a = abs32(cx[i]);
    if (a > max) max = a;
  }
  Word j = norm32(max);
  if (j > 16) j = 16;
  const auto shift = static_cast<Word>(18 - j);
  for (int i = 0; i < kL; ++i) d[i] = lo16(shr32(cx[i], shift));

  for (int i = 0; i < kL; ++i) {
    if (d[i] < 0) {
      sign[i] = kWordMin;
      d[i] = neg16(d[i]);
    } else {
      sign[i] = kWordMax;
    }
  }
}

// mean + 0.4 * (S - mean), with S the sum of the largest magnitudes of tracks
// 0, 1, 2 and mean the sum of their 24 magnitudes divided by 8.
Word pulse_triple_threshold(const Word* d) {
  Word max[3];
  for (int t = 0; t < 3; ++t) {
    max[t] = d[t];
    for (int i = 1; i < kTrackPositions; ++i) {
      const Word candidate = d[kTracks * i + t];
      if (sub16(candidate, max[t]) > 0) max[t] = candidate;
    }
  }
  const Word s = add16(add16(max[0], max[1]), max[2]);
  Long a = 0;
  for (int k = 0; k < kTrackPositions; ++k) {
    for (int t = 0; t < 3; ++t) a = mac32(a, d[kTracks * k + t], 1);
  }
  const Word mean = lo16(shr32(a, 4));
  return add16(mul16(sub16(s, mean), 13107), mean);
}

// Depth-first search over pulses 0, 1, 2; every triple above the threshold costs
// one step of the budget and is completed by all 16 positions of pulse 3. The
// search ends at once when the budget reaches 0. Candidates are compared by
// cross-multiplying num/den, the earlier candidate winning a tie. This is the
// operator form; search_pulses computes the same in plain integers.
PulsePositions8k search_pulses_chain(const Word* d, const PulseCorrelations& rr, Word threshold,
                               Word& budget) {
  PulsePositions8k best = {0, 1, 2, 3};
  Word best_num = 0;
  Word best_den = kWordMax;
  for (int i0 = 0; i0 < kTrackPositions; ++i0) {
    const int p0 = kTracks * i0;
    const Word c0 = d[p0];
    const Word e0 = rr.diag[0][i0];
    for (int i1 = 0; i1 < kTrackPositions; ++i1) {
      const int p1 = kTracks * i1 + 1;
      const Word c1 = add16(c0, d[p1]);
      Long e1 = mul32(e0, 1);
      e1 = mac32(e1, rr.diag[1][i1], 1);
      e1 = mac32(e1, rr.cross[0][i0][i1], 2);
      for (int i2 = 0; i2 < kTrackPositions; ++i2) {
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
          for (int i3 = 0; i3 < kTrackPositions; ++i3) {
            const int p3 = kTracks * i3 + t3;
            const Word c3 = add16(c2, d[p3]);
            Long e3 = mac32(e2, rr.diag[t3][i3], 1);
            e3 = mac32(e3, r03[i3], 2);
            e3 = mac32(e3, r13[i3], 2);
            e3 = mac32(e3, r23[i3], 2);
            const Word den = lo16(shr32(e3, 5));
            const Word num = mul16(c3, c3);
            if (msu32(mul32(num, best_den), best_num, den) > 0) {
              best_num = num;
              best_den = den;
              best = {static_cast<Word>(p0), static_cast<Word>(p1), static_cast<Word>(p2),
                      static_cast<Word>(p3)};
            }
          }
        }
        budget = sub16(budget, 1);
        if (budget <= 0) return best;
      }
    }
  }
  return best;
}

// search_pulses_chain in plain integers, equal step for step:
// - the magnitudes d are 0..32767, so the add16 chain c0..c3 only ever
//   saturates upwards, to 32767, and num = c3^2 >> 15 <= 32766;
// - the energies are 2 * (up to 4 diagonal words) + 4 * (up to 6 cross words),
//   below 2^21, so the mac32 chain never saturates; den is the wrapped low word
//   of e3 >> 5, as lo16 forms it;
// - num and best_num are never negative, so neither mul32 of the comparison
//   saturates and each product lies below 2^30 in magnitude; msu32 saturates only
//   towards the sign of the exact difference, so its sign is that of
//   num * best_den - best_num * den.
PulsePositions8k search_pulses(const Word* d, const PulseCorrelations& rr, Word threshold,
                               Word& budget) {
  // Track-major copies: dt[t][i] = d[5 i + t].
  std::int32_t dt[kTracks][kTrackPositions];
  for (int t = 0; t < kTracks; ++t) {
    for (int i = 0; i < kTrackPositions; ++i) dt[t][i] = d[kTracks * i + t];
  }
  const kernels::PulseTriplesFn pulse_triples = kernels::active_kernels().pulse_triples;
  PulsePositions8k best = {0, 1, 2, 3};
  kernels::PulseBest found{0, kWordMax};
  kernels::PulsePairView v{};
  v.threshold = threshold;
  v.d2 = dt[2];
  v.diag2 = rr.diag[2];
  for (int t = 0; t < 2; ++t) {
    v.d3[t] = dt[3 + t];
    v.diag3[t] = rr.diag[3 + t];
    v.r23[t] = rr.cross[kCrossBlock[2][3 + t]][0];
  }
  for (int i0 = 0; i0 < kTrackPositions; ++i0) {
    v.r02 = rr.cross[kCrossBlock[0][2]][i0];
    for (int t = 0; t < 2; ++t) v.r03[t] = rr.cross[kCrossBlock[0][3 + t]][i0];
    for (int i1 = 0; i1 < kTrackPositions; ++i1) {
      const std::int32_t c1 = dt[0][i0] + dt[1][i1];
      v.c1 = c1 > kWordMax ? std::int32_t{kWordMax} : c1;
      v.e1 = 2 * rr.diag[0][i0] + 2 * rr.diag[1][i1] + 4 * rr.cross[0][i0][i1];
      v.r12 = rr.cross[kCrossBlock[1][2]][i1];
      for (int t = 0; t < 2; ++t) v.r13[t] = rr.cross[kCrossBlock[1][3 + t]][i1];
      found.i2 = -1;
      const bool more = pulse_triples(v, budget, found);
      if (found.i2 >= 0) {
        best = {static_cast<Word>(kTracks * i0), static_cast<Word>(kTracks * i1 + 1),
                static_cast<Word>(kTracks * found.i2 + 2), static_cast<Word>(kTracks * found.i3 + 3 + found.t3)};
      }
      if (!more) return best;
    }
  }
  return best;
}

// The pulse search in the form the build runs: the literal one when counting
// operators, both compared when checking the fast forms.
PulsePositions8k find_pulses(const Word* d, const PulseCorrelations& rr, Word threshold, Word& budget) {
  if constexpr (opcount::kEnabled) return search_pulses_chain(d, rr, threshold, budget);
  if constexpr (kernels::kCheckFast) {
    PulsePositions8k fast{};
    PulsePositions8k literal{};
    Word fast_budget = budget;
    kernels::detail::compare(
        "pulse search 8k", [&] { fast = search_pulses(d, rr, threshold, fast_budget); },
        [&] { literal = search_pulses_chain(d, rr, threshold, budget); },
        [&] { return fast == literal && fast_budget == budget; });
    return literal;
  }
  return search_pulses(d, rr, threshold, budget);
}

// 5 * m + offset, with 5 * m formed as m + (m << 2).
Word track_position(Word m, Word offset) { return add16(add16(m, shl16(m, 2)), offset); }

}  // namespace

void sharpen_with_pitch(Word* v, Word t0, Word factor_q15) {
  if (t0 < 1 || t0 >= kL) return;
  for (int i = t0; i < kL; ++i) v[i] = add16(v[i], mul16(v[i - t0], factor_q15));
}

void correlate_target_with_impulse(const Word* x, const Word* h, Long* cx) {
  // Every partial sum of |x[j] h[j - i]| is at most sqrt(E_x E_h) by
  // Cauchy-Schwarz. With E_x E_h <= kExactChainLimit^2 no mac32 step saturates
  // (mul32's saturating product needs an energy of 2^30 in each) and each chain is
  // twice its plain sum, leaving the flag as it was.
  if constexpr (!opcount::kEnabled) {
    constexpr std::int64_t kEnergyCap = std::int64_t{1} << 31;  // products stay in an int64
    const std::int64_t ex = plain_energy(x);
    const std::int64_t eh = plain_energy(h);
    if (ex <= kEnergyCap && eh <= kEnergyCap && ex * eh <= kExactChainLimit * kExactChainLimit) {
      for (int i = 0; i < kL; ++i) {
        std::int32_t dot = 0;
        for (int j = i; j < kL; ++j) dot += std::int32_t{x[j]} * h[j - i];
        cx[i] = 2 * dot;
      }
      return;
    }
  }
  for (int i = 0; i < kL; ++i) {
    Long s = 0;
    for (int j = i; j < kL; ++j) s = mac32(s, x[j], h[j - i]);
    cx[i] = s;
  }
}

Word encode_pulse_positions_8k(const PulsePositions8k& positions) {
  const Word m0 = mul16(positions[0], 6554);  // position div 5
  const Word m1 = mul16(positions[1], 6554);
  const Word m2 = mul16(positions[2], 6554);
  const Word j = mul16(positions[3], 6554);
  const Word q = add16(add16(j, shl16(j, 2)), 3);
  const Word on_track4 = sub16(positions[3], q);
  const Word m3 = add16(shl16(j, 1), on_track4);
  Word index = add16(m0, shl16(m1, 3));
  index = add16(index, shl16(m2, 6));
  return add16(index, shl16(m3, 9));
}

PulsePositions8k decode_pulse_positions_8k(Word position_index) {
  const auto m0 = static_cast<Word>(position_index & 7);
  const auto m1 = static_cast<Word>(shr16(position_index, 3) & 7);
  const auto m2 = static_cast<Word>(shr16(position_index, 6) & 7);
  const auto m3 = static_cast<Word>(shr16(position_index, 9) & 15);
  return {track_position(m0, 0), track_position(m1, 1), track_position(m2, 2),
          add16(track_position(shr16(m3, 1), 3), static_cast<Word>(m3 & 1))};
}

Word search_fixed_codebook_8k(const Word* x, Word* h, Word t0, Word sharpening_q14,
                              int subframe_start, Word& search_budget_carry, Word* code,
                              Word* filtered_code, Word& sign_word) {
  const Word sharpening = shl16(sharpening_q14, 1);  // Q15
  sharpen_with_pitch(h, t0, sharpening);

  Word d[kL];
  Word sign[kL];
  backward_filtered_target(x, h, d, sign);
  PulseCorrelations rr;
  build_pulse_correlations(h, sign, rr);
  const Word threshold = pulse_triple_threshold(d);

  if (subframe_start == 0) search_budget_carry = kFirstSubframeCarry;
  Word budget = add16(kBudgetPerSubframe, search_budget_carry);
  const PulsePositions8k best = find_pulses(d, rr, threshold, budget);
  search_budget_carry = budget;

  for (int n = 0; n < kL; ++n) code[n] = 0;
  for (int n = 0; n < kL; ++n) filtered_code[n] = 0;
  sign_word = 0;
  for (int k = 0; k < kPulses8k; ++k) {
    const int p = best[static_cast<std::size_t>(k)];
    code[p] = shr16(sign[p], 2);  // +8191 or -8192
    if (sign[p] <= 0) {
      for (int n = p; n < kL; ++n) filtered_code[n] = sub16(filtered_code[n], h[n - p]);
    } else {
      for (int n = p; n < kL; ++n) filtered_code[n] = add16(filtered_code[n], h[n - p]);
    }
  }
  for (int k = 0; k < kPulses8k; ++k) {
    if (sign[best[static_cast<std::size_t>(k)]] > 0) sign_word = add16(sign_word, static_cast<Word>(1 << k));
  }

  const Word index = encode_pulse_positions_8k(best);
  sharpen_with_pitch(code, t0, sharpening);
  return index;
}

void decode_fixed_codebook_8k(Word sign_word, Word position_index, Word* code) {
  for (int n = 0; n < kL; ++n) code[n] = 0;
  const PulsePositions8k positions = decode_pulse_positions_8k(position_index);
  for (int k = 0; k < kPulses8k; ++k) {
    const bool positive = ((sign_word >> k) & 1) != 0;
    code[positions[static_cast<std::size_t>(k)]] = positive ? Word{8191} : Word{-8192};
  }
}

}  // namespace lark
