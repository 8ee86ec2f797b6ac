/*
 * Converts between a record's bit words and payload bytes, using one mapping in both directions:
 * bit i lives in byte i / 8 under mask 0x80 >> (i % 8), so bit 10 is 0x20 of byte 1. The payload
 * has no type field. Packing takes its byte count from the size word, while unpacking and the two
 * C functions work from the length alone.
 */
#include "bitstream/payload.h"

#include "lark/lark.h"

#include <algorithm>

namespace lark {

// Dereferencing an empty optional is not a constant expression, so these also fail to compile if a
// size stops being a serial size.
static_assert(*payload_bytes(kSerialSizeUntransmitted) == LARK_PAYLOAD_BYTES_UNTRANSMITTED);
static_assert(*payload_bytes(kSerialSizeSid) == LARK_PAYLOAD_BYTES_SID);
static_assert(*payload_bytes(kSerialSize8k) == LARK_PAYLOAD_BYTES_8000);
static_assert(*payload_bytes(kSerialSize11k8) == LARK_PAYLOAD_BYTES_11800);
static_assert(*payload_bytes(kMaxSerialBits) == LARK_MAX_FRAME_BYTES);

int pack_payload_bits(const SerialFrame& record, std::span<std::uint8_t> out) {
  const Word size = record.size();
  const std::optional<int> bytes = payload_bytes(size);
  if (!bytes) return 0;
  // The loop only ORs ones in, so stale bytes must be cleared first; this also zeroes the padding.
  std::fill_n(out.begin(), *bytes, std::uint8_t{0});
  const auto bits = record.bits();
  for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
    if (bits[i] == BIT_ONE) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  return *bytes;
}

Status unpack_payload_bits(std::span<const std::uint8_t> payload, SerialFrame& record) {
  const std::optional<Word> size = serial_size_of_payload(payload.size());
  // Returning before the first write keeps the caller's record intact.
  if (!size) return Status::kInvalidArgument;
  record.words[0] = SYNC_WORD;
  record.words[1] = *size;
  const auto bits = record.bits();
  for (std::size_t i = 0; i < static_cast<std::size_t>(*size); ++i) {
    bits[i] = (payload[i / 8] & (0x80u >> (i % 8))) != 0 ? BIT_ONE : BIT_ZERO;
  }
  return Status::kOk;
}

}  // namespace lark

// ---- C interface ----------------------------------------------------------

extern "C" {

int lark_payload_kind(int len) {
  switch (len) {
    case LARK_PAYLOAD_BYTES_UNTRANSMITTED: return LARK_FRAME_UNTRANSMITTED;
    case LARK_PAYLOAD_BYTES_SID: return LARK_FRAME_SID;
    case LARK_PAYLOAD_BYTES_8000:
    case LARK_PAYLOAD_BYTES_11800: return LARK_FRAME_SPEECH;
    default: return LARK_ERR_BAD_PAYLOAD_LENGTH;
  }
}

int lark_payload_bitrate(int len) {
  switch (len) {
    case LARK_PAYLOAD_BYTES_UNTRANSMITTED:
    case LARK_PAYLOAD_BYTES_SID: return 0;
    case LARK_PAYLOAD_BYTES_8000: return LARK_BITRATE_8000;
    case LARK_PAYLOAD_BYTES_11800: return LARK_BITRATE_11800;
    default: return LARK_ERR_BAD_PAYLOAD_LENGTH;
  }
}

}  // extern "C"
