/*
 * Computes the codec's inner loops in two ways that must agree bit for bit. The chain functions
 * apply the saturating operators one by one and so fix the reference result, overflow_flag
 * included. Their plain counterparts use ordinary integers where the operands' bounds rule out an
 * intermediate saturation, and several hand a whole call, or what is left of it, back to the chain
 * otherwise. Function tables gather the plain set and, where simd_kernels supplies one, a SIMD
 * set; the last table found becomes the active one. The checked functions run the active kernel
 * beside its reference, abort on a difference and hand back the agreed result.
 */
#include "fixed_point/kernels.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "fixed_point/extended_ops.h"
#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_lpc_internal.h"
#include "fixed_point/kernels_pitch.h"

namespace lark::kernels {

// --- literal forms --------------------------------------------------------------

Long dot_chain(const Word* a, const Word* b, int n) {
  Long s = 0;
  // Index order is part of the result: each partial sum is clipped on its own, so once one
  // saturates, reordering the terms could change the total.
  for (int i = 0; i < n; ++i) s = mac32(s, a[i], b[i]);
  return s;
}

// The Q12 coefficient and the doubling in mul32 put the sum at 2^13 times the output; the shift by
// 3 makes that 2^16, and round16 takes the upper word. With m = 0, a[0] = 4096 and x = 100 the sum
// is 819200, shifted 6553600, and the output is 100 again.
Word synthesis_sample_chain(int m, const Word* a, Word x, const Word* out_k) {
  Long s = mul32(x, a[0]);
  for (int i = 1; i <= m; ++i) s = msu32(s, a[i], out_k[-i]);
  return round16(shl32(s, 3));
}

// Samples must be made in increasing order, since out[k] reads out[k-1] down to out[k-m]. The m
// words before out therefore have to hold the past outputs on entry.
void synthesis_chain(int m, const Word* a, const Word* x, Word* out, int n) {
  for (int k = 0; k < n; ++k) out[k] = synthesis_sample_chain(m, a, x[k], out + k);
}

// Same scaling as the synthesis, but the sum runs over inputs, so x[-m..-1] must be readable. If y
// overlapped x, later samples would read outputs in place of inputs.
void residual_chain(int m, const Word* a, const Word* x, Word* y, int n) {
  for (int k = 0; k < n; ++k) {
    Long s = mul32(x[k], a[0]);
    for (int i = 1; i <= m; ++i) s = mac32(s, a[i], x[k - i]);
    y[k] = round16(shl32(s, 3));
  }
}

// Unlike the two filters above, the result is truncated by hi16 and not rounded: x[0] = -1 with
// h[0] = 1 gives -2, shifted -16, and the output -1 where rounding would give 0.
void convolve_chain(const Word* x, const Word* h, Word* y, int n) {
  for (int k = 0; k < n; ++k) {
    Long s = 0;
    for (int i = 0; i <= k; ++i) s = mac32(s, x[i], h[k - i]);
    y[k] = hi16(shl32(s, 3));
  }
}

// There is no shift before the rounding, so the taps act as Q15 factors: a tap of 16384 halves its
// sample. The words x[-(taps-1)..-1] are read as history.
void fir_chain(const Word* t, int taps, const Word* x, Word* out, int n) {
  for (int i = 0; i < n; ++i) {
    Long s = 0;
    for (int k = 0; k < taps; ++k) s = mac32(s, t[k], x[i - k]);
    out[i] = round16(s);
  }
}

// Ten taps on each side cover p[-9..10], and each side takes every third entry of its table. Left
// and right terms alternate, and this order decides where a partial sum would saturate.
Word lag_interpolation_sample_chain(const Word* p, const Word* left, const Word* right) {
  Long s = 0;
  for (int i = 0; i < 10; ++i) {
    s = mac32(s, p[-i], left[3 * i]);
    s = mac32(s, p[1 + i], right[3 * i]);
  }
  return round16(s);
}

// exc may lie in the same buffer that p reads, so a sample can depend on ones written just before
// it; the loop has to go upward one sample at a time.
void lag_interpolation_chain(Word* exc, const Word* p, const Word* left, const Word* right, int n) {
  for (int j = 0; j < n; ++j) exc[j] = lag_interpolation_sample_chain(p + j, left, right);
}

// The two signs are multiplied first and truncated, then applied to the source word. Signs of
// 32767 do not act as an exact 1: their product is 32766, which turns 1000 into 999.
void signed_gather_chain(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                         const std::int32_t* second, Word* out, int count) {
  static_cast<void>(sign_count);
  for (int e = 0; e < count; ++e) out[e] = mul16(source[index[e]], mul16(sign[first[e]], sign[second[e]]));
}

// Each term adds twice the squared difference, so a difference of 3 adds 18. The difference itself
// saturates at the word range before it is squared.
Long squared_error_chain(const Word* t, const Word* row) {
  Long d = 0;
  for (int j = 0; j < 10; ++j) {
    const Word e = sub16(t[j], row[j]);
    d = mac32(d, e, e);
  }
  return d;
}

// Covers only the five words from first on. The weight is applied to one factor and truncated
// before the second multiplication: w = 16384 and e = 3 give mul16 = 1 and add 2 * 1 * 3 = 6,
// where exact arithmetic would give 9.
Long weighted_error_chain(const Word* b, const Word* w, const Word* row, int first) {
  Long d = 0;
  for (int j = first; j < first + 5; ++j) {
    const Word e = sub16(b[j], row[j]);
    d = mac32(d, mul16(w[j], e), e);
  }
  return d;
}

Long magnitude_sum_chain(const Word* x, int n) {
  Long sum = 0;
  // The magnitude is taken at 32 bits, so -32768 counts as 32768; abs16 would make it 32767.
  for (int i = 0; i < n; ++i) sum = add32(sum, abs32(deposit_lo(x[i])));
  return sum;
}

// An OR of the magnitudes, not their maximum: 5 and 2 give 7. Its highest set bit is that of the
// largest magnitude, so norm16 gives the same count for both.
Word peak_bits_chain(const Word* x, int n) {
  Word peak = 0;
  for (int i = 0; i < n; ++i) peak = static_cast<Word>(peak | abs16(x[i]));
  return peak;
}

void shift_words_chain(const Word* x, Word* y, int n, Word shift) {
  // A negative shift goes left through shr16 and saturates there.
  for (int i = 0; i < n; ++i) y[i] = shr16(x[i], shift);
}

void tilt_compensation_chain(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n) {
  for (int i = 0; i < n; ++i) {
    // b2 acts as a Q14 factor on the previous input: with b2 = -8192, r[i] = 100 and r[i-1] = 200
    // the rounded result is 0. r[-1] must be readable, and out must not overwrite inputs that are
    // still to be read.
    const Long acc = add32(mac32(shl32(deposit_lo(r[i]), 15), b2, r[i - 1]), 16384);
    const Word y = lo16(shr32(acc, 15));  // wraps, as the filter is defined
    out[i] = sat16(shr32(add32(mul32(y, d), k), a));
  }
}

// Clenshaw's recurrence for a Chebyshev series: each step forms 2 x s1 - s2 + f[i], with the
// accumulators held as split longs. f[0] is not read, its place being taken by one, which must
// stay below 16384 so that 2 * one fits a word.
Word chebyshev_chain(Word x, const Word* f, Word one, Word final_shift) {
  DpfValue s2{one, 0};
  DpfValue s1 = dpf_split(mac32(mul32(x, static_cast<Word>(2 * one)), f[1], 4096));
  for (int i = 2; i <= 4; ++i) {
    Long t = shl32(dpf_mul16(s1.hi, s1.lo, x), 1);
    // Multiplying by -32768 in a doubling mac32 subtracts hi * 65536 in one step; the next line
    // takes off 2 * lo, which completes the subtraction of s2.
    t = mac32(t, s2.hi, kWordMin);
    t = msu32(t, s2.lo, 1);
    t = mac32(t, f[i], 4096);
    s2 = s1;
    s1 = dpf_split(t);
  }
  // The closing step differs from the loop: it multiplies by x and not 2 x, and f[5] enters at
  // half weight (2048 against 4096).
  Long t = dpf_mul16(s1.hi, s1.lo, x);
  t = mac32(t, s2.hi, kWordMin);
  t = msu32(t, s2.lo, 1);
  t = mac32(t, f[5], 2048);
  return hi16(shl32(t, final_shift));
}

namespace {

// One sample of biquad_chain; s moves on by it. Kept out of line: the plain form
// calls it only where a sum leaves the range.
[[gnu::noinline]] Word biquad_sample_chain(BiquadState& s, const BiquadCoefficients& c, Word x0) {
  // The feedback terms go in before the input terms, and the plain form's bounds rely on this
  // order of additions.
  Long acc = dpf_mul16(s.y1.hi, s.y1.lo, c.a1);
  acc = add32(acc, dpf_mul16(s.y2.hi, s.y2.lo, c.a2));
  acc = mac32(acc, x0, c.b0);
  acc = mac32(acc, s.x1, c.b1);
  acc = mac32(acc, s.x2, c.b2);
  acc = shl32(acc, c.state_shift);
  // Only the output sample gets output_shift and rounding; the memory below keeps the accumulator
  // as it was. With cleared memory, b0 = 1899, a state shift of 3 and x0 = 1000 the accumulator is
  // 30384000 and the output 464, yet y1 holds 30384000 and not 464 * 65536.
  const Word out = round16(c.output_shift == 0 ? acc : shl32(acc, c.output_shift));
  s.x2 = s.x1;
  s.x1 = x0;
  s.y2 = s.y1;
  s.y1 = dpf_split(acc);
  return out;
}

}  // namespace

// Works on a copy of the memory and stores it once at the end. A length of zero or less leaves
// both signal and state as they were.
void biquad_chain(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length) {
  BiquadState s = state;
  for (int i = 0; i < length; ++i) signal[i] = biquad_sample_chain(s, c, signal[i]);
  state = s;
}

// --- plain integer forms --------------------------------------------------------

namespace plain {

// Declared ahead because dot needs it before its definition.
std::int64_t energy(const Word* v, int n);

Long dot(const Word* a, const Word* b, int n) {
  // A vector with itself: the terms' magnitudes are the squares, whose exact sum
  // is the bound.
  if (a == b) {
    const std::int64_t e = energy(a, n);
    return fits_exact_chain(e) ? static_cast<Long>(2 * e) : dot_chain(a, b, n);
  }
  // A cheap bound from the two peaks: 40 terms with peaks of 5000 give 1000000000, below
  // kExactChainLimit (1073741823), so 32-bit sums are exact. Peaks of 6000 give 1440000000, and
  // the call goes on to the finer test on the actual products.
  if (fits_exact_chain(std::int64_t{n} * largest_magnitude(a, n) * largest_magnitude(b, n))) {
    std::int32_t s = 0;
    for (int i = 0; i < n; ++i) s += std::int32_t{a[i]} * b[i];
    return 2 * s;
  }
  return dot_exact_or_chain(a, b, n);
}

void synthesis(int m, const Word* a, const Word* x, Word* out, int n) {
  Word r[kMaxOrder] = {};  // r[j] = a[m - j]: the sum runs forward over the past
  for (int j = 0; j < m; ++j) r[j] = a[m - j];
  // The largest output magnitude that may be fed back while the 32-bit sum stays exact. A negative
  // value means the plain loop must not start at all.
  const std::int64_t y_limit = synthesis_output_limit(m, a, x, out, n);
  int k = 0;
  while (k < n && y_limit >= 0) {
    const Word* past = out + k - m;
    std::int32_t s = 0;
    for (int j = 0; j < m; ++j) s += std::int32_t{r[j]} * past[j];
    out[k] = finish_synthesis_sample(x[k], a[0], s);
    // The sample just made is still exact, since it used only earlier outputs. It is the next sum
    // that would read it, so the plain loop ends after storing it.
    if (magnitude(out[k++]) > y_limit) break;
  }
  // Takes over at the first sample not yet made, with the outputs so far as its past; when the
  // loop ran to the end this is a call for zero samples.
  synthesis_chain(m, a, x + k, out + k, n - k);
}

void residual(int m, const Word* a, const Word* x, Word* y, int n) {
  if (!residual_fits(m, a, x, n)) return residual_chain(m, a, x, y, n);
  Word r[kMaxOrder + 1] = {};  // r[j] = a[m - j]: the sum runs forward over x
  for (int j = 0; j <= m; ++j) r[j] = a[m - j];
  for (int k = 0; k < n; ++k) {
    const Word* past = x + k - m;
    std::int32_t s = 0;
    for (int j = 0; j <= m; ++j) s += std::int32_t{r[j]} * past[j];
    // The sum is exact, but the shift by 3 and the rounding can still saturate, so both stay with
    // the operators and set overflow_flag as the chain does.
    y[k] = round16(shl32(2 * s, 3));
  }
}

void convolve(const Word* x, const Word* h, Word* y, int n) {
  if (!convolve_fits(x, h, n)) return convolve_chain(x, h, y, n);
  Word hr[kMaxBlock];  // hr[n - 1 - j] = h[j]: the sum runs forward over both
  for (int j = 0; j < n; ++j) hr[n - 1 - j] = h[j];
  for (int k = 0; k < n; ++k) {
    // Chosen so that hk[i] is h[k - i]: for n = 4 and k = 2, hk is hr + 1 and hk[0] is hr[1] =
    // h[2].
    const Word* hk = hr + n - 1 - k;
    std::int32_t s = 0;
    for (int i = 0; i <= k; ++i) s += std::int32_t{x[i]} * hk[i];
    y[k] = hi16(shl32(2 * s, 3));
  }
}

// Makes no check of its own. The caller must know that the product magnitudes add up to at most
// kExactChainLimit, or the 32-bit sum or its doubling can overflow.
Long dot_bounded(const Word* a, const Word* b, int n) {
  std::int32_t s = 0;
  for (int i = 0; i < n; ++i) s += std::int32_t{a[i]} * b[i];
  return 2 * s;
}

void fir(const Word* t, int taps, const Word* x, Word* out, int n) {
  if (!fir_fits(t, taps, x, n)) return fir_chain(t, taps, x, out, n);
  for (int i = 0; i < n; ++i) {
    std::int32_t s = 0;
    for (int k = 0; k < taps; ++k) s += std::int32_t{t[k]} * x[i - k];
    out[i] = round16(2 * s);
  }
}

void lag_interpolation(Word* exc, const Word* p, const Word* left, const Word* right, int n) {
  // Outputs may become inputs through p, so a check before the loop is not enough: the limit is
  // tested first on the words as they stand, then on each new output.
  const std::int64_t read_limit = lag_interpolation_read_limit(p, left, right, n);
  int j = 0;
  while (j < n && read_limit >= 0) {
    const Word* pj = p + j;
    std::int32_t s = 0;
    for (int i = 0; i < 10; ++i) s += std::int32_t{pj[-i]} * left[3 * i] + std::int32_t{pj[1 + i]} * right[3 * i];
    exc[j] = round16(2 * s);
    if (magnitude(exc[j++]) > read_limit) break;
  }
  // Finishes from sample j with the operators once a new output is too large for the plain sum, or
  // does the whole block when the limit was -1.
  lag_interpolation_chain(exc + j, p + j, left, right, n - j);
}

void signed_gather(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                   const std::int32_t* second, Word* out, int count) {
  static_cast<void>(sign_count);
  for (int e = 0; e < count; ++e) {
    // The arithmetic shift truncates toward -infinity like mul16. A result outside the word range
    // would need both factors to be -32768.
    out[e] = static_cast<Word>((std::int32_t{source[index[e]]} * sign_product(sign[first[e]], sign[second[e]])) >> 15);
  }
  // The chain's last operator, the outer mul16, never saturates and so clears the flag.
  if (count > 0) overflow_flag = 0;
}

// The sum is not doubled, unlike the chains, and is kept at 64 bits because two squares of -32768
// already reach 2^31.
std::int64_t energy(const Word* v, int n) {
  std::int64_t e = 0;
  for (int i = 0; i < n; ++i) e += std::int32_t{v[i]} * v[i];
  return e;
}

// Moves w up by one place while adding a scaled h: w[j] becomes old w[j-1] plus (f h[j]) >> 16,
// clipped. With f = 8192, h[1] = 1000 and w[0] = 50, w[1] becomes 125 + 50 = 175. w[0] is left
// alone, and f * h[j] must fit 32 bits. The result tells whether w[1] was clipped; clipping
// further up is not reported.
bool shift_in(std::int32_t f, const Word* h, Word* w, int n) {
  Word old[kMaxBlock];
  // The copy keeps the old words, since each write to w[j] destroys the value that w[j+1] needs.
  copy_vec(w, old, n - 1);
  std::int32_t first = 0;
  for (int j = 1; j < n; ++j) {
    const std::int32_t v = ((f * h[j]) >> 16) + old[j - 1];
    if (j == 1) first = v;
    w[j] = static_cast<Word>(clamp_to_word(v));
  }
  return first != clamp_to_word(first);
}

// Adds up half of what dpf_mul gives for each pair, with the same truncation of both cross terms.
// Nothing saturates here, so the caller must ensure that the sum fits 32 bits.
std::int32_t dpf_dot(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo, int n) {
  std::int32_t sum = 0;
  for (int j = 0; j < n; ++j) {
    sum += std::int32_t{a_hi[j]} * b_hi[j] + ((std::int32_t{a_hi[j]} * b_lo[j]) >> 15) +
           ((std::int32_t{a_lo[j]} * b_hi[j]) >> 15);
  }
  return sum;
}

Long magnitude_sum(const Word* x, int n) {
  // At most 80 * 32768: no add32 saturates.
  std::int32_t s = 0;
  for (int i = 0; i < n; ++i) s += magnitude(x[i]);
  return s;
}

Word peak_bits(const Word* x, int n) {
  std::int32_t peak = 0;
  // The cap matches abs16, which turns -32768 into 32767; without it bit 15 would be set and the
  // returned word would be negative.
  for (int i = 0; i < n; ++i) peak |= std::min(magnitude(x[i]), std::int32_t{kWordMax});
  return static_cast<Word>(peak);
}

void shift_words(const Word* x, Word* y, int n, Word shift) {
  // Shifts that the plain form cannot reproduce go through shr16, which handles saturation and the
  // flag.
  if (!shift_words_fit(x, n, shift)) return shift_words_chain(x, y, n, shift);
  for (int i = 0; i < n; ++i) y[i] = shifted_word(x[i], shift);
}

void tilt_compensation(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n) {
  if (!tilt_compensation_fits(b2, d, k, a)) return tilt_compensation_chain(r, b2, d, k, a, out, n);
  for (int i = 0; i < n; ++i) out[i] = tilt_compensated(r[i], r[i - 1], b2, d, k, a);
  // The chain ends each sample with sat16, which sets or clears the flag, so only the last sample
  // decides its final value. r is read again here after out has been written, which is one more
  // reason why they must not overlap.
  if (n > 0) overflow_flag = tilt_flag(r[n - 1], r[n - 2], b2, d, k, a);
}

Word chebyshev(Word x, const Word* f, Word one, Word final_shift) {
  const std::int64_t xl = x;
  std::int64_t s2 = std::int64_t{one} << 16;  // the split accumulators as longs
  // The same start as the chain: mul32(x, 2 * one) is 4 x one, and f[1] with 4096 doubled gives
  // the factor 8192.
  std::int64_t s1 = 4 * xl * one + 8192 * std::int64_t{f[1]};
  bool exact = chebyshev_step_fits(s1);
  // dpf_mul16(split(s), x) in plain integers, with lo = bits 1..15 of s.
  const auto times_x = [xl](std::int64_t s) { return 2 * (s >> 16) * xl + 2 * ((((s >> 1) & 0x7fff) * xl) >> 15); };
  // The long a split stands for, hi 65536 + 2 lo: s with bit 0 cleared.
  const auto split_part = [](std::int64_t s) { return s & ~std::int64_t{1}; };
  for (int i = 2; i <= 4; ++i) {
    const std::int64_t t = 2 * times_x(s1) - split_part(s2) + 8192 * std::int64_t{f[i]};
    s2 = s1;
    s1 = t;
    // A failed step does not end the loop; the 64-bit values just run on and are thrown away
    // below.
    exact = exact && chebyshev_step_fits(s1);
  }
  // Starts again from the arguments, which the plain attempt has not changed, so no partial result
  // carries over.
  if (!exact) return chebyshev_chain(x, f, one, final_shift);
  std::int64_t u = times_x(s1) - split_part(s2) + 4096 * std::int64_t{f[5]};
  // The last mul16 clears the flag; the final shl32 saturates (and sets it)
  // exactly where the shifted sum leaves the range.
  overflow_flag = 0;
  u *= std::int64_t{1} << final_shift;
  if (!fits_long(u)) {
    overflow_flag = 1;
    // These are the upper words of kLongMax and kLongMin, which hi16 would return after a
    // saturated shift.
    return u > 0 ? kWordMax : kWordMin;
  }
  return static_cast<Word>(u >> 16);
}

// largest_input must bound the magnitude of every sample in signal and also of x1 and x2 in the
// memory; the limits below are derived from it.
void biquad_with_input_bound(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length,
                             std::int32_t largest_input) {
  if (!biquad_fits(c) || !biquad_memory_fits(state)) return biquad_chain(state, c, signal, length);
  // Locals, so that the stores to signal (which may alias c or state) do not
  // reload them.
  const std::int64_t a1 = c.a1, a2 = c.a2, b0 = c.b0, b1 = c.b1, b2 = c.b2;
  const int state_shift = c.state_shift;
  const int output_shift = c.output_shift;
  // Every partial sum of the three input terms lies within +-reach, so a
  // feedback sum acc0 within reach of the range's ends keeps the three mac32
  // exact; an accumulator within [low, high] keeps both shifts and the rounding
  // within the range (shifted to the output's scale it lies in [kLongMin,
  // kLongMax - 32768]). Samples outside these bounds get the step-by-step checks.
  const std::int64_t reach = 2 * std::int64_t{largest_input} *
                             (magnitude(c.b0) + std::int64_t{magnitude(c.b1)} + magnitude(c.b2));
  // For b = 1899, -3798, 1899 and inputs up to 32768, reach is 2 * 32768 * 7596 = 497811456, so a
  // feedback sum within about +-1649672191 needs no further check of the input terms.
  const std::int64_t acc0_low = std::int64_t{kLongMin} + reach;
  const std::int64_t acc0_high = std::int64_t{kLongMax} - reach;
  const int shift = state_shift + output_shift;
  const std::int64_t acc_low = std::int64_t{kLongMin} >> shift;
  // The 32768 leaves room for the rounding constant. For a total shift of 3 the upper limit is
  // 268431359.
  const std::int64_t acc_high = (std::int64_t{kLongMax} - 32768) >> shift;
  // The memory as plain integers; an output memory (hi, lo) as s = hi 2^15 + lo
  // (half the long it stands for), so that its dpf_mul16 by a, 2 hi a +
  // 2 ((lo a) >> 15), is 2 ((s a) >> 15) for any lo: hi a 2^15 is a multiple of 2^15.
  const auto half_long = [](const DpfValue& v) { return std::int64_t{v.hi} * 32768 + v.lo; };
  const auto split_half = [](std::int64_t half) {
    return DpfValue{static_cast<Word>(half >> 15), static_cast<Word>(half & 0x7fff)};
  };
  std::int64_t x1 = state.x1, x2 = state.x2;
  std::int64_t s1 = half_long(state.y1), s2 = half_long(state.y2);
  // Stays false for an empty block, so the flag is then left as it was.
  bool last_exact = false;
  for (int i = 0; i < length; ++i) {
    const std::int64_t x0 = signal[i];
    // dpf_mul16 of the memories (no factor -32768 in c): exact, and within the
    // long range whatever the words.
    const std::int64_t acc0 = 2 * ((s1 * a1) >> 15) + 2 * ((s2 * a2) >> 15);
    const std::int64_t acc1 = acc0 + 2 * x0 * b0;
    const std::int64_t acc2 = acc1 + 2 * x1 * b1;
    const std::int64_t acc = acc2 + 2 * x2 * b2;
    const std::int64_t shifted = acc * (std::int64_t{1} << state_shift);
    const std::int64_t output = shifted * (std::int64_t{1} << output_shift);
    // Each shift only grows the magnitude: the output's bound covers the memory's.
    last_exact = (acc0 >= acc0_low && acc0 <= acc0_high && acc >= acc_low && acc <= acc_high) ||
                 (fits_long(acc0) && fits_long(acc1) && fits_long(acc2) && fits_long(output) &&
                  fits_long(output + 32768));
    if (!last_exact) {
      // Only this sample goes through the operators: the integers are packed into a state,
      // advanced by the chain and unpacked, and the next sample tries the plain path again.
      BiquadState st{static_cast<Word>(x1), static_cast<Word>(x2), split_half(s1), split_half(s2)};
      signal[i] = biquad_sample_chain(st, c, static_cast<Word>(x0));
      x1 = st.x1;
      x2 = st.x2;
      s1 = half_long(st.y1);
      s2 = half_long(st.y2);
      continue;
    }
    signal[i] = static_cast<Word>((output + 32768) >> 16);
    x2 = x1;
    x1 = x0;
    s2 = s1;
    // Halving drops bit 0, just as dpf_split does, so the next feedback term matches the chain's.
    // The value is taken before output_shift, since the memory keeps the state scale.
    s1 = shifted >> 1;
  }
  // Each sample's mul16 clears the flag, and an exact sample sets it no more.
  if (last_exact) overflow_flag = 0;
  state = {static_cast<Word>(x1), static_cast<Word>(x2), split_half(s1), split_half(s2)};
}

void biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length) {
  // The remembered inputs count too, because the first two samples multiply them by b1 and b2.
  const std::int32_t memory = std::max(magnitude(state.x1), magnitude(state.x2));
  biquad_with_input_bound(state, c, signal, length, std::max(memory, largest_magnitude(signal, length)));
}

}  // namespace plain

