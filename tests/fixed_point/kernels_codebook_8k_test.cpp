// The 8.0 kbit/s codebook and gain kernels: every fast form this CPU runs against the
// literal operator form, at the edges of the plain forms' bounds (the largest
// energies they admit and the first they do not), at full scale and outside the
// search's domain. The kernel fuzz target covers the rest of the input space.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "excitation/gain.h"
#include "fixed_point/kernels.h"

namespace lark::kernels {
namespace {

constexpr int kL = kPulseSpan8k;
using Words = std::array<Word, kL>;

// Runs literal() and fast(table) for every table from both flags; check(table,
// flag_in) compares what they left.
template <class Fast, class Literal, class Check>
void for_every_form(Fast fast, Literal literal, Check check) {
  for (const Word flag_in : {Word{0}, Word{1}}) {
    overflow_flag = flag_in;
    literal();
    const Word literal_flag = overflow_flag;
    for (const KernelTable* table : available_kernels()) {
      overflow_flag = flag_in;
      fast(*table);
      EXPECT_EQ(overflow_flag, literal_flag) << table->name << " form, flag in " << flag_in;
      check(*table, flag_in);
    }
  }
}

Words constant(Word v) {
  Words w;
  w.fill(v);
  return w;
}

Words alternating(Word v) {
  Words w;
  for (int i = 0; i < kL; ++i) w[static_cast<std::size_t>(i)] = (i & 1) != 0 ? static_cast<Word>(-v - 1) : v;
  return w;
}

Words random_words(std::mt19937& rng, int bound) {
  std::uniform_int_distribution<int> dist(-bound, bound - 1);
  Words w;
  for (Word& v : w) v = static_cast<Word>(dist(rng));
  return w;
}

TEST(Fcb8Kernels, DiagonalSumsAtTheEnergyBoundAndBeyond) {
  // 40 * 5181^2 lies just below 2^30 (plain sums), 40 * 5182^2 just above (the
  // operators); at full scale the chains saturate, -32768 meets mul32's own case.
  std::mt19937 rng(8);
  Words one_min{};
  one_min[3] = kWordMin;
  const std::vector<std::pair<std::string, Words>> cases = {
      {"just within", constant(5181)},         {"just beyond", constant(5182)},
      {"full scale", constant(kWordMax)},      {"alternating full scale", alternating(kWordMax)},
      {"one -32768", one_min},                 {"random", random_words(rng, 4096)},
  };
  for (const auto& [name, hs] : cases) {
    std::array<Word, kL * kL> literal{};
    std::array<Word, kL * kL> fast{};
    for_every_form([&](const KernelTable& t) { t.diagonal_sums(hs.data(), fast.data()); },
                   [&] { diagonal_sums_chain(hs.data(), literal.data()); },
                   [&](const KernelTable& t, Word) {
                     for (int q = 0; q < kL; ++q) {
                       for (int delta = 0; delta <= q; ++delta) {
                         if (delta != 0 && delta % 5 == 0) continue;
                         const auto e = static_cast<std::size_t>(kL * q + delta);
                         ASSERT_EQ(fast[e], literal[e]) << name << ", " << t.name << ", q " << q << ", delta " << delta;
                       }
                     }
                   });
  }
}

// A named pair of 40-word inputs.
struct TwoVectors {
  std::string name;
  Words a;
  Words b;
};

TEST(Fcb8Kernels, BackwardCorrelationAtTheCauchySchwarzBoundAndBeyond) {
  std::mt19937 rng(9);
  const std::vector<TwoVectors> cases = {
      {"just within", constant(5181), constant(5181)},
      {"just beyond", constant(5182), constant(5182)},
      {"full scale, saturating", constant(kWordMax), constant(kWordMax)},
      {"opposite full scale", constant(kWordMin), constant(kWordMax)},
      {"-32768 squared", constant(kWordMin), constant(kWordMin)},
      {"alternating", alternating(kWordMax), alternating(20000)},
      {"loud target, small response", random_words(rng, 32768), random_words(rng, 700)},
  };
  for (const TwoVectors& c : cases) {
    std::array<Long, kL> literal{};
    std::array<Long, kL> fast{};
    for_every_form([&](const KernelTable& t) { t.backward_correlation(c.a.data(), c.b.data(), fast.data()); },
                   [&] { backward_correlation_chain(c.a.data(), c.b.data(), literal.data()); },
                   [&](const KernelTable& t, Word) { EXPECT_EQ(fast, literal) << c.name << ", " << t.name; });
  }
}

struct SearchCase {
  std::string name;
  int magnitude_bound;    // magnitudes 0 .. bound - 1 (negative words when < 0)
  int correlation_bound;  // correlations -bound .. bound - 1
  Word threshold;
  Word budget;
};

TEST(Fcb8Kernels, PulseSearchAgreesOnPositionsBudgetAndFlag) {
  const SearchCase cases[] = {
      {"typical", 12000, 3000, 9000, 105},
      {"everything above the threshold, budget runs out", 12000, 3000, 0, 105},
      {"budget outlasts the search", 12000, 3000, 0, kWordMax},
      {"one step of budget", 12000, 3000, 0, 1},
      {"budget at the bottom of the range", 12000, 3000, 0, kWordMin},
      {"sums saturate at full scale", 32768, 32768, 20000, 200},
      {"negative energies", 32768, 32768, 100, 300},
      {"nothing above the threshold", 1000, 3000, kWordMax, 105},
      {"negative threshold", 12000, 3000, -5, 50},
      {"negative magnitudes", -32768, 3000, 100, 105},
  };
  std::mt19937 rng(10);
  for (const SearchCase& c : cases) {
    for (int trial = 0; trial < 4; ++trial) {
      Words d{};
      const int bound = c.magnitude_bound < 0 ? -c.magnitude_bound : c.magnitude_bound;
      std::uniform_int_distribution<int> magnitude(c.magnitude_bound < 0 ? -bound : 0, bound - 1);
      for (Word& v : d) v = static_cast<Word>(magnitude(rng));
      if (c.magnitude_bound == 32768) d[static_cast<std::size_t>(5 * trial)] = kWordMax;
      PulseCorrelations8k rr{};
      std::uniform_int_distribution<int> correlation(-c.correlation_bound, c.correlation_bound - 1);
      for (auto& row : rr.diag) {
        for (Word& v : row) v = static_cast<Word>(std::abs(correlation(rng)));
      }
      for (auto& block : rr.cross) {
        for (auto& row : block) {
          for (Word& v : row) v = static_cast<Word>(correlation(rng));
        }
      }
      if (c.name == "negative energies") rr.diag[3][trial] = kWordMin;
      PulsePositions4 literal{};
      PulsePositions4 fast{};
      Word literal_budget = 0;
      Word fast_budget = 0;
      for_every_form(
          [&](const KernelTable& t) {
            fast_budget = c.budget;
            fast = t.pulse_search_8k(d.data(), rr, c.threshold, fast_budget);
          },
          [&] {
            literal_budget = c.budget;
            literal = pulse_search_8k_chain(d.data(), rr, c.threshold, literal_budget);
          },
          [&](const KernelTable& t, Word) {
            EXPECT_EQ(fast, literal) << c.name << ", " << t.name << ", trial " << trial;
            EXPECT_EQ(fast_budget, literal_budget) << c.name << ", " << t.name << ", trial " << trial;
          });
    }
  }
}

TEST(Fcb8Kernels, PulseSearchFollowsTheComparisonWhereNegativeEnergiesMakeItNoOrder) {
  // From the start (num 0, den 32767), a candidate with num > 0 and a negative den
  // wins; after it the next candidate with num 0 and a negative den wins too,
  // though it did not beat the starting best: a search that skipped it would differ.
  Words d{};
  d.fill(1);
  d[3] = 1000;  // pulse 3 at position 3: num 30; at 8, 13, ...: num 0
  PulseCorrelations8k rr{};
  for (Word& v : rr.diag[3]) v = kWordMin;
  for (const int block : {2, 5, 7}) {
    for (auto& row : rr.cross[block]) std::fill(std::begin(row), std::end(row), kWordMin);
  }
  Word literal_budget = 1;
  const PulsePositions4 literal = pulse_search_8k_chain(d.data(), rr, 0, literal_budget);
  EXPECT_EQ(literal[3], 8);  // the first zero-num candidate after position 3
  for (const KernelTable* table : available_kernels()) {
    Word budget = 1;
    EXPECT_EQ(table->pulse_search_8k(d.data(), rr, 0, budget), literal) << table->name;
    EXPECT_EQ(budget, literal_budget) << table->name;
  }
}

TEST(Fcb8Kernels, CorrelationFromOneAtTheBoundAndBeyond) {
  // 40 * 5181^2 is the last sum of squares the exact chain admits; at 5182 the
  // chain from 1 saturates.
  std::mt19937 rng(12);
  const std::vector<TwoVectors> cases = {
      {"just within", constant(5181), constant(5181)},
      {"just beyond", constant(5182), constant(5182)},
      {"opposite signs beyond", constant(5182), constant(-5182)},
      {"-32768 squared", constant(kWordMin), constant(kWordMin)},
      {"alternating full scale", alternating(kWordMax), alternating(kWordMax)},
      {"loud target, small code", random_words(rng, 32768), random_words(rng, 4096)},
  };
  for (const TwoVectors& c : cases) {
    Long literal = 0;
    Long fast = 0;
    for_every_form([&](const KernelTable& t) { fast = t.correlation_from_one(c.a.data(), c.b.data()); },
                   [&] { literal = correlation_from_one_chain(c.a.data(), c.b.data()); },
                   [&](const KernelTable& t, Word) { EXPECT_EQ(fast, literal) << c.name << ", " << t.name; });
  }
}

TEST(Fcb8Kernels, DotOfAVectorWithItselfAtTheEnergyBound) {
  // The energies of the code and the impulse response: their bound is the sum of
  // squares itself (2^30 - 1 at most).
  Words one_min{};
  one_min[7] = kWordMin;
  Words sparse{};
  for (int k = 0; k < 4; ++k) sparse[static_cast<std::size_t>(5 * k + 3)] = k % 2 == 0 ? Word{8191} : Word{-8192};
  const std::vector<std::pair<std::string, Words>> cases = {
      {"just within", constant(5181)}, {"just beyond", constant(5182)},   {"one -32768", one_min},
      {"sparse pulses", sparse},      {"full scale", alternating(kWordMax)},
  };
  for (const auto& [name, v] : cases) {
    for (const int n : {40, 23}) {
      Long literal = 0;
      Long fast = 0;
      for_every_form([&](const KernelTable& t) { fast = t.dot(v.data(), v.data(), n); },
                     [&] { literal = dot_chain(v.data(), v.data(), n); },
                     [&](const KernelTable& t, Word) { EXPECT_EQ(fast, literal) << name << ", " << t.name << ", n " << n; });
    }
  }
}

TEST(Fcb8Kernels, ScaleResponseShiftsUpToTheWordRangeAndSaturatesBeyond) {
  // norm32 of the energy picks the shift: words that reach 32767 exactly, one that
  // passes it (saturating, the flag set), and energies above the halving limit.
  std::mt19937 rng(13);
  Words reach = random_words(rng, 1024);
  reach[5] = 1023;
  reach[9] = -1024;
  Words beyond = reach;
  beyond[11] = 5000;
  struct Case {
    std::string name;
    Words h;
    Long energy;
  };
  const std::vector<Case> cases = {
      {"shift 5 to the edge", reach, 1 << 20},  // norm32 10: shift 5, 1023 << 5 = 32736
      {"shift 5 past it", beyond, 1 << 20},
      {"no shift", random_words(rng, 32768), kLongMax},
      {"halved", random_words(rng, 32768), 32001 * 65536},
      {"largest shift", constant(1), 1},
      {"negative words at the largest shift", constant(-1), 1},
  };
  for (const Case& c : cases) {
    Words literal{};
    Words fast{};
    for_every_form([&](const KernelTable& t) { t.scale_response(c.h.data(), c.energy, fast.data()); },
                   [&] { scale_response_chain(c.h.data(), c.energy, literal.data()); },
                   [&](const KernelTable& t, Word) { EXPECT_EQ(fast, literal) << c.name << ", " << t.name; });
  }
}

TEST(Fcb8Kernels, TargetMagnitudesForEveryNormalisation) {
  // The largest magnitude decides the shift (at most 16 left of the 18): the
  // extremes of the long range, a zero target, and small ones.
  struct Case {
    std::string name;
    Long scale;
  };
  const Case cases[] = {{"kLongMin present", kLongMin}, {"full scale", kLongMax}, {"zero", 0},
                        {"just above the norm limit", 1 << 15}, {"below it", 1000}, {"one", 1}};
  std::mt19937 rng(14);
  for (const Case& c : cases) {
    std::array<Long, kL> cx{};
    std::uniform_int_distribution<std::int64_t> dist(-std::int64_t{std::abs(std::int64_t{c.scale})},
                                                     std::abs(std::int64_t{c.scale}));
    for (Long& v : cx) v = static_cast<Long>(std::clamp<std::int64_t>(dist(rng), kLongMin, kLongMax));
    cx[7] = c.scale;
    Words literal_d{};
    Words literal_sign{};
    Words fast_d{};
    Words fast_sign{};
    for_every_form([&](const KernelTable& t) { t.target_magnitudes(cx.data(), fast_d.data(), fast_sign.data()); },
                   [&] { target_magnitudes_chain(cx.data(), literal_d.data(), literal_sign.data()); },
                   [&](const KernelTable& t, Word) {
                     EXPECT_EQ(fast_d, literal_d) << c.name << ", " << t.name;
                     EXPECT_EQ(fast_sign, literal_sign) << c.name << ", " << t.name;
                   });
  }
}

TEST(Fcb8Kernels, CombineExcitationAtTheEdgeOfTheRoundingAndSaturating) {
  // 32767 * 16384 + 8191 * 1 is the largest sum whose rounding stays exact; one
  // more and round16 saturates. Gains of -32768 meet mul32's own saturation.
  struct Case {
    std::string name;
    Word exc;
    Word code;
    Word gp;
    Word gc;
    int n;
  };
  const Case cases[] = {
      {"largest exact sum", kWordMax, 8191, 16384, 1, 40},
      {"one beyond", kWordMax, 8192, 16384, 1, 40},
      {"most negative exact sum", kWordMin, kWordMin, 16384, 0, 40},
      {"below it", kWordMin, -1, 16384, 1, 40},
      {"both gains -32768", kWordMin, kWordMin, kWordMin, kWordMin, 40},
      {"short block", 12000, -8192, 19661, 20000, 7},
      {"a last block of eight", 12000, -8192, 19661, 20000, 30},
      {"typical", 3000, 8191, 13000, 700, 40},
  };
  for (const Case& c : cases) {
    std::array<Word, kL> exc{};
    std::array<Word, kL> code{};
    for (int i = 0; i < kL; ++i) {
      // Every third sample the other sign, so that blocks mix both sides.
      exc[static_cast<std::size_t>(i)] = i % 3 == 2 ? static_cast<Word>(-c.exc - 1) : c.exc;
      code[static_cast<std::size_t>(i)] = i % 3 == 2 ? static_cast<Word>(-c.code - 1) : c.code;
    }
    std::array<Word, kL> literal = exc;
    std::array<Word, kL> fast{};
    for_every_form(
        [&](const KernelTable& t) {
          fast = exc;
          t.combine_excitation(fast.data(), code.data(), c.gp, c.gc, c.n);
        },
        [&] {
          literal = exc;
          combine_excitation_chain(literal.data(), code.data(), c.gp, c.gc, c.n);
        },
        [&](const KernelTable& t, Word) { EXPECT_EQ(fast, literal) << c.name << ", " << t.name; });
  }
}

struct GainCase {
  std::string name;
  Word hi;       // every error term's upper word (0: random words)
  Word lo;
  Word pg;       // predicted gain mantissa
  Word taming;
};

TEST(Fcb8Kernels, GainSearchAgreesOnTheChoiceAndTheLastPairsFlag) {
  // Terms at full scale make the add32 steps and the comparison's sub32 saturate,
  // in the last pair too; with taming, the last pairs are skipped.
  const GainCase cases[] = {
      {"random terms", 0, 0, 23000, 0},
      {"random terms, taming", 0, 0, 23000, 1},
      {"largest terms", kWordMax, kWordMax, kWordMax, 0},
      {"smallest terms", kWordMin, kWordMin, kWordMax, 0},
      {"smallest terms, negative gain", kWordMin, kWordMax, kWordMin, 0},
      {"largest terms, taming", kWordMax, 0, kWordMax, 1},
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> word(kWordMin, kWordMax);
  for (const GainCase& c : cases) {
    for (int trial = 0; trial < 8; ++trial) {
      GainErrorTerms t{};
      for (int k = 0; k < 5; ++k) {
        t.hi[k] = c.hi != 0 ? c.hi : static_cast<Word>(word(rng));
        t.lo[k] = c.hi != 0 ? c.lo : static_cast<Word>(word(rng) & 0x7fff);
      }
      if (c.hi != 0) t.hi[trial % 5] = static_cast<Word>(-t.hi[trial % 5] - 1);  // mixed signs
      const Word first_a = static_cast<Word>(trial % 5);
      const Word first_b = static_cast<Word>(trial);
      GainChoice literal{};
      GainChoice fast{};
      for_every_form(
          [&](const KernelTable& k) {
            fast = k.gain_search(t, gain_codebook_a.data(), gain_codebook_b.data(), first_a, first_b, c.pg, c.taming);
          },
          [&] {
            literal = gain_search_chain(t, gain_codebook_a.data(), gain_codebook_b.data(), first_a, first_b, c.pg,
                                        c.taming);
          },
          [&](const KernelTable& k, Word) {
            EXPECT_EQ(fast.a, literal.a) << c.name << ", " << k.name << ", trial " << trial;
            EXPECT_EQ(fast.b, literal.b) << c.name << ", " << k.name << ", trial " << trial;
          });
    }
  }
}

TEST(Fcb8Kernels, GainSearchKeepsTheFlagOfALastComparisonThatSaturates) {
  // The first pair's error is near -2^31, the last pair's near +2^30: the last
  // comparison's sub32 saturates, and only it sets the flag.
  std::array<GainEntry, 4> a{};
  std::array<GainEntry, 8> b{};
  b[0] = {kWordMax, 0};
  b[7] = {0, kWordMax};
  GainErrorTerms t{};
  t.hi[1] = kWordMin;  // the gp term
  t.hi[3] = kWordMax;  // the gc term
  GainChoice literal{};
  GainChoice fast{};
  for_every_form([&](const KernelTable& k) { fast = k.gain_search(t, a.data(), b.data(), 0, 0, kWordMax, 0); },
                 [&] {
                   literal = gain_search_chain(t, a.data(), b.data(), 0, 0, kWordMax, 0);
                   EXPECT_EQ(overflow_flag, 1);
                 },
                 [&](const KernelTable& k, Word) {
                   EXPECT_EQ(fast.a, literal.a) << k.name;
                   EXPECT_EQ(fast.b, literal.b) << k.name;
                 });
}

TEST(Fcb8Kernels, GainSearchOutsideItsDomainRunsTheOperators) {
  // Pitch parts adding up past 32767 (add16 saturates) and negative code parts.
  std::array<GainEntry, 4> a{{{20000, 100}, {30000, -5000}, {1, kWordMin}, {kWordMax, kWordMax}}};
  std::array<GainEntry, 8> b{{{20000, 3}, {kWordMax, kWordMax}, {0, 0}, {-1, -1}, {5, 5}, {16383, 0}, {1, 1}, {2, 2}}};
  GainErrorTerms t{};
  for (int k = 0; k < 5; ++k) {
    t.hi[k] = static_cast<Word>(k % 2 == 0 ? 12000 : -12000);
    t.lo[k] = 1000;
  }
  for (const Word taming : {Word{0}, Word{1}}) {
    GainChoice literal{};
    GainChoice fast{};
    for_every_form([&](const KernelTable& k) { fast = k.gain_search(t, a.data(), b.data(), 0, 0, 30000, taming); },
                   [&] { literal = gain_search_chain(t, a.data(), b.data(), 0, 0, 30000, taming); },
                   [&](const KernelTable& k, Word) {
                     EXPECT_EQ(fast.a, literal.a) << k.name;
                     EXPECT_EQ(fast.b, literal.b) << k.name;
                   });
  }
}

}  // namespace
}  // namespace lark::kernels
