// Input high-pass filter and perceptual weighting factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "excitation/preprocess.h"
#include "excitation/weighting.h"

namespace lark {
namespace {

// --- input filter ---------------------------------------------------------------

std::vector<Word> filtered(std::vector<Word> x) {
  PreprocessState state;
  reset_preprocess(state);
  preprocess_speech(state, x.data(), static_cast<int>(x.size()));
  return x;
}

// The filter in double precision, from its Q12 coefficients, with its output
// (and so its recursion) limited to the word range.
std::vector<double> model_output(const std::vector<Word>& x) {
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double x0 = x[n];
    const double v = std::clamp(
        (1899 * x0 - 3798 * x1 + 1899 * x2 + 7807 * y1 - 3733 * y2) / 4096.0, -32768.0, 32767.5);
    y[n] = v;
    x2 = x1;
    x1 = x0;
    y2 = y1;
    y1 = v;
  }
  return y;
}

TEST(Preprocess, ConstantInputDecaysToExactlyZero) {
  // Double zero at DC: any constant, including both full-scale values, dies out
  // completely (no limit cycle); zero input never leaves zero.
  for (const Word level : {Word{0}, Word{1}, Word{-1}, Word{12345}, kWordMax, kWordMin}) {
    const std::vector<Word> y = filtered(std::vector<Word>(4000, level));
    if (level == 0) {
      EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](Word v) { return v == 0; }));
    }
    for (std::size_t n = 3000; n < y.size(); ++n) ASSERT_EQ(y[n], 0) << "level " << level << " n " << n;
  }
}

TEST(Preprocess, FollowsItsTransferFunction) {
  // Random input at speech level and at full scale: the fixed-point filter stays
  // within rounding distance of the exact one.
  std::mt19937 rng(7);
  for (const int amplitude : {3000, 32767}) {
    std::uniform_int_distribution<int> dist(-amplitude, amplitude);
    std::vector<Word> x(4000);
    for (auto& v : x) v = static_cast<Word>(dist(rng));
    const std::vector<double> model = model_output(x);
    const std::vector<Word> y = filtered(x);
    for (std::size_t n = 0; n < x.size(); ++n) {
      ASSERT_NEAR(y[n], model[n], 2.0) << "amplitude " << amplitude << " n " << n;
    }
  }
}

TEST(Preprocess, FullScaleSquareWaveSaturatesInsteadOfWrapping) {
  // Full-scale edges 31 samples apart (about 129 Hz) would drive the filter
  // about 15% beyond the word range: the output and the recursion must stick at
  // the limit instead of wrapping around.
  std::vector<Word> x(1600);
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = (n / 31) % 2 == 0 ? kWordMax : kWordMin;
  const std::vector<double> model = model_output(x);
  const std::vector<Word> y = filtered(x);
  int saturated = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    ASSERT_NEAR(y[n], model[n], 3.0) << "n " << n;
    saturated += (y[n] == kWordMax || y[n] == kWordMin) ? 1 : 0;
  }
  EXPECT_GT(saturated, 50);  // the case under test really occurs
}

TEST(Preprocess, PiecewiseFilteringContinuesAndResetRestarts) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  std::vector<Word> x(400);
  for (auto& v : x) v = static_cast<Word>(dist(rng));
  const std::vector<Word> whole = filtered(x);

  PreprocessState state;
  reset_preprocess(state);
  std::vector<Word> pieces = x;
  int pos = 0;
  for (const int len : {1, 0, 79, -5, 80, 3, 157, 80}) {
    preprocess_speech(state, pieces.data() + pos, len);
    pos += std::max(len, 0);
  }
  ASSERT_EQ(pos, 400);
  EXPECT_EQ(pieces, whole);

  reset_preprocess(state);
  std::vector<Word> again = x;
  preprocess_speech(state, again.data(), 400);
  EXPECT_EQ(again, whole);
}

// --- weighting factors ----------------------------------------------------------

struct Factors {
  Word gamma1[2];
  Word gamma2[2];
};

Factors adapt(WeightingState& state, const Word* rc, const std::array<Word, 10>& lsf0,
              const std::array<Word, 10>& lsf1) {
  Factors f{};
  std::array<Word, 10> a = lsf0;
  std::array<Word, 10> b = lsf1;
  adapt_weighting_factors(state, f.gamma1, f.gamma2, a.data(), b.data(), rc);
  return f;
}

std::array<Word, 10> evenly_spaced_lsf() {
  std::array<Word, 10> lsf{};
  for (std::size_t i = 0; i < 10; ++i) lsf[i] = static_cast<Word>(1000 + 1500 * i);
  return lsf;
}

