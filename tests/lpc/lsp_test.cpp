#include "lpc/lsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <utility>
#include <vector>

namespace lark {
namespace {

constexpr double kPi = std::numbers::pi;
using Filter = std::array<Word, kLpOrder + 1>;
using Lsp = std::array<Word, kLpOrder>;

constexpr Lsp kInitialLspQ15 = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};

// An order-10 all-pole model with five resonances (centre and bandwidth in Hz),
// rounded to Q12.
Filter formant_filter(std::array<std::pair<double, double>, 5> resonances) {
  std::array<double, kLpOrder + 1> p{1.0};
  for (const auto& [f, b] : resonances) {
    const double r = std::exp(-kPi * b / 8000.0);
    const double c1 = -2.0 * r * std::cos(2.0 * kPi * f / 8000.0);
    const double c2 = r * r;
    for (std::size_t i = kLpOrder; i >= 1; --i) {
      p[i] += c1 * p[i - 1] + (i >= 2 ? c2 * p[i - 2] : 0.0);
    }
  }
  Filter a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<Word>(std::lround(4096.0 * p[i]));
  return a;
}

struct NamedFilter {
  const char* name;
  Filter a;
};

const std::vector<NamedFilter>& speech_filters() {
  static const std::vector<NamedFilter> filters = {
      {"open vowel",
       formant_filter({{{730, 60}, {1090, 80}, {2440, 120}, {3400, 200}, {3800, 300}}})},
      {"close front vowel",
       formant_filter({{{270, 50}, {2290, 100}, {3010, 150}, {3500, 250}, {1000, 400}}})},
      {"back rounded vowel",
       formant_filter({{{300, 40}, {870, 60}, {2240, 150}, {3300, 300}, {150, 500}}})},
      {"narrow formants",
       formant_filter({{{500, 15}, {1500, 20}, {2500, 25}, {3200, 30}, {3700, 40}}})},
      {"fricative",
       formant_filter({{{2500, 400}, {3600, 300}, {1200, 600}, {300, 800}, {3000, 500}}})},
  };
  return filters;
}

// f0 T5(x) + f1 T4(x) + .. + f4 T1(x) + f5 / 2 for coefficients f / one.
template <typename T>
double chebyshev_series(const T* f, double one, double x) {
  std::array<double, 6> t{1.0, x};
  for (std::size_t k = 2; k < t.size(); ++k) t[k] = 2.0 * x * t[k - 1] - t[k - 2];
  double y = f[5] / one / 2.0;
  for (std::size_t k = 0; k < 5; ++k) y += f[k] / one * t[5 - k];
  return y;
}

// The roots, in double precision, of the Chebyshev series of the sum and
// difference polynomials of a as they are formed in Q11 (each coefficient pair
// halved with truncation, as the Q12 words allow), as Q15 cosines in decreasing
// order. The truncation alone moves roots near cos = 1 by tens of units.
std::vector<double> reference_lsp(const Filter& a) {
  std::array<double, 6> p{1.0};
  std::array<double, 6> q{1.0};
  for (std::size_t i = 0; i < 5; ++i) {
    const int c = a[i + 1];
    const int d = a[kLpOrder - i];
    p[i + 1] = std::floor((c + d) / 2.0) / 2048.0 - p[i];
    q[i + 1] = std::floor((c - d) / 2.0) / 2048.0 + q[i];
  }
  std::vector<double> roots;
  for (const auto& f : {p, q}) {
    const auto y = [&](double x) { return chebyshev_series(f.data(), 1.0, x); };
    constexpr int kSteps = 20000;
    for (int n = 0; n < kSteps; ++n) {
      double hi = 1.0 - 2.0 * n / kSteps;
      double lo = 1.0 - 2.0 * (n + 1) / kSteps;
      if (y(lo) * y(hi) > 0.0) continue;
      for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        (y(lo) * y(mid) <= 0.0 ? hi : lo) = mid;
      }
      roots.push_back(32768.0 * 0.5 * (lo + hi));
    }
  }
  std::sort(roots.begin(), roots.end(), std::greater<>());
  return roots;
}

TEST(LspTables, FollowTheirRules) {
  // Truncation toward zero; the upper half mirrors the lower half.
  for (std::size_t j = 1; j <= 30; ++j) {
    EXPECT_EQ(
        lsp_search_grid[j],
        static_cast<Word>(std::trunc(32768.0 * std::cos(kPi * static_cast<double>(j) / 60.0))))
        << j;
  }
  for (std::size_t j = 0; j <= 60; ++j)
    EXPECT_EQ(lsp_search_grid[60 - j], -lsp_search_grid[j]) << j;
  EXPECT_EQ(lsp_search_grid[0], 32760);

  const auto cosine = [](std::size_t k) {
    return std::lround(32768.0 * std::cos(kPi * static_cast<double>(k) / 64.0));
  };
  EXPECT_EQ(lsp_cosine_table[0], 32767);
  for (std::size_t k = 1; k <= 64; ++k) EXPECT_EQ(lsp_cosine_table[k], cosine(k)) << k;
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(lsp_inverse_slope_table[k],
              std::lround(1048576.0 / static_cast<double>(cosine(k + 1) - cosine(k))))
        << k;
    const double step = std::cos(kPi * static_cast<double>(k + 1) / 64.0) -
                        std::cos(kPi * static_cast<double>(k) / 64.0);
    EXPECT_EQ(lsp_slope_table[k], std::lround(524288.0 * step)) << k;
  }
}

