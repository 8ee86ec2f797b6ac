#include "dtx/comfort_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>

#include "fixed_point/filters.h"
#include "lpc/lsp.h"

namespace lark {
namespace {

constexpr int kHistory = kAdaptiveCodebookHistory;
using ExcitationBuffer = std::array<Word, kHistory + kFrameLength>;

double subframe_energy(const Word* x) {
  double e = 0;
  for (int n = 0; n < kSubframeLength; ++n) e += static_cast<double>(x[n]) * x[n];
  return e;
}

// The energy the generator aims at per subframe: 40 samples at RMS gain / 8.
double target_energy(Word gain) { return 40.0 * gain * gain / 64.0; }

void shift_frame(ExcitationBuffer& exc) {
  std::copy(exc.begin() + kFrameLength, exc.end(), exc.begin());
}

TEST(ComfortNoiseDraw, EverySeedGivesParametersOnTheirTracks) {
  // The first draw runs through all 65536 values once as the seed does, so the
  // counts below are exact.
  std::array<int, 3> frac_count{};
  std::array<std::set<int>, kComfortPulses> seen;
  std::set<int> lags;
  for (int s = -32768; s <= 32767; ++s) {
    Word seed = static_cast<Word>(s);
    const ComfortNoiseDraw d = draw_comfort_noise_parameters(seed);
    ASSERT_GE(d.frac, -1);
    ASSERT_LE(d.frac, 1);
    ++frac_count[static_cast<std::size_t>(d.frac + 1)];
    lags.insert(d.T0);
    ASSERT_GE(d.u, 0);
    ASSERT_LE(d.u, 8191);
    for (int k = 0; k < kComfortPulses; ++k) {
      seen[static_cast<std::size_t>(k)].insert(d.pos[static_cast<std::size_t>(k)]);
      ASSERT_TRUE(d.sign[static_cast<std::size_t>(k)] == 0 ||
                  d.sign[static_cast<std::size_t>(k)] == 1);
    }
  }
  EXPECT_EQ(frac_count, (std::array<int, 3>{16384, 32768, 16384}));
  EXPECT_EQ(lags.size(), 64u);
  EXPECT_EQ(*lags.begin(), 40);
  EXPECT_EQ(*lags.rbegin(), 103);

  const std::array<std::set<int>, kComfortPulses> tracks = {
      std::set<int>{0, 5, 10, 15, 20, 25, 30, 35}, std::set<int>{1, 6, 11, 16, 21, 26, 31, 36},
      std::set<int>{2, 7, 12, 17, 22, 27, 32, 37},
      std::set<int>{3, 4, 8, 9, 13, 14, 18, 19, 23, 24, 28, 29, 33, 34, 38, 39}};
  EXPECT_EQ(seen, tracks);
}

TEST(ComfortNoiseSqrt, LargestEvenRootOfHalfTheInput) {
  struct Case {
    Long in;
    Word out;
  };
  for (const Case c :
       {Case{0, 0}, Case{7, 0}, Case{8, 2}, Case{50, 4}, Case{71, 4}, Case{72, 6}, Case{-5, 0},
        Case{kLongMin, 0}, Case{2147221512, 32766}, Case{kLongMax, 32766}}) {
    EXPECT_EQ(sqrt_q(c.in), c.out) << c.in;
  }
  for (Long L = 0; L < 2000000000; L += 999983) {
    const Word c = sqrt_q(L);
    ASSERT_EQ(c % 2, 0);
    ASSERT_LE(2.0 * c * c, double(L));
    ASSERT_GT(2.0 * (c + 2) * (c + 2), double(L)) << L;
  }
}

TEST(ComfortNoiseGaussian, SumOfTwelveDrawsHasTheExpectedSpread) {
  // Twelve uniform 16-bit values / 128: zero mean, standard deviation 512.
  Word seed = kComfortNoiseSeed;
  constexpr int kSamples = 200000;
  double sum = 0, sum2 = 0;
  int largest = 0;
  for (int i = 0; i < kSamples; ++i) {
    const Word g = gaussian_sample(seed);
    sum += g;
    sum2 += static_cast<double>(g) * g;
    largest = std::max(largest, std::abs(int{g}));
  }
  EXPECT_LE(largest, 3072);
  EXPECT_NEAR(sum / kSamples, 0.0, 5.0);
  EXPECT_NEAR(std::sqrt(sum2 / kSamples), 512.0, 10.0);
}

TEST(ComfortNoiseGenerator, DrawsFixedCountOfNumbersPerFrame) {
  ExcitationBuffer exc{};
  Word seed = kComfortNoiseSeed;
  Word expected = kComfortNoiseSeed;
  for (int f = 0; f < 3; ++f) {
    generate_comfort_excitation(1268, exc.data() + kHistory, seed, nullptr);
    for (int i = 0; i < 2 * kComfortDrawsPerSubframe; ++i) (void)next_random(expected);
    ASSERT_EQ(seed, expected) << "frame " << f;
    shift_frame(exc);
  }
}

TEST(ComfortNoiseGenerator, SubframeEnergyFollowsTheGain) {
  // A long silence at one gain: the pulses bring every subframe to the target
  // energy; small gains lose a little to rounding, the largest to the pulse limit.
  struct Case {
    Word gain;
    double low;
    double high;
  };
  for (const Case c : {Case{127, 0.9, 1.05}, Case{401, 0.97, 1.02}, Case{1268, 0.99, 1.01},
                       Case{4009, 0.99, 1.01}, Case{12679, 0.99, 1.01}, Case{15962, 0.8, 1.01}}) {
    ExcitationBuffer exc{};
    Word seed = kComfortNoiseSeed;
    int largest = 0;
    for (int f = 0; f < 200; ++f) {
      generate_comfort_excitation(c.gain, exc.data() + kHistory, seed, nullptr);
      for (int s = 0; s < 2; ++s) {
        const double ratio = subframe_energy(exc.data() + kHistory + s * kSubframeLength) /
                             target_energy(c.gain);
        ASSERT_GE(ratio, c.low) << c.gain << " frame " << f;
        ASSERT_LE(ratio, c.high) << c.gain << " frame " << f;
      }
      for (int n = 0; n < kFrameLength; ++n) {
        largest = std::max(largest, std::abs(int{exc[static_cast<std::size_t>(kHistory + n)]}));
      }
      shift_frame(exc);
    }
    // Peaks stay within a few times the RMS (gain / 8), far from saturation.
    EXPECT_LT(largest, c.gain) << c.gain;
  }
}

// Replays the first subframe's draws: the parameters and the unscaled Gaussian.
struct FirstSubframe {
  ComfortNoiseDraw draw;
  std::array<Word, kSubframeLength> gauss{};
};
FirstSubframe replay_first_subframe(Word seed) {
  FirstSubframe r;
  r.draw = draw_comfort_noise_parameters(seed);
  for (Word& g : r.gauss) g = gaussian_sample(seed);
  return r;
}

bool is_pulse_position(const ComfortNoiseDraw& d, int n) {
  return std::find(d.pos.begin(), d.pos.end(), n) != d.pos.end();
}

TEST(ComfortNoiseGenerator, FourPulsesShareOneSignedAmplitudeWithinTheLimit) {
  // With no past excitation the first subframe is the scaled Gaussian vector plus
  // the pulses; the Gaussian's scale follows from the samples without a pulse.
  for (const Word gain : {Word{1268}, Word{15962}}) {
    int clipped = 0;
    for (int trial = 0; trial < 200; ++trial) {
      const auto seed0 = static_cast<Word>(trial * 331 - 30000);
      const FirstSubframe ref = replay_first_subframe(seed0);
      ExcitationBuffer exc{};
      Word seed = seed0;
      generate_comfort_excitation(gain, exc.data() + kHistory, seed, nullptr);
      const Word* x = exc.data() + kHistory;

      double xg = 0, gg = 0;
      for (int n = 0; n < kSubframeLength; ++n) {
        if (is_pulse_position(ref.draw, n)) continue;
        xg += static_cast<double>(x[n]) * ref.gauss[static_cast<std::size_t>(n)];
        gg += static_cast<double>(ref.gauss[static_cast<std::size_t>(n)]) *
              ref.gauss[static_cast<std::size_t>(n)];
      }
      const double scale = xg / gg;
      std::array<double, kComfortPulses> a{};
      for (int k = 0; k < kComfortPulses; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const int p = ref.draw.pos[kk];
        const double pulse = x[p] - scale * ref.gauss[static_cast<std::size_t>(p)];
        a[kk] = ref.draw.sign[kk] == 1 ? pulse : -pulse;
      }
      for (int k = 1; k < kComfortPulses; ++k)
        ASSERT_NEAR(a[static_cast<std::size_t>(k)], a[0], 6.0);
      ASSERT_LE(std::abs(a[0]), kComfortPulseLimit + 3.0);
      if (std::abs(a[0]) > kComfortPulseLimit - 3.0) ++clipped;
    }
    // Gain 1268 needs pulses of a few hundred; the largest gain mostly needs more
    // than the limit allows.
    if (gain == 1268) {
      EXPECT_EQ(clipped, 0);
    } else {
      EXPECT_GT(clipped, 100);
    }
  }
}

TEST(ComfortNoiseGenerator, LoudPastWithoutRealRootKeepsOnlyGaussianAndPulses) {
  // A past excitation far louder than the target leaves the energy equation
  // without a root: the adaptive part is dropped and the taming memory sees gain 0.
  const FirstSubframe ref = replay_first_subframe(kComfortNoiseSeed);
  ASSERT_GT(ref.draw.u, 200);  // a pitch gain that really carries the loud past

  ExcitationErrorMemory primed;
  primed.error.fill(100000000);

  ExcitationBuffer quiet{};
  ExcitationBuffer loud{};
  std::fill(loud.begin(), loud.begin() + kHistory, Word{20000});
  ExcitationErrorMemory quiet_taming = primed;
  ExcitationErrorMemory loud_taming = primed;
  Word quiet_seed = kComfortNoiseSeed;
  Word loud_seed = kComfortNoiseSeed;
  generate_comfort_excitation(101, quiet.data() + kHistory, quiet_seed, &quiet_taming);
  generate_comfort_excitation(101, loud.data() + kHistory, loud_seed, &loud_taming);

  for (int n = 0; n < kSubframeLength; ++n) {
    if (is_pulse_position(ref.draw, n)) continue;
    const auto i = static_cast<std::size_t>(kHistory + n);
    EXPECT_EQ(loud[i], quiet[i]) << n;
  }
  // error[1] holds the first subframe's bound: 1 + gain * previous, in Q14.
  EXPECT_EQ(loud_taming.error[1], 16384);
  EXPECT_GT(quiet_taming.error[1], 16384);
}

TEST(ComfortNoiseGain, GlideTowardsTheSidGainStallsOnRounding) {
  struct Case {
    Word from;
    Word sid_gain;
    Word settles_at;
  };
  for (const Case c : {Case{15962, 2, 4}, Case{15962, 5, 12}, Case{2, 2, 2}}) {
    Word g = c.from;
    for (int f = 0; f < 300; ++f) g = smooth_comfort_noise_gain(g, c.sid_gain, false);
    EXPECT_EQ(g, c.settles_at) << c.from << " -> " << c.sid_gain;
    EXPECT_EQ(smooth_comfort_noise_gain(g, c.sid_gain, false), c.settles_at);
  }
  EXPECT_EQ(smooth_comfort_noise_gain(15962, 5, true), 5);
  // One step moves 1/8 of the way.
  EXPECT_EQ(smooth_comfort_noise_gain(8000, 0, false), 7000);
  EXPECT_EQ(smooth_comfort_noise_gain(0, 8000, false), 1000);
}

struct Decoder {
  ComfortNoiseState state;
  SidPredictors predictors{};
  ExcitationBuffer exc{};
  std::array<Word, 10> previous_lsp = {30000, 26000, 21000,  15000,  8000,
                                       0,     -8000, -15000, -21000, -26000};
  std::array<Word, 22> filters{};
  LspPredictorMemory memory;
  Word seed = kComfortNoiseSeed;

