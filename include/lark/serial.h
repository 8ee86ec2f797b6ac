// Lark speech codec: the serial records of larksend and larkhear files.
//
// A serial record is a run of 16-bit words in the machine's byte order: the
// sync word, a size word (the number of bit words that follow: 0, 16, 80 or
// 118) and one word per bit, kBitOne or kBitZero. A bit word of 0 marks a bit
// the channel lost; a record of size 0 whose first word is not the sync word
// marks a lost frame. These functions convert between records and payloads
// (lark/codec.h), so a program reading or writing such files codes through the
// payload interface and its files stay as they always were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lark/codec.h"
#include "lark/status.h"

namespace lark {

inline constexpr std::int16_t kSyncWord = 0x6B21;
inline constexpr std::int16_t kBitZero = 0x007F;
inline constexpr std::int16_t kBitOne = 0x0081;
inline constexpr int kRecordHeaderWords = 2;
// Sync word, size word and at most 118 bit words.
inline constexpr int kMaxRecordWords = 120;

// Checks a record's first two words: kOk, kBadSyncWord (size not 0 and sync not
// kSyncWord) or kBadSerialSize (size not 0, 16, 80 or 118). A size of 0 is
// accepted whatever the sync word.
[[nodiscard]] Status check_record_header(std::int16_t sync, std::int16_t size);

// What record_to_payload() found.
struct [[nodiscard]] RecordPayload {
  Status status = Status::kOk;
  std::size_t words = 0;  // words the record occupies: 2 + its size word (when ok)
  // The record marks its frame lost (size 0 without the sync word), or damaged:
  // a lost bit, or at 11.8 kbit/s two copies of the LP mode that disagree.
  // Decode it with Decoder::decode_lost(); no payload was written.
  bool lost = false;
  std::size_t bytes = 0;  // payload length written, when not lost

  [[nodiscard]] bool ok() const { return status == Status::kOk; }
};

// Reads the record at the start of `record` (words after it are not looked at)
// and writes the payload it carries into `payload` (LARK_MAX_FRAME_BYTES
// always suffice). A bit word counts as 1 only if it equals kBitOne; the bits
// no decoder reads (a SID's filler bit) are written as 0. Errors, with
// `payload` untouched: kBadSyncWord, kBadSerialSize (see check_record_header),
// kTruncatedRecord (fewer words than the size word says), kBufferTooSmall.
RecordPayload record_to_payload(std::span<const std::int16_t> record,
                                            std::span<std::uint8_t> payload);

// What payload_to_record() wrote.
struct [[nodiscard]] PayloadRecord {
  Status status = Status::kOk;
  std::size_t words = 0;  // record words written: 2 + the payload's bits (when ok)

  [[nodiscard]] bool ok() const { return status == Status::kOk; }
};

// Writes the record of a payload (0, 2, 10 or 15 bytes; padding bits are
// dropped) into `record` (kMaxRecordWords always suffice). Errors, with `record`
// untouched: kBadPayloadLength, kBufferTooSmall.
PayloadRecord payload_to_record(std::span<const std::uint8_t> payload,
                                            std::span<std::int16_t> record);

// Decodes the record at the start of `record` as larkhear does: through the
// payload it carries, or as a lost frame when it marks one (see
// RecordPayload::lost). Record errors (as record_to_payload()) come back in the
// result's status with the decoder and pcm untouched.
DecodeResult decode_record(Decoder& decoder, std::span<const std::int16_t> record,
                                       std::span<std::int16_t> pcm, DecodeDiagnostics* diagnostics = nullptr);

}  // namespace lark
