#include "bitstream/serial_format.h"

#include <algorithm>
#include <array>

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

namespace {

// The fields of a record of `size` bits (a serial size) from its bits, in
// record order: field(at, width) reads the `width` bits from bit `at` on, most
// significant first, mode_bit(i) tells whether an LP mode bit reads as
// backward; `damaged` is what the bits themselves say of the record.
template <class Field, class ModeBit>
UnpackedFrame unpack_fields(Word size, Field field, ModeBit mode_bit, bool damaged) {
  UnpackedFrame u;
  u.params.type = type_of(size);
  u.damaged = damaged;
  int at = 0;
  if (u.params.type == FrameType::kSpeech11k8) {
    const bool backward = mode_bit(0);
    u.params.speech.lp_mode = backward ? LpMode::kBackward : LpMode::kForward;
    if (mode_bit(1) != backward) {
      // The two copies of the mode disagree: nothing in this record can be
      // trusted, and every parameter reads as 0.
      u.damaged = true;
      return u;
    }
    at = kLpModeBits;
  }
  for (const LayoutField& f : layout_of(u.params.type, u.params.speech.lp_mode)) {
    field_value(u.params, f) = field(at, f.width);
    at += f.width;
  }
  return u;
}

}  // namespace

Status unpack_frame_bits(Word size, std::span<const Word> bits, UnpackedFrame& out) {
  if (!is_serial_size(size)) return Status::kBadSerialSize;
  if (bits.size() < static_cast<std::size_t>(size)) return Status::kTruncatedRecord;
  const auto record_bits = bits.first(static_cast<std::size_t>(size));
  const Word* in = record_bits.data();
  // Only BIT_ONE counts as 1.
  const auto field = [in](int at, int width) {
    int v = 0;
    for (int i = 0; i < width; ++i) v = (v << 1) | (in[at + i] == BIT_ONE ? 1 : 0);
    return static_cast<Word>(v);
  };
  out = unpack_fields(size, field, [in](int i) { return in[i] != BIT_ZERO; },
                      std::find(record_bits.begin(), record_bits.end(), Word{0}) != record_bits.end());
  return Status::kOk;
}

namespace {
template <std::size_t N>
constexpr int widest_field(const std::array<LayoutField, N>& layout) {
  int widest = 0;
  for (const LayoutField& f : layout) widest = std::max<int>(widest, f.width);
  return widest;
}
static_assert(widest_field(kSidLayout) <= 16 && widest_field(kSpeech8kLayout) <= 16 &&
              widest_field(kForwardLayout) <= 16 && widest_field(kBackwardLayout) <= 16);
}  // namespace

Status unpack_payload(std::span<const std::uint8_t> payload, Word& size, UnpackedFrame& out) {
  const std::optional<Word> record_size = serial_size_of_payload(payload.size());
  if (!record_size) return Status::kInvalidArgument;
  // The bytes with two zero bytes after them: a field (at most 16 bits) starting
  // anywhere in a byte lies within the 24 bits from that byte on.
  std::array<std::uint8_t, kMaxPayloadBytes + 2> bytes{};
  std::copy(payload.begin(), payload.end(), bytes.begin());
  const auto field = [&bytes](int at, int width) {
    const auto k = static_cast<std::size_t>(at >> 3);
    const std::uint32_t window = std::uint32_t{bytes[k]} << 16 | std::uint32_t{bytes[k + 1]} << 8 | bytes[k + 2];
    return static_cast<Word>((window >> (24 - (at & 7) - width)) & ((1u << width) - 1));
  };
  const auto mode_bit = [&bytes](int i) { return ((bytes[0] >> (7 - i)) & 1) != 0; };
  size = *record_size;
  out = unpack_fields(size, field, mode_bit, false);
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
