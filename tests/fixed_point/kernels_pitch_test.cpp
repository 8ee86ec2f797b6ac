// The pitch searches' kernels and the convolution: every form this CPU runs
// against the literal operator form, on inputs at the edges of the fast forms'
// bounds (the largest words the vector sums take, energies at the exact-chain
// limit, products at the limit of the shift-in, saturating sums at the last
// lag) and on random speech-like inputs of every scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixed_point/kernels_pitch.h"

namespace lark::kernels {
namespace {

using Words = std::vector<Word>;

// What one call leaves: the outputs, the moved vector and the flag.
struct LagSearchResult {
  std::vector<Long> energies;
  std::vector<Long> correlations;
  Words w;
  Word flag;
  friend bool operator==(const LagSearchResult&, const LagSearchResult&) = default;
};

template <class Run>
LagSearchResult run_lag_search(const LagSearch& s, const Words& w_in, Word flag_in, Run run) {
  LagSearchResult r{std::vector<Long>(static_cast<std::size_t>(s.lags)), std::vector<Long>(static_cast<std::size_t>(s.lags)),
                    w_in, 0};
  overflow_flag = flag_in;
  run(s, r.w.data(), r.energies.data(), r.correlations.data());
  r.flag = overflow_flag;
  return r;
}

// The inputs of one lag search: x, h, w of n words and lags - 1 entering words.
struct LagSearchInput {
  Words x;
  Words h;
  Words w;
  Words entering;  // entering[lags - 2 - i] enters at step i
  Word update_shift;
  Word new_sample_shift;
};

void expect_lag_search_forms_equal(const char* what, const LagSearchInput& in) {
  const int n = static_cast<int>(in.w.size());
  const int lags = static_cast<int>(in.entering.size()) + 1;
  const LagSearch s{in.x.data(), in.h.data(), in.entering.data() + in.entering.size(), in.update_shift,
                    in.new_sample_shift, n, lags};
  for (const Word flag_in : {Word{0}, Word{1}}) {
    const LagSearchResult expected = run_lag_search(s, in.w, flag_in, filtered_lag_sums_chain);
    for (const KernelTable* table : available_kernels()) {
      EXPECT_EQ(run_lag_search(s, in.w, flag_in, table->filtered_lag_sums), expected)
          << what << ", " << table->name << " form, flag in " << flag_in;
    }
  }
}

Words filled(int n, Word v) { return Words(static_cast<std::size_t>(n), v); }

Words alternating(int n, Word v) {
  Words r(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = i % 2 == 0 ? v : static_cast<Word>(-v - 1);
  return r;
}

TEST(PitchKernels, FilteredLagSumsAtTheirBounds) {
  const LagSearchInput cases[] = {
      // 8191 is the largest word the vector sums take: forty of them pass 2^30
      // in energy, so the energy chain saturates; 8192 leaves the vector sums.
      {filled(40, 100), filled(40, 0), filled(40, 8191), filled(3, 0), 3, 0},
      {filled(40, 100), filled(40, 0), filled(40, 8192), filled(3, 0), 3, 0},
      // Energies of x and w adding up to just below 2 (2^30 - 1) (40 words of
      // 5181 each) and just above it (x 5182): the correlation within and beyond
      // its bound, the energy of w exact in both.
      {filled(40, 5181), filled(40, 0), filled(40, 5181), filled(2, 0), 3, 0},
      {filled(40, 5182), filled(40, 0), filled(40, 5181), filled(2, 0), 3, 0},
      {alternating(40, kWordMax), filled(40, 0), alternating(40, kWordMax), filled(2, 0), 1, 2},
      // Products e h 2^(shift + 1) at the top of the long range, one step inside
      // and beyond it (16384 2^4 = 2^18: e up to 8191 stays within), and the
      // one saturating product (-32768)^2.
      {filled(40, 3), filled(40, 16384), filled(40, 7), filled(5, 8191), 3, 0},
      {filled(40, 3), filled(40, 16384), filled(40, 7), filled(5, 8192), 3, 0},
      {filled(40, 3), filled(40, kWordMin), filled(40, 7), filled(5, kWordMin), 1, 2},
      // Sums of the shift-in that saturate at j = 1 in the last step only, and
      // in every step but the last.
      {filled(40, 1), filled(40, 4096), filled(40, 30000), Words{20000, 0, 0, 0}, 3, 0},
      {filled(40, 1), filled(40, 4096), filled(40, 30000), Words{0, 20000, 20000, 20000}, 3, 0},
      // Lengths the vector form leaves to the plain one, and one lag only.
      {filled(32, 1000), filled(32, 2000), filled(32, -3000), filled(6, 1500), 3, 0},
      {filled(33, 1000), filled(33, 2000), filled(33, -3000), filled(6, 1500), 3, 0},
      {filled(2, kWordMin), filled(2, kWordMin), filled(2, kWordMin), filled(4, kWordMin), 2, 15},
      {filled(1, 5), filled(1, 5), filled(1, 5), filled(3, kWordMax), 3, 0},
      {filled(40, 5), filled(40, 5), filled(40, 5), Words{}, 3, 0},
  };
  int i = 0;
  for (const LagSearchInput& c : cases) {
    const std::string what = "case " + std::to_string(i++);
    expect_lag_search_forms_equal(what.c_str(), c);
  }
}

// Speech-like words: a decaying resonance at a random scale.
Words resonance(std::mt19937& rng, int n, int scale) {
  std::uniform_int_distribution<int> noise(-scale, scale);
  Words r(static_cast<std::size_t>(n));
  double a = 0;
  double b = 0;
  for (Word& v : r) {
    const double next = 1.6 * a - 0.8 * b + noise(rng);
    b = a;
    a = next;
    v = static_cast<Word>(std::clamp(next, -32768.0, 32767.0));
  }
  return r;
}

TEST(PitchKernels, FilteredLagSumsOnRandomInputsOfEveryScale) {
  std::mt19937 rng(12);
  for (int round = 0; round < 300; ++round) {
    const int scale = 1 << (round % 15);
    const int n = round % 5 == 0 ? 1 + static_cast<int>(rng() % 40) : 40;
    LagSearchInput in{resonance(rng, n, scale), resonance(rng, n, 1 << (round % 13)), resonance(rng, n, scale),
                      resonance(rng, 1 + static_cast<int>(rng() % 20), scale), static_cast<Word>(1 + round % 3),
                      static_cast<Word>(round % 2 == 0 ? 0 : 2)};
    in.h[0] = 4096;
    expect_lag_search_forms_equal("random", in);
  }
}

template <class Run>
std::pair<std::vector<Long>, Word> run_lagged_dots(const Word* x, int n, int first, int count, Word flag_in, Run run) {
  std::vector<Long> out(static_cast<std::size_t>(count));
  overflow_flag = flag_in;
  run(x, n, first, count, out.data());
  return {out, overflow_flag};
}

void expect_lagged_dots_forms_equal(const char* what, const Words& words, int n, int first, int count) {
  const Word* x = words.data() + words.size() - static_cast<std::size_t>(n);
  for (const Word flag_in : {Word{0}, Word{1}}) {
    const auto expected = run_lagged_dots(x, n, first, count, flag_in, lagged_dots_chain);
    for (const KernelTable* table : available_kernels()) {
      EXPECT_EQ(run_lagged_dots(x, n, first, count, flag_in, table->lagged_dots), expected)
          << what << ", " << table->name << " form, flag in " << flag_in;
    }
  }
}

TEST(PitchKernels, LaggedDotsAtTheEnergyBound) {
  // 223 words (the open-loop span): 2194 is the largest constant word whose
  // span energy stays within 2^30 - 1, 2195 the first beyond; full scale and
  // alternating signs saturate the chains. Lengths and counts that leave
  // remainders after whole vectors and whole groups of lags.
  struct Case {
    const char* name;
    Words words;
    int n;
    int first;
    int count;
  };
  const Case cases[] = {
      {"within, 80", filled(223, 2194), 80, 80, 64},   {"beyond, 80", filled(223, 2195), 80, 80, 64},
      {"full scale", filled(223, kWordMax), 80, 20, 124}, {"alternating", alternating(223, kWordMin), 80, 40, 40},
      {"40 words, 7 lags", filled(100, 3000), 40, 20, 7}, {"24 words", filled(100, -3000), 24, 20, 21},
      {"unaligned length", filled(100, 3000), 37, 20, 20}, {"one lag", filled(100, 5), 8, 0, 1},
  };
  for (const Case& c : cases) expect_lagged_dots_forms_equal(c.name, c.words, c.n, c.first, c.count);
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    expect_lagged_dots_forms_equal("random", resonance(rng, 223, 1 << (round % 15)), 80, 20 + round % 4,
                                   1 + static_cast<int>(rng() % 120));
  }
}

TEST(PitchKernels, ConvolutionWhoseUnusedLanesWouldSaturate) {
  // Words of one sign: the outputs grow along the block and the last ones
  // saturate. With a large first word of the other sign, cut at n = 30, the
  // outputs stay within the range while the sums of the vector form's lanes
  // 30 and 31 (no outputs) would saturate: they must not set the flag. Then
  // the smallest and largest lengths, and random words of every scale.
  struct Case {
    const char* name;
    Word x_first;
    Word x;
    Word h;
    int n;
  };
  const Case cases[] = {{"grows into saturation", 1000, 1000, 4096, 40},
                        {"lanes past n beyond the range", kWordMin, 18100, 256, 30},
                        {"full scale, 80", kWordMax, kWordMax, kWordMin, 80},
                        {"one word", kWordMin, kWordMin, kWordMin, 1},
                        {"alternating", 20000, -20001, 4096, 17}};
  const auto run = [](auto convolve, const Words& x, const Words& h, int n, Word flag_in) {
    std::array<Word, 80> y{};
    overflow_flag = flag_in;
    convolve(x.data(), h.data(), y.data(), n);
    return std::pair{y, overflow_flag};
  };
  const auto expect_equal = [&](const char* what, const Words& x, const Words& h, int n) {
    for (const Word flag_in : {Word{0}, Word{1}}) {
      const auto expected = run(convolve_chain, x, h, n, flag_in);
      for (const KernelTable* table : available_kernels()) {
        EXPECT_EQ(run(table->convolve, x, h, n, flag_in), expected) << what << ", " << table->name << " form";
      }
    }
  };
  for (const Case& c : cases) {
    Words x = c.x == -20001 ? alternating(80, 20000) : filled(80, c.x);
    x[0] = c.x_first;
    expect_equal(c.name, x, filled(80, c.h), c.n);
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 80);
    expect_equal("random", resonance(rng, 80, 1 << (round % 15)), resonance(rng, 80, 1 << (round % 13)), n);
  }
}

// The outputs of a synthesis call after the pad and the past, and the flag.
template <class Run>
std::pair<Words, Word> run_synthesis(int m, const Words& a, const Words& x, const Words& past, int n, Word flag_in, Run run) {
  Words buffer = past;  // 40 words: the pad and the past outputs
  buffer.resize(40 + static_cast<std::size_t>(n));
  overflow_flag = flag_in;
  run(m, a.data(), x.data(), buffer.data() + 40, n);
  return {buffer, overflow_flag};
}

void expect_synthesis_forms_equal(const char* what, int m, const Words& a, const Words& x, const Words& past, int n) {
  for (const Word flag_in : {Word{0}, Word{1}}) {
    const auto expected = run_synthesis(m, a, x, past, n, flag_in, synthesis_chain);
    for (const KernelTable* table : available_kernels()) {
      EXPECT_EQ(run_synthesis(m, a, x, past, n, flag_in, table->synthesis), expected)
          << what << ", " << table->name << " form, flag in " << flag_in;
    }
  }
}

TEST(PitchKernels, SynthesisBlocksAtTheirBounds) {
  // Blocks of eight outputs: the first output's sum x a0 - a1 y[-1] at the
  // first values whose rounding saturates (4096 * 32767 + 2048 and
  // 4096 * -32768 - 1) and one step inside them; an odd order on a pad of
  // -32768, which it must meet with zero coefficients only; a resonance whose
  // outputs pass the output limit inside a block; a bound that fails before
  // the first output; the longest orders; lengths that leave a part block.
  const auto past_ending = [](Word last) {
    Words p = filled(40, 0);
    p.back() = last;
    return p;
  };
  Words one_tap(11, 0);
  one_tap[0] = 4096;
  one_tap[1] = 1;
  Words silent(11, 0);
  silent[0] = 4097;
  const Words resonant = {4096, -8000, 3950, 0, 0, 0, 0, 0, 0, 0, 0};
  const Words steep = {4096, -20000, 15000, 0, 0, 0, 0, 0, 0, 0, 0};
  Words long_order(41, 0);
  for (std::size_t i = 0; i < long_order.size(); ++i) long_order[i] = static_cast<Word>(i == 0 ? 4096 : (i % 2 == 0 ? 40 : -50));
  struct Case {
    const char* name;
    int m;
    Words a;
    Words x;
    Words past;
    int n;
  };
  const Case cases[] = {
      {"top, saturating", 1, one_tap, filled(40, kWordMax), past_ending(-2048), 40},
      {"top, within", 1, one_tap, filled(40, kWordMax), past_ending(-2047), 40},
      {"bottom, saturating", 1, one_tap, filled(40, kWordMin), past_ending(1), 40},
      {"bottom, within", 1, one_tap, filled(40, kWordMin), past_ending(0), 40},
      {"odd order on a full-scale pad", 9, silent, filled(40, kWordMin), filled(40, kWordMin), 40},
      {"resonance past the limit", 10, resonant, alternating(40, 3000), filled(40, 0), 40},
      {"past beyond the bound", 10, steep, filled(40, 100), filled(40, kWordMax), 40},
      {"order 40", 40, long_order, alternating(80, 12000), alternating(40, 5000), 80},
      {"order 30, part block", 30, long_order, alternating(80, 12000), alternating(40, 5000), 37},
  };
  for (const Case& c : cases) expect_synthesis_forms_equal(c.name, c.m, c.a, c.x, c.past, c.n);
  // The oldest two past outputs the first output reads at full scale, with
  // coefficients under which its chain saturates at the second last term and
  // comes back at the last one (an exact sum gives another word): the bound
  // must see those outputs at every order, wherever they lie in the pad.
  for (const int m : {2, 10, 16, 17, 32, 33, 40}) {
    Words a(41, 0);
    a[0] = 4096;
    a[static_cast<std::size_t>(m - 1)] = kWordMax;
    a[static_cast<std::size_t>(m)] = kWordMin;
    Words past = filled(40, 0);
    past[static_cast<std::size_t>(40 - m)] = kWordMax;
    past[static_cast<std::size_t>(41 - m)] = kWordMax;
    expect_synthesis_forms_equal("saturating before the last term", m, a, filled(40, kWordMin), past, 40);
  }
}

TEST(PitchKernels, SynthesisOnRandomFiltersAndSignals) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    const int m = 1 + static_cast<int>(rng() % 40);
    const int n = 1 + static_cast<int>(rng() % 80);
    Words a = resonance(rng, 41, 1 << (round % 12));
    a[0] = 4096;
    expect_synthesis_forms_equal("random", m, a, resonance(rng, 80, 1 << (round % 15)),
                                 resonance(rng, 40, 1 << (round % 15)), n);
  }
}

