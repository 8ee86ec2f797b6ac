// The LSP kernels' fast forms against their literal forms, at the edges of the
// plain forms' bounds: errors just below and at the ceiling where the chain
// saturates, differences that saturate, ties within and across vector lanes,
// Chebyshev accumulators that leave the exact bound in some lanes of a block, and
// counts that are and are not whole blocks of eight.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "fixed_point/kernels.h"
#include "lpc/lsp.h"
#include "support/kernel_forms.h"

namespace lark::kernels {
namespace {

using Words = std::vector<Word>;

// A search over `count` 10-word rows: row r is t minus errors[r % errors.size()],
// wrapped to a word.
struct SearchCase {
  const char* name;
  Words t;
  std::vector<Words> errors;  // the rows' differences from t
  int count;
};

Words table_of(const SearchCase& c) {
  Words rows;
  for (int r = 0; r < c.count; ++r) {
    const Words& e = c.errors[static_cast<std::size_t>(r) % c.errors.size()];
    for (std::size_t j = 0; j < 10; ++j) rows.push_back(static_cast<Word>(c.t[j] - e[j]));
  }
  return rows;
}

// Squares adding up to 2^30 - 1 (the largest error below the ceiling) and 2^30.
const Words kBelowCeiling = {32767, 255, 22, 5, 0, 0, 0, 0, 0, 0};
const Words kAtCeiling = {32767, 255, 22, 5, 1, 0, 0, 0, 0, 0};
const Words kFar = {20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000};
const Words kNear = {3, -2, 0, 1, 0, 0, -1, 0, 0, 2};

std::vector<SearchCase> search_cases() {
  const Words zero(10, 0);
  const Words low = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  const Words saturating_t = {kWordMin, kWordMax, kWordMin, kWordMax, 0, 0, 0, 0, 0, kWordMin};
  std::vector<SearchCase> cases = {
      {"the largest error below the ceiling beats the ceiling", zero, {kAtCeiling, kAtCeiling, kBelowCeiling}, 16},
      {"nothing below the ceiling gives row 0", zero, {kAtCeiling, kFar}, 32},
      {"ties keep the first, within and across lanes", zero, {kFar, kFar, kFar, kNear, kFar, kNear}, 128},
      {"a tail after whole blocks", zero, {kFar, kNear, kFar, kFar}, 13},
      {"a single row", zero, {kNear}, 1},
      // t at the word limits: differences saturate (with the flag), and pairs of
      // -32768 fill a vector lane's 32 bits.
      {"saturating differences", saturating_t, {kFar, low, kNear}, 24},
  };
  std::mt19937 rng(5);
  for (int trial = 0; trial < 6; ++trial) {
    Words t(10);
    for (Word& v : t) v = static_cast<Word>(rng() % 25000);
    std::vector<Words> errors(37, Words(10));
    for (Words& e : errors) {
      for (Word& v : e) v = static_cast<Word>(static_cast<int>(rng() % 8001) - 4000);
    }
    cases.push_back({"random LSF-like rows", t, errors, trial % 2 == 0 ? 128 : 32});
  }
  return cases;
}

TEST(LspKernels, NearestRowAtTheCeilingAndThroughSaturation) {
  for (const SearchCase& c : search_cases()) {
    const Words rows = table_of(c);
    expect_all_forms_equal<Word>(
        c.name, [&](const KernelTable& k) { return k.nearest_row(c.t.data(), rows.data(), c.count); },
        [&] { return nearest_row_chain(c.t.data(), rows.data(), c.count); });
  }
}

TEST(LspKernels, NearestWeightedRowForEveryHalfAndWeight) {
  // Weights at their extremes (1 and 32767), the codec's (top bit at bit 14), and
  // one that is not positive (the operators then serve every row); every first
  // entry from 0 to 5, odd and even.
  const Words weights[] = {
      {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {16384, 2048, 9000, 30000, 19661, 24000, 2048, 2048, 5000, 16384},
      {32767, 0, 2048, 32767, 16384, 32767, -1, 9000, 1, 32767},
  };
  for (const SearchCase& c : search_cases()) {
    const Words rows = table_of(c);
    const int count = c.count > 64 ? 64 : c.count;
    for (const Words& w : weights) {
      for (int first = 0; first <= 5; ++first) {
        expect_all_forms_equal<Word>(
            c.name,
            [&](const KernelTable& k) { return k.nearest_weighted_row(c.t.data(), w.data(), rows.data(), count, first); },
            [&] { return nearest_weighted_row_chain(c.t.data(), w.data(), rows.data(), count, first); });
      }
    }
  }
}

struct ChebyshevFormat {
  Word one;
  Word shift;
};
constexpr ChebyshevFormat kFormats[] = {{256, 6}, {128, 7}, {256, 0}};

TEST(LspKernels, ChebyshevPointsWhereSomeLanesLeaveTheBound) {
  // The search grid and its first n points (tails after whole blocks), for
  // polynomials with one coefficient swept over the words: the accumulators
  // leave the exact bound (2^29) at some points of a block only, in either
  // step, and the final shift saturates for many (shift 0 at once).
  struct Case {
    ChebyshevFormat format;
    std::array<Word, 6> f;  // f[2] is swept
  };
  const Case cases[] = {
      {{256, 6}, {2048, -3000, 0, 2500, -1800, 900}},
      {{128, 7}, {1024, 32767, 0, 32767, 32767, 32767}},
      {{256, 6}, {2048, kWordMin, 0, kWordMin, kWordMin, kWordMin}},
      {{256, 0}, {2048, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::array<Word, 6> f = c.f;
    for (int v = kWordMin; v <= kWordMax; v += 97) {
      f[2] = static_cast<Word>(v);
      for (const int n : {kLspGridPoints, 16, 15, 8, 1}) {
        using Out = std::array<Word, kLspGridPoints>;
        const auto run = [&](auto points) {
          Out out{};
          points(lsp_search_grid.data(), n, f.data(), c.format.one, c.format.shift, out.data());
          return out;
        };
        expect_all_forms_equal<Out>(
            "chebyshev points", [&](const KernelTable& k) { return run(k.chebyshev_points); },
            [&] { return run(chebyshev_points_chain); });
      }
    }
  }
}

struct Roots {
  int count = 0;
  std::array<Word, 16> at{};
  bool operator==(const Roots&) const = default;
};

TEST(LspKernels, LspRootsOfEveryKindOfPolynomialPair) {
  // Pairs with all ten roots, with few (the search runs to the grid's end and
  // ends on its sign test there), full-scale ones whose evaluations leave the
  // exact bound, and searches that stop after fewer roots than the grid holds.
  std::mt19937 rng(21);
  for (int trial = 0; trial < 300; ++trial) {
    const unsigned scale = trial % 3 == 0 ? 4096u : trial % 3 == 1 ? 16384u : 32768u;
    std::array<Word, 6> p{};
    std::array<Word, 6> q{};
    const ChebyshevFormat& c = kFormats[trial % 2];
    p[0] = q[0] = static_cast<Word>(8 * c.one);
    for (std::size_t i = 1; i < 6; ++i) {
      p[i] = static_cast<Word>(static_cast<int>(rng() % (2 * scale)) - static_cast<int>(scale));
      q[i] = static_cast<Word>(static_cast<int>(rng() % (2 * scale)) - static_cast<int>(scale));
    }
    const int wanted = trial % 5 == 0 ? 3 : 10;
    expect_all_forms_equal<Roots>(
        "lsp roots",
        [&](const KernelTable& k) {
          Roots r;
          r.count = k.lsp_roots(lsp_search_grid.data(), kLspGridPoints, p.data(), q.data(), c.one, c.shift,
                                r.at.data(), wanted);
          return r;
        },
        [&] {
          Roots r;
          r.count = lsp_roots_chain(lsp_search_grid.data(), kLspGridPoints, p.data(), q.data(), c.one, c.shift,
                                    r.at.data(), wanted);
          return r;
        });
  }
}

TEST(LspKernels, LspConversionsOfOrderedExtremeAndUnorderedLsps) {
  // LSPs as the analysis gives them (decreasing), clustered at either end (the
  // filter's coefficients pass the plain form's bound, and the literal form
  // saturates) or nearer the middle (past the bound, no saturation), full-scale
  // and alternating words, and unordered ones whose LSF offsets saturate; one
  // pair makes the final add16 saturate.
  std::vector<Words> lsps = {
      {30000, 27000, 21000, 15000, 9000, 1000, -6000, -14000, -22000, -29000},
      {32767, 32700, 32600, 32500, 32400, 32300, 32200, 32100, 32000, 31900},
      {-31900, -32000, -32100, -32200, -32300, -32400, -32500, -32600, -32700, -32768},
      {kWordMax, kWordMin, kWordMax, kWordMin, kWordMax, kWordMin, kWordMax, kWordMin, kWordMax, kWordMin},
      {kWordMin, kWordMin, kWordMin, kWordMin, kWordMin, kWordMin, kWordMin, kWordMin, kWordMin, kWordMin},
      {-20000, 25000, -30000, 10000, 0, 5000, 32767, -1, 1, 32729},
      {kWordMin, 32729, 0, 0, 0, 0, 0, 0, 0, 0},
      // Coefficients between 2^28 and 2^31 (beyond the plain forms' bound, exact
      // in the chain).
      {14000, 14000, 14000, 14000, 14000, 14000, 14000, 14000, 14000, 14000},
      {-15500, -15500, -15500, -15500, -15500, -15500, -15500, -15500, -15500, -15500},
  };
  std::mt19937 rng(8);
  for (int trial = 0; trial < 20; ++trial) {
    Words v(10);
    for (Word& w : v) w = static_cast<Word>(rng());
    lsps.push_back(v);
  }
  using Out = std::array<Word, 11>;
  for (const Words& lsp : lsps) {
    expect_all_forms_equal<Out>(
        "lsp to lp",
        [&](const KernelTable& k) {
          Out a{};
          k.lsp_to_lp(lsp.data(), a.data());
          return a;
        },
        [&] {
          Out a{};
          lsp_to_lp_chain(lsp.data(), a.data());
          return a;
        });
    for (const int m : {10, 2}) {
      const auto run = [&](auto convert) {
        Out lsf{};
        convert(lsp.data(), lsf.data(), m, lsp_cosine_table.data(), lsp_inverse_slope_table.data());
        return lsf;
      };
      expect_all_forms_equal<Out>(
          "normalised lsf", [&](const KernelTable& k) { return run(k.normalised_lsf); },
          [&] { return run(normalised_lsf_chain); });
      expect_all_forms_equal<Out>(
          "lsf", [&](const KernelTable& k) { return run(k.lsp_to_lsf); }, [&] { return run(lsp_to_lsf_chain); });
    }
  }
}

TEST(LspKernels, MaPredictionThroughSaturation) {
  // The codec's kind of words (LSFs in Q13, taps below 1 in Q15), full-scale
  // words whose products are (-32768)^2 and whose sums saturate both ways, and
  // random words.
  struct Case {
    const char* name;
    Word lsf;
    Word tap;
    Word memory;
    Word sum;
  };
  const Case cases[] = {
      {"the codec's range", 12000, 9000, 2339, 14000},
      {"(-32768)^2 products", kWordMin, kWordMin, kWordMin, kWordMin},
      {"saturating upwards", kWordMax, kWordMin, kWordMin, kWordMax},
      {"saturating downwards", kWordMin, kWordMax, kWordMax, kWordMax},
  };
  std::mt19937 rng(4);
  for (int trial = -1; trial < 40; ++trial) {
    Words lsf(10), taps(40), memory(40), sum(10);
    for (std::size_t i = 0; i < 40; ++i) {
      const Case* c = trial < 0 ? nullptr : &cases[static_cast<std::size_t>(trial) % std::size(cases)];
      const bool random = c == nullptr || (trial >= 4 && rng() % 3 == 0);
      taps[i] = random ? static_cast<Word>(rng()) : c->tap;
      memory[i] = random ? static_cast<Word>(rng()) : c->memory;
      if (i < 10) {
        lsf[i] = random ? static_cast<Word>(rng()) : c->lsf;
        sum[i] = random ? static_cast<Word>(rng()) : c->sum;
      }
    }
    using Out = std::array<Word, 10>;
    const auto run = [&](auto predict) {
      Out out{};
      predict(lsf.data(), out.data(), taps.data(), memory.data(), sum.data());
      return out;
    };
    expect_all_forms_equal<Out>(
        "ma residual", [&](const KernelTable& k) { return run(k.ma_residual); }, [&] { return run(ma_residual_chain); });
    expect_all_forms_equal<Out>(
        "ma compose", [&](const KernelTable& k) { return run(k.ma_compose); }, [&] { return run(ma_compose_chain); });
  }
}

}  // namespace
}  // namespace lark::kernels
