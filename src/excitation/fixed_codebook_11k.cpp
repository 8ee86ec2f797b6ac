#include "excitation/fixed_codebook_11k.h"

#include <cstdint>
#include <utility>

#include "excitation/fixed_codebook.h"
#include "fixed_point/extended_ops.h"
#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {
namespace {

constexpr int kL = kSubframeLength;
constexpr int kTracks = 5;
constexpr int kTrackPositions = 8;
constexpr int kStartTracks = 3;
constexpr Word kUnitPulse = 4096;  // 1 in Q12
constexpr Word kSignBit = 8;       // bit 3 of a pulse code
constexpr Word kPairFlag = 256;    // marks a track word that holds two pulses
constexpr Word kDivideBy5 = 6554;  // mul16(p, 6554) = p div 5 for 0 <= p <= 39

constexpr int next_track(int t) { return t == kTracks - 1 ? 0 : t + 1; }

// Energies up to this size multiply without leaving an int64.
constexpr std::int64_t kEnergyProductCap = std::int64_t{1} << 31;

// Working data of one search, every table indexed as its comment states.
struct SearchTables {
  Word d[kL];        // normalised backward-filtered target, then times its sign
  Word sign[kL];     // +32767 for a positive pulse at the position, -32768 for negative
  Word track_d[kTracks][kTrackPositions];  // [t][a]: d at position 5a+t
  Word track_best_position[kTracks];
  Long track_best_score[kTracks];
  // The normalised impulse response and its negation, each behind kL zeros so
  // that a copy shifted to a pulse position reads 0 before its start.
  Word hp_padded[2 * kL];
  Word hn_padded[2 * kL];
  std::int64_t hp_energy;  // plain sum of squares of the normalised impulse response
  Word diagonal[kTracks][kTrackPositions];  // [t][a]: position 5a+t with itself, halved
  // [t][8a+b]: positions 5a+t and 5b+t' with t' = t+1 mod 5, sign product applied.
  Word adjacent[kTracks][kTrackPositions * kTrackPositions];
  // When exact: the plain correlations of the normalised impulse response at
  // every pair of positions (kernels::impulse_correlations), and hn is exactly
  // -hp, so that the correlations and energy of a pulse vector that no add16
  // saturated follow from their rows.
  bool exact;
  std::int32_t correlations[kernels::kCorrelationWords];

