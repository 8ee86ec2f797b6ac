// The kernels of the 11.8 kbit/s pulse search: literal forms, plain forms and
// their checked wrappers (the vector forms are in kernels_codebook_11k_x86.cpp).
#include <algorithm>
#include <cstdlib>

#include "fixed_point/kernels.h"
#include "fixed_point/kernels_internal.h"

namespace lark::kernels {
namespace {

// The 40 positions split into five interleaved tracks: position i lies on track i % 5 at index i /
// 5. Tables by position store it at 8 * track + index, so position 17 (track 2, index 3) is entry
// 19.
constexpr int kL = 40;
constexpr int kTracks = 5;
constexpr int kTrackPositions = 8;

// The track after t, wrapping from 4 to 0.
constexpr int next_track(int t) { return t == kTracks - 1 ? 0 : t + 1; }

// The word f of an adjacent-track entry: 32767 for equal signs, -32768 otherwise.
constexpr Word sign_factor(Word sign_p, Word sign_q) { return (sign_p > 0) == (sign_q > 0) ? kWordMax : kWordMin; }

}  // namespace

// --- literal forms --------------------------------------------------------------

bool add_pair_chain(Word* v, const Word* a, const Word* b, int n) {
  bool saturated = false;
  for (int i = 0; i < n; ++i) {
    const Word s = add16(a[i], b[i]);
    // add16 rewrites the flag on each call, so it has to be read before the next addition or a
    // saturation here would be lost.
    saturated = saturated || overflow_flag != 0;
    v[i] = add16(v[i], s);
    saturated = saturated || overflow_flag != 0;
  }
  return saturated;
}

void accumulate_chain(Word* y, const Word* x, int n, bool subtract) {
  if (subtract) {
    for (int i = 0; i < n; ++i) y[i] = sub16(y[i], x[i]);
  } else {
    for (int i = 0; i < n; ++i) y[i] = add16(y[i], x[i]);
  }
}

// Fills both tables by running sums. Walking m upwards moves a pair of positions down from the end
// of the block, and each step adds one product to the sum of the pair before it, so every partial
// sum is a table entry. The entries therefore come out from the highest position to the lowest: m
// = 0 gives p = 39, entry 39, and m = 1 gives p = 38, entry 31.
void pulse_tables_11k_chain(const Word* hp, const Word* sign, Word* diagonal, Word* adjacent) {
  // Starting at 65536 adds one to the high word, so the halving below rounds a half upwards.
  Long rr = 65536;
  for (int m = 0; m < kL; ++m) {
    rr = mac32(rr, hp[m], hp[m]);
    const int p = kL - 1 - m;
    diagonal[kTrackPositions * (p % kTracks) + p / kTracks] = shr16(hi16(rr), 1);
  }
  // One chain for each distance between two positions. Only distances of 1 or 4 modulo 5 join
  // neighbouring tracks; the rest have no entry in the table.
  for (int delta = 1; delta < kL; ++delta) {
    const int residue = delta % kTracks;
    if (residue != 1 && residue != kTracks - 1) continue;
    // Half of the high word's unit, so that hi16 rounds to nearest instead of cutting off.
    rr = 32768;
    for (int m = 0; m + delta < kL; ++m) {
      rr = mac32(rr, hp[m], hp[m + delta]);
      const int high = kL - 1 - m;
      const int low = high - delta;
      // p lies on the entry's track t, q on track t+1 mod 5: q - p is 1 modulo 5.
      const int p = residue == 1 ? low : high;
      const int q = residue == 1 ? high : low;
      // The index is 8 * (8 * track of p + index of p) + index of q. For delta = 4 and m = 0, p =
      // 39 and q = 35, which gives 8 * 39 + 7 = 319, the last entry. The factor 32767 is not quite
      // one: a high word of 1000 becomes 999 for equal signs but exactly -1000 for unequal ones.
      adjacent[kTrackPositions * (kTrackPositions * (p % kTracks) + p / kTracks) + q / kTracks] =
          mul16(hi16(rr), sign_factor(sign[p], sign[q]));
    }
  }
}

void pulse_vector_correlations_chain(const Word* hp, const Word* v, int track, const Word* sign,
                                     const Word* diagonal, Word* cor) {
  for (int a = 0; a < kTrackPositions; ++a) {
    const int i = kTracks * a + track;
    // The dot product covers only the 40 - i words from v[i] to the end of the block; position 39
    // has a single term.
    cor[a] = add16(mul16(round16(dot_chain(hp, v + i, kL - i)), sign[i]), diagonal[a]);
  }
}

// Searches all 64 pairs for the largest cs2 * cs2 / es2 without dividing: a candidate wins if
// best_den * num exceeds best_num * es2. With a best of 90 / 40, a candidate of 100 / 50 loses, as
// 4000 is below 4500. The result is 8 * a + b, and the strict comparison keeps the earlier pair on
// a tie.
int pulse_pair_chain(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                     const Word* adjacent, Word& best_den) {
  // Against -1 / 1 the first test becomes num + es2 > 0, so any candidate with a positive
  // denominator beats the start even if its num is 0. If no pair wins, the function returns -1 and
  // best_den stays 1.
  Word best_num = -1;
  best_den = 1;
  int chosen = -1;
  for (int a = 0; a < kTrackPositions; ++a) {
    const Word cs1 = add16(cs, dx[a]);
    const Word es1 = add16(es, ex[a]);
    const Word* row = adjacent + kTrackPositions * a;
    for (int b = 0; b < kTrackPositions; ++b) {
      const Word cs2 = add16(cs1, dy[b]);
      // The inner sum saturates before es1 is added. Another grouping could give another value, so
      // the plain form nests its clamps in the same way.
      const Word es2 = add16(es1, add16(ey[b], row[b]));
      const Word num = mul16(cs2, cs2);
      if (msu32(mul32(best_den, num), best_num, es2) > 0) {
        best_num = num;
        best_den = es2;
        chosen = kTrackPositions * a + b;
      }
    }
  }
  return chosen;
}

void pulse_signs_chain(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score) {
  for (int t = 0; t < kTracks; ++t) {
    // Below any magnitude, so the first position of a track is taken even when its score is 0.
    // Later ones must be strictly larger, which leaves the lowest position on a tie.
    Long best = -1;
    Word position = static_cast<Word>(t);
    for (int i = t; i < kL; i += kTracks) {
      // The score uses d[i] as it came in; the negation below must stay after this line. A score
      // of 0 counts as positive.
      const Long s = mac32(mul32(kr, r[i]), kd, d[i]);
      if (s < 0) {
        sign[i] = kWordMin;
        d[i] = neg16(d[i]);
      } else {
        sign[i] = kWordMax;
      }
      const Long a = abs32(s);
      if (a > best) {
        best = a;
        position = static_cast<Word>(i);
      }
    }
    best_position[t] = position;
    best_score[t] = best;
  }
}

void round_shifted_chain(const Long* x, Word shift, Word* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = round16(shl32(x[i], shift));
}

// --- plain forms ----------------------------------------------------------------

namespace plain {

// The chain in plain integers: the sums take add16's values and num mul16's (only
// cs2 = -32768 saturates, to 32767). Neither product of the criterion can meet
// mul32's saturating case, as num >= 0 and best_num >= -1, so each is twice the
// plain product, and the saturating difference of the two has the sign of the
// plain one.
int pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey, const Word* adjacent,
               Word& best_den) {
  std::int32_t num_best = -1;
  std::int32_t den_best = 1;
  int chosen = -1;
  for (int a = 0; a < kTrackPositions; ++a) {
    const std::int32_t cs1 = clamp_to_word(cs + dx[a]);
    const std::int32_t es1 = clamp_to_word(es + ex[a]);
    for (int b = 0; b < kTrackPositions; ++b) {
      const std::int32_t cs2 = clamp_to_word(cs1 + dy[b]);
      // For cs2 = -32768 the shifted square is 32768, which the minimum brings down to 32767.
      const std::int32_t num = std::min((cs2 * cs2) >> 15, std::int32_t{kWordMax});
      const std::int32_t den = clamp_to_word(es1 + clamp_to_word(ey[b] + adjacent[kTrackPositions * a + b]));
      // Worked out once, for the last pair, and before the update below: the chain's last
      // comparison also sees the best from before that pair.
      if (a == kTrackPositions - 1 && b == kTrackPositions - 1) overflow_flag = pulse_pair_flag(num, den, num_best, den_best);
      // Each factor is within the word range and num never exceeds 32767, so both products stay
      // below 2^31 in magnitude and fit 32 bits.
      if (den_best * num > num_best * den) {
        num_best = num;
        den_best = den;
        chosen = kTrackPositions * a + b;
      }
    }
  }
  best_den = static_cast<Word>(den_best);
  return chosen;
}

// Expects scores that are magnitudes, at least 0, so that the start of -1 always loses to the
// first position of each track. Ties keep the lower position, as in the literal form.
void best_of_tracks(const Long* score, Word* best_position, Long* best_score) {
  for (int t = 0; t < kTracks; ++t) {
    Long best = -1;
    Word position = static_cast<Word>(t);
    for (int i = t; i < kL; i += kTracks) {
      if (score[i] > best) {
        best = score[i];
        position = static_cast<Word>(i);
      }
    }
    best_position[t] = position;
    best_score[t] = best;
  }
}

// The operators in 64-bit integers: mul32 saturates (and sets the flag) only for
// (-32768)^2, add32 where the sum leaves the long range; neg16 and abs32 leave the
// flag alone, so it ends set if either saturated anywhere, as it was otherwise.
void pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score) {
  bool saturated = false;
  const auto product = [&saturated](Word a, Word b) -> std::int64_t {
    if (a == kWordMin && b == kWordMin) {
      saturated = true;
      return kLongMax;
    }
    return 2 * std::int64_t{a} * b;
  };
  Long score[kL];
  for (int i = 0; i < kL; ++i) {
    // Each product is limited first and the sum afterwards, in the order of mul32 followed by
    // mac32. The 64-bit sum holds both products exactly, so the range test sees the true value.
    std::int64_t s = product(kr, r[i]) + product(kd, d[i]);
    if (!fits_long(s)) {
      saturated = true;
      s = s > 0 ? kLongMax : kLongMin;
    }
    sign[i] = s < 0 ? kWordMin : kWordMax;
    // The plain negation of -32768 does not fit a word; 32767 is what neg16 gives.
    if (s < 0) d[i] = d[i] == kWordMin ? kWordMax : static_cast<Word>(-d[i]);
    // A score limited to kLongMin has no positive counterpart in 32 bits, so it becomes kLongMax,
    // as abs32 makes it.
    score[i] = s == kLongMin ? kLongMax : static_cast<Long>(s < 0 ? -s : s);
  }
  best_of_tracks(score, best_position, best_score);
  if (saturated) overflow_flag = 1;
}

