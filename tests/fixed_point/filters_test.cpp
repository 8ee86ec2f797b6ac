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

using Words = std::vector<Word>;

Words random_words(std::mt19937& rng, int n, int amplitude) {
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  Words v(static_cast<std::size_t>(n));
  for (Word& w : v) w = static_cast<Word>(d(rng));
  return v;
}

// A minimum-phase order-m filter in Q12, built from reflection coefficients of
// magnitude below 0.5 (small enough that every coefficient fits a Q12 word).
Words stable_lpc(std::mt19937& rng, int m) {
  std::uniform_real_distribution<double> k(-0.5, 0.5);
  std::vector<double> a(static_cast<std::size_t>(m + 1), 0.0);
  a[0] = 1.0;
  for (int i = 1; i <= m; ++i) {
    const double ki = k(rng);
    std::vector<double> prev = a;
    for (int j = 1; j < i; ++j) {
      a[static_cast<std::size_t>(j)] += ki * prev[static_cast<std::size_t>(i - j)];
    }
    a[static_cast<std::size_t>(i)] = ki;
  }
  Words q(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    q[i] = static_cast<Word>(std::clamp(std::lround(a[i] * 4096.0), -32768L, 32767L));
  }
  return q;
}

// One call gives the output and final memory of the same block filtered in pieces
// with update on; this holds for blocks shorter than the order and for blocks
// longer than the working buffer too.
TEST(Filters, SynthesisCarriesMemoryAcrossCalls) {
  struct Case {
    int m, n, piece;
  };
  std::mt19937 rng(3);
  for (const Case& c : {Case{10, 40, 20}, Case{10, 40, 1}, Case{30, 40, 13}, Case{10, 6, 2},
                        Case{30, 200, 40}}) {
    const Words a = stable_lpc(rng, c.m);
    const Words x = random_words(rng, c.n, 3000);
    const Words start = random_words(rng, c.m, 3000);

    Words one_call(x.size());
    Words one_call_memory = start;
    synthesis_filter(c.m, a.data(), x.data(), one_call.data(), c.n, one_call_memory.data(), true);

    Words pieces(x.size());
    Words memory = start;
    for (int k = 0; k < c.n; k += c.piece) {
      const int len = std::min(c.piece, c.n - k);
      synthesis_filter(c.m, a.data(), x.data() + k, pieces.data() + k, len, memory.data(), true);
    }
    EXPECT_EQ(one_call, pieces) << "m=" << c.m << " n=" << c.n << " piece=" << c.piece;
    EXPECT_EQ(one_call_memory, memory) << "m=" << c.m << " n=" << c.n << " piece=" << c.piece;
    if (c.n >= c.m) {
      // The memory holds the last m outputs, oldest first.
      EXPECT_TRUE(std::equal(memory.begin(), memory.end(), one_call.end() - c.m));
    }
  }
}

// Without update the memory is untouched, so a trial block can be filtered again
// with the same result; and the output may overwrite the input.
TEST(Filters, SynthesisTrialsRepeatAndMayFilterInPlace) {
  std::mt19937 rng(4);
  for (const int m : {10, 30}) {
    const Words a = stable_lpc(rng, m);
    const Words x = random_words(rng, 40, 3000);
    const Words start = random_words(rng, m, 3000);
    Words memory = start;
    Words y1(40), y2(40);
    synthesis_filter(m, a.data(), x.data(), y1.data(), 40, memory.data(), false);
    EXPECT_EQ(memory, start);
    synthesis_filter(m, a.data(), x.data(), y2.data(), 40, memory.data(), false);
    EXPECT_EQ(y2, y1);

    Words in_place = x;
    synthesis_filter(m, a.data(), in_place.data(), in_place.data(), 40, memory.data(), true);
    EXPECT_EQ(in_place, y1) << "m=" << m;
  }
}

// residual_filter followed by synthesis_filter with the same history returns the
// input. With y[k-i] = x[k-i] the synthesis rounds x[k] + round(T) - T, which is x[k]
// unless the prediction T = sum a[i] x[k-i] / 4096 lies exactly on a half; from
// such a sample on the two may part, so the comparison stops there.
TEST(Filters, SynthesisInvertsResidual) {
  std::mt19937 rng(5);
  int exact_trials = 0;
  constexpr int kTrials = 200;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int m = trial % 2 == 0 ? 10 : 30;
    const Words a = stable_lpc(rng, m);
    const Words signal = random_words(rng, m + 40, 1000);  // history, then the block
    const Word* x = signal.data() + m;

    Words e(40);
    residual_filter(m, a.data(), x, e.data(), 40);
    Words memory(signal.begin(), signal.begin() + m);
    Words y(40);
    synthesis_filter(m, a.data(), e.data(), y.data(), 40, memory.data(), true);

    bool exact = true;
    for (int k = 0; k < 40; ++k) {
      if (y[static_cast<std::size_t>(k)] == x[k]) continue;
      std::int64_t t = 0;
      for (int i = 1; i <= m; ++i) t += std::int64_t{a[static_cast<std::size_t>(i)]} * x[k - i];
      ASSERT_EQ(((t % 4096) + 4096) % 4096, 2048) << "trial " << trial << " sample " << k;
      exact = false;
      break;
    }
    if (exact) ++exact_trials;
  }
  // Halves are rare: nearly every block must come back whole.
  EXPECT_GT(exact_trials, kTrials * 9 / 10);
}

