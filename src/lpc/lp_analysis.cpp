/*
 * Turns a block of samples into the normalised correlations an LP solver needs, and wraps that
 * solver so that a failed solution is replaced by the last stable one. Correlations travel as
 * split high/low word pairs: autocorrelate_windowed writes them, apply_lag_window tapers them in
 * place, and levinson_durbin reads them without changing them. The solver also serves the order-30
 * backward analysis, which brings its own correlations. Nothing persists here between calls; the
 * only memory is the LpFallback each caller passes in.
 */
#include "lpc/lp_analysis.h"

#include <cstdint>

#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {

const std::array<Word, kAnalysisWindowLength> analysis_window = {
    2621, 2623, 2629, 2638, 2651, 2668, 2689, 2713, 2741, 2772, 2808, 2847, 2890, 2936, 2986, 3040,
    3097, 3158, 3223, 3291, 3363, 3438, 3517, 3599, 3685, 3774, 3867, 3963, 4063, 4166, 4272, 4382,
    4495, 4611, 4731, 4853, 4979, 5108, 5240, 5376, 5514, 5655, 5800, 5947, 6097, 6250, 6406, 6565,
    6726, 6890, 7057, 7227, 7399, 7573, 7750, 7930, 8112, 8296, 8483, 8672, 8863, 9057, 9252, 9450,
    9650, 9852, 10055, 10261, 10468, 10677, 10888, 11101, 11315, 11531, 11748, 11967, 12187, 12409,
    12632, 12856, 13082, 13308, 13536, 13764, 13994, 14225, 14456, 14688, 14921, 15155, 15389,
    15624, 15859, 16095, 16331, 16568, 16805, 17042, 17279, 17516, 17754, 17991, 18228, 18465,
    18702, 18939, 19175, 19411, 19647, 19882, 20117, 20350, 20584, 20816, 21048, 21279, 21509,
    21738, 21967, 22194, 22420, 22644, 22868, 23090, 23311, 23531, 23749, 23965, 24181, 24394,
    24606, 24816, 25024, 25231, 25435, 25638, 25839, 26037, 26234, 26428, 26621, 26811, 26999,
    27184, 27368, 27548, 27727, 27903, 28076, 28247, 28415, 28581, 28743, 28903, 29061, 29215,
    29367, 29515, 29661, 29804, 29944, 30081, 30214, 30345, 30472, 30597, 30718, 30836, 30950,
    31062, 31170, 31274, 31376, 31474, 31568, 31659, 31747, 31831, 31911, 31988, 32062, 32132,
    32198, 32261, 32320, 32376, 32428, 32476, 32521, 32561, 32599, 32632, 32662, 32688, 32711,
    32729, 32744, 32755, 32763, 32767,
    // quarter-cosine fall, n = 200 .. 239
    32767, 32741, 32665, 32537, 32359, 32129, 31850, 31521, 31143, 30716, 30242, 29720, 29151,
    28538, 27879, 27177, 26433, 25647, 24821, 23957, 23055, 22117, 21145, 20139, 19102, 18036,
    16941, 15820, 14674, 13505, 12315, 11106, 9879, 8637, 7381, 6114, 4838, 3554, 2264, 971};

const std::array<DpfValue, kLagWindowLength> lag_window = {{
    {32728, 11904},
    {32619, 17280},
    {32438, 30720},
    {32187, 25856},
    {31867, 24192},
    {31480, 28992},
    {31029, 24384},
    {30517, 7360},
    {29946, 19520},
    {29321, 14784},
    {28645, 22092},
    {27923, 12924},
}};

