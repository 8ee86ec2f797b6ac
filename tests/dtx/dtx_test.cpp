#include "dtx/dtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "bitstream/serial_format.h"
#include "dtx/comfort_noise.h"
#include "dtx/sid.h"
#include "encoder/encode_frame.h"
#include "lpc/lp_analysis.h"
#include "lpc/lsf_tables.h"
#include "lpc/lsp.h"

namespace lark {
namespace {

// --- SID tables and energy quantizer ----------------------------------------------

TEST(SidGainIndex, ThresholdsAndLevelGrid) {
  // The L values sit on either side of the three thresholds of the Q10 log
  // (-2721, 4762, 22111) at the given exponents.
  struct Case {
    Long L;
    Word sh;
    SidGain expected;
  };
  for (const Case c : {
           Case{166181, 20, {-12, 0}},                 // x = -2722
           Case{166182, 20, {-12, 0}},                 // x = -2721: still the floor
           Case{166294, 20, {-4, 1}},                  // x = -2720
           Case{1, 20, {-12, 0}}, Case{0, 0, {0, 2}},  // no energy: log 0, the 0 dB step
           Case{25708, 10, {12, 5}},                   // x = 4761
           Case{25709, 10, {12, 5}},                   // x = 4762: last of the 4 dB steps
           Case{25727, 10, {16, 6}},                   // x = 4763: first of the 2 dB steps
           Case{1024, 0, {30, 13}},                    // x = 10240
           Case{3161928, 0, {66, 31}},                 // x = 22111
           Case{kLongMax, 0, {66, 31}},                // far above the ceiling
       }) {
    EXPECT_EQ(sid_gain_index(c.L, c.sh), c.expected) << c.L << " " << c.sh;
  }
  // Every index is reachable and its level follows the grid.
  std::vector<bool> seen(kSidGainCount, false);
  for (const Word sh : {Word{20}, Word{0}}) {
    for (Long L = 1; L < kLongMax / 2; L += L / 64 + 1) {
      const SidGain g = sid_gain_index(L, sh);
      seen[at(g.index)] = true;
      const int expected_level = g.index == 0   ? -12
                                 : g.index <= 5 ? 4 * g.index - 8
                                                : 2 * g.index + 4;
      ASSERT_EQ(g.level, expected_level) << L;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kSidGainCount);
}

TEST(QuantizeSidGain, AveragesTheEnergiesItIsGiven) {
  struct Case {
    std::array<Word, 2> energy;
    std::array<Word, 2> exponent;
    int n;
    SidGain expected;
  };
  for (const Case c : {
           // One energy of 0.5 * 2^-e: its level drops 3 dB per step of e.
           Case{{16384, 0}, {0, 0}, 1, {12, 5}},
           Case{{16384, 0}, {-10, 0}, 1, {42, 19}},
           Case{{16384, 0}, {-20, 0}, 1, {66, 31}},
           // Two equal energies average to the same level as one.
           Case{{16384, 16384}, {-10, -10}, 2, {42, 19}},
           // Averaging with a quarter of it: 10 log10(0.625) = -2 dB.
           Case{{16384, 16384}, {-10, -8}, 2, {40, 18}},
           Case{{16384, 16384}, {-8, -10}, 2, {40, 18}},
           // The decoder's form: 2 * 80 samples at RMS 1000.
           Case{{19531, 0}, {13, 0}, 0, {64, 30}},
       }) {
    EXPECT_EQ(quantize_sid_gain(c.energy.data(), c.exponent.data(), c.n), c.expected)
        << c.energy[0] << " " << c.exponent[0] << " n " << c.n;
  }
}

TEST(SidTables, GainTableFollowsTheLevelsAndPredictorsMatchTheSpeechOnes) {
  // Gain of index i is about 8 * 10^(level / 20).
  for (int i = 0; i < kSidGainCount; ++i) {
    const double level = i == 0 ? -12 : i <= 5 ? 4 * i - 8 : 2 * i + 4;
    EXPECT_NEAR(sid_gain_table[at(i)] / (8.0 * std::pow(10.0, level / 20.0)), 1.0, 0.03) << i;
  }

  SidPredictors p{};
  init_sid_predictors(p);
  EXPECT_EQ(p[0], ma_predictor[0]);
  for (int k = 0; k < kMaPredictorTaps; ++k) {
    for (int i = 0; i < kLpOrder; ++i) {
      const double mix = 0.6 * ma_predictor[0][at(k)][at(i)] + 0.4 * ma_predictor[1][at(k)][at(i)];
      EXPECT_NEAR(p[1][at(k)][at(i)], mix, 1.5) << k << " " << i;
    }
  }
  // The fixed one-minus-sums of the SID predictors must describe the taps that the
  // speech predictors give them (the mix truncates each of the four taps).
  for (int q = 0; q < kSidPredictorCount; ++q) {
    for (int i = 0; i < kLpOrder; ++i) {
      int one_minus_sum = 32768;
      for (int k = 0; k < kMaPredictorTaps; ++k) one_minus_sum -= p[at(q)][at(k)][at(i)];
      EXPECT_NEAR(one_minus_sum, sid_predictor_sum[at(q)][at(i)], 4) << q << " " << i;
      EXPECT_NEAR(sid_predictor_sum_inverse[at(q)][at(i)],
                  4096.0 * 32768.0 / sid_predictor_sum[at(q)][at(i)], 3.0);
    }
  }
}

// --- SID LSF quantizer ------------------------------------------------------------

TEST(QuantizeSidLsf, DecoderRebuildsTheSameLspsAndMemory) {
  SidPredictors predictors{};
  init_sid_predictors(predictors);
  // Start memory, then a memory shifted by earlier frames.
  LspPredictorMemory moved;
  for (int k = 0; k < kMaPredictorTaps; ++k) {
    for (int i = 0; i < kLpOrder; ++i)
      moved.rows[at(k)][at(i)] = static_cast<Word>(1200 * i + 300 * k + 900);
  }
  const std::array<Word, 10> flat_noise = {31441, 27566,  21458,  13612,  4663,
                                           -4663, -13612, -21458, -27566, -31441};
  const std::array<Word, 10> low_pass = {32500, 31800, 30000,  26000,  19000,
                                         9000,  -2000, -14000, -24000, -30500};
  for (const LspPredictorMemory& start : {LspPredictorMemory{}, moved}) {
    for (const auto& lsp : {flat_noise, low_pass}) {
      LspPredictorMemory enc = start;
      std::array<Word, 10> sid_lsp{};
      std::array<Word, 3> indices{};
      (void)quantize_sid_lsf(lsp.data(), sid_lsp.data(), indices.data(), enc, predictors);
      EXPECT_LT(indices[0], 2);
      EXPECT_LT(indices[1], kSidFirstStageCount);
      EXPECT_LT(indices[2], kSidSecondStageCount);

      LspPredictorMemory dec = start;
      std::array<Word, 10> decoded{};
      (void)decode_sid_lsf(indices.data(), decoded.data(), dec, predictors);
      EXPECT_EQ(decoded, sid_lsp);
      EXPECT_EQ(dec, enc);
      EXPECT_NE(enc, start);
      for (int i = 1; i < kLpOrder; ++i) EXPECT_LT(sid_lsp[at(i)], sid_lsp[at(i - 1)]);
    }
  }
}

TEST(QuantizeSidLsf, SaturatedDistancesKeepTheFirstSurvivorAndVector) {
  // A memory far outside any LSF range drives every target, and with it every
  // first- and second-stage distance, into saturation.
  SidPredictors predictors{};
  init_sid_predictors(predictors);
  LspPredictorMemory memory;
  for (auto& row : memory.rows) row.fill(-30000);
  const std::array<Word, 10> lsp = {31441, 27566,  21458,  13612,  4663,
                                    -4663, -13612, -21458, -27566, -31441};
  std::array<Word, 10> sid_lsp{};
  std::array<Word, 3> indices = {9, 9, 9};
  (void)quantize_sid_lsf(lsp.data(), sid_lsp.data(), indices.data(), memory, predictors);
  EXPECT_EQ(indices, (std::array<Word, 3>{0, 0, 0}));
}

// --- autocorrelation bookkeeping ------------------------------------------------

TEST(SumAutocorrelations, SumsRowsOnTheirOwnScales) {
  struct Case {
    std::array<AcfRow, 3> rows;
    std::array<Word, 3> exponents;
    int n;
  };
  const AcfRow a = {30000, 25000, 12000, -3000, -9000, -4000, 2000, 5000, 1000, -800, -100};
  const AcfRow b = {16384, 1000, -2000, 3000, -4000, 5000, -6000, 7000, -8000, 9000, -10000};
  const AcfRow zero{};
  for (const Case& c : {Case{{a, b, zero}, {0, 0, 0}, 2}, Case{{a, b, zero}, {-12, -9, 0}, 2},
                        Case{{b, a, zero}, {5, -7, 0}, 2}, Case{{a, zero, zero}, {13, 0, 0}, 3},
                        Case{{a, b, a}, {-3, -3, -1}, 3}}) {
    const ScaledAcf s = sum_autocorrelations(c.rows.data(), c.exponents.data(), c.n);
    EXPECT_GE(s.r[0], 16384);
    for (int i = 0; i < kDtxAcfLength; ++i) {
      double expected = 0;
      for (int k = 0; k < c.n; ++k)
        expected += c.rows[at(k)][at(i)] * std::ldexp(1.0, -c.exponents[at(k)]);
      EXPECT_NEAR(s.r[at(i)] * std::ldexp(1.0, -s.exponent), expected,
                  std::abs(expected) * 1e-3 + std::ldexp(2.0, -s.exponent))
          << "lag " << i;
    }
  }
  const std::array<AcfRow, 3> none{};
  const std::array<Word, 3> exponents{};
  EXPECT_EQ(sum_autocorrelations(none.data(), exponents.data(), 3).r, zero);
}

TEST(UpdateDtxState, SumsAdvanceOncePerPairAndInactiveFramesAfterCoding) {
  DtxState s{};
  const AcfRow r = {20000, 15000, 9000, 3000, -1000, -2000, -1500, -500, 0, 200, 100};
  update_dtx_state(s, r.data(), -5, 1);
  EXPECT_EQ(s.acf_exponent[0], -11);
  EXPECT_EQ(s.acf_sums[0], AcfRow{});  // first of a pair
  update_dtx_state(s, r.data(), -5, 1);
  const AcfRow after_active = s.acf_sums[0];
  EXPECT_NE(after_active, AcfRow{});
  EXPECT_EQ(s.sum_exponent[0],
            sum_autocorrelations(s.acf_history.data(), s.acf_exponent.data(), 2).exponent);

  // An inactive second frame leaves the sums to the frame coder.
  update_dtx_state(s, r.data(), -3, 1);
  update_dtx_state(s, r.data(), -3, 0);
  EXPECT_EQ(s.acf_sums[0], after_active);
  EXPECT_EQ(s.pair_count, 0);
}

// --- spectral comparison --------------------------------------------------------

TEST(FilterAutocorrelation, NormalisedCoefficientCorrelation) {
  std::array<Word, 11> flat = {4096};
  AcfRow c{};
  EXPECT_EQ(filter_autocorrelation(flat.data(), c.data()), 5);
  EXPECT_EQ(c, (AcfRow{16384}));

  // 1 - 0.5 z^-1: lag-1 correlation -0.4 of lag 0.
  std::array<Word, 11> one_tap = {4096, -2048};
  EXPECT_EQ(filter_autocorrelation(one_tap.data(), c.data()), 5);
  EXPECT_EQ(c, (AcfRow{20480, -8192}));
}

TEST(FiltersDiffer, ComparesPredictionErrorWithTheThresholdedEnergy) {
  // The flat filter predicts nothing: its error is r[0] itself. The boundary is
  // energy + round(energy * 4855 / 32768) = r[0] = 20000.
  AcfRow flat{};
  const Word shift = filter_autocorrelation(std::array<Word, 11>{4096}.data(), flat.data());
  const AcfRow r = {20000, 15000, 9000, 3000, -1000, -2000, -1500, -500, 0, 200, 100};
  struct Case {
    Word energy;
    bool differ;
  };
  for (const Case c : {Case{17418, true}, Case{17419, false}, Case{20000, false}, Case{1, true}}) {
    EXPECT_EQ(filters_differ(flat.data(), shift, r.data(), c.energy, kSidChangeThreshold), c.differ)
        << c.energy;
  }
}

TEST(FiltersDiffer, RescalingAfterSaturationKeepsTheDecision) {
  // The lag-1 term saturates the running sum although lag 2 brings it back down:
  // after shifting, the decision must match the exact comparison of c.r with
  // energy * (1 + threshold) * 2^(shift + 9).
  const AcfRow c = {30000, 32000, -30000};
  const AcfRow r = {10000, 30000, 30000};
  const Word shift = 5;
  double exact = static_cast<double>(c[0]) * r[0];
  for (int i = 1; i < kDtxAcfLength; ++i) exact += 2.0 * c[at(i)] * r[at(i)];
  ASSERT_GT(static_cast<double>(c[0]) * r[0] + 2.0 * c[1] * r[1], 2147483647.0);
  const double boundary =
      exact / ((1.0 + kSidFilterThreshold / 32768.0) * std::ldexp(1.0, shift + 9));
  ASSERT_LT(boundary, 32767.0);
  for (const double f : {0.97, 1.03}) {
    const auto energy = static_cast<Word>(boundary * f);
    EXPECT_EQ(filters_differ(c.data(), shift, r.data(), energy, kSidFilterThreshold), f < 1.0) << f;
  }
}

// --- the encoder's inactive frames against the decoder ----------------------------

// Reproducible noise: white innovations of a given RMS (a uniform LCG summed four
// times), optionally through a resonant two-pole filter. A periodic noise repeats
// one 80-sample frame, so every analysis window sees exactly the same spectrum.
class Noise {
 public:
  Noise(double rms, double pole_radius, bool periodic = false)
      : rms_(rms), radius_(pole_radius), periodic_(periodic) {
    next();
  }
  void set(double rms, double pole_radius) {
    rms_ = rms;
    radius_ = pole_radius;
    next();
  }
  // A periodic noise keeps its waveform and only changes its level.
  void scale(double factor) {
    for (Word& x : frame_) x = static_cast<Word>(std::lround(x * factor));
  }
  std::array<Word, kFrameLength> frame() {
    if (!periodic_) next();
    return frame_;
  }

 private:
  void next() {
    const double a1 = 2.0 * radius_ * std::cos(0.3);
    const double a2 = -radius_ * radius_;
    for (Word& x : frame_) {
      double u = 0;
      for (int i = 0; i < 4; ++i) {
        state_ = state_ * 1664525u + 1013904223u;
        u += static_cast<double>(state_ >> 8) / 16777216.0 - 0.5;
      }
      const double v = u * std::sqrt(3.0) * rms_ + a1 * y1_ + a2 * y2_;
      y2_ = y1_;
      y1_ = v;
      x = static_cast<Word>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
  }

  double rms_;
  double radius_;
  bool periodic_;
  std::array<Word, kFrameLength> frame_{};
  std::uint32_t state_ = 12345;
  double y1_ = 0;
  double y2_ = 0;
};

// What the encoder frame driver does around the DTX calls, reduced to the inputs
// they read: the analysis buffer, the forward LP analysis with its fallback, and
// the excitation history.
struct EncoderSide {
  std::array<Word, kAnalysisWindowLength> speech{};
  std::array<Word, kAdaptiveCodebookHistory + kFrameLength> excitation{};
  EncoderDtxState dtx{};
  LpFallback fallback{};
  std::array<Word, 10> previous_quantized_lsp = kInitialLspQ15;
  LspPredictorMemory lsp_memory{};
  ExcitationErrorMemory taming{};
  FrameParams params{};
  std::array<Word, 22> filters{};

  EncoderSide() {
    dtx.enabled = true;
    dtx.previous_vad = 1;
    dtx.comfort_noise_seed = kComfortNoiseSeed;
    init_sid_predictors(dtx.sid_predictors);
  }

  void analyse(std::span<const Word, kFrameLength> frame, Word vad) {
    std::copy(speech.begin() + kFrameLength, speech.end(), speech.begin());
    std::copy(frame.begin(), frame.end(), speech.end() - kFrameLength);
    std::array<Word, 13> r_hi{};
    std::array<Word, 13> r_lo{};
    Word energy_exponent = 0;
    autocorrelate_windowed(speech.data(), 12, r_hi.data(), r_lo.data(), energy_exponent);
    const std::array<Word, 13> r_hi_copy = r_hi;
    apply_lag_window(12, r_hi.data(), r_lo.data());
    std::array<Word, 11> a{};
    std::array<Word, 10> rc{};
    Word unused = 0;
    levinson_durbin(10, r_hi.data(), r_lo.data(), a.data(), rc.data(), fallback, unused);
    update_dtx_state(dtx.sid, r_hi_copy.data(), energy_exponent, vad);
  }

  Word code_inactive(std::span<const Word, kFrameLength> frame) {
    analyse(frame, 0);
    params = FrameParams{};
    params.type = static_cast<FrameType>(-1);  // must be written
    const ComfortNoiseFrame out = {.excitation = excitation.data() + kAdaptiveCodebookHistory,
                                   .previous_lsp = previous_quantized_lsp.data(),
                                   .filters = filters.data(),
                                   .seed = &dtx.comfort_noise_seed,
                                   .taming_memory = &taming};
    (void)encode_dtx_frame(dtx, out, fallback, params, lsp_memory);
    dtx.previous_vad = 0;
    return to_word(params.type);
  }

  void end_frame() {
    std::copy(excitation.begin() + kFrameLength, excitation.end(), excitation.begin());
  }
};

struct DecoderSide {
  std::array<Word, kAdaptiveCodebookHistory + kFrameLength> excitation{};
  ComfortNoiseState state;
  SidPredictors predictors{};
  std::array<Word, 10> previous_lsp = kInitialLspQ15;
  LspPredictorMemory lsp_memory{};
  Word seed = kComfortNoiseSeed;
  Word previous_type = 3;
  std::array<Word, 22> filters{};

  DecoderSide() { init_sid_predictors(predictors); }

  void decode(const FrameParams& params) {
    // Through the serial format, as the programs pass it.
    SerialFrame record;
    ASSERT_EQ(pack_frame_bits(params, record), Status::kOk);
    UnpackedFrame frame;
    ASSERT_EQ(unpack_frame_bits(record, frame), Status::kOk);
    (void)decode_comfort_noise(state, predictors, {previous_type, 0, 1}, frame.params.type, frame.params.sid,
                               {.excitation = excitation.data() + kAdaptiveCodebookHistory,
                                .previous_lsp = previous_lsp.data(),
                                .filters = filters.data(),
                                .seed = &seed},
                               lsp_memory);
    previous_type = to_word(frame.params.type);
  }

  void end_frame() {
    std::copy(excitation.begin() + kFrameLength, excitation.end(), excitation.begin());
  }
};

// Nine active frames fill the analysis buffer and the six-frame history with the
// noise, as a detector's start-up on background noise would.
constexpr int kLeadIn = 9;

struct Decisions {
  std::vector<Word> types;
  std::vector<Word> levels;  // level of the last SID after each frame

  [[nodiscard]] std::vector<int> sids() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] == to_word(FrameType::kSid)) out.push_back(static_cast<int>(i));
    }
    return out;
  }
};