// Stores the plain sum in either case; only a true result says that the chain equals twice that
// sum. Magnitudes are added because cancelling terms can hide a saturation: products of 800000000,
// 800000000 and -1000000000 sum to 600000000, but the chain's second partial sum would be
// 3200000000 and is clipped.
bool exact_dot_sum(const Word* a, const Word* b, int n, std::int64_t& sum) {
  std::int64_t s = 0;
  std::int64_t magnitude = 0;
  for (int i = 0; i < n; ++i) {
    const std::int64_t p = std::int64_t{a[i]} * b[i];
    s += p;
    magnitude += p < 0 ? -p : p;
  }
  sum = s;
  return fits_exact_chain(magnitude);
}

Long dot_exact_or_chain(const Word* a, const Word* b, int n) {
  std::int64_t s = 0;
  if (exact_dot_sum(a, b, n, s)) return static_cast<Long>(2 * s);
  return dot_chain(a, b, n);
}

// The peak is taken over the m history words as well as the block. For words up to 32768 the
// coefficient magnitudes may add up to 32767. An empty block fails the test and goes to the chain,
// which then does nothing.
bool residual_fits(int m, const Word* a, const Word* x, int n) {
  return m <= kMaxOrder && n > 0 &&
         fits_exact_chain(sum_of_magnitudes(a, m + 1) * largest_magnitude(x - m, m + n));
}

