// The public conversions between the programs' serial records and payloads.
#include "lark/serial.h"

#include <algorithm>

#include "bitstream/payload.h"
#include "bitstream/serial_format.h"

namespace lark {

// Records pass between the public and internal code without translation, so both sets of constants
// must agree.
static_assert(kSyncWord == SYNC_WORD && kBitZero == BIT_ZERO && kBitOne == BIT_ONE);
static_assert(kRecordHeaderWords == kSerialHeaderWords && kMaxRecordWords == kMaxSerialWords);

// A zero size is accepted before the sync word is looked at; record_to_payload() later uses that
// sync word to tell a lost frame from an untransmitted one.
Status check_record_header(std::int16_t sync, std::int16_t size) {
  if (size == 0) return Status::kOk;
  if (sync != SYNC_WORD) return Status::kBadSyncWord;
  if (!is_serial_size(size)) return Status::kBadSerialSize;
  return Status::kOk;
}

RecordPayload record_to_payload(std::span<const std::int16_t> record, std::span<std::uint8_t> payload) {
  RecordPayload r;
  if (record.size() < static_cast<std::size_t>(kSerialHeaderWords)) {
    r.status = Status::kTruncatedRecord;
    return r;
  }
  // The size must be validated before it serves as a word count for the length check and the copy
  // below.
  r.status = check_record_header(record[0], record[1]);
  if (!r.ok()) return r;
  const Word size = record[1];
  const auto words = static_cast<std::size_t>(kSerialHeaderWords + size);
  if (record.size() < words) {
    r.status = Status::kTruncatedRecord;
    return r;
  }
  SerialFrame frame;
  std::copy_n(record.begin(), words, frame.words.begin());
  UnpackedFrame unpacked;
  if (const Status s = unpack_frame_bits(frame, unpacked); s != Status::kOk) {
    r.status = s;
    return r;
  }
  // Set before the lost return, so a lost frame still reports its length in words.
  r.words = words;
  // Damage means a zero bit word or, at 11.8 kbit/s, two mode bits that disagree.
  r.lost = unpacked.damaged || (size == 0 && record[0] != SYNC_WORD);
  if (r.lost) return r;
  // Checked only now, so a lost frame succeeds even with an empty payload buffer.
  const auto bytes = static_cast<std::size_t>(*payload_bytes(size));
  if (payload.size() < bytes) {
    r = RecordPayload{};
    r.status = Status::kBufferTooSmall;
    return r;
  }
  // Packing the unpacked parameters again writes exactly the bits the decoder
  // reads from this record (whatever other words than the two bit words it
  // holds), so the payload decodes as the record does.
  SerialFrame canonical;
  // Mode bits read as backward for anything but BIT_ZERO, yet pack_payload_bits() counts only
  // BIT_ONE as 1; packing the original record could therefore flip the mode.
  if (const Status s = pack_frame_bits(unpacked.params, canonical); s != Status::kOk) {
    r = RecordPayload{};
    r.status = s;
    return r;
  }
  r.bytes = static_cast<std::size_t>(pack_payload_bits(canonical, payload));
  return r;
}

// Builds the record locally first, so a bad length or a short buffer leaves the caller's words
// untouched.
PayloadRecord payload_to_record(std::span<const std::uint8_t> payload, std::span<std::int16_t> record) {
  PayloadRecord r;
  SerialFrame frame;
  if (unpack_payload_bits(payload, frame) != Status::kOk) {
    r.status = Status::kBadPayloadLength;
    return r;
  }
  const auto words = static_cast<std::size_t>(frame.length());
  if (record.size() < words) {
    r.status = Status::kBufferTooSmall;
    return r;
  }
  std::copy_n(frame.words.begin(), words, record.begin());
  r.words = words;
  return r;
}

DecodeResult decode_record(Decoder& decoder, std::span<const std::int16_t> record, std::span<std::int16_t> pcm,
                           DecodeDiagnostics* diagnostics) {
  std::uint8_t payload[kMaxPayloadBytes];
  const RecordPayload p = record_to_payload(record, payload);
  // A malformed record never reaches the decoder, so its state does not advance.
  if (!p.ok()) {
    DecodeResult failed;
    failed.status = p.status;
    return failed;
  }
  // An untransmitted frame is not lost: it goes to decode() with an empty payload.
  if (p.lost) return decoder.decode_lost(pcm, diagnostics);
  return decoder.decode(std::span(payload, p.bytes), pcm, diagnostics);
}

}  // namespace lark
