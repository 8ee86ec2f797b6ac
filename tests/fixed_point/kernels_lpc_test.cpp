// The Levinson recursion's fast forms against its literal form, and the plain
// division against dpf_div, on correlations that reach each bound of the plain
// steps: coefficients too large for the plain update, prediction sums beyond the
// exact chain, unstable orders, non-normalised or negative low words.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fixed_point/kernels.h"
#include "support/kernel_forms.h"
#include "fixed_point/kernels_lpc_internal.h"

namespace lark::kernels {
namespace {

struct Correlations {
  std::array<Word, kMaxLevinsonOrder + 1> hi{};
  std::array<Word, kMaxLevinsonOrder + 1> lo{};
};

// Q31 correlations r[j] / r[0] * scale as words, lo from dpf_split.
Correlations from_values(const std::vector<double>& r, double scale = 0.999) {
  Correlations c;
  for (std::size_t j = 0; j < r.size(); ++j) {
    const double v = std::clamp(r[j] / r[0] * scale, -1.0, 1.0) * 2147483647.0;
    const DpfValue d = dpf_split(static_cast<Long>(std::llround(std::clamp(v, -2147483648.0, 2147483647.0))));
    c.hi[j] = d.hi;
    c.lo[j] = d.lo;
  }
  return c;
}

// The autocorrelation of a resonance of radius rho at angle w plus white noise
// of relative power noise: sharper resonances give larger coefficients.
Correlations resonance(double rho, double w, double noise, int m) {
  std::vector<double> r(static_cast<std::size_t>(m + 1));
  for (int j = 0; j <= m; ++j) r[static_cast<std::size_t>(j)] = std::pow(rho, j) * std::cos(w * j) + (j == 0 ? noise : 0);
  return from_values(r);
}

// The autocorrelation of white noise through p poles of radius rho at angle w
// and its conjugate (w = 0: a p-fold real pole): clustered poles give predictor
// coefficients far above 1, beyond the plain update's and the plain sum's bounds.
Correlations clustered_poles(int p, double rho, double w, int m) {
  std::vector<double> a = {1.0};  // the polynomial prod (1 - rho e^{+-jw} z^-1)
  const auto multiply = [&a](double c1, double c2) {
    std::vector<double> next(a.size() + 2, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i) {
      next[i] += a[i];
      next[i + 1] += c1 * a[i];
      next[i + 2] += c2 * a[i];
    }
    a = next;
  };
  for (int k = 0; k < p; ++k) multiply(-2 * rho * std::cos(w), rho * rho);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(20000, 0.0);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double v = noise(rng);
    for (std::size_t i = 1; i < a.size() && i <= n; ++i) v -= a[i] * x[n - i];
    x[n] = v;
  }
  std::vector<double> r(static_cast<std::size_t>(m + 1), 0.0);
  for (std::size_t j = 0; j < r.size(); ++j) {
    for (std::size_t n = 1000 + j; n < x.size(); ++n) r[j] += x[n] * x[n - j];
  }
  return from_values(r);
}

// The correlations (r[0] = 1) of the order-m filter with reflection coefficients
// k[0 .. m-1], the recursion run backwards: constant ones near 0.5 and beyond grow
// the coefficients through every bound of the plain steps.
Correlations from_reflections(const std::vector<double>& k) {
  std::vector<double> r = {1.0};
  std::vector<double> a;  // a[j - 1] = coefficient j
  double alpha = 1.0;
  for (std::size_t i = 1; i <= k.size(); ++i) {
    double ri = -k[i - 1] * alpha;
    for (std::size_t j = 1; j < i; ++j) ri -= r[j] * a[i - j - 1];
    r.push_back(ri);
    std::vector<double> next(i);
    for (std::size_t j = 0; j + 1 < i; ++j) next[j] = a[j] + k[i - 1] * a[i - 2 - j];
    next[i - 1] = k[i - 1];
    a = next;
    alpha *= 1 - k[i - 1] * k[i - 1];
  }
  return from_values(r, 1.0);
}

struct Solution {
  bool stable = false;
  std::array<Word, kMaxLevinsonOrder + 1> a{};
  std::array<Word, kMaxLevinsonOrder> rc{};
  Word energy = 0;
  Word flag = 0;
  bool operator==(const Solution&) const = default;
};

template <class Solve>
Solution solve(Solve s, Word flag_in) {
  Solution out;
  out.a.fill(77);  // an unstable solution leaves these
  out.energy = 77;
  overflow_flag = flag_in;
  out.stable = s(out);
  out.flag = overflow_flag;
  return out;
}

void expect_levinson_forms_equal(const char* what, int m, const Correlations& r) {
  for (const Word flag_in : {Word{0}, Word{1}}) {
    const Solution literal = solve(
        [&](Solution& s) { return levinson_chain(m, r.hi.data(), r.lo.data(), s.a.data(), s.rc.data(), s.energy); },
        flag_in);
    for (const KernelTable* table : available_kernels()) {
      const Solution fast = solve(
          [&](Solution& s) { return table->levinson(m, r.hi.data(), r.lo.data(), s.a.data(), s.rc.data(), s.energy); },
          flag_in);
      EXPECT_EQ(fast, literal) << what << ", order " << m << ", " << table->name << " form, flag in " << flag_in;
    }
  }
}

TEST(LevinsonKernel, ResonancesFromFlatToUnstable) {
  // Broad resonances keep every step plain; sharper ones grow coefficients past
  // the plain update's bound and the prediction sums past the exact chain, and
  // the sharpest turn unstable at some order.
  struct Case {
    const char* name;
    double rho;
    double w;
    double noise;
  };
  const Case cases[] = {
      {"flat", 0.0, 0.0, 0.0},          {"broad", 0.7, 0.5, 0.1},       {"moderate", 0.95, 0.3, 0.01},
      {"sharp", 0.995, 0.2, 1e-4},      {"very sharp", 0.9999, 0.05, 1e-7}, {"low, sharp", 0.999, 0.01, 1e-6},
      {"high, sharp", 0.999, 3.1, 1e-6}, {"alternating", -0.99, 0.0, 1e-3},
  };
  for (const Case& c : cases) {
    for (const int m : {2, 10, 30}) expect_levinson_forms_equal(c.name, m, resonance(c.rho, c.w, c.noise, m));
  }
  for (const int p : {2, 3, 4}) {
    for (const double rho : {0.55, 0.65, 0.75, 0.9, 0.97}) {
      for (const double w : {0.0, 0.3}) {
        for (const int m : {10, 30}) expect_levinson_forms_equal("clustered poles", m, clustered_poles(p, rho, w, m));
      }
    }
  }
}

TEST(LevinsonKernel, GrowingCoefficients) {
  // Constant reflection coefficients: from 0.4 on the coefficients pass 8 (the
  // plain update's bound) and their magnitudes 16 (the plain sum's) at some
  // order, and saturate further on; random ones stay moderate.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> any(-0.99, 0.99);
  for (const double k : {0.3, 0.4, 0.5, -0.5, 0.6, 0.7, -0.8, 0.9}) {
    expect_levinson_forms_equal("constant reflection coefficients", 30, from_reflections(std::vector<double>(30, k)));
  }
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<double> k(30);
    for (double& v : k) v = any(rng);
    expect_levinson_forms_equal("random reflection coefficients", 30, from_reflections(k));
  }
}

