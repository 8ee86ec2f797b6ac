// Pitch analysis, lag coding, adaptive codebook and the taming memory.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "excitation/adaptive_codebook.h"
#include "excitation/pitch.h"
#include "fixed_point/filters.h"

namespace lark {
namespace {

constexpr double kPi = 3.14159265358979323846;

// --- lag coding -----------------------------------------------------------------

// Every lag the subframe-1 search can return: thirds up to 85 (19 only as
// 19 1/3, 85 only as 84 2/3 or 85), integers above.
std::vector<std::pair<Word, Word>> subframe1_lags() {
  std::vector<std::pair<Word, Word>> lags;
  for (Word t = 19; t <= 143; ++t) {
    for (Word f = -1; f <= 1; ++f) {
      if (t == 19 && f != 1) continue;
      if (t == 85 && f == 1) continue;
      if (t > 85 && f != 0) continue;
      lags.emplace_back(t, f);
    }
  }
  return lags;
}

TEST(PitchLagCoding, Subframe1IsABijectionOntoEightBits) {
  std::set<Word> indices;
  for (const auto& [t, f] : subframe1_lags()) {
    Word t0_min = 0;
    Word t0_max = 0;
    const Word index = encode_pitch_lag(t, f, t0_min, t0_max, kPitchLagMin, kPitchLagMax, 0);
    ASSERT_GE(index, 0);
    ASSERT_LE(index, 255);
    indices.insert(index);
    Word t_dec = 0;
    Word f_dec = 7;
    decode_pitch_lag(index, kPitchLagMin, kPitchLagMax, 0, t_dec, f_dec);
    EXPECT_EQ(t_dec, t) << "index " << index;
    EXPECT_EQ(f_dec, f) << "index " << index;
  }
  EXPECT_EQ(indices.size(), 256u);

  struct Case {
    Word index;
    Word t0;
    Word frac;
  };
  for (const Case& c : {Case{0, 19, 1}, Case{1, 20, -1}, Case{196, 85, -1}, Case{197, 85, 0},
                        Case{198, 86, 0}, Case{255, 143, 0}}) {
    Word t = 0;
    Word f = 0;
    decode_pitch_lag(c.index, kPitchLagMin, kPitchLagMax, 0, t, f);
    EXPECT_EQ(t, c.t0) << "index " << c.index;
    EXPECT_EQ(f, c.frac) << "index " << c.index;
  }
}

TEST(PitchLagCoding, Subframe1SetsTheSubframe2Range) {
  struct Case {
    Word t0;
    Word t0_min;
    Word t0_max;
  };
  for (const Case& c : {Case{19, 20, 29}, Case{25, 20, 29}, Case{26, 21, 30}, Case{85, 80, 89},
                        Case{138, 133, 142}, Case{139, 134, 143}, Case{140, 134, 143},
                        Case{143, 134, 143}}) {
    Word t0_min = 0;
    Word t0_max = 0;
    (void)encode_pitch_lag(c.t0, 0, t0_min, t0_max, kPitchLagMin, kPitchLagMax, 0);
    EXPECT_EQ(t0_min, c.t0_min) << "T0 " << c.t0;
    EXPECT_EQ(t0_max, c.t0_max) << "T0 " << c.t0;
  }
}

TEST(PitchLagCoding, Subframe2IsABijectionOntoFiveBitsForEverySubframe1Lag) {
  // The subframe-2 search covers t0_min..t0_max and its fraction step reaches
  // one third beyond each end; the decoder rebuilds the range from the
  // subframe-1 lag alone.
  for (const auto& [t1, f1] : subframe1_lags()) {
    Word t0_min = 0;
    Word t0_max = 0;
    (void)encode_pitch_lag(t1, f1, t0_min, t0_max, kPitchLagMin, kPitchLagMax, 0);
    std::set<Word> indices;
    for (Word t = static_cast<Word>(t0_min - 1); t <= t0_max + 1; ++t) {
      for (Word f = -1; f <= 1; ++f) {
        if ((t < t0_min && f != 1) || (t > t0_max && f != -1)) continue;
        Word min_copy = t0_min;
        Word max_copy = t0_max;
        const Word index = encode_pitch_lag(t, f, min_copy, max_copy, kPitchLagMin, kPitchLagMax, 40);
        ASSERT_EQ(min_copy, t0_min);
        ASSERT_EQ(max_copy, t0_max);
        ASSERT_GE(index, 0);
        ASSERT_LE(index, 31);
        indices.insert(index);
        Word t_dec = t1;
        Word f_dec = 7;
        decode_pitch_lag(index, kPitchLagMin, kPitchLagMax, 40, t_dec, f_dec);
        ASSERT_EQ(t_dec, t) << "T1 " << t1 << " index " << index;
        ASSERT_EQ(f_dec, f) << "T1 " << t1 << " index " << index;
      }
    }
    EXPECT_EQ(indices.size(), 32u) << "T1 " << t1;
  }
}

TEST(PitchParity, OddParityOverBitsTwoToSeven) {
  EXPECT_EQ(pitch_parity(0), 1);
  EXPECT_EQ(pitch_parity(4), 0);
  for (Word index = 0; index <= 255; ++index) {
    const int ones = std::popcount(static_cast<unsigned>(index) & 0xFCu);
    const Word parity = pitch_parity(index);
    EXPECT_EQ(parity, (ones + 1) % 2) << "index " << index;
    EXPECT_EQ(check_pitch_parity(index, parity), 0) << "index " << index;
    EXPECT_EQ(check_pitch_parity(index, static_cast<Word>(1 - parity)), 1) << "index " << index;
  }
}

// --- signals --------------------------------------------------------------------

// Low-pass random signal (a few random-phase sinusoids below 1 kHz).
std::vector<Word> smooth_noise(int length, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0.0, 2 * kPi);
  const double freqs[] = {0.021, 0.037, 0.052, 0.071, 0.093, 0.118};
  double phases[6];
  for (double& p : phases) p = phase(rng);
  std::vector<Word> x(static_cast<std::size_t>(length));
  for (int n = 0; n < length; ++n) {
    double v = 0;
    for (int k = 0; k < 6; ++k) v += std::sin(2 * kPi * freqs[k] * n + phases[k]);
    x[static_cast<std::size_t>(n)] = static_cast<Word>(std::lround(amplitude * v / 6));
  }
  return x;
}

// --- open loop ------------------------------------------------------------------

TEST(OpenLoopPitch, AllZeroSignalGivesLag80) {
  std::vector<Word> wsp(223, 0);
  EXPECT_EQ(search_open_loop_pitch(wsp.data() + 143, kPitchLagMin, kPitchLagMax, 80), 80);
}

TEST(OpenLoopPitch, FindsThePeriodOfAPeriodicSignalAtEveryLevel) {
  // A random sequence repeated with period P correlates fully at P and its
  // multiples only: the search must return P itself, also where a multiple
  // lies in a higher section. Levels cover the three scaling branches.
  std::mt19937 rng(3);
  for (const int amplitude : {40, 3000, 32767}) {
    for (const int period : {20, 27, 39, 40, 55, 79, 80, 101, 143}) {
      std::uniform_int_distribution<int> dist(-amplitude, amplitude);
      std::vector<Word> cycle(static_cast<std::size_t>(period));
      for (auto& v : cycle) v = static_cast<Word>(dist(rng));
      std::vector<Word> wsp(223);
      for (std::size_t n = 0; n < wsp.size(); ++n) wsp[n] = cycle[n % cycle.size()];
      EXPECT_EQ(search_open_loop_pitch(wsp.data() + 143, kPitchLagMin, kPitchLagMax, 80), period)
          << "amplitude " << amplitude;
    }
  }
}

// --- adaptive codebook ------------------------------------------------------------

TEST(AdaptiveCodebook, DelaysBySubsampleLagsAndRepeatsShortPeriods) {
  // The past excitation is a sinusoid whose period divides the lag d = T0 +
  // frac/3, so repeating its last d samples continues it without a seam. The
  // output must follow it at delay d, and clearly not at d -+ 1/3. The subframe
  // starts as zeros: for lags below 40 the later samples must be built from the
  // earlier outputs of the same call.
  const double a = 10000;
  struct Case {
    Word t0;
    Word frac;
  };
  for (const Case& c : {Case{19, 1}, Case{20, -1}, Case{20, 0}, Case{25, 1}, Case{40, 0},
                        Case{77, -1}, Case{143, 1}, Case{144, -1}}) {
    const double d = c.t0 + c.frac / 3.0;
    const double w = 2 * kPi * std::max(1.0, std::round(d / 30)) / d;
    std::vector<Word> buffer(kAdaptiveCodebookHistory + 40, 0);
    for (int n = -kAdaptiveCodebookHistory; n < 0; ++n) {
      buffer[static_cast<std::size_t>(n + kAdaptiveCodebookHistory)] =
          static_cast<Word>(std::lround(a * std::sin(w * n)));
    }
    Word* exc = buffer.data() + kAdaptiveCodebookHistory;
    predict_adaptive_excitation(exc, c.t0, c.frac, 40);
    for (Word guess = -1; guess <= 1; ++guess) {
      double worst = 0;
      for (int j = 0; j < 40; ++j) {
        const double expected = a * std::sin(w * (j - c.t0 - guess / 3.0));
        worst = std::max(worst, std::abs(exc[j] - expected));
      }
      if (guess == c.frac) {
        EXPECT_LT(worst, 150) << "T0 " << c.t0 << " frac " << c.frac;
      } else {
        EXPECT_GT(worst, 400) << "T0 " << c.t0 << " frac " << c.frac << " guess " << guess;
      }
    }
  }
}

// --- closed loop ----------------------------------------------------------------

TEST(ClosedLoopPitch, NormalisedCorrelationsMatchDirectFiltering) {
  // The recursion that updates the filtered excitation from lag to lag must
  // agree with filtering each delayed excitation afresh, on both of its
  // scalings (quiet and loud excitation): corr = <x, y> / sqrt(2 <y, y>).
  Word h[40];
  for (int n = 0; n < 40; ++n) h[n] = static_cast<Word>(std::lround(4096 * std::pow(0.8, n)));
  for (const double level : {300.0, 6000.0}) {
    std::vector<Word> buffer = smooth_noise(kAdaptiveCodebookHistory + 40, level, 4);
    const Word* exc = buffer.data() + kAdaptiveCodebookHistory;
    std::vector<Word> x = smooth_noise(40, 3000, 8);
    Word corr[kPitchLagMax + 1];
    normalized_correlations(exc, x.data(), h, 40, 20, kPitchLagMax, corr);
    for (int lag = 20; lag <= kPitchLagMax; ++lag) {
      double xy = 0;
      double yy = 0;
      for (int k = 0; k < 40; ++k) {
        double y = 0;
        for (int i = 0; i <= k; ++i) y += exc[i - lag] * (h[k - i] / 4096.0);
        xy += x[static_cast<std::size_t>(k)] * y;
        yy += y * y;
      }
      const double expected = xy / std::sqrt(2 * yy);
      EXPECT_NEAR(corr[lag], expected, 0.03 * std::abs(expected) + 30) << "level " << level << " lag " << lag;
    }
  }
}

TEST(ClosedLoopPitch, RecoversTheLagOfItsOwnAdaptiveVector) {
  // The target is the adaptive vector at a known lag, filtered by a decaying
  // impulse response; the subframe holds that vector, as the encoder keeps a
  // residual there. Subframe 1 refines only lags up to 84. (The level is kept
  // moderate: correlations near full scale saturate the interpolation.)
  struct Case {
    int subframe_start;
    Word t0;
    Word frac;
    Word t_min;
    Word t_max;
    Word found_t0;
    Word found_frac;
  };
  const Case cases[] = {
      {0, 50, -1, 47, 53, 50, -1}, {0, 50, 0, 47, 53, 50, 0},   {0, 50, 1, 47, 53, 50, 1},
      {0, 84, 1, 81, 87, 84, 1},   {0, 90, 1, 87, 93, 90, 0},   {0, 120, 0, 117, 123, 120, 0},
      {40, 25, 1, 20, 29, 25, 1},  {40, 33, -1, 28, 37, 33, -1}, {40, 120, 1, 115, 124, 120, 1},
      {40, 143, 1, 134, 143, 143, 1}, {40, 20, -1, 20, 29, 20, -1},
      // The fraction step leaves the integer range by one: 84 2/3 in subframe 1
      // with 84 as the last lag searched, and both ends in subframe 2.
      {0, 85, -1, 78, 84, 85, -1}, {40, 144, -1, 134, 143, 144, -1}, {40, 19, 1, 20, 29, 19, 1},
  };
  Word h[40];
  for (int n = 0; n < 40; ++n) h[n] = static_cast<Word>(std::lround(4096 * std::pow(0.8, n)));

  for (const Case& c : cases) {
    std::vector<Word> buffer = smooth_noise(kAdaptiveCodebookHistory + 40, 2000, 5);
    Word* exc = buffer.data() + kAdaptiveCodebookHistory;
    predict_adaptive_excitation(exc, c.t0, c.frac, 40);
    Word x[40];
    convolve_block(exc, h, x, 40);
    Word frac = 9;
    const Word t0 = search_closed_loop_pitch(exc, x, h, 40, {c.t_min, c.t_max}, c.subframe_start, frac);
    EXPECT_EQ(t0, c.found_t0) << "T0 " << c.t0 << " frac " << c.frac;
    EXPECT_EQ(frac, c.found_frac) << "T0 " << c.t0 << " frac " << c.frac;
  }
}

// --- pitch gain -----------------------------------------------------------------

TEST(PitchGain, MeasuresTheScaleBetweenTargetAndVector) {
  // x = g y for a range of gains and levels, including levels whose energy
  // overflows a long. coeff must describe both energies as mantissa * 2^(e+1)
  // whichever path computed them.
  struct Case {
    double level;
    double gain;
    Word expected;
  };
  const Case cases[] = {
      {200, 0.25, 4096},   {200, 1.0, 16384},   {3000, 0.5, 8192},  {3000, 1.1, 18022},
      {3000, 1.2, 19661},  {3000, 1.9, 19661},  {9000, 1.0, 16384}, {30000, 1.0, 16384},
      {30000, 0.75, 12288},
  };
  for (const Case& c : cases) {
    std::vector<Word> y = smooth_noise(40, c.level, 9);
    Word x[40];
    double yy = 0;
    double xy = 0;
    for (int n = 0; n < 40; ++n) {
      x[n] = static_cast<Word>(std::lround(std::clamp(c.gain * y[static_cast<std::size_t>(n)], -32768.0, 32767.0)));
      yy += 2.0 * y[static_cast<std::size_t>(n)] * y[static_cast<std::size_t>(n)];
      xy += 2.0 * x[n] * y[static_cast<std::size_t>(n)];
    }
    Word coeff[4];
    const Word gain = compute_pitch_gain(x, y.data(), coeff, 40);
    EXPECT_NEAR(gain, c.expected, c.expected / 200.0) << c.level << " x " << c.gain;
    EXPECT_NEAR(coeff[0] * std::ldexp(1.0, coeff[1] + 1), yy, yy / 1000) << c.level;
    EXPECT_NEAR(coeff[2] * std::ldexp(1.0, coeff[3] + 1), xy, xy / 1000) << c.level;
  }
}

TEST(PitchGain, NonPositiveCorrelationGivesZero) {
  std::vector<Word> y = smooth_noise(40, 5000, 2);
  Word zero[40] = {};
  Word negative[40];
  for (int n = 0; n < 40; ++n) negative[n] = static_cast<Word>(-y[static_cast<std::size_t>(n)]);
  for (const Word* x : {static_cast<const Word*>(zero), static_cast<const Word*>(negative)}) {
    Word coeff[4];
    EXPECT_EQ(compute_pitch_gain(x, y.data(), coeff, 40), 0);
    EXPECT_EQ(coeff[3], -15);
  }
}

// --- taming ---------------------------------------------------------------------

TEST(Taming, TestReadsTheZonesTheLagDrawsFrom) {
  // A lag t (T0, or T0 + 1 for a positive fraction) draws from delays t - 50 up
  // to t + 8, zones of 40 samples; only an error above 60000 in Q14 counts.
  constexpr Long kThreshold = 983040000;
  struct Case {
    std::size_t zone;
    Long value;
    Word t0;
    Word frac;
    Word expected;
  };
  const Case cases[] = {
      {0, kThreshold, 20, 0, 0},     {0, kThreshold + 1, 20, 0, 1},
      {0, kThreshold + 1, 89, 0, 1}, {0, kThreshold + 1, 89, 1, 0},  // 90 starts beyond zone 0
      {0, kThreshold + 1, 90, -1, 0},
      {1, kThreshold + 1, 31, 0, 0}, {1, kThreshold + 1, 31, 1, 1},  // 32 + 8 reaches zone 1
      {3, kThreshold + 1, 111, 0, 0}, {3, kThreshold + 1, 112, 0, 1},
      {3, kThreshold + 1, 144, -1, 1}, {2, kThreshold + 1, 144, -1, 1},
      {1, kThreshold + 1, 144, -1, 0},
  };
  for (const Case& c : cases) {
    ExcitationErrorMemory memory;
    memory.error[c.zone] = c.value;
    EXPECT_EQ(test_excitation_error(memory, c.t0, c.frac), c.expected)
        << "zone " << c.zone << " T0 " << c.t0 << " frac " << c.frac;
  }
}

TEST(Taming, UpdateTakesTheWorstZoneOfTheLagAndShifts) {
  // With gain 1.0 (16384 in Q14) one pass adds 1.0 (16384) to an error bound.
  struct Case {
    Word t0;
    Long worst;
  };
  const Case cases[] = {
      {39, 16384 + 16384 + 1000},  // two passes through the newest zone
      {40, 16384 + 1000},          // delays 0..39
      {41, 16384 + 4000},          // delays 1..40
      {80, 16384 + 4000},          // delays 40..79
      {120, 16384 + 2000},         // delays 80..119
      {121, 16384 + 3000},         // delays 81..120
      {143, 16384 + 3000},
  };
  for (const Case& c : cases) {
    ExcitationErrorMemory memory;
    memory.error = {1000, 4000, 2000, 3000};
    update_excitation_error(memory, 16384, c.t0);
    const std::array<Long, 4> expected = {c.worst, 1000, 4000, 2000};
    EXPECT_EQ(memory.error, expected) << "T0 " << c.t0;
  }
}

TEST(Taming, SustainedHighGainTriggersTheLimitAndModerateGainDoesNot) {
  // The encoder limits the gain once the test fires; it must fire under a run
  // of gains of 1.2 at a long lag, but never under a steady gain of 0.95.
  ExcitationErrorMemory high;
  ExcitationErrorMemory moderate;
  int fired_after = 0;
  for (int subframe = 1; subframe <= 400; ++subframe) {
    update_excitation_error(high, 19661, 60);
    update_excitation_error(moderate, 15564, 60);
    if (fired_after == 0 && test_excitation_error(high, 60, 0) == 1) fired_after = subframe;
    ASSERT_EQ(test_excitation_error(moderate, 60, 0), 0) << "subframe " << subframe;
  }
  EXPECT_GT(fired_after, 10);
  EXPECT_LT(fired_after, 100);
}

}  // namespace
}  // namespace lark