// Both evaluators against the Chebyshev series, for polynomials given in Q11 and,
// halved, in Q10.
TEST(ChebyshevEvaluation, BothFormatsMatchTheSeries) {
  const std::array<Word, 6> polynomials_q11[] = {
      {2048, -2048, 2048, -2048, 2048, -2048},
      {2048, -3000, 4000, -2500, 1500, -800},
      {2048, 1200, -600, 3300, -4100, 2600},
  };
  // Values beyond the Q11 range, which only the Q10 format holds.
  const std::array<Word, 6> polynomials_q10[] = {
      {1024, -9000, 20000, -26000, 21000, -12000},
  };
  const auto check = [&](ChebyshevEvaluator evaluate, const Word* f, double one) {
    for (int x = -32760; x <= 32760; x += 91) {
      const double expected = 16384.0 * chebyshev_series(f, one, x / 32768.0);
      if (std::abs(expected) > 32000.0) continue;  // the Q14 result saturates near 2
      EXPECT_NEAR(evaluate(static_cast<Word>(x), f), expected, 4.0) << "x = " << x;
    }
  };
  for (const auto& f : polynomials_q11) {
    std::array<Word, 6> half{};
    for (std::size_t i = 0; i < f.size(); ++i) half[i] = static_cast<Word>(f[i] / 2);
    check(evaluate_chebyshev_q11, f.data(), 2048.0);
    check(evaluate_chebyshev_q10, half.data(), 1024.0);
  }
  for (const auto& f : polynomials_q10) check(evaluate_chebyshev_q10, f.data(), 1024.0);
}

TEST(LpToLsp, TrivialFilterGivesEquallySpacedCosines) {
  const Filter a{4096};
  Lsp lsp{};
  lp_to_lsp(a.data(), lsp.data(), kInitialLspQ15.data());
  for (int k = 1; k <= kLpOrder; ++k) {
    EXPECT_NEAR(lsp[static_cast<std::size_t>(k - 1)], 32768.0 * std::cos(kPi * k / 11.0), 2.0) << k;
  }
}

TEST(LpToLsp, SpeechFiltersMatchTheExactLspsAndConvertBack) {
  for (const NamedFilter& f : speech_filters()) {
    SCOPED_TRACE(f.name);
    const std::vector<double> expected = reference_lsp(f.a);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kLpOrder));
    Lsp lsp{};
    lp_to_lsp(f.a.data(), lsp.data(), kInitialLspQ15.data());
    // Four bisections leave a 1/16 grid interval (about 20 units) to the linear
    // interpolation; where the polynomial bends within it, the root is off by ~10.
    for (std::size_t i = 0; i < lsp.size(); ++i) EXPECT_NEAR(lsp[i], expected[i], 12.0) << i;

    Filter back{};
    lsp_to_lp(lsp.data(), back.data());
    EXPECT_EQ(back[0], 4096);
    for (std::size_t i = 1; i < back.size(); ++i) EXPECT_NEAR(back[i], f.a[i], 6) << i;
  }
}

TEST(LspToLp, InitialLspVectorSurvivesTheRoundTrip) {
  Filter a{};
  lsp_to_lp(kInitialLspQ15.data(), a.data());
  Lsp lsp{};
  const Lsp unused{};
  lp_to_lsp(a.data(), lsp.data(), unused.data());
  for (std::size_t i = 0; i < lsp.size(); ++i) EXPECT_NEAR(lsp[i], kInitialLspQ15[i], 6) << i;
}

// Filters whose sum and difference polynomials do not interlace on the unit
// circle: the search finds fewer than ten roots and returns the previous LSPs. The
// first saturates the Q11 polynomials, so its search runs in Q10.
TEST(LpToLsp, MissingRootsFallBackToThePreviousLsps) {
  Filter extreme{4096, -32768};
  extreme[10] = -32768;
  const Filter zero_outside_circle{4096, -6144};
  const Filter reversed_vowel = [] {
    Filter a = formant_filter({{{730, 60}, {1090, 80}, {2440, 120}, {3400, 200}, {3800, 300}}});
    std::reverse(a.begin() + 1, a.end());
    return a;
  }();
  const Lsp previous = {31000, 29000, 24000, 18000, 9000, 1000, -7000, -14000, -22000, -30000};
  for (const Filter& a : {extreme, zero_outside_circle, reversed_vowel}) {
    Lsp lsp{};
    lp_to_lsp(a.data(), lsp.data(), previous.data());
    EXPECT_EQ(lsp, previous);
  }
}