void autocorrelate_windowed(const Word* x, int m, Word* r_hi, Word* r_lo, Word& energy_exponent) {
  std::array<Word, kAnalysisWindowLength> y;
  kernels::window(x, analysis_window.data(), y.data(), kAnalysisWindowLength, true);

  // The energy sum starts at 1 so that a silent buffer still normalises. Each pass
  // that overflows divides the windowed signal by 4 and starts over. Its terms are
  // never negative: the chain is exact while 1 + twice their plain sum fits.
  energy_exponent = 1;
  Long s = 0;
  for (;;) {
    // Cleared on every pass, because a flag left by earlier arithmetic or by the previous pass
    // would force another scaling even though this sum fits.
    overflow_flag = 0;
    const std::int64_t energy = kernels::energy(y.data(), kAnalysisWindowLength);
    s = 1 + 2 * energy <= kLongMax ? kernels::dot_from_bounded(1, y.data(), y.data(), kAnalysisWindowLength)
                                   : kernels::dot_from_chain(1, y.data(), y.data(), kAnalysisWindowLength);
    if (overflow_flag == 0) break;
    // Scales the windowed copy in place, so repeated passes accumulate and the lags below are
    // computed from the same scaled samples as the energy.
    kernels::shift_words(y.data(), y.data(), kAnalysisWindowLength, 2);
    // Samples divided by 4 lower the energy by 16 = 2^4, hence 4 per pass.
    energy_exponent = add16(energy_exponent, 4);
  }

  // A silent buffer leaves s = 1: k is 30, s becomes 2^30, r_hi[0] is 16384 and the exponent ends
  // at 1 - 30 = -29.
  const Word k = norm32(s);
  s = shl32(s, k);
  DpfValue d = dpf_split(s);
  r_hi[0] = d.hi;
  r_lo[0] = d.lo;
  energy_exponent = sub16(energy_exponent, k);

  // The last pass kept the energy below 2^30 (1 + twice it fits a long): every
  // lag's chain is exact. The first lags in one pass, any others one by one.
  std::array<Long, kernels::kMaxAutocorrelationLags> lags{};
  const int first_lags = m < kernels::kMaxAutocorrelationLags ? m : kernels::kMaxAutocorrelationLags;
  kernels::autocorrelation_bounded(y.data(), kAnalysisWindowLength, first_lags, lags.data());
  for (int i = 1; i <= m; ++i) {
    s = i <= first_lags ? lags[at(i - 1)] : kernels::dot_bounded(y.data(), y.data() + i, kAnalysisWindowLength - i);
    // Lags reuse the shift of r[0] so that their ratios to it survive; no lag exceeds the energy
    // in magnitude, so this shift cannot overflow.
    s = shl32(s, k);
    d = dpf_split(s);
    r_hi[i] = d.hi;
    r_lo[i] = d.lo;
  }
}

// Starts at lag 1: shrinking the other lags against an untouched r[0] is what widens the
// bandwidth. Lag 1 keeps about 0.9988 of its value (32728 / 32768), lag 12 about 0.852.
void apply_lag_window(int m, Word* r_hi, Word* r_lo) {
  for (int i = 1; i <= m; ++i) {
    const DpfValue& w = lag_window[static_cast<std::size_t>(i - 1)];
    const DpfValue d = dpf_split(dpf_mul(r_hi[i], r_lo[i], w.hi, w.lo));
    r_hi[i] = d.hi;
    r_lo[i] = d.lo;
  }
}

static_assert(kMaxLpOrder <= kernels::kMaxLevinsonOrder, "the kernel solves every order of the codec");

bool levinson_durbin(int m, const Word* r_hi, const Word* r_lo, Word* a, Word* rc,
                     LpFallback& fallback, Word& error_energy) {
  if (!kernels::levinson(m, r_hi, r_lo, a, rc, error_energy)) {
    // Includes a[0], which comes from the fallback's own 4096. Before any stable solution the
    // remaining words are zero, so the caller gets a pass-through filter.
    for (int j = 0; j <= m; ++j) a[j] = fallback.lp[at(j)];
    rc[0] = fallback.rc[0];
    rc[1] = fallback.rc[1];
    return false;
  }
  // Starts at 1 because lp[0] holds its reset value of 4096; words above m are left as they were.
  for (int i = 1; i <= m; ++i) fallback.lp[at(i)] = a[i];
  fallback.rc[0] = rc[0];
  fallback.rc[1] = rc[1];
  return true;
}

}  // namespace lark
