// The two speech rates, each described once: everything that differs between an
// 8.0 and an 11.8 kbit/s frame is a field of its RateMode, and the frame drivers
// take the mode of the frame as `const RateMode&` instead of comparing rates.
#pragma once

#include <cstdint>

#include "bitstream/serial_format.h"
#include "frame_layout.h"

namespace lark {

// The fixed codebook of a rate.
enum class Codebook : std::uint8_t {
  kFourPulses,  // 8.0 kbit/s: code word 0 the pulse positions, `sign` their signs
  kTenPulses,   // 11.8 kbit/s: five code words (forward and backward variants)
};

// How a lost speech frame of the rate is concealed.
enum class Concealment : std::uint8_t {
  // 8.0 kbit/s: the lag grows by one per lost subframe without fraction, and
  // both gains decay by fixed factors.
  kDecay,
  // 11.8 kbit/s: lag and fraction are held (the lag tracker may restore a
  // stable lag), the gains are held and then attenuated, and the voicing hint of
  // the first lost frame carries over a run of losses.
  kHold,
};

struct RateMode {
  Word rate;              // 1 or 2, as the public Rate
  FrameType frame_type;
  Word serial_size;       // bit words of its record
  int code_words;         // fixed-codebook words per subframe
  Codebook codebook;
  Concealment concealment;
  bool backward_lp;       // the frame may use the backward LP filter
  bool tonal_override;    // DTX: a tonal or stationary frame may be kept active
  bool parity_mixed;      // the lag parity travels exclusive-or'ed with bit 1 of the index
};

inline constexpr RateMode kRate8k{1, FrameType::kSpeech8k, kSerialSize8k, 2, Codebook::kFourPulses,
                                  Concealment::kDecay, false, false, false};
inline constexpr RateMode kRate11k8{2, FrameType::kSpeech11k8, kSerialSize11k8, 5, Codebook::kTenPulses,
                                    Concealment::kHold, true, true, true};

static_assert(kRate8k.code_words <= kMaxCodeWords && kRate11k8.code_words <= kMaxCodeWords);

// The mode of a public rate (1 or 2), or nullptr.
[[nodiscard]] constexpr const RateMode* rate_mode_for(Word rate) {
  if (rate == kRate8k.rate) return &kRate8k;
  if (rate == kRate11k8.rate) return &kRate11k8;
  return nullptr;
}

// The mode of a speech frame type, or nullptr for a frame that is not speech.
[[nodiscard]] constexpr const RateMode* rate_mode_of(FrameType type) {
  if (type == kRate8k.frame_type) return &kRate8k;
  if (type == kRate11k8.frame_type) return &kRate11k8;
  return nullptr;
}

}  // namespace lark
