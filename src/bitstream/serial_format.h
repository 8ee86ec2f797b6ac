// The serial bitstream format that joins the encoder and the decoder.
//
// A serial record (`SerialFrame`) is a run of 16-bit words: the sync word, a size
// word (the number of bit words that follow: 0, 16, 80 or 118) and one word per
// transmitted bit, `BIT_ZERO` or `BIT_ONE`. Each coded parameter occupies as many
// consecutive bit words as its width, most significant bit first, in the order
// of the layout tables of frame_params.h, with nothing in between.
//
// The frame payload (bits packed into bytes, bitstream/payload.h) is provided
// separately; it is not the file format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitstream/frame_params.h"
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

// Bits before the parameters of a type-4 record: the LP mode, sent twice.
inline constexpr int kLpModeBits = 2;
// Bits after the parameters of a SID record.
inline constexpr int kSidFillerBits = 1;

static_assert(total_bits(kSidLayout) == 15 &&
              total_bits(kSidLayout) + kSidFillerBits == kSerialSizeSid);
static_assert(total_bits(kSpeech8kLayout) == kSerialSize8k);
static_assert(total_bits(kForwardLayout) == 116 &&
              kLpModeBits + total_bits(kForwardLayout) == kSerialSize11k8);
static_assert(total_bits(kBackwardLayout) == 116 &&
              kLpModeBits + total_bits(kBackwardLayout) == kSerialSize11k8);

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

// Walks back-to-back serial records held in memory, as files and tests carry
// them. next() hands out the next complete record (sync word through its last
// bit word); at the end, at a size word that is no serial size or at a record
// cut short it returns an empty span and stays there. Nothing is copied.
class RecordReader {
 public:
  explicit RecordReader(std::span<const Word> words) : words_(words) {}

  [[nodiscard]] std::span<const Word> next();
  // Words handed out so far.
  [[nodiscard]] std::size_t position() const { return pos_; }
  // True once every word has been handed out (false when next() stopped early).
  [[nodiscard]] bool at_end() const { return pos_ == words_.size(); }

 private:
  std::span<const Word> words_;
  std::size_t pos_ = 0;
};

// Builds the record of one frame: sync word, size word, then the bit words of
// every field of the frame's layout in order (a type-4 record starts with its LP
// mode twice, a SID record ends with a BIT_ZERO filler bit). Only the low `width`
// bits of each field are sent. Returns kUnknownFrameType for a type other than
// 0, 1, 3 or 4, leaving `record` untouched. Bit-word slots past the record's end
// are left as they were.
[[nodiscard]] Status pack_frame_bits(const FrameParams& params, SerialFrame& record);

// The parameters of one received record, and whether the record is damaged: a
// bit word of 0x0000 (a bit the channel lost) or, in a type-4 record, two
// copies of the LP mode that disagree. A damaged frame is to be concealed; the
// parameters of a mode mismatch all read as 0.
struct UnpackedFrame {
  FrameParams params{};
  bool damaged = false;
};

// Unpacks the bit words of one record of `size` bit words; the type follows from
// `size` alone and the fields its layout does not carry are 0. A bit word counts
// as 1 only if it equals BIT_ONE; the LP mode is forward if the first mode bit
// word equals BIT_ZERO, else backward. `bits` is only read.
//
// Returns kBadSerialSize for a size other than 0, 16, 80, 118 and
// kTruncatedRecord if `bits` holds fewer than `size` words; `out` is untouched
// then.
[[nodiscard]] Status unpack_frame_bits(Word size, std::span<const Word> bits, UnpackedFrame& out);

// The same on a whole record (its sync word is not looked at).
[[nodiscard]] Status unpack_frame_bits(const SerialFrame& record, UnpackedFrame& out);

// --- Compact transport form -------------------------------------------------------
//
// Byte 0 is the FrameType (0, 1, 3 or 4); the record's payload (bitstream/
// payload.h: its bits packed most significant first, in record order, so a SID
// frame carries its filler bit and a type-4 frame its two LP-mode bits, the last
// byte padded with zero bits) follows from byte 1 on. Frame sizes: type 0 one
// byte, type 1 three, type 3 eleven, type 4 sixteen. Padding bits are ignored
// when reading.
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
