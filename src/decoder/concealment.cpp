/*
 * Carries the decoder through lost frames using what earlier frames left in one ConcealmentState.
 * A frame opens with the voicing hint, start_frame and the filter blend; each speech subframe then
 * remembers or conceals a lag, feeds the tracker, counts its codebook and settles its gains;
 * end_frame closes. Order matters because steps read what came before: previous_bad_frame
 * describes the earlier frame until end_frame, and erasure_count rises only in remember_gains.
 */
#include "decoder/concealment.h"

#include <algorithm>

#include "excitation/pitch.h"
#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {

void track_pitch_lag(PitchLagTracker& t, Word& lag, Word& frac) {
  Word d = sub16(lag, t.previous_lag);
  bool up = true;
  if (d < 0) {
    up = false;
    d = neg16(d);
  }
  if (d < 5) {
    t.stable_count = std::min<Word>(static_cast<Word>(t.stable_count + 1), 7);
    t.stable_lag = lag;
    t.stable_fraction = frac;
    t.previous_lag = lag;
    return;
  }
  // A jump to a multiple or submultiple of the previous lag?
  const Word base = up ? t.previous_lag : lag;
  const Word other = up ? lag : t.previous_lag;
  Word multiple = base;
  // Example: after lag 40, lag 82 gives d = 42, but 2 * 40 = 80 is only 2 away. That is below 5,
  // so a stable 40 replaces the 82.
  for (int k = 2; k <= 4; ++k) {
    multiple = add16(multiple, base);
    const Word dist = abs16(sub16(multiple, other));
    if (dist <= d) d = dist;
  }
  if (d < 5) {
    if (t.stable_count > 0) {
      lag = t.stable_lag;
      frac = t.stable_fraction;
    }
    // Each restored jump costs one count, so a lag that really has doubled is overridden at most
    // seven times running before it is accepted.
    t.stable_count = std::max<Word>(static_cast<Word>(t.stable_count - 1), 0);
    t.previous_lag = lag;
    return;
  }
  t.stable_count = 0;
  t.stable_lag = lag;
  t.stable_fraction = frac;
  t.previous_lag = lag;
}

FrameType concealed_frame_type(FrameType previous) {
  return previous == FrameType::kSid ? FrameType::kUntransmitted : previous;
}

void start_frame(ConcealmentState& c, bool bad) {
  if (!bad) {
    c.attenuation_q15 = 32767;
    c.erasure_count = 0;
  }
}

Word voicing_hint_for(const ConcealmentState& c, const RateMode* mode, Word hint) {
  // end_frame saves the value returned here, so the hint of the first bad frame carries itself
  // through the run.
  if (mode != nullptr && mode->concealment == Concealment::kHold && c.previous_bad_frame != 0) {
    return c.saved_voicing_hint;
  }
  return hint;
}

void blend_after_loss(ConcealmentState& c, bool bad, LpMode lp_mode, FrameType previous_type,
                      Word* new_filter) {
  // Blending comes before saving, so a loss that starts while an earlier one is still fading saves
  // the blended filter.
  if (lp_mode == LpMode::kBackward && c.filter_blend_weight_q12 != 0) {
    mix_backward_filter(new_filter, c.saved_filter.data(), c.filter_blend_weight_q12);
  }
  if (bad && c.previous_bad_frame == 0 && previous_type == FrameType::kSpeech11k8) {
    copy_vec(new_filter, c.saved_filter.data(), kBackwardFilterWords);
  }
}

void conceal_pitch_lag(ConcealmentState& c, const RateMode& mode, Word& t0, Word& frac) {
  t0 = c.last_pitch_lag;
  if (mode.concealment == Concealment::kHold) {
    frac = c.last_fraction;
  } else {
    frac = 0;
    // Only the stored lag moves on: from 60, successive lost subframes use 60, 61, 62 and so on up
    // to the maximum.
    c.last_pitch_lag = std::min<Word>(add16(c.last_pitch_lag, 1), kPitchLagMax);
  }
}

void remember_pitch_lag(ConcealmentState& c, Word t0, Word frac) {
  c.last_pitch_lag = t0;
  c.last_fraction = frac;
}