TEST(LevinsonKernel, ExtremeAndUnnormalisedCorrelations) {
  Correlations full;
  full.hi.fill(kWordMax);
  full.lo.fill(32767);
  Correlations alternating = full;
  for (std::size_t j = 1; j < alternating.hi.size(); j += 2) alternating.hi[j] = kWordMin;
  Correlations negative_lows = resonance(0.95, 0.3, 0.01, 30);
  for (std::size_t j = 1; j < negative_lows.lo.size(); j += 3) negative_lows.lo[j] = -1234;
  Correlations small_r0 = resonance(0.9, 0.4, 0.05, 30);
  small_r0.hi[0] = 16383;
  Correlations negative_r0 = small_r0;
  negative_r0.hi[0] = -20000;
  Correlations zero{};
  Correlations zero_lows = resonance(0.9, 0.4, 0.05, 30);  // as the comfort-noise filters pass them
  zero_lows.lo.fill(0);
  const std::pair<const char*, const Correlations*> cases[] = {
      {"full scale", &full},           {"alternating full scale", &alternating}, {"negative low words", &negative_lows},
      {"r_hi[0] just below 16384", &small_r0}, {"negative r[0]", &negative_r0},   {"all zero", &zero},
      {"zero low words", &zero_lows},
  };
  for (const auto& [name, r] : cases) {
    for (const int m : {2, 10, 30}) {
      clear_arith_fault();
      expect_levinson_forms_equal(name, m, *r);
    }
  }
  clear_arith_fault();
}

