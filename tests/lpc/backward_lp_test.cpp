/*
 * Checks the backward linear prediction analysis from its tables up to whole frames. A history of
 * 145 samples is windowed and correlated, partly through a decaying memory, then conditioned and
 * solved for an order-30 filter. The early cases test the window tables and the correlation and
 * conditioning steps alone; the later ones run the full analysis on silence, resonant noise and a
 * pure tone. Because the state carries the correlation memory, the fallback and the last good
 * filter between calls, the cases copy or preset it to isolate one effect.
 */
#include "lpc/backward_lp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fixed_point/filters.h"

namespace lark {
namespace {

using History = std::array<Word, kBackwardHistoryLength>;
using Correlations = std::array<Long, kBackwardLags>;

// History word of a sample of the given age (0 = newest).
constexpr int word_of_age(int age) { return kBackwardHistoryLength - 1 - age; }

// The analysis returns the bandwidth-expanded filter but stores the plain one in last_good_filter,
// so the stored one must go through this before the two can be compared.
BackwardFilter expanded(const BackwardFilter& a) {
  BackwardFilter out;
  weight_lpc(a.data(), kBackwardExpansion, kBackwardOrder, out.data());
  return out;
}

TEST(BackwardWindow, KeepsTheFixedValuesAndItsShape) {
  struct Fixed {
    int age;
    Word value;
  };
  // The samples cover both ends and the surroundings of the peak, where the rising part meets the
  // decaying one.
  const Fixed fixed[] = {{0, 1565},   {1, 3127},   {2, 4681},    {3, 6225},    {4, 7755},
                         {5, 9266},   {6, 10757},  {7, 12223},   {30, 32637},  {31, 32739},
                         {32, 32767}, {33, 32721}, {34, 32599},  {35, 32403},  {36, 32170},
                         {37, 31940}, {38, 31711}, {141, 15118}, {142, 15009}, {143, 14902},
                         {144, 14795}};
  for (const Fixed& f : fixed) {
    EXPECT_EQ(backward_window[static_cast<std::size_t>(f.age)], f.value) << "age " << f.age;
  }
  // A strict rise to the single peak at age 32, a strict fall after it, and a
  // near-constant decay ratio over the recursive part.
  for (int k = 1; k < kBackwardHistoryLength; ++k) {
    const Word prev = backward_window[static_cast<std::size_t>(k - 1)];
    const Word cur = backward_window[static_cast<std::size_t>(k)];
    if (k <= 32) {
      EXPECT_GT(cur, prev) << "age " << k;
    } else {
      EXPECT_LT(cur, prev) << "age " << k;
    }
    // The constant ratio is what lets older products be updated by a single decay factor instead
    // of being summed again. From age 36 to 37 it is 31940 / 32170 = 0.99285.
    if (k > 35) {
      EXPECT_NEAR(double(cur) / prev, 0.99283, 0.00006) << "age " << k;
    }
  }
}

TEST(BackwardWindow, LagWindowFollowsItsGaussian) {
  for (int i = 1; i <= kBackwardOrder; ++i) {
    // A Gaussian of 5 Hz width at 8000 samples per second. Dividing these lags by 1.0001 has the
    // same effect on the predictor as raising r[0] by that factor.
    const double x = 2.0 * 3.14159265358979323846 * 5.0 * i / 8000.0;
    const double expected = 2147483648.0 * std::exp(-0.5 * x * x) / 1.0001;
    // The table has no entry for lag 0, so lag i is at index i - 1.
    const DpfValue& w = backward_lag_window[static_cast<std::size_t>(i - 1)];
    EXPECT_LT(w.lo, 32768);
    // The two parts form hi * 65536 + lo * 2; the tolerance of 1500 is less than a millionth of
    // full scale.
    EXPECT_NEAR(w.hi * 65536.0 + w.lo * 2.0, expected, 1500.0) << "lag " << i;
  }
}

// A single sample contributes its windowed square to r[0] alone, and to the
// recursive memory exactly when its age is 35 .. 114.
TEST(CorrelateSynthesisHistory, SplitsSamplesByAgeBetweenMemoryAndDirectPart) {
  // Each pair of ages lies on the two sides of a boundary, apart from 0 and 144, which are the
  // ends of the history.
  const int ages[] = {0, 34, 35, 114, 115, 144};
  for (const int age : ages) {
    History history{};
    history[static_cast<std::size_t>(word_of_age(age))] = 1000;
    const Long w = mul16(1000, backward_window[static_cast<std::size_t>(age)]);
    const bool recursive = age >= 35 && age <= 114;
    Correlations r{};
    Correlations memory{};
    correlate_synthesis_history(history.data(), r.data(), memory.data());
    EXPECT_EQ(memory[0], recursive ? w * w : 0) << "age " << age;
    // The memory starts at zero, so a sample older than 114 leaves no trace: its energy would have
    // to come from an earlier call.
    EXPECT_EQ(r[0], recursive ? w * w : (age <= 34 ? w * w : 0)) << "age " << age;
    for (int i = 1; i < kBackwardLags; ++i) {
      EXPECT_EQ(r[static_cast<std::size_t>(i)], 0) << "age " << age << " lag " << i;
    }
  }
}

// A pair of samples i apart meets at lag i, in the part of the newer sample; a
// pair whose newer sample is older than 114 has entered the memory in an earlier
// frame and is not added again.
TEST(CorrelateSynthesisHistory, PairsMeetAtTheirLagInThePartOfTheNewerSample) {
  struct Case {
    int newer_age;
    int lag;
  };
  // Lag 1 at age 34 has its older sample at 35, yet the pair still belongs to the direct part. The
  // last two cases both reach age 144, the oldest word.
  const Case cases[] = {{0, 30}, {34, 1}, {30, 10}, {35, 30}, {114, 30}, {115, 29}};
  for (const Case& c : cases) {
    History history{};
    history[static_cast<std::size_t>(word_of_age(c.newer_age))] = 2000;
    // The opposite signs make the expected product negative, so a lost sign would show.
    history[static_cast<std::size_t>(word_of_age(c.newer_age + c.lag))] = -3000;
    const Long product =
        Long{mul16(2000, backward_window[static_cast<std::size_t>(c.newer_age)])} *
        mul16(-3000, backward_window[static_cast<std::size_t>(c.newer_age + c.lag)]);
    const bool recursive = c.newer_age >= 35 && c.newer_age <= 114;
    Correlations r{};
    Correlations memory{};
    correlate_synthesis_history(history.data(), r.data(), memory.data());
    const auto lag = static_cast<std::size_t>(c.lag);
    EXPECT_EQ(r[lag], c.newer_age <= 114 ? product : 0) << "newer age " << c.newer_age;
    EXPECT_EQ(memory[lag], recursive ? product : 0) << "newer age " << c.newer_age;
  }
}

// The same history is passed twice, so the second memory is the first one decayed plus the same
// segment again: 1.3164 times the first.
TEST(CorrelateSynthesisHistory, DecaysTheMemoryOnceAndAddsTheSegmentAgain) {
  History history{};
  std::mt19937 rng(3);
  for (Word& v : history) v = static_cast<Word>(static_cast<int>(rng() % 4001) - 2000);
  Correlations r1{};
  Correlations r2{};
  Correlations memory{};
  correlate_synthesis_history(history.data(), r1.data(), memory.data());
  const Correlations first = memory;
  correlate_synthesis_history(history.data(), r2.data(), memory.data());
  EXPECT_NE(r1, r2);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // 10368 / 32768 is 0.3164. It matches the window: a frame ages both samples of a product by
    // 80, and 0.99283 to the power 160 is about 0.316.
    const double expected = first[i] * (1.0 + 10368.0 / 32768.0);
    EXPECT_NEAR(double(memory[i]), expected, 4.0) << "lag " << i;
    // The direct part is equal in both calls and cancels, leaving just the decayed memory. The
    // tolerance allows for integer rounding.
    EXPECT_NEAR(double(r2[i] - r1[i]), first[i] * 10368.0 / 32768.0, 4.0) << "lag " << i;
  }
}

TEST(CorrelateSynthesisHistory, LoudHistorySaturatesTheEnergy) {
  History history;
  history.fill(kWordMax);
  Correlations r{};
  Correlations memory{};
  correlate_synthesis_history(history.data(), r.data(), memory.data());
  // Both values end at 2^30 - 1, even though r[0] has the direct samples to add to the memory.
  EXPECT_EQ(memory[0], 1073741823);
  EXPECT_EQ(r[0], 1073741823);

  BackwardLpState state;
  BackwardFilter filter;
  analyze_backward_lp(history.data(), state, filter.data());
  // 4096 is 1.0 in the filter's scale, so even a saturated energy gives a filter with the proper
  // leading coefficient.
  EXPECT_EQ(filter[0], 4096);
}

TEST(ConditionBackwardCorrelations, AddsOneToEveryLagBeforeTheCommonShift) {
  struct Case {
    Long r0, r1, r30;
    // The halves stand for hi * 65536 + lo * 2. In the second case 8134 and 15872 give 533101568,
    // which is 520607 << 10.
    Word hi0, lo0, hi1, lo1, hi30, lo30;
  };
  const Case cases[] = {
      // Silence: all lags become 1 << 30.
      {0, 0, 0, 16384, 0, 16384, 0, 16384, 0},
      // r0 + 1 = 2^20 sets the shift to 10; lag 1 of 0 becomes 1 << 10; lag 30 of
      // 2^19 - 1 is windowed to 520606, then (520606 + 1) << 10.
      {(1 << 20) - 1, 0, (1 << 19) - 1, 16384, 0, 0, 512, 8134, 15872},
  };
  for (const Case& c : cases) {
    Correlations r{};
    r[0] = c.r0;
    r[1] = c.r1;
    r[30] = c.r30;
    std::array<Word, kBackwardLags> r_hi{};
    std::array<Word, kBackwardLags> r_lo{};
    condition_backward_correlations(r.data(), r_hi.data(), r_lo.data());
    EXPECT_EQ(r_hi[0], c.hi0);
    EXPECT_EQ(r_lo[0], c.lo0);
    EXPECT_EQ(r_hi[1], c.hi1);
    EXPECT_EQ(r_lo[1], c.lo1);
    EXPECT_EQ(r_hi[30], c.hi30);
    EXPECT_EQ(r_lo[30], c.lo30);
  }
}

// With zero input, the one added to each lag makes all lags equal. The first reflection
// coefficient is then -1, which predicts each sample as the one before it and leaves no error for
// higher orders.
TEST(AnalyzeBackwardLp, SilenceGivesTheFirstOrderDifferenceExpanded) {
  const History history{};
  BackwardLpState state;
  BackwardFilter filter;
  analyze_backward_lp(history.data(), state, filter.data());
  BackwardFilter expected{};
  expected[0] = 4096;
  // The stored coefficient is -4096; the expansion scales it by about 0.98, and 4096 * 0.98 rounds
  // to 4014.
  expected[1] = -4014;
  EXPECT_EQ(filter, expected);
  EXPECT_EQ(state.last_good_filter[1], -4096);
  EXPECT_EQ(state.fallback.rc[0], -32768);
  // The added one must not reach the stored memory, or it would build up over silent frames.
  EXPECT_EQ(state.correlation_memory, Correlations{});
}

// Two resonances driven by noise; each frame's filter, computed from the history
// up to the previous frame, predicts the new frame.
TEST(AnalyzeBackwardLp, PredictsAStronglyResonantSignal) {
  const double pi = 3.14159265358979323846;
  const double radius = 0.97;
  const double c[2] = {2 * radius * std::cos(2 * pi * 500 / 8000),
                       2 * radius * std::cos(2 * pi * 1500 / 8000)};
  double y1[2] = {0, 0};
  double y2[2] = {0, 0};
  std::mt19937 rng(11);
  constexpr int kFrames = 30;
  std::vector<double> signal(80 * kFrames);
  double peak = 0;
  for (double& s : signal) {
    double v = static_cast<double>(rng() % 2001) - 1000.0;
    for (int k = 0; k < 2; ++k) {
      const double y = v + c[k] * y1[k] - radius * radius * y2[k];
      // The older output is saved before the newer one is replaced; the first resonator's result
      // then becomes the second one's input.
      y2[k] = y1[k];
      y1[k] = y;
      v = y;
    }
    s = v;
    peak = std::max(peak, std::fabs(v));
  }

  BackwardLpState state;
  History history{};
  BackwardFilter filter{};
  double signal_energy = 0;
  double residual_energy = 0;
  for (int f = 0; f < kFrames; ++f) {
    // The filter is computed before the new frame enters the history, so the gain measured below
    // is a true prediction and not a fit to known samples.
    analyze_backward_lp(history.data(), state, filter.data());
    // Drops the oldest 80 samples; the new frame then fills words 65 to 144.
    std::copy(history.begin() + 80, history.end(), history.begin());
    for (int k = 0; k < 80; ++k) {
      history[static_cast<std::size_t>(65 + k)] = static_cast<Word>(
          std::lround(signal[static_cast<std::size_t>(80 * f + k)] * 8000 / peak));
    }
    // The first ten frames are left out of the energies while the history and the correlation
    // memory fill up.
    if (f < 10) continue;
    // The prediction reaches back 30 words, so the lowest index read is 35.
    for (int k = 65; k < kBackwardHistoryLength; ++k) {
      double e = history[static_cast<std::size_t>(k)];
      for (int i = 1; i <= kBackwardOrder; ++i) {
        e +=
            filter[static_cast<std::size_t>(i)] / 4096.0 * history[static_cast<std::size_t>(k - i)];
      }
      signal_energy +=
          double(history[static_cast<std::size_t>(k)]) * history[static_cast<std::size_t>(k)];
      residual_energy += e * e;
    }
  }
  EXPECT_LT(residual_energy * 20, signal_energy);  // a prediction gain above 13 dB
  EXPECT_EQ(filter, expanded(state.last_good_filter));
}

// A pure tone makes the order-30 recursion unstable: the Levinson fallback is
// returned and, being free of 32767, becomes the last good filter; a fallback that
// holds 32767 is refused in favour of the last good filter.
TEST(AnalyzeBackwardLp, UnstableSolutionAndSaturatedWordFallBack) {
  History noise{};
  std::mt19937 rng(5);
  for (Word& v : noise) v = static_cast<Word>(static_cast<int>(rng() % 8001) - 4000);
  History tone{};
  for (int k = 0; k < kBackwardHistoryLength; ++k) {
    tone[static_cast<std::size_t>(k)] = static_cast<Word>(std::lround(6000 * std::sin(0.7 * k)));
  }

  BackwardLpState state;
  BackwardFilter filter;
  analyze_backward_lp(noise.data(), state, filter.data());
  const BackwardFilter good = state.last_good_filter;
  // The later checks tell this filter from the identity, so they would prove nothing if the two
  // were equal.
  ASSERT_NE(good, identity_backward_filter());

  BackwardLpState toned = state;
  // Clearing the memory removes the noise from the correlations, so the tone alone decides whether
  // the solution is stable.
  toned.correlation_memory = {};
  toned.last_good_filter = identity_backward_filter();
  const LpFallback saved = toned.fallback;
  analyze_backward_lp(tone.data(), toned, filter.data());
  EXPECT_EQ(toned.fallback.lp, saved.lp);  // nothing stable to remember
  // The preset identity was overwritten by the fallback, which still holds the solution for the
  // noise.
  EXPECT_EQ(toned.last_good_filter, good);
  EXPECT_EQ(filter, expanded(good));

  BackwardLpState saturated = state;
  saturated.correlation_memory = {};
  // Plants the saturated word directly in the fallback; its place in the filter is of no
  // importance, just its value.
  saturated.fallback.lp[7] = kWordMax;
  const BackwardFilter previous = identity_backward_filter();
  saturated.last_good_filter = previous;
  analyze_backward_lp(tone.data(), saturated, filter.data());
  // The identity survives as the last good filter, unlike in the tone case above, where an
  // unsaturated fallback replaced it.
  EXPECT_EQ(saturated.last_good_filter, previous);
  EXPECT_EQ(filter, expanded(previous));
}

TEST(BackwardLpState, ResetsRestoreTheStartValues) {
  History history{};
  std::mt19937 rng(9);
  for (Word& v : history) v = static_cast<Word>(static_cast<int>(rng() % 2001) - 1000);
  BackwardLpState state;
  BackwardFilter filter;
  analyze_backward_lp(history.data(), state, filter.data());

  BackwardLpState filters_only = state;
  // This reset leaves the correlation memory alone, so the analysis can go on from the same signal
  // with fresh filters; the full reset below clears the memory as well.
  reset_backward_filters(filters_only);
  EXPECT_EQ(filters_only.correlation_memory, state.correlation_memory);
  EXPECT_EQ(filters_only.last_good_filter, identity_backward_filter());
  EXPECT_EQ(filters_only.fallback.lp, LpFallback{}.lp);
  EXPECT_EQ(filters_only.fallback.rc, LpFallback{}.rc);

  reset_backward_lp(state);
  EXPECT_EQ(state.correlation_memory, Correlations{});
  EXPECT_EQ(state.last_good_filter, identity_backward_filter());
  EXPECT_EQ(state.fallback.lp, LpFallback{}.lp);
}

}  // namespace
}  // namespace lark