// The frame types of a silence; `change` runs on the noise before frame change_at.
template <typename Change>
Decisions run_silence(Noise& noise, int frames, int change_at, Change change) {
  EncoderSide enc;
  for (int f = 0; f < kLeadIn; ++f) enc.analyse(noise.frame(), 1);
  Decisions d;
  for (int f = 0; f < frames; ++f) {
    if (f == change_at) change(noise);
    d.types.push_back(enc.code_inactive(noise.frame()));
    d.levels.push_back(enc.dtx.sid.last_sid_level);
    enc.end_frame();
  }
  return d;
}

TEST(EncodeDtxFrame, StationaryNoiseSendsOnlyTheOpeningSid) {
  const auto none = [](Noise&) {};
  for (const double pole : {0.0, 0.9}) {
    Noise periodic(400, pole, true);
    EXPECT_EQ(run_silence(periodic, 60, -1, none).sids(), std::vector<int>{0}) << pole;
    // Random noise of the same kind: the estimates wander, but rarely far enough.
    Noise random(400, pole);
    const std::vector<int> sids = run_silence(random, 60, -1, none).sids();
    EXPECT_EQ(sids.front(), 0);
    EXPECT_LE(sids.size(), 4u) << pole;
  }
}

TEST(EncodeDtxFrame, SpectrumOrLevelChangeSendsANewSid) {
  struct Case {
    const char* name;
    void (*change)(Noise&);
    bool same_level;  // only the spectrum changes
  };
  const Case cases[] = {
      {"colour", [](Noise& n) { n.set(400, 0.95); }, true},
      {"louder", [](Noise& n) { n.scale(2.0); }, false},
      {"quieter", [](Noise& n) { n.scale(0.5); }, false},
      {"4 dB louder", [](Noise& n) { n.scale(1.6); }, false},
  };
  for (const Case& c : cases) {
    Noise noise(400, 0.0, true);
    const Decisions d = run_silence(noise, 40, 20, c.change);
    const std::vector<int> sids = d.sids();
    ASSERT_GE(sids.size(), 2u) << c.name;
    EXPECT_EQ(sids[0], 0);
    EXPECT_GE(sids[1], 20) << c.name;  // nothing before the change
    EXPECT_LE(sids[1], 23) << c.name;  // and soon after it,
    // with one more at most while the window fills with the new noise.
    EXPECT_LE(sids.back(), 26) << c.name;
    for (std::size_t i = 1; i < sids.size(); ++i) EXPECT_GE(sids[i] - sids[i - 1], 3);
    const int step = std::abs(d.levels.back() - d.levels[0]);
    if (c.same_level) {
      EXPECT_LE(step, 2) << c.name;
    } else {
      EXPECT_GE(step, 4) << c.name;
    }
  }
}