TEST(LevinsonKernel, RandomCorrelationsOfRandomSignals) {
  // Autocorrelations of short random AR signals, as speech analysis sees them.
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> x(160);
    const double a1 = 1.9 * std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    const double a2 = -std::uniform_real_distribution<double>(0.5, 0.999)(rng);
    for (std::size_t n = 0; n < x.size(); ++n) {
      x[n] = noise(rng) + (n > 0 ? a1 * x[n - 1] : 0) + (n > 1 ? a2 * x[n - 2] : 0);
    }
    std::vector<double> r(kMaxLevinsonOrder + 1);
    for (std::size_t j = 0; j < r.size(); ++j) {
      for (std::size_t n = j; n < x.size(); ++n) r[j] += x[n] * x[n - j];
    }
    expect_levinson_forms_equal("random AR(2)", 2 + trial % (kMaxLevinsonOrder - 1), from_values(r));
  }
}

TEST(DivisionKernel, PlainQuotientEqualsTheRestoringLoop) {
  // Every numerator below the smallest and the largest denominators, and a
  // sweep over both elsewhere, from either flag.
  const auto expect_equal = [](Word num, Word den) {
    for (const Word flag_in : {Word{0}, Word{1}}) {
      overflow_flag = flag_in;
      const Word literal = div16_chain(num, den);
      const Word literal_flag = overflow_flag;
      overflow_flag = flag_in;
      ASSERT_EQ(div16_plain(num, den), literal) << num << " / " << den;
      ASSERT_EQ(overflow_flag, literal_flag) << num << " / " << den;
    }
  };
  for (const Word den : {Word{2}, Word{3}, Word{16384}, Word{32766}, kWordMax}) {
    for (Word num = 1; num < den; ++num) expect_equal(num, den);
  }
  for (std::int32_t den = 2; den <= kWordMax; den += 97) {
    for (std::int32_t num = 1; num < den; num += 13) expect_equal(static_cast<Word>(num), static_cast<Word>(den));
  }
}

TEST(LevinsonKernel, PlainDivisionAtTheEdgesOfItsDomain) {
  struct Case {
    Long num;
    Word den_hi;
    Word den_lo;
  };
  const Case cases[] = {
      {0, 16384, 0},                 {1, 16384, 0},           {1073741823, 16384, 0},     {1073741824, 16384, 0},
      {2147483647, 16384, 0},        {2147483647, 32767, 32767}, {2147483646, 32767, 32767}, {1073741824, 32767, 32767},
      {536870911, 16384, 1},         {536870912, 16384, 1},   {1234567, 20000, 12345},    {2147352576, 32767, 0},
      // Outside the domain: the operators run (and record their faults).
      {5, 16383, 0},                 {5, 0, 0},               {5, -16384, 0},             {5, 16384, -1},
      {-5, 16384, 0},                {kLongMin, 32767, 0},
  };
  for (const Case& c : cases) {
    for (const Word flag_in : {Word{0}, Word{1}}) {
      clear_arith_fault();
      overflow_flag = flag_in;
      const Long expected = dpf_div(c.num, c.den_hi, c.den_lo);
      const Word expected_flag = overflow_flag;
      const ArithFault expected_fault = arith_fault;
      clear_arith_fault();
      overflow_flag = flag_in;
      EXPECT_EQ(plain::dpf_div(c.num, c.den_hi, c.den_lo), expected) << c.num << " / " << c.den_hi << ", " << c.den_lo;
      EXPECT_EQ(overflow_flag, expected_flag) << c.num << " / " << c.den_hi << ", " << c.den_lo;
      EXPECT_EQ(arith_fault.kind, expected_fault.kind) << c.num << " / " << c.den_hi << ", " << c.den_lo;
    }
  }
  clear_arith_fault();
}

