// The codec's hot loops as kernels, each in two forms that give the same words and
// leave the same overflow flag:
// - the literal form, <name>_chain, written with the saturating operators only:
//   the definition of the kernel, and what the operator-counting build runs and
//   counts;
// - fast forms: plain integers where fits_exact_chain proves that no step of the
//   chain saturates (the operators take over wherever it does not), and the same
//   on the CPU's vector unit (AVX2 on x86-64 when the CPU has it). One form is
//   chosen once, at first use, by the CPU's features (active_kernels).
// Callers call <name>(). Configured with -DLARK_CHECK_FAST=ON, every call runs the
// chosen fast form and the literal form and aborts at the first difference in an
// output word or in the overflow flag.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fixed_point/basic_ops.h"
#include "fixed_point/filters.h"

namespace lark::kernels {

// A mac32/msu32 chain started from 0 (or from one mac32 term) whose term
// magnitudes |a b| (plain, not doubled) add up to at most 2^30 - 1 equals twice the
// plain integer sum and leaves the flag alone. Proof: every partial sum of doubled
// terms then lies within +-(2^31 - 2), and the one saturating product, (-32768)^2 =
// 2^30, is itself larger than the bound.
[[nodiscard]] constexpr bool fits_exact_chain(std::int64_t term_magnitude_sum) {
  return term_magnitude_sum <= (std::int64_t{1} << 30) - 1;
}

// An add32, sub32 or shl32 whose exact result v fits_long returns v and leaves the
// flag alone. Proof: they saturate (and set the flag) only outside the long range.
[[nodiscard]] constexpr bool fits_long(std::int64_t v) { return v >= kLongMin && v <= kLongMax; }

// --- literal forms --------------------------------------------------------------

// The mac32 chain of a[i] b[i], i = 0..n-1, from 0.
[[nodiscard]] Long dot_chain(const Word* a, const Word* b, int n);

// out[k] = round16(shl32(mul32(x[k], a[0]) - sum_i mul32(a[i], out[k - i]), 3)) as
// the msu32 chain, k = 0..n-1, order 0 <= m <= 40; out[-m..-1] holds the past
// outputs, out[-40..-m-1] must be readable. x may equal out.
void synthesis_chain(int m, const Word* a, const Word* x, Word* out, int n);

// y[k] = round16(shl32(sum_{i=0..m} mul32(a[i], x[k - i]), 3)) as the mac32 chain,
// for m <= 40; reads x[-m..n-1]. y must not overlap x.
void residual_chain(int m, const Word* a, const Word* x, Word* y, int n);

// y[k] = hi16(shl32(sum_{i=0..k} mul32(x[i], h[k - i]), 3)), n <= 80. y must not
// overlap x or h.
void convolve_chain(const Word* x, const Word* h, Word* y, int n);

// out[i] = round16(sum_{k=0..taps-1} mac32(t[k], x[i - k])), the chain from 0 in
// tap order, 1 <= taps <= 16 and n <= 80; reads x[1 - taps .. n - 1]. out must not
// overlap x.
void fir_chain(const Word* t, int taps, const Word* x, Word* out, int n);

// exc[j] = round16 of the chain from 0 of mac32(p[j - i], left[3 i]) then
// mac32(p[j + 1 + i], right[3 i]) for i = 0..9, j = 0..n-1 (n <= 40), in order:
// p may lie behind exc in the same buffer (p + 13 < exc), so that exc[j] reads
// outputs made before it. p[-9 .. n + 13] must be readable (the fast forms read
// the last four words and weigh them by 0).
void lag_interpolation_chain(Word* exc, const Word* p, const Word* left, const Word* right, int n);

// out[e] = mul16(source[index[e]], mul16(sign[first[e]], sign[second[e]])) for
// e < count: correlations gathered from a table and given the product of two
// positions' signs (first[e], second[e] < sign_count). source[index[e] + 1] must
// be readable too.
void signed_gather_chain(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                         const std::int32_t* second, Word* out, int count);

// The add32 chain of abs32(deposit_lo(x[i])) from 0.
[[nodiscard]] Long magnitude_sum_chain(const Word* x, int n);

// The OR of abs16(x[i]) over i < n, from 0.
[[nodiscard]] Word peak_bits_chain(const Word* x, int n);

// y[i] = shr16(x[i], shift), i < n (a negative shift shifts left, saturating).
void shift_words_chain(const Word* x, Word* y, int n, Word shift);

// The tilt compensation of the postfilter, for n <= 80, reading r[-1 .. n-1]:
//   y = lo16(shr32(add32(mac32(shl32(deposit_lo(r[i]), 15), b2, r[i - 1]), 16384), 15)),
//   out[i] = sat16(shr32(add32(mul32(y, d), k), a)).
void tilt_compensation_chain(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n);

// The Chebyshev recursion of the symmetric half f[0..5] of an LSP polynomial at
// x = cos w, in two-word accumulators: from s2 = (one, 0) and
// s1 = split(mac32(mul32(x, 2 one), f[1], 4096)), for i = 2..4
//   s2, s1 = s1, split(mac32(msu32(mac32(shl32(dpf_mul16(s1, x), 1), s2.hi, -32768), s2.lo, 1), f[i], 4096)),
// then hi16(shl32(mac32(msu32(mac32(dpf_mul16(s1, x), s2.hi, -32768), s2.lo, 1), f[5], 2048), final_shift)).
// one is 1.0 in the accumulator's format: 256 (Q24) for Q11 coefficients with
// final_shift 6, 128 (Q23) for Q10 with final_shift 7; one is 1..256 and
// final_shift 0..15.
[[nodiscard]] Word chebyshev_chain(Word x, const Word* f, Word one, Word final_shift);

// Filters signal[0..length-1] in place through the section c; consecutive calls
// continue one another. Each sample:
//   acc = add32(dpf_mul16(y1, a1), dpf_mul16(y2, a2)), mac32 of x0 b0, x1 b1, x2 b2,
//   acc = shl32(acc, state_shift), out = round16(shl32(acc, output_shift)),
//   y1 = split(acc) (shl32 by an output_shift of 0 is skipped).
void biquad_chain(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length);

// --- 11.8 kbit/s pulse search (kernels_codebook_11k.cpp) ------------------------

// v[i] = add16(v[i], add16(a[i], b[i])), i < n. Returns whether any add16 saturated.
bool add_pair_chain(Word* v, const Word* a, const Word* b, int n);

// y[i] = add16(y[i], x[i]) (sub16 when subtract), i < n.
void accumulate_chain(Word* y, const Word* x, int n, bool subtract);

// The correlations of a 40-word impulse response h shifted to positions i and p
// and cut at 40, c[kCorrelationStride i + p] = sum_{n = max(i, p) .. 39} h[n - i] h[n - p]
// for i, p < 40, as plain integers (symmetric; row i is column i), for a caller
// that has shown sum h[n]^2 <= 2^31 - 1: every entry then lies within it (Cauchy-Schwarz).
// Entries at p >= 40 and the row i = 40 are 0.
inline constexpr int kCorrelationStride = 48;
inline constexpr int kCorrelationWords = kCorrelationStride * 41;

// The tables of the 11.8 kbit/s search from the normalised impulse response hp
// (40 words) and the signs of the positions (+32767 / -32768): every diagonal of
// the correlation matrix is the mac32 chain from position 39 towards 0 (the main
// diagonal from 65536, those at distances 1 or 4 modulo 5 from 32768), read at
// every step; the main diagonal gives diagonal[8 t + a] = shr16(hi16(rr), 1) at
// p = 5a + t, the others adjacent[64 t + 8 a + b] = mul16(hi16(rr), f) for p = 5a + t,
// q = 5b + (t + 1) mod 5 and f = 32767 for equal signs, -32768 otherwise.
void pulse_tables_11k_chain(const Word* hp, const Word* sign, Word* diagonal, Word* adjacent);

// cor[a] = add16(mul16(round16(dot_chain(hp, v + i, 40 - i)), sign[i]), diagonal[a]) for
// i = 5a + track, a < 8: the correlations of the pulse vector v (40 words) with
// the positions of one track, signed, plus their own energy.
void pulse_vector_correlations_chain(const Word* hp, const Word* v, int track, const Word* sign,
                                     const Word* diagonal, Word* cor);

// The best of the 64 pulse pairs of the 11.8 kbit/s search, a on the first track
// and b on the second, compared in the order a, b from best_num = -1 and
// best_den = 1: with cs1 = add16(cs, dx[a]), es1 = add16(es, ex[a]),
//   cs2 = add16(cs1, dy[b]), es2 = add16(es1, add16(ey[b], adjacent[8 a + b])),
//   num = mul16(cs2, cs2),
// a candidate replaces the best when msu32(mul32(best_den, num), best_num, es2) > 0.
// Returns the last candidate that did (8 a + b) or -1, and its es2 in best_den
// (1 when none did).
int pulse_pair_chain(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                     const Word* adjacent, Word& best_den);
// The fractional candidates of the postfilter's delay search: for each phase
// j < 7, y[j] = fir_chain(taps[j], 4, x, y[j], 41) (reading x[-3..40]), then with
// part = dot_chain(y[j] + 1, y[j] + 1, 39) the energies of its two windows of 40,
// energy_a[j] = mac32(part, y[j][0], y[j][0]) and energy_b[j] = mac32(part, y[j][40], y[j][40]).
inline constexpr int kCandidatePhases = 7;
inline constexpr int kCandidateLength = 41;
void fractional_candidates_chain(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                 Long* energy_b);

// out[r] = dot_chain(a, rows + r * stride, n) for r = 0 .. count - 1 in turn
// (count <= kMaxDotRows, n <= 80): one vector against rows that may overlap or
// run backwards (a negative stride).
inline constexpr int kMaxDotRows = 8;
void dot_rows_chain(const Word* a, const Word* rows, int stride, int count, int n, Long* out);

// The LSP quantizer's codebook searches, over tables of 10-word rows. Each error
// is the chain from 0 named below; the search returns the first row whose error
// is strictly below every earlier one, compared by sub32 from kLongMax (row 0 when
// none is below kLongMax):
// - nearest_row: mac32(e, e) over e = sub16(t[j], row[j]), j = 0..9, for count
//   <= 256 rows;
// - nearest_weighted_row: mac32(mul16(w[j], e), e) over e = sub16(b[j], row[j]),
//   j = first .. first + 4 (first <= 5), for count <= 64 rows.
[[nodiscard]] Word nearest_row_chain(const Word* t, const Word* rows, int count);
[[nodiscard]] Word nearest_weighted_row_chain(const Word* b, const Word* w, const Word* rows, int count, int first);

// out[k] = chebyshev_chain(x[k], f, one, final_shift) for k < n (n <= 64).
void chebyshev_points_chain(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out);

// The roots (LSPs) of the sum and difference polynomials p and q, f[0..5] in the
// format chebyshev_chain takes with one and final_shift, searched on the
// decreasing cosines grid[0 .. points-1] (points <= 64): each sign change of the
// current polynomial between neighbours (mul32 of the two values <= 0), refined
// by four bisections (add16(shr16(xb, 1), shr16(xa, 1)), each keeping the half
// with the sign change) and a linear interpolation, is the next root, and the
// search continues from the root on the other polynomial, starting on p. Writes
// the roots found, at most wanted (<= 16), and returns their number.
[[nodiscard]] int lsp_roots_chain(const Word* grid, int points, const Word* p, const Word* q, Word one,
                                  Word final_shift, Word* roots, int wanted);

// The order-10 filter a[0 .. 10] (Q12, a[0] = 4096) of the LSPs lsp[0 .. 9]: the
// Q24 halves F1 (from lsp[0], lsp[2], ..) and F2 (lsp[1], lsp[3], ..) of
// prod (1 - 2 q z^-1 + z^-2), each coefficient j from i = 2..5 as
// sub32(add32(f[j], f[j - 2]), shl32(dpf_mul16(split(f[j - 1]), q), 1)), times
// (1 + z^-1) and (1 - z^-1) (add32, sub32), then a[i] and a[11 - i] =
// lo16(shr32_round(add32 / sub32 of F1[i] and F2[i], 13)).
void lsp_to_lp_chain(const Word* lsp, Word* a);

// m LSPs to LSFs as a Q15 fraction of the sampling rate: from k = 63 down (not
// restarted between coefficients, i from m - 1 down to 0), the first k with
// sub16(cosines[k], lsp[i]) >= 0, then lsf[i] = add16(round16(shl32(mul32(
// sub16(lsp[i], cosines[k]), inverse_slopes[k]), 3)), shl16(k, 8)). cosines[0]
// is 32767 (above every LSP), the tables hold 64 words.
void normalised_lsf_chain(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);

// m LSPs to LSFs in Q13 radians: from k = 63 down (not restarted between
// coefficients, i from m - 1 down to 0, stopping at k = 0), the first k with
// sub16(cosines[k], lsp[i]) >= 0, then lsf[i] = mul16(add16(shl16(k, 9),
// lo16(shr32(mul32(inverse_slopes[k], sub16(lsp[i], cosines[k])), 12))), 25736).
void lsp_to_lsf_chain(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);

// The MA prediction of the LSF quantizer, ten coefficients i, with the four
// taps[10 k + i] and memory[10 k + i] (k = 0 the newest row):
// - ma_residual: target[i] = hi16(shl32(mul32(hi16(acc), sum_inverse[i]), 3)),
//   acc = deposit_hi(lsf[i]) then msu32 of each memory word and tap in k order;
// - ma_compose: lsf[i] = hi16(acc), acc = mul32(residual[i], sum[i]) then mac32
//   of each memory word and tap in k order.
void ma_residual_chain(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse);
void ma_compose_chain(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum);

// --- LP analysis (kernels_lpc.cpp) -------------------------------------------------

// The mac32 chain of a[i] b[i], i = 0..n-1, from acc.
[[nodiscard]] Long dot_from_chain(Long acc, const Word* a, const Word* b, int n);

// y[i] = mul16(x[i], w[i]) (mul16_round when rounded), i = 0..n-1 in order: a
// signal under a window. y may equal x.
void window_chain(const Word* x, const Word* w, Word* y, int n, bool rounded);

// out[i] = the mac32 chain from start[i] of a[j] a[j - i] over j = 0..n-1, for
// each lag i < lags (lags <= 32, n <= 80): a segment's correlations with its own
// past continuing given sums (lagged_dots starts them from 0), reading a[1 - lags
// .. n - 1]. out must not overlap start.
void lagged_dots_from_chain(const Word* a, int n, int lags, const Long* start, Long* out);

// The lag window and the common normalisation of correlations r[0 .. m] (longs):
// r[i] = dpf_mul(dpf_split(r[i]), window[i - 1]) for i = 1..m in place, then
// every r[i] + 1 (add32) shifted by the norm32 of r[0] + 1 and split into r_hi,
// r_lo.
void condition_correlations_chain(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo);

// out[k] = dot_chain(y, y + k + 1, n - k - 1) for k < lags (lags <=
// kMaxAutocorrelationLags, lags < n <= kMaxAutocorrelationLength): the
// autocorrelation of y at lags 1 .. lags over what overlaps.
inline constexpr int kMaxAutocorrelationLags = 16;
inline constexpr int kMaxAutocorrelationLength = 256;
void autocorrelation_chain(const Word* y, int n, int lags, Long* out);

// The Levinson-Durbin recursion of order m, 2 <= m <= kMaxLevinsonOrder, on
// r[0 .. m] (r_hi[0] >= 16384 expected), in two-word precision: rc[0 .. m-1] is
// cleared, then each order's reflection coefficient (Q15) written to it. At an
// order whose reflection coefficient exceeds 32750 in magnitude it returns false,
// leaving a and error_energy as they were; otherwise it writes the filter a[0 ..
// m] (Q12) and the normalised prediction error energy, and returns true.
inline constexpr int kMaxLevinsonOrder = 30;
[[nodiscard]] bool levinson_chain(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy);

// The pulse signs of the 11.8 kbit/s search: for every position i < 40,
// s = mac32(mul32(kr, r[i]), kd, d[i]); s < 0 gives sign[i] = -32768 and
// d[i] = neg16(d[i]), else sign[i] = 32767; per track t (positions t, t + 5, ...
// in order), best_score[t] is the largest abs32(s), from -1, and best_position[t]
// the first position with it (t when none passes -1).
void pulse_signs_chain(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score);

// y[i] = round16(shl32(x[i], shift)), i < n (a negative shift shifts right).
void round_shifted_chain(const Long* x, Word shift, Word* y, int n);

// The best delay of the postfilter's search so far: its correlation num, that
// squared and split (num_sq = dpf_split(mul32(num, num))), its energy den, and
// where it lies (offset 0 or 1, phase 0 for the integer delay).
struct DelayChoice {
  Word num;
  DpfValue num_sq;
  Word den;
  Word offset;
  Word phase;
  friend bool operator==(const DelayChoice& a, const DelayChoice& b) {
    return a.num == b.num && a.num_sq.hi == b.num_sq.hi && a.num_sq.lo == b.num_sq.lo && a.den == b.den &&
           a.offset == b.offset && a.phase == b.phase;
  }
};

// The fractional candidates against the best, for j < 7 and o = 0, 1 in turn:
//   q = shr32(corr[o][j], corr_shift), c = q < 0 ? 0 : lo16(q),
//   e = lo16(shr32(o == 0 ? energy_a[j] : energy_b[j], peak_shift)), c_sq = dpf_split(mul32(c, c)),
// a candidate replacing the best ({c, c_sq, e, o, j + 1}) when
//   sub32(dpf_mul16(c_sq.hi, c_sq.lo, best.den), dpf_mul16(best.num_sq.hi, best.num_sq.lo, e)) > 0.
void choose_fractional_chain(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                             Word corr_shift, Word peak_shift, DelayChoice& best);

// --- pieces of plain forms -------------------------------------------------------

// --- the 8.0 kbit/s fixed-codebook search ---------------------------------------

inline constexpr int kPulseSpan8k = 40;  // positions of a subframe
inline constexpr int kPulseTracks8k = 5;
inline constexpr int kTrackPositions8k = 8;
inline constexpr int kCrossBlocks8k = 9;

// The diagonal sums of the correlation matrix of hs[0..39], by position q and
// distance delta: sums[40 q + delta], for q >= delta, is hi16 of the mac32 chain
// from 0 of hs[m] hs[m + delta] over m = 0 .. 39 - q in increasing m (the diagonal
// accumulated from its end at position 39 back to q). Distances that are non-zero
// multiples of 5 (pairs on one track) are never formed; those entries, and those
// with q < delta, are no output (the fast forms may write them).
void diagonal_sums_chain(const Word* hs, Word* sums);

// Correlations of the impulse response between the pulse positions of the
// search. diag[t][i]: position 5i+t with itself. cross[b][i][j], for the b-th
// pair of tracks (a, b) in the order (0,1), (0,2), (0,3), (0,4), (1,2), (1,3),
// (1,4), (2,3), (2,4): position 5i+a with position 5j+b, signed.
struct PulseCorrelations8k {
  Word diag[kPulseTracks8k][kTrackPositions8k];
  Word cross[kCrossBlocks8k][kTrackPositions8k][kTrackPositions8k];
};
// Positions (0..39) of the four pulses, pulse k first.
using PulsePositions4 = std::array<Word, 4>;

// The depth-first search of four pulses (pulse k on track k for k < 3, pulse 3 on
// track 3 or 4) for the magnitudes d[0..39]: in the order of pulses 0, 1, 2, every
// triple whose add16 magnitude sum lies above the threshold is completed by the
// eight positions of track 3, then of track 4, each candidate with
//   num = mul16(c3, c3), den = lo16(shr32(e3, 5)), e3 the mac32 chain of its
//   diagonal terms (by 1) and cross terms (by 2),
// replacing the best (from num 0, den 32767) when
// msu32(mul32(num, best_den), best_num, den) > 0; then one step of the budget
// (sub16), the search ending as soon as it reaches 0 or below.
[[nodiscard]] PulsePositions4 pulse_search_8k_chain(const Word* d, const PulseCorrelations8k& rr, Word threshold,
                                                    Word& budget);

// cx[i] = the mac32 chain from 0 of x[j] h[j - i] over j = i..39 in increasing j:
// the 40-word target filtered backwards through the impulse response.
void backward_correlation_chain(const Word* x, const Word* h, Long* cx);

// --- the gain quantization ------------------------------------------------------

// One entry of a gain codebook stage: its pitch part (Q14) and code part (Q13).
struct GainEntry {
  Word pitch_q14;
  Word code_q13;
};
// The codebook indices a search chose.
struct GainChoice {
  Word a;
  Word b;
};
// The error terms of the gain search, as (hi, lo) pairs (t_hi[k], t_lo[k]), k < 5.
struct GainErrorTerms {
  Word hi[5];
  Word lo[5];
};

// The search of the 4 x 8 codebook pairs (a[first_a + i], b[first_b + j]) in the
// order i, j, from best = kLongMax and the choice (first_a, first_b):
//   gp = add16(pitch parts), skipped when taming == 1 and gp >= 16383;
//   gc = mul16(pg, lo16(shr32(add32(code parts), 1)));
//   err = the add32 chain of dpf_mul16(t[k], n[k]) for
//     n = mul16(gp, gp), gp, mul16(gc, gc), gc, mul16(gc, gp);
// a pair with sub32(err, best) < 0 becomes the best, its indices formed with add16.
// a must hold first_a + 4 entries, b first_b + 8.
[[nodiscard]] GainChoice gain_search_chain(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a,
                                           Word first_b, Word pg, Word taming);

// The mac32 chain from 1 of a[i] b[i], i < 40: a correlation that is never 0.
[[nodiscard]] Long correlation_from_one_chain(const Word* a, const Word* b);

// The scaled impulse response of the 8.0 kbit/s search: with its energy (the
// mac32 chain of h[n]^2), hs[n] = shr16(h[n], 1) when sub32(hi16(energy), 32000)
// > 0, else shl16(h[n], shr16(norm32(energy), 1)), n < 40.
void scale_response_chain(const Word* h, Long energy, Word* hs);

// The backward-filtered target cx (40 longs) normalised to words and split into
// signs and magnitudes: with j = norm32 of the largest abs32(cx[i]), at most 16,
// v = lo16(shr32(cx[i], 18 - j)); sign[i] = -32768 and d[i] = neg16(v) for v < 0,
// else sign[i] = 32767 and d[i] = v.
void target_magnitudes_chain(const Long* cx, Word* d, Word* sign);

// exc[i] = round16(shl32(mac32(mul32(exc[i], gp), code[i], gc), 1)), i < n (n <=
// 80): the excitation of a subframe from its adaptive and fixed vectors.
void combine_excitation_chain(Word* exc, const Word* code, Word gp, Word gc, int n);

// The 64 candidates of one pulse pair of the 11.8 kbit/s search, a on the first
// track and b on the second (see pulse_pair_chain), in plain integers: with
// w(x) = x clamped to a word,
//   num = min((w(w(cs + dx[a]) + dy[b]))^2 >> 15, 32767),
//   den = w(w(es + ex[a]) + w(ey[b] + adjacent[8 a + b])),
// a candidate replacing the best when best_den * num > best_num * den.
using PulsePairFn = int (*)(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                            const Word* adjacent, Word& best_den);

// --- dispatch -------------------------------------------------------------------

struct LagSearch;  // kernels_pitch.h

// One set of fast forms. Each entry equals its literal form for every input.
struct KernelTable {
  const char* name;
  Long (*dot)(const Word* a, const Word* b, int n);
  void (*synthesis)(int m, const Word* a, const Word* x, Word* out, int n);
  void (*residual)(int m, const Word* a, const Word* x, Word* y, int n);
  void (*convolve)(const Word* x, const Word* h, Word* y, int n);
  void (*diagonal_sums)(const Word* hs, Word* sums);
  // dot for a caller that has shown fits_exact_chain(sum |a[i] b[i]|).
  Long (*dot_bounded)(const Word* a, const Word* b, int n);
  void (*fir)(const Word* t, int taps, const Word* x, Word* out, int n);
  void (*lag_interpolation)(Word* exc, const Word* p, const Word* left, const Word* right, int n);
  void (*signed_gather)(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                        const std::int32_t* second, Word* out, int count);
  PulsePositions4 (*pulse_search_8k)(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget);
  PulsePairFn pulse_pair;
  // Plain sum of v[i]^2, i < n.
  std::int64_t (*energy)(const Word* v, int n);
  // w[j] = w(((f h[j]) >> 16) + w[j - 1]) for j = n-1 down to 1 (2 <= n <= 80),
  // w(x) x clamped to a word, for a caller that has shown |f h[j]| <= 2^31 - 1;
  // returns whether the sum of j = 1 left the word range.
  bool (*shift_in)(std::int32_t f, const Word* h, Word* w, int n);
  Long (*magnitude_sum)(const Word* x, int n);
  Word (*peak_bits)(const Word* x, int n);
  void (*shift_words)(const Word* x, Word* y, int n, Word shift);
  void (*tilt_compensation)(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n);
  // Plain sum over j < n of a_hi[j] b_hi[j] + (a_hi[j] b_lo[j]) >> 15 +
  // (a_lo[j] b_hi[j]) >> 15 (the halved terms of a chain of dpf_mul), for a
  // caller that has shown the terms' magnitudes add up to at most 2^30 - 1.
  std::int32_t (*dpf_dot)(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo, int n);
  Word (*chebyshev)(Word x, const Word* f, Word one, Word final_shift);
  void (*biquad)(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length);
  // 11.8 kbit/s pulse search.
  bool (*add_pair)(Word* v, const Word* a, const Word* b, int n);
  void (*accumulate)(Word* y, const Word* x, int n, bool subtract);
  void (*impulse_correlations)(const Word* h, std::int32_t* c);
  // sums[i] += (negative_x ? -1 : 1) row_x[i] + (negative_y ? -1 : 1) row_y[i], i < 40,
  // wrapping as unsigned integers (exact wherever the true sums fit an int32).
  void (*add_signed_rows)(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                          bool negative_y);
  // pulse_tables_11k_chain from c, the impulse_correlations of hp, for a caller
  // that has shown 65536 + 2 sum hp[n]^2 <= 2^31 - 1 (no chain step then saturates).
  void (*pulse_tables_11k)(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal, Word* adjacent);
  // pulse_vector_correlations_chain, taking the chain's value from sums[i] = sum
  // hp[m] v[i + m] where sums is given (for a caller that has shown every chain
  // fits_exact_chain), from dot otherwise.
  void (*pulse_vector_correlations)(const Word* hp, const Word* v, const std::int32_t* sums, int track,
                                    const Word* sign, const Word* diagonal, Word* cor);
  void (*fractional_candidates)(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                Long* energy_b);
  void (*dot_rows)(const Word* a, const Word* rows, int stride, int count, int n, Long* out);
  // The pitch searches' kernels (kernels_pitch.h).
  void (*filtered_lag_sums)(const LagSearch& s, Word* w, Long* energies, Long* correlations);
  void (*lagged_dots)(const Word* x, int n, int first_lag, int count, Long* out);
  Word (*nearest_row)(const Word* t, const Word* rows, int count);
  Word (*nearest_weighted_row)(const Word* b, const Word* w, const Word* rows, int count, int first);
  void (*chebyshev_points)(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out);
  int (*lsp_roots)(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift,
                   Word* roots, int wanted);
  void (*lsp_to_lp)(const Word* lsp, Word* a);
  void (*normalised_lsf)(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);
  void (*lsp_to_lsf)(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);
  void (*ma_residual)(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse);
  void (*ma_compose)(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum);
  // LP analysis.
  bool (*levinson)(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy);
  void (*window)(const Word* x, const Word* w, Word* y, int n, bool rounded);
  void (*lagged_dots_from)(const Word* a, int n, int lags, const Long* start, Long* out);
  // 11.8 kbit/s pulse signs (pulse_signs_chain).
  void (*pulse_signs)(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score);
  void (*choose_fractional)(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                            Word corr_shift, Word peak_shift, DelayChoice& best);
  // LP analysis: the backward correlations' lag window and normalisation.
  void (*condition_correlations)(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo);
  // The encoder's gain-scaled differences (kernels_pitch.h).
  void (*subtract_scaled)(const Word* x, const Word* y, Word g, Word* out, int n);
  // The 11.8 kbit/s target's normalisation (round_shifted_chain).
  void (*round_shifted)(const Long* x, Word shift, Word* y, int n);
  void (*backward_correlation)(const Word* x, const Word* h, Long* cx);
  GainChoice (*gain_search)(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a, Word first_b,
                            Word pg, Word taming);
  Long (*correlation_from_one)(const Word* a, const Word* b);
  void (*combine_excitation)(Word* exc, const Word* code, Word gp, Word gc, int n);
  void (*scale_response)(const Word* h, Long energy, Word* hs);
  void (*target_magnitudes)(const Long* cx, Word* d, Word* sign);
  // autocorrelation_chain for a caller that has shown sum y[i]^2 <= kExactChainLimit.
  void (*autocorrelation_bounded)(const Word* y, int n, int lags, Long* out);
};

// The fastest table this CPU runs, chosen once.
[[nodiscard]] const KernelTable& active_kernels();
// Every table this CPU runs (for the tests and the kernel fuzzer).
[[nodiscard]] std::span<const KernelTable* const> available_kernels();

inline constexpr bool kCheckFast =
#if defined(LARK_CHECK_FAST) && LARK_CHECK_FAST
    true;
#else
    false;
#endif

namespace detail {
// Aborts: a fast form differed from its literal form (checking build only).
[[noreturn]] void mismatch(const char* kernel);

// Runs fast(), then literal() from the same overflow flag; aborts unless both
// leave the same flag and same() holds.
template <class Fast, class Literal, class Same>
void compare(const char* kernel, Fast fast, Literal literal, Same same) {
  const Word flag_in = overflow_flag;
  fast();
  const Word flag_fast = overflow_flag;
  overflow_flag = flag_in;
  literal();
  if (flag_fast != overflow_flag || !same()) mismatch(kernel);
}

Long checked_dot(const Word* a, const Word* b, int n);
void checked_synthesis(int m, const Word* a, const Word* x, Word* out, int n);
void checked_residual(int m, const Word* a, const Word* x, Word* y, int n);
void checked_convolve(const Word* x, const Word* h, Word* y, int n);
Long checked_dot_bounded(const Word* a, const Word* b, int n);
void checked_fir(const Word* t, int taps, const Word* x, Word* out, int n);
void checked_lag_interpolation(Word* exc, const Word* p, const Word* left, const Word* right, int n);
void checked_signed_gather(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                           const std::int32_t* second, Word* out, int count);
std::int64_t checked_energy(const Word* v, int n);
bool checked_shift_in(std::int32_t f, const Word* h, Word* w, int n);
std::int32_t checked_dpf_dot(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo, int n);
Long checked_magnitude_sum(const Word* x, int n);
Word checked_peak_bits(const Word* x, int n);
void checked_shift_words(const Word* x, Word* y, int n, Word shift);
void checked_tilt_compensation(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n);
Word checked_chebyshev(Word x, const Word* f, Word one, Word final_shift);
void checked_biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length);
int checked_pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                       const Word* adjacent, Word& best_den);
bool checked_add_pair(Word* v, const Word* a, const Word* b, int n);
void checked_accumulate(Word* y, const Word* x, int n, bool subtract);
void checked_impulse_correlations(const Word* h, std::int32_t* c);
void checked_add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                             bool negative_y);
void checked_pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal, Word* adjacent);
void checked_pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track,
                                       const Word* sign, const Word* diagonal, Word* cor);