TEST(EncodeDtxFrame, LevelChangeOfOneStepIsNoChange) {
  Noise noise(400, 0.0, true);
  const Decisions d = run_silence(noise, 40, 20, [](Noise& n) { n.scale(1.12); });
  EXPECT_EQ(d.sids(), std::vector<int>{0});
  EXPECT_LE(std::abs(d.levels.back() - d.levels[0]), 2);
}

TEST(EncodeDtxFrame, OpeningSidLevelComesFromItsOwnFrameOnly) {
  // After a loud silence and some speech, a quiet silence opens with the level a
  // fresh encoder gives the same quiet frames.
  Noise quiet(300, 0.0, true);
  const auto none = [](Noise&) {};
  const Word fresh_level = run_silence(quiet, 1, -1, none).levels[0];

  Noise loud(3000, 0.0, true);
  EncoderSide enc;
  for (int f = 0; f < kLeadIn; ++f) enc.analyse(loud.frame(), 1);
  for (int f = 0; f < 10; ++f) {
    (void)enc.code_inactive(loud.frame());
    enc.end_frame();
  }
  const Word loud_level = enc.dtx.sid.last_sid_level;
  for (int f = 0; f < kLeadIn; ++f) enc.analyse(quiet.frame(), 1);
  enc.dtx.previous_vad = 1;
  ASSERT_EQ(enc.code_inactive(quiet.frame()), to_word(FrameType::kSid));
  EXPECT_EQ(enc.dtx.sid.last_sid_level, fresh_level);
  EXPECT_GE(loud_level - fresh_level, 16);  // 20 dB apart
}

