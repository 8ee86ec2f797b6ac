// Second detector after the voice activity detector: keeps long-term statistics
// of the pitch gain, the stability of the open-loop lag, the use of backward LP
// and the shape of the LP residual, and at 11.8 kbit/s turns inactive decisions
// on stationary tones and music back to active. At 8.0 kbit/s it only keeps its
// statistics.
#pragma once

#include <array>

#include "dtx/vad.h"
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
// tonal_override), may set vad from 0 to 1; it never sets it to 0. It reads lag 0
// of the autocorrelation, the reflection coefficients, the frame index, the
// previous decision and the pitch and LP-mode history of `in`, and frame_energy,
// the voice activity detector's energy of this frame.
void detect_tonal_stationarity(TonalDetectorState& state, bool may_override, const ActivityInputs& in,
                               Word frame_energy, Word& vad);

}  // namespace lark
