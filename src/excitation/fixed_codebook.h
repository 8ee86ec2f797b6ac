// Algebraic fixed codebook of the 8.0 kbit/s rate: four unit pulses per
// 40-sample subframe, coded as a 13-bit position index and a 4-bit sign word.
//
// Tracks: track t holds positions t, t+5, ..., t+35. Pulses 0, 1, 2 lie on tracks
// 0, 1, 2; pulse 3 on track 3 or track 4. Position index: bits 0-2 m0, bits 3-5
// m1, bits 6-8 m2, bits 9-12 m3, with pulse k (k < 3) at 5*mk + k and pulse 3 at
// 5*(m3 >> 1) + 3 + (m3 & 1). Sign word: bit k set when pulse k is positive.
// Pulses are +8191 or -8192 (+-1 in Q13).
//
// The pitch-sharpening comb and the backward filtering of the target are shared
// with the other codebook searches and the decoder.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kPulses8k = 4;

// Positions (0..39) of the four pulses, pulse k first.
using PulsePositions8k = std::array<Word, kPulses8k>;

// v[i] += v[i - t0] * factor_q15 for i = t0 .. 39 in increasing order, in place,
// so that from i >= 2*t0 on the echo source has itself been sharpened (a
// recursive comb). Nothing happens for t0 >= 40 (and for t0 < 1, which no pitch
// lag reaches).
void sharpen_with_pitch(Word* v, Word t0, Word factor_q15);

// cx[i] = sum over j = i..39 of x[j] * h[j - i], a saturating mac32 chain from 0
// in increasing j: the target filtered backwards through the impulse response.
void correlate_target_with_impulse(const Word* x, const Word* h, Long* cx);

// Position index of four positions (pulse k on track k for k < 3, pulse 3 on
// track 3 or 4).
[[nodiscard]] Word encode_pulse_positions_8k(const PulsePositions8k& positions);

// The positions a position index codes. Only bits 0-12 are read, so every word
// (also a corrupt or random one) yields four positions in 0..39.
[[nodiscard]] PulsePositions8k decode_pulse_positions_8k(Word position_index);

// Search of the four best pulses for the target x (40 words).
//   h: impulse response of the weighted synthesis filter (Q12); sharpened in
//      place, the caller must not use it afterwards.
//   t0: integer pitch lag; sharpening_q14: the pitch sharpening gain (Q14).
//   subframe_start: 0 for the first subframe of a frame (the shared search budget
//      starts afresh), 40 for the second (it inherits the carry).
//   search_budget_carry: steps the previous subframe left unspent (in/out).
// Fills code (40 words, pitch-sharpened), filtered_code (40 words, the sum of
// the signed shifted sharpened impulse responses, Q12) and sign_word; returns
// the position index.
[[nodiscard]] Word search_fixed_codebook_8k(const Word* x, Word* h, Word t0, Word sharpening_q14,
                                            int subframe_start, Word& search_budget_carry,
                                            Word* code, Word* filtered_code, Word& sign_word);

// Decoder: clears code[0..39] and writes the four signed pulses. The caller
// applies the pitch sharpening afterwards.
void decode_fixed_codebook_8k(Word sign_word, Word position_index, Word* code);

}  // namespace lark