void checked_pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score);
void checked_round_shifted(const Long* x, Word shift, Word* y, int n);
void checked_fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                   Long* energy_b);
void checked_dot_rows(const Word* a, const Word* rows, int stride, int count, int n, Long* out);
Word checked_nearest_row(const Word* t, const Word* rows, int count);
Word checked_nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first);
void checked_chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out);
int checked_lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift,
                      Word* roots, int wanted);
void checked_lsp_to_lp(const Word* lsp, Word* a);
void checked_normalised_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);
void checked_lsp_to_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);
void checked_ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse);
void checked_ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum);
bool checked_levinson(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy);
Long checked_dot_from_bounded(Long acc, const Word* a, const Word* b, int n);
void checked_window(const Word* x, const Word* w, Word* y, int n, bool rounded);
void checked_lagged_dots_from(const Word* a, int n, int lags, const Long* start, Long* out);
void checked_choose_fractional(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                               Word corr_shift, Word peak_shift, DelayChoice& best);
void checked_condition_correlations(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo);
void checked_diagonal_sums(const Word* hs, Word* sums);
PulsePositions4 checked_pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget);
void checked_backward_correlation(const Word* x, const Word* h, Long* cx);
GainChoice checked_gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a,
                               Word first_b, Word pg, Word taming);