TEST(EncodeDtxFrame, ChangeRightAfterASidWaitsForTheThirdFrame) {
  Noise noise(300, 0.0, true);
  const Decisions d = run_silence(noise, 6, 1, [](Noise& n) { n.set(6000, 0.95); });
  EXPECT_EQ(d.types, (std::vector<Word>{1, 0, 0, 1, 0, 0}));
}

int max_distance(const std::array<Word, 10>& a, const std::array<Word, 10>& b) {
  int d = 0;
  for (int i = 0; i < kLpOrder; ++i) d = std::max(d, std::abs(a[at(i)] - b[at(i)]));
  return d;
}

TEST(EncodeDtxFrame, FirstFrameOfTheRunWithoutHistoryChoosesFlatOrOwnFilter) {
  // The very first frame is inactive: no two-frame sum exists, the average filter
  // is flat, and the SID describes the frame's own filter only when that predicts
  // clearly better. A lone impulse has a flat spectrum; resonant noise does not.
  AcfRow flat_acf{};
  const Word flat_shift =
      filter_autocorrelation(std::array<Word, 11>{4096}.data(), flat_acf.data());
  std::array<Word, kFrameLength> impulse{};
  impulse[40] = 5000;
  Noise resonant(400, 0.95);
  for (const auto& [frame, flat] : {std::pair{impulse, true}, std::pair{resonant.frame(), false}}) {
    EncoderSide enc;
    ASSERT_EQ(enc.code_inactive(frame), to_word(FrameType::kSid));
    EXPECT_EQ(enc.dtx.sid.past_filter_acf == flat_acf && enc.dtx.sid.past_filter_shift == flat_shift, flat);
    EXPECT_EQ(enc.dtx.sid.acf_sums[0], AcfRow{});  // the first pair is not complete yet
    if (!flat) {
      // The SID's LSPs describe the frame's own filter, not the flat one.
      const ScaledAcf own_acf =
          sum_autocorrelations(enc.dtx.sid.acf_history.data(), enc.dtx.sid.acf_exponent.data(), 2);
      std::array<Word, 11> own{};
      std::array<Word, 10> rc{};
      LpFallback scratch_fallback;
      Word scratch_energy = 0;
      levinson_durbin(10, own_acf.r.data(), AcfRow{}.data(), own.data(), rc.data(),
                      scratch_fallback, scratch_energy);
      std::array<Word, 10> own_lsp{};
      lp_to_lsp(own.data(), own_lsp.data(), kInitialLspQ15.data());
      const std::array<Word, 11> flat_filter = {4096};
      std::array<Word, 10> flat_lsp{};
      lp_to_lsp(flat_filter.data(), flat_lsp.data(), kInitialLspQ15.data());
      EXPECT_LT(max_distance(enc.dtx.sid.sid_lsp, own_lsp), max_distance(enc.dtx.sid.sid_lsp, flat_lsp));
    }
    // The second frame completes it once it has been coded.
    (void)enc.code_inactive(frame);
    const ScaledAcf pair =
        sum_autocorrelations(enc.dtx.sid.acf_history.data(), enc.dtx.sid.acf_exponent.data(), 2);
    EXPECT_EQ(enc.dtx.sid.acf_sums[0], pair.r);
    EXPECT_EQ(enc.dtx.sid.sum_exponent[0], pair.exponent);
  }
}