  const Word* hp() const { return hp_padded + kL; }
  Word diag(int p) const { return diagonal[p % kTracks][p / kTracks]; }
};

// Sum of squares from 0, raised to 512 so the inverse square root stays bounded.
Long floored_energy(const Word* v) {
  const Long e = kernels::dot(v, v, kL);
  return e < 512 ? Long{512} : e;
}

void correlate_target_11k(const Word* x, const Word* h, SearchTables& tb) {
  Long c[kL];
  correlate_target_with_impulse(x, h, c);
  Long total = 5;
  for (int t = 0; t < kTracks; ++t) {
    Long m = 0;
    for (int i = t; i < kL; i += kTracks) {
      const Long a = abs32(c[i]);
      if (sub32(a, m) > 0) m = a;
    }
    total = add32(total, shr32(m, 1));
  }
  const Word k = sub16(norm32(total), 2);
  kernels::round_shifted(c, k, tb.d, kL);
}

// The sign of every position follows the weighted sum of the normalised residual
// target and the normalised backward-filtered target; d takes that sign away.
void select_pulse_signs(const Word* r, SearchTables& tb) {
  const Word kr = mul16(hi16(shl32(inv_sqrt_q(floored_energy(r)), 5)), 32767);
  const Word kd = hi16(shl32(inv_sqrt_q(floored_energy(tb.d)), 5));
  kernels::pulse_signs(kr, r, kd, tb.d, tb.sign, tb.track_best_position, tb.track_best_score);
  for (int t = 0; t < kTracks; ++t) {
    for (int a = 0; a < kTrackPositions; ++a) tb.track_d[t][a] = tb.d[kTracks * a + t];
  }
}

// The correlation tables of the search (see kernels::pulse_tables_11k_chain),
// from the plain correlations when no chain step can saturate.
void build_pulse_correlations_11k(const Word* h, SearchTables& tb) {
  const Long e = kernels::dot(h, h, kL);
  const Word k = shr16(norm32(e), 1);
  const Word g = hi16(shl32(inv_sqrt_q(shr32(shl32(e, add16(k, k)), 12)), 8));

  Word* hp = tb.hp_padded + kL;
  Word* hn = tb.hn_padded + kL;
  for (int n = 0; n < kL; ++n) {
    tb.hp_padded[n] = 0;
    tb.hn_padded[n] = 0;
  }
  bool negates = true;
  for (int n = 0; n < kL; ++n) {
    hp[n] = mul16(shl16(h[n], k), g);
    hn[n] = neg16(hp[n]);
    negates = negates && hp[n] != kWordMin;
  }

  tb.hp_energy = kernels::energy(hp, kL);
  // Every partial sum of a chain is its start (at most 65536) plus twice a sum of
  // hp[m] hp[m + delta] bounded by the energy of hp (|a b| <= (a^2 + b^2) / 2):
  // within the long range no step saturates, nor meets mul32's single saturating
  // product, which needs an energy of 2^31.
  tb.exact = 65536 + 2 * tb.hp_energy <= kLongMax;
  if (tb.exact) kernels::impulse_correlations(hp, tb.correlations);
  kernels::pulse_tables_11k(hp, tb.sign, tb.exact ? tb.correlations : nullptr, &tb.diagonal[0][0],
                            &tb.adjacent[0][0]);
  tb.exact = tb.exact && negates;
}

// The pulses added so far as a vector and, while exact, its energy and its
// correlations with every position as plain sums.
struct PulseVector {
  Word v[kL] = {};
  std::int32_t sums[kL] = {};  // sums[i] = sum hp[m] v[i + m]
  std::int64_t energy = 0;     // sum v[n]^2
  // No add16 of v saturated so far, so that v is the signed sum of its pulses'
  // responses, and every chain of its correlations fits_exact_chain (see
  // chains_exact): sums and energy are v's, and the chains are twice the sums.
  bool exact;
};

// Whether every correlation chain of a pulse vector of energy ev with the
// positions is exact: each partial sum of hp[m] v[i + m] is at most sqrt(E_hp E_v)
// by Cauchy-Schwarz, so with E_hp E_v <= kExactChainLimit^2 the mac32 chain cannot
// saturate (mul32's saturating product needs both energies at 2^30) and is twice
// the plain sum.
bool chains_exact(std::int64_t hp_energy, std::int64_t ev) {
  return hp_energy <= kEnergyProductCap && ev <= kEnergyProductCap &&
         hp_energy * ev <= kExactChainLimit * kExactChainLimit;
}

// Adds the signed normalised impulse responses of the pulses at px and py.
void add_pair_to_vector(const SearchTables& tb, Word px, Word py, PulseVector& pv) {
  const bool negative_x = tb.sign[px] < 0;
  const bool negative_y = tb.sign[py] < 0;
  const Word* ux = (negative_x ? tb.hn_padded : tb.hp_padded) + kL - px;
  const Word* uy = (negative_y ? tb.hn_padded : tb.hp_padded) + kL - py;
  const bool saturated = kernels::add_pair(pv.v, ux, uy, kL);
  pv.exact = pv.exact && !saturated;
  if (!pv.exact) return;
  // The rows of the pulses' correlations; with sx, sy their signs, the energy of
  // v + sx ux + sy uy from v's correlations before the pair.
  const std::int32_t* cx = tb.correlations + kernels::kCorrelationStride * px;
  const std::int32_t* cy = tb.correlations + kernels::kCorrelationStride * py;
  const std::int64_t sx = negative_x ? -1 : 1;
  const std::int64_t sy = negative_y ? -1 : 1;
  pv.energy += 2 * (sx * pv.sums[px] + sy * pv.sums[py] + sx * sy * cx[py]) + cx[px] + cy[py];
  kernels::add_signed_rows(pv.sums, cx, negative_x, cy, negative_y);
  pv.exact = chains_exact(tb.hp_energy, pv.energy);
}

// cor[a]: correlation of the pulses with position 5a+track, signed by that
// position's sign, plus the position's own (halved) energy.
void correlate_pulse_vector(const SearchTables& tb, int track, const PulseVector& pv, Word* cor) {
  kernels::pulse_vector_correlations(tb.hp(), pv.v, pv.exact ? pv.sums : nullptr, track, tb.sign,
                                     tb.diagonal[track], cor);
}

// Best pair (x on tx, y on ty = tx+1 mod 5) added to the pulses of correlation cs
// and energy es (kernels::pulse_pair_chain). When no candidate passes (only a
// silent impulse response gets there), the pair takes the first position of each
// track: keeping the previous pair's positions would put the pulses on tracks
// whose words cannot carry them.
void search_pulse_pair(const SearchTables& tb, int tx, int ty, const Word* ex, const Word* ey, Word& cs, Word& es,
                       Word& px, Word& py) {
  Word best_den = 1;
  const int chosen = kernels::pulse_pair(cs, es, tb.track_d[tx], tb.track_d[ty], ex, ey, tb.adjacent[tx], best_den);
  px = static_cast<Word>(tx);
  py = static_cast<Word>(ty);
  if (chosen >= 0) {
    px = static_cast<Word>(kTracks * (chosen / kTrackPositions) + tx);
    py = static_cast<Word>(kTracks * (chosen % kTrackPositions) + ty);
  }
  cs = add16(cs, add16(tb.d[px], tb.d[py]));
  es = best_den;
}

// Depth-first search from the three most promising pairs of adjacent tracks: the
// first pair at the tracks' best positions, then `pairs` more pairs on the
// following tracks. Writes 2 * (pairs + 1) pulse positions.
void search_pulses(const SearchTables& tb, int pairs, Word* best_pulses) {
  Long pair_score[kTracks];
  for (int t = 0; t < kTracks; ++t) {
    pair_score[t] = add32(tb.track_best_score[t], tb.track_best_score[next_track(t)]);
  }
  int start_track[kStartTracks];
  for (int& start : start_track) {
    Long best = -1;
    start = 0;
    for (int t = 0; t < kTracks; ++t) {
      if (sub32(pair_score[t], best) > 0) {
        best = pair_score[t];
        start = t;
      }
    }
    pair_score[start] = -1;
  }

  const int count = 2 * (pairs + 1);
  Word top_num = -1;
  Word top_den = 1;
  for (int s = 0; s < kStartTracks; ++s) {
    int track[kPulses11kBackward];
    track[0] = start_track[s];
    for (int j = 1; j < count; ++j) track[j] = next_track(track[j - 1]);

    Word pulses[kPulses11kBackward];
    Word px = tb.track_best_position[track[0]];
    Word py = tb.track_best_position[track[1]];
    Word cs = add16(tb.d[px], tb.d[py]);
    const Word a = mul16(px, kDivideBy5);
    const Word b = mul16(py, kDivideBy5);
    Word es = add16(add16(tb.diag(px), tb.diag(py)), tb.adjacent[track[0]][add16(shl16(a, 3), b)]);
    pulses[0] = px;
    pulses[1] = py;

    PulseVector pv;
    pv.exact = tb.exact;
    Word ex[kTrackPositions];
    Word ey[kTrackPositions];
    for (int j = 1; j <= pairs; ++j) {
      add_pair_to_vector(tb, px, py, pv);
      const int tx = track[2 * j];
      const int ty = track[2 * j + 1];
      correlate_pulse_vector(tb, tx, pv, ex);
      correlate_pulse_vector(tb, ty, pv, ey);
      search_pulse_pair(tb, tx, ty, ex, ey, cs, es, px, py);
      pulses[2 * j] = px;
      pulses[2 * j + 1] = py;
    }

    // The first start is always kept, whatever the sign of its criterion.
    const Word num = mul16(cs, cs);
    if (s == 0 || msu32(mul32(top_den, num), top_num, es) > 0) {
      top_num = num;
      top_den = es;
      for (int j = 0; j < count; ++j) best_pulses[j] = pulses[j];
    }
  }
}

void prepare_search(const Word* x, const Word* r, const Word* h, SearchTables& tb) {
  correlate_target_11k(x, h, tb);
  select_pulse_signs(r, tb);
  build_pulse_correlations_11k(h, tb);
}

// Adds one pulse at p to code and to the filtered code (h already halved) and
// returns its pulse code; track receives the pulse's track.
Word add_pulse(Word p, const Word* sign, const Word* h, Word* code, Word* filtered_code,
               Word& track) {
  Word m = mul16(p, kDivideBy5);
  track = sub16(p, lo16(shr32(mul32(m, 5), 1)));
  Word* y = filtered_code + p;
  const int n_max = kL - p;
  if (sign[p] > 0) {
    code[p] = add16(code[p], kUnitPulse);
    kernels::accumulate(y, h, n_max, false);
  } else {
    code[p] = sub16(code[p], kUnitPulse);
    kernels::accumulate(y, h, n_max, true);
    m = add16(m, kSignBit);
  }
  return m;
}

// Joins pulse code m to a track word that is empty (-1) or holds one code. Equal
// signs put the smaller code in the high nibble, different signs the code of the
// larger position, so that the decoder's sign rule reproduces both signs.
Word merge_track_word(Word current, Word m) {
  if (current < 0) return m;
  Word word;
  if (((current ^ m) & kSignBit) == 0) {
    word = sub16(current, m) > 0 ? add16(shl16(m, 4), current) : add16(shl16(current, 4), m);
  } else {
    const auto current_position = static_cast<Word>(current & 7);
    const auto m_position = static_cast<Word>(m & 7);
    word = sub16(current_position, m_position) > 0 ? add16(shl16(current, 4), m)
                                                   : add16(shl16(m, 4), current);
  }
  return static_cast<Word>(word | kPairFlag);
}

Word two_pulse_word(Word track_word) { return static_cast<Word>(track_word & 127); }

Word track_position(Word index, Word track) {
  return add16(lo16(shr32(mul32(index, 5), 1)), track);
}

}  // namespace