TEST(WindowKernel, FullScaleSignalsUnderEveryWindowWord) {
  // Windows with and without -32768 (the one word whose square saturates), in
  // place and not, at lengths around whole vectors.
  using Block = std::array<Word, 240>;
  Block x{};
  Block w{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = i % 3 == 0 ? kWordMin : i % 3 == 1 ? kWordMax : static_cast<Word>(i * 997);
    w[i] = i % 2 == 0 ? kWordMax : static_cast<Word>(i * 131);
  }
  Block with_min = w;
  with_min[200] = kWordMin;
  for (const Block* window : {&w, &with_min}) {
    for (const bool rounded : {false, true}) {
      for (const int n : {0, 1, 15, 16, 145, 240}) {
        expect_all_forms_equal<Block>(
            "window", [&](const KernelTable& t) { Block y = x; t.window(y.data(), window->data(), y.data(), n, rounded); return y; },
            [&] { Block y = x; window_chain(y.data(), window->data(), y.data(), n, rounded); return y; });
      }
    }
  }
}

TEST(LaggedDotsFromKernel, SegmentsAtTheEnergyBound) {
  // Constant segments of amplitude v over n + 31 words: the lags' chains are
  // exact up to |start| + 2 n v^2 <= kLongMax, just within or beyond it, from
  // zero and from starts near both ends of the range; then mixed-sign and random
  // words.
  struct Case {
    const char* name;
    int n;
    Word v;
    Long start;
  };
  const Case cases[] = {
      {"80, just within", 80, 3663, 0},           {"80, just beyond", 80, 3664, 0},
      {"35, within from a start", 35, 5000, 2147483647 - 2 * 35 * 5000 * 5000},
      {"35, beyond from a start", 35, 5000, 2147483647 - 2 * 35 * 5000 * 5000 + 1},
      {"35, negative start", 35, -5000, -2147483647 + 2 * 35 * 5000 * 5000},
      {"80, full scale", 80, kWordMin, 0},        {"1, full scale", 1, kWordMin, 5},
  };
  using Lags = std::array<Long, kMaxLags>;
  for (const Case& c : cases) {
    std::vector<Word> a(static_cast<std::size_t>(c.n + kMaxLags), c.v);
    for (std::size_t j = 0; j < a.size(); j += 7) a[j] = static_cast<Word>(-a[j]);
    for (const int lags : {1, 8, 31, 32}) {
      Lags start{};
      start.fill(c.start);
      start[0] = 0;
      expect_all_forms_equal<Lags>(
          c.name,
          [&](const KernelTable& t) { Lags out{}; t.lagged_dots_from(a.data() + kMaxLags, c.n, lags, start.data(), out.data()); return out; },
          [&] { Lags out{}; lagged_dots_from_chain(a.data() + kMaxLags, c.n, lags, start.data(), out.data()); return out; });
    }
  }
  std::mt19937 rng(9);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<Word> a(80 + kMaxLags);
    const auto scale = static_cast<std::uint32_t>(1 + rng() % 32768);
    for (Word& v : a) v = static_cast<Word>(static_cast<std::int32_t>(rng() % (2 * scale)) - static_cast<std::int32_t>(scale));
    Lags start{};
    for (Long& s : start) s = static_cast<Long>(rng());
    const int n = 1 + trial % 80;
    expect_all_forms_equal<Lags>(
        "random",
        [&](const KernelTable& t) { Lags out{}; t.lagged_dots_from(a.data() + kMaxLags, n, 31, start.data(), out.data()); return out; },
        [&] { Lags out{}; lagged_dots_from_chain(a.data() + kMaxLags, n, 31, start.data(), out.data()); return out; });
  }
}