// The unwindowed autocorrelation r_k = 20000 rho^k of a first-order process,
// whose own filter predicts it with the error 20000 (1 - rho^2).
AcfRow first_order_acf(double rho) {
  AcfRow r{};
  for (int k = 0; k < kDtxAcfLength; ++k)
    r[at(k)] = static_cast<Word>(std::lround(20000 * std::pow(rho, k)));
  return r;
}

// Codes inactive frames straight from their autocorrelations.
Word code_acf(EncoderSide& enc, const AcfRow& r) {
  update_dtx_state(enc.dtx.sid, r.data(), -5, 0);
  const ComfortNoiseFrame frame = {.excitation = enc.excitation.data() + kAdaptiveCodebookHistory,
                                   .previous_lsp = enc.previous_quantized_lsp.data(),
                                   .filters = enc.filters.data(),
                                   .seed = &enc.dtx.comfort_noise_seed,
                                   .taming_memory = &enc.taming};
  (void)encode_dtx_frame(enc.dtx, frame, enc.fallback, enc.params, enc.lsp_memory);
  enc.dtx.previous_vad = 0;
  enc.end_frame();
  return to_word(enc.params.type);
}

TEST(EncodeDtxFrame, SpectralThresholdsOfTheFilterChoiceAndOfANewSid) {
  // Prediction gains 1 / (1 - rho^2) of 1.05, 1.12 and 1.2 against the flat
  // filter: the own filter is described beyond 1 + 3161/32768 = 1.096; a SID
  // describing the flat filter is renewed beyond 1 + 4855/32768 = 1.148.
  struct Case {
    double gain;
    bool own_filter;
    bool renewed;
  };
  AcfRow flat_acf{};
  (void)filter_autocorrelation(std::array<Word, 11>{4096}.data(), flat_acf.data());
  for (const Case c : {Case{1.05, false, false}, Case{1.12, true, false}, Case{1.2, true, true}}) {
    const AcfRow r = first_order_acf(std::sqrt(1.0 - 1.0 / c.gain));
    EncoderSide first;
    ASSERT_EQ(code_acf(first, r), to_word(FrameType::kSid));
    EXPECT_EQ(first.dtx.sid.past_filter_acf != flat_acf, c.own_filter) << c.gain;

    EncoderSide later;
    ASSERT_EQ(code_acf(later, first_order_acf(0.0)), to_word(FrameType::kSid));
    ASSERT_EQ(later.dtx.sid.past_filter_acf, flat_acf);
    std::vector<Word> types;
    for (int f = 0; f < 8; ++f) types.push_back(code_acf(later, r));
    const std::vector<Word> expected =
        c.renewed ? std::vector<Word>{0, 0, 1, 0, 0, 0, 0, 0} : std::vector<Word>(8, 0);
    EXPECT_EQ(types, expected) << c.gain;
  }
}