void assemble_code_11k(const Word* pulses, int count, const Word* sign, Word* h, Word* code,
                       Word* filtered_code, Word* track_words) {
  for (int i = 0; i < kL; ++i) h[i] = shr16(h[i], 1);
  for (int i = 0; i < kL; ++i) code[i] = 0;
  for (int i = 0; i < kL; ++i) filtered_code[i] = 0;
  for (int t = 0; t < kTracks; ++t) track_words[t] = -1;
  for (int i = 0; i < count; ++i) {
    Word t = 0;
    const Word m = add_pulse(pulses[i], sign, h, code, filtered_code, t);
    track_words[t] = merge_track_word(track_words[t], m);
  }
}

Word pack_three_pulses(Word a, Word b, Word e) {
  const auto pos = [](Word c) { return static_cast<Word>(c & 7); };
  if (pos(b) < pos(a)) std::swap(a, b);
  if (pos(e) < pos(a)) std::swap(a, e);
  const Word mid = pos(e) >= pos(b) ? b : e;
  const Word big = pos(e) >= pos(b) ? e : b;

  const auto pattern =
      add16(add16(static_cast<Word>(shr16(a, 1) & 4), static_cast<Word>(shr16(mid, 2) & 2)),
            static_cast<Word>(shr16(big, 3) & 1));
  Word f3 = 0;
  Word f2 = 0;
  Word f1 = 0;
  switch (pattern) {
    case 0:
    case 7:
      f3 = pos(a), f2 = pos(mid), f1 = big;
      break;
    case 1:
    case 6:
      f3 = pos(big), f2 = pos(a), f1 = mid;
      break;
    case 2:
    case 5:
      f3 = pos(mid), f2 = pos(a), f1 = big;
      break;
    default:  // 3, 4
      f3 = pos(mid), f2 = pos(big), f1 = a;
      break;
  }
  return add16(add16(shl16(f3, 7), shl16(f2, 4)), f1);
}

