#include "decoder/concealment.h"

#include <gtest/gtest.h>

#include <array>

#include "excitation/pitch.h"

namespace lark {
namespace {

GainPredictorMemory memory_filled_with(Word v) {
  GainPredictorMemory m;
  m.past_corrections_q10.fill(v);
  return m;
}

TEST(Concealment, LostFramesRepeatTheFrameTypeButNotASid) {
  EXPECT_EQ(concealed_frame_type(FrameType::kSid), FrameType::kUntransmitted);
  for (FrameType t : {FrameType::kUntransmitted, FrameType::kSpeech8k, FrameType::kSpeech11k8}) {
    EXPECT_EQ(concealed_frame_type(t), t);
  }
}

TEST(Concealment, LostSubframesAttenuateThePastGains) {
  struct Case {
    const RateMode* mode;
    Word erasure_count;
    Word long_backward;
    Word attenuation;
    Word pitch, code, attenuation_after;
  };
  // Past gains: pitch 16384 (1.0), code 2000.
  const Case cases[] = {
      {&kRate8k, 0, 0, 32767, 14745, 1959, 32767},    // 0.9 and 0.98
      {&kRate8k, 5, 1, 20000, 14745, 1959, 20000},    // 8.0 kbit/s ignores the 11.8 controls
      {&kRate11k8, 0, 0, 32767, 15564, 2000, 32767},  // first losses: fixed pitch gain, code repeated
      {&kRate11k8, 1, 1, 32767, 16384, 2000, 32767},  // in a long backward run
      {&kRate11k8, 2, 0, 32767, 16383, 1999, 32111},
      {&kRate11k8, 10, 1, 20000, 10000, 1220, 20000},  // long backward run: no fading yet
      {&kRate11k8, 11, 1, 20000, 10000, 1220, 19899},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode->rate << " " << c.erasure_count << " " << c.long_backward);
    ConcealmentState state;
    state.past_pitch_gain_q14 = 16384;
    state.past_code_gain_q1 = 2000;
    state.attenuation_q15 = c.attenuation;
    state.erasure_count = c.erasure_count;
    GainPredictorMemory m = memory_filled_with(1000);
    GainPredictorMemory aged = m;
    update_gain_predictor_erasure(aged);
    Word pitch = 0;
    Word code = 0;
    conceal_gains(state, *c.mode, c.long_backward, m, pitch, code);
    EXPECT_EQ(pitch, c.pitch);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(state.attenuation_q15, c.attenuation_after);
    EXPECT_EQ(m.past_corrections_q10, aged.past_corrections_q10);
  }
}

// A lost subframe keeps only one part of the excitation: the periodic one when
// the frame sounded voiced, else the noise-like one; a good one keeps both.
TEST(Concealment, LostSubframesKeepOnePartOfTheExcitation) {
  struct Case {
    bool bad;
    Word voicing_hint;
    Word pitch, code;
  };
  for (const Case& c : {Case{false, 0, 9000, 300}, Case{true, 0, 0, 300}, Case{true, 57, 9000, 0}}) {
    ConcealmentState state;
    Word pitch = 9000;
    Word code = 300;
    remember_gains(state, c.bad, c.voicing_hint, pitch, code);
    EXPECT_EQ(pitch, c.pitch);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(state.past_pitch_gain_q14, 9000);  // remembered before the choice
    EXPECT_EQ(state.past_code_gain_q1, 300);
    EXPECT_EQ(state.erasure_count, c.bad ? 1 : 0);
  }
}

// 8.0 kbit/s walks the last lag up by one per lost subframe without fraction,
// never past the longest lag; 11.8 kbit/s holds lag and fraction.
TEST(Concealment, LostSubframesRepeatOrWalkTheLastLag) {
  for (const RateMode* mode : {&kRate8k, &kRate11k8}) {
    ConcealmentState state;
    remember_pitch_lag(state, static_cast<Word>(kPitchLagMax - 1), -1);
    Word t0 = 0;
    Word frac = 5;
    conceal_pitch_lag(state, *mode, t0, frac);
    EXPECT_EQ(t0, kPitchLagMax - 1);
    EXPECT_EQ(frac, mode == &kRate8k ? 0 : -1);
    for (int k = 0; k < 3; ++k) conceal_pitch_lag(state, *mode, t0, frac);
    EXPECT_EQ(t0, mode == &kRate8k ? kPitchLagMax : kPitchLagMax - 1);
  }
}

TEST(Concealment, ThirtyBackwardSubframesInARowMakeALongBackwardRun) {
  ConcealmentState state;
  for (int k = 1; k < 30; ++k) EXPECT_EQ(count_backward_run(state, true), 0) << k;
  EXPECT_EQ(count_backward_run(state, true), 1);
  EXPECT_EQ(count_backward_run(state, true), 1);
  EXPECT_EQ(state.backward_run_count, 30);
  EXPECT_EQ(count_backward_run(state, false), 0);
  EXPECT_EQ(count_backward_run(state, true), 0);
}

// After a loss the backward filter is blended with the one saved at the loss,
// with a weight that starts at 1 and falls through backward-mode frames (slowly
// while the spectrum is stationary); a forward frame ends the blend.
TEST(Concealment, TheFilterBlendFadesOutAfterALoss) {
  const std::array<Word, kFrameLength> excitation{};
  ConcealmentState state;
  end_frame(state, true, LpMode::kBackward, 0, 0, excitation.data());
  EXPECT_EQ(state.filter_blend_weight_q12, 4096);
  end_frame(state, false, LpMode::kBackward, 1, 0, excitation.data());
  EXPECT_EQ(state.filter_blend_weight_q12, 4096 - 410);
  end_frame(state, false, LpMode::kBackward, 0, 0, excitation.data());
  EXPECT_EQ(state.filter_blend_weight_q12, 4096 - 410 - 2048);
  end_frame(state, false, LpMode::kBackward, 0, 0, excitation.data());
  EXPECT_EQ(state.filter_blend_weight_q12, 0);
  end_frame(state, true, LpMode::kBackward, 0, 0, excitation.data());
  end_frame(state, false, LpMode::kForward, 1, 0, excitation.data());
  EXPECT_EQ(state.filter_blend_weight_q12, 0);

  // The blend: half the saved filter at weight 2048.
  state.saved_filter.fill(1000);
  state.filter_blend_weight_q12 = 2048;
  BackwardFilter fresh{};
  fresh.fill(3000);
  blend_after_loss(state, false, LpMode::kBackward, FrameType::kSpeech11k8, fresh.data());
  for (Word w : fresh) EXPECT_EQ(w, 2000);
}

}  // namespace
}  // namespace lark
