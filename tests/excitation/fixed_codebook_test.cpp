#include "excitation/fixed_codebook.h"

#include <gtest/gtest.h>

#include <array>

namespace lark {
namespace {

using Vec = std::array<Word, kSubframeLength>;

// A decaying, ringing impulse response like that of a weighted synthesis filter.
Vec ringing_response() {
  Vec h{};
  const Word head[] = {4096, 3100, 1500, 200, -650, -900, -640, -250, 80, 260, 250, 140, 20, -60, -80};
  for (std::size_t n = 0; n < std::size(head); ++n) h[n] = head[n];
  return h;
}

Vec unit_impulse() {
  Vec h{};
  h[0] = 4096;
  return h;
}

struct Pulse {
  Word position;
  bool positive;
};

// The target a pulse pattern produces through h: the sum of signed shifted copies.
Vec filtered_pulses(const std::array<Pulse, 4>& pulses, const Vec& h) {
  Vec y{};
  for (const Pulse& p : pulses) {
    for (int n = p.position; n < kSubframeLength; ++n) {
      const Word v = h[static_cast<std::size_t>(n - p.position)];
      y[static_cast<std::size_t>(n)] = static_cast<Word>(y[static_cast<std::size_t>(n)] + (p.positive ? v : -v));
    }
  }
  return y;
}

TEST(FixedCodebook8k, DecodesPositionFieldsAndSigns) {
  struct Case {
    Word sign_word;
    Word index;
    PulsePositions8k positions;
  };
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3}},                        // all negative at the default positions
      {15, 1 << 9, {0, 1, 2, 4}},                  // m3 = 1: pulse 3 on track 4
      {5, 15 << 9, {0, 1, 2, 39}},                 // m3 = 15: the last position
      {10, 7 | (7 << 3) | (7 << 6) | (14 << 9), {35, 36, 37, 38}},
      {9, 3 | (5 << 3) | (1 << 6) | (6 << 9), {15, 26, 7, 18}},
      // Bits above 12 (a corrupt or random word) are ignored.
      {-1, static_cast<Word>(0xE000 | 3 | (5 << 3) | (1 << 6) | (6 << 9)), {15, 26, 7, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Vec code;
    code.fill(1234);
    decode_fixed_codebook_8k(c.sign_word, c.index, code.data());
    Vec expected{};
    for (int k = 0; k < 4; ++k) {
      const bool positive = ((c.sign_word >> k) & 1) != 0;
      expected[static_cast<std::size_t>(c.positions[static_cast<std::size_t>(k)])] = positive ? 8191 : -8192;
    }
    EXPECT_EQ(code, expected);
  }
}

TEST(FixedCodebook8k, PositionIndexRoundTripsOverTheWholeCodebook) {
  for (int index = 0; index < (1 << 13); ++index) {
    const PulsePositions8k p = decode_pulse_positions_8k(static_cast<Word>(index));
    ASSERT_EQ(p[0] % 5, 0) << index;
    ASSERT_EQ(p[1] % 5, 1) << index;
    ASSERT_EQ(p[2] % 5, 2) << index;
    ASSERT_TRUE(p[3] % 5 == 3 || p[3] % 5 == 4) << index;
    ASSERT_LT(p[3], kSubframeLength) << index;
    ASSERT_EQ(encode_pulse_positions_8k(p), index);
  }
}

TEST(FixedCodebook8k, PitchSharpeningIsARecursiveComb) {
  Vec v{};
  v[0] = 1000;
  v[5] = -2000;
  sharpen_with_pitch(v.data(), 13, 16384);  // factor 0.5
  Vec expected{};
  expected[0] = 1000;
  expected[5] = -2000;
  expected[13] = 500;    // first echoes
  expected[18] = -1000;
  expected[26] = 250;    // echoes of echoes
  expected[31] = -500;
  expected[39] = 125;
  EXPECT_EQ(v, expected);

  for (const Word t0 : {Word{40}, Word{143}}) {
    Vec w = ringing_response();
    sharpen_with_pitch(w.data(), t0, 26034);
    EXPECT_EQ(w, ringing_response()) << t0;
  }
}

TEST(FixedCodebook8k, ZeroTargetGivesDefaultPulsesAndSpendsNoBudget) {
  const Vec x{};
  Word carry = -5;  // any start value: the first subframe overwrites it
  for (const int start : {0, 40}) {
    Vec h = ringing_response();
    Vec code, y;
    Word signs = -1;
    const Word index = search_fixed_codebook_8k(x.data(), h.data(), 60, 3277, start, carry,
                                                code.data(), y.data(), signs);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(signs, 15);
    EXPECT_EQ(carry, start == 0 ? 105 : 180);
    EXPECT_EQ(y, filtered_pulses({{{0, true}, {1, true}, {2, true}, {3, true}}}, ringing_response()));
    Vec expected{};
    for (int p = 0; p < 4; ++p) expected[static_cast<std::size_t>(p)] = 8191;
    EXPECT_EQ(code, expected);
  }
}

TEST(FixedCodebook8k, FindsAPlantedPulsePatternInANoiselessTarget) {
  struct Case {
    std::array<Pulse, 4> pulses;
    Word t0;
    Word sharpening_q14;
  };
  const Case cases[] = {
      {{{{15, true}, {31, false}, {7, true}, {24, false}}}, 80, 3277},
      {{{{35, false}, {36, false}, {37, false}, {39, true}}}, 143, 13017},
      {{{{5, true}, {16, true}, {27, false}, {38, true}}}, 20, 13017},  // sharpened
      {{{{20, false}, {1, true}, {32, true}, {13, false}}}, 33, 6000},  // sharpened
      {{{{0, true}, {11, false}, {22, true}, {3, true}}}, 25, 3277},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pulses[0].position);
    const Word sharpening = static_cast<Word>(2 * c.sharpening_q14);
    Vec sharpened_h = ringing_response();
    sharpen_with_pitch(sharpened_h.data(), c.t0, sharpening);
    const Vec x = filtered_pulses(c.pulses, sharpened_h);

    Vec h = ringing_response();
    Vec code, y;
    Word signs = 0;
    Word carry = 0;
    const Word index = search_fixed_codebook_8k(x.data(), h.data(), c.t0, c.sharpening_q14, 0,
                                                carry, code.data(), y.data(), signs);
    EXPECT_EQ(h, sharpened_h);
    EXPECT_EQ(index, encode_pulse_positions_8k({c.pulses[0].position, c.pulses[1].position,
                                                c.pulses[2].position, c.pulses[3].position}));
    Word expected_signs = 0;
    for (int k = 0; k < 4; ++k) {
      if (c.pulses[static_cast<std::size_t>(k)].positive) expected_signs = static_cast<Word>(expected_signs | (1 << k));
    }
    EXPECT_EQ(signs, expected_signs);
    EXPECT_EQ(y, x);  // the filtered code vector reproduces the target

    // The decoder rebuilds the same code vector from the two codewords.
    Vec decoded;
    decode_fixed_codebook_8k(signs, index, decoded.data());
    sharpen_with_pitch(decoded.data(), c.t0, sharpening);
    EXPECT_EQ(decoded, code);
  }
}

