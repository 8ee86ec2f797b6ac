/*
 * Turns inactive voice activity decisions back to active when the recent signal looks voiced, used
 * backward LP or changed its spectrum. A frame is first measured against the stored means, which
 * then absorb it if the detector called it inactive. The pitch gain and lag histories next yield a
 * voiced and a tonal flag, and these drive counters over 64-frame blocks and their smoothed
 * averages. The override comes last, so the statistics see the detector's own decision and are
 * kept even when may_override is false.
 */
#include "dtx/tonal_override.h"

#include <cstddef>

#include "dtx/vad.h"
#include "fixed_point/extended_ops.h"

namespace lark {
namespace {

constexpr Word kBlockFrames = 64;

// Long-term averages of the detector: 0.9 old, 0.1 new.
Word smooth(Word mean, Word value) { return hi16(mac32(mul32(29491, mean), 3277, value)); }

// Log energy of the error of the frame's 4th-order predictor.
Word residual_log_energy(Word r_hi0, Word r_lo0, Word energy_exponent, const Word* rc) {
  // p is the product of 1 - rc[i]^2 in Q15, the share of the lag 0 energy left after four
  // prediction stages. A coefficient of 16384 (0.5) contributes 24575, about 0.75.
  Word p = 32767;
  for (int i = 0; i < 4; ++i) p = mul16(p, sub16(32767, mul16(rc[i], rc[i])));
  return log10_energy_q11(dpf_mul16(r_hi0, r_lo0, p), energy_exponent);
}

Word rc_distance_to_mean(const TonalDetectorState& st, const Word* rc) {
  Long d = 0;
  for (std::size_t i = 0; i < kLpOrder; ++i) {
    const Word t = sub16(st.mean_rc[i], rc[i]);
    d = mac32(d, t, t);
  }
  return hi16(d);
}

// Sum of squared deviations of the five lags from their mean, scaled up: small
// for a steady pitch.
Word lag_spread(const Word* lag_history) {
  Word s = 0;
  for (int i = 0; i < kTonalHistory; ++i) s = add16(s, lag_history[i]);
  Long v = 0;
  for (int i = 0; i < kTonalHistory; ++i) {
    // t is five times the lag's deviation from the mean, which avoids a division. Lags 50, 50, 50,
    // 50, 51 sum to 251, so t is -1 four times and 4 once, v is 40 and the result 2560.
    const Word t = sub16(add16(shl16(lag_history[i], 2), lag_history[i]), s);
    v = mac32(v, t, t);
  }
  return hi16(shl32(v, 22));
}

void update_pitch_gain(TonalDetectorState& st, const Word* gain_history) {
  Long a = 0;
  // The weights of 0.2 make a the mean of the five gains, still in Q14; that mean then moves the
  // long-term value with weight 0.2 against 0.8.
  for (int i = 0; i < kTonalHistory; ++i) a = mac32(a, gain_history[i], 6554);
  st.smoothed_pitch_gain = hi16(mac32(mul32(hi16(a), 6554), st.smoothed_pitch_gain, 26214));
}

void update_backward_statistics(TonalDetectorState& st, Word frame_index, bool block_end,
                                LpMode previous_lp_mode, Word vad) {
  if (previous_lp_mode == LpMode::kBackward && vad == 1) st.backward_count = add16(st.backward_count, 256);
  if (block_end) {
    // The first block has no earlier average to blend with, so its count is taken as it stands.
    st.backward_average = frame_index == kBlockFrames
                              ? st.backward_count
                              : smooth(st.backward_average, st.backward_count);
  }
  // The count is cleared further down, after this test, so one backward frame holds the run at 0
  // until its block ends.
  st.frames_without_backward =
      st.backward_count == 0 ? add16(st.frames_without_backward, 1) : Word{0};
  if (sub16(st.frames_without_backward, 500) > 0 || sub16(st.tonal_count, 150) > 0) {
    st.backward_average = 0;
  }
  if (block_end) st.backward_count = 0;
}

void update_voiced_statistics(TonalDetectorState& st, Word frame_index, bool block_end,
                              bool voiced) {
  if (voiced) st.voiced_count = add16(st.voiced_count, 256);
  if (block_end) {
    if (frame_index == kBlockFrames) {
      st.voiced_average = st.voiced_count;
    } else {
      // The more voiced the block, the slower the average moves.
      Word a = 29491;
      Word b = 3277;
      // At 256 per voiced frame the limits 6400 and 5120 stand for 25 and 20 frames of the 64, and
      // the new weight falls from 0.1 to 0.05 and 0.02.
      if (sub16(st.voiced_count, 6400) > 0) {
        a = 32113;
        b = 655;
      } else if (sub16(st.voiced_count, 5120) > 0) {
        a = 31130;
        b = 1638;
      }
      st.voiced_average = hi16(mac32(mul32(a, st.voiced_average), b, st.voiced_count));
    }
  }
  st.frames_without_voiced = st.voiced_count == 0 ? add16(st.frames_without_voiced, 1) : Word{0};
  if (sub16(st.frames_without_voiced, 100) > 0 || sub16(st.tonal_count, 150) > 0) {
    st.voiced_average = 0;
  }
  if (block_end) st.voiced_count = 0;
}

}  // namespace

void detect_tonal_stationarity(TonalDetectorState& st, bool may_override, const ActivityInputs& in,
                               Word frame_energy, Word& vad) {
  const Word* rc = in.rc;
  const Word frame_index = in.frame_index;
  const Word previous_vad = in.previous_vad;
  const Word r_hi0 = in.r_hi[0];
  const Word r_lo0 = in.r_lo[0];
  const Word energy_exponent = in.energy_exponent;
  const Word* lag_history = in.lag_history;
  const Word* gain_history = in.pitch_gain_history;
  const LpMode previous_lp_mode = in.previous_lp_mode;
  const Word residual_energy = residual_log_energy(r_hi0, r_lo0, energy_exponent, rc);
  const Word rc_distance = rc_distance_to_mean(st, rc);

  if (vad == 0) {
    for (std::size_t i = 0; i < kLpOrder; ++i) st.mean_rc[i] = smooth(st.mean_rc[i], rc[i]);
    st.mean_residual_energy = smooth(st.mean_residual_energy, residual_energy);
  }

  update_pitch_gain(st, gain_history);
  const Word spread = lag_spread(lag_history);
  // A smoothed gain above 0.63 (10322 in Q14) is enough alone; above 0.45 it also takes a steady
  // lag and an active previous frame.
  const bool voiced =
      sub16(st.smoothed_pitch_gain, 10322) > 0 ||
      (sub16(spread, 21632) < 0 && sub16(st.smoothed_pitch_gain, 7373) > 0 && previous_vad == 1);

  const bool tonal =
      sub16(rc[1], 14746) <= 0 && sub16(rc[1], 0) >= 0 && sub16(st.smoothed_pitch_gain, 8192) < 0;
  st.tonal_count = tonal ? add16(st.tonal_count, 1) : Word{0};

  // The frame index goes from 32767 on to 256, itself a multiple of 64, so the block phase
  // survives the wrap.
  const bool block_end = frame_index % kBlockFrames == 0;
  update_backward_statistics(st, frame_index, block_end, previous_lp_mode, vad);
  update_voiced_statistics(st, frame_index, block_end, voiced);

  if (!may_override) return;
  const bool spectrum_changed = sub16(rc_distance, 12452) > 0 ||
                                sub16(sub16(residual_energy, st.mean_residual_energy), 819) > 0;
  if (spectrum_changed && sub16(frame_energy, 10240) > 0) {
    vad = 1;
  } else if ((sub16(st.voiced_average, 2560) > 0 || sub16(st.backward_average, 280) > 0 ||
              sub16(frame_index, kBlockFrames) < 0) &&
             sub16(frame_energy, 1433) > 0) {
    vad = 1;
  }
}

}  // namespace lark
