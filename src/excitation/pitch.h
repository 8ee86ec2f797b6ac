// Pitch (long-term prediction) analysis: the open-loop lag estimate of a frame,
// the closed-loop search with 1/3-sample resolution per subframe, the coding of
// the lag (8 bits in the first subframe, 5 bits relative in the second) with its
// parity bit, and the adaptive-codebook gain.
//
// A lag is an integer T0 with a fraction frac of -1, 0 or +1 thirds: a delay of
// T0 + frac/3 samples. The searches work on integer lags 20..143; their fraction
// step can reach 19 1/3 below and 143 2/3 (T0 = 144, frac = -1) above.
#pragma once

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr Word kPitchLagMin = 20;
inline constexpr Word kPitchLagMax = 143;
// Longest subframe or frame the searches accept.

// Q15 taps of the 1/3-resolution interpolation filter of the normalised
// correlation (element 12 is zero).
extern const Word correlation_interpolation_filter[13];

// --- open loop ------------------------------------------------------------------

// Open-loop lag of wsp[0..n-1] (the encoder passes 20, 143, 80): the best of
// three lag sections, favouring shorter lags. wsp[-lag_highest..-1] must hold
// the past weighted speech; n <= 80 and lag_highest <= 143. Clears and reads
// overflow_flag.
[[nodiscard]] Word search_open_loop_pitch(const Word* wsp, Word lag_lowest, Word lag_highest, int n);

// The lag in l_min..l_max whose correlation sum_j x[j] x[j-lag] is largest (the
// smaller lag wins ties), with that correlation normalised by the energy of the
// delayed signal in cor. x[-l_max..n-1] must be valid.
[[nodiscard]] Word best_lag_in_range(const Word* x, int n, Word l_max, Word l_min, Word& cor);

// --- closed loop ----------------------------------------------------------------

// The integer lags a subframe's closed-loop search covers, t0_min..t0_max.
struct PitchRange {
  Word t0_min = 0;
  Word t0_max = 0;
};

// Closed-loop lag for one subframe: the integer lag in t0_min..t0_max maximising
// the normalised correlation between target x[0..n-1] and the filtered past
// excitation, refined to thirds of a sample (in the first subframe only below
// lag 85). exc points at the subframe; exc[-(t0_max + 4)..n + 3 - t0_min] must be
// valid: for short lags the search reads into the subframe itself, where the
// encoder keeps the LP residual. h is the Q12 impulse response. subframe_start is 0 for the
// first subframe, 40 for the second. Returns T0; the fraction goes to frac.
// Requires 4 <= t0_min <= t0_max <= 143 and n <= 40.
[[nodiscard]] Word search_closed_loop_pitch(const Word* exc, const Word* x, const Word* h, int n,
                                            const PitchRange& range, int subframe_start, Word& frac);

// corr[i] for i = t_min..t_max (corr is indexed by lag): the correlation of x
// with the past excitation delayed by i and filtered by h, normalised by the
// energy of that filtered excitation. exc[-t_max..n-1-t_min] must be valid.
void normalized_correlations(const Word* exc, const Word* x, const Word* h, int n, Word t_min,
                             Word t_max, Word* corr);

// The correlation interpolated at c[0] + frac/3 for frac in -2..2, from
// c[-4..4] (c points at corr[T]).
[[nodiscard]] Word interpolate_correlation(const Word* c, Word frac);

// --- lag coding -----------------------------------------------------------------

// Index of a lag. Subframe 1 (subframe_start 0): 8 bits, 0..197 for lags up to
// 85 in thirds, 198..255 for the integer lags 86..143; it also sets t0_min and
// t0_max to the 10-lag search range of subframe 2. Subframe 2: 5 bits, 0..31,
// relative to t0_min (left unchanged).
[[nodiscard]] Word encode_pitch_lag(Word T0, Word frac, Word& t0_min, Word& t0_max,
                                    Word lag_lowest, Word lag_highest, int subframe_start);

// Inverse of encode_pitch_lag. For subframe 2, T0 holds the lag of subframe 1
// on entry. Any index of the right width decodes to a lag within 19..144.
void decode_pitch_lag(Word index, Word lag_lowest, Word lag_highest, int subframe_start, Word& T0,
                      Word& frac);

// Odd parity over bits 2..7 of a subframe-1 lag index.
[[nodiscard]] Word pitch_parity(Word index);
// 0 when the received parity bit matches the index, 1 when it does not.
[[nodiscard]] Word check_pitch_parity(Word index, Word parity);

// --- gain -----------------------------------------------------------------------

// Adaptive-codebook gain (Q14, 0..19661) between target x and filtered adaptive
// vector y (n words). coeff[0..3] receive the mantissa of <y,y>, 15 minus its
// exponent, the mantissa of <x,y> and 15 minus its exponent (-15 when <x,y> is
// not positive, with gain 0). Clears overflow_flag.
[[nodiscard]] Word compute_pitch_gain(const Word* x, const Word* y, Word* coeff, int n);

}  // namespace lark
