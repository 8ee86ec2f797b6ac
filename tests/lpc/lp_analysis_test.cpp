/*
 * Compares fixed-point linear-prediction analysis with the same calculations done in double or
 * 64-bit integer arithmetic. Synthetic buffers pass through windowed autocorrelation, then in some
 * tests lag windowing, then the Levinson-Durbin recursion, with each stage reading the two-word
 * values the one before it left. The fallback object is state shared between successive recursion
 * calls: a stable solution updates it and an unstable one is answered from it, so the order of
 * calls matters in those tests.
 */
#include "lpc/lp_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace lark {
namespace {

constexpr double kPi = std::numbers::pi;
using Buffer = std::array<Word, kAnalysisWindowLength>;

// A deterministic vowel-like buffer: harmonics of f0 shaped by three formant
// resonances, plus uniform noise, scaled to the given peak and clipped to words.
Buffer vowel(double f0, std::array<double, 3> formants, double peak, double noise,
             std::uint32_t seed) {
  // The samples stay in double until the last loop, so rounding and clipping happen once. f0 must
  // lie below 3800, otherwise no harmonic is added, top stays 0 and the division by it has no
  // meaning.
  std::vector<double> s(kAnalysisWindowLength, 0.0);
  for (int h = 1; h * f0 < 3800.0; ++h) {
    const double f = h * f0;
    double gain = 0.0;
    // Each resonance contributes 1 at its centre and 0.5 at 80 Hz away, so harmonics near a
    // formant dominate.
    for (const double fm : formants) gain += 1.0 / (1.0 + std::pow((f - fm) / 80.0, 2.0));
    // The phase grows with the square of h, which keeps the harmonics from all starting at the
    // same phase.
    const double phase = 0.7 * h * h;
    for (int n = 0; n < kAnalysisWindowLength; ++n) {
      s[static_cast<std::size_t>(n)] += gain * std::sin(2.0 * kPi * f * n / 8000.0 + phase);
    }
  }
  double top = 0.0;
  for (const double v : s) top = std::max(top, std::abs(v));
  Buffer x{};
  std::uint32_t r = seed;
  for (std::size_t n = 0; n < x.size(); ++n) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same noise on every
    // platform.
    r = r * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give u in [-0.5, 0.5), so the noise term below spans
    // -noise to just under +noise. It comes on top of peak, which scales the harmonics alone.
    const double u = static_cast<double>(r >> 8) / 16777216.0 - 0.5;
    const double v = s[n] / top * peak + 2.0 * noise * u;
    // A peak of 60000 exceeds the word range on purpose of the clipped cases: the clamp flattens
    // those samples instead of letting the cast wrap.
    x[n] = static_cast<Word>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return x;
}

// A value is split into two words with weights 65536 and 2, so bit 0 is not represented. For
// example, hi = 16384 with lo = 0 reads back as 2^30.
struct Autocorrelation {
  std::array<Word, kMaxLpOrder + 1> hi{};
  std::array<Word, kMaxLpOrder + 1> lo{};
  Word exponent = 0;
  double at(int i) const {
    return 65536.0 * hi[static_cast<std::size_t>(i)] + 2.0 * lo[static_cast<std::size_t>(i)];
  }
};

// m may be at most kMaxLpOrder, because the arrays have room for lags 0 to kMaxLpOrder.
Autocorrelation analyse(const Buffer& x, int m) {
  Autocorrelation r;
  autocorrelate_windowed(x.data(), m, r.hi.data(), r.lo.data(), r.exponent);
  return r;
}

// Reference solution of the normal equations in double precision, on the same
// autocorrelation values: coefficients a[0..m] (a[0] = 1), reflection coefficients
// and the normalised error energy.
struct Reference {
  std::vector<double> a, rc;
  double error = 0.0;
};

Reference solve(const Autocorrelation& r, int m) {
  Reference ref;
  ref.a.assign(static_cast<std::size_t>(m + 1), 0.0);
  ref.a[0] = 1.0;
  double e = r.at(0);
  for (int i = 1; i <= m; ++i) {
    double t = r.at(i);
    for (int j = 1; j < i; ++j) t += ref.a[static_cast<std::size_t>(j)] * r.at(i - j);
    const double k = -t / e;
    ref.rc.push_back(k);
    // The update pairs a[j] with a[i - j], so it must read the old coefficients; writing in place
    // would feed already changed values into the second half.
    std::vector<double> next = ref.a;
    for (int j = 1; j < i; ++j) {
      next[static_cast<std::size_t>(j)] += k * ref.a[static_cast<std::size_t>(i - j)];
    }
    next[static_cast<std::size_t>(i)] = k;
    ref.a = next;
    e *= 1.0 - k * k;
  }
  // Dividing by 2^31 reads the two-word value as a fraction, so multiplying by 32768 later puts it
  // on the scale of the one-word error energy.
  ref.error = e / 2147483648.0;
  return ref;
}

TEST(AnalysisWindow, FollowsItsRule) {
  for (int n = 0; n < kAnalysisWindowLength; ++n) {
    // The rising part starts at 0.08, which gives 2621 at n = 0, and the cosine part starts at
    // full scale, 32767 at n = 200.
    const double w = n < 200 ? 0.54 - 0.46 * std::cos(2.0 * kPi * n / 399.0)
                             : std::cos(2.0 * kPi * (n - 200) / 159.0);
    EXPECT_EQ(analysis_window[static_cast<std::size_t>(n)], std::lround(32767.0 * w)) << n;
  }
}

TEST(LagWindow, IsTheGaussianWithTheNoiseCorrection) {
  for (int i = 1; i <= kLagWindowLength; ++i) {
    const double x = 2.0 * kPi * 60.0 * i / 8000.0;
    // Dividing the later lags by 1.0001 has the same effect on the filter as raising r[0] by that
    // factor, so lag 0 needs no table entry and index i - 1 serves lag i.
    const double expected = 2147483648.0 * std::exp(-0.5 * x * x) / 1.0001;
    const DpfValue w = lag_window[static_cast<std::size_t>(i - 1)];
    EXPECT_NEAR(65536.0 * w.hi + 2.0 * w.lo, expected, 64.0) << "lag " << i;
  }
}

TEST(AutocorrelateWindowed, SilenceNormalisesTheStartingOneAndSolvesToTheTrivialFilter) {
  Autocorrelation r = analyse(Buffer{}, 12);
  // The energy sum starts at 1, and shifting that left by 30 gives 2^30, hence hi = 16384. The sum
  // holds twice the correlation, so 2^30 * 2^(-29 - 2) = 0.5 is half of the starting one.
  EXPECT_EQ(r.hi[0], 16384);
  EXPECT_EQ(r.lo[0], 0);
  EXPECT_EQ(r.exponent, -29);
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(r.hi[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(r.lo[static_cast<std::size_t>(i)], 0) << i;
  }

  apply_lag_window(12, r.hi.data(), r.lo.data());
  LpFallback fallback;
  std::array<Word, 11> a{};
  std::array<Word, 10> rc{};
  // Nonzero contents show that the call writes all ten reflection coefficients, even when they are
  // zero.
  rc.fill(1234);
  Word error_energy = 0;
  EXPECT_TRUE(
      levinson_durbin(10, r.hi.data(), r.lo.data(), a.data(), rc.data(), fallback, error_energy));
  EXPECT_EQ(a, (std::array<Word, 11>{4096}));
  EXPECT_EQ(rc, (std::array<Word, 10>{}));
}

// r[i] * 2^(exponent - 2) restores the exact correlation sum of the windowed
// signal, whether or not the energy pass had to scale the signal down.
TEST(AutocorrelateWindowed, ExponentUndoesTheScaling) {
  Buffer square{};
  for (std::size_t n = 0; n < square.size(); ++n) square[n] = (n / 20) % 2 ? 32767 : -32768;
  Buffer low_constant{};
  low_constant.fill(-32768);
  struct Case {
    const char* name;
    Buffer x;
    bool overflows;
  };
  const Case cases[] = {
      {"quiet vowel", vowel(110.0, {700.0, 1200.0, 2600.0}, 300.0, 10.0, 1), false},
      {"speech-level vowel", vowel(210.0, {300.0, 2300.0, 3000.0}, 4000.0, 200.0, 2), false},
      {"loud vowel", vowel(210.0, {300.0, 2300.0, 3000.0}, 12000.0, 200.0, 2), true},
      {"clipped vowel", vowel(130.0, {500.0, 1500.0, 2500.0}, 60000.0, 0.0, 3), true},
      {"full-scale square wave", square, true},
      {"constant -32768", low_constant, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::int64_t, 13> exact{};
    for (int i = 0; i <= 12; ++i) {
      for (int n = 0; n + i < kAnalysisWindowLength; ++n) {
        // Windowing is repeated here in 64 bits, adding 16384 to round the Q15 product to nearest
        // before the shift, so the sums below cannot overflow.
        const auto y = [&](int k) {
          const auto uk = static_cast<std::size_t>(k);
          return (std::int64_t{c.x[uk]} * analysis_window[uk] + 16384) >> 15;
        };
        exact[static_cast<std::size_t>(i)] += y(n) * y(n + i);
      }
    }
    // Checks the test data itself: a case counts as overflowing once its doubled energy plus one
    // no longer fits 32 bits, that is from exact[0] = 2^30 upwards.
    EXPECT_EQ(exact[0] * 2 + 1 > 2147483647, c.overflows);

    const Autocorrelation r = analyse(c.x, 12);
    EXPECT_GE(r.hi[0], 16384);
    // Each scaling pass truncates the windowed samples by two bits.
    const double tolerance = c.overflows ? 1e-3 : 1e-8;
    const double scale = std::ldexp(1.0, r.exponent - 2);
    for (int i = 0; i <= 12; ++i) {
      // The allowed error is relative to the energy at lag 0, since other lags may be close to
      // zero while their rounding errors still follow the signal's overall level.
      EXPECT_NEAR(r.at(i) * scale, static_cast<double>(exact[static_cast<std::size_t>(i)]),
                  tolerance * static_cast<double>(exact[0]) + 1.0)
          << "lag " << i;
    }
  }
}

TEST(ApplyLagWindow, ScalesLagsOneToMAndLeavesTheRest) {
  Autocorrelation r = analyse(vowel(150.0, {600.0, 1000.0, 2400.0}, 8000.0, 100.0, 4), 12);
  const Autocorrelation before = r;
  // Twelve lags were computed but only eight are windowed, so lags 9 to 12 reveal a write past m.
  apply_lag_window(8, r.hi.data(), r.lo.data());
  EXPECT_EQ(r.hi[0], before.hi[0]);
  EXPECT_EQ(r.lo[0], before.lo[0]);
  for (int i = 1; i <= 12; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    const DpfValue w = lag_window[ui - 1];
    const double expected =
        i <= 8 ? before.at(i) * (65536.0 * w.hi + 2.0 * w.lo) / 2147483648.0 : before.at(i);
    // Truncations of the two-word product and the dropped bit 0.
    EXPECT_NEAR(r.at(i), expected, 8.0) << "lag " << i;
  }
}

// The fixed-point recursion against the same recursion in double precision.
TEST(LevinsonDurbin, MatchesTheDoublePrecisionSolution) {
  struct Case {
    const char* name;
    Buffer x;
    int order;
    int coefficient_tolerance;  // Q12 units
  };
  const Case cases[] = {
      {"open vowel", vowel(120.0, {750.0, 1150.0, 2500.0}, 12000.0, 50.0, 11), 10, 2},
      {"close front vowel", vowel(240.0, {280.0, 2250.0, 2900.0}, 6000.0, 30.0, 12), 10, 2},
      {"clipped vowel", vowel(100.0, {500.0, 1500.0, 2500.0}, 60000.0, 0.0, 13), 10, 2},
      {"noisy vowel, order 30", vowel(180.0, {450.0, 1700.0, 2600.0}, 9000.0, 900.0, 14), 30, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lag window is applied over its whole length, so at least that many lags must be computed
    // even when the filter order is smaller.
    Autocorrelation r = analyse(c.x, std::max(c.order, kLagWindowLength));
    // An order beyond the table's length has no window values for its upper lags, so such a case
    // is solved on the plain autocorrelation.
    if (c.order <= kLagWindowLength) apply_lag_window(kLagWindowLength, r.hi.data(), r.lo.data());
    // Solving after the lag window gives both recursions identical input, leaving only the
    // recursion's own rounding in the differences.
    const Reference ref = solve(r, c.order);

    LpFallback fallback;
    std::array<Word, kMaxLpOrder + 1> a{};
    std::array<Word, kMaxLpOrder> rc{};
    Word error_energy = -1;
    ASSERT_TRUE(levinson_durbin(c.order, r.hi.data(), r.lo.data(), a.data(), rc.data(), fallback,
                                error_energy));
    EXPECT_EQ(a[0], 4096);
    for (int i = 1; i <= c.order; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      EXPECT_NEAR(a[ui], ref.a[ui] * 4096.0, c.coefficient_tolerance) << "a[" << i << "]";
      EXPECT_NEAR(rc[ui - 1], ref.rc[ui - 1] * 32768.0, 8.0) << "rc[" << i - 1 << "]";
      // A stable solution is also stored as the fallback: the whole filter, but just the first two
      // reflection coefficients.
      EXPECT_EQ(fallback.lp[ui], a[ui]);
    }
    EXPECT_EQ(fallback.lp[0], 4096);
    EXPECT_EQ(fallback.rc[0], rc[0]);
    EXPECT_EQ(fallback.rc[1], rc[1]);
    EXPECT_NEAR(error_energy, ref.error * 32768.0, 2.0);
  }
}

// Autocorrelations (r_hi[0] = 16384) whose reflection coefficient of a given order
// is about -0.9999 while all lower ones are 0: r[unstable_order] = 0.9999 r[0].
Autocorrelation unstable_at(int unstable_order) {
  Autocorrelation r;
  r.hi[0] = 16384;
  // With the lower lags at zero, the recursion reaches this order with e = r[0] and finds k =
  // -16382 / 16384, which is -32764 in Q15 and beyond the -32750 the tests compare with.
  r.hi[static_cast<std::size_t>(unstable_order)] = 16382;
  return r;
}

TEST(LevinsonDurbin, UnstableSolutionReturnsAndKeepsTheLastStableFilter) {
  struct Case {
    int order;
    int unstable_order;
  };
  for (const Case c : {Case{10, 3}, Case{10, 10}, Case{30, 2}, Case{30, 30}}) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << ", unstable at " << c.unstable_order);
    // A stable solution becomes the fallback.
    Autocorrelation speech = analyse(vowel(140.0, {650.0, 1100.0, 2450.0}, 10000.0, 80.0, 21), 30);
    LpFallback fallback;
    std::array<Word, kMaxLpOrder + 1> stable_a{};
    std::array<Word, kMaxLpOrder> stable_rc{};
    Word error_energy = 0;
    ASSERT_TRUE(levinson_durbin(c.order, speech.hi.data(), speech.lo.data(), stable_a.data(),
                                stable_rc.data(), fallback, error_energy));
    const LpFallback stable = fallback;
    const Word stable_error = error_energy;

    const Autocorrelation bad = unstable_at(c.unstable_order);
    // The second call shows that a failed solution does not replace the stored filter, since it
    // must return the same result again.
    for (int call = 0; call < 2; ++call) {
      std::array<Word, kMaxLpOrder + 1> a{};
      std::array<Word, kMaxLpOrder> rc{};
      rc.fill(777);
      EXPECT_FALSE(levinson_durbin(c.order, bad.hi.data(), bad.lo.data(), a.data(), rc.data(),
                                   fallback, error_energy));
      for (int i = 0; i <= c.order; ++i) {
        EXPECT_EQ(a[static_cast<std::size_t>(i)], stable_a[static_cast<std::size_t>(i)]) << i;
      }
      // These two come from the fallback; the recursion on the bad input would have left rc[0] at
      // 0.
      EXPECT_EQ(rc[0], stable_rc[0]);
      EXPECT_EQ(rc[1], stable_rc[1]);
      const auto k = static_cast<std::size_t>(c.unstable_order - 1);
      // For an unstable order of 2, k is 1 and the offending coefficient has been replaced by the
      // fallback's rc[1], so it cannot be observed here.
      if (k >= 2) {
        EXPECT_LT(rc[k], -32750);
        for (std::size_t j = 2; j < k; ++j) EXPECT_EQ(rc[j], 0) << j;
      }
      for (auto j = k + 1; j < static_cast<std::size_t>(c.order); ++j) EXPECT_EQ(rc[j], 0) << j;
      // On failure the caller's error energy is left as it was, here the value from the stable
      // call.
      EXPECT_EQ(error_energy, stable_error);
      EXPECT_EQ(fallback.lp, stable.lp);
      EXPECT_EQ(fallback.rc, stable.rc);
    }
  }
}

TEST(LevinsonDurbin, UnstableSolutionOnAFreshFallbackGivesTheTrivialFilter) {
  const Autocorrelation bad = unstable_at(4);
  LpFallback fallback;
  // Makes the reset observable: without it, 5 and 6 would come back as rc[0] and rc[1].
  fallback.rc = {5, 6};
  reset_lp_fallback(fallback);
  std::array<Word, 11> a{};
  a.fill(99);
  std::array<Word, 10> rc{};
  Word error_energy = 42;
  EXPECT_FALSE(levinson_durbin(10, bad.hi.data(), bad.lo.data(), a.data(), rc.data(), fallback,
                               error_energy));
  EXPECT_EQ(a, (std::array<Word, 11>{4096}));
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(rc[1], 0);
  EXPECT_EQ(error_energy, 42);
}

// Only reflection coefficients from order 2 up are tested: a first-order process
// with correlation 0.9998 gives |rc[0]| > 32750 and still a stable solution.
Autocorrelation first_order(double rho) {
  Autocorrelation r;
  for (int i = 0; i <= 10; ++i) {
    // Lag 0 becomes 2^30, the normalised form with hi = 16384, and each further lag shrinks by
    // rho.
    const double v = 1073741824.0 * std::pow(rho, i);
    const DpfValue d = dpf_split(static_cast<Long>(std::lround(v)));
    r.hi[static_cast<std::size_t>(i)] = d.hi;
    r.lo[static_cast<std::size_t>(i)] = d.lo;
  }
  return r;
}

TEST(LevinsonDurbin, FirstReflectionCoefficientIsNotTested) {
  const Autocorrelation r = first_order(0.9998);
  LpFallback fallback;
  std::array<Word, 11> a{};
  std::array<Word, 10> rc{};
  Word error_energy = 0;
  EXPECT_TRUE(
      levinson_durbin(10, r.hi.data(), r.lo.data(), a.data(), rc.data(), fallback, error_energy));
  // The first step gives k = -0.9998, about -32761 in Q15. After it, r[2] + a[1] r[1] = rho^2 -
  // rho^2 = 0, so the higher coefficients vanish up to rounding.
  EXPECT_LT(rc[0], -32750);
  EXPECT_NEAR(a[1], -0.9998 * 4096.0, 2.0);
  for (std::size_t i = 2; i < a.size(); ++i) EXPECT_NEAR(a[i], 0, 2) << i;
}

}  // namespace
}  // namespace lark
