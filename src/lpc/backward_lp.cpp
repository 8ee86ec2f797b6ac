#include "lpc/backward_lp.h"

#include <cstdint>

#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"
#include "fixed_point/kernels_pitch.h"

namespace lark {
namespace {

constexpr int kRecursiveStart = 30;   // w[30 .. 109]: the samples aged 35 .. 114
constexpr int kRecursiveLength = 80;  // one frame enters the memory per analysis
constexpr int kDirectStart = 110;     // w[110 .. 144]: the samples aged 0 .. 34
constexpr int kDirectLength = 35;

}  // namespace

// The window by age k, with every entry the nearest integer (limited to 32767) of
//   k = 0 .. 34:   32768 * sin(0.0477833 * (k + 1))
//   k = 35 .. 144: 32402.6 * 0.99283365^(k - 35)
// The sine crests at k = 31.87, so entry 32 is the clipped peak and entries 33, 34
// start its fall. The decay is the per-sample amplitude factor whose square over
// the 80 samples of a frame is the memory decay (0.99283365^160 = 10368 / 32768):
// a sample that has entered the memory keeps falling at the window's own rate.
// At k = 35 the continued sine (32402.97) and the decay start (32402.6) meet at
// nearly the same slope, so the two parts join smoothly.
constexpr std::array<Word, kBackwardHistoryLength> kWindowByAge = {
    // sine rise, ages 0 .. 34
    1565, 3127, 4681, 6225, 7755, 9266, 10757, 12223, 13662, 15069,
    16441, 17776, 19071, 20322, 21527, 22682, 23786, 24835, 25828, 26762,
    27634, 28444, 29188, 29866, 30476, 31017, 31486, 31884, 32208, 32460,
    32637, 32739, 32767, 32721, 32599,
    // geometric decay, ages 35 .. 144
    32403, 32170, 31940, 31711, 31484, 31258, 31034, 30812, 30591, 30372,
    30154, 29938, 29723, 29510, 29299, 29089, 28880, 28673, 28468, 28264,
    28061, 27860, 27661, 27462, 27266, 27070, 26876, 26684, 26492, 26303,
    26114, 25927, 25741, 25557, 25374, 25192, 25011, 24832, 24654, 24477,
    24302, 24128, 23955, 23783, 23613, 23443, 23275, 23109, 22943, 22779,
    22615, 22453, 22292, 22133, 21974, 21817, 21660, 21505, 21351, 21198,
    21046, 20895, 20745, 20597, 20449, 20303, 20157, 20013, 19869, 19727,
    19585, 19445, 19306, 19167, 19030, 18894, 18758, 18624, 18490, 18358,
    18226, 18096, 17966, 17837, 17709, 17583, 17457, 17331, 17207, 17084,
    16961, 16840, 16719, 16599, 16480, 16362, 16245, 16129, 16013, 15898,
    15784, 15671, 15559, 15447, 15337, 15227, 15118, 15009, 14902, 14795,
};
const std::array<Word, kBackwardHistoryLength> backward_window = kWindowByAge;

namespace {

// The window by history word: entry k weights history word k (age 144 - k).
constexpr std::array<Word, kBackwardHistoryLength> kWindowByPosition = [] {
  std::array<Word, kBackwardHistoryLength> w{};
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = kWindowByAge[w.size() - 1 - k];
  return w;
}();

}  // namespace

const std::array<DpfValue, kBackwardOrder> backward_lag_window = {{
    {32764, 15424}, {32763, 23360}, {32762, 14784}, {32760, 22336}, {32758, 13376},
    {32755, 20672}, {32752, 11328}, {32748, 18304}, {32744, 8704},  {32739, 15424},
    {32734, 5504},  {32728, 11904}, {32722, 1856},  {32715, 8000},  {32707, 30464},
    {32700, 3712},  {32691, 25984}, {32682, 31872}, {32673, 21248}, {32663, 27072},
    {32653, 16384}, {32642, 22144}, {32631, 11456}, {32619, 17280}, {32607, 6784},
    {32594, 12608}, {32581, 2240},  {32567, 8320},  {32552, 30912}, {32538, 4480},
}};

void reset_backward_lp(BackwardLpState& state) { state = BackwardLpState{}; }

void reset_backward_filters(BackwardLpState& state) {
  reset_lp_fallback(state.fallback);
  state.last_good_filter = identity_backward_filter();
}

void correlate_synthesis_history(const Word* history, Long* r, Long* memory) {
  std::array<Word, kBackwardHistoryLength> w;
  kernels::window(history, kWindowByPosition.data(), w.data(), kBackwardHistoryLength, false);

  // The recursive part's lags from 0, folded into the memory; the non-recursive
  // part's lags continue from the memory.
  std::array<Long, kBackwardLags> s{};
  std::array<Long, kBackwardLags> start{};
  kernels::lagged_dots(w.data() + kRecursiveStart, kRecursiveLength, 0, kBackwardLags, s.data());
  for (int i = 0; i < kBackwardLags; ++i) {
    const DpfValue m = dpf_split(memory[i]);
    memory[i] = add32(dpf_mul16(m.hi, m.lo, kBackwardMemoryDecay), shr32(s[at(i)], 1));
    start[at(i)] = shl32(memory[i], 1);
  }
  kernels::lagged_dots_from(w.data() + kDirectStart, kDirectLength, kBackwardLags, start.data(), s.data());
  for (int i = 0; i < kBackwardLags; ++i) r[i] = shr32(s[at(i)], 1);
}

void condition_backward_correlations(Long* r, Word* r_hi, Word* r_lo) {
  // Every lag gets the added 1 before the common normalising shift, so that an
  // all-zero input still yields a solvable (flat) set of correlations.
  kernels::condition_correlations(r, backward_lag_window.data(), kBackwardOrder, r_hi, r_lo);
}

void analyze_backward_lp(const Word* history, BackwardLpState& state, Word* filter) {
  std::array<Long, kBackwardLags> r;
  correlate_synthesis_history(history, r.data(), state.correlation_memory.data());

  std::array<Word, kBackwardLags> r_hi;
  std::array<Word, kBackwardLags> r_lo;
  condition_backward_correlations(r.data(), r_hi.data(), r_lo.data());

  BackwardFilter solution;
  std::array<Word, kBackwardOrder> rc;
  Word error_energy = 0;
  (void)levinson_durbin(kBackwardOrder, r_hi.data(), r_lo.data(), solution.data(), rc.data(),
                        state.fallback, error_energy);

  // A word at 32767 marks a coefficient that saturated in the recursion.
  bool saturated = false;
  for (const Word a : solution) saturated = saturated || a == kWordMax;
  if (saturated) {
    solution = state.last_good_filter;
  } else {
    state.last_good_filter = solution;
  }

  weight_lpc(solution.data(), kBackwardExpansion, kBackwardOrder, filter);
}

}  // namespace lark
