// The kinds of frame both containers name in their table-of-contents bytes,
// with the payload length of each. The codes are part of both formats.
#pragma once

#include <cstdint>
#include <optional>

namespace lark::formats {

enum class Kind : std::uint8_t {
  kUntransmitted = 0,  // 0 payload bytes: nothing sent, comfort noise continues
  kSid = 1,            // 2 bytes
  kSpeech8k = 2,       // 10 bytes
  kSpeech11k8 = 3,     // 15 bytes
  kLost = 4,           // no payload: the frame must be concealed
};
inline constexpr unsigned kKindCount = 5;
inline constexpr int kMaxPayloadBytes = 15;

[[nodiscard]] constexpr int payload_bytes(Kind k) {
  switch (k) {
    case Kind::kSid: return 2;
    case Kind::kSpeech8k: return 10;
    case Kind::kSpeech11k8: return 15;
    default: return 0;
  }
}

// The kind of a code read from a table of contents; none for a reserved code.
[[nodiscard]] constexpr std::optional<Kind> kind_of_code(unsigned code) {
  if (code >= kKindCount) return std::nullopt;
  return static_cast<Kind>(code);
}

// The kind of a payload given by pointer and length (NULL: lost); none for a
// length that is no payload's.
[[nodiscard]] constexpr std::optional<Kind> kind_of_payload(const std::uint8_t* payload, int len) {
  if (payload == nullptr) return len == 0 ? std::optional<Kind>(Kind::kLost) : std::nullopt;
  switch (len) {
    case 0: return Kind::kUntransmitted;
    case 2: return Kind::kSid;
    case 10: return Kind::kSpeech8k;
    case 15: return Kind::kSpeech11k8;
    default: return std::nullopt;
  }
}

}  // namespace lark::formats