TEST(Weighting, LogAreaRatioFollowsItsCurve) {
  // The log-area ratio kept for the next frame approximates the Q11 value of
  // log10((1 + r) / (1 - r)) (within 0.055) by four segments that join without
  // jumps, and is
  // odd in r; the -32768 coefficient is taken as 32767 and negated.
  const std::array<Word, 10> lsf = evenly_spaced_lsf();
  auto lar_of = [&](Word r) {
    WeightingState state;
    const Word rc[2] = {r, 0};
    adapt(state, rc, lsf, lsf);
    return state.previous_lar[0];
  };
  Word previous = lar_of(0);
  for (int r = 0; r <= 32767; r += 16) {
    const Word lar = lar_of(static_cast<Word>(r));
    const double k = r / 32768.0;
    if (k < 0.97) {
      EXPECT_NEAR(lar, 2048.0 * std::log10((1 + k) / (1 - k)), 110.0) << "r " << r;
    }
    EXPECT_GE(lar, previous) << "r " << r;
    EXPECT_LE(lar - previous, 30) << "r " << r;
    EXPECT_EQ(lar_of(static_cast<Word>(-r)), -lar) << "r " << r;
    previous = lar;
  }
  EXPECT_EQ(lar_of(kWordMin), -lar_of(kWordMax));
  EXPECT_EQ(lar_of(kWordMin), -4560);
}

TEST(Weighting, FlatSpectrumHysteresisUsesStrictThresholds) {
  // With rc = 0 the first subframe's ratios are half the stored previous ones,
  // so the previous values set L1, L2 of subframe 1 exactly. The second subframe
  // (ratios 0, 0) always ends flat.
  struct Case {
    Word flag_in;
    Word l1;
    Word l2;
    Word gamma1_sf1;
  };
  const Case cases[] = {
      {1, -3562, 1337, 30802},  // L1 not below -3562: stays flat
      {1, -3563, 1336, 30802},  // L2 not above 1336: stays flat
      {1, -3563, 1337, 32113},  // both beyond: tilted
      {0, -3116, 890, 32113},   // both at the exit thresholds: stays tilted
      {0, -3115, 890, 30802},   // L1 above -3116: flat again
      {0, -3116, 889, 30802},   // L2 below 890: flat again
  };
  const std::array<Word, 10> lsf = evenly_spaced_lsf();
  const Word rc[2] = {0, 0};
  for (const Case& c : cases) {
    WeightingState state;
    state.flat_spectrum_flag = c.flag_in;
    state.previous_lar = {static_cast<Word>(2 * c.l1), static_cast<Word>(2 * c.l2)};
    const Factors f = adapt(state, rc, lsf, lsf);
    EXPECT_EQ(f.gamma1[0], c.gamma1_sf1) << c.flag_in << " " << c.l1 << " " << c.l2;
    EXPECT_EQ(f.gamma1[1], 30802);
    EXPECT_EQ(f.gamma2[1], 19661);
    EXPECT_EQ(state.flat_spectrum_flag, 1);
    EXPECT_EQ(state.previous_lar[0], 0);
    EXPECT_EQ(state.previous_lar[1], 0);
  }
}

// LSFs whose doubled values have `gap` as their smallest neighbour distance, at
// the top pair. Odd gaps come from the saturating doubling of a top LSF of 16384.
std::array<Word, 10> lsf_with_top_gap(int gap) {
  std::array<Word, 10> lsf{};
  for (std::size_t i = 0; i < 8; ++i) lsf[i] = static_cast<Word>(1000 + 1400 * i);
  if (gap % 2 != 0) {
    lsf[9] = 16384;
    lsf[8] = static_cast<Word>((32767 - gap) / 2);
  } else {
    lsf[9] = 16000;
    lsf[8] = static_cast<Word>(16000 - gap / 2);
  }
  return lsf;
}

TEST(Weighting, TiltedSpectrumGamma2FromSmallestLsfDistance) {
  // rc = (-1, +1) gives ratios far beyond both thresholds: both subframes are
  // tilted and gamma2 of each follows its own LSF vector.
  struct Case {
    int gap;
    Word gamma2;
  };
  const Case cases[] = {{0, 22938},    {522, 22938},  {523, 22912},
                        {1044, 13120}, {1045, 13107}, {3000, 13107}};
  const Word rc[2] = {kWordMin, kWordMax};
  const std::array<Word, 10> reference = lsf_with_top_gap(523);
  for (const Case& c : cases) {
    WeightingState state;
    state.flat_spectrum_flag = 0;
    state.previous_lar = {-4560, 4560};
    const Factors f = adapt(state, rc, reference, lsf_with_top_gap(c.gap));
    EXPECT_EQ(f.gamma1[0], 32113);
    EXPECT_EQ(f.gamma2[0], 22912);
    EXPECT_EQ(f.gamma1[1], 32113);
    EXPECT_EQ(f.gamma2[1], c.gamma2) << "gap " << c.gap;
    EXPECT_EQ(state.flat_spectrum_flag, 0);
  }
}

TEST(Weighting, BackwardModeFactorsAreFixed) {
  Word gamma1[2];
  Word gamma2[2];
  set_backward_weighting_factors(gamma1, gamma2, 1);
  EXPECT_EQ(gamma1[0], 32112);
  EXPECT_EQ(gamma1[1], 32112);
  EXPECT_EQ(gamma2[0], 13107);
  EXPECT_EQ(gamma2[1], 13107);
  set_backward_weighting_factors(gamma1, gamma2, 0);
  EXPECT_EQ(gamma1[0], 29491);
  EXPECT_EQ(gamma1[1], 29491);
  EXPECT_EQ(gamma2[0], 13107);
  EXPECT_EQ(gamma2[1], 13107);
}

}  // namespace
}  // namespace lark