// The operators in 64-bit integers: shl32 and add32 set the flag where they
// saturate (shr32 never does), and nothing here clears it.
void round_shifted(const Long* x, Word shift, Word* y, int n) {
  bool saturated = false;
  for (int i = 0; i < n; ++i) {
    std::int64_t v = x[i];
    if (shift <= 0) {
      // A shift of zero or less moves right. The most negative shift is negated to 32767, as a
      // word would saturate.
      const int count = shift == kWordMin ? kWordMax : -shift;
      // From 31 places on only the sign is left: 5 gives 0 and -5 gives -1. Shifting by the real
      // count could exceed the width of the type.
      v = count >= 31 ? (v < 0 ? -1 : 0) : v >> count;
    } else if (v != 0) {
      // Above 31 places every nonzero value leaves the long range, so a value just outside it
      // stands in and the multiplication cannot overflow 64 bits. At exactly 31 places -1 still
      // fits, as -2^31, so the limit cannot be lowered.
      v = shift > 31 ? (v > 0 ? kLongMax + std::int64_t{1} : kLongMin - std::int64_t{1}) : v * (std::int64_t{1} << shift);
      if (!fits_long(v)) {
        saturated = true;
        v = v > 0 ? kLongMax : kLongMin;
      }
    }
    std::int64_t rounded = v + 32768;
    // Adding a half can only pass the upper end. In range, 98303 rounds to 1 and 98304 to 2.
    if (rounded > kLongMax) {
      saturated = true;
      rounded = kLongMax;
    }
    y[i] = static_cast<Word>(rounded >> 16);
  }
  if (saturated) overflow_flag = 1;
}