bool fir_fits(const Word* t, int taps, const Word* x, int n) {
  return fits_exact_chain(sum_of_magnitudes(t, taps) * largest_magnitude(x - (taps - 1), n + taps - 1));
}

// Gives the largest magnitude that words read through p may have, or -1 if one already exceeds it.
// Taps adding up to 40000 allow 1073741823 / 40000 = 26843. The n + 19 words tested are
// p[-9..n+9], the whole span a block reads.
std::int64_t lag_interpolation_read_limit(const Word* p, const Word* left, const Word* right, int n) {
  std::int64_t tap_sum = 0;
  for (int i = 0; i < 10; ++i) tap_sum += magnitude(left[3 * i]) + magnitude(right[3 * i]);
  // Avoids a division by zero. With all taps zero no word can do harm, and 32768 is a limit that
  // no magnitude exceeds.
  if (tap_sum == 0) return std::int64_t{kWordMax} + 1;
  const std::int64_t limit = kExactChainLimit / tap_sum;
  return largest_magnitude(p - 9, n + 19) > limit ? -1 : limit;
}

bool convolve_fits(const Word* x, const Word* h, int n) {
  // The limit on n also protects the reversed copy of h, which has room for kMaxBlock words.
  return n > 0 && n <= kMaxBlock && fits_exact_chain(sum_of_magnitudes(h, n) * largest_magnitude(x, n));
}

