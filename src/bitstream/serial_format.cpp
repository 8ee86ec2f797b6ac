#include "bitstream/serial_format.h"

#include <algorithm>

namespace lark {

namespace {

static_assert(kFirstParam11k8 + static_cast<int>(kForwardWidths.size()) <= kFrameParamsWords);
static_assert(kFirstParam11k8 + static_cast<int>(kBackwardWidths.size()) <= kFrameParamsWords);
static_assert(kFirstParam + static_cast<int>(kSpeech8kWidths.size()) <= kFrameParamsWords);

// Where a frame's parameters travel: the width table, the bits before it (the
// LP mode of a type-4 frame) and after it (the SID filler bit).
struct Layout {
  std::span<const int> widths;
  int first_param = kFirstParam;  // encoder word of the first parameter
  int lead_bits = 0;
  int tail_bits = 0;
};

Layout sid_layout() { return {kSidWidths, kFirstParam, 0, kSidFillerBits}; }
Layout speech8k_layout() { return {kSpeech8kWidths, kFirstParam, 0, 0}; }
Layout speech11k8_layout(bool backward) {
  if (backward) return {kBackwardWidths, kFirstParam11k8, kLpModeBits, 0};
  return {kForwardWidths, kFirstParam11k8, kLpModeBits, 0};
}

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

}  // namespace

Status pack_frame_bits(const FrameParams& params, SerialFrame& record) {
  Layout layout;
  Word size = 0;
  const auto type = static_cast<FrameType>(params[kParamFrameType]);
  switch (type) {
    case FrameType::kUntransmitted:
      record.words[0] = SYNC_WORD;
      record.words[1] = kSerialSizeUntransmitted;
      return Status::kOk;
    case FrameType::kSid:
      layout = sid_layout();
      size = kSerialSizeSid;
      break;
    case FrameType::kSpeech8k:
      layout = speech8k_layout();
      size = kSerialSize8k;
      break;
    case FrameType::kSpeech11k8:
      layout = speech11k8_layout(params[kParamLpMode] != 0);
      size = kSerialSize11k8;
      break;
    default:
      return Status::kUnknownFrameType;
  }

  record.words[0] = SYNC_WORD;
  record.words[1] = size;
  Word* out = record.bits().data();
  std::fill_n(out, layout.lead_bits, bit_word(params[kParamLpMode] != 0));
  out += layout.lead_bits;
  const Word* in = params.data() + layout.first_param;
  for (int width : layout.widths) {
    put_param(*in++, width, out);
    out += width;
  }
  std::fill_n(out, layout.tail_bits, BIT_ZERO);
  return Status::kOk;
}

Status unpack_frame_bits(Word size, std::span<Word> bits, DecoderParams& params) {
  if (!is_serial_size(size)) return Status::kBadSerialSize;
  if (bits.size() < static_cast<std::size_t>(size)) return Status::kTruncatedRecord;

  Layout layout;
  Word* in = bits.data();
  switch (size) {
    case kSerialSizeUntransmitted:
      params[kDecFrameType] = to_word(FrameType::kUntransmitted);
      return Status::kOk;
    case kSerialSizeSid:
      params[kDecFrameType] = to_word(FrameType::kSid);
      layout = sid_layout();
      break;
    case kSerialSize8k:
      params[kDecFrameType] = to_word(FrameType::kSpeech8k);
      layout = speech8k_layout();
      break;
    default: {  // kSerialSize11k8
      const bool backward = in[0] != BIT_ZERO;
      if ((in[1] != BIT_ZERO) != backward) {
        // The two copies of the mode disagree: nothing in this record can be
        // trusted. Zero words read as 0 bits and mark the frame as erased.
        std::fill(in + kLpModeBits, in + kSerialSize11k8, Word{0});
      }
      params[kDecFrameType] = to_word(FrameType::kSpeech11k8);
      params[kDecLpMode] = to_word(backward ? LpMode::kBackward : LpMode::kForward);
      layout = speech11k8_layout(backward);
      break;
    }
  }

  in += layout.lead_bits;
  Word* out = params.data() + 1 + layout.first_param;
  for (int width : layout.widths) {
    *out++ = get_param(width, in);
    in += width;
  }
  return Status::kOk;
}

Status unpack_frame_bits(SerialFrame& record, DecoderParams& params) {
  return unpack_frame_bits(record.size(), record.bits(), params);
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
  std::fill(out.begin() + 1, out.begin() + bytes, std::uint8_t{0});
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == BIT_ONE) out[1 + i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  written = bytes;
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

  record.words[0] = SYNC_WORD;
  record.words[1] = size;
  const auto bits = record.bits();
  for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
    bits[i] = bit_word((in[1 + i / 8] & (0x80u >> (i % 8))) != 0);
  }
  consumed = bytes;
  return Status::kOk;
}

}  // namespace lark
