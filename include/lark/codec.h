// Lark speech codec: the C++ interface.
//
// An Encoder codes 10 ms frames of 16-bit PCM at 8 kHz (kFrameSamples = 80
// samples) into payloads; a Decoder turns payloads, or the news that a frame was
// lost, back into 80 samples. A payload is the frame's bits packed into bytes,
// and its length says what it carries (docs/payload.md):
//
//     bytes  frame
//     0      untransmitted: nothing sent, comfort noise continues
//     2      silence descriptor (SID): new comfort-noise parameters
//     10     speech at 8.0 kbit/s
//     15     speech at 11.8 kbit/s (the last two bits are padding)
//
// The same codec as lark/lark.h, with the same promises. Each instance holds
// its whole state inline (a few kilobytes, no pointers, nothing on the heap)
// and shares nothing with other instances: any number of channels may run on
// any number of threads, one thread per instance at a time. Instances are
// values: a copy taken mid-stream continues exactly as the original would, and
// moving one copies it (a moved-from instance stays valid and unchanged).
// Nothing allocates, prints or throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lark/lark.h"
#include "lark/status.h"

namespace lark {

inline constexpr int kSampleRate = LARK_SAMPLE_RATE;
inline constexpr int kFrameSamples = LARK_FRAME_SAMPLES;
inline constexpr std::size_t kMaxPayloadBytes = LARK_MAX_FRAME_BYTES;

// Bit rate of one frame, in bits per second.
enum class Rate : int { k8000 = LARK_BITRATE_8000, k11800 = LARK_BITRATE_11800 };

// What a frame carried (encoder) or what the decoder produced from it.
enum class FrameKind : std::uint8_t {
  kSpeech,         // coded speech
  kSid,            // a silence descriptor: comfort-noise parameters
  kUntransmitted,  // nothing sent: comfort noise continues
  kConcealed,      // decoder only: the frame was lost and has been concealed
};

// The longest payload a frame at `rate` can give: the output buffer encode()
// needs (SID and untransmitted frames are shorter).
[[nodiscard]] constexpr std::size_t max_payload_bytes(Rate rate) {
  return rate == Rate::k11800 ? LARK_PAYLOAD_BYTES_11800 : LARK_PAYLOAD_BYTES_8000;
}

// What a payload of `bytes` bytes carries; nullopt for a length that is no
// payload's.
[[nodiscard]] constexpr std::optional<FrameKind> payload_kind(std::size_t bytes) {
  switch (bytes) {
    case LARK_PAYLOAD_BYTES_UNTRANSMITTED: return FrameKind::kUntransmitted;
    case LARK_PAYLOAD_BYTES_SID: return FrameKind::kSid;
    case LARK_PAYLOAD_BYTES_8000:
    case LARK_PAYLOAD_BYTES_11800: return FrameKind::kSpeech;
    default: return std::nullopt;
  }
}

// The rate of a speech payload of `bytes` bytes; nullopt for any other length.
[[nodiscard]] constexpr std::optional<Rate> payload_rate(std::size_t bytes) {
  if (bytes == LARK_PAYLOAD_BYTES_8000) return Rate::k8000;
  if (bytes == LARK_PAYLOAD_BYTES_11800) return Rate::k11800;
  return std::nullopt;
}

// What one encode() call did.
struct [[nodiscard]] EncodeResult {
  Status status = Status::kOk;
  FrameKind kind = FrameKind::kSpeech;  // of the frame sent (when ok)
  Rate rate = Rate::k8000;              // of a speech frame
  std::size_t bytes = 0;                // payload length written: 0, 2, 10 or 15