// The return value and the flag answer different questions: the first tells whether any addition
// saturated, the second only whether the last one did. With a = 30000, b = 10000 and v = -20000 as
// the last element, a + b is limited to 32767 and v becomes 12767, so the function returns true
// and leaves the flag at 0.
bool add_pair(Word* v, const Word* a, const Word* b, int n) {
  bool saturated = false;
  bool last_saturated = false;
  for (int i = 0; i < n; ++i) {
    const std::int32_t s = std::int32_t{a[i]} + b[i];
    const std::int32_t t = std::int32_t{v[i]} + clamp_to_word(s);
    last_saturated = t != clamp_to_word(t);
    saturated = saturated || s != clamp_to_word(s) || last_saturated;
    v[i] = static_cast<Word>(clamp_to_word(t));
  }
  if (n > 0) overflow_flag = last_saturated ? 1 : 0;  // as the last add16 leaves it
  return saturated;
}

void accumulate(Word* y, const Word* x, int n, bool subtract) {
  // Kept outside the loop because the unlimited value of the last element decides the flag. For n
  // = 0 the flag is left as it was.
  std::int32_t t = 0;
  for (int i = 0; i < n; ++i) {
    t = subtract ? std::int32_t{y[i]} - x[i] : std::int32_t{y[i]} + x[i];
    y[i] = static_cast<Word>(clamp_to_word(t));
  }
  if (n > 0) overflow_flag = t != clamp_to_word(t) ? 1 : 0;
}

