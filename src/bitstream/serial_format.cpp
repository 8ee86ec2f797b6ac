#include "bitstream/serial_format.h"

#include <algorithm>

#include "bitstream/payload.h"

namespace lark {

namespace {

Word bit_word(bool one) { return one ? BIT_ONE : BIT_ZERO; }

// Writes the low `width` bits of `value`, most significant first. Shifting the
// value as unsigned gives the same low bits as an arithmetic shift for every
// width up to 16.
void put_param(Word value, int width, Word* out) {
  auto v = static_cast<std::uint16_t>(value);
  for (int i = width - 1; i >= 0; --i) {
    out[i] = bit_word((v & 1u) != 0);
    v = static_cast<std::uint16_t>(v >> 1);
  }
}

// Reads `width` bit words, most significant first; only BIT_ONE counts as 1.
Word get_param(int width, const Word* in) {
  int v = 0;
  for (int i = 0; i < width; ++i) v = (v << 1) | (in[i] == BIT_ONE ? 1 : 0);
  return static_cast<Word>(v);
}

// The size word of a record of this frame type, or -1 for a type that is none.
int size_of(FrameType type) {
  switch (type) {
    case FrameType::kUntransmitted: return kSerialSizeUntransmitted;
    case FrameType::kSid: return kSerialSizeSid;
    case FrameType::kSpeech8k: return kSerialSize8k;
    case FrameType::kSpeech11k8: return kSerialSize11k8;
  }
  return -1;
}

FrameType type_of(Word size) {
  switch (size) {
    case kSerialSizeSid: return FrameType::kSid;
    case kSerialSize8k: return FrameType::kSpeech8k;
    case kSerialSize11k8: return FrameType::kSpeech11k8;
    default: return FrameType::kUntransmitted;
  }
}

}  // namespace

std::span<const Word> RecordReader::next() {
  if (words_.size() - pos_ < static_cast<std::size_t>(kSerialHeaderWords)) return {};
  const Word size = words_[pos_ + 1];
  if (!is_serial_size(size)) return {};
  const auto length = static_cast<std::size_t>(kSerialHeaderWords + size);
  if (words_.size() - pos_ < length) return {};
  const std::span<const Word> record = words_.subspan(pos_, length);
  pos_ += length;
  return record;
}

Status pack_frame_bits(const FrameParams& params, SerialFrame& record) {
  const int size = size_of(params.type);
  if (size < 0) return Status::kUnknownFrameType;
  // Any LP mode word other than forward is sent as backward.
  const LpMode mode = params.speech.lp_mode == LpMode::kForward ? LpMode::kForward : LpMode::kBackward;
  record.words[0] = SYNC_WORD;
  record.words[1] = static_cast<Word>(size);
  Word* out = record.bits().data();
  if (params.type == FrameType::kSpeech11k8) {
    out = std::fill_n(out, kLpModeBits, bit_word(mode == LpMode::kBackward));
  }
  for (const LayoutField& f : layout_of(params.type, mode)) {
    put_param(field_value(params, f), f.width, out);
    out += f.width;
  }
  if (params.type == FrameType::kSid) std::fill_n(out, kSidFillerBits, BIT_ZERO);
  return Status::kOk;
}

Status unpack_frame_bits(Word size, std::span<const Word> bits, UnpackedFrame& out) {
  if (!is_serial_size(size)) return Status::kBadSerialSize;
  if (bits.size() < static_cast<std::size_t>(size)) return Status::kTruncatedRecord;
  const auto record_bits = bits.first(static_cast<std::size_t>(size));

  UnpackedFrame u;
  u.params.type = type_of(size);
  u.damaged = std::find(record_bits.begin(), record_bits.end(), Word{0}) != record_bits.end();
  const Word* in = record_bits.data();
  if (u.params.type == FrameType::kSpeech11k8) {
    const bool backward = in[0] != BIT_ZERO;
    u.params.speech.lp_mode = backward ? LpMode::kBackward : LpMode::kForward;
    if ((in[1] != BIT_ZERO) != backward) {
      // The two copies of the mode disagree: nothing in this record can be
      // trusted, and every parameter reads as 0.
      u.damaged = true;
      out = u;
      return Status::kOk;
    }
    in += kLpModeBits;
  }
  for (const LayoutField& f : layout_of(u.params.type, u.params.speech.lp_mode)) {
    field_value(u.params, f) = get_param(f.width, in);
    in += f.width;
  }
  out = u;
  return Status::kOk;
}

Status unpack_frame_bits(const SerialFrame& record, UnpackedFrame& out) {
  return unpack_frame_bits(record.size(), record.bits(), out);
}

Status pack_transport(const SerialFrame& record, std::span<std::uint8_t> out, int& written) {
  written = 0;
  if (record.sync() != SYNC_WORD) return Status::kBadSyncWord;
  const Word size = record.size();
  if (!is_serial_size(size)) return Status::kBadSerialSize;
  const auto bits = record.bits().first(static_cast<std::size_t>(size));
  if (!std::all_of(bits.begin(), bits.end(),
                   [](Word w) { return w == BIT_ZERO || w == BIT_ONE; })) {
    return Status::kInvalidArgument;
  }
  const int bytes = transport_bytes(size);
  if (out.size() < static_cast<std::size_t>(bytes)) return Status::kBufferTooSmall;

  FrameType type = FrameType::kUntransmitted;
  if (size == kSerialSizeSid) type = FrameType::kSid;
  if (size == kSerialSize8k) type = FrameType::kSpeech8k;
  if (size == kSerialSize11k8) type = FrameType::kSpeech11k8;
  out[0] = static_cast<std::uint8_t>(type);
  written = 1 + pack_payload_bits(record, out.subspan(1));
  return Status::kOk;
}

Status unpack_transport(std::span<const std::uint8_t> in, SerialFrame& record, int& consumed) {
  consumed = 0;
  if (in.empty()) return Status::kTruncatedRecord;
  Word size = 0;
  switch (static_cast<FrameType>(in[0])) {
    case FrameType::kUntransmitted: size = kSerialSizeUntransmitted; break;
    case FrameType::kSid: size = kSerialSizeSid; break;
    case FrameType::kSpeech8k: size = kSerialSize8k; break;
    case FrameType::kSpeech11k8: size = kSerialSize11k8; break;
    default: return Status::kUnknownFrameType;
  }
  const int bytes = transport_bytes(size);
  if (in.size() < static_cast<std::size_t>(bytes)) return Status::kTruncatedRecord;

  if (unpack_payload_bits(in.subspan(1, static_cast<std::size_t>(bytes - 1)), record) != Status::kOk) {
    return Status::kUnknownFrameType;  // unreachable: the length follows from the type
  }
  consumed = bytes;
  return Status::kOk;
}

}  // namespace lark
