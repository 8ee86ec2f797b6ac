// The codec's frame layout and the start values both sides share: every
// subsystem takes these from here, so each exists once. Q formats are in the
// names where a value is not an integer count.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"

namespace lark {

// --- Frames ---------------------------------------------------------------------

inline constexpr int kFrameLength = 80;     // samples per frame: 10 ms at 8 kHz
inline constexpr int kSubframeLength = 40;  // samples per subframe
inline constexpr int kSubframes = kFrameLength / kSubframeLength;

// What a frame carries. 2 is not a frame type.
enum class FrameType : Word {
  kUntransmitted = 0,  // inactive, nothing sent (discontinuous transmission)
  kSid = 1,            // silence descriptor (discontinuous transmission)
  kSpeech8k = 3,       // speech at 8.0 kbit/s
  kSpeech11k8 = 4,     // speech at 11.8 kbit/s, either LP mode
};

// LP filter of a speech frame; only 11.8 kbit/s frames may be backward.
enum class LpMode : Word {
  kForward = 0,   // order-10 filter from transmitted LSPs
  kBackward = 1,  // order-30 filter from past decoded speech
};

[[nodiscard]] constexpr Word to_word(FrameType t) { return static_cast<Word>(t); }
[[nodiscard]] constexpr Word to_word(LpMode m) { return static_cast<Word>(m); }
[[nodiscard]] constexpr bool is_speech(FrameType t) {
  return t == FrameType::kSpeech8k || t == FrameType::kSpeech11k8;
}

// --- LP filters -----------------------------------------------------------------

// Order of the forward filter: also the number of its reflection coefficients,
// LSPs and LSFs.
inline constexpr int kLpOrder = 10;
inline constexpr int kLpFilterWords = kLpOrder + 1;  // a[0] = 4096 (Q12), a[1..10]
using LpVector = std::array<Word, kLpOrder>;         // LSPs, LSFs or reflection coefficients

inline constexpr int kBackwardOrder = 30;
inline constexpr int kBackwardFilterWords = kBackwardOrder + 1;

// Filter memories hold as many samples as the longest filter needs.
inline constexpr int kFilterMemory = kBackwardOrder;
// Past synthesis the backward analysis reads, and the buffer of past and
// current synthesis it lives in.
inline constexpr int kSynthesisHistory = 65;
inline constexpr int kSynthesisBufferLength = kSynthesisHistory + kFrameLength;

// The LSPs every LSP memory starts from (Q15 cosines).
inline constexpr LpVector kInitialLspQ15 = {30000, 26000, 21000, 15000, 8000,
                                            0,     -8000, -15000, -21000, -26000};

// Q12 weight of the previous frame's filter in the backward-filter blend after a
// forward frame (and at the start).
inline constexpr Word kBackwardBlendStartQ12 = 4506;

// --- Excitation -----------------------------------------------------------------

// The pitch sharpening factor follows the last pitch gain within these bounds
// (Q14: 0.2 .. 0.8); the lower bound is its start value.
inline constexpr Word kSharpeningMinQ14 = 3277;
inline constexpr Word kSharpeningMaxQ14 = 13017;

// Start value of a comfort-noise seed, and its value after every speech frame.
inline constexpr Word kComfortNoiseSeed = 11111;

}  // namespace lark
