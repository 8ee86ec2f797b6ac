/*
 * Converts between order-10 filters, LSPs and LSFs in fixed point, and derives the filters of a
 * frame's two subframes. Analysis turns a filter into a sum and a difference polynomial whose
 * roots in the cosine domain are the LSPs; synthesis averages two LSP vectors and expands the
 * result back into filters. The root search, the expansion and the cosine inversion run in the
 * kernels, while the tables and the choice of polynomial scaling are here. The only mutable shared
 * state touched directly is overflow_flag, which decides that scaling.
 */
#include "lpc/lsp.h"

#include "fixed_point/extended_ops.h"
#include "fixed_point/kernels.h"

namespace lark {

// Equal steps of 3 degrees: entry 20 is cos 60 degrees = 16384. Neighbouring cosines therefore
// differ by only 37 at the ends but by 1714 in the middle.
const std::array<Word, kLspGridPoints> lsp_search_grid = {
    32760,  32723,  32588,  32364,  32051,  31651,  31164,  30591,  29935,  29196,  28377,
    27481,  26509,  25465,  24351,  23170,  21926,  20621,  19260,  17846,  16384,  14876,
    13327,  11743,  10125,  8480,   6812,   5126,   3425,   1714,   0,      -1714,  -3425,
    -5126,  -6812,  -8480,  -10125, -11743, -13327, -14876, -16384, -17846, -19260, -20621,
    -21926, -23170, -24351, -25465, -26509, -27481, -28377, -29196, -29935, -30591, -31164,
    -31651, -32051, -32364, -32588, -32723, -32760};

const std::array<Word, 65> lsp_cosine_table = {
    32767,  32729,  32610,  32413,  32138,  31786,  31357,  30853,  30274,  29622,  28899,
    28106,  27246,  26320,  25330,  24279,  23170,  22006,  20788,  19520,  18205,  16846,
    15447,  14010,  12540,  11039,  9512,   7962,   6393,   4808,   3212,   1608,   0,
    -1608,  -3212,  -4808,  -6393,  -7962,  -9512,  -11039, -12540, -14010, -15447, -16846,
    -18205, -19520, -20788, -22006, -23170, -24279, -25330, -26320, -27246, -28106, -28899,
    -29622, -30274, -30853, -31357, -31786, -32138, -32413, -32610, -32729, -32768};

// Entry 0 uses the unclipped step 32729 - 32768 = -39, so it is 1048576 / -39 = -26887; the
// clipped 32767 would give a different slope.
const std::array<Word, 64> lsp_inverse_slope_table = {
    -26887, -8812, -5323, -3813, -2979, -2444, -2081, -1811, -1608, -1450, -1322, -1219, -1132,
    -1059,  -998,  -946,  -901,  -861,  -827,  -797,  -772,  -750,  -730,  -713,  -699,  -687,
    -677,   -668,  -662,  -657,  -654,  -652,  -652,  -654,  -657,  -662,  -668,  -677,  -687,
    -699,   -713,  -730,  -750,  -772,  -797,  -827,  -861,  -901,  -946,  -998,  -1059, -1132,
    -1219,  -1322, -1450, -1608, -1811, -2081, -2444, -2979, -3813, -5323, -8812, -26887};

const std::array<Word, 64> lsp_slope_table = {
    -632,   -1893,  -3150,  -4399,  -5638,  -6863,  -8072,  -9261,  -10428, -11570, -12684,
    -13767, -14817, -15832, -16808, -17744, -18637, -19486, -20287, -21039, -21741, -22390,
    -22986, -23526, -24009, -24435, -24801, -25108, -25354, -25540, -25664, -25726, -25726,
    -25664, -25540, -25354, -25108, -24801, -24435, -24009, -23526, -22986, -22390, -21741,
    -21039, -20287, -19486, -18637, -17744, -16808, -15832, -14817, -13767, -12684, -11570,
    -10428, -9261,  -8072,  -6863,  -5638,  -4399,  -3150,  -1893,  -632};

namespace {

constexpr int kHalfOrder = kLpOrder / 2;
using Polynomial = std::array<Word, kHalfOrder + 1>;

// Sum (P) and difference (Q) polynomials of a, with P[0] = Q[0] = `one`; `half`
// (16384 for Q11, 8192 for Q10) forms (c + d) / 2 and (c - d) / 2 of a coefficient
// pair in the upper word. Returns true if any step saturated.
bool form_sum_difference(const Word* a, Word one, Word half, bool watch_overflow, Polynomial& p,
                         Polynomial& q) {
  bool overflow = false;
  // Clearing the flag before each operation keeps saturation left by earlier code from counting,
  // while `overflow` remembers a hit from any step. Without watch_overflow the result is always
  // false.
  const auto step = [&](auto op) {
    if (watch_overflow) overflow_flag = 0;
    const Word r = op();
    if (watch_overflow && overflow_flag != 0) overflow = true;
    return r;
  };
  p[0] = one;
  q[0] = one;
  for (int i = 0; i < kHalfOrder; ++i) {
    const Word c = a[i + 1];
    const Word d = a[kLpOrder - i];
    const auto ui = static_cast<std::size_t>(i);
    // Subtracting p[i] divides out the fixed root of P at z = -1, and adding q[i] below does the
    // same for Q at z = 1. For c = 4000, d = 1000 and i = 0 in Q11, h = 2500 gives p[1] = 452, and
    // g = 1500 gives q[1] = 3548.
    const Word h = step([&] { return hi16(mac32(mul32(c, half), d, half)); });
    p[ui + 1] = step([&] { return sub16(h, p[ui]); });
    const Word g = step([&] { return hi16(msu32(mul32(c, half), d, half)); });
    q[ui + 1] = step([&] { return add16(g, q[ui]); });
  }
  return overflow;
}

}  // namespace

// The recursion's accumulators hold 1.0 as 256 (Q24) for Q11 input, 128 (Q23) for
// Q10; the final shift brings the sum to Q30.
Word evaluate_chebyshev_q11(Word x, const Word* f) { return kernels::chebyshev(x, f, 256, 6); }
Word evaluate_chebyshev_q10(Word x, const Word* f) { return kernels::chebyshev(x, f, 128, 7); }

void lp_to_lsp(const Word* a, Word* lsp, const Word* previous_lsp) {
  Polynomial p{};
  Polynomial q{};
  // 1.0 in the Chebyshev recursion's accumulators and its final shift (see the
  // evaluators above): Q11 coefficients, or Q10 where Q11 saturates.
  Word one = 256;
  Word final_shift = 6;
  // The second call rebuilds both polynomials from a, so no saturated value survives. `one` and
  // `final_shift` have to change together with the Q format, or the evaluated series would be off
  // by a factor of two.
  if (form_sum_difference(a, 2048, 16384, true, p, q)) {
    form_sum_difference(a, 1024, 8192, false, p, q);
    one = 128;
    final_shift = 7;
  }
  const int found = kernels::lsp_roots(lsp_search_grid.data(), kLspGridPoints, p.data(), q.data(), one,
                                       final_shift, lsp, kLpOrder);
  // A partial set of roots is discarded as a whole. previous_lsp must not overlap lsp, because the
  // search is given lsp as its output before this copy reads the old values.
  if (found < kLpOrder) {
    for (int i = 0; i < kLpOrder; ++i) lsp[i] = previous_lsp[i];
  }
}

void lsp_to_lp(const Word* lsp, Word* a) { kernels::lsp_to_lp(lsp, a); }

void lsp_to_lsf(const Word* lsp, Word* lsf, int m) {
  kernels::lsp_to_lsf(lsp, lsf, m, lsp_cosine_table.data(), lsp_inverse_slope_table.data());
}

// Same tables as lsp_to_lsf but another output scale: pi is 16384 here and 25736 there.
void lsp_to_normalised_lsf(const Word* lsp, Word* lsf, int m) {
  kernels::normalised_lsf(lsp, lsf, m, lsp_cosine_table.data(), lsp_inverse_slope_table.data());
}

void lsf_to_lsp(const Word* lsf, Word* lsp, int m) {
  for (int i = 0; i < m; ++i) {
    // This scales pi to 16384, which is 64 table segments of 256 steps, so the upper bits select
    // the segment and the low eight bits the position in it.
    const Word f = mul16(lsf[i], 20861);  // times 2 / pi
    Word k = shr16(f, 8);
    // An LSF of pi gives k = 64, one past the last slope entry.
    if (k > 63) k = 63;
    // A negative LSF lies outside 0 .. pi; it is read as 0 rather than before the table.
    if (k < 0) k = 0;
    const auto uk = static_cast<std::size_t>(k);
    const auto o = static_cast<Word>(f & 255);
    // A full segment of 256 steps adds slope / 16, the Q15 cosine step. For an LSF of 1000, f =
    // 636, k = 2 and o = 124, so the result is 32610 - 96 = 32514.
    lsp[i] = add16(lsp_cosine_table[uk], lo16(shr32(mul32(lsp_slope_table[uk], o), 13)));
  }
}

void interpolate_lsp_midpoint(const Word* previous_lsp, const Word* current_lsp, Word* mid) {
  for (int i = 0; i < kLpOrder; ++i) {
    // Halving first keeps the sum in 16 bits: 32000 and 31000 give 16000 + 15500 = 31500, whereas
    // their plain sum would saturate.
    mid[i] = add16(shr16(current_lsp[i], 1), shr16(previous_lsp[i], 1));
  }
}

// a needs room for 22 words. Subframe 2 takes the current LSPs without interpolation.
void interpolate_quantized_lp(const Word* previous_lsp, const Word* current_lsp, Word* a) {
  std::array<Word, kLpOrder> mid{};
  interpolate_lsp_midpoint(previous_lsp, current_lsp, mid.data());
  lsp_to_lp(mid.data(), a);
  lsp_to_lp(current_lsp, a + kLpOrder + 1);
}

// Unlike the quantized variant, this writes only the 11 words of subframe 1 to a; subframe 2
// contributes just its LSFs.
void interpolate_unquantized_lp(const Word* previous_lsp, const Word* current_lsp, Word* mid_lsf,
                                Word* current_lsf, Word* a) {
  std::array<Word, kLpOrder> mid{};
  interpolate_lsp_midpoint(previous_lsp, current_lsp, mid.data());
  lsp_to_lp(mid.data(), a);
  lsp_to_normalised_lsf(mid.data(), mid_lsf, kLpOrder);
  lsp_to_normalised_lsf(current_lsp, current_lsf, kLpOrder);
}

}  // namespace lark
