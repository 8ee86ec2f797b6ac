// Conversions between order-10 LP filters, line spectral pairs (LSPs, Q15 cosines
// in decreasing order) and line spectral frequencies (LSFs, increasing), and the
// per-subframe interpolation of a frame's filters in the LSP domain.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kLspGridPoints = 61;

// Q15 cosines of 61 equally spaced frequencies from 0 to pi, truncated toward zero;
// the end points are held at +-32760. Antisymmetric about entry 30.
extern const std::array<Word, kLspGridPoints> lsp_search_grid;
// Q15 cos(pi k / 64), k = 0 .. 64; entry 0 is clipped to 32767.
extern const std::array<Word, 65> lsp_cosine_table;
// 2^20 / (cos step between entries k and k + 1 of the unclipped cosine table).
extern const std::array<Word, 64> lsp_inverse_slope_table;
// 2^19 * (cos(pi (k + 1) / 64) - cos(pi k / 64)).
extern const std::array<Word, 64> lsp_slope_table;

// Value in Q14 at x (Q15 cosine) of the Chebyshev series of a sum or difference
// polynomial f[0 .. 5]. The two evaluators take f in Q11 or in Q10; the root search
// calls whichever matches the polynomials it formed.
using ChebyshevEvaluator = Word (*)(Word x, const Word* f);
[[nodiscard]] Word evaluate_chebyshev_q11(Word x, const Word* f);
[[nodiscard]] Word evaluate_chebyshev_q10(Word x, const Word* f);

// The ten LSPs of the order-10 filter a[0 .. 10] (Q12). The roots are searched on
// the grid, alternating between the sum and difference polynomials; the polynomials
// are formed in Q11, or in Q10 when Q11 saturates. If fewer than ten roots are
// found, lsp receives previous_lsp.
void lp_to_lsp(const Word* a, Word* lsp, const Word* previous_lsp);

// The order-10 filter a[0 .. 10] (Q12, a[0] = 4096) of lsp[0 .. 9].
void lsp_to_lp(const Word* lsp, Word* a);

// m LSPs to LSFs in Q13 radians (0 .. 25736) and back.
void lsp_to_lsf(const Word* lsp, Word* lsf, int m);
void lsf_to_lsp(const Word* lsf, Word* lsp, int m);

// m LSPs to LSFs as a Q15 fraction of the sampling rate (0 .. 16384).
void lsp_to_normalised_lsf(const Word* lsp, Word* lsf, int m);

// The midpoint of two LSP vectors, each half truncated before the addition.
void interpolate_lsp_midpoint(const Word* previous_lsp, const Word* current_lsp, Word* mid);

// a[0 .. 10]: the filter of the midpoint LSPs (subframe 1); a[11 .. 21]: the filter
// of current_lsp (subframe 2).
void interpolate_quantized_lp(const Word* previous_lsp, const Word* current_lsp, Word* a);

// a[0 .. 10]: the filter of the midpoint LSPs (subframe 1); mid_lsf and current_lsf
// receive the normalised LSFs of the midpoint and of current_lsp.
void interpolate_unquantized_lp(const Word* previous_lsp, const Word* current_lsp, Word* mid_lsf,
                                Word* current_lsf, Word* a);

}  // namespace lark