// --- dispatch -------------------------------------------------------------------

namespace {

// Entries are matched to the table's fields by position. Two kernels of the same signature could
// be swapped without a compile error, so a new entry must go in at its field's place.
constexpr KernelTable kPlainTable = {"plain",           plain::dot,         plain::synthesis,
                                     plain::residual,   plain::convolve,    plain::diagonal_sums,
                                     plain::dot_bounded, plain::fir,        plain::lag_interpolation,
                                     plain::signed_gather, plain::pulse_search_8k,
                                     plain::pulse_pair,    plain::energy,         plain::shift_in,
                                     plain::magnitude_sum, plain::peak_bits,      plain::shift_words,
                                     plain::tilt_compensation, plain::dpf_dot,
                                     plain::chebyshev, plain::biquad,
                                     plain::add_pair, plain::accumulate, plain::impulse_correlations,
                                     plain::add_signed_rows, plain::pulse_tables_11k,
                                     plain::pulse_vector_correlations,
                                     plain::fractional_candidates, plain::dot_rows,
                                     plain::filtered_lag_sums, plain::lagged_dots, plain::nearest_row,
                                     plain::nearest_weighted_row, plain::chebyshev_points, plain::lsp_roots,
                                     plain::lsp_to_lp, plain::normalised_lsf, plain::lsp_to_lsf,
                                     plain::ma_residual, plain::ma_compose,
                                     plain::levinson, plain::window, plain::lagged_dots_from,
                                     plain::pulse_signs,
                                     plain::choose_fractional, plain::condition_correlations,
                                     plain::subtract_scaled, plain::round_shifted,
                                     plain::backward_correlation, plain::gain_search, plain::correlation_from_one,
                                     plain::combine_excitation,
                                     plain::scale_response, plain::target_magnitudes, plain::autocorrelation_bounded};

// Holds the plain table first and the SIMD table, if there is one, second; active_kernels depends
// on this order.
struct Tables {
  std::array<const KernelTable*, 2> all{};
  std::size_t count = 0;
};

Tables find_tables() {
  Tables t;
  t.all[t.count++] = &kPlainTable;
  // A null result means there is no SIMD set here, and the plain table stays the only one.
  if (const KernelTable* simd = simd_kernels()) t.all[t.count++] = simd;
  return t;
}

const Tables& tables() {
  // Built on first use and then fixed; the language makes this initialisation run once even with
  // several threads.
  static const Tables t = find_tables();
  return t;
}

}  // namespace