  Decoder() { init_sid_predictors(predictors); }
  void decode(Word previous_type, const std::array<Word, 5>& frame, Word mantissa = 0,
              Word shift = 1) {
    // frame: the frame type, then the SID's LSF indices and energy index.
    const FrameType type = frame[0] != 0 ? FrameType::kSid : FrameType::kUntransmitted;
    const SidParams sid{{frame[1], frame[2], frame[3]}, frame[4]};
    (void)decode_comfort_noise(state, predictors, {previous_type, mantissa, shift}, type, sid,
                               {.excitation = exc.data() + kHistory,
                                .previous_lsp = previous_lsp.data(),
                                .filters = filters.data(),
                                .seed = &seed},
                               memory);
    shift_frame(exc);
  }
};

TEST(DecodeComfortNoise, MissingSidTakesTheLevelOfTheLastSpeechFrame) {
  // Excitation energy 2 * 80 * 1000^2 as the last good frame left it
  // (mantissa 19531, shift 13): its log lies inside index 30's interval.
  Decoder d;
  d.decode(3, {0, 0, 0, 0, 0}, 19531, 13);
  EXPECT_EQ(d.state.last_sid_gain, sid_gain_table[30]);
  EXPECT_EQ(d.state.cng_gain, sid_gain_table[30]);
  // Without any SID the filters come from the reset LSPs.
  EXPECT_EQ(d.previous_lsp, kComfortNoiseResetLsp);
  std::array<Word, 11> expected{};
  lsp_to_lp(kComfortNoiseResetLsp.data(), expected.data());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.filters.begin() + 11));

  // The silence continues: the level is kept and the gain does not move.
  d.decode(0, {0, 0, 0, 0, 0}, 0, 1);
  EXPECT_EQ(d.state.last_sid_gain, sid_gain_table[30]);
  EXPECT_EQ(d.state.cng_gain, sid_gain_table[30]);

  // A SID sets the level from its index; the gain glides towards it.
  const LspPredictorMemory before = d.memory;
  d.decode(0, {1, 1, 7, 3, 10}, 0, 1);
  EXPECT_EQ(d.state.last_sid_gain, sid_gain_table[10]);
  EXPECT_EQ(d.state.cng_gain,
            smooth_comfort_noise_gain(sid_gain_table[30], sid_gain_table[10], false));
  EXPECT_NE(d.memory, before);
  EXPECT_EQ(d.previous_lsp, d.state.sid_lsp);

  // The reset restarts the SID memories but never the applied gain.
  const Word cng = d.state.cng_gain;
  reset_comfort_noise(d.state);
  EXPECT_EQ(d.state.sid_lsp, kComfortNoiseResetLsp);
  EXPECT_EQ(d.state.last_sid_gain, 2);
  EXPECT_EQ(d.state.cng_gain, cng);
}

}  // namespace
}  // namespace lark