Long checked_correlation_from_one(const Word* a, const Word* b);
void checked_combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n);
void checked_scale_response(const Word* h, Long energy, Word* hs);
void checked_target_magnitudes(const Long* cx, Word* d, Word* sign);
void checked_autocorrelation_bounded(const Word* y, int n, int lags, Long* out);
}  // namespace detail

// --- entry points ---------------------------------------------------------------

[[nodiscard]] inline Long dot(const Word* a, const Word* b, int n) {
  if constexpr (opcount::kEnabled) return dot_chain(a, b, n);
  if constexpr (kCheckFast) return detail::checked_dot(a, b, n);
  return active_kernels().dot(a, b, n);
}

inline void synthesis(int m, const Word* a, const Word* x, Word* out, int n) {
  if constexpr (opcount::kEnabled) return synthesis_chain(m, a, x, out, n);
  if constexpr (kCheckFast) return detail::checked_synthesis(m, a, x, out, n);
  active_kernels().synthesis(m, a, x, out, n);
}

inline void residual(int m, const Word* a, const Word* x, Word* y, int n) {
  if constexpr (opcount::kEnabled) return residual_chain(m, a, x, y, n);
  if constexpr (kCheckFast) return detail::checked_residual(m, a, x, y, n);
  active_kernels().residual(m, a, x, y, n);
}

