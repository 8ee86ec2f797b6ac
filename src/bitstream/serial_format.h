// The serial bitstream format that joins the encoder and the decoder, and the
// coded-parameter arrays on either side of it.
//
// A serial record (`SerialFrame`) is a run of 16-bit words: the sync word, a size
// word (the number of bit words that follow: 0, 16, 80 or 118) and one word per
// transmitted bit, `BIT_ZERO` or `BIT_ONE`. Each coded parameter occupies as many
// consecutive bit words as its width, most significant bit first, in the order
// of the width tables below, with nothing in between.
//
// A compact transport form (bits packed into bytes) is provided separately; it
// is not the file format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fixed_point/basic_ops.h"
#include "lark/status.h"

namespace lark {

inline constexpr Word SYNC_WORD = 0x6B21;
inline constexpr Word BIT_ZERO = 0x007F;
inline constexpr Word BIT_ONE = 0x0081;

// Size words (bit words per record) of the four kinds of record.
inline constexpr Word kSerialSizeUntransmitted = 0;
inline constexpr Word kSerialSizeSid = 16;
inline constexpr Word kSerialSize8k = 80;
inline constexpr Word kSerialSize11k8 = 118;
inline constexpr int kMaxSerialBits = 118;
// Sync word + size word + bit words.
inline constexpr int kSerialHeaderWords = 2;
inline constexpr int kMaxSerialWords = kSerialHeaderWords + kMaxSerialBits;

// Word 0 of the encoder's FrameParams. 2 is not a frame type.
enum class FrameType : Word {
  kUntransmitted = 0,  // inactive, nothing sent (discontinuous transmission)
  kSid = 1,            // silence descriptor (discontinuous transmission)
  kSpeech8k = 3,       // speech at 8.0 kbit/s
  kSpeech11k8 = 4,     // speech at 11.8 kbit/s, either LP mode
};

// LP filter used by an 11.8 kbit/s frame; carried only by frames of type 4.
enum class LpMode : Word {
  kForward = 0,   // order-10 filter from transmitted LSPs
  kBackward = 1,  // order-30 filter from past decoded speech
};

[[nodiscard]] constexpr Word to_word(FrameType t) { return static_cast<Word>(t); }
[[nodiscard]] constexpr Word to_word(LpMode m) { return static_cast<Word>(m); }

// Encoder side: word 0 the FrameType; for type 4 word 1 the LpMode and the coded
// parameters from word 2; for types 1 and 3 the coded parameters from word 1.
// Each coded parameter is meant to lie in [0, 2^width); packing sends only its
// low `width` bits.
inline constexpr int kFrameParamsWords = 19;
using FrameParams = std::array<Word, kFrameParamsWords>;
inline constexpr int kParamFrameType = 0;
inline constexpr int kParamLpMode = 1;

// Decoder side: the same array behind one leading word. Word 0 is `bad_frame`
// (1 when the frame is treated as erased; owned by the decoder front end), and
// word k + 1 holds what the encoder's word k holds: word 1 the FrameType, word 2
// the LpMode of a type-4 frame.
inline constexpr int kDecoderParamsWords = kFrameParamsWords + 1;
using DecoderParams = std::array<Word, kDecoderParamsWords>;
inline constexpr int kDecBadFrame = 0;
inline constexpr int kDecFrameType = 1;
inline constexpr int kDecLpMode = 2;

// Bit widths of the coded parameters, in transmission order.
// SID: LSF predictor switch, LSF first stage, LSF second stage, energy index;
// a BIT_ZERO filler bit follows them.
inline constexpr std::array<int, 4> kSidWidths{1, 5, 4, 5};
// 8.0 kbit/s: LSP words 1 and 2; subframe 1 pitch lag, parity, pulse positions,
// pulse signs, gain; subframe 2 relative lag, positions, signs, gain.
inline constexpr std::array<int, 11> kSpeech8kWidths{8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
// 11.8 kbit/s forward mode: LSP words 1 and 2; subframe 1 lag, parity, five
// codebook words, gain; subframe 2 lag, five codebook words, gain.
inline constexpr std::array<int, 17> kForwardWidths{8, 10, 8, 1, 7, 7, 7, 7, 7, 7,
                                                    5, 7, 7, 7, 7, 7, 7};
// 11.8 kbit/s backward mode (no LSPs): subframe 1 lag, parity, five codebook
// words, gain; subframe 2 lag, five codebook words, gain.
inline constexpr std::array<int, 15> kBackwardWidths{8, 1, 13, 10, 7, 7, 7, 7,
                                                     5, 13, 10, 7, 7, 7, 7};
// Bits before the parameters of a type-4 record: the LP mode, sent twice.
inline constexpr int kLpModeBits = 2;
// Bits after the parameters of a SID record.
inline constexpr int kSidFillerBits = 1;

// Total bits of a width table.
template <std::size_t N>
[[nodiscard]] constexpr int total_bits(const std::array<int, N>& widths) {
  int sum = 0;
  for (int w : widths) sum += w;
  return sum;
}
static_assert(total_bits(kSidWidths) == 15 &&
              total_bits(kSidWidths) + kSidFillerBits == kSerialSizeSid);
static_assert(total_bits(kSpeech8kWidths) == kSerialSize8k);
static_assert(total_bits(kForwardWidths) == 116 &&
              kLpModeBits + total_bits(kForwardWidths) == kSerialSize11k8);
static_assert(total_bits(kBackwardWidths) == 116 &&
              kLpModeBits + total_bits(kBackwardWidths) == kSerialSize11k8);

// Where the coded parameters start in the encoder's FrameParams.
inline constexpr int kFirstParam = 1;          // types 1 and 3
inline constexpr int kFirstParam11k8 = 2;      // type 4, after the LpMode

// True for the four size words a record may carry.
[[nodiscard]] constexpr bool is_serial_size(Word size) {
  return size == kSerialSizeUntransmitted || size == kSerialSizeSid ||
         size == kSerialSize8k || size == kSerialSize11k8;
}

// One serial record: words[0] the sync word, words[1] the size word, then
// words[2 .. 2 + size) the bit words. Words after the record's end belong to no
// record and hold whatever was there.
struct SerialFrame {
  std::array<Word, kMaxSerialWords> words{};

  [[nodiscard]] Word sync() const { return words[0]; }
  [[nodiscard]] Word size() const { return words[1]; }
  // All bit-word slots (capacity kMaxSerialBits), for filling from a file.
  [[nodiscard]] std::span<Word, kMaxSerialBits> bits() {
    return std::span<Word, kMaxSerialBits>(words.data() + kSerialHeaderWords, kMaxSerialBits);
  }
  [[nodiscard]] std::span<const Word, kMaxSerialBits> bits() const {
    return std::span<const Word, kMaxSerialBits>(words.data() + kSerialHeaderWords,
                                                 kMaxSerialBits);
  }
  // Words the record occupies in a file: 2 + size. A size word that is not a
  // serial size gives 2: only the header is meaningful then.
  [[nodiscard]] int length() const {
    return kSerialHeaderWords + (is_serial_size(size()) ? size() : 0);
  }
};

// Builds the record of one frame: sync word, size word, then the bit words of
// every parameter in table order (a type-4 record starts with the LP mode twice:
// BIT_ONE BIT_ONE for any nonzero LpMode word, else BIT_ZERO BIT_ZERO). Only the
// low `width` bits of each parameter are sent. Returns kUnknownFrameType for a
// type other than 0, 1, 3 or 4, leaving `record` untouched. Bit-word slots past
// the record's end are left as they were.
[[nodiscard]] Status pack_frame_bits(const FrameParams& params, SerialFrame& record);

// Unpacks the bit words of one record into params[1 ...] (FrameType, then the
// LpMode and parameters it carries); params[0], `bad_frame`, is the caller's and
// words the frame type does not carry are left as they were. The type follows
// from `size` alone. A bit word counts as 1 only if it equals BIT_ONE.
//
// For size 118 the LP mode is 0 if the first mode bit word equals BIT_ZERO, else
// 1; if the second mode bit word reads otherwise, all 116 payload bit words of
// `bits` are overwritten with 0x0000 before unpacking, so every parameter
// unpacks as 0 and a caller scanning the bits for 0x0000 sees the frame as
// erased. This is why `bits` is mutable.
//
// Returns kBadSerialSize for a size other than 0, 16, 80, 118 and
// kTruncatedRecord if `bits` holds fewer than `size` words; `params` and `bits`
// are untouched then.
[[nodiscard]] Status unpack_frame_bits(Word size, std::span<Word> bits, DecoderParams& params);

// The same on a whole record (its sync word is not looked at).
[[nodiscard]] Status unpack_frame_bits(SerialFrame& record, DecoderParams& params);

// --- Compact transport form -------------------------------------------------------
//
// Byte 0 is the FrameType (0, 1, 3 or 4). The record's bit words follow as bits,
// packed most significant bit first from byte 1 on, in record order (so a SID
// frame carries its filler bit and a type-4 frame its two LP-mode bits), and the
// last byte is padded with zero bits. Frame sizes: type 0 one byte, type 1 three,
// type 3 eleven, type 4 sixteen. Padding bits are ignored when reading.
inline constexpr int kMaxTransportBytes = 1 + (kMaxSerialBits + 7) / 8;

// Bytes of the transport form of a record with this size word; 0 when the size
// word is not a serial size.
[[nodiscard]] constexpr int transport_bytes(Word size) {
  return is_serial_size(size) ? 1 + (size + 7) / 8 : 0;
}

// Writes the transport form of `record` into out[0 .. written). Returns
// kBadSyncWord if the record does not start with SYNC_WORD, kBadSerialSize for
// a size word that is not a serial size, kInvalidArgument if a bit word is
// neither BIT_ZERO nor BIT_ONE (an erased frame has no transport form) and
// kBufferTooSmall if `out` is too short; `written` is 0 and `out` untouched then.
[[nodiscard]] Status pack_transport(const SerialFrame& record, std::span<std::uint8_t> out,
                                    int& written);

// Rebuilds a record from the transport form at the start of `in`; `consumed`
// tells how many bytes it took (the rest of `in` is not looked at). Returns
// kTruncatedRecord if `in` is empty or shorter than its frame type needs and
// kUnknownFrameType for a first byte other than 0, 1, 3 or 4; `consumed` is 0 and
// `record` untouched then.
[[nodiscard]] Status unpack_transport(std::span<const std::uint8_t> in, SerialFrame& record,
                                      int& consumed);

}  // namespace lark
