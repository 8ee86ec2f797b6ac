// The encoder frame driver: every memory the encoder carries from frame to frame,
// and the coding of one 10 ms frame into its parameters.
#pragma once

#include <array>

#include "bitstream/rate_mode.h"
#include "bitstream/serial_format.h"
#include "dtx/dtx.h"
#include "excitation/adaptive_codebook.h"
#include "excitation/gain.h"
#include "excitation/weighting.h"
#include "fixed_point/basic_ops.h"
#include "frame_layout.h"
#include "lark/status.h"
#include "lpc/backward_lp.h"
#include "lpc/lp_analysis.h"
#include "lpc/lp_mode.h"
#include "lpc/lsp_quantizer.h"

namespace lark {

inline constexpr int kSpeechBufferLength = 240;  // 120 past, 80 current, 40 look-ahead
inline constexpr int kSpeechNewOffset = 160;     // where the front end writes 80 new samples
inline constexpr int kSpeechFrameOffset = 120;   // the frame being coded
inline constexpr int kWeightedHistory = 143;

// Stability notes of the LSP quantizer for the frame just coded, and the operands
// of an arithmetic fault.
struct EncodeNotes {
  bool lsp_warning_low = false;
  bool lsp_warning_high = false;
  Word fault_num = 0;
  Word fault_den = 0;
};

// Everything the encoder keeps between frames. A default-constructed state is the
// fresh state of a new run (with DTX off); `reset_encoder` prepares it for a DTX
// switch. Plain data: copying it forks the encoder.
struct EncoderState {
  // 0-119 past speech, 120-199 the frame being coded, 200-239 look-ahead; the
  // front end writes each new frame at 160-239.
  std::array<Word, kSpeechBufferLength> speech{};
  std::array<Word, kWeightedHistory + kFrameLength> weighted_speech{};
  std::array<Word, kAdaptiveCodebookHistory + kFrameLength> excitation{};
  // 65 past and 80 current samples of the local synthesis: the history of the
  // backward LP analysis.
  std::array<Word, kSynthesisBufferLength> synthesis{};
  BackwardLpState backward{};
  std::array<Word, kFilterMemory> synthesis_memory{};
  std::array<Word, kFilterMemory> weighting_memory{};
  std::array<Word, kFilterMemory> target_memory{};
  // 30 samples of error history followed by the 40-word working block.
  std::array<Word, kFilterMemory + kSubframeLength> error{};
  // Weighted numerator coefficients, then zeros; words 31-70 stay zero for the
  // whole run and double as the zero memory of the impulse-response filters.
  std::array<Word, kBackwardFilterWords + kSubframeLength> impulse_input{};
  LpVector previous_lsp = kInitialLspQ15;
  LpVector previous_quantized_lsp = kInitialLspQ15;
  LspPredictorMemory lsp_memory{};
  LpFallback forward_fallback{};
  LpModeState lp_mode{};
  WeightingState weighting{};
  std::array<Word, 2> gamma1{};
  std::array<Word, 2> gamma2{};
  Word pitch_sharpening_q14 = kSharpeningMinQ14;  // kSharpeningMinQ14..kSharpeningMaxQ14
  std::array<Word, 5> lag_history = {20, 20, 20, 20, 20};
  std::array<Word, 5> pitch_gain_history = {11469, 11469, 11469, 11469, 11469};
  ExcitationErrorMemory excitation_error_memory{};
  Word search_budget_carry = 0;
  GainPredictorMemory gain_memory{};
  EncoderDtxState dtx{};
};

// Returns the state to its reset values for the given DTX switch. Memories that
// only the start of a run sets are kept, as a continuing run keeps them: the
// weighting adaptation, the taming memory, the LP mode counts, the previous
// unquantized LSPs, the gain predictor, the DTX and tonal detector states and
// the fields of the voice activity detector that its own reset leaves alone.
void reset_encoder(EncoderState& state, bool dtx);

// Codes the frame in speech[120..199] (the new samples at 160..239 already
// pre-processed) into params at the given rate. An
// arithmetic fault abandons the frame half-way and returns kDivisionError or
// kDivisionByZero (its operands in notes); the state then needs a reset.
[[nodiscard]] Status encode_frame(EncoderState& state, FrameParams& params, Word frame_index,
                                  const RateMode& mode, EncodeNotes& notes);

}  // namespace lark
