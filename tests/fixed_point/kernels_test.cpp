// Every fast form of the kernels this CPU runs against the literal operator form,
// on fixtures that sit exactly at the edges of the fast forms' bounds: the last
// input a plain sum may take, the first it may not, and rounding at the top of
// the range. The fuzz target (fuzz/fuzz_targets.cpp, run_kernels) covers the
// rest of the input space.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "fixed_point/kernels.h"
#include "support/kernel_forms.h"

namespace lark::kernels {
namespace {

using Words = std::vector<Word>;

TEST(Kernels, PlainFormIsAlwaysAvailableAndTheActiveOneIsListed) {
  const auto tables = available_kernels();
  ASSERT_FALSE(tables.empty());
  EXPECT_STREQ(tables.front()->name, "plain");
  bool listed = false;
  for (const KernelTable* t : tables) listed = listed || t == &active_kernels();
  EXPECT_TRUE(listed);
}

TEST(Kernels, FitsExactChainStopsBelowTheOneSaturatingProduct) {
  EXPECT_TRUE(fits_exact_chain((std::int64_t{1} << 30) - 1));
  EXPECT_FALSE(fits_exact_chain(std::int64_t{1} << 30));  // (-32768)^2
}

struct DotCase {
  const char* name;
  Word a;
  Word b;
  int n;
};

TEST(Kernels, DotAtTheBoundAndBeyond) {
  // n equal products: the chain saturates (or meets (-32768)^2) once they pass 2^30.
  const DotCase cases[] = {
      {"one (-32768)^2", kWordMin, kWordMin, 1},   {"full scale, 40", kWordMax, kWordMax, 40},
      {"mixed signs, 40", kWordMin, kWordMax, 40}, {"just within, 2", 23170, 23170, 2},
      {"just beyond, 2", 23171, 23171, 2},         {"within, 80", 3663, 3663, 80},
      {"alternating small, 33", 1, -1, 33},
  };
  for (const DotCase& c : cases) {
    const Words a(static_cast<std::size_t>(c.n), c.a);
    const Words b(static_cast<std::size_t>(c.n), c.b);
    expect_all_forms_equal<Long>(
        c.name, [&](const KernelTable& t) { return t.dot(a.data(), b.data(), c.n); },
        [&] { return dot_chain(a.data(), b.data(), c.n); });
  }
}

TEST(Kernels, FirRoundingAtTheTopOfTheRange) {
  // Taps adding up to 32769 on full-scale words: the plain sum 32769 * 32767 is
  // 2^30 - 1, the largest the exact bound admits, and doubled plus the rounding
  // half it saturates; the words after the 20th are one less, just below that.
  Words taps(16, 2048);
  taps[0] = 2049;
  Words x(40 + 15, kWordMax);
  for (std::size_t i = 35; i < x.size(); ++i) x[i] = 32766;
  std::array<Word, 40> out{};
  expect_all_forms_equal<std::array<Word, 40>>(
      "fir at the top",
      [&](const KernelTable& t) {
        t.fir(taps.data(), 16, x.data() + 15, out.data(), 40);
        return out;
      },
      [&] {
        fir_chain(taps.data(), 16, x.data() + 15, out.data(), 40);
        return out;
      });
}

TEST(Kernels, ResidualAtBothEndsOfTheShiftedRange) {
  // a = {4096, 1}: the sums 4096 x[k] + x[k - 1] reach 134215680 and -134217729,
  // the first sums whose shift by 4 (and rounding) saturate, next to their
  // neighbours one step inside; the exact bound holds throughout.
  const Words a = {4096, 1};
  struct Case {
    const char* name;
    Word even;
    Word odd;
  };
  for (const Case& c : {Case{"top, saturating", kWordMax, 2048}, Case{"top, within", kWordMax, 2047},
                        Case{"bottom, saturating", kWordMin, -1}, Case{"bottom, within", kWordMin, 0}}) {
    Words x(41);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 == 0 ? c.odd : c.even;  // x[0] is x[-1]
    std::array<Word, 40> y{};
    expect_all_forms_equal<std::array<Word, 40>>(
        c.name,
        [&](const KernelTable& t) {
          t.residual(1, a.data(), x.data() + 1, y.data(), 40);
          return y;
        },
        [&] {
          residual_chain(1, a.data(), x.data() + 1, y.data(), 40);
          return y;
        });
  }
}

TEST(Kernels, SynthesisThatLeavesTheBoundHalfWay) {
  // A filter with a sharp resonance on a full-scale step: the outputs grow past
  // the bound part-way through the block, after which only the chain is exact.
  const Words a = {4096, -8000, 3950, 0, 0, 0, 0, 0, 0, 0, 0};
  Words x(40, 0);
  for (int i = 0; i < 40; ++i) x[static_cast<std::size_t>(i)] = i < 4 ? kWordMax : Word{0};
  using Buffer = std::array<Word, 40 + 40>;
  expect_all_forms_equal<Buffer>(
      "synthesis",
      [&](const KernelTable& t) {
        Buffer out{};
        t.synthesis(10, a.data(), x.data(), out.data() + 40, 40);
        return out;
      },
      [&] {
        Buffer out{};
        synthesis_chain(10, a.data(), x.data(), out.data() + 40, 40);
        return out;
      });
}

TEST(Kernels, LagInterpolationThatReadsItsOwnOutputs) {
  // Lags 20 and 25: samples from the 11th (16th) on read outputs of this call;
  // lags from 26 on let the vector form run whole blocks of 16, each reading only
  // outputs of the blocks before it. Full-scale past excitation with taps of one
  // sign drives the outputs past the bound; a quiet past keeps every sum exact,
  // and a past just below the read limit (taps of 16000: 2^30 / 320000 = 3355)
  // gives outputs far above it in the first block, so that later blocks must run
  // the chain (their plain sums would leave the 32-bit range).
  std::array<Word, 30> taps{};
  for (std::size_t i = 0; i < taps.size(); ++i) taps[i] = static_cast<Word>(i % 3 == 0 ? 6000 : -300);
  std::array<Word, 30> large_taps{};
  large_taps.fill(16000);
  enum class Past { kFullScale, kQuiet, kBelowReadLimit };
  for (const int lag : {20, 25, 26, 41, 143}) {
    for (const Past past : {Past::kFullScale, Past::kQuiet, Past::kBelowReadLimit}) {
      const Word* t = past == Past::kBelowReadLimit ? large_taps.data() : taps.data();
      SCOPED_TRACE(testing::Message() << "lag " << lag << " past " << static_cast<int>(past));
      std::vector<Word> start(static_cast<std::size_t>(9 + lag + 40 + 14), 0);
      const auto first_output = static_cast<std::size_t>(9 + lag);
      for (std::size_t i = 0; i < first_output; ++i) {
        switch (past) {
          case Past::kFullScale: start[i] = i % 2 == 0 ? kWordMax : Word{30000}; break;
          case Past::kQuiet: start[i] = static_cast<Word>(i % 7 * 300 - 900); break;
          case Past::kBelowReadLimit: start[i] = 1400; break;
        }
      }
      expect_all_forms_equal<Words>(
          "lag interpolation",
          [&](const KernelTable& table) {
            Words b = start;
            table.lag_interpolation(b.data() + first_output, b.data() + 9, t, t + 1, 40);
            return b;
          },
          [&] {
            Words b = start;
            lag_interpolation_chain(b.data() + first_output, b.data() + 9, t, t + 1, 40);
            return b;
          });
    }
  }
}

TEST(Kernels, SignedGatherForEverySignPairAndExtremeElements) {
  // Signs of the search (+32767, -32768) and any other words, with -32768 twice
  // (the one saturating product), on extreme and random elements; counts that
  // leave a tail after whole vectors.
  std::mt19937 rng(5);
  const Word signs[] = {kWordMax, kWordMin, 0, 1, -1, 12345, -23456, kWordMin};
  Words source(401);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = i % 4 == 0 ? kWordMin : i % 4 == 1 ? kWordMax : static_cast<Word>(rng());
  }
  std::vector<std::int32_t> index(45);
  std::vector<std::int32_t> first(45);
  std::vector<std::int32_t> second(45);
  for (std::size_t e = 0; e < index.size(); ++e) {
    index[e] = static_cast<std::int32_t>(rng() % 400);
    first[e] = static_cast<std::int32_t>(e % 8);
    second[e] = static_cast<std::int32_t>((e / 8) % 8);
  }
  for (const int count : {45, 40, 7, 0}) {
    using Out = std::array<Word, 45>;
    expect_all_forms_equal<Out>(
        "signed gather",
        [&](const KernelTable& t) {
          Out out{};
          t.signed_gather(source.data(), index.data(), signs, 8, first.data(), second.data(), out.data(), count);
          return out;
        },
        [&] {
          Out out{};
          signed_gather_chain(source.data(), index.data(), signs, 8, first.data(), second.data(), out.data(), count);
          return out;
        });
  }
}

TEST(Kernels, EnergyAndShiftInAgreeAtFullScale) {
  // Pairs of -32768 (whose two squares fill 32 bits exactly) and clamped sums of
  // both signs, over lengths with and without a tail after whole vectors.
  const KernelTable& plain_table = *available_kernels().front();
  for (const int n : {80, 40, 37, 2}) {
    Words v(static_cast<std::size_t>(n), kWordMin);
    for (std::size_t i = 0; i < v.size(); i += 3) v[i] = kWordMax;
    Words h(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<Word>(i % 2 == 0 ? 32767 : -32768);
    for (const KernelTable* table : available_kernels()) {
      EXPECT_EQ(table->energy(v.data(), n), plain_table.energy(v.data(), n)) << table->name << ", n " << n;
      for (const std::int32_t f : {65535, -65535, 12345, 0}) {  // |f h| <= 2^31 - 1
        Words w_fast = v;
        Words w_plain = v;
        const bool fast = table->shift_in(f, h.data(), w_fast.data(), n);
        const bool plain = plain_table.shift_in(f, h.data(), w_plain.data(), n);
        EXPECT_EQ(fast, plain) << table->name << ", n " << n << ", f " << f;
        EXPECT_EQ(w_fast, w_plain) << table->name << ", n " << n << ", f " << f;
      }
    }
  }
}

TEST(Kernels, DpfDotAgreesForEveryLength) {
  // Double-precision words (hi full scale, lo 0..32767, as dpf_split makes them)
  // whose terms stay within the exact bound for 29 terms, at every length the
  // recursion uses (whole vectors and tails).
  std::mt19937 rng(17);
  const KernelTable& plain_table = *available_kernels().front();
  Words a_hi(29), a_lo(29), b_hi(29), b_lo(29);
  for (int trial = 0; trial < 50; ++trial) {
    for (std::size_t j = 0; j < 29; ++j) {
      a_hi[j] = static_cast<Word>(static_cast<int>(rng() % 65536) - 32768);
      b_hi[j] = static_cast<Word>(static_cast<int>(rng() % 2049) - 1024);
      a_lo[j] = static_cast<Word>(rng() % 32768);
      b_lo[j] = static_cast<Word>(rng() % 32768);
    }
    for (int n = 0; n <= 29; ++n) {
      const std::int32_t expected = plain_table.dpf_dot(a_hi.data(), a_lo.data(), b_hi.data(), b_lo.data(), n);
      for (const KernelTable* t : available_kernels()) {
        EXPECT_EQ(t->dpf_dot(a_hi.data(), a_lo.data(), b_hi.data(), b_lo.data(), n), expected) << t->name << ", n " << n;
      }
    }
  }
}

TEST(Kernels, ChebyshevAcrossTheStepBoundAndTheFinalShift) {
  // One coefficient swept over every word, at x from the search's range ends and
  // its middle: the accumulators cross the fast form's bound (2^29) in its later
  // steps, and the final shift saturates for most polynomials, in both formats.
  EXPECT_TRUE(fits_long(kLongMax));
  EXPECT_FALSE(fits_long(std::int64_t{kLongMax} + 1));
  EXPECT_FALSE(fits_long(std::int64_t{kLongMin} - 1));
  struct Case {
    Word one;
    Word shift;
    std::array<Word, 6> f;  // f[2] is swept
  };
  const Case cases[] = {
      {256, 6, {2048, -3000, 0, 2500, -1800, 900}},
      {128, 7, {1024, 32767, 0, 32767, 32767, 32767}},
      {256, 6, {2048, kWordMin, 0, kWordMin, kWordMin, kWordMin}},
      {256, 0, {2048, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (const Word x : {kWordMax, kWordMin, Word{32760}, Word{-32760}, Word{0}, Word{1714}, Word{-23170}}) {
      std::array<Word, 6> f = c.f;
      for (int v = kWordMin; v <= kWordMax; v += 7) {
        f[2] = static_cast<Word>(v);
        expect_all_forms_equal<Word>(
            "chebyshev", [&](const KernelTable& t) { return t.chebyshev(x, f.data(), c.one, c.shift); },
            [&] { return chebyshev_chain(x, f.data(), c.one, c.shift); });
      }
    }
  }
}

TEST(Kernels, BiquadThroughSaturationAndBack) {
  // Both high-pass sections of the codec and one with the largest coefficients,
  // fed full-scale steps and alternations (the sums leave the long range and the
  // form runs the operators there) and then quiet input (back to plain sums),
  // continuing from a memory at full scale.
  const BiquadCoefficients sections[] = {
      {1899, -3798, 1899, 7807, -3733, 3, 0},
      {7699, -15398, 7699, 15836, -7667, 2, 1},
      {32767, -32767, 32767, 32767, -32767, 0, 15},
  };
  std::mt19937 rng(12);
  for (const BiquadCoefficients& c : sections) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      Words input(80);
      for (std::size_t i = 0; i < input.size(); ++i) {
        const bool loud = i < 40;
        switch (pattern) {
          case 0: input[i] = loud ? kWordMax : Word{3}; break;
          case 1: input[i] = loud ? (i % 2 == 0 ? kWordMax : kWordMin) : Word{0}; break;
          case 2: input[i] = static_cast<Word>(static_cast<int>(rng() % 65536) - 32768); break;
          default: input[i] = static_cast<Word>(static_cast<int>(rng() % 2001) - 1000); break;
        }
      }
      const BiquadState start{kWordMin, kWordMax, {kWordMax, 32767}, {kWordMin, 0}};
      for (const int length : {0, 1, 80}) {
        const auto run = [&](auto filter) {
          BiquadState st = start;
          Words out = input;
          filter(st, out.data());
          for (const Word w : {st.x1, st.x2, st.y1.hi, st.y1.lo, st.y2.hi, st.y2.lo}) out.push_back(w);
          return out;
        };
        expect_all_forms_equal<Words>(
            "biquad",
            [&](const KernelTable& t) { return run([&](BiquadState& st, Word* x) { t.biquad(st, c, x, length); }); },
            [&] { return run([&](BiquadState& st, Word* x) { biquad_chain(st, c, x, length); }); });
      }
    }
  }
}

TEST(Kernels, PostfilterLoopsAtFullScale) {
  // Full-scale words of both signs, -32768 included, through the scaling loops
  // (every shift the postfilter can choose and beyond, saturating ones too) and
  // the tilt compensation at its largest coefficients (saturating outputs: the
  // flag comes from the last one).
  Words x(81);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = i % 4 == 0 ? kWordMin : i % 4 == 1 ? kWordMax : static_cast<Word>(i * 811 - 30000);
  }
  const Words quiet(40, 100);
  for (const Words* v : std::array<const Words*, 2>{&x, &quiet}) {
    const int n = static_cast<int>(v->size()) - 1;
    expect_all_forms_equal<Long>(
        "magnitude sum", [&](const KernelTable& t) { return t.magnitude_sum(v->data(), n); },
        [&] { return magnitude_sum_chain(v->data(), n); });
    expect_all_forms_equal<Word>(
        "peak bits", [&](const KernelTable& t) { return t.peak_bits(v->data(), n); },
        [&] { return peak_bits_chain(v->data(), n); });
    for (int shift = -16; shift <= 16; ++shift) {
      using Out = std::array<Word, 80>;
      expect_all_forms_equal<Out>(
          "shift words",
          [&](const KernelTable& t) {
            Out y{};
            t.shift_words(v->data(), y.data(), n, static_cast<Word>(shift));
            return y;
          },
          [&] {
            Out y{};
            shift_words_chain(v->data(), y.data(), n, static_cast<Word>(shift));
            return y;
          });
    }
    for (const Word b2 : {Word{14746}, Word{-14746}, Word{0}, Word{-16384}}) {
      for (const Word d : {Word{32767}, Word{1024}}) {
        for (const auto& ka : {std::pair<Long, Word>{16384, 15}, std::pair<Long, Word>{2048, 12}}) {
          // Named copies, not a structured binding: lambdas cannot capture one before clang 16.
          const Long k = ka.first;
          const Word a = ka.second;
          using Out = std::array<Word, 80>;
          expect_all_forms_equal<Out>(
              "tilt compensation",
              [&](const KernelTable& t) {
                Out y{};
                t.tilt_compensation(v->data() + 1, b2, d, k, a, y.data(), n);
                return y;
              },
              [&] {
                Out y{};
                tilt_compensation_chain(v->data() + 1, b2, d, k, a, y.data(), n);
                return y;
              });
        }
      }
    }
  }
}

}  // namespace
}  // namespace lark::kernels
