// The frame payload: a serial record's bit words packed into bytes, most
// significant bit first in record order, the last byte padded with zero bits.
// Its length alone says which record it is (0, 2, 10 or 15 bytes for 0, 16, 80
// or 118 bit words); a lost frame has no payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bitstream/serial_format.h"
#include "lark/codec.h"  // kMaxPayloadBytes

namespace lark {

// Bytes of the payload of a record with this size word; nullopt when the size
// word is not a serial size.
[[nodiscard]] constexpr std::optional<int> payload_bytes(Word size) {
  if (!is_serial_size(size)) return std::nullopt;
  return (size + 7) / 8;
}

// The size word of the record a payload of `bytes` bytes carries; nullopt for a
// length that is no payload's.
[[nodiscard]] constexpr std::optional<Word> serial_size_of_payload(std::size_t bytes) {
  for (Word size : {kSerialSizeUntransmitted, kSerialSizeSid, kSerialSize8k, kSerialSize11k8}) {
    if (static_cast<std::size_t>(*payload_bytes(size)) == bytes) return size;
  }
  return std::nullopt;
}

// Packs the bit words of a record into out[0 .. payload_bytes(size)), which the
// caller has checked is long enough. A bit word counts as 1 only if it equals
// BIT_ONE. Returns the bytes written: 0, writing nothing, for a size word that is
// not a serial size.
int pack_payload_bits(const SerialFrame& record, std::span<std::uint8_t> out);

// Rebuilds the record (sync word, size word, bit words) a payload carries.
// Returns kInvalidArgument for a length that is no payload's, leaving `record`
// untouched; padding bits are ignored.
[[nodiscard]] Status unpack_payload_bits(std::span<const std::uint8_t> payload, SerialFrame& record);

// The record size and parameters a payload carries, straight from its bytes:
// what unpack_frame_bits gives for the record unpack_payload_bits rebuilds (a
// payload's bits are all transmitted, so only a mode mismatch damages it).
// Returns kInvalidArgument for a length that is no payload's, leaving `size` and
// `out` untouched.
[[nodiscard]] Status unpack_payload(std::span<const std::uint8_t> payload, Word& size, UnpackedFrame& out);

}  // namespace lark