inline void convolve(const Word* x, const Word* h, Word* y, int n) {
  if constexpr (opcount::kEnabled) return convolve_chain(x, h, y, n);
  if constexpr (kCheckFast) return detail::checked_convolve(x, h, y, n);
  active_kernels().convolve(x, h, y, n);
}

// dot for a caller that has shown fits_exact_chain(sum |a[i] b[i]|), for instance
// by energies: |a b| <= (a^2 + b^2) / 2.
[[nodiscard]] inline Long dot_bounded(const Word* a, const Word* b, int n) {
  if constexpr (opcount::kEnabled) return dot_chain(a, b, n);
  if constexpr (kCheckFast) return detail::checked_dot_bounded(a, b, n);
  return active_kernels().dot_bounded(a, b, n);
}

inline void fir(const Word* t, int taps, const Word* x, Word* out, int n) {
  if constexpr (opcount::kEnabled) return fir_chain(t, taps, x, out, n);
  if constexpr (kCheckFast) return detail::checked_fir(t, taps, x, out, n);
  active_kernels().fir(t, taps, x, out, n);
}

inline void lag_interpolation(Word* exc, const Word* p, const Word* left, const Word* right, int n) {
  if constexpr (opcount::kEnabled) return lag_interpolation_chain(exc, p, left, right, n);
  if constexpr (kCheckFast) return detail::checked_lag_interpolation(exc, p, left, right, n);
  active_kernels().lag_interpolation(exc, p, left, right, n);
}

