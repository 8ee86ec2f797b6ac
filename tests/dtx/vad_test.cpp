#include "dtx/vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dtx/tonal_override.h"
#include "excitation/preprocess.h"
#include "lpc/lp_analysis.h"
#include "lpc/lsp.h"
#include "support/clips.h"

namespace lark {
namespace {

constexpr int kFrame = 80;
constexpr int kWindow = 240;

// What the encoder's frame analysis hands to the two detectors.
struct FrameInputs {
  std::array<Word, 13> r_hi{};
  std::array<Word, 13> r_lo{};
  Word exponent = 0;
  std::array<Word, 10> rc{};
  std::array<Word, 10> lsf{};
  std::array<Word, kWindow> speech{};
};

// A sliding 240-sample buffer run through the real LP analysis chain.
class AnalysisChain {
 public:
  // Pre-processes 80 new samples, appends them and analyses the buffer.
  const FrameInputs& push(const Word* samples) {
    std::copy(buffer_.begin() + kFrame, buffer_.end(), buffer_.begin());
    std::copy(samples, samples + kFrame, buffer_.end() - kFrame);
    preprocess_speech(preprocess_, buffer_.data() + kWindow - kFrame, kFrame);
    in_.speech = buffer_;
    autocorrelate_windowed(buffer_.data(), 12, in_.r_hi.data(), in_.r_lo.data(), in_.exponent);
    apply_lag_window(12, in_.r_hi.data(), in_.r_lo.data());
    std::array<Word, 11> a{};
    Word error_energy = 0;
    in_.rc.fill(0);
    (void)levinson_durbin(10, in_.r_hi.data(), in_.r_lo.data(), a.data(), in_.rc.data(), fallback_,
                          error_energy);
    std::array<Word, 10> lsp{};
    lp_to_lsp(a.data(), lsp.data(), previous_lsp_.data());
    previous_lsp_ = lsp;
    lsp_to_normalised_lsf(lsp.data(), in_.lsf.data(), 10);
    return in_;
  }

  const FrameInputs& last() const { return in_; }

 private:
  std::array<Word, kWindow> buffer_{};
  PreprocessState preprocess_{};
  LpFallback fallback_{};
  std::array<Word, 10> previous_lsp_ = {30000, 26000, 21000,  15000,  8000,
                                        0,     -8000, -15000, -21000, -26000};
  FrameInputs in_{};
};

// The detectors' view of a frame of the chain.
ActivityInputs inputs_of(const FrameInputs& in, Word frame_index, Word previous_vad,
                         Word previous_previous_vad) {
  ActivityInputs a;
  a.rc = in.rc.data();
  a.lsf = in.lsf.data();
  a.r_hi = in.r_hi.data();
  a.r_lo = in.r_lo.data();
  a.energy_exponent = in.exponent;
  a.speech = in.speech.data();
  a.frame_index = frame_index;
  a.previous_vad = previous_vad;
  a.previous_previous_vad = previous_previous_vad;
  return a;
}

// The inputs the tonal detector reads: lag 0 of the autocorrelation, the
// reflection coefficients, the previous decision and the pitch history.
struct TonalInputs {
  std::array<Word, 13> r_hi{};
  std::array<Word, 13> r_lo{};
  ActivityInputs in;

  TonalInputs(Word r_hi0, Word exponent, const Word* rc, const Word* lags, const Word* gains,
              LpMode previous_lp_mode, Word frame_index, Word previous_vad) {
    r_hi[0] = r_hi0;
    in.r_hi = r_hi.data();
    in.r_lo = r_lo.data();
    in.energy_exponent = exponent;
    in.rc = rc;
    in.lag_history = lags;
    in.pitch_gain_history = gains;
    in.previous_lp_mode = previous_lp_mode;
    in.frame_index = frame_index;
    in.previous_vad = previous_vad;
  }
};

// The encoder's side of the two detectors: frame counter, the last two decisions,
// and the lag and pitch-gain histories (an active frame enters two subframes of
// `voiced_gain`, an inactive one two of 8192).
struct DetectorDriver {
  VadState vad{};
  TonalDetectorState tonal{};
  AnalysisChain chain;
  Word frame_index = 0;
  Word previous_vad = 1;
  Word previous_previous_vad = 1;
  std::array<Word, 5> lags = {20, 20, 20, 20, 20};
  std::array<Word, 5> gains = {11469, 11469, 11469, 11469, 11469};
  Word rate = 1;
  Word lag = 40;
  Word voiced_gain = 11469;
  Word vad_only = 0;  // the first detector's decision of the last frame
  Word energy = 0;    // and its frame energy

