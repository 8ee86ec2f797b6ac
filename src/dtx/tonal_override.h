// Second detector after the voice activity detector: keeps long-term statistics
// of the pitch gain, the stability of the open-loop lag, the use of backward LP
// and the shape of the LP residual, and at 11.8 kbit/s turns inactive decisions
// on stationary tones and music back to active. At 8.0 kbit/s it only keeps its
// statistics.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kTonalHistory = 5;

// Every memory of the detector. A value-initialised object holds the start
// values of a run; no reset touches it during a run.
struct TonalDetectorState {
  std::array<Word, kLpOrder> mean_rc{};  // reflection coefficients over inactive frames
  Word mean_residual_energy = 0;    // log energy of the 4th-order error over inactive frames
  Word smoothed_pitch_gain = 8192;  // Q14
  Word tonal_count = 0;       // consecutive frames with 0 <= rc[1] <= 14746 and a low pitch gain
  Word backward_count = 0;    // 256 per active frame after a backward-LP frame, this 64-frame block
  Word backward_average = 0;  // smoothed backward_count
  Word frames_without_backward = 0;
  Word voiced_count = 0;    // 256 per voiced-looking frame, this 64-frame block
  Word voiced_average = 0;  // smoothed voiced_count
  Word frames_without_voiced = 0;

  friend bool operator==(const TonalDetectorState&, const TonalDetectorState&) = default;
};

// Updates the statistics with one frame and, when may_override (the rate's
// tonal_override), may set vad from 0 to 1; it never sets it to 0.
//   r_hi0, r_lo0, energy_exponent: lag 0 of the frame's autocorrelation.
//   rc[0..9]: reflection coefficients (Q15) of the frame's order-10 recursion.
//   lag_history[0..4]: the last five open-loop lags (oldest first).
//   gain_history[0..4]: the pitch gains (Q14) of the last five subframes.
//   previous_lp_mode: LP mode of the previous frame.
//   frame_index: the frame counter of the voice activity detector.
//   previous_vad: final decision of the previous frame.
//   frame_energy: the voice activity detector's frame energy of this frame.
void detect_tonal_stationarity(TonalDetectorState& state, bool may_override, Word r_hi0, Word r_lo0,
                               Word energy_exponent, const Word* rc, const Word* lag_history,
                               const Word* gain_history, LpMode previous_lp_mode, Word frame_index,
                               Word previous_vad, Word& vad, Word frame_energy);

}  // namespace lark