inline void signed_gather(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                          const std::int32_t* second, Word* out, int count) {
  if constexpr (opcount::kEnabled) return signed_gather_chain(source, index, sign, sign_count, first, second, out, count);
  if constexpr (kCheckFast) return detail::checked_signed_gather(source, index, sign, sign_count, first, second, out, count);
  active_kernels().signed_gather(source, index, sign, sign_count, first, second, out, count);
}

inline int pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey,
                      const Word* adjacent, Word& best_den) {
  if constexpr (opcount::kEnabled) return pulse_pair_chain(cs, es, dx, dy, ex, ey, adjacent, best_den);
  if constexpr (kCheckFast) return detail::checked_pulse_pair(cs, es, dx, dy, ex, ey, adjacent, best_den);
  return active_kernels().pulse_pair(cs, es, dx, dy, ex, ey, adjacent, best_den);
}

[[nodiscard]] inline Long magnitude_sum(const Word* x, int n) {
  if constexpr (opcount::kEnabled) return magnitude_sum_chain(x, n);
  if constexpr (kCheckFast) return detail::checked_magnitude_sum(x, n);
  return active_kernels().magnitude_sum(x, n);
}

[[nodiscard]] inline Word peak_bits(const Word* x, int n) {
  if constexpr (opcount::kEnabled) return peak_bits_chain(x, n);
  if constexpr (kCheckFast) return detail::checked_peak_bits(x, n);
  return active_kernels().peak_bits(x, n);
}