// Builds the table c, a row of kCorrelationStride words for each position, that pulse_tables_11k
// reads. For example c[39][39] is h[0] * h[0], and c[38][38] adds h[1] * h[1] to it. The table is
// symmetric, so a pair can be looked up in either order.
void impulse_correlations(const Word* h, std::int32_t* c) {
  // Row i is row i + 1 moved on by one position plus h[39 - i] h[39 - p]: each
  // sum gains the term at n = max(i, p), the only one row i + 1 lacks. Every
  // partial sum is an entry, within the caller's bound.
  std::fill(c + kCorrelationStride * kL, c + kCorrelationWords, 0);
  // Rows are filled from the last upwards because each one reads the row below it; row 39 reads
  // the zeroed row 40.
  for (int i = kL - 1; i >= 0; --i) {
    std::int32_t* row = c + kCorrelationStride * i;
    const std::int32_t* below = row + kCorrelationStride;
    const std::int32_t hi = h[kL - 1 - i];
    for (int p = 0; p < kL; ++p) row[p] = below[p + 1] + hi * h[kL - 1 - p];
    // These zeros are needed, not just tidy: at p = 39 the next row up reads column 40 of this
    // one.
    std::fill(row + kL, row + kCorrelationStride, 0);
  }
}

void add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                     bool negative_y) {
  // Unsigned arithmetic wraps modulo 2^32, so neither negating the lowest value nor an
  // intermediate sum out of range is undefined, and the order of the additions does not matter.
  const auto wrap = [](std::int32_t v, bool negative) {
    const auto u = static_cast<std::uint32_t>(v);
    return negative ? 0u - u : u;
  };
  for (int i = 0; i < kL; ++i) {
    sums[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sums[i]) + wrap(row_x[i], negative_x) +
                                        wrap(row_y[i], negative_y));
  }
}

