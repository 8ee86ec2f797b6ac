// Forward LP analysis: the windowed autocorrelation of a 240-sample analysis
// buffer, the lag window, and the Levinson-Durbin solver shared by every LP filter
// of the codec (order 10 forward and DTX filters, order 30 backward filters).
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "fixed_point/extended_ops.h"

namespace lark {

inline constexpr int kAnalysisWindowLength = 240;
inline constexpr int kLagWindowLength = 12;  // lags 1 .. 12
inline constexpr int kMaxLpOrder = 30;

// Q15 window: a 200-sample half Hamming rise, 0.54 - 0.46 cos(2 pi n / 399), then a
// 40-sample quarter-cosine fall, cos(2 pi (n - 200) / 159); peak 32767 at 199 and 200.
extern const std::array<Word, kAnalysisWindowLength> analysis_window;

// Entry i - 1 multiplies the autocorrelation of lag i: a Gaussian 60 Hz bandwidth
// expansion with a 1.0001 white-noise correction folded in, as a Q31 DpfValue.
extern const std::array<DpfValue, kLagWindowLength> lag_window;

// The last stable LP filter (Q12, lp[0] = 4096) and its first two reflection
// coefficients (Q15), owned by each caller of `levinson_durbin`. Sized for order 30;
// an order-m caller uses lp[0 .. m]. A value-initialised object is the reset state.
struct LpFallback {
  std::array<Word, kMaxLpOrder + 1> lp{4096};
  std::array<Word, 2> rc{};
};

inline void reset_lp_fallback(LpFallback& fallback) { fallback = LpFallback{}; }

// Windows x[0 .. 239] (x is not changed) and writes r[0 .. m] as r_hi/r_lo, scaled
// together so that r_hi[0] >= 16384. energy_exponent receives the exponent that
// undoes the scaling of r[0] (it grows by 4 for every overflow pass of the energy).
// Requires 0 <= m < 240.
void autocorrelate_windowed(const Word* x, int m, Word* r_hi, Word* r_lo, Word& energy_exponent);

// Multiplies r[1 .. m] in place by the lag window; r[0] is left as it is. m <= 12.
void apply_lag_window(int m, Word* r_hi, Word* r_lo);

// Solves for the order-m LP filter a[0 .. m] (Q12) and reflection coefficients
// rc[0 .. m-1] (Q15) from r[0 .. m] (r_hi[0] >= 16384 expected), for 2 <= m <= 30.
// rc[0 .. m-1] is cleared first. A stable solution refreshes fallback and writes
// error_energy; it returns true. When a reflection coefficient of order 2 or above
// exceeds 32750 in magnitude, a receives fallback.lp[0 .. m], rc[0 .. 1] receive
// fallback.rc, rc[2 ..] keep what this call wrote, error_energy is left unchanged,
// and the call returns false.
bool levinson_durbin(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc,
                     LpFallback& fallback, Word& error_energy);

}  // namespace lark