TEST(PitchKernels, ResidualBlocksOnRandomFiltersAndSignals) {
  // Every order and length, whole blocks of eight and a last block that
  // overlaps the one before, at scales from silence to full scale (where the
  // rounding saturates or the bound sends the filter to the chain).
  std::mt19937 rng(4);
  for (int round = 0; round < 300; ++round) {
    const int m = static_cast<int>(rng() % 41);
    const int n = 1 + static_cast<int>(rng() % 80);
    Words a = resonance(rng, 41, 1 << (round % 13));
    a[0] = 4096;
    const Words x = resonance(rng, 40 + 80, 1 << (round % 16));
    const auto run = [&](auto residual, Word flag_in) {
      std::array<Word, 80> y{};
      overflow_flag = flag_in;
      residual(m, a.data(), x.data() + 40, y.data(), n);
      return std::pair{y, overflow_flag};
    };
    for (const Word flag_in : {Word{0}, Word{1}}) {
      const auto expected = run(residual_chain, flag_in);
      for (const KernelTable* table : available_kernels()) {
        EXPECT_EQ(run(table->residual, flag_in), expected) << "order " << m << ", " << n << " words, " << table->name;
      }
    }
  }
}

TEST(PitchKernels, GainScaledDifferencesAtTheirBounds) {
  // y g at -2^29 (4 y g just the long minimum, no saturation) and just past
  // 2^29 (saturating), the one saturating product (-32768)^2, differences that
  // saturate at the last word only and everywhere but there (the flag is the
  // last one's), and random words; out in place of x too.
  struct Case {
    const char* name;
    Words x;
    Words y;
    Word g;
  };
  Words last_saturates = filled(9, 0);
  last_saturates.back() = kWordMin;
  Words all_but_last = filled(9, kWordMin);
  all_but_last.back() = 0;
  const Case cases[] = {
      {"y g = -2^29", filled(9, 0), filled(9, kWordMin), 16384},
      {"y g past 2^29", filled(9, 0), filled(9, kWordMax), 16385},
      {"(-32768)^2", filled(9, 5), filled(9, kWordMin), kWordMin},
      {"last difference saturates", last_saturates, filled(9, 20000), 16384},
      {"all but the last saturate", all_but_last, filled(9, 20000), 16384},
  };
  std::mt19937 rng(6);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int round = 0; round < 200; ++round) {
    all.push_back({"random", resonance(rng, 40, 1 << (round % 16)), resonance(rng, 40, 1 << (round % 16)),
                   static_cast<Word>(rng() % 2 == 0 ? rng() % 19662 : rng())});
  }
  for (const Case& c : all) {
    const int n = static_cast<int>(c.x.size());
    for (const Word flag_in : {Word{0}, Word{1}}) {
      Words expected(c.x.size());
      overflow_flag = flag_in;
      subtract_scaled_chain(c.x.data(), c.y.data(), c.g, expected.data(), n);
      const Word expected_flag = overflow_flag;
      for (const KernelTable* table : available_kernels()) {
        Words in_place = c.x;
        overflow_flag = flag_in;
        table->subtract_scaled(in_place.data(), c.y.data(), c.g, in_place.data(), n);
        EXPECT_EQ(in_place, expected) << c.name << ", " << table->name;
        EXPECT_EQ(overflow_flag, expected_flag) << c.name << ", " << table->name;
      }
    }
  }
}

TEST(PitchKernels, InverseSquareRootEqualsTheOperatorForm) {
  // Around every power of two (where the normalisation and the parity of the
  // exponent change), the ends of the range, non-positive inputs (returned at
  // once, the flag untouched), and random inputs.
  std::vector<Long> inputs = {0, -1, kLongMin, kLongMax, 1, 2, 3};
  for (int k = 1; k < 31; ++k) {
    for (const Long d : {-1, 0, 1}) inputs.push_back(static_cast<Long>((std::int64_t{1} << k) + d));
  }
  std::mt19937 rng(8);
  for (int i = 0; i < 20000; ++i) inputs.push_back(static_cast<Long>(rng() >> (rng() % 31)));
  for (const Long x : inputs) {
    for (const Word flag_in : {Word{0}, Word{1}}) {
      overflow_flag = flag_in;
      const Long expected = inv_sqrt_q(x);
      const Word expected_flag = overflow_flag;
      overflow_flag = flag_in;
      EXPECT_EQ(plain::inv_sqrt(x), expected) << x;
      EXPECT_EQ(overflow_flag, expected_flag) << x;
    }
  }
}

}  // namespace
}  // namespace lark::kernels