// Reads the sums from c instead of running the chains, so c must come from impulse_correlations on
// the same hp. The signs are applied here, and c itself does not depend on them.
void pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal, Word* adjacent) {
  static_cast<void>(hp);
  // Each chain read at (high, low) is its start plus twice c[high][low], which
  // the caller's bound keeps within the long range; no mul16 saturates, as
  // hi16(rr) > -32768, so the flag ends cleared as the chain's last mul16 leaves it.
  for (int p = 0; p < kL; ++p) {
    // mac32 adds doubled products while c holds plain ones, hence the factor 2; 65536 is the
    // chain's starting value.
    const Long rr = 65536 + 2 * c[kCorrelationStride * p + p];
    diagonal[kTrackPositions * (p % kTracks) + p / kTracks] = shr16(hi16(rr), 1);
  }
  for (int t = 0; t < kTracks; ++t) {
    const int u = next_track(t);
    for (int a = 0; a < kTrackPositions; ++a) {
      const int p = kTracks * a + t;
      const std::int32_t* row = c + kCorrelationStride * p;
      for (int b = 0; b < kTrackPositions; ++b) {
        const int q = kTracks * b + u;
        // q may lie above or below p (on track 4, p = 4 pairs with q = 35 but p = 39 with q = 0),
        // and the symmetry of c makes row p right for both.
        const Long rr = 32768 + 2 * row[q];
        adjacent[kTrackPositions * (kTrackPositions * t + a) + b] = mul16(hi16(rr), sign_factor(sign[p], sign[q]));
      }
    }
  }
  overflow_flag = 0;
}

void pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track, const Word* sign,
                               const Word* diagonal, Word* cor) {
  for (int a = 0; a < kTrackPositions; ++a) {
    const int i = kTracks * a + track;
    // If sums is given, sums[i] must be half of the dot product of hp with v from i on. Otherwise
    // the product is computed here, and hp and v are read only in that case.
    const Long s = sums != nullptr ? 2 * sums[i] : dot(hp, v + i, kL - i);
    cor[a] = add16(mul16(round16(s), sign[i]), diagonal[a]);
  }
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {
namespace {

template <class T>
bool same_values(const T* a, const T* b, int n) {
  return std::equal(a, a + n, b);
}

}  // namespace

// Runs the active kernel and the literal chain on the same input and compares both the chosen pair
// and its denominator. The caller receives the literal results; the fast ones stay in locals.
int checked_pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                       const Word* adjacent, Word& best_den) {
  int fast = 0;
  int literal = 0;
  Word fast_den = 0;
  compare("pulse_pair", [&] { fast = active_kernels().pulse_pair(cs, es, dx, dy, ex, ey, adjacent, fast_den); },
          [&] { literal = pulse_pair_chain(cs, es, dx, dy, ex, ey, adjacent, best_den); },
          [&] { return fast == literal && fast_den == best_den; });
  return literal;
}

bool checked_add_pair(Word* v, const Word* a, const Word* b, int n) {
  // The copy below has a fixed size, so a longer block stops the program instead of writing past
  // it.
  if (n > kMaxBlock) std::abort();
  Word fast[kMaxBlock];
  // The kernel updates v in place, so the fast form needs its own copy of the input taken before
  // the literal form changes it.
  std::copy(v, v + n, fast);
  bool fast_saturated = false;
  bool literal_saturated = false;
  compare("add_pair", [&] { fast_saturated = active_kernels().add_pair(fast, a, b, n); },
          [&] { literal_saturated = add_pair_chain(v, a, b, n); },
          [&] { return fast_saturated == literal_saturated && same_values(fast, v, n); });
  return literal_saturated;
}

void checked_accumulate(Word* y, const Word* x, int n, bool subtract) {
  if (n > kMaxBlock) std::abort();
  Word fast[kMaxBlock];
  std::copy(y, y + n, fast);
  compare("accumulate", [&] { active_kernels().accumulate(fast, x, n, subtract); },
          [&] { accumulate_chain(y, x, n, subtract); }, [&] { return same_values(fast, y, n); });
}

// Here the reference is the plain form, as there is no chain for this kernel, and the caller keeps
// the active kernel's output. All kCorrelationWords are compared, so the zero padding has to match
// too.
void checked_impulse_correlations(const Word* h, std::int32_t* c) {
  std::int32_t plain_c[kCorrelationWords];
  active_kernels().impulse_correlations(h, c);
  plain::impulse_correlations(h, plain_c);
  if (!same_values(c, plain_c, kCorrelationWords)) mismatch("impulse_correlations");
}

void checked_add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                             bool negative_y) {
  std::int32_t plain_sums[kL];
  // Taken before the active kernel runs, since that adds into sums itself.
  std::copy(sums, sums + kL, plain_sums);
  active_kernels().add_signed_rows(sums, row_x, negative_x, row_y, negative_y);
  plain::add_signed_rows(plain_sums, row_x, negative_x, row_y, negative_y);
  if (!same_values(sums, plain_sums, kL)) mismatch("add_signed_rows");
}