// The filter only ever raises the overflow flag; callers clear it before and test
// it after.
TEST(Filters, SynthesisNeverClearsTheFlag) {
  std::array<Word, 11> a{4096};
  a[1] = -8000;  // a loud, unstable resonance
  std::array<Word, 10> memory{};
  std::array<Word, 40> x{}, y{};
  x.fill(20);
  overflow_flag = 1;
  synthesis_filter(10, a.data(), x.data(), y.data(), 5, memory.data(), false);
  EXPECT_EQ(overflow_flag, 1);
  overflow_flag = 0;
  synthesis_filter(10, a.data(), x.data(), y.data(), 40, memory.data(), false);
  EXPECT_EQ(overflow_flag, 1);
}

// Convolution against an exact integer model (no saturation for these amplitudes):
// y[k] = floor(sum x[i] h[k-i] / 4096). A pulse of 4096 returns h; a pulse of 1
// returns h >> 12, rounded toward minus infinity.
TEST(Filters, ConvolutionTruncatesTheExactSum) {
  std::mt19937 rng(6);
  const Words h = random_words(rng, 40, 8000);
  Words pulse(40, 0), y(40);

  pulse[0] = 4096;
  convolve_block(pulse.data(), h.data(), y.data(), 40);
  EXPECT_EQ(y, h);

  pulse[0] = 1;
  convolve_block(pulse.data(), h.data(), y.data(), 40);
  for (std::size_t k = 0; k < 40; ++k) {
    EXPECT_EQ(y[k], static_cast<Word>(std::floor(h[k] / 4096.0))) << k;
  }

  const Words x = random_words(rng, 40, 2000);
  convolve_block(x.data(), h.data(), y.data(), 40);
  for (int k = 0; k < 40; ++k) {
    std::int64_t s = 0;
    for (int i = 0; i <= k; ++i) {
      s += std::int64_t{x[static_cast<std::size_t>(i)]} * h[static_cast<std::size_t>(k - i)];
    }
    const auto want = static_cast<Word>(std::floor(static_cast<double>(s) / 4096.0));
    EXPECT_EQ(y[static_cast<std::size_t>(k)], want) << k;
  }
}

// With gamma one half the running power stays exact: ap[i] = floor(a[i] / 2^i + 1/2).
TEST(Filters, WeightingByOneHalfHalvesPerOrder) {
  std::mt19937 rng(7);
  Words a = random_words(rng, 11, 32767);
  a[0] = 4096;
  Words ap(11);
  weight_lpc(a.data(), 16384, 10, ap.data());
  EXPECT_EQ(ap[0], 4096);
  for (int i = 1; i <= 10; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    EXPECT_EQ(ap[ui], static_cast<Word>(std::floor(a[ui] / std::exp2(i) + 0.5))) << i;
  }
  // In place gives the same.
  weight_lpc(a.data(), 16384, 10, a.data());
  EXPECT_EQ(a, ap);
}

TEST(Filters, RandomSequenceIsTheLinearCongruence) {
  Word seed = 0;
  for (const Word want : {Word{13849}, Word{-26722}, Word{22687}, Word{-7700}}) {
    EXPECT_EQ(next_random(seed), want);
    EXPECT_EQ(seed, want);
  }
  for (const Word start : {Word{-32768}, Word{-1}, Word{1}, Word{12345}, Word{32767}}) {
    seed = start;
    std::int64_t model = start;
    for (int i = 0; i < 70000; ++i) {
      model = (31821 * model + 13849) % 65536;
      if (model < 0) model += 65536;
      const Word want = static_cast<Word>(model >= 32768 ? model - 65536 : model);
      ASSERT_EQ(next_random(seed), want) << "from " << start << ", step " << i;
    }
  }
}

TEST(Filters, VectorHelpersIgnoreEmptyCounts) {
  Words v = {1, 2, 3};
  const Words w = {7, 8, 9};
  for (const int n : {0, -1}) {
    copy_vec(w.data(), v.data(), n);
    zero_vec(v.data(), n);
  }
  EXPECT_EQ(v, (Words{1, 2, 3}));
  copy_vec(w.data(), v.data(), 2);
  EXPECT_EQ(v, (Words{7, 8, 3}));
  zero_vec(v.data(), 3);
  EXPECT_EQ(v, (Words{0, 0, 0}));
}

}  // namespace
}  // namespace lark