void track_remembered_lag(ConcealmentState& c, const RateMode& mode) {
  if (mode.concealment == Concealment::kHold) {
    track_pitch_lag(c.lag_tracker, c.last_pitch_lag, c.last_fraction);
  } else {
    // The tracker gets copies here, so its correction never reaches the remembered lag.
    Word lag = c.last_pitch_lag;
    Word frac = c.last_fraction;
    track_pitch_lag(c.lag_tracker, lag, frac);
  }
}

void draw_code_words(ConcealmentState& c, const RateMode& mode, std::array<Word, kMaxCodeWords>& words) {
  for (int k = 0; k < mode.code_words; ++k) words[static_cast<std::size_t>(k)] = next_random(c.seed);
}

Word count_backward_run(ConcealmentState& c, bool backward_codebook) {
  if (!backward_codebook) {
    c.backward_run_count = 0;
    return 0;
  }
  c.backward_run_count = add16(c.backward_run_count, 1);
  if (c.backward_run_count >= 30) {
    c.backward_run_count = 30;
    return 1;
  }
  return 0;
}

void conceal_gains(ConcealmentState& c, const RateMode& mode, Word long_backward,
                   GainPredictorMemory& memory, Word& gp_q14, Word& gc_q1) {
  if (mode.concealment == Concealment::kHold) {
    if (c.erasure_count < 2) {
      // In Q14 these are 1.0 and about 0.95.
      gp_q14 = long_backward != 0 ? Word{16384} : Word{15564};
      gc_q1 = c.past_code_gain_q1;
    } else {
      // remember_gains stores the result as the new past gain, so the factor compounds, and it
      // shrinks itself by about 2% per subframe (0.5% in a long backward run, after the tenth
      // loss).
      gp_q14 = mul16(c.past_pitch_gain_q14, c.attenuation_q15);
      gc_q1 = mul16(c.past_code_gain_q1, c.attenuation_q15);
      if (long_backward == 0) {
        c.attenuation_q15 = mul16(c.attenuation_q15, 32112);
      } else if (c.erasure_count > 10) {
        c.attenuation_q15 = mul16(c.attenuation_q15, 32604);
      }
    }
  } else {
    gp_q14 = mul16(c.past_pitch_gain_q14, 29491);
    if (gp_q14 > 29491) gp_q14 = 29491;
    gc_q1 = mul16(c.past_code_gain_q1, 32111);
  }
  update_gain_predictor_erasure(memory);
}

void remember_gains(ConcealmentState& c, bool bad, Word voicing_hint, Word& gp_q14, Word& gc_q1) {
  // Stored before the muting below, so the next lost subframe can still fade both gains.
  c.past_pitch_gain_q14 = gp_q14;
  c.past_code_gain_q1 = gc_q1;
  if (bad) {
    c.erasure_count = add16(c.erasure_count, 1);
    if (voicing_hint == 0) {
      gp_q14 = 0;
    } else {
      gc_q1 = 0;
    }
  }
}

void enter_comfort_noise(ConcealmentState& c) {
  c.backward_run_count = 0;
  c.lag_tracker.stable_count = 0;
}

void end_frame(ConcealmentState& c, bool bad, LpMode lp_mode, Word stationarity_flag,
               Word voicing_hint, const Word* excitation) {
  if (!bad) {
    const Long e = kernels::dot(excitation, excitation, kFrameLength);
    const Word k = norm32(e);
    // The energy is about mantissa * 2^shift: e = 2^20 has k = 10, giving mantissa 16384 and shift
    // 6.
    c.good_energy_mantissa = round16(shl32(e, k));
    c.good_energy_shift = sub16(16, k);
  }
  c.previous_bad_frame = bad ? 1 : 0;
  c.saved_voicing_hint = voicing_hint;
  if (bad) {
    c.filter_blend_weight_q12 = 4096;
  } else if (lp_mode == LpMode::kBackward) {
    // From 4096 (1.0), the weight reaches 0 after ten stationary good frames or two others.
    const Word w = sub16(c.filter_blend_weight_q12, stationarity_flag == 1 ? Word{410} : Word{2048});
    c.filter_blend_weight_q12 = w < 0 ? Word{0} : w;
  } else {
    c.filter_blend_weight_q12 = 0;
  }
}

}  // namespace lark
