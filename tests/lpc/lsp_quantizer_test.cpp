#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "lpc/lsp.h"
#include "lpc/lsp_decoder.h"
#include "lpc/lsp_quantizer.h"

namespace lark {
namespace {

using Vec = std::array<Word, kLpOrder>;

LspPredictorMemory filled_memory(Word value) {
  LspPredictorMemory m;
  for (auto& row : m.rows) row.fill(value);
  return m;
}

Vec to_lsp(const Vec& lsf) {
  Vec lsp{};
  lsf_to_lsp(lsf.data(), lsp.data(), kLpOrder);
  return lsp;
}

// --- building blocks --------------------------------------------------------------

TEST(LspQuantizer, RearrangeMovesCrowdedPairsApartInOnePass) {
  using Fn = void (*)(Word*, Word);
  struct Case {
    const char* what;
    Fn fn;
    Word gap;
    Vec in;
    Vec out;
  };
  // Entries well apart unless a case crowds them.
  const Case cases[] = {
      {"close pair: half the shortfall each way", rearrange_lsf, 10,
       {1000, 1004, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {997, 1007, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
      {"odd shortfall rounds the move down", rearrange_lsf, 10,
       {1000, 1003, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {997, 1006, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
      {"crossed pair swaps into order", rearrange_lsf, 10,
       {1010, 1000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {1000, 1010, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
      {"pair exactly one gap apart is untouched", rearrange_lsf, 5,
       {1000, 1005, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {1000, 1005, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
      {"a later pair sees the earlier move", rearrange_lsf, 10,
       {1000, 1005, 1010, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {998, 1004, 1013, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
      {"last pair", rearrange_lsf, 10,
       {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 9002},
       {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 8996, 9006}},
      {"lower half: pairs up to (3,4) only", rearrange_lsf_lower, 10,
       {1000, 2000, 3000, 4000, 4004, 4006, 7000, 8000, 9000, 10000},
       {1000, 2000, 3000, 3997, 4007, 4006, 7000, 8000, 9000, 10000}},
      {"upper half: pairs from (4,5) on only", rearrange_lsf_upper, 10,
       {1000, 1002, 3000, 4000, 5000, 5004, 7000, 8000, 9000, 10000},
       {1000, 1002, 3000, 4000, 4997, 5007, 7000, 8000, 9000, 10000}},
  };
  for (const Case& c : cases) {
    Vec v = c.in;
    c.fn(v.data(), c.gap);
    EXPECT_EQ(v, c.out) << c.what;
  }
}

TEST(LspQuantizer, StabilizeOrdersSpacesAndReportsRangeRepairs) {
  struct Case {
    const char* what;
    Vec in;
    Vec out;
    LspStabilityWarnings warnings;
  };
  const Case cases[] = {
      {"well-formed vector is left alone",
       {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {}},
      {"first below the floor is raised, its neighbour spaced from it",
       {10, 200, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {40, 361, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {.low = true}},
      {"negative first",
       {-500, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {40, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {.low = true}},
      {"last above the ceiling is lowered",
       {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 25700},
       {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 25681},
       {.high = true}},
      {"crowded neighbours move up to exactly 321 each",
       {2339, 4679, 7018, 9358, 9400, 9500, 16377, 18717, 21056, 23396},
       {2339, 4679, 7018, 9358, 9679, 10000, 16377, 18717, 21056, 23396},
       {}},
      {"an out-of-order pair is swapped first",
       {2339, 4679, 7018, 9358, 11698, 11600, 16377, 18717, 21056, 23396},
       {2339, 4679, 7018, 9358, 11600, 11921, 16377, 18717, 21056, 23396},
       {}},
      {"spacing pushes the last over the ceiling: both repairs",
       {0, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 25600, 25650},
       {40, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 25600, 25681},
       {.low = true, .high = true}},
  };
  for (const Case& c : cases) {
    Vec v = c.in;
    const LspStabilityWarnings w = stabilize_lsf(v.data());
    EXPECT_EQ(v, c.out) << c.what;
    EXPECT_EQ(w, c.warnings) << c.what;
  }
}

TEST(LspQuantizer, WeightsFollowNeighbourDistances) {
  struct Case {
    const char* what;
    Vec lsf;
    Vec weights;
  };
  const Case cases[] = {
      // Distances -7221, -6192 x 8, +6485: 10 d^2 + 1 in Q11, the last at 1; the
      // largest already has its top bit at bit 14.
      {"spacing 1000", {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {17960, 13748, 13748, 13748, 16497, 16497, 13748, 13748, 13748, 2048}},
      // The largest (from the last distance) needs one shift.
      {"pi/11 spacing", {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396},
       {16686, 11626, 11626, 11620, 13950, 13950, 11620, 11626, 11626, 23036}},
  };
  for (const Case& c : cases) {
    Vec w{};
    compute_lsf_weights(c.lsf.data(), w.data());
    EXPECT_EQ(w, c.weights) << c.what;
  }
}

// Five equal first-stage entries: the gap-10 pass leaves a cascade of pairs closer
// than 5, which the second pass spreads. The lower half takes its second-stage row
// from i2, the upper half from i3.
TEST(LspQuantizer, ReconstructSumsStagesAndRearrangesWithGap10Then5) {
  const LsfRow crowded = {1000, 1000, 1000, 1000, 1000, 9000, 10000, 11000, 12000, 13000};
  std::array<LsfRow, kLsfCodebook1Rows> codebook_1{};
  codebook_1[1] = crowded;
  std::array<LsfRow, kLsfCodebook2Rows> codebook_2{};
  codebook_2[0] = {7, 7, 7, 7, 7, 0, 0, 0, 0, 0};
  codebook_2[2] = {0, 0, 0, 0, 0, 5, 5, 5, 5, 5};
  const LsfQuantizerTables tables = {.codebook_1 = codebook_1, .codebook_2 = codebook_2};
  const LspPredictorMemory memory;
  Vec residual{};
  Vec lsf{};
  (void)reconstruct_lsf(tables, {.predictor = 0, .first = 1, .lower = 2, .upper = 0}, memory,
                        lsf.data(), residual.data());
  EXPECT_EQ(residual, (Vec{994, 997, 998, 1002, 1009, 9000, 10000, 11000, 12000, 13000}));
  Vec expected{};
  compose_lsf(residual.data(), expected.data(), ma_predictor[0], memory, ma_predictor_sum[0]);
  (void)stabilize_lsf(expected.data());
  EXPECT_EQ(lsf, expected);
}

TEST(LspQuantizer, ComposeOnResetMemoryScalesInitialLsfsBySumOfTaps) {
  const LspPredictorMemory memory;
  const Vec zero{};
  for (int p = 0; p < kMaPredictorCount; ++p) {
    const auto up = static_cast<std::size_t>(p);
    Vec lsf{};
    compose_lsf(zero.data(), lsf.data(), ma_predictor[up], memory, ma_predictor_sum[up]);
    for (std::size_t i = 0; i < kLpOrder; ++i) {
      // The taps add up to 1 - ma_predictor_sum; hi16 truncates.
      const Long expected = (Long{lsf_predictor_init[i]} * (32768 - ma_predictor_sum[up][i])) >> 15;
      EXPECT_EQ(lsf[i], expected) << "predictor " << p << " coefficient " << i;
    }
  }
}

TEST(LspQuantizer, UpdateShiftsRowsOlder) {
  LspPredictorMemory memory = filled_memory(777);
  reset_lsp_predictor(memory);
  EXPECT_EQ(memory, LspPredictorMemory{});
  const Vec a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Vec b = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10};
  update_lsp_predictor(a.data(), memory);
  update_lsp_predictor(b.data(), memory);
  EXPECT_EQ(memory.rows[0], b);
  EXPECT_EQ(memory.rows[1], a);
  EXPECT_EQ(memory.rows[2], lsf_predictor_init);
  EXPECT_EQ(memory.rows[3], lsf_predictor_init);
}

// A memory saturated at the top drives every target to -32768, so every first- and
// second-stage distance and both predictor distortions saturate: the strict rules
// keep index 0 everywhere and predictor 0.
TEST(LspQuantizer, SaturatedTiesKeepTheFirstCandidateAndPredictorZero) {
  const LspPredictorMemory memory = filled_memory(kWordMax);
  const Vec lsp = to_lsp(lsf_predictor_init);
  Vec q{};
  Vec residual{};
  std::array<Word, 2> indices{-1, -1};
  (void)quantize_lsp(lsp.data(), q.data(), indices.data(), memory, residual.data());
  EXPECT_EQ(indices[0], 0);
  EXPECT_EQ(indices[1], 0);
}

// Extreme memories push the rebuilt vector out of range on either side; the
// decoder reports the repair exactly as the encoder does.
TEST(LspQuantizer, RangeRepairsAreReportedByEncoderAndDecoder) {
  struct Case {
    Word memory_fill;
    LspStabilityWarnings warnings;
  };
  const Case cases[] = {{kWordMax, {.high = true}}, {kWordMin, {.low = true}}};
  const std::array<Word, 2> indices{0, 0};
  for (const Case& c : cases) {
    LspPredictorMemory memory = filled_memory(c.memory_fill);
    Vec lsp{};
    Vec previous_lsf = lsf_predictor_init;
    Word previous_predictor = 0;
    EXPECT_EQ(decode_lsp(indices.data(), lsp.data(), 0, memory, previous_lsf.data(),
                         previous_predictor),
              c.warnings)
        << c.memory_fill;
    EXPECT_GE(previous_lsf[0], 40);
    EXPECT_LE(previous_lsf[kLpOrder - 1], 25681);
  }
}

// --- encoder and decoder in step ---------------------------------------------------

// LSPs of order-10 filters with five resonances whose frequencies and bandwidths
// glide like a talker's formants, with abrupt changes of vowel, crowded resonance
// pairs and flat (noise-like) frames mixed in.
std::vector<Vec> synthetic_lsp_track(int frames) {
  std::vector<Vec> track;
  Vec previous = to_lsp(lsf_predictor_init);
  const double base[2][5] = {{700, 1200, 2500, 3300, 3750}, {300, 2200, 2900, 3400, 3800}};
  for (int n = 0; n < frames; ++n) {
    const int vowel = (n / 37) % 2;
    std::array<double, 5> f{};
    std::array<double, 5> r{};
    for (int k = 0; k < 5; ++k) {
      const double phase = 0.9 * k + 0.3 * vowel;
      f[static_cast<std::size_t>(k)] =
          base[vowel][k] + (60.0 + 25 * k) * std::sin(2 * std::numbers::pi * n / (23.0 + 7 * k) + phase);
      r[static_cast<std::size_t>(k)] = 0.86 + 0.08 * std::sin(2 * std::numbers::pi * n / (31.0 + 5 * k));
    }
    if (n % 53 == 17) f[1] = f[0] + 90;  // two resonances almost on top of each other
    if (n % 41 == 29) r.fill(0.3);       // nearly flat spectrum
    // A(z) as the product of the resonators' second-order sections.
    std::array<double, kLpOrder + 1> a{1.0};
    for (int k = 0; k < 5; ++k) {
      const double theta = 2 * std::numbers::pi * f[static_cast<std::size_t>(k)] / 8000;
      const double rk = r[static_cast<std::size_t>(k)];
      const double c1 = -2 * rk * std::cos(theta);
      const double c2 = rk * rk;
      for (int i = 2 * k + 2; i >= 1; --i) {
        const auto ui = static_cast<std::size_t>(i);
        a[ui] += c1 * a[ui - 1] + (i >= 2 ? c2 * a[ui - 2] : 0.0);
      }
    }
    std::array<Word, kLpOrder + 1> a_q12{};
    for (std::size_t i = 0; i <= kLpOrder; ++i) {
      const double v = std::round(a[i] * 4096);
      EXPECT_LT(std::abs(v), 32768.0) << "frame " << n;
      a_q12[i] = static_cast<Word>(std::clamp(v, -32768.0, 32767.0));
    }
    Vec lsp{};
    lp_to_lsp(a_q12.data(), lsp.data(), previous.data());
    track.push_back(lsp);
    previous = lsp;
  }
  return track;
}

struct EncodedFrame {
  bool forward = true;  // false: a backward-LP frame, no LSPs sent, no memory update
  std::array<Word, 2> indices{};
  Vec quantized_lsp{};
  LspPredictorMemory memory_after;
};

std::vector<EncodedFrame> encode_track(const std::vector<Vec>& track) {
  std::vector<EncodedFrame> out;
  LspPredictorMemory memory;
  reset_lsp_predictor(memory);
  for (std::size_t n = 0; n < track.size(); ++n) {
    EncodedFrame e;
    e.forward = n % 11 != 5;
    Vec residual{};
    const LspStabilityWarnings w = quantize_lsp(track[n].data(), e.quantized_lsp.data(),
                                                e.indices.data(), memory, residual.data());
    EXPECT_FALSE(w.any()) << "frame " << n;
    if (e.forward) update_lsp_predictor(residual.data(), memory);
    e.memory_after = memory;
    out.push_back(e);
  }
  return out;
}

struct LspDecoder {
  LspPredictorMemory memory;
  Vec previous_lsf{};
  Word previous_predictor = 0;
  LspDecoder() { reset_lsp_decoder(memory, previous_lsf.data(), previous_predictor); }
  Vec decode(const std::array<Word, 2>& indices, Word bad) {
    Vec lsp{};
    (void)decode_lsp(indices.data(), lsp.data(), bad, memory, previous_lsf.data(),
                     previous_predictor);
    return lsp;
  }
};

constexpr int kTrackFrames = 800;

TEST(LspDecoder, ReproducesTheEncodersQuantizedLspsFrameAfterFrame) {
  const std::vector<Vec> track = synthetic_lsp_track(kTrackFrames);
  const std::vector<EncodedFrame> encoded = encode_track(track);
  LspDecoder decoder;
  int predictor_1_frames = 0;
  double lsf_error = 0;
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    const EncodedFrame& e = encoded[n];
    if (!e.forward) continue;
    ASSERT_EQ(decoder.decode(e.indices, 0), e.quantized_lsp) << "frame " << n;
    ASSERT_EQ(decoder.memory, e.memory_after) << "frame " << n;
    predictor_1_frames += (e.indices[0] >> 7) & 1;
    Vec lsf{};
    Vec quantized_lsf{};
    lsp_to_lsf(track[n].data(), lsf.data(), kLpOrder);
    lsp_to_lsf(e.quantized_lsp.data(), quantized_lsf.data(), kLpOrder);
    for (std::size_t j = 0; j < kLpOrder; ++j) lsf_error += std::abs(lsf[j] - quantized_lsf[j]);
  }
  // The track exercises both predictors, and the quantized LSFs follow the input
  // (a sign or scale fault shared by both sides would not). Tables trained on
  // speech serve these synthetic spectra less well, hence the loose bound.
  EXPECT_GT(predictor_1_frames, 0);
  EXPECT_LT(predictor_1_frames, kTrackFrames);
  EXPECT_LT(lsf_error / (kTrackFrames * kLpOrder), 700.0);
}

TEST(LspDecoder, IgnoresIndexBitsAboveTheFields) {
  const std::vector<Vec> track = synthetic_lsp_track(40);
  const std::vector<EncodedFrame> encoded = encode_track(track);
  LspDecoder clean;
  LspDecoder noisy;
  for (const EncodedFrame& e : encoded) {
    if (!e.forward) continue;
    const std::array<Word, 2> junk = {static_cast<Word>(e.indices[0] | 0x7f00),
                                      static_cast<Word>(e.indices[1] | 0x7c00)};
    EXPECT_EQ(noisy.decode(junk, 0), clean.decode(e.indices, 0));
    EXPECT_EQ(noisy.memory, clean.memory);
  }
}

// An erased frame repeats the last good LSFs and pushes the residual that rebuilds
// them with the last good predictor, so the decoder's memory leaves the encoder's.
// Good frames push residuals that depend on the indices alone: four good frames in a
// row refill the memory, and from then on the decoder is back in step exactly.
TEST(LspDecoder, ErasuresRepeatTheLastLspsAndFourGoodFramesResynchronise) {
  const std::vector<Vec> track = synthetic_lsp_track(kTrackFrames);
  const std::vector<EncodedFrame> encoded = encode_track(track);

  // Frame 0 (a fresh decoder), a burst of three, and single erasures right after
  // frames of either predictor.
  std::vector<bool> erased(encoded.size(), false);
  erased[0] = true;
  erased[100] = erased[101] = erased[102] = true;
  int singles[2] = {0, 0};
  for (std::size_t n = 150; n + 1 < encoded.size(); n += 9) {
    const int p = (encoded[n].indices[0] >> 7) & 1;
    if (encoded[n].forward && encoded[n + 1].forward && singles[p] < 6) {
      erased[n + 1] = true;
      ++singles[p];
    }
  }
  ASSERT_GT(singles[0], 0);
  ASSERT_GT(singles[1], 0);

  LspDecoder decoder;
  Vec last_output = to_lsp(lsf_predictor_init);
  int good_since_erasure = 4;
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    const EncodedFrame& e = encoded[n];
    if (!e.forward) continue;
    if (erased[n]) {
      const LspPredictorMemory before = decoder.memory;
      const Vec lsf = decoder.previous_lsf;
      const Word p = decoder.previous_predictor;
      EXPECT_EQ(decoder.decode(e.indices, 1), last_output) << "frame " << n;
      EXPECT_EQ(decoder.previous_lsf, lsf);
      EXPECT_EQ(decoder.previous_predictor, p);
      const auto up = static_cast<std::size_t>(p);
      Vec rebuilt{};
      compose_lsf(decoder.memory.rows[0].data(), rebuilt.data(), ma_predictor[up], before,
                  ma_predictor_sum[up]);
      for (std::size_t j = 0; j < kLpOrder; ++j) {
        EXPECT_NEAR(rebuilt[j], lsf[j], 8) << "frame " << n << " coefficient " << j;
      }
      EXPECT_NE(decoder.memory, e.memory_after) << "frame " << n;
      good_since_erasure = 0;
      continue;
    }
    last_output = decoder.decode(e.indices, 0);
    ++good_since_erasure;
    if (good_since_erasure >= 4) {
      EXPECT_EQ(decoder.memory, e.memory_after) << "frame " << n;
    } else {
      EXPECT_NE(decoder.memory, e.memory_after) << "frame " << n;
    }
    if (good_since_erasure >= 5) {
      EXPECT_EQ(last_output, e.quantized_lsp) << "frame " << n;
    }
  }
}

}  // namespace
}  // namespace lark