inline void shift_words(const Word* x, Word* y, int n, Word shift) {
  if constexpr (opcount::kEnabled) return shift_words_chain(x, y, n, shift);
  if constexpr (kCheckFast) return detail::checked_shift_words(x, y, n, shift);
  active_kernels().shift_words(x, y, n, shift);
}

inline void tilt_compensation(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n) {
  if constexpr (opcount::kEnabled) return tilt_compensation_chain(r, b2, d, k, a, out, n);
  if constexpr (kCheckFast) return detail::checked_tilt_compensation(r, b2, d, k, a, out, n);
  active_kernels().tilt_compensation(r, b2, d, k, a, out, n);
}

[[nodiscard]] inline Word chebyshev(Word x, const Word* f, Word one, Word final_shift) {
  if constexpr (opcount::kEnabled) return chebyshev_chain(x, f, one, final_shift);
  if constexpr (kCheckFast) return detail::checked_chebyshev(x, f, one, final_shift);
  return active_kernels().chebyshev(x, f, one, final_shift);
}

inline void biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length) {
  if constexpr (opcount::kEnabled) return biquad_chain(state, c, signal, length);
  if constexpr (kCheckFast) return detail::checked_biquad(state, c, signal, length);
  active_kernels().biquad(state, c, signal, length);
}

inline void fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                                  Long* energy_b) {
  if constexpr (opcount::kEnabled) return fractional_candidates_chain(x, taps, y, energy_a, energy_b);
  if constexpr (kCheckFast) return detail::checked_fractional_candidates(x, taps, y, energy_a, energy_b);
  active_kernels().fractional_candidates(x, taps, y, energy_a, energy_b);
}

inline void dot_rows(const Word* a, const Word* rows, int stride, int count, int n, Long* out) {
  if constexpr (opcount::kEnabled) return dot_rows_chain(a, rows, stride, count, n, out);
  if constexpr (kCheckFast) return detail::checked_dot_rows(a, rows, stride, count, n, out);
  active_kernels().dot_rows(a, rows, stride, count, n, out);
}

