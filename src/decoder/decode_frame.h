// The decoder frame driver: every memory the decoder carries from frame to frame,
// and the reconstruction of one frame (before postfiltering) from its parameters,
// with erasure concealment.
#pragma once

#include <array>

#include "bitstream/rate_mode.h"
#include "bitstream/serial_format.h"
#include "decoder/concealment.h"
#include "dtx/comfort_noise.h"
#include "dtx/sid.h"
#include "excitation/adaptive_codebook.h"
#include "excitation/gain.h"
#include "fixed_point/basic_ops.h"
#include "frame_layout.h"
#include "lark/status.h"
#include "lpc/backward_lp.h"
#include "lpc/lp_mode.h"
#include "lpc/lsp_decoder.h"

namespace lark {

inline constexpr int kLpFilterAreaWords = 62;

// Everything the decoder keeps between frames; a default-constructed state is the
// fresh state of a new stream.
struct DecoderState {
  std::array<Word, kAdaptiveCodebookHistory + kFrameLength> excitation{};
  std::array<Word, kFilterMemory> synthesis_memory{};
  LpVector previous_lsp = kInitialLspQ15;
  // LSP decoder: predictor memory, last good LSFs (Q13) and predictor bit.
  LspPredictorMemory lsp_memory{};
  LsfRow previous_lsf = lsf_predictor_init;
  Word previous_predictor = 0;
  // Backward LP analysis of the front end's synthesis buffer.
  BackwardLpState backward{};
  BackwardFilter previous_frame_filter = identity_backward_filter();
  Word backward_blend_weight_q12 = kBackwardBlendStartQ12;
  LpModeCounts counts{};
  FrameType previous_frame_type = FrameType::kSpeech8k;
  LpMode previous_lp_mode = LpMode::kForward;
  Word pitch_sharpening_q14 = kSharpeningMinQ14;
  Word comfort_noise_seed = kComfortNoiseSeed;
  ConcealmentState concealment{};
  GainPredictorMemory gain_memory{};
  ComfortNoiseState comfort{};
  SidPredictors sid_predictors{};
};

// What decode_frame reports besides the synthesis.
struct DecodedFrame {
  Word pitch_lag = 0;        // integer lag of the first subframe
  Word lp_order = 10;        // 10 or 30
  LpMode lp_mode = LpMode::kForward;  // effective LP mode
  FrameType frame_type = FrameType::kSpeech8k;  // effective frame type
  bool parity_error = false;
  bool lsp_warning_low = false;
  bool lsp_warning_high = false;
};

void reset_decoder(DecoderState& state);

// One frame as the decoder receives it.
struct ReceivedFrame {
  const FrameParams& params;  // not looked at when the frame is bad
  bool bad = false;           // lost or damaged: the frame is concealed
  Word voicing_hint = 0;      // the postfilter's voicing value of the previous frame
};

// Decodes the frame into synthesis[65..144], after shifting the older synthesis
// down to 0..64. lp_filters receives the frame's two subframe filters.
// stationarity_flag is updated on loud frames and otherwise kept.
[[nodiscard]] Status decode_frame(DecoderState& state, const ReceivedFrame& frame, Word* synthesis,
                                  Word* lp_filters, Word& stationarity_flag, DecodedFrame& out);

}  // namespace lark
