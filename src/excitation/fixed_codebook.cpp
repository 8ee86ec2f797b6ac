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

constexpr int kBlockFirstTrack[kCrossBlocks] = {0, 0, 0, 0, 1, 1, 1, 2, 2};
constexpr int kBlockSecondTrack[kCrossBlocks] = {1, 2, 3, 4, 2, 3, 4, 3, 4};

using PulseCorrelations = kernels::PulseCorrelations8k;

// The diagonal sums (kernels::diagonal_sums), position by position, with one word
// after them, which the vector gathers read along with the last one.
struct PaddedDiagonalSums {
  Word sums[kL * kL];
  Word after = 0;
};

// Where each element of PulseCorrelations::cross comes from: for the block of
// tracks (a, b), row i and column j, positions p = 5i + a and q = 5j + b, the
// diagonal sum of the later of the two at their distance, and the two positions
// whose signs it takes.
constexpr int kCrossElements = kCrossBlocks * kTrackPositions * kTrackPositions;
struct CrossSources {
  std::int32_t index[kCrossElements];   // into the diagonal sums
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
        c.index[e] = p < q ? q * kL + (q - p) : p * kL + (p - q);
        c.first[e] = p;
        c.second[e] = q;
      }
    }
  }
  return c;
}

constexpr CrossSources kCrossSources = make_cross_sources();

// The impulse response is scaled to use the word range (halved when its energy
// is near saturation), then every diagonal of the correlation matrix is
// accumulated from its end at position 39 towards position 0; each stored value
// is the upper word of the running saturating sum at that point. The cross
// correlations take the product of their two positions' signs.
void build_pulse_correlations(const Word* h, const Word* sign, PulseCorrelations& rr) {
  Word hs[kL];
  kernels::scale_response(h, kernels::dot(h, h, kL), hs);

  PaddedDiagonalSums diag_sum;
  kernels::diagonal_sums(hs, diag_sum.sums);

  for (int t = 0; t < kTracks; ++t) {
    for (int i = 0; i < kTrackPositions; ++i) rr.diag[t][i] = diag_sum.sums[kL * (kTracks * i + t)];
  }
  kernels::signed_gather(diag_sum.sums, kCrossSources.index, sign, kL, kCrossSources.first,
                         kCrossSources.second, &rr.cross[0][0][0], kCrossElements);
}

// Normalised backward-filtered target d, split into sign[] (+32767 for zero or
// positive, -32768 for negative) and magnitudes.
void backward_filtered_target(const Word* x, const Word* h, Word* d, Word* sign) {
  Long cx[kL];
  correlate_target_with_impulse(x, h, cx);
  kernels::target_magnitudes(cx, d, sign);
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

// 5 * m + offset, with 5 * m formed as m + (m << 2).
Word track_position(Word m, Word offset) { return add16(add16(m, shl16(m, 2)), offset); }

}  // namespace

void sharpen_with_pitch(Word* v, Word t0, Word factor_q15) {
  if (t0 < 1 || t0 >= kL) return;
  for (int i = t0; i < kL; ++i) v[i] = add16(v[i], mul16(v[i - t0], factor_q15));
}

void correlate_target_with_impulse(const Word* x, const Word* h, Long* cx) {
  kernels::backward_correlation(x, h, cx);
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
  const PulsePositions8k best = kernels::pulse_search_8k(d, rr, threshold, budget);
  search_budget_carry = budget;

  for (int n = 0; n < kL; ++n) code[n] = 0;
  for (int n = 0; n < kL; ++n) filtered_code[n] = 0;
  sign_word = 0;
  for (int k = 0; k < kPulses8k; ++k) {
    const int p = best[static_cast<std::size_t>(k)];
    code[p] = shr16(sign[p], 2);  // +8191 or -8192
    kernels::accumulate(filtered_code + p, h, kL - p, sign[p] <= 0);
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
