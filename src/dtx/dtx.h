// Discontinuous transmission on the encoder side: the autocorrelation history kept
// on every frame, and the coding of inactive frames. An inactive frame becomes a
// SID (FrameType 1) when it opens a silence or when the noise's spectrum or level
// has moved away from the last SID, never sooner than three frames after the
// previous one; otherwise it is not transmitted (FrameType 0). Either way the
// encoder produces the same comfort noise as the decoder to keep its memories in
// step.
#pragma once

#include <array>

#include "bitstream/serial_format.h"
#include "dtx/comfort_noise.h"
#include "dtx/sid.h"
#include "dtx/tonal_override.h"
#include "dtx/vad.h"
#include "excitation/adaptive_codebook.h"
#include "fixed_point/basic_ops.h"
#include "lpc/lp_analysis.h"
#include "lpc/lsp_quantizer.h"

namespace lark {

inline constexpr int kDtxAcfLength = 11;  // lags 0..10
using AcfRow = std::array<Word, kDtxAcfLength>;

// Spectral-change thresholds of `filters_differ` (Q15 excess of the prediction error).
inline constexpr Word kSidChangeThreshold = 4855;  // a new SID is due
inline constexpr Word kSidFilterThreshold = 3161;  // the SID describes the frame's own filter

// frames_since_sid must reach this before another SID may be sent; it is held
// there until one is.
inline constexpr Word kSidMinimumSpacing = 3;

// The encoder's DTX memories. Every field starts at zero with a run and no reset
// touches them (speech does not clear them either): a value-initialised DtxState
// is the start state.
struct DtxState {
  // Unwindowed autocorrelations r_hi[0..10] of the current (row 0) and previous
  // frame; a word stands for word * 2^-exponent.
  std::array<AcfRow, 2> acf_history{};
  std::array<Word, 2> acf_exponent{};  // -(16 + energy_exponent)
  Word pair_count = 0;                 // frames modulo 2
  // Normalised sums of two consecutive frames' autocorrelations, row 0 newest.
  std::array<AcfRow, 3> acf_sums{};
  std::array<Word, 3> sum_exponent{};
  // Prediction-error energies of the current and previous inactive frame.
  std::array<Word, 2> energy{};
  std::array<Word, 2> energy_exponent_dtx{};
  Word energy_count = 0;      // valid entries of energy (1 or 2)
  Word frames_since_sid = 0;  // held at kSidMinimumSpacing once reached
  Word change_flag = 0;       // a change calling for a new SID has been seen
  Word last_sid_level = 0;    // dB level of the last SID
  // Autocorrelation of the coefficients of the filter the last SID describes.
  AcfRow past_filter_acf{};
  Word past_filter_shift = 0;
  LpVector sid_lsp{};  // Q15, quantized LSPs of the last SID
  Word last_sid_gain = 0;          // sid_gain_table entry of the last SID
  Word cng_gain = 0;               // smoothed comfort-noise gain
};

// The encoder's discontinuous transmission: the detectors, the SID decision and
// the comfort noise that inactive frames excite the local synthesis with.
struct EncoderDtxState {
  bool enabled = false;
  VadState vad{};
  TonalDetectorState tonal{};
  DtxState sid{};  // the SID decision and description
  SidPredictors sid_predictors{};
  Word previous_vad = 0;           // final decisions of the last two frames (1 active)
  Word previous_previous_vad = 0;
  Word comfort_noise_seed = 0;
};

// Runs on every frame while DTX is on, after voice activity detection:
// r_hi_copy[0..10] is the frame's unwindowed autocorrelation (before the lag
// window), energy_exponent its exponent, vad the frame's final decision (1 active).
void update_dtx_state(DtxState& state, const Word* r_hi_copy, Word energy_exponent, Word vad);

// Codes an inactive frame with the DTX memories of `dtx` (the SID decision, the
// predictors and the previous decision).
//   frame: the frame's 80 samples in the excitation buffer, the previous quantized
//     LSPs (replaced by the frame's SID LSPs), the two subframe filters it
//     receives, the seed (dtx.comfort_noise_seed) and the encoder's taming memory.
//   fallback: the forward LP analysis' Levinson fallback, shared and refreshed.
//   params: receives the frame type (untransmitted or SID) and a SID's parameters.
//   lsp_memory: the LSP quantizer memory, which a SID advances.
// Returns the range repairs of the SID LSF reconstruction.
// A frame whose previous decision was active opens a silence and always sends a
// SID.
[[nodiscard]] LspStabilityWarnings encode_dtx_frame(EncoderDtxState& dtx, const ComfortNoiseFrame& frame,
                                                    LpFallback& fallback, FrameParams& params,
                                                    LspPredictorMemory& lsp_memory);

// --- building blocks ------------------------------------------------------------

// The sum of n (1..3) autocorrelation rows rows[k] * 2^-exponents[k], normalised
// (out.r[0] >= 16384 unless every row is zero) with its exponent.
struct ScaledAcf {
  AcfRow r{};
  Word exponent = 0;
};
[[nodiscard]] ScaledAcf sum_autocorrelations(const AcfRow* rows, const Word* exponents, int n);

// Pushes the sum of the two history rows in as acf_sums row 0 (rows move older).
void update_acf_sums(DtxState& state);

// The LP filter a[0..10] of the last six frames' summed autocorrelations
// (through the shared fallback), or the flat filter 4096, 0, .., 0 while there are
// none.
void average_past_filter(const DtxState& state, LpFallback& fallback, Word* a);

// The autocorrelation c[0..10] of the coefficients a[0..10], normalised; returns
// its normalisation shift.
[[nodiscard]] Word filter_autocorrelation(const Word* a, Word* c);

// True when the filter with coefficient autocorrelation (c, shift) predicts the
// spectrum r[0..10] with an error above energy * (1 + threshold / 32768), where
// energy is the prediction error of r's own filter. Clears and reads overflow_flag.
[[nodiscard]] bool filters_differ(const Word* c, Word shift, const Word* r, Word energy,
                                  Word threshold);

}  // namespace lark