void expect_in_step(const EncoderSide& enc, const DecoderSide& dec, int frame) {
  const auto tail = [](const auto& exc) {
    return std::vector<Word>(exc.end() - kFrameLength, exc.end());
  };
  ASSERT_EQ(tail(enc.excitation), tail(dec.excitation)) << "frame " << frame;
  ASSERT_EQ(enc.filters, dec.filters) << "frame " << frame;
  ASSERT_EQ(enc.previous_quantized_lsp, dec.previous_lsp) << "frame " << frame;
  ASSERT_EQ(enc.dtx.sid.sid_lsp, dec.state.sid_lsp) << "frame " << frame;
  ASSERT_EQ(enc.lsp_memory, dec.lsp_memory) << "frame " << frame;
  ASSERT_EQ(enc.dtx.sid.last_sid_gain, dec.state.last_sid_gain) << "frame " << frame;
  ASSERT_EQ(enc.dtx.sid.cng_gain, dec.state.cng_gain) << "frame " << frame;
  ASSERT_EQ(enc.dtx.comfort_noise_seed, dec.seed) << "frame " << frame;
}

TEST(EncodeDtxFrame, DecoderFollowsTheEncoderThroughSilencesAndSpeech) {
  Noise noise(300, 0.0);
  EncoderSide enc;
  DecoderSide dec;
  for (int f = 0; f < 3; ++f) enc.analyse(noise.frame(), 1);

  int sids = 0;
  int frame = 0;
  // Two silences with changing noise, separated by a few speech frames whose
  // excitation both sides decoded alike.
  for (int silence = 0; silence < 2; ++silence) {
    for (int f = 0; f < 40; ++f, ++frame) {
      if (f == 12) noise.set(1500, 0.9);
      if (f == 25) noise.set(200, 0.5);
      sids += enc.code_inactive(noise.frame()) == to_word(FrameType::kSid);
      ASSERT_NO_FATAL_FAILURE(dec.decode(enc.params));
      ASSERT_NO_FATAL_FAILURE(expect_in_step(enc, dec, frame));
      enc.end_frame();
      dec.end_frame();
    }
    for (int f = 0; f < 3; ++f, ++frame) {
      enc.analyse(noise.frame(), 1);
      enc.dtx.previous_vad = 1;
      enc.dtx.comfort_noise_seed = dec.seed = kComfortNoiseSeed;
      dec.previous_type = to_word(FrameType::kSpeech8k);
      for (int n = 0; n < kFrameLength; ++n) {
        const auto v = static_cast<Word>((n * 977 + frame * 131) % 4001 - 2000);
        enc.excitation[at(kAdaptiveCodebookHistory + n)] = v;
        dec.excitation[at(kAdaptiveCodebookHistory + n)] = v;
      }
      enc.end_frame();
      dec.end_frame();
    }
  }
  EXPECT_GE(sids, 4);
}

}  // namespace
}  // namespace lark
