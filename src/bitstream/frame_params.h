// The coded parameters of one frame, as the encoder produces them and the decoder
// consumes them, and their bit layout: one `{field, width}` table per kind of
// record, in transmission order. Packing and unpacking walk these tables; nothing
// else knows where a parameter travels.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

// Words of the fixed-codebook index of a subframe: 8.0 kbit/s uses code[0] (pulse
// positions) and `sign`; 11.8 kbit/s uses all five code words.
inline constexpr int kMaxCodeWords = 5;

// The coded parameters of one subframe. Each is meant to lie in [0, 2^width) of
// its field; packing sends only the low `width` bits.
struct SubframeParams {
  Word lag_index = 0;  // pitch lag: absolute in subframe 1, relative in subframe 2
  std::array<Word, kMaxCodeWords> code{};
  Word sign = 0;        // pulse signs (8.0 kbit/s only)
  Word gain_index = 0;  // the pitch and code gain pair

  bool operator==(const SubframeParams&) const = default;
};

// A speech frame (type 3 or 4).
struct SpeechParams {
  LpMode lp_mode = LpMode::kForward;  // always forward at 8.0 kbit/s
  // The two LSP words (predictor bit and first stage; the two second stages),
  // carried unless the frame is in backward mode.
  std::array<Word, 2> lsp_indices{};
  Word parity = 0;  // parity bit of subframe 1's lag index, as transmitted
  std::array<SubframeParams, kSubframes> subframes{};

  bool operator==(const SpeechParams&) const = default;
};

// Parameter count of a SID's LSF description (predictor switch, first stage,
// second stage).
inline constexpr int kSidLsfParams = 3;

// A silence descriptor (type 1).
struct SidParams {
  std::array<Word, kSidLsfParams> lsf_indices{};  // predictor switch, first, second stage
  Word energy_index = 0;

  bool operator==(const SidParams&) const = default;
};

// One frame's parameters: its type and the parameters that type carries (`speech`
// for types 3 and 4, `sid` for type 1; an untransmitted frame carries none). The
// member the type does not carry is not looked at.
struct FrameParams {
  FrameType type = FrameType::kUntransmitted;
  SpeechParams speech{};
  SidParams sid{};

  bool operator==(const FrameParams&) const = default;
};

// --- Bit layout ------------------------------------------------------------------

// A transmitted field of a frame.
enum class Field : std::uint8_t {
  kLsp0, kLsp1,                    // speech: the two LSP words
  kLag, kParity, kCode0, kCode1,   // speech, per subframe (parity: subframe 1 only)
  kCode2, kCode3, kCode4, kSign, kGain,
  kSidLsf0, kSidLsf1, kSidLsf2,    // SID: predictor switch, first and second stage
  kSidEnergy,
};

// A field of a layout, the subframe it belongs to (0 for frame-level fields) and
// its width in bits.
struct LayoutField {
  Field field;
  std::int8_t subframe;
  std::int8_t width;
};

// SID: the LSF description and the energy index; a BIT_ZERO filler bit follows.
inline constexpr std::array<LayoutField, 4> kSidLayout{{
    {Field::kSidLsf0, 0, 1}, {Field::kSidLsf1, 0, 5}, {Field::kSidLsf2, 0, 4}, {Field::kSidEnergy, 0, 5}}};
// 8.0 kbit/s: LSP words; subframe 1 lag, parity, pulse positions, pulse signs,
// gain; subframe 2 relative lag, positions, signs, gain.
inline constexpr std::array<LayoutField, 11> kSpeech8kLayout{{
    {Field::kLsp0, 0, 8}, {Field::kLsp1, 0, 10},
    {Field::kLag, 0, 8}, {Field::kParity, 0, 1}, {Field::kCode0, 0, 13}, {Field::kSign, 0, 4}, {Field::kGain, 0, 7},
    {Field::kLag, 1, 5}, {Field::kCode0, 1, 13}, {Field::kSign, 1, 4}, {Field::kGain, 1, 7}}};
// 11.8 kbit/s forward mode: LSP words; subframe 1 lag, parity, five code words,
// gain; subframe 2 lag, five code words, gain.
inline constexpr std::array<LayoutField, 17> kForwardLayout{{
    {Field::kLsp0, 0, 8}, {Field::kLsp1, 0, 10},
    {Field::kLag, 0, 8}, {Field::kParity, 0, 1},
    {Field::kCode0, 0, 7}, {Field::kCode1, 0, 7}, {Field::kCode2, 0, 7}, {Field::kCode3, 0, 7},
    {Field::kCode4, 0, 7}, {Field::kGain, 0, 7},
    {Field::kLag, 1, 5},
    {Field::kCode0, 1, 7}, {Field::kCode1, 1, 7}, {Field::kCode2, 1, 7}, {Field::kCode3, 1, 7},
    {Field::kCode4, 1, 7}, {Field::kGain, 1, 7}}};
// 11.8 kbit/s backward mode (no LSPs): subframe 1 lag, parity, five code words,
// gain; subframe 2 lag, five code words, gain.
inline constexpr std::array<LayoutField, 15> kBackwardLayout{{
    {Field::kLag, 0, 8}, {Field::kParity, 0, 1},
    {Field::kCode0, 0, 13}, {Field::kCode1, 0, 10}, {Field::kCode2, 0, 7}, {Field::kCode3, 0, 7},
    {Field::kCode4, 0, 7}, {Field::kGain, 0, 7},
    {Field::kLag, 1, 5},
    {Field::kCode0, 1, 13}, {Field::kCode1, 1, 10}, {Field::kCode2, 1, 7}, {Field::kCode3, 1, 7},
    {Field::kCode4, 1, 7}, {Field::kGain, 1, 7}}};

// Total bits of a layout.
template <std::size_t N>
[[nodiscard]] constexpr int total_bits(const std::array<LayoutField, N>& layout) {
  int sum = 0;
  for (const LayoutField& f : layout) sum += f.width;
  return sum;
}

// The layout of a frame of this type and LP mode; empty for an untransmitted
// frame or a type that is none.
[[nodiscard]] constexpr std::span<const LayoutField> layout_of(FrameType type, LpMode mode) {
  switch (type) {
    case FrameType::kSid: return kSidLayout;
    case FrameType::kSpeech8k: return kSpeech8kLayout;
    case FrameType::kSpeech11k8:
      if (mode == LpMode::kBackward) return kBackwardLayout;
      return kForwardLayout;
    default: return {};
  }
}

// The word of `params` a field of a layout stands for (const if `params` is).
template <class Params>
[[nodiscard]] constexpr auto& field_value(Params& params, const LayoutField& entry) {
  auto& speech = params.speech;
  auto& sf = speech.subframes[static_cast<std::size_t>(entry.subframe)];
  switch (entry.field) {
    case Field::kLsp0: return speech.lsp_indices[0];
    case Field::kLsp1: return speech.lsp_indices[1];
    case Field::kLag: return sf.lag_index;
    case Field::kParity: return speech.parity;
    case Field::kCode0: return sf.code[0];
    case Field::kCode1: return sf.code[1];
    case Field::kCode2: return sf.code[2];
    case Field::kCode3: return sf.code[3];
    case Field::kCode4: return sf.code[4];
    case Field::kSign: return sf.sign;
    case Field::kGain: return sf.gain_index;
    case Field::kSidLsf0: return params.sid.lsf_indices[0];
    case Field::kSidLsf1: return params.sid.lsf_indices[1];
    case Field::kSidLsf2: return params.sid.lsf_indices[2];
    case Field::kSidEnergy: break;
  }
  return params.sid.energy_index;
}

}  // namespace lark
