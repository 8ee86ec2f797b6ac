#include "decoder/postfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/postprocess.h"
#include "fixed_point/basic_ops.h"

namespace lark {
namespace {

constexpr int kSub = kSubframeLength;
constexpr int kHist = kPostfilterHistory;

class Rng {
 public:
  explicit Rng(std::uint32_t seed) : state_(seed) {}
  // Uniform in [lo, hi].
  Word next(int lo, int hi) {
    state_ = state_ * 1664525u + 1013904223u;
    const auto span = static_cast<std::uint32_t>(hi - lo + 1);
    return static_cast<Word>(lo + static_cast<int>((state_ >> 8) % span));
  }

 private:
  std::uint32_t state_;
};

Word to_word(double v) { return static_cast<Word>(std::lround(v)); }

// A decoded-speech stream with kLead samples in front of the first subframe,
// as the decoder keeps its synthesis history.
struct Stream {
  static constexpr int kLead = 30;  // the residual filter reads up to 30 samples back
  std::vector<Word> samples;

  explicit Stream(int subframes) : samples(static_cast<std::size_t>(kLead + subframes * kSub)) {}
  Word* subframe(int i) { return samples.data() + kLead + i * kSub; }
};

std::vector<Word> identity_lp(int order) {
  std::vector<Word> lp(static_cast<std::size_t>(order + 1), 0);
  lp[0] = 4096;
  return lp;
}

// An order-10 filter with poles at 500, 1400, 2500, 3300 and 200 Hz (radii 0.96,
// 0.93, 0.85, 0.7, 0.5), and an order-30 filter with decaying random coefficients.
std::vector<Word> formant_lp() {
  return {4096, -7216, 5977, -3746, 2933, -2334, 1119, 254, 676, -1016, 289};
}
std::vector<Word> long_lp() {
  Rng rng(7);
  std::vector<Word> lp(31);
  lp[0] = 4096;
  double scale = 2400.0;
  for (int i = 1; i <= 30; ++i, scale *= 0.88)
    lp[static_cast<std::size_t>(i)] = to_word(scale * (rng.next(-1000, 1000) / 1000.0));
  return lp;
}

// Voiced-like signal: a few harmonics of a fundamental with the given period.
Word voiced(int n, double period, double amplitude) {
  constexpr double kTwoPi = 6.283185307179586;
  const double w = kTwoPi * n / period;
  return to_word(amplitude *
                 (0.6 * std::sin(w) + 0.3 * std::sin(2 * w + 1.0) + 0.1 * std::sin(3 * w + 2.0)));
}

PostfilterControl control_8k() { return {22938, 18022, 16384, 20}; }

// --- transparency and the frame-type switch -------------------------------------

TEST(Postfilter, IdentityFilterWithoutLongTermIsTransparent) {
  // With A(z) = 1 the short-term filter, the tilt (mu = 0) and the gain control
  // (equal levels in and out) all reduce to the identity, at any level.
  struct Case {
    int order;
    Word impulse_len;
    Word frame_type;
    int amplitude;
  };
  for (const Case c :
       {Case{10, 20, 0, 32767}, Case{30, 32, 1, 32767}, Case{10, 32, 1, 300}, Case{30, 20, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " amplitude " << c.amplitude);
    constexpr int kSubframes = 6;
    Stream in(kSubframes);
    Rng rng(11);
    for (auto& s : in.samples) s = rng.next(-c.amplitude - 1, c.amplitude);
    PostfilterState state;
    reset_postfilter(state);
    PostfilterControl control = control_8k();
    control.impulse_len = c.impulse_len;
    const std::vector<Word> lp = identity_lp(c.order);
    for (int i = 0; i < kSubframes; ++i) {
      std::array<Word, kSub> out{};
      EXPECT_EQ(postfilter_subframe(state, {60, in.subframe(i), lp.data(), c.order, c.frame_type},
                                    control, out.data()),
                0);
      for (int n = 0; n < kSub; ++n)
        ASSERT_EQ(out[static_cast<std::size_t>(n)], in.subframe(i)[n])
            << "subframe " << i << " n " << n;
    }
  }
}

TEST(Postfilter, LongTermPartRunsOnlyForSpeechFrames) {
  // Four subframes of a periodic signal under one frame type, then one speech
  // subframe: the residual history is kept up under every type, so the delay is
  // found at once.
  constexpr int kPeriod = 57;
  for (const Word type : {Word{0}, Word{1}, Word{3}, Word{4}}) {
    SCOPED_TRACE(testing::Message() << "frame type " << type);
    Stream in(5);
    for (std::size_t n = 0; n < in.samples.size(); ++n)
      in.samples[n] = voiced(static_cast<int>(n), kPeriod, 6000);
    PostfilterState state;
    const std::vector<Word> lp = formant_lp();
    std::array<Word, kSub> out{};
    Word voicing = 0;
    for (int i = 0; i < 4; ++i) {
      voicing = postfilter_subframe(state, {kPeriod, in.subframe(i), lp.data(), 10, type},
                                    control_8k(), out.data());
    }
    EXPECT_EQ(voicing, type > 1 ? kPeriod : 0);
    EXPECT_EQ(postfilter_subframe(state, {kPeriod, in.subframe(4), lp.data(), 10, 3}, control_8k(),
                                  out.data()),
              kPeriod);
  }
}

// --- the delay search ---------------------------------------------------------

// A scaled residual s[-152..39].
struct Scaled {
  std::array<Word, kHist + kSub> buffer{};
  Word& operator[](int n) { return buffer[static_cast<std::size_t>(kHist + n)]; }
  const Word* data() const { return buffer.data() + kHist; }
};

// The search's best integer delay, recovered from its result.
Word integer_delay(const LongTermChoice& c) { return static_cast<Word>(c.delay - 1 + c.offset); }

TEST(LongTermSearch, ExactRepeatGivesThatIntegerDelay) {
  struct Case {
    Word t0;
    int period;
  };
  for (const Case c : {Case{19, 18}, Case{19, 20}, Case{40, 39}, Case{40, 40}, Case{40, 41},
                       Case{143, 142}, Case{143, 144}}) {
    SCOPED_TRACE(testing::Message() << "t0 " << c.t0 << " period " << c.period);
    Rng rng(3);
    std::vector<Word> pattern(static_cast<std::size_t>(c.period));
    for (auto& p : pattern) p = rng.next(-4000, 4000);
    Scaled s;
    for (int n = -kHist; n < kSub; ++n)
      s[n] = pattern[static_cast<std::size_t>((n + 2 * kHist) % c.period)];
    const LongTermChoice choice = search_long_term_delay(s.data(), c.t0);
    EXPECT_EQ(choice.delay, c.period);
    EXPECT_EQ(choice.phase, 0);
    EXPECT_EQ(choice.offset, 1);
  }
}

TEST(LongTermSearch, EqualIntegerCandidatesKeepTheSmallestDelay) {
  Scaled constant;
  Scaled alternating;
  for (int n = -kHist; n < kSub; ++n) {
    constant[n] = 3000;
    alternating[n] = (n & 1) != 0 ? Word{-3000} : Word{3000};
  }
  // Constant: all three delays correlate equally. Alternating with t0 odd: the two
  // even delays t0 - 1 and t0 + 1 tie, the odd one is negative.
  EXPECT_EQ(integer_delay(search_long_term_delay(constant.data(), 50)), 49);
  EXPECT_EQ(integer_delay(search_long_term_delay(alternating.data(), 51)), 50);
  EXPECT_EQ(integer_delay(search_long_term_delay(alternating.data(), 50)), 50);
}

TEST(LongTermSearch, HalfSampleDelayIsFoundByInterpolation) {
  // Period 40.5: the delay lies halfway between 40 and 41, whichever integer delay
  // the first stage picks.
  for (const Word t0 : {Word{40}, Word{41}}) {
    Scaled s;
    for (int n = -kHist; n < kSub; ++n) s[n] = voiced(n, 40.5, 4000);
    const LongTermChoice choice = search_long_term_delay(s.data(), t0);
    EXPECT_EQ(choice.delay, 41) << "t0 " << t0;
    EXPECT_EQ(choice.phase, 4) << "t0 " << t0;
  }
}

TEST(LongTermSearch, SwitchesOffForLowEnergyOrWeakCorrelation) {
  // An exact repeat of +-a: every energy is 80 a^2, below 32768 up to a = 20.
  struct Case {
    Word amplitude;
    bool noise;
    Word expected_delay;
  };
  for (const Case c :
       {Case{20, false, 0}, Case{21, false, 60}, Case{4000, false, 60}, Case{4000, true, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << "amplitude " << c.amplitude << (c.noise ? " noise" : " repeat"));
    Rng rng(5);
    std::vector<Word> pattern(60);
    for (auto& p : pattern) p = rng.next(0, 1) != 0 ? c.amplitude : static_cast<Word>(-c.amplitude);
    Scaled s;
    for (int n = -kHist; n < kSub; ++n) {
      s[n] = c.noise ? rng.next(-c.amplitude, c.amplitude)
                     : pattern[static_cast<std::size_t>((n + 2 * kHist) % 60)];
    }
    EXPECT_EQ(search_long_term_delay(s.data(), 60).delay, c.expected_delay);
  }
}

TEST(LongTermSearch, SilentOrUnrelatedInputsFindNothing) {
  Scaled zero;
  EXPECT_EQ(search_long_term_delay(zero.data(), 60), LongTermChoice{});
  // A current subframe with a silent past: no correlation at any delay.
  Scaled onset;
  for (int n = 0; n < kSub; ++n) onset[n] = voiced(n, 30, 4000);
  EXPECT_EQ(search_long_term_delay(onset.data(), 60), LongTermChoice{});
}

// --- the weight of the current sample ------------------------------------------

TEST(LongTermWeight, FollowsOneOverOnePlusGammaTimesClippedGain) {
  struct Case {
    Word num, num_shift, den, den_shift, gamma_ltp_q15, expected;
  };
  const Case cases[] = {
      {16384, 0, 16384, 0, 16384, 21845},  // gain 1, gamma 0.5: exact path
      {20000, 0, 16384, 0, 8192, 26214},   // gain above 1 is clipped: 1/1.25
      {8192, 0, 16384, 0, 8192, 29127},    // gain 0.5: 1/1.125
      {8192, 0, 16384, 0, 16384, 26214},   // gain 0.5, gamma 0.5: 1/1.25
      {8192, 0, 16384, 0, 0, 32767},       // gamma 0: the residual passes
      {20000, 0, 16384, 0, 0, 32767},
      {16384, 1, 16384, 0, 8192, 26214},  // gain 2 by the exponents
      {16384, 0, 16384, 1, 8192, 29127},  // gain 0.5 by the exponents
      // Aligned denominator 0 or 1: the gain is far above 1, the weight that of a
      // gain of 1, without a division fault.
      {16384, 15, 16384, 0, 8192, 26214},
      {1000, 14, 16384, 0, 8192, 26214},
      {16384, 15, 16384, 0, 4096, 29127},
      {16384, 15, 16384, 0, 0, 32767},
      {16384, 15, 16384, 0, 16384, 21845},
      {0, 0, 1, 0, 8192, 32767},  // zero gain over a denominator of 1
  };
  for (const Case& c : cases) {
    clear_arith_fault();
    EXPECT_EQ(long_term_weight(c.num, c.num_shift, c.den, c.den_shift, c.gamma_ltp_q15), c.expected)
        << c.num << "*2^" << c.num_shift << " / " << c.den << "*2^" << c.den_shift << " gamma "
        << c.gamma_ltp_q15;
    EXPECT_FALSE(has_arith_fault());
  }
}

TEST(Postfilter, LoudOnsetAfterQuietPeriodicPastDividesSafely) {
  // A quiet periodic past and a loud current subframe of the same shape: the
  // long-term gain is about 166 and its denominator aligns to 0.
  constexpr int kPeriod = 40;
  Rng rng(21);
  std::array<Word, kPeriod> shape{};
  for (auto& p : shape) p = rng.next(0, 1) != 0 ? Word{1} : Word{-1};
  auto level = [&](int n, int quiet, int loud) {
    return static_cast<Word>(shape[static_cast<std::size_t>((n + 1000) % kPeriod)] *
                             (n < 0 ? quiet : loud));
  };
  Scaled s;
  for (int n = -kHist; n < kSub; ++n) s[n] = level(n, 24, 4000);
  const LongTermChoice choice = search_long_term_delay(s.data(), kPeriod);
  ASSERT_EQ(choice.delay, kPeriod);
  ASSERT_LE(shr16(choice.den, static_cast<Word>(choice.num_shift - choice.den_shift)), 1);

  // The same residual through the whole postfilter (A(z) = 1 makes the residual
  // equal the input, which the long-term part scales down by 2).
  Stream in(5);
  for (int n = 0; n < static_cast<int>(in.samples.size()); ++n) {
    in.samples[static_cast<std::size_t>(n)] = level(n - Stream::kLead - 4 * kSub, 48, 8000);
  }
  PostfilterState state;
  const std::vector<Word> lp = identity_lp(10);
  std::array<Word, kSub> out{};
  clear_arith_fault();
  Word voicing = 0;
  for (int i = 0; i < 5; ++i) {
    voicing = postfilter_subframe(state, {kPeriod, in.subframe(i), lp.data(), 10, 3},
                                  PostfilterControl{}, out.data());
  }
  EXPECT_EQ(voicing, kPeriod);
  EXPECT_FALSE(has_arith_fault());
}

// --- gain control ------------------------------------------------------------

Word expected_decay(Word gain, int samples) {
  for (int i = 0; i < samples; ++i) gain = static_cast<Word>((32358 * gain + 16384) >> 15);
  return gain;
}

TEST(Postfilter, SilentInputLetsTheGainDecay) {
  for (const int order : {10, 30}) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    const std::vector<Word> lp = order == 10 ? formant_lp() : long_lp();
    Stream in(6);
    for (int n = 0; n < Stream::kLead + 3 * kSub; ++n)
      in.samples[static_cast<std::size_t>(n)] = voiced(n, 45, 5000);
    PostfilterState state;
    std::array<Word, kSub> out{};
    for (int i = 0; i < 3; ++i)
      postfilter_subframe(state, {45, in.subframe(i), lp.data(), order, 4}, PostfilterControl{},
                          out.data());
    // The decoded input now stops; the filters still ring for a while.
    for (int i = 3; i < 6; ++i) {
      const Word before = state.agc_gain;
      postfilter_subframe(state, {45, in.subframe(i), lp.data(), order, 4}, PostfilterControl{},
                          out.data());
      EXPECT_EQ(state.agc_gain, expected_decay(before, kSub));
    }
  }
  // From the fresh state, silence in gives silence out.
  PostfilterState state;
  const Stream silent(1);
  std::array<Word, kSub> out{};
  out.fill(1);
  EXPECT_EQ(postfilter_subframe(
                state, {60, silent.samples.data() + Stream::kLead, formant_lp().data(), 10, 3},
                PostfilterControl{}, out.data()),
            0);
  EXPECT_EQ(out, (std::array<Word, kSub>{}));
  EXPECT_EQ(state.agc_gain, expected_decay(16384, kSub));
}

TEST(Postfilter, InputFilteredToSilenceZeroesTheGain) {
  // An impulse response of absolute sum far above 1 scales the residual down, and
  // a residual of +-1 rounds to zero.
  Stream in(1);
  for (int n = 0; n < kSub; n += 3) in.subframe(0)[n] = (n & 1) != 0 ? Word{-1} : Word{1};
  const std::vector<Word> lp = {4096, -8192, 4096, 0, 0, 0, 0, 0, 0, 0, 0};  // double pole at DC
  PostfilterState state;
  std::array<Word, kSub> out{};
  postfilter_subframe(state, {60, in.subframe(0), lp.data(), 10, 0}, {22938, 0, 8192, 20},
                      out.data());
  EXPECT_EQ(out, (std::array<Word, kSub>{}));
  EXPECT_EQ(state.agc_gain, 0);
}

// --- robustness and state ----------------------------------------------------

TEST(Postfilter, FullScaleInputAndWildFiltersNeverFault) {
  Rng rng(99);
  for (const int order : {10, 30}) {
    for (const PostfilterControl control :
         {PostfilterControl{}, control_8k(), PostfilterControl{0, 0, 0, 32},
          PostfilterControl{32767, 32767, 32767, 32}}) {
      PostfilterState state;
      clear_arith_fault();
      for (int i = 0; i < 40; ++i) {
        Stream in(1);
        for (auto& s : in.samples) s = rng.next(-32768, 32767);
        if (i % 4 == 3) {
          for (auto& s : in.samples) s = (s < 0) ? Word{-32768} : Word{32767};
        }
        std::vector<Word> lp(static_cast<std::size_t>(order + 1));
        lp[0] = 4096;
        for (int k = 1; k <= order; ++k)
          lp[static_cast<std::size_t>(k)] =
              i % 2 == 0 ? rng.next(-32768, 32767) : rng.next(-3000, 3000);
        std::array<Word, kSub> out{};
        const Word t0 = rng.next(19, 143);
        const Word voicing = postfilter_subframe(
            state, {t0, in.subframe(0), lp.data(), order, static_cast<Word>(i % 5)}, control,
            out.data());
        EXPECT_TRUE(voicing == 0 || (voicing >= t0 - 1 && voicing <= t0 + 2))
            << voicing << " for t0 " << t0;
      }
      EXPECT_FALSE(has_arith_fault()) << "order " << order << " gamma_ltp_q15 " << control.gamma_ltp_q15;
    }
  }
}

// Runs a mixed stream (both orders, all frame types, adapting control) through the
// postfilter and the output filter, from subframe `first` to `last`.
void run_stream(PostfilterState& pf, PostprocessState& pp, PostfilterControl& control, int first,
                int last, std::vector<Word>& output) {
  constexpr Word kTypes[] = {3, 4, 4, 1, 0, 4, 3};
  Stream in(last);
  for (int n = 0; n < static_cast<int>(in.samples.size()); ++n) {
    in.samples[static_cast<std::size_t>(n)] =
        static_cast<Word>(voiced(n, 52.3 + (n / 400), 9000) + ((n * 7919) % 301) - 150);
  }
  const std::vector<Word> lp10 = formant_lp();
  const std::vector<Word> lp30 = long_lp();
  for (int frame = first / 2; frame < last / 2; ++frame) {
    const Word type = kTypes[frame % 7];
    const int order = (frame % 3 == 2) ? 30 : 10;
    adapt_postfilter_control(control, type == 4 ? Word{118} : Word{80},
                             order == 30 ? LpMode::kBackward : LpMode::kForward, static_cast<Word>(frame & 1));
    std::array<Word, 2 * kSub> out{};
    for (int i = 0; i < 2; ++i) {
      postfilter_subframe(pf,
                          {static_cast<Word>(50 + frame % 5), in.subframe(2 * frame + i),
                           (order == 30 ? lp30 : lp10).data(), order, type},
                          control, out.data() + i * kSub);
    }
    postprocess_speech(pp, out.data(), 2 * kSub);
    output.insert(output.end(), out.begin(), out.end());
  }
}

TEST(PostfilterState, CopyMidStreamContinuesIdentically) {
  PostfilterState pf;
  PostprocessState pp;
  PostfilterControl control;
  std::vector<Word> head;
  run_stream(pf, pp, control, 0, 30, head);

  PostfilterState pf_copy = pf;
  PostprocessState pp_copy = pp;
  PostfilterControl control_copy = control;
  std::vector<Word> original;
  std::vector<Word> copy;
  run_stream(pf, pp, control, 30, 60, original);
  pf = PostfilterState{};  // the copy must not depend on the original in any way
  run_stream(pf_copy, pp_copy, control_copy, 30, 60, copy);
  EXPECT_EQ(original, copy);

  // Resets give exactly the fresh states, which reproduce the first run.
  reset_postfilter(pf_copy);
  reset_postprocess(pp_copy);
  reset_postfilter_control(control_copy);
  EXPECT_EQ(pf_copy, PostfilterState{});
  EXPECT_EQ(pp_copy, PostprocessState{});
  EXPECT_EQ(control_copy, PostfilterControl{});
  std::vector<Word> again;
  run_stream(pf_copy, pp_copy, control_copy, 0, 30, again);
  EXPECT_EQ(again, head);
}

TEST(PostfilterControl, RampsOnlyAt11k8AndResetsOtherwise) {
  struct Case {
    PostfilterControl before;
    Word size, lp_mode, stationary;  // lp_mode 1: backward
    PostfilterControl after;
  };
  const PostfilterControl start{};
  const PostfilterControl at_8k = control_8k();
  const Case cases[] = {
      {start, 118, 0, 0, {22938, 21300, 8192, 32}},      // at the ceilings already
      {at_8k, 118, 0, 1, {22938, 19087, 8192, 32}},      // increase: ltp falls to its ceiling
      {at_8k, 118, 1, 0, {22938, 19087, 8192, 32}},      // backward but not stationary
      {at_8k, 118, 1, 1, {21791, 16957, 15974, 32}},     // decrease has no ceiling
      {{1000, 500, 300, 32}, 118, 1, 1, {0, 0, 0, 32}},  // never below 0
      {{20000, 20300, 8000, 32}, 118, 0, 0, {21147, 21300, 8192, 32}},
      {{0, 0, 0, 32}, 80, 1, 1, at_8k},
      {start, 0, 0, 0, at_8k},
      {start, 16, 0, 0, at_8k},
  };
  for (const Case& c : cases) {
    PostfilterControl control = c.before;
    adapt_postfilter_control(control, c.size, c.lp_mode == 1 ? LpMode::kBackward : LpMode::kForward,
                             c.stationary);
    EXPECT_EQ(control, c.after) << "size " << c.size << " from " << c.before.gamma_den_q15 << "/"
                                << c.before.gamma_num_q15 << "/" << c.before.gamma_ltp_q15 << " -> "
                                << control.gamma_den_q15 << "/" << control.gamma_num_q15 << "/"
                                << control.gamma_ltp_q15;
  }
}

// --- output high-pass filter -------------------------------------------------

TEST(Postprocess, SilenceStaysSilentAndDcDecaysToZero) {
  PostprocessState state;
  std::array<Word, 80> frame{};
  postprocess_speech(state, frame.data(), 80);
  EXPECT_EQ(frame, (std::array<Word, 80>{}));
  EXPECT_EQ(state, PostprocessState{});

  for (int f = 0; f < 40; ++f) {
    frame.fill(12000);
    postprocess_speech(state, frame.data(), 80);
  }
  for (const Word y : frame) EXPECT_LE(std::abs(y), 1);
}

TEST(Postprocess, DoublesThePassBand) {
  // 1 kHz at amplitude 8000, where |H| = 1.9453; the amplitude is measured by the
  // power over 100 whole periods.
  PostprocessState state;
  double power = 0;
  for (int f = 0; f < 20; ++f) {
    std::array<Word, 80> frame{};
    for (int n = 0; n < 80; ++n)
      frame[static_cast<std::size_t>(n)] =
          to_word(8000 * std::sin(0.7853981633974483 * (80 * f + n) + 0.3));
    postprocess_speech(state, frame.data(), 80);
    if (f >= 10) {
      for (const Word y : frame) power += static_cast<double>(y) * y;
    }
  }
  EXPECT_NEAR(std::sqrt(2 * power / 800), 1.9453 * 8000, 30);
}

TEST(Postprocess, FullScaleSaturatesWithoutWrapping) {
  // A full-scale step: the first output is beyond the word range and clips to the
  // sign of the input; so does a full-scale tone at 4 kHz (gain 1.94) throughout.
  for (const Word level : {Word{32767}, Word{-32768}}) {
    PostprocessState state;
    std::array<Word, 80> frame{};
    frame.fill(level);
    postprocess_speech(state, frame.data(), 80);
    EXPECT_EQ(frame[0], level < 0 ? kWordMin : kWordMax);
  }
  PostprocessState state;
  for (int f = 0; f < 10; ++f) {
    std::array<Word, 80> frame{};
    for (int n = 0; n < 80; ++n)
      frame[static_cast<std::size_t>(n)] = (n & 1) != 0 ? kWordMin : kWordMax;
    postprocess_speech(state, frame.data(), 80);
    if (f > 0) {
      for (int n = 0; n < 80; ++n)
        EXPECT_EQ(frame[static_cast<std::size_t>(n)], (n & 1) != 0 ? kWordMin : kWordMax);
    }
  }
}

}  // namespace
}  // namespace lark