  Word push(const Word* samples) {
    frame_index = frame_index == 32767 ? Word{256} : static_cast<Word>(frame_index + 1);
    const FrameInputs& in = chain.push(samples);
    ActivityInputs a = inputs_of(in, frame_index, previous_vad, previous_previous_vad);
    a.lag_history = lags.data();
    a.pitch_gain_history = gains.data();
    const ActivityDecision d = detect_voice_activity(vad, a);
    Word v = d.vad;
    energy = d.frame_energy;
    vad_only = v;
    detect_tonal_stationarity(tonal, rate == 2, a, energy, v);
    for (int s = 0; s < 2; ++s) {
      std::rotate(gains.begin(), gains.begin() + 1, gains.end());
      gains.back() = v == 1 ? voiced_gain : Word{8192};
    }
    if (v == 1) {
      std::rotate(lags.begin(), lags.begin() + 1, lags.end());
      lags.back() = lag;
    }
    previous_previous_vad = previous_vad;
    previous_vad = v;
    return v;
  }
};

// Deterministic white noise of the given rms.
std::vector<Word> white_noise(int frames, double rms, std::uint32_t seed) {
  std::vector<Word> x(static_cast<std::size_t>(frames * kFrame));
  for (Word& s : x) {
    double u = 0;
    for (int i = 0; i < 12; ++i) {
      seed = seed * 1664525u + 1013904223u;
      u += (seed >> 8) / 16777216.0;
    }
    s = static_cast<Word>(std::lround((u - 6.0) * rms));
  }
  return x;
}

// A periodic tone of f0 with its harmonics at 1/k amplitudes.
std::vector<Word> harmonic_tone(int frames, double f0, double amplitude, int count) {
  std::vector<Word> x(static_cast<std::size_t>(frames * kFrame));
  for (std::size_t n = 0; n < x.size(); ++n) {
    double v = 0;
    for (int k = 1; k <= count; ++k) {
      v += std::sin(2 * 3.14159265358979 * f0 * k * static_cast<double>(n) / 8000.0) / k;
    }
    x[n] = static_cast<Word>(std::lround(amplitude * v));
  }
  return x;
}

// Final decisions, and the first detector's decisions, of every frame of x.
struct Decisions {
  std::vector<Word> vad;
  std::vector<Word> vad_only;
};

Decisions run(DetectorDriver& d, const std::vector<Word>& x) {
  Decisions out;
  for (std::size_t f = 0; (f + 1) * kFrame <= x.size(); ++f) {
    out.vad.push_back(d.push(&x[f * kFrame]));
    out.vad_only.push_back(d.vad_only);
  }
  return out;
}

// Detector inputs with a given frame energy: a flat autocorrelation, fixed LSFs
// and a zero-crossing pattern of one crossing every 4 samples.
FrameInputs inputs_with_energy(Word target) {
  FrameInputs in;
  for (int i = 0; i < 10; ++i)
    in.lsf[static_cast<std::size_t>(i)] = static_cast<Word>(1000 + 1400 * i);
  for (int i = 0; i < kWindow; ++i)
    in.speech[static_cast<std::size_t>(i)] = (i / 4) % 2 ? 100 : -100;
  // 2048 log10(2) per exponent step; the mantissa fills in between.
  for (Word e = -40; e <= 10; ++e) {
    if (log10_energy_q11(dpf_join(32767, 0), e) < target) continue;
    Word lo = 16384;
    Word hi = 32767;
    while (lo < hi) {
      const auto mid = static_cast<Word>((lo + hi) / 2);
      if (log10_energy_q11(dpf_join(mid, 0), e) < target) {
        lo = static_cast<Word>(mid + 1);
      } else {
        hi = mid;
      }
    }
    in.r_hi[0] = lo;
    in.exponent = e;
    break;
  }
  return in;
}

Word detect(VadState& st, const FrameInputs& in, Word k, Word pv, Word ppv,
            Word* energy = nullptr) {
  const ActivityDecision d = detect_voice_activity(st, inputs_of(in, k, pv, ppv));
  if (energy != nullptr) *energy = d.frame_energy;
  return d.vad;
}

// A detector that has learned a steady white-noise background (200 frames or a
// few more, up to a frame whose energy is within 20 of the background mean), and
// the inputs of that frame.
struct LearnedBackground {
  DetectorDriver driver;
  FrameInputs frame;
  LearnedBackground() {
    const auto noise = white_noise(300, 300, 7);
    for (std::size_t f = 0; f < 300; ++f) {
      driver.push(&noise[f * kFrame]);
      if (f >= 200 && std::abs(driver.energy - driver.vad.mean_energy) <= 20) break;
    }
    frame = driver.chain.last();
  }
};

// --- frame energy ----------------------------------------------------------------

TEST(VadEnergy, IsTheLogOfTheWindowedMeanSquare) {
  // From near silence to a full-scale square wave, whose energy needs the
  // autocorrelation's overflow passes.
  for (const double amplitude : {0.0, 2.0, 40.0, 1000.0, 32767.0}) {
    std::array<Word, kWindow> x{};
    double sum = 0;
    for (int n = 0; n < kWindow; ++n) {
      x[static_cast<std::size_t>(n)] = static_cast<Word>(n % 10 < 5 ? amplitude : -amplitude);
      const double y =
          mul16_round(x[static_cast<std::size_t>(n)], analysis_window[static_cast<std::size_t>(n)]);
      sum += y * y;
    }
    std::array<Word, 13> r_hi{};
    std::array<Word, 13> r_lo{};
    Word exponent = 0;
    autocorrelate_windowed(x.data(), 12, r_hi.data(), r_lo.data(), exponent);
    // The energy sum starts at half a unit so that silence still normalises.
    const double expected = 2048 * std::log10((sum + 0.5) / kWindow);
    EXPECT_NEAR(log10_energy_q11(dpf_join(r_hi[0], r_lo[0]), exponent), expected, 2) << amplitude;
  }
}

// --- start-up ---------------------------------------------------------------------

// Frames 1..31 decide on energy alone while the means accumulate; frame 32 turns
// the sums into averages over the active frames. Quiet frames sit just below the
// 3072 threshold and close to the loud ones, so that any hangover rule applied
// during start-up would turn them active.
TEST(VadStartup, DecidesOnEnergyAloneAndAveragesTheActiveFrames) {
  const FrameInputs loud = inputs_with_energy(3500);
  const FrameInputs quiet = inputs_with_energy(3000);
  for (const int q : {0, 1, 16, 17, 24, 25, 28, 29, 31, 32}) {
    SCOPED_TRACE(q);
    VadState st;
    reset_vad(st);
    Word pv = 1;
    Word ppv = 1;
    Word loud_energy = 0;
    for (Word k = 1; k <= 32; ++k) {
      const bool is_quiet = (k * 13) % 32 < q;  // exactly q of the 32 frames
      Word energy = 0;
      const Word vad = detect(st, is_quiet ? quiet : loud, k, pv, ppv, &energy);
      if (!is_quiet) loud_energy = energy;
      if (k < 32) {
        EXPECT_EQ(vad, is_quiet ? 0 : 1) << "frame " << k;
      } else if (q == 1) {
        // Frame 32 is the first one decided with the hangover rules: quiet, but
        // after two active frames of about the same energy.
        EXPECT_EQ(vad, 1);
      }
      ppv = pv;
      pv = vad;
    }
    EXPECT_EQ(st.low_energy_count, q);
    if (q == 32) {
      // Nothing active to average: the means are 0 and the energy means lie a
      // decade (and 1.2 decades) below that.
      EXPECT_EQ(st.init_energy, 0);
      EXPECT_EQ(st.mean_zero_crossing, 0);
      EXPECT_EQ(st.mean_lsf, (std::array<Word, 10>{}));
      EXPECT_EQ(st.mean_energy, -2048);
      EXPECT_EQ(st.mean_low_energy, -2458);
      continue;
    }
    ASSERT_EQ(loud_energy, 3500);
    // Each 1/32 share is truncated, so the averages may fall short by up to 32.
    EXPECT_NEAR(st.init_energy, 3500 - 16, 17);
    EXPECT_EQ(st.mean_energy, st.init_energy - 2048);
    EXPECT_EQ(st.mean_low_energy, st.init_energy - 2458);
    EXPECT_NEAR(st.mean_zero_crossing, 20 * 410 - 16, 17);  // 20 crossings
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(st.mean_lsf[i], loud.lsf[i] - 16, 17) << i;
  }
}

// A file that starts with 0.32 s of near silence learns no background at all;
// speech that follows is still found.
TEST(VadStartup, NearSilentStartThenSpeech) {
  DetectorDriver d;
  const auto silence = white_noise(32, 1.5, 5);
  run(d, silence);
  EXPECT_EQ(d.vad.low_energy_count, 32);
  EXPECT_EQ(d.vad.mean_energy, -2048);
  EXPECT_EQ(d.vad.mean_low_energy, -2458);
  EXPECT_EQ(d.vad.mean_zero_crossing, 0);
  EXPECT_EQ(d.vad.mean_lsf, (std::array<Word, 10>{}));

  const auto clip = testing::read_raw(testing::clip_paths()[1]);
  const Decisions out = run(d, clip);
  int loud = 0;
  int loud_active = 0;
  for (std::size_t f = 0; f < out.vad.size(); ++f) {
    double e = 0;
    for (int n = 0; n < kFrame; ++n)
      e += std::pow(clip[f * kFrame + static_cast<std::size_t>(n)], 2);
    if (e / kFrame > 400.0 * 400.0) {
      ++loud;
      loud_active += out.vad[f];
    }
  }
  ASSERT_GT(loud, 100);
  EXPECT_EQ(loud_active, loud);
}

// --- decisions ----------------------------------------------------------------------

TEST(VadClassifier, SeparatesLouderOrReshapedFramesFromBackground) {
  struct Case {
    Word d_low, d_energy, sd, d_zc, active;
  };
  // Differences are background minus frame.
  for (const Case c : {Case{0, 0, 0, 0, 0},          // the background itself
                       Case{2000, 2000, 0, 0, 0},    // a decade quieter
                       Case{-3000, -3000, 0, 0, 1},  // 1.5 decades louder
                       Case{0, 0, 200, 0, 1}}) {     // the same level, another spectrum
    EXPECT_EQ(classify_vad_features(c.d_low, c.d_energy, c.sd, c.d_zc), c.active)
        << c.d_low << " " << c.d_energy << " " << c.sd;
  }
}

// Steady noise looks like activity until frame 129, where the energy mean is
// re-anchored to the minimum of the first 128 frames; from then on it is background.
TEST(VadDecision, SteadyNoiseBecomesBackgroundOnceTheMinimumTrackerTakesOver) {
  DetectorDriver d;
  const Decisions out = run(d, white_noise(200, 300, 7));
  for (std::size_t f = 0; f < out.vad.size(); ++f) {
    EXPECT_EQ(out.vad[f], f < 129 ? 1 : 0) << "frame " << f + 1;
  }
  // A quarter of white noise lies below 1 kHz (a little less after the input
  // high-pass filter): 0.6 decades down.
  EXPECT_NEAR(d.vad.mean_energy - d.vad.mean_low_energy, 1300, 100);
}

// Speech clips mixed with low white noise that also runs 1.6 s before and 1 s
// after them, at 8.0 kbit/s (no tonal override).
TEST(VadDecision, LoudSpeechIsActiveAndLowNoiseIsNot) {
  constexpr int kLead = 160;
  constexpr int kTail = 100;
  for (const auto& path : testing::clip_paths()) {
    SCOPED_TRACE(path);
    const auto clip = testing::read_raw(path);
    const int clip_frames = static_cast<int>(clip.size()) / kFrame;
    auto x = white_noise(kLead + clip_frames + kTail, 30, 11);
    for (std::size_t n = 0; n < static_cast<std::size_t>(clip_frames * kFrame); ++n) {
      Word& s = x[static_cast<std::size_t>(kLead * kFrame) + n];
      s = add16(s, clip[n]);
    }
    DetectorDriver d;
    const Decisions out = run(d, x);
    int loud = 0;
    int loud_active = 0;
    for (int f = 0; f < clip_frames; ++f) {
      double e = 0;
      for (int n = 0; n < kFrame; ++n)
        e += std::pow(clip[static_cast<std::size_t>(f * kFrame + n)], 2);
      if (e / kFrame > 400.0 * 400.0) {  // 22 dB and more above the noise
        ++loud;
        loud_active += out.vad[static_cast<std::size_t>(kLead + f)];
      }
    }
    ASSERT_GT(loud, 100);
    EXPECT_EQ(loud_active, loud);
    // The learned noise before the speech, and the noise after it once the
    // hangover has run out.
    for (int f = 140; f < kLead; ++f) EXPECT_EQ(out.vad[static_cast<std::size_t>(f)], 0) << f;
    for (int f = kLead + clip_frames + 20; f < static_cast<int>(out.vad.size()); ++f) {
      EXPECT_EQ(out.vad[static_cast<std::size_t>(f)], 0) << f;
    }
  }
}

// The energy-stability hangover: a background frame after two active frames is
// kept active, at most five times (counted across gaps) before one frame re-arms
// the rule without extending.
TEST(VadHangover, ExtensionFiresFiveTimesThenRestsOneFrame) {
  LearnedBackground bg;
  VadState st = bg.driver.vad;
  st.silence_count = 0;  // as right after speech
  st.extension_count = 0;
  st.extension_allowed = 1;
  VadState probe = st;
  ASSERT_EQ(detect(probe, bg.frame, 301, 0, 0), 0) << "the frame must look like background";

  struct Step {
    Word pv, ppv, vad, extension_count;
  };
  const Step steps[] = {
      {1, 1, 1, 1},  // fires
      {0, 1, 0, 1},  // the previous frame was inactive
      {1, 0, 0, 1},  // the one before was inactive
      {1, 1, 1, 2}, {1, 1, 1, 3}, {0, 0, 0, 3},
      {1, 1, 1, 4}, {1, 1, 1, 0},  // the fifth: the rule disables itself
      {1, 1, 0, 0},                // re-armed, without extending
      {1, 1, 1, 1},
  };
  Word k = 301;
  for (const Step& s : steps) {
    SCOPED_TRACE(k);
    EXPECT_EQ(detect(st, bg.frame, k++, s.pv, s.ppv), s.vad);
    EXPECT_EQ(st.smoothing_flag, s.vad);
    EXPECT_EQ(st.extension_count, s.extension_count);
  }
}

// A frame the classifier finds inactive is kept active right after an active
// frame while it is still more than 410 (0.2 decades) above the background.
TEST(VadHangover, FrameStillAboveBackgroundStaysActiveAfterActivity) {
  LearnedBackground bg;
  struct Case {
    Word exponent_step, pv, vad;
  };
  for (const Case c : {Case{1, 1, 1}, Case{1, 0, 0}, Case{0, 1, 0}}) {
    VadState st = bg.driver.vad;
    st.silence_count = 0;
    FrameInputs frame = bg.frame;
    frame.exponent = add16(frame.exponent, c.exponent_step);  // 0.3 decades louder
    EXPECT_EQ(detect(st, frame, 301, c.pv, 0), c.vad) << c.exponent_step << " " << c.pv;
  }
}

// After more than ten inactive frames a frame that the classifier finds active
// stays inactive unless its energy rose by more than 614 (0.3 decades).
TEST(VadHangover, LongSilenceEndsOnlyWithAnEnergyRise) {
  LearnedBackground bg;
  FrameInputs frame = bg.frame;
  frame.exponent = add16(frame.exponent, 1);    // 0.3 decades louder: no low-energy veto
  for (Word& f : frame.lsf) f = add16(f, 600);  // and another spectrum
  struct Case {
    Word rise, silence_count, vad;
  };
  for (const Case c : {Case{614, 11, 0}, Case{615, 11, 1}, Case{0, 10, 1}}) {
    VadState st = bg.driver.vad;
    Word energy = 0;
    VadState probe = st;
    (void)detect(probe, frame, 301, 0, 0, &energy);
    st.previous_energy = sub16(energy, c.rise);
    st.silence_count = c.silence_count;
    EXPECT_EQ(detect(st, frame, 301, 0, 0), c.vad) << c.rise << " " << c.silence_count;
  }
}

// --- tonal and stationarity override ------------------------------------------------

// Inputs of the tonal detector for one frame; rc and the energy vary per case.
struct TonalFrame {
  std::array<Word, 10> rc{};
  Word exponent = -20;
  Word frame_energy = 0;
};

// One 11.8 kbit/s frame of a steady run (the previous decision equals the
// incoming one) with unvoiced pitch statistics.
Word detect_tonal(TonalDetectorState& st, const TonalFrame& f, Word frame_index, Word vad,
                  LpMode previous_lp_mode = LpMode::kForward) {
  const std::array<Word, 5> lags = {40, 40, 40, 40, 40};
  const std::array<Word, 5> gains = {4000, 4000, 4000, 4000, 4000};
  const TonalInputs t(16384, f.exponent, f.rc.data(), lags.data(), gains.data(), previous_lp_mode,
                      frame_index, vad);
  detect_tonal_stationarity(st, true, t.in, f.frame_energy, vad);
  return vad;
}

// Stationary tones: the first detector learns them as background, the override
// keeps them active at 11.8 kbit/s. A periodic signal is predicted well from one
// period back, so active frames carry a high pitch gain (0.92).
TEST(TonalOverride, KeepsAStationaryToneActiveAt11k8Only) {
  auto tone_in_noise = harmonic_tone(400, 1000, 1000, 1);
  const auto noise = white_noise(400, 300, 3);
  for (std::size_t n = 0; n < tone_in_noise.size(); ++n) {
    tone_in_noise[n] = add16(tone_in_noise[n], noise[n]);
  }
  for (const auto& x : {harmonic_tone(400, 200, 2000, 12), tone_in_noise}) {
    for (const Word rate : {Word{1}, Word{2}}) {
      SCOPED_TRACE(rate);
      DetectorDriver d;
      d.rate = rate;
      d.voiced_gain = 15000;
      const Decisions out = run(d, x);
      ASSERT_NE(std::count(out.vad_only.begin() + 140, out.vad_only.end(), 0), 0);
      for (std::size_t f = 140; f < out.vad.size(); ++f) {
        EXPECT_EQ(out.vad[f], rate == 2 ? 1 : 0) << f;
      }
    }
  }
}

// At 8.0 kbit/s the override keeps exactly the statistics of 11.8 kbit/s and
// leaves the decision alone.
TEST(TonalOverride, At8k0KeepsStatisticsButNeverChangesTheDecision) {
  DetectorDriver d;
  d.rate = 2;
  d.voiced_gain = 15000;
  TonalDetectorState at8k0;
  TonalDetectorState at11k8;
  int overridden = 0;
  auto x = harmonic_tone(300, 200, 2000, 12);
  const auto noise = white_noise(200, 300, 3);
  x.insert(x.end(), noise.begin(), noise.end());
  for (std::size_t f = 0; (f + 1) * kFrame <= x.size(); ++f) {
    const Word previous_vad = d.previous_vad;
    d.push(&x[f * kFrame]);
    const FrameInputs& in = d.chain.last();
    Word v1 = d.vad_only;
    Word v2 = d.vad_only;
    ActivityInputs a = inputs_of(in, d.frame_index, previous_vad, 0);
    a.lag_history = d.lags.data();
    a.pitch_gain_history = d.gains.data();
    a.previous_lp_mode = LpMode::kBackward;
    detect_tonal_stationarity(at8k0, false, a, d.energy, v1);
    detect_tonal_stationarity(at11k8, true, a, d.energy, v2);
    ASSERT_EQ(v1, d.vad_only) << f;
    ASSERT_TRUE(at8k0 == at11k8) << f;
    overridden += v2 != v1;
  }
  EXPECT_GT(overridden, 100);
}

// Low-energy edges of the second override rule: the first 63 frames, or a voiced
// or backward-LP average above its threshold, keep a frame active only while its
// energy is above 1433.
TEST(TonalOverride, LowEnergyOverrideThresholds) {
  struct Case {
    const char* name;
    Word frame_index, voiced_average, backward_average, frame_energy, vad;
  };
  const Case cases[] = {
      {"start-up", 63, 0, 0, 1434, 1},
      {"start-up, too quiet", 63, 0, 0, 1433, 0},
      {"first block closed", 64, 0, 0, 1434, 0},
      {"voiced", 1000, 2561, 0, 1434, 1},
      {"voiced, too quiet", 1000, 2561, 0, 1433, 0},
      {"voiced average at threshold", 1000, 2560, 0, 1434, 0},
      {"backward", 1000, 0, 281, 1434, 1},
      {"backward average at threshold", 1000, 0, 280, 1434, 0},
  };
  const std::array<Word, 10> rc{};
  const std::array<Word, 5> lags = {40, 40, 40, 40, 40};
  const std::array<Word, 5> gains = {8192, 8192, 8192, 8192, 8192};
  for (const Case& c : cases) {
    for (const Word rate : {Word{1}, Word{2}}) {
      TonalDetectorState st;
      st.voiced_average = c.voiced_average;
      st.backward_average = c.backward_average;
      Word vad = 0;
      const TonalInputs t(16384, -28, rc.data(), lags.data(), gains.data(), LpMode::kForward,
                          c.frame_index, 0);
      detect_tonal_stationarity(st, rate == 2, t.in, c.frame_energy, vad);
      EXPECT_EQ(vad, rate == 2 ? c.vad : 0) << c.name << " at rate " << rate;
    }
  }
}

// Loud frames (energy above 10240) are kept active when their spectrum or their
// prediction error departs from what the inactive frames taught.
TEST(TonalOverride, LoudFrameWithANewSpectrumOrResidualIsActive) {
  TonalFrame background;
  background.rc = {-26000, 12000, 3000, -20000, 1000, 0, 0, 0, 0, 0};
  TonalDetectorState learned;
  for (Word k = 201; k <= 1000; ++k) (void)detect_tonal(learned, background, k, 0);

  struct Case {
    const char* name;
    Word rc2, rc3, exponent_step, frame_energy, vad;
  };
  const Case cases[] = {
      {"the background, loud", 3000, -20000, 0, 10241, 0},
      {"new spectrum", 24000, -20000, 0, 10241, 1},
      {"new spectrum, not loud enough", 24000, -20000, 0, 10240, 0},
      {"prediction error 0.6 decades up", 3000, -20000, 2, 10241, 1},
      {"prediction error 0.3 decades up", 3000, -20000, 1, 10241, 0},
      // A flatter spectrum (the 4th coefficient gone) adds 0.2 decades of error.
      {"prediction error 0.5 decades up", 3000, 0, 1, 10241, 1},
  };
  for (const Case& c : cases) {
    TonalDetectorState st = learned;
    TonalFrame f = background;
    f.rc[2] = c.rc2;
    f.rc[3] = c.rc3;
    f.exponent = static_cast<Word>(f.exponent + c.exponent_step);
    f.frame_energy = c.frame_energy;
    EXPECT_EQ(detect_tonal(st, f, 1001, 0), c.vad) << c.name;
  }
}

// Active frames that follow backward-LP frames, counted over the first 64-frame
// block, keep later low-energy frames active.
TEST(TonalOverride, BackwardLpUseKeepsLowEnergyFramesActive) {
  struct Case {
    LpMode previous_lp_mode;
    Word vad_in_block, vad_after;
  };
  for (const Case c : {Case{LpMode::kBackward, 1, 1}, Case{LpMode::kForward, 1, 0},
                       Case{LpMode::kBackward, 0, 0}}) {
    TonalDetectorState st;
    TonalFrame f;
    f.rc[1] = -5000;
    f.frame_energy = 2000;
    for (Word k = 1; k <= 64; ++k) (void)detect_tonal(st, f, k, c.vad_in_block, c.previous_lp_mode);
    EXPECT_EQ(detect_tonal(st, f, 65, 0), c.vad_after)
        << to_word(c.previous_lp_mode) << " " << c.vad_in_block;
  }
}

// A voiced average keeps low-energy frames active for at most 100 frames without
// any voiced frame.
TEST(TonalOverride, VoicedAverageLapsesAfter100UnvoicedFrames) {
  TonalDetectorState st;
  st.voiced_average = 16384;
  TonalFrame quiet;
  quiet.rc[1] = -5000;  // not tonal
  quiet.frame_energy = 2000;
  for (int n = 1; n <= 110; ++n) {
    EXPECT_EQ(detect_tonal(st, quiet, static_cast<Word>(1000 + n), 0), n <= 100 ? 1 : 0) << n;
  }
}

}  // namespace
}  // namespace lark
