// Algebraic fixed codebooks of the 11.8 kbit/s rate: two pulses on every one of
// the five interleaved tracks (10 pulses, 35 bits) with the forward LP filter, and
// three pulses on two adjacent tracks on top of that (12 pulses, 44 bits) with the
// backward LP filter, where no LSP bits are sent.
//
// Tracks: track t holds positions t, t+5, ..., t+35; a position's index within its
// track is p div 5. Every pulse adds +4096 or -4096 (+-1 in Q12) to the code vector.
//
// Codewords:
//   pulse code (4 bits): bits 0-2 the position index, bit 3 the sign (1 negative);
//   two-pulse word (7 bits): bits 0-3 the pulse code of the first pulse, bits 4-6
//     the position index of the second, which has the first's sign when its
//     position is not larger than the first's and the opposite sign otherwise;
//   three-pulse word (10 bits): a two-pulse word plus, in bits 7-9, the position
//     index of a third pulse, signed against the second by the same rule.
// Forward words 1-5: the two-pulse words of tracks 0-4. Backward words: word 1
// holds the start track c in bits 10-12 and the three-pulse word of track c, word 2
// the three-pulse word of track c+1, words 3-5 the two-pulse words of tracks c+2,
// c+3, c+4 (tracks modulo 5).
#pragma once

#include "fixed_point/basic_ops.h"

namespace lark {

inline constexpr int kCodebookWords11k = 5;
inline constexpr int kPulses11kForward = 10;
inline constexpr int kPulses11kBackward = 12;

// The searches. x: target (weighted target minus the filtered adaptive-codebook
// contribution); r: residual target (LP residual minus the scaled adaptive-codebook
// vector); h: the pitch-sharpened impulse response (Q12), halved in place; the
// caller must not use it afterwards. Each fills code[0 .. 39], filtered_code[0 .. 39]
// (the signed shifted halved impulse responses of the pulses) and words[0 .. 4].
void search_fixed_codebook_11k_forward(const Word* x, const Word* r, Word* h, Word* code,
                                       Word* filtered_code, Word* words);
void search_fixed_codebook_11k_backward(const Word* x, const Word* r, Word* h, Word* code,
                                        Word* filtered_code, Word* words);

// Halves h in place, clears code, filtered_code and track_words[0 .. 4], then adds
// pulses[0 .. count-1] (positions 0 .. 39) with the signs of sign[] (+32767 positive,
// -32768 negative, indexed by position). track_words[t] ends as -1 for an empty
// track, the pulse code of a lone pulse, or a two-pulse word plus 256 (with the
// second pulse's sign bit in bit 7) for two pulses.
void assemble_code_11k(const Word* pulses, int count, const Word* sign, Word* h, Word* code,
                       Word* filtered_code, Word* track_words);

// The three-pulse word of three pulse codes of one track: a and b the two of a
// track's two-pulse word, e the added one.
[[nodiscard]] Word pack_three_pulses(Word a, Word b, Word e);

// Writes the pulse_count (1 .. 3) pulses of word on track into code: the first by
// assignment, the others added. Reads bits 0-9 only, so every word (also a corrupt
// or random one) stays within the track.
void decode_track_pulses(Word word, Word track, int pulse_count, Word* code);

// Decoders: clear code[0 .. 39] and write the pulses of words[0 .. 4]. A backward
// start-track field above 4 is read as 4. The caller applies the pitch sharpening.
void decode_fixed_codebook_11k_forward(const Word* words, Word* code);
void decode_fixed_codebook_11k_backward(const Word* words, Word* code);

}  // namespace lark
