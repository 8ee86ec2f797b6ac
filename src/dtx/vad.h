// Voice activity detector: classifies each frame as active speech (1) or
// inactive background (0) from four features (full-band energy, low-band
// energy, zero-crossing rate, spectral distance of the LSFs) compared with
// slowly adapted background means, and smooths the result with hangover rules.
//
// Energies are base-10 logarithms in Q11 (2048 = one decade) of the mean square
// of the windowed analysis buffer. The background means are learned over frames
// 1..32; the energy minimum is tracked in 8-frame blocks and re-anchors the
// energy mean from frame 129 on. Frame indices count from 1 and, after 32767,
// continue at 256, so the start-up branches run once per run.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kVadAutocorrelationLags = 13;  // lags 0 .. 12
inline constexpr int kVadMinHistory = 16;

// Every memory of the detector. A value-initialised object is the state at the
// start of a run, already reset. `reset_vad` sets only the fields marked
// "reset"; the others start at zero with the instance and are never reset.
struct VadState {
  Word mean_energy = 0;         // reset; background full-band energy
  Word mean_low_energy = 0;     // reset; background low-band energy
  Word mean_zero_crossing = 0;  // reset; background zero-crossing rate (410 per crossing)
  std::array<Word, kLpOrder> mean_lsf{};  // reset; background normalised LSFs
  Word init_energy = 0;                       // reset; average energy of the active start-up frames
  Word running_min = 32767;  // reset; energy minimum since the last 8-frame boundary
  std::array<Word, kVadMinHistory> min_history{};  // minima of the last sixteen blocks
  Word previous_min = 0;                           // minimum of min_history
  Word block_min = 0;          // energy minimum of the current block (frames after 128)
  Word previous_energy = 0;    // frame energy of the previous frame
  Word update_count = 0;       // reset; background updates since the last re-anchoring
  Word low_energy_count = 0;   // reset; start-up frames with energy below 3072 (0 .. 32)
  Word extension_count = 0;    // reset; hangover extensions since last re-enabled
  Word extension_allowed = 1;  // reset; 1 when the stability hangover may extend
  Word silence_count = 0;      // reset; frames since the last active decision
  Word smoothing_flag = 0;     // 1 when a hangover rule forced this frame active

  friend bool operator==(const VadState&, const VadState&) = default;
};

// Sets the reset fields to their reset values and keeps the others.
void reset_vad(VadState& state);

// 2048 log10 of the mean square of the 240-sample windowed buffer whose
// normalised energy is `energy` (a Q31 value as produced by the autocorrelation)
// with the given energy_exponent. A non-positive energy counts as 1.
[[nodiscard]] Word log10_energy_q11(Long energy, Word energy_exponent);

// The thirteen decision boundaries over the differences background - frame of
// low-band energy, full-band energy and zero crossings, and the spectral
// distance: 1 (active) when the frame lies outside the background region.
[[nodiscard]] Word classify_vad_features(Word d_low, Word d_energy, Word sd, Word d_zc);

// What the activity detectors read of one frame: its analysis, and the
// decisions and pitch history of the frames before.
struct ActivityInputs {
  const Word* rc = nullptr;    // [0..9] reflection coefficients (Q15) of the order-10 recursion
  const Word* lsf = nullptr;   // [0..9] normalised LSFs (Q15 of the sampling rate) of the unquantized LSPs
  // [0..12] the autocorrelation after the lag window (lag 0 is the unwindowed
  // energy) and its exponent.
  const Word* r_hi = nullptr;
  const Word* r_lo = nullptr;
  Word energy_exponent = 0;
  // [0..239] the unwindowed analysis buffer; the zero crossings are counted on
  // positions 120..200.
  const Word* speech = nullptr;
  // 1 for the first frame, up to 32767, after which the caller continues at 256.
  // Indices of 0 and below follow the start-up rules but store no block minimum.
  Word frame_index = 1;
  // Final decisions of the last two frames (1, 1 before the first frame).
  Word previous_vad = 1;
  Word previous_previous_vad = 1;
  // For the tonal override: the last five open-loop lags and subframe pitch
  // gains (Q14), oldest first, and the previous frame's LP mode.
  const Word* lag_history = nullptr;
  const Word* pitch_gain_history = nullptr;
  LpMode previous_lp_mode = LpMode::kForward;
};

struct ActivityDecision {
  Word vad = 0;           // 1 active
  Word frame_energy = 0;  // Q11 log10 units, for the tonal override
};

// Decision for one frame.
[[nodiscard]] ActivityDecision detect_voice_activity(VadState& state, const ActivityInputs& in);

}  // namespace lark