[[nodiscard]] inline Word nearest_row(const Word* t, const Word* rows, int count) {
  if constexpr (opcount::kEnabled) return nearest_row_chain(t, rows, count);
  if constexpr (kCheckFast) return detail::checked_nearest_row(t, rows, count);
  return active_kernels().nearest_row(t, rows, count);
}

[[nodiscard]] inline Word nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first) {
  if constexpr (opcount::kEnabled) return nearest_weighted_row_chain(b, w, rows, count, first);
  if constexpr (kCheckFast) return detail::checked_nearest_weighted_row(b, w, rows, count, first);
  return active_kernels().nearest_weighted_row(b, w, rows, count, first);
}

inline void chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out) {
  if constexpr (opcount::kEnabled) return chebyshev_points_chain(x, n, f, one, final_shift, out);
  if constexpr (kCheckFast) return detail::checked_chebyshev_points(x, n, f, one, final_shift, out);
  active_kernels().chebyshev_points(x, n, f, one, final_shift, out);
}

[[nodiscard]] inline int lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one,
                                   Word final_shift, Word* roots, int wanted) {
  if constexpr (opcount::kEnabled) return lsp_roots_chain(grid, points, p, q, one, final_shift, roots, wanted);
  if constexpr (kCheckFast) return detail::checked_lsp_roots(grid, points, p, q, one, final_shift, roots, wanted);
  return active_kernels().lsp_roots(grid, points, p, q, one, final_shift, roots, wanted);
}

inline void lsp_to_lp(const Word* lsp, Word* a) {
  if constexpr (opcount::kEnabled) return lsp_to_lp_chain(lsp, a);
  if constexpr (kCheckFast) return detail::checked_lsp_to_lp(lsp, a);
  active_kernels().lsp_to_lp(lsp, a);
}

inline void normalised_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  if constexpr (opcount::kEnabled) return normalised_lsf_chain(lsp, lsf, m, cosines, inverse_slopes);
  if constexpr (kCheckFast) return detail::checked_normalised_lsf(lsp, lsf, m, cosines, inverse_slopes);
  active_kernels().normalised_lsf(lsp, lsf, m, cosines, inverse_slopes);
}

inline void lsp_to_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  if constexpr (opcount::kEnabled) return lsp_to_lsf_chain(lsp, lsf, m, cosines, inverse_slopes);
  if constexpr (kCheckFast) return detail::checked_lsp_to_lsf(lsp, lsf, m, cosines, inverse_slopes);
  active_kernels().lsp_to_lsf(lsp, lsf, m, cosines, inverse_slopes);
}

inline void ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse) {
  if constexpr (opcount::kEnabled) return ma_residual_chain(lsf, target, taps, memory, sum_inverse);
  if constexpr (kCheckFast) return detail::checked_ma_residual(lsf, target, taps, memory, sum_inverse);
  active_kernels().ma_residual(lsf, target, taps, memory, sum_inverse);
}

inline void ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum) {
  if constexpr (opcount::kEnabled) return ma_compose_chain(residual, lsf, taps, memory, sum);
  if constexpr (kCheckFast) return detail::checked_ma_compose(residual, lsf, taps, memory, sum);
  active_kernels().ma_compose(residual, lsf, taps, memory, sum);
}

inline void choose_fractional(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                              Word corr_shift, Word peak_shift, DelayChoice& best) {
  if constexpr (opcount::kEnabled) return choose_fractional_chain(corr, energy_a, energy_b, corr_shift, peak_shift, best);
  if constexpr (kCheckFast) {
    return detail::checked_choose_fractional(corr, energy_a, energy_b, corr_shift, peak_shift, best);
  }
  active_kernels().choose_fractional(corr, energy_a, energy_b, corr_shift, peak_shift, best);
}

inline void diagonal_sums(const Word* hs, Word* sums) {
  if constexpr (opcount::kEnabled) return diagonal_sums_chain(hs, sums);
  if constexpr (kCheckFast) return detail::checked_diagonal_sums(hs, sums);
  active_kernels().diagonal_sums(hs, sums);
}

[[nodiscard]] inline PulsePositions4 pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold,
                                                     Word& budget) {
  if constexpr (opcount::kEnabled) return pulse_search_8k_chain(d, rr, threshold, budget);
  if constexpr (kCheckFast) return detail::checked_pulse_search_8k(d, rr, threshold, budget);
  return active_kernels().pulse_search_8k(d, rr, threshold, budget);
}

inline void backward_correlation(const Word* x, const Word* h, Long* cx) {
  if constexpr (opcount::kEnabled) return backward_correlation_chain(x, h, cx);
  if constexpr (kCheckFast) return detail::checked_backward_correlation(x, h, cx);
  active_kernels().backward_correlation(x, h, cx);
}

[[nodiscard]] inline GainChoice gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b,
                                            Word first_a, Word first_b, Word pg, Word taming) {
  if constexpr (opcount::kEnabled) return gain_search_chain(t, a, b, first_a, first_b, pg, taming);
  if constexpr (kCheckFast) return detail::checked_gain_search(t, a, b, first_a, first_b, pg, taming);
  return active_kernels().gain_search(t, a, b, first_a, first_b, pg, taming);
}

[[nodiscard]] inline Long correlation_from_one(const Word* a, const Word* b) {
  if constexpr (opcount::kEnabled) return correlation_from_one_chain(a, b);
  if constexpr (kCheckFast) return detail::checked_correlation_from_one(a, b);
  return active_kernels().correlation_from_one(a, b);
}

inline void combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n) {
  if constexpr (opcount::kEnabled) return combine_excitation_chain(exc, code, gp, gc, n);
  if constexpr (kCheckFast) return detail::checked_combine_excitation(exc, code, gp, gc, n);
  active_kernels().combine_excitation(exc, code, gp, gc, n);
}

inline void scale_response(const Word* h, Long energy, Word* hs) {
  if constexpr (opcount::kEnabled) return scale_response_chain(h, energy, hs);
  if constexpr (kCheckFast) return detail::checked_scale_response(h, energy, hs);
  active_kernels().scale_response(h, energy, hs);
}

inline void target_magnitudes(const Long* cx, Word* d, Word* sign) {
  if constexpr (opcount::kEnabled) return target_magnitudes_chain(cx, d, sign);
  if constexpr (kCheckFast) return detail::checked_target_magnitudes(cx, d, sign);
  active_kernels().target_magnitudes(cx, d, sign);
}

