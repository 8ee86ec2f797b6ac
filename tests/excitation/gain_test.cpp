#include "excitation/gain.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "excitation/pitch.h"

namespace lark {
namespace {

constexpr int kN = 40;
using Vec = std::array<Word, kN>;

Word index_of_pair(int a, int b) {
  return static_cast<Word>(16 * gain_index_map_a[static_cast<std::size_t>(a)] +
                           gain_index_map_b[static_cast<std::size_t>(b)]);
}

GainPredictorMemory memory_filled_with(Word v) {
  GainPredictorMemory m;
  m.past_corrections_q10.fill(v);
  return m;
}

double gain_value(PredictedGain p) { return p.mantissa * std::ldexp(1.0, -p.exponent); }

struct Gains {
  Word pitch = 0;
  Word code = 0;
};

Gains decode_good(GainPredictorMemory& memory, Word index, const Vec& code) {
  Gains g;
  decode_gains(memory, index, code.data(), kN, g.pitch, g.code);
  return g;
}

// One subframe's vectors: a four-pulse code vector, its filtered version through
// a ringing impulse response, and a filtered adaptive vector.
struct Subframe {
  Vec code{};
  Vec filtered_code{};
  Vec filtered_adaptive{};

  explicit Subframe(Word adaptive_level = 3000) {
    const Word h[] = {4096, 3100, 1500, 200, -650, -900, -640, -250, 80, 260, 250, 140, 20, -60, -80};
    const int positions[] = {5, 16, 27, 38};
    const int signs[] = {1, -1, 1, 1};
    for (int k = 0; k < 4; ++k) {
      const int p = positions[k];
      code[static_cast<std::size_t>(p)] = signs[k] > 0 ? Word{8191} : Word{-8192};
      for (int n = p; n < kN && n - p < static_cast<int>(std::size(h)); ++n) {
        auto& y = filtered_code[static_cast<std::size_t>(n)];
        y = static_cast<Word>(y + signs[k] * h[n - p]);
      }
    }
    unsigned seed = 12345;
    for (auto& v : filtered_adaptive) {
      seed = seed * 1103515245U + 12345U;
      v = static_cast<Word>(static_cast<int>((seed >> 16) % 6001U) - 3000);
      v = static_cast<Word>(v * adaptive_level / 3000);
    }
  }

  // The target these gains reproduce: pitch gain (Q14) times the filtered
  // adaptive vector plus code gain (Q1) times the filtered code vector (Q12).
  [[nodiscard]] Vec target(Gains g) const {
    Vec x{};
    for (std::size_t n = 0; n < x.size(); ++n) {
      long v = long{filtered_adaptive[n]} * g.pitch / 16384 + long{filtered_code[n]} * g.code / 8192;
      if (v > 32767) v = 32767;
      if (v < -32768) v = -32768;
      x[n] = static_cast<Word>(v);
    }
    return x;
  }

  // Energy of x minus the reconstruction with gains g, relative to that of x.
  [[nodiscard]] double relative_error(const Vec& x, Gains g) const {
    double error = 0;
    double energy = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
      const double r = filtered_adaptive[n] * (g.pitch / 16384.0) + filtered_code[n] * (g.code / 8192.0);
      error += (x[n] - r) * (x[n] - r);
      energy += static_cast<double>(x[n]) * x[n];
    }
    return error / energy;
  }