const KernelTable& plain_kernels() { return kPlainTable; }

const KernelTable& active_kernels() {
  // The last entry is the SIMD table when present, else the plain one. The choice is made once and
  // holds for the life of the process.
  static const KernelTable& chosen = *tables().all[tables().count - 1];
  return chosen;
}

std::span<const KernelTable* const> available_kernels() {
  // The span points into the static tables, so it stays valid after the call.
  return {tables().all.data(), tables().count};
}

// --- checking -------------------------------------------------------------------

namespace detail {

void mismatch(const char* kernel) {
  // The checking build exists to stop at the first difference; a normal build
  // never reaches this.
  static_cast<void>(kernel);
  std::abort();
}

namespace {

bool same_words(const Word* a, const Word* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

Long checked_dot(const Word* a, const Word* b, int n) {
  Long fast = 0;
  Long literal = 0;
  compare("dot", [&] { fast = active_kernels().dot(a, b, n); },
          [&] { literal = dot_chain(a, b, n); }, [&] { return fast == literal; });
  // The literal result is handed on, here and in the other checks built on a chain, so callers
  // work with the reference value.
  return literal;
}

void checked_synthesis(int m, const Word* a, const Word* x, Word* out, int n) {
  // Both forms run in copies of the caller's buffer (the pad, the past, then n).
  Word fast[kMaxOrder + kMaxBlock];
  Word literal[kMaxOrder + kMaxBlock];
  // Blocks that do not fit the local buffers stop the program instead of going unchecked; the
  // other checks treat their own limits likewise.
  if (n > kMaxBlock || m > kMaxOrder) std::abort();
  // The full kMaxOrder words before out are copied whatever m is, so all of them must be readable.
  for (int i = 0; i < kMaxOrder; ++i) fast[i] = literal[i] = out[i - kMaxOrder];
  Word input[kMaxBlock] = {};
  // The input is copied first, so both forms see the same samples even when x and out are the same
  // array.
  for (int i = 0; i < n; ++i) input[i] = x[i];
  compare("synthesis", [&] { active_kernels().synthesis(m, a, input, fast + kMaxOrder, n); },
          [&] { synthesis_chain(m, a, input, literal + kMaxOrder, n); },
          [&] { return same_words(fast + kMaxOrder, literal + kMaxOrder, n); });
  for (int i = 0; i < n; ++i) out[i] = literal[kMaxOrder + i];
}

void checked_residual(int m, const Word* a, const Word* x, Word* y, int n) {
  Word fast[kMaxBlock];
  if (n > kMaxBlock) std::abort();
  compare("residual", [&] { active_kernels().residual(m, a, x, fast, n); },
          [&] { residual_chain(m, a, x, y, n); }, [&] { return same_words(fast, y, n); });
}

void checked_convolve(const Word* x, const Word* h, Word* y, int n) {
  Word fast[kMaxBlock];
  if (n > kMaxBlock) std::abort();
  compare("convolve", [&] { active_kernels().convolve(x, h, fast, n); },
          [&] { convolve_chain(x, h, y, n); }, [&] { return same_words(fast, y, n); });
}

Long checked_dot_bounded(const Word* a, const Word* b, int n) {
  Long fast = 0;
  Long literal = 0;
  // The reference is the saturating dot_chain, so the value returned does not rest on the caller's
  // bound being met.
  compare("dot_bounded", [&] { fast = active_kernels().dot_bounded(a, b, n); },
          [&] { literal = dot_chain(a, b, n); }, [&] { return fast == literal; });
  return literal;
}

void checked_fir(const Word* t, int taps, const Word* x, Word* out, int n) {
  Word fast[kMaxBlock];
  if (n > kMaxBlock) std::abort();
  compare("fir", [&] { active_kernels().fir(t, taps, x, fast, n); }, [&] { fir_chain(t, taps, x, out, n); },
          [&] { return same_words(fast, out, n); });
}

void checked_lag_interpolation(Word* exc, const Word* p, const Word* left, const Word* right, int n) {
  // Both forms write into exc, which later samples may read through p: the fast
  // form runs first on the buffer as it stands, its outputs are kept, the words
  // restored, and the literal form runs on the same words.
  Word before[kMaxBlock];
  Word fast[kMaxBlock];
  if (n > kMaxBlock) std::abort();
  for (int j = 0; j < n; ++j) before[j] = exc[j];
  compare(
      "lag_interpolation",
      [&] {
        active_kernels().lag_interpolation(exc, p, left, right, n);
        for (int j = 0; j < n; ++j) {
          fast[j] = exc[j];
          exc[j] = before[j];
        }
      },
      [&] { lag_interpolation_chain(exc, p, left, right, n); }, [&] { return same_words(fast, exc, n); });
}

void checked_signed_gather(const Word* source, const std::int32_t* index, const Word* sign, int sign_count, const std::int32_t* first,
                           const std::int32_t* second, Word* out, int count) {
  constexpr int kMaxCount = 1024;
  Word fast[kMaxCount];
  if (count > kMaxCount) std::abort();
  compare("signed_gather", [&] { active_kernels().signed_gather(source, index, sign, sign_count, first, second, fast, count); },
          [&] { signed_gather_chain(source, index, sign, sign_count, first, second, out, count); },
          [&] { return same_words(fast, out, count); });
}

std::int64_t checked_energy(const Word* v, int n) {
  const std::int64_t fast = active_kernels().energy(v, n);
  // There is no operator chain for this kernel, so the plain form is the reference and mismatch is
  // called directly; dpf_dot and shift_in below are handled alike.
  if (fast != plain::energy(v, n)) mismatch("energy");
  return fast;
}

std::int32_t checked_dpf_dot(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo, int n) {
  const std::int32_t fast = active_kernels().dpf_dot(a_hi, a_lo, b_hi, b_lo, n);
  if (fast != plain::dpf_dot(a_hi, a_lo, b_hi, b_lo, n)) mismatch("dpf_dot");
  return fast;
}

bool checked_shift_in(std::int32_t f, const Word* h, Word* w, int n) {
  Word fast[kMaxBlock];
  if (n < 2 || n > kMaxBlock) std::abort();
  // The kernel works in place, so the fast form gets its own copy and the reference then runs on
  // the caller's words.
  copy_vec(w, fast, n);
  const bool fast_flag = active_kernels().shift_in(f, h, fast, n);
  const bool literal_flag = plain::shift_in(f, h, w, n);
  if (fast_flag != literal_flag || !same_words(fast, w, n)) mismatch("shift_in");
  return literal_flag;
}

Long checked_magnitude_sum(const Word* x, int n) {
  Long fast = 0;
  Long literal = 0;
  compare("magnitude_sum", [&] { fast = active_kernels().magnitude_sum(x, n); },
          [&] { literal = magnitude_sum_chain(x, n); }, [&] { return fast == literal; });
  return literal;
}

Word checked_peak_bits(const Word* x, int n) {
  Word fast = 0;
  Word literal = 0;
  compare("peak_bits", [&] { fast = active_kernels().peak_bits(x, n); }, [&] { literal = peak_bits_chain(x, n); },
          [&] { return fast == literal; });
  return literal;
}

void checked_shift_words(const Word* x, Word* y, int n, Word shift) {
  constexpr int kMaxWords = 256;
  // This kernel gets a larger limit of 256 words in place of kMaxBlock.
  Word fast[kMaxWords];
  if (n > kMaxWords) std::abort();
  compare("shift_words", [&] { active_kernels().shift_words(x, fast, n, shift); },
          [&] { shift_words_chain(x, y, n, shift); }, [&] { return same_words(fast, y, n); });
}

void checked_tilt_compensation(const Word* r, Word b2, Word d, Long k, Word a, Word* out, int n) {
  Word fast[kMaxBlock];
  if (n > kMaxBlock) std::abort();
  compare("tilt_compensation", [&] { active_kernels().tilt_compensation(r, b2, d, k, a, fast, n); },
          [&] { tilt_compensation_chain(r, b2, d, k, a, out, n); }, [&] { return same_words(fast, out, n); });
}

Word checked_chebyshev(Word x, const Word* f, Word one, Word final_shift) {
  Word fast = 0;
  Word literal = 0;
  compare("chebyshev", [&] { fast = active_kernels().chebyshev(x, f, one, final_shift); },
          [&] { literal = chebyshev_chain(x, f, one, final_shift); }, [&] { return fast == literal; });
  return literal;
}

void checked_biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length) {
  // Blocks of at most kMaxBlock, each continuing the one before (any length).
  for (int start = 0; start < length; start += kMaxBlock) {
    const int n = std::min(kMaxBlock, length - start);
    Word* const block = signal + start;
    Word fast[kMaxBlock];
    // Both forms must start from the same memory. The caller's state is advanced by the chain, and
    // the copy must end equal to it, low words included, since a difference there might show only
    // in later samples.
    BiquadState fast_state = state;
    copy_vec(block, fast, n);
    compare("biquad", [&] { active_kernels().biquad(fast_state, c, fast, n); },
            [&] { biquad_chain(state, c, block, n); },
            [&] { return same_words(fast, block, n) && fast_state == state; });
  }
}

}  // namespace detail

}  // namespace lark::kernels