// With a unit impulse response every candidate has the same energy, so the
// criterion grows with the sum of the magnitudes. The target makes every triple
// with p0 != 0 pass the threshold and each one better than the one before it:
// the winner is the last triple the budget lets the search reach.
TEST(FixedCodebook8k, BudgetLimitsTheSearchAndCarriesOver) {
  Vec x{};
  for (int i = 0; i < 8; ++i) {
    const auto u = static_cast<std::size_t>(5 * i);
    x[u] = i == 0 ? Word{0} : i == 2 ? Word{3128} : Word{3000};
    x[u + 1] = static_cast<Word>(3000 + 16 * i);
    x[u + 2] = static_cast<Word>(3000 + 2 * i);
    x[u + 3] = 3000;
    x[u + 4] = 3000;
  }
  struct Case {
    int start;
    Word carry_in;
    PulsePositions8k expected;  // the triple of step 75 + carry, pulse 3 at its first position
  };
  const Case cases[] = {
      {0, 7, {10, 26, 2, 3}},   // 105 steps: step 105 is (i0, i1, i2) = (2, 5, 0)
      {40, 0, {10, 6, 12, 3}},  // 75 steps after a first subframe that used them all
      {40, 10, {10, 11, 22, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + c.carry_in);
    Vec h = unit_impulse();
    Vec code, y;
    Word signs = 0;
    Word carry = c.carry_in;
    const Word index = search_fixed_codebook_8k(x.data(), h.data(), 100, 3277, c.start, carry,
                                                code.data(), y.data(), signs);
    EXPECT_EQ(decode_pulse_positions_8k(index), c.expected);
    EXPECT_EQ(signs, 15);
    EXPECT_EQ(carry, 0);
  }
}

}  // namespace
}  // namespace lark