void checked_pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal, Word* adjacent) {
  // 40 diagonal entries and 320 adjacent ones, eight partners for each position.
  constexpr int kDiagonal = kTracks * kTrackPositions;
  constexpr int kAdjacent = kDiagonal * kTrackPositions;
  Word fast_diagonal[kDiagonal];
  Word fast_adjacent[kAdjacent];
  compare("pulse_tables_11k", [&] { active_kernels().pulse_tables_11k(hp, sign, c, fast_diagonal, fast_adjacent); },
          [&] { pulse_tables_11k_chain(hp, sign, diagonal, adjacent); },
          [&] {
            return same_values(fast_diagonal, diagonal, kDiagonal) && same_values(fast_adjacent, adjacent, kAdjacent);
          });
}

// The chain does not take sums and always computes the products from hp and v, so a sums array
// that does not belong to them shows up as a mismatch as well.
void checked_pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track,
                                       const Word* sign, const Word* diagonal, Word* cor) {
  Word fast[kTrackPositions];
  compare("pulse_vector_correlations",
          [&] { active_kernels().pulse_vector_correlations(hp, v, sums, track, sign, diagonal, fast); },
          [&] { pulse_vector_correlations_chain(hp, v, track, sign, diagonal, cor); },
          [&] { return same_values(fast, cor, kTrackPositions); });
}

void checked_pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score) {
  Word fast_d[kL];
  Word fast_sign[kL];
  Word fast_position[kTracks];
  Long fast_score[kTracks];
  // Only d is both input and output and needs copying; the signs, positions and scores are written
  // in full by each form.
  std::copy(d, d + kL, fast_d);
  compare("pulse_signs", [&] { active_kernels().pulse_signs(kr, r, kd, fast_d, fast_sign, fast_position, fast_score); },
          [&] { pulse_signs_chain(kr, r, kd, d, sign, best_position, best_score); },
          [&] {
            return same_values(fast_d, d, kL) && same_values(fast_sign, sign, kL) &&
                   same_values(fast_position, best_position, kTracks) && same_values(fast_score, best_score, kTracks);
          });
}

void checked_round_shifted(const Long* x, Word shift, Word* y, int n) {
  if (n > kMaxBlock) std::abort();
  // No copy of the input is needed, as x is only read.
  Word fast[kMaxBlock];
  compare("round_shifted", [&] { active_kernels().round_shifted(x, shift, fast, n); },
          [&] { round_shifted_chain(x, shift, y, n); }, [&] { return same_values(fast, y, n); });
}

}  // namespace detail

}  // namespace lark::kernels