void decode_track_pulses(Word word, Word track, int pulse_count, Word* code) {
  const Word p1 = track_position(static_cast<Word>(word & 7), track);
  Word amplitude = (word & kSignBit) != 0 ? Word{-kUnitPulse} : kUnitPulse;
  code[p1] = amplitude;
  if (pulse_count < 2) return;
  const Word p2 = track_position(static_cast<Word>(shr16(word, 4) & 7), track);
  if (sub16(p2, p1) > 0) amplitude = neg16(amplitude);
  code[p2] = add16(code[p2], amplitude);
  if (pulse_count < 3) return;
  const Word p3 = track_position(static_cast<Word>(shr16(word, 7) & 7), track);
  if (sub16(p3, p2) > 0) amplitude = neg16(amplitude);
  code[p3] = add16(code[p3], amplitude);
}

void search_fixed_codebook_11k_forward(const Word* x, const Word* r, Word* h, Word* code,
                                       Word* filtered_code, Word* words) {
  SearchTables tb;
  prepare_search(x, r, h, tb);
  Word pulses[kPulses11kForward];
  search_pulses(tb, kPulses11kForward / 2 - 1, pulses);

  Word track_words[kTracks];
  assemble_code_11k(pulses, kPulses11kForward, tb.sign, h, code, filtered_code, track_words);
  for (int t = 0; t < kTracks; ++t) words[t] = two_pulse_word(track_words[t]);
}

