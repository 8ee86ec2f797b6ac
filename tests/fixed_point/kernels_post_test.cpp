// The postfilter's delay-search kernels: every fast form this CPU runs against
// the literal form, at the edges of the plain forms' bounds (the last input
// they take, the first they leave to the operators) and through saturation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "fixed_point/kernels.h"
#include "fixed_point/kernels_internal.h"

namespace lark::kernels {
namespace {

// The postfilter's 4-tap interpolation, phases 1/8 .. 7/8.
constexpr Word kTaps[kCandidatePhases][4] = {{-188, 2873, 31650, -1597},  {-484, 7041, 28469, -2147},
                                             {-933, 12266, 23705, -1992}, {-1492, 18050, 18050, -1492},
                                             {-1992, 23705, 12266, -933}, {-2147, 28469, 7041, -484},
                                             {-1597, 31650, 2873, -188}};

struct Candidates {
  Word y[kCandidatePhases][kCandidateLength];
  Long energy_a[kCandidatePhases];
  Long energy_b[kCandidatePhases];
  Word flag;
};

// Every table's fractional candidates equal the literal form's, from either flag.
void expect_candidates_agree(const std::vector<Word>& signal, const Word (*taps)[4], const char* what) {
  const Word* x = signal.data() + 3;
  for (const Word flag_in : {Word{0}, Word{1}}) {
    Candidates literal{};
    overflow_flag = flag_in;
    fractional_candidates_chain(x, taps, literal.y, literal.energy_a, literal.energy_b);
    literal.flag = overflow_flag;
    for (const KernelTable* table : available_kernels()) {
      Candidates fast{};
      overflow_flag = flag_in;
      table->fractional_candidates(x, taps, fast.y, fast.energy_a, fast.energy_b);
      fast.flag = overflow_flag;
      SCOPED_TRACE(testing::Message() << what << ", " << table->name << " form, flag in " << flag_in);
      for (int j = 0; j < kCandidatePhases; ++j) {
        for (int n = 0; n < kCandidateLength; ++n) ASSERT_EQ(fast.y[j][n], literal.y[j][n]) << "phase " << j << " n " << n;
        EXPECT_EQ(fast.energy_a[j], literal.energy_a[j]) << "phase " << j;
        EXPECT_EQ(fast.energy_b[j], literal.energy_b[j]) << "phase " << j;
      }
      EXPECT_EQ(fast.flag, literal.flag);
    }
  }
}

// x[-3..40] of magnitude `level`, each word with the sign its heaviest tap
// weighs it by in the output it leads to, so that every output nears +-T level.
std::vector<Word> tap_aligned(Word level, const Word (*taps)[4], int phase) {
  std::vector<Word> v(kCandidateLength + 3);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Word t = taps[phase][i % 4];
    v[i] = t < 0 ? static_cast<Word>(-level) : level;
  }
  return v;
}

TEST(PostfilterKernels, FractionalCandidatesAtTheirBound) {
  const std::int64_t tap_sum = largest_tap_sum(kTaps);
  // The largest signal level the plain forms take with these taps, and one above.
  Word edge = 1;
  while (fractional_candidates_fit(tap_sum, edge + 1)) ++edge;
  ASSERT_GE(edge, 4096) << "the postfilter's scaled residual (|s| <= 4096) must stay on the plain path";
  for (const Word level : {edge, static_cast<Word>(edge + 1), Word{4096}, kWordMax, kWordMin}) {
    for (int phase : {0, 3, 6}) expect_candidates_agree(tap_aligned(level, kTaps, phase), kTaps, "tap-aligned");
  }
  // Taps whose sums saturate the chains and the rounding: full-scale words of
  // alternating sign.
  constexpr Word kLoud[kCandidatePhases][4] = {{kWordMax, kWordMin, kWordMax, kWordMin}, {kWordMin, kWordMin, kWordMin, kWordMin},
                                               {kWordMax, kWordMax, 0, 0},              {16384, 16384, 0, 0},
                                               {kWordMax, 0, 0, 0},                     {0, 0, 0, kWordMin},
                                               {1, -1, 1, -1}};
  std::vector<Word> alternating(kCandidateLength + 3);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 == 0 ? kWordMin : kWordMax;
  expect_candidates_agree(alternating, kLoud, "full scale, saturating taps");
  expect_candidates_agree(alternating, kTaps, "full scale");
}

TEST(PostfilterKernels, FractionalCandidatesOnRandomResiduals) {
  std::mt19937 rng(12);
  for (const int level : {1, 100, 4096, 6000, 32767}) {
    std::uniform_int_distribution<int> word(-level, level);
    std::vector<Word> v(kCandidateLength + 3);
    for (int trial = 0; trial < 20; ++trial) {
      for (Word& w : v) w = static_cast<Word>(word(rng));
      expect_candidates_agree(v, kTaps, "random");
    }
  }
}

struct Rows {
  std::array<Long, kMaxDotRows> out{};
  Word flag = 0;
  bool operator==(const Rows&) const = default;
};

void expect_rows_agree(const Word* a, const Word* rows, int stride, int count, int n, const char* what) {
  for (const Word flag_in : {Word{0}, Word{1}}) {
    Rows literal;
    overflow_flag = flag_in;
    dot_rows_chain(a, rows, stride, count, n, literal.out.data());
    literal.flag = overflow_flag;
    for (const KernelTable* table : available_kernels()) {
      Rows fast;
      overflow_flag = flag_in;
      table->dot_rows(a, rows, stride, count, n, fast.out.data());
      fast.flag = overflow_flag;
      EXPECT_EQ(fast, literal) << what << ", " << table->name << " form, flag in " << flag_in << ", stride " << stride
                               << ", n " << n;
    }
  }
}

TEST(PostfilterKernels, DotRowsAtTheBoundAndWithSaturatingRowsBetween) {
  // 40 products of a * b reach the exact-chain bound 2^30 - 1 at a b = 26843545.
  constexpr Word kA = 5181;
  constexpr Word kAtBound = 5181;    // 40 * 5181^2 = 1073712440, within the bound
  constexpr Word kAboveBound = 5182;  // 40 * 5181 * 5182 = 1073919680, beyond it
  std::vector<Word> a(80, kA);
  // Rows of stride 41 (the postfilter's candidates): exact, beyond the bound but
  // exact after all, saturating (full scale), exact again, so that the flag must
  // come from the saturating row and stay.
  std::vector<Word> rows(8 * 41 + 80, 0);
  auto fill = [&](int r, Word v) {
    for (int i = 0; i < 41; ++i) rows[static_cast<std::size_t>(41 * r + i)] = v;
  };
  fill(0, kAtBound);
  fill(1, kAboveBound);
  fill(2, kWordMax);
  fill(3, static_cast<Word>(-kAtBound));
  fill(4, 0);
  for (int i = 0; i < 41; ++i) rows[static_cast<std::size_t>(41 * 5 + i)] = i % 2 == 0 ? kWordMin : kWordMax;
  fill(6, 1);
  fill(7, -4096);
  for (const int n : {40, 39, 16, 1}) {
    expect_rows_agree(a.data(), rows.data(), 41, 8, n, "stride 41");
    expect_rows_agree(a.data(), rows.data() + 1, 41, 7, n, "stride 41, offset 1");
  }
  // Backwards rows, the integer delays: a full-scale past behind a quiet present.
  std::vector<Word> s(200);
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> word(kWordMin, kWordMax);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = i < 150 ? static_cast<Word>(word(rng)) : Word{4096};
  std::vector<Word> minus(s.size(), kWordMin);
  for (const auto* v : {&s, &minus}) {
    const Word* now = v->data() + 150;
    expect_rows_agree(now, now - 20, -1, 3, 40, "stride -1");
    expect_rows_agree(now, now - 141, -1, 3, 40, "stride -1, long delay");
  }
}

struct ChoiceCase {
  const char* what;
  Long corr_value;    // every correlation, or the scale of random ones
  Long energy_value;  // every energy, or the scale of random ones
  bool random;
  Word corr_shift;
  Word peak_shift;
  DelayChoice start;
  Long last_energy = 0;  // if not 0, the energy of the last candidate
};

TEST(PostfilterKernels, ChooseFractionalAgreesThroughWrapsTiesAndSaturation) {
  const ChoiceCase cases[] = {
      // Speech-like: random correlations and energies, the shifts the search picks.
      {"random", 1 << 24, 1 << 25, true, 9, 9, {1000, {15, 16960}, 20000, 1, 0}},
      {"random, small shifts", 1 << 20, 1 << 20, true, 1, 0, {10, {0, 100}, 300, 1, 0}},
      // Correlations whose shifted words wrap: 32768 reads as -32768 (its square
      // saturates mul32), 65535 as -1; energies wrapping to negative words.
      {"wrapping to -32768", 32768 << 4, 32768 << 4, false, 4, 4, {1, {0, 1}, 1, 1, 0}},
      {"wrapping to -1", 65535 << 2, 50000 << 2, false, 2, 2, {1, {0, 1}, 1, 1, 0}},
      // Equal candidates: only the first one that beats the start counts.
      {"ties", 3000 << 9, 6000 << 9, false, 9, 9, {3000, {274, 21248}, 6000, 1, 0}},
      // Candidates equal to the best until the last, whose energy reads as -32768:
      // the comparison's difference leaves the long range (the flag ends set).
      {"saturating difference", 32767, 32767, false, 0, 0, {32767, {32766, 1}, 32767, 1, 0}, 32768},
      // Shifts and starts outside the plain form's domain run the chain.
      {"shift 31", 1 << 30, 1 << 30, true, 31, 31, {5, {0, 25}, 5, 1, 0}},
      {"negative shift", 1 << 10, 1 << 10, true, -1, 3, {5, {0, 25}, 5, 1, 0}},
      {"negative split", 1 << 20, 1 << 20, true, 4, 4, {5, {-1, 25}, 5, 1, 0}},
  };
  std::mt19937 rng(9);
  for (const ChoiceCase& c : cases) {
    for (int trial = 0; trial < (c.random ? 50 : 1); ++trial) {
      Long corr[2][kCandidatePhases];
      Long energy_a[kCandidatePhases];
      Long energy_b[kCandidatePhases];
      std::uniform_int_distribution<Long> corr_dist(-c.corr_value, c.corr_value);
      std::uniform_int_distribution<Long> energy_dist(0, c.energy_value);
      for (int j = 0; j < kCandidatePhases; ++j) {
        corr[0][j] = c.random ? corr_dist(rng) : c.corr_value;
        corr[1][j] = c.random ? corr_dist(rng) : c.corr_value;
        energy_a[j] = c.random ? energy_dist(rng) : c.energy_value;
        energy_b[j] = c.random ? energy_dist(rng) : c.energy_value;
      }
      if (c.last_energy != 0) energy_b[kCandidatePhases - 1] = c.last_energy;
      for (const Word flag_in : {Word{0}, Word{1}}) {
        DelayChoice literal = c.start;
        overflow_flag = flag_in;
        choose_fractional_chain(corr, energy_a, energy_b, c.corr_shift, c.peak_shift, literal);
        const Word literal_flag = overflow_flag;
        if (c.last_energy != 0) {
          EXPECT_EQ(literal_flag, 1) << c.what;
        }
        for (const KernelTable* table : available_kernels()) {
          DelayChoice fast = c.start;
          overflow_flag = flag_in;
          table->choose_fractional(corr, energy_a, energy_b, c.corr_shift, c.peak_shift, fast);
          EXPECT_TRUE(fast == literal) << c.what << ", " << table->name << " form, trial " << trial;
          EXPECT_EQ(overflow_flag, literal_flag) << c.what << ", " << table->name << " form, trial " << trial;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lark::kernels