TEST(ConditionCorrelationsKernel, ExtremeCorrelationsAndWindows) {
  // Correlations at both ends of the long range (the added 1 and the shift then
  // saturate), zero and small ones; the backward window's shape, its negation,
  // and windows with a hi word -32768 or a negative lo word (operators only).
  struct Out {
    std::array<Long, 31> r{};
    std::array<Word, 31> hi{};
    std::array<Word, 31> lo{};
    bool operator==(const Out&) const = default;
  };
  std::array<DpfValue, 30> gentle{};
  for (std::size_t i = 0; i < gentle.size(); ++i) {
    gentle[i] = {static_cast<Word>(32767 - 8 * i), static_cast<Word>(1000 * i)};
  }
  std::array<DpfValue, 30> min_hi = gentle;
  min_hi[7].hi = kWordMin;
  std::array<DpfValue, 30> negative_lo = gentle;
  negative_lo[29].lo = -5;
  std::array<DpfValue, 30> negative = gentle;
  for (DpfValue& w : negative) w.hi = static_cast<Word>(-w.hi);
  const std::array<Long, 6> values = {kLongMax, kLongMin, 0, -1, 1 << 20, kLongMax - 3};
  for (const auto* window : {&gentle, &min_hi, &negative_lo, &negative}) {
    for (const Long r0 : values) {
      Out in;
      for (std::size_t i = 0; i < in.r.size(); ++i) {
        in.r[i] = i == 0 ? r0 : values[i % values.size()] / static_cast<Long>(1 + i % 3);
      }
      for (const int m : {1, 10, 30}) {
        expect_all_forms_equal<Out>(
            "condition correlations",
            [&](const KernelTable& t) {
              Out o = in;
              t.condition_correlations(o.r.data(), window->data(), m, o.hi.data(), o.lo.data());
              return o;
            },
            [&] {
              Out o = in;
              condition_correlations_chain(o.r.data(), window->data(), m, o.hi.data(), o.lo.data());
              return o;
            });
      }
    }
  }
}

TEST(AutocorrelationKernel, SignalsUpToTheEnergyBound) {
  // Constant, alternating and random signals scaled to just within the energy
  // bound the caller shows, at lengths around whole vectors.
  using Lags = std::array<Long, kMaxAutocorrelationLags>;
  std::mt19937 rng(21);
  for (const int n : {17, 31, 32, 100, 240, 256}) {
    const auto largest = static_cast<Word>(std::sqrt(static_cast<double>(kExactChainLimit) / n));
    std::vector<Word> constant(static_cast<std::size_t>(n), largest);
    std::vector<Word> alternating = constant;
    for (std::size_t j = 1; j < alternating.size(); j += 2) alternating[j] = static_cast<Word>(-largest);
    std::vector<Word> random(static_cast<std::size_t>(n));
    const auto span = static_cast<std::uint32_t>(2 * largest + 1);
    for (Word& v : random) v = static_cast<Word>(static_cast<std::int32_t>(rng() % span) - largest);
    for (const auto* y : {&constant, &alternating, &random}) {
      for (const int lags : {1, 8, 12, 16}) {
        expect_all_forms_equal<Lags>(
            "autocorrelation",
            [&](const KernelTable& t) { Lags out{}; t.autocorrelation_bounded(y->data(), n, lags, out.data()); return out; },
            [&] { Lags out{}; autocorrelation_chain(y->data(), n, lags, out.data()); return out; });
      }
    }
  }
}

}  // namespace
}  // namespace lark::kernels