// Fast forms of plain loops, checked against the plain scalar loop.
[[nodiscard]] inline std::int64_t energy(const Word* v, int n) {
  if constexpr (kCheckFast) return detail::checked_energy(v, n);
  return active_kernels().energy(v, n);
}

[[nodiscard]] inline std::int32_t dpf_dot(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo,
                                          int n) {
  if constexpr (kCheckFast) return detail::checked_dpf_dot(a_hi, a_lo, b_hi, b_lo, n);
  return active_kernels().dpf_dot(a_hi, a_lo, b_hi, b_lo, n);
}

[[nodiscard]] inline bool shift_in(std::int32_t f, const Word* h, Word* w, int n) {
  if constexpr (kCheckFast) return detail::checked_shift_in(f, h, w, n);
  return active_kernels().shift_in(f, h, w, n);
}

// --- 11.8 kbit/s pulse search ------------------------------------------------------

inline bool add_pair(Word* v, const Word* a, const Word* b, int n) {
  if constexpr (opcount::kEnabled) return add_pair_chain(v, a, b, n);
  if constexpr (kCheckFast) return detail::checked_add_pair(v, a, b, n);
  return active_kernels().add_pair(v, a, b, n);
}

inline void accumulate(Word* y, const Word* x, int n, bool subtract) {
  if constexpr (opcount::kEnabled) return accumulate_chain(y, x, n, subtract);
  if constexpr (kCheckFast) return detail::checked_accumulate(y, x, n, subtract);
  active_kernels().accumulate(y, x, n, subtract);
}

// Plain integers: the checking build compares the vector form with the plain one.
inline void impulse_correlations(const Word* h, std::int32_t* c) {
  if constexpr (kCheckFast) return detail::checked_impulse_correlations(h, c);
  active_kernels().impulse_correlations(h, c);
}

inline void add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                            bool negative_y) {
  if constexpr (kCheckFast) return detail::checked_add_signed_rows(sums, row_x, negative_x, row_y, negative_y);
  active_kernels().add_signed_rows(sums, row_x, negative_x, row_y, negative_y);
}

// The tables from c where it is given (see KernelTable::pulse_tables_11k), else
// the chain.
inline void pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal,
                             Word* adjacent) {
  if constexpr (opcount::kEnabled) return pulse_tables_11k_chain(hp, sign, diagonal, adjacent);
  if (c == nullptr) return pulse_tables_11k_chain(hp, sign, diagonal, adjacent);
  if constexpr (kCheckFast) return detail::checked_pulse_tables_11k(hp, sign, c, diagonal, adjacent);
  active_kernels().pulse_tables_11k(hp, sign, c, diagonal, adjacent);
}

inline void pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track,
                                      const Word* sign, const Word* diagonal, Word* cor) {
  if constexpr (opcount::kEnabled) return pulse_vector_correlations_chain(hp, v, track, sign, diagonal, cor);
  if constexpr (kCheckFast) return detail::checked_pulse_vector_correlations(hp, v, sums, track, sign, diagonal, cor);
  active_kernels().pulse_vector_correlations(hp, v, sums, track, sign, diagonal, cor);
}

// --- LP analysis ------------------------------------------------------------------

[[nodiscard]] inline bool levinson(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc, Word& error_energy) {
  if constexpr (opcount::kEnabled) return levinson_chain(m, r_hi, r_lo, a, rc, error_energy);
  if constexpr (kCheckFast) return detail::checked_levinson(m, r_hi, r_lo, a, rc, error_energy);
  return active_kernels().levinson(m, r_hi, r_lo, a, rc, error_energy);
}

// dot_from_chain for a caller that has shown |acc| + 2 sum |a[i] b[i]| <= kLongMax:
// every partial sum stays within the long range, (-32768)^2 cannot occur (it
// alone is 2^31 doubled), and the chain is acc plus dot_bounded, the flag alone.
[[nodiscard]] inline Long dot_from_bounded(Long acc, const Word* a, const Word* b, int n) {
  if constexpr (opcount::kEnabled) return dot_from_chain(acc, a, b, n);
  if constexpr (kCheckFast) return detail::checked_dot_from_bounded(acc, a, b, n);
  return acc + active_kernels().dot_bounded(a, b, n);
}

inline void window(const Word* x, const Word* w, Word* y, int n, bool rounded) {
  if constexpr (opcount::kEnabled) return window_chain(x, w, y, n, rounded);
  if constexpr (kCheckFast) return detail::checked_window(x, w, y, n, rounded);
  active_kernels().window(x, w, y, n, rounded);
}

inline void lagged_dots_from(const Word* a, int n, int lags, const Long* start, Long* out) {
  if constexpr (opcount::kEnabled) return lagged_dots_from_chain(a, n, lags, start, out);
  if constexpr (kCheckFast) return detail::checked_lagged_dots_from(a, n, lags, start, out);
  active_kernels().lagged_dots_from(a, n, lags, start, out);
}

// autocorrelation_chain for a caller that has shown sum y[i]^2 <= kExactChainLimit:
// every lag's terms add up to at most that energy (|a b| <= (a^2 + b^2) / 2), so
// each chain fits_exact_chain.
inline void autocorrelation_bounded(const Word* y, int n, int lags, Long* out) {
  if constexpr (opcount::kEnabled) return autocorrelation_chain(y, n, lags, out);
  if constexpr (kCheckFast) return detail::checked_autocorrelation_bounded(y, n, lags, out);
  active_kernels().autocorrelation_bounded(y, n, lags, out);
}

inline void condition_correlations(Long* r, const DpfValue* window, int m, Word* r_hi, Word* r_lo) {
  if constexpr (opcount::kEnabled) return condition_correlations_chain(r, window, m, r_hi, r_lo);
  if constexpr (kCheckFast) return detail::checked_condition_correlations(r, window, m, r_hi, r_lo);
  active_kernels().condition_correlations(r, window, m, r_hi, r_lo);
}

inline void pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score) {
  if constexpr (opcount::kEnabled) return pulse_signs_chain(kr, r, kd, d, sign, best_position, best_score);
  if constexpr (kCheckFast) return detail::checked_pulse_signs(kr, r, kd, d, sign, best_position, best_score);
  active_kernels().pulse_signs(kr, r, kd, d, sign, best_position, best_score);
}

inline void round_shifted(const Long* x, Word shift, Word* y, int n) {
  if constexpr (opcount::kEnabled) return round_shifted_chain(x, shift, y, n);
  if constexpr (kCheckFast) return detail::checked_round_shifted(x, shift, y, n);
  active_kernels().round_shifted(x, shift, y, n);
}

}  // namespace lark::kernels