  [[nodiscard]] GainTerms terms(const Vec& x) const {
    Word coeff[4];
    static_cast<void>(compute_pitch_gain(x.data(), filtered_adaptive.data(), coeff, kN));
    GainTerms t;
    set_pitch_gain_terms(coeff, t);
    correlate_gain_terms(x.data(), filtered_adaptive.data(), filtered_code.data(), t);
    return t;
  }
};

TEST(GainTables, UnmapTablesInvertTheIndexMaps) {
  for (std::size_t a = 0; a < gain_index_map_a.size(); ++a) {
    EXPECT_EQ(gain_index_unmap_a[static_cast<std::size_t>(gain_index_map_a[a])], static_cast<Word>(a));
  }
  for (std::size_t b = 0; b < gain_index_map_b.size(); ++b) {
    EXPECT_EQ(gain_index_unmap_b[static_cast<std::size_t>(gain_index_map_b[b])], static_cast<Word>(b));
  }
}

TEST(GainDecoder, EveryIndexDecodesToItsCodebookPair) {
  const Subframe s;
  for (int a = 0; a < kGainCodebookASize; ++a) {
    for (int b = 0; b < kGainCodebookBSize; ++b) {
      SCOPED_TRACE(16 * a + b);
      GainPredictorMemory m;
      const Gains g = decode_good(m, index_of_pair(a, b), s.code);
      const auto& ea = gain_codebook_a[static_cast<std::size_t>(a)];
      const auto& eb = gain_codebook_b[static_cast<std::size_t>(b)];
      EXPECT_EQ(g.pitch, ea.pitch_q14 + eb.pitch_q14);
      // The memory takes the pair's correction, whatever the code vector.
      GainPredictorMemory expected;
      update_gain_predictor(expected, Long{ea.code_q13} + eb.code_q13);
      EXPECT_EQ(m.past_corrections_q10, expected.past_corrections_q10);
    }
  }
}

// Corrections (sum of the two code parts, Q13) enter the memory as 20*log10 of
// half their value in Q10: factor 1 is 0 dB, factor 2 is 6.02 dB.
TEST(GainPredictor, UpdateEntersTheCorrectionInDecibels) {
  struct Case {
    Long correction;
    Word expected_q10;
  };
  const Case cases[] = {{8192, 0}, {16384, 6165}, {4096, -6165}, {32768, 12330}};
  for (const Case& c : cases) {
    GainPredictorMemory m;
    m.past_corrections_q10 = {1, 2, 3, 4};
    update_gain_predictor(m, c.correction);
    const std::array<Word, 4> expected = {c.expected_q10, 1, 2, 3};
    EXPECT_EQ(m.past_corrections_q10, expected) << c.correction;
  }
}

TEST(GainPredictor, ZeroCodeVectorTakesTheLogarithmOfZero) {
  const Vec zero{};
  const PredictedGain p = predict_gain(GainPredictorMemory{}, zero.data(), kN);
  EXPECT_EQ(p.mantissa, 32080);
  EXPECT_EQ(p.exponent, -2);
}

TEST(GainPredictor, PredictionFollowsTheMemoryAndTheCodeEnergy) {
  const Subframe s;
  // 6.02 dB more in every memory element raises the prediction by
  // 1.79 * 6.02 dB (the coefficient sum), about a factor 3.46.
  const PredictedGain low = predict_gain(memory_filled_with(0), s.code.data(), kN);
  const PredictedGain high = predict_gain(memory_filled_with(6165), s.code.data(), kN);
  const double ratio = gain_value(high) / gain_value(low);
  EXPECT_NEAR(ratio, 3.46, 0.02);
  for (const PredictedGain& p : {low, high}) {
    EXPECT_GE(p.mantissa, 16384);
    EXPECT_LE(p.mantissa, 32767);
  }
  // Halving the code vector (-6 dB of energy) doubles the predicted gain.
  Vec half = s.code;
  for (auto& v : half) v = static_cast<Word>(v / 2);
  const PredictedGain halved = predict_gain(memory_filled_with(0), half.data(), kN);
  EXPECT_NEAR(gain_value(halved) / gain_value(low),
              2.0, 0.01);
}

TEST(GainPredictor, ErasureAgeingLowersTheMeanToTheFloor) {
  GainPredictorMemory m = memory_filled_with(2000);
  update_gain_predictor_erasure(m);
  EXPECT_EQ(m.past_corrections_q10, (std::array<Word, 4>{-2096, 2000, 2000, 2000}));
  for (int i = 0; i < 12; ++i) update_gain_predictor_erasure(m);
  EXPECT_EQ(m.past_corrections_q10, memory_filled_with(kGainPredictorFloor).past_corrections_q10);
  update_gain_predictor_erasure(m);
  EXPECT_EQ(m.past_corrections_q10, memory_filled_with(kGainPredictorFloor).past_corrections_q10);
}

// The encoder quantizes targets built from the exact gains of every codebook pair;
// the decoder, starting from the same memory, must rebuild the encoder's gains and
// memory from the index alone. The quantized gains stay close to the planted ones.
TEST(GainQuantizer, DecoderRebuildsTheEncodersGainsForEveryPair) {
  const Subframe s;
  GainPredictorMemory encoder = memory_filled_with(10000);
  GainPredictorMemory decoder = encoder;
  for (const Word taming : {Word{0}, Word{1}}) {
    for (int a = 0; a < kGainCodebookASize; ++a) {
      for (int b = 0; b < kGainCodebookBSize; ++b) {
        SCOPED_TRACE(testing::Message() << "taming " << taming << " pair " << a << "," << b);
        GainPredictorMemory probe = encoder;
        const Gains planted = decode_good(probe, index_of_pair(a, b), s.code);
        const Vec x = s.target(planted);

        Gains q;
        const Word index = quantize_gains(encoder, s.code.data(), s.terms(x), kN, taming, q.pitch, q.code);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 128);
        const Gains d = decode_good(decoder, index, s.code);
        EXPECT_EQ(d.pitch, q.pitch);
        EXPECT_EQ(d.code, q.code);
        ASSERT_EQ(decoder.past_corrections_q10, encoder.past_corrections_q10);

        if (taming == 1) {
          EXPECT_LT(q.pitch, 16383);
        } else {
          EXPECT_LT(s.relative_error(x, q), 0.002);
        }
      }
    }
  }
}

TEST(GainQuantizer, TamingKeepsThePitchGainBelowOne) {
  const Subframe s;
  const Gains planted = {19000, 2000};  // pitch gain 1.16
  const Vec x = s.target(planted);
  for (const Word taming : {Word{0}, Word{1}}) {
    GainPredictorMemory m = memory_filled_with(10000);
    Gains q;
    static_cast<void>(quantize_gains(m, s.code.data(), s.terms(x), kN, taming, q.pitch, q.code));
    if (taming == 0) {
      EXPECT_GT(q.pitch, 16383);
    } else {
      EXPECT_LT(q.pitch, 16383);
    }
  }
}

// Silent vectors make the determinant zero: the division fault is recorded for
// the caller instead of ending anything, and the result is still a valid index.
TEST(GainQuantizer, DegenerateCorrelationsRecordADivisionFault) {
  const Vec zero{};
  Subframe s;
  s.filtered_code = zero;
  s.filtered_adaptive = zero;
  GainPredictorMemory m;
  Gains q;
  clear_arith_fault();
  const Word index = quantize_gains(m, s.code.data(), s.terms(zero), kN, 0, q.pitch, q.code);
  EXPECT_TRUE(has_arith_fault());
  clear_arith_fault();
  EXPECT_GE(index, 0);
  EXPECT_LT(index, 128);
}

}  // namespace
}  // namespace lark