  [[nodiscard]] bool ok() const { return status == Status::kOk; }
};

// Details of the frame just coded, for tools and tests; callers that only code
// speech need none of them.
struct EncodeDiagnostics {
  // The frame counter handed to the frame: 1, 2, ..., 32767, then 256, 257, ...
  // (small values mark the start-up period of the detectors).
  int frame_index = 0;
  bool lsp_warning_low = false;   // the quantized LSFs needed spreading at the low end
  bool lsp_warning_high = false;  // ... at the high end
  // For kDivisionError and kDivisionByZero: the operands of the failed division.
  int fault_num = 0;
  int fault_den = 0;
  // The local reconstruction of the frame (before any postfiltering), identical
  // to what a decoder reconstructs from the same payloads as long as the
  // synthesis does not overflow: only the decoder rescues an overflowing
  // synthesis (by scaling its excitation down), so near full scale the two may
  // differ from such a frame on.
  std::array<std::int16_t, kFrameSamples> synthesis{};
};

class Encoder {
 public:
  // dtx turns discontinuous transmission on: silence goes out as SID and
  // untransmitted frames.
  explicit Encoder(bool dtx = false);
  Encoder(const Encoder& other);
  Encoder& operator=(const Encoder& other);

  // Returns the encoder to exactly its freshly constructed state (same dtx).
  void reset();
  [[nodiscard]] bool dtx() const;

  // Codes pcm (exactly kFrameSamples samples) at `rate` (which may change from
  // frame to frame) into payload[0 .. result.bytes). `payload` must hold
  // max_payload_bytes(rate) bytes; bytes past the result are left alone.
  // Argument errors (kInvalidArgument for a pcm of another length, kBadRate,
  // kBufferTooSmall) leave the encoder and payload untouched. After
  // kDivisionError or kDivisionByZero, an internal fault that well-formed
  // arithmetic never reaches, the frame is abandoned half-way: reset() before
  // coding more.
  EncodeResult encode(std::span<const std::int16_t> pcm, Rate rate, std::span<std::uint8_t> payload,
                      EncodeDiagnostics* diagnostics = nullptr);

  // Bytes of the inline state. Part of the binary interface: it changes only
  // with the library's major version.
  static constexpr std::size_t kStateBytes = 4096;

 private:
  alignas(8) unsigned char state_[kStateBytes];
};

// What one decode() or decode_lost() call produced.
struct [[nodiscard]] DecodeResult {
  Status status = Status::kOk;
  FrameKind kind = FrameKind::kSpeech;
  // Speech: its rate. Concealed: the rate of the speech concealed, or nullopt
  // when comfort noise continued in the gap. Otherwise nullopt.
  std::optional<Rate> rate;
  // The first subframe's pitch lag failed its parity check and was concealed:
  // a sign of bit errors in the payload.
  bool parity_error = false;

  [[nodiscard]] bool ok() const { return status == Status::kOk; }
};

// Details of the frame just decoded, for tools and tests.
struct DecodeDiagnostics {
  bool lsp_warning_low = false;   // the decoded LSFs needed spreading at the low end
  bool lsp_warning_high = false;  // ... at the high end
  int fault_num = 0;              // for kDivisionError and kDivisionByZero
  int fault_den = 0;
  // The reconstruction of the frame before the postfilter.
  std::array<std::int16_t, kFrameSamples> synthesis{};
};

class Decoder {
 public:
  Decoder();
  Decoder(const Decoder& other);
  Decoder& operator=(const Decoder& other);

  // Returns the decoder to exactly its freshly constructed state.
  void reset();

  // Decodes one payload (0, 2, 10 or 15 bytes; padding bits are ignored) into
  // pcm[0 .. kFrameSamples). An empty payload is an untransmitted frame. Any
  // payload of a valid length decodes: bit errors give degraded speech, never a
  // failure. kBadPayloadLength for any other length and kBufferTooSmall for a
  // pcm shorter than kFrameSamples leave the decoder and pcm untouched; after
  // kDivisionError or kDivisionByZero reset() before decoding more.
  DecodeResult decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> pcm,
                      DecodeDiagnostics* diagnostics = nullptr);

  // Conceals one lost frame into pcm[0 .. kFrameSamples).
  DecodeResult decode_lost(std::span<std::int16_t> pcm, DecodeDiagnostics* diagnostics = nullptr);

  // Bytes of the inline state; see Encoder::kStateBytes.
  static constexpr std::size_t kStateBytes = 3072;

 private:
  alignas(8) unsigned char state_[kStateBytes];
};

}  // namespace lark