// Every cosine word against the arc cosine. The conversions interpolate linearly
// within 64 equal frequency intervals, so their error grows toward 0 and pi where
// the arc cosine is steep: about 4 / sin(centre of the interval) Q13 units.
TEST(LspToLsf, EveryCosineMatchesTheArcCosine) {
  for (int x = kWordMin; x <= kWordMax; ++x) {
    const auto in = static_cast<Word>(x);
    Word lsf = 0;
    Word normalised = 0;
    Word back = 0;
    lsp_to_lsf(&in, &lsf, 1);
    lsp_to_normalised_lsf(&in, &normalised, 1);
    lsf_to_lsp(&lsf, &back, 1);
    const double w = std::acos(x / 32768.0);
    const double interval = std::min(std::floor(w / (kPi / 64.0)), 63.0);
    const double tolerance = 2.0 + 4.0 / std::sin((interval + 0.5) * kPi / 64.0);
    ASSERT_NEAR(lsf, 8192.0 * w, tolerance) << x;
    ASSERT_NEAR(normalised, 32768.0 * w / (2.0 * kPi), 0.64 * tolerance) << x;
    ASSERT_NEAR(back, x, 12.0) << x;
  }
}

// Whole vectors: the cosine-table search position carries over from one
// coefficient to the next, so the vector results must equal the one-by-one ones.
TEST(LspToLsf, VectorsConvertLikeTheirElements) {
  for (const NamedFilter& f : speech_filters()) {
    SCOPED_TRACE(f.name);
    Lsp lsp{};
    lp_to_lsp(f.a.data(), lsp.data(), kInitialLspQ15.data());
    Lsp lsf{};
    Lsp normalised{};
    Lsp back{};
    lsp_to_lsf(lsp.data(), lsf.data(), kLpOrder);
    lsp_to_normalised_lsf(lsp.data(), normalised.data(), kLpOrder);
    lsf_to_lsp(lsf.data(), back.data(), kLpOrder);
    for (std::size_t i = 0; i < lsp.size(); ++i) {
      Word one = 0;
      lsp_to_lsf(&lsp[i], &one, 1);
      EXPECT_EQ(lsf[i], one) << i;
      lsp_to_normalised_lsf(&lsp[i], &one, 1);
      EXPECT_EQ(normalised[i], one) << i;
      lsf_to_lsp(&lsf[i], &one, 1);
      EXPECT_EQ(back[i], one) << i;
    }
  }
}

TEST(LspToLsf, EdgeValues) {
  struct Case {
    const char* name;
    void (*convert)(const Word*, Word*, int);
    Word in;
    Word out;
  };
  const Case cases[] = {
      {"pi to the last interval, offset 0", lsf_to_lsp, 25736, -32729},
      {"zero frequency", lsf_to_lsp, 0, 32767},
      {"a zero cosine is a quarter of the sampling rate", lsp_to_normalised_lsf, 0, 8192},
      {"a zero cosine is pi / 2 radians", lsp_to_lsf, 0, 12868},
      {"the top cosine is frequency 0", lsp_to_lsf, 32767, 0},
      {"the top cosine normalised", lsp_to_normalised_lsf, 32767, 0},
  };
  for (const Case& c : cases) {
    Word out = 0;
    c.convert(&c.in, &out, 1);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(Interpolation, MidpointTruncatesEachHalf) {
  const Lsp even = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  const Lsp odd = {30001, 26001, 21001, 15001, 8001, 1, -7999, -14999, -20999, -25999};
  Lsp mid{};
  interpolate_lsp_midpoint(even.data(), even.data(), mid.data());
  EXPECT_EQ(mid, even);
  interpolate_lsp_midpoint(odd.data(), odd.data(), mid.data());
  EXPECT_EQ(mid, even);
}

TEST(Interpolation, SubframeFiltersComeFromTheMidpointAndTheCurrentLsps) {
  const Lsp previous = kInitialLspQ15;
  Lsp current{};
  lp_to_lsp(speech_filters()[0].a.data(), current.data(), previous.data());
  Lsp mid{};
  interpolate_lsp_midpoint(previous.data(), current.data(), mid.data());
  Filter mid_filter{};
  Filter current_filter{};
  lsp_to_lp(mid.data(), mid_filter.data());
  lsp_to_lp(current.data(), current_filter.data());

  std::array<Word, 2 * (kLpOrder + 1)> quantized{};
  interpolate_quantized_lp(previous.data(), current.data(), quantized.data());
  EXPECT_TRUE(std::equal(mid_filter.begin(), mid_filter.end(), quantized.begin()));
  EXPECT_TRUE(std::equal(current_filter.begin(), current_filter.end(), quantized.begin() + 11));

  Filter unquantized{};
  Lsp mid_lsf{};
  Lsp current_lsf{};
  interpolate_unquantized_lp(previous.data(), current.data(), mid_lsf.data(), current_lsf.data(),
                             unquantized.data());
  EXPECT_EQ(unquantized, mid_filter);
  Lsp expected{};
  lsp_to_normalised_lsf(mid.data(), expected.data(), kLpOrder);
  EXPECT_EQ(mid_lsf, expected);
  lsp_to_normalised_lsf(current.data(), expected.data(), kLpOrder);
  EXPECT_EQ(current_lsf, expected);
}

}  // namespace
}  // namespace lark