void search_fixed_codebook_11k_backward(const Word* x, const Word* r, Word* h, Word* code,
                                        Word* filtered_code, Word* words) {
  SearchTables tb;
  prepare_search(x, r, h, tb);
  Word pulses[kPulses11kBackward];
  search_pulses(tb, kPulses11kBackward / 2 - 1, pulses);

  // Pulses 2 .. 11 put two pulses on every track; pulses 0 and 1 (on the start
  // track and the one after it) then make those two tracks three-pulse tracks.
  Word track_words[kTracks];
  assemble_code_11k(pulses + 2, kPulses11kBackward - 2, tb.sign, h, code, filtered_code,
                    track_words);
  Word t = 0;
  for (int f = 0; f < 2; ++f) {
    const Word m = add_pulse(pulses[f], tb.sign, h, code, filtered_code, t);
    const auto a = static_cast<Word>(shr16(track_words[t], 4) & 15);
    const auto b = static_cast<Word>(track_words[t] & 15);
    Word w = pack_three_pulses(a, b, m);
    if (f == 0) w = add16(shl16(t, 10), w);
    words[f] = w;
  }
  for (int i = 2; i < kCodebookWords11k; ++i) {
    t = add16(t, 1);
    if (t == kTracks) t = 0;
    words[i] = two_pulse_word(track_words[t]);
  }
}

void decode_fixed_codebook_11k_forward(const Word* words, Word* code) {
  for (int i = 0; i < kL; ++i) code[i] = 0;
  for (int t = 0; t < kTracks; ++t) decode_track_pulses(words[t], static_cast<Word>(t), 2, code);
}

void decode_fixed_codebook_11k_backward(const Word* words, Word* code) {
  for (int i = 0; i < kL; ++i) code[i] = 0;
  Word c = static_cast<Word>(shr16(words[0], 10) & 7);
  if (c > kTracks - 1) c = kTracks - 1;
  decode_track_pulses(words[0], c, 3, code);
  c = static_cast<Word>(next_track(c));
  decode_track_pulses(words[1], c, 3, code);
  for (int i = 2; i < kCodebookWords11k; ++i) {
    c = static_cast<Word>(next_track(c));
    decode_track_pulses(words[i], c, 2, code);
  }
}

}  // namespace lark
