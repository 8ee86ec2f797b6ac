// Fuzz entry points: the decoder driven frame by frame from a structured input,
// the encoder in lock-step with a decoder, and the serial-format parsers checked
// against small models of their documented behaviour.
#include "fuzz_targets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string_view>

#include "bitstream/serial_format.h"
#include "fixed_point/kernels.h"
#include "fixed_point/kernels_pitch.h"
#include "lpc/lsp.h"
#include "lark/codec.h"
#include "lark/lark.h"
#include "lark/serial.h"

namespace lark::fuzz {
namespace {

// --- Input reading ------------------------------------------------------------------

// Reads an input front to back; past its end every read gives 0, so any prefix of
// an input is itself a complete input.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(data == nullptr ? 0 : std::min(size, kMaxInputBytes)) {}

  [[nodiscard]] bool done() const { return pos_ >= size_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : std::uint8_t{0}; }
  Word word() {
    const unsigned hi = byte();
    const unsigned lo = byte();
    return static_cast<Word>(static_cast<std::uint16_t>((hi << 8) | lo));
  }
  // n clean bit words, eight per byte, most significant bit first.
  void bits(Word* out, int n) {
    unsigned b = 0;
    for (int i = 0; i < n; ++i) {
      if (i % 8 == 0) b = byte();
      out[i] = ((b >> (7 - i % 8)) & 1u) != 0 ? BIT_ONE : BIT_ZERO;
    }
  }
  // One bit word that is mostly clean: 0x0000 or any word now and then.
  Word odd_bit_word() {
    const std::uint8_t b = byte();
    if (b < 0xF0) return (b & 1u) != 0 ? BIT_ONE : BIT_ZERO;
    if (b == 0xF0) return 0;
    return word();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// --- Small helpers ------------------------------------------------------------------

std::string name(Status s) { return std::string(to_string(s)); }

std::string at_frame(int frame, std::string_view what) {
  return "frame " + std::to_string(frame) + ": " + std::string(what);
}

constexpr std::array<Word, 4> kSerialSizes{0, 16, 80, 118};

bool is_clean_bit(Word w) { return w == BIT_ZERO || w == BIT_ONE; }

// Bit i of a transport frame's payload (the bytes after its type byte).
bool transport_bit(const std::uint8_t* frame, int i) {
  return ((frame[1 + i / 8] >> (7 - i % 8)) & 1) != 0;
}

// Holds words at the very end of a heap block, so that reading one word past
// what was handed over lands in a redzone under AddressSanitizer.
template <typename T, int Capacity>
class TightBuffer {
 public:
  TightBuffer() : block_(std::make_unique<T[]>(Capacity)) {}
  T* place(const T* src, int n) {
    T* p = block_.get() + (Capacity - n);
    std::copy(src, src + n, p);
    return p;
  }
  T* tail(int n) { return block_.get() + (Capacity - n); }

 private:
  std::unique_ptr<T[]> block_;
};

// Frame type and kind a record of this size carries when it is not erased.
int frame_type_of_size(Word size) {
  switch (size) {
    case 0: return 0;
    case 16: return 1;
    case 80: return 3;
    default: return 4;
  }
}

// The rate a record of this size reports when it is not erased.
std::optional<Rate> rate_of_size(Word size) {
  if (size == kSerialSize8k) return Rate::k8000;
  if (size == kSerialSize11k8) return Rate::k11800;
  return std::nullopt;
}

FrameKind kind_of_size(Word size) {
  switch (size) {
    case 0: return FrameKind::kUntransmitted;
    case 16: return FrameKind::kSid;
    default: return FrameKind::kSpeech;
  }
}

std::span<const LayoutField> layout_of_size(Word size, bool backward) {
  return layout_of(static_cast<FrameType>(frame_type_of_size(size)),
                   backward ? LpMode::kBackward : LpMode::kForward);
}

// --- Decoder ------------------------------------------------------------------------

enum DecoderFrameKind {
  kLost = 0,
  kEmptyGoodSync,
  kEmptyBadSync,
  kSidRecord,
  kSpeech8kRecord,
  kForwardRecord,
  kBackwardRecord,
  kRawRecord,
};

constexpr std::array<int, 8> kDecoderRepeats{1, 1, 1, 1, 2, 4, 16, 48};
constexpr int kRecordBlock = 128;

// One decoder call: a lost frame, or `count` words handed to decode().
struct DecoderCall {
  bool lost = false;
  std::array<Word, kRecordBlock> words{};
  int count = 0;
};

// Corrupts bit words of a record: one 0x0000 word, a mode-bit mismatch (or one
// odd word where there is no mode), or several odd words.
void corrupt(Reader& in, int how, DecoderCall& call) {
  const int nbits = std::min(call.count - kSerialHeaderWords, kRecordBlock - kSerialHeaderWords);
  if (how == 0 || nbits <= 0) return;
  auto position = [&] { return kSerialHeaderWords + in.byte() % nbits; };
  switch (how) {
    case 1: call.words[static_cast<std::size_t>(position())] = 0; break;
    case 2:
      if (call.words[1] == kSerialSize11k8 && nbits >= 2) {
        call.words[3] = call.words[3] == BIT_ZERO ? BIT_ONE : BIT_ZERO;
      } else {
        call.words[static_cast<std::size_t>(position())] = in.word();
      }
      break;
    default: {
      const int n = 1 + in.byte() % 8;
      for (int i = 0; i < n; ++i) {
        const int p = position();
        call.words[static_cast<std::size_t>(p)] = in.word();
      }
      break;
    }
  }
}

// A record header with arbitrary sync and size words, and a word count that may
// fall short of the record, pass it or not even cover the header.
void raw_record(Reader& in, DecoderCall& call) {
  const std::uint8_t s = in.byte();
  Word size = kSerialSizes[s & 3u];
  if ((s & 4u) != 0) size = in.word();
  call.words[0] = (s & 8u) != 0 ? in.word() : SYNC_WORD;
  call.words[1] = size;
  const int carried = std::clamp<int>(size, 0, kMaxSerialBits);
  in.bits(call.words.data() + kSerialHeaderWords, carried);
  call.count = kSerialHeaderWords + carried;
  switch ((s >> 4) & 3u) {
    case 1: call.count = std::max(0, call.count - 1 - in.byte() % 8); break;
    case 2: {
      const int extra = std::min(1 + in.byte() % 6, kRecordBlock - call.count);
      for (int i = 0; i < extra; ++i) call.words[static_cast<std::size_t>(call.count + i)] = in.word();
      call.count += extra;
      break;
    }
    case 3: call.count = in.byte() % 3; break;
    default: break;
  }
}

DecoderCall build_decoder_call(Reader& in, std::uint8_t control) {
  DecoderCall call;
  Word* w = call.words.data();
  auto header = [&](Word sync, Word size) {
    w[0] = sync;
    w[1] = size;
    call.count = kSerialHeaderWords + size;
  };
  switch (control & 7u) {
    case kLost: call.lost = true; return call;
    case kEmptyGoodSync: header(SYNC_WORD, 0); return call;
    case kEmptyBadSync: {
      Word sync = in.word();
      if (sync == SYNC_WORD) sync = static_cast<Word>(sync ^ 1);
      header(sync, 0);
      return call;
    }
    case kSidRecord:
      header(SYNC_WORD, kSerialSizeSid);
      in.bits(w + 2, kSerialSizeSid);
      break;
    case kSpeech8kRecord:
      header(SYNC_WORD, kSerialSize8k);
      in.bits(w + 2, kSerialSize8k);
      break;
    case kForwardRecord:
    case kBackwardRecord: {
      header(SYNC_WORD, kSerialSize11k8);
      const Word mode = (control & 7u) == static_cast<unsigned>(kBackwardRecord) ? BIT_ONE : BIT_ZERO;
      w[2] = mode;
      w[3] = mode;
      in.bits(w + 2 + kLpModeBits, kSerialSize11k8 - kLpModeBits);
      break;
    }
    default: raw_record(in, call); break;
  }
  corrupt(in, (control >> 3) & 3, call);
  return call;
}

// What decode_record() must return for these words, when the record is
// rejected: the header checks first, then the length. kOk: the record is well
// formed.
Status expected_rejection(const DecoderCall& call) {
  if (call.count < kSerialHeaderWords) return Status::kTruncatedRecord;
  const Word sync = call.words[0];
  const Word size = call.words[1];
  if (size != 0 && sync != SYNC_WORD) return Status::kBadSyncWord;
  if (size != 0 && size != 16 && size != 80 && size != 118) return Status::kBadSerialSize;
  if (call.count < kSerialHeaderWords + size) return Status::kTruncatedRecord;
  return Status::kOk;
}

// Whether a well-formed record counts as a lost frame: a size-0 record with a
// wrong sync word, a 0x0000 bit word, or the two mode bits of an 11.8 kbit/s
// record disagreeing.
bool expected_erased(const DecoderCall& call) {
  const Word size = call.words[1];
  if (size == 0) return call.words[0] != SYNC_WORD;
  const auto* bits = call.words.data() + kSerialHeaderWords;
  if (size == kSerialSize11k8 && ((bits[0] != BIT_ZERO) != (bits[1] != BIT_ZERO))) return true;
  return std::find(bits, bits + size, Word{0}) != bits + size;
}

struct DecoderOutcome {
  DecodeResult result;
  std::array<std::int16_t, kFrameSamples> pcm{};
  DecodeDiagnostics diagnostics;
};

bool same_outcome(const DecoderOutcome& a, const DecoderOutcome& b) {
  const DecodeDiagnostics& x = a.diagnostics;
  const DecodeDiagnostics& y = b.diagnostics;
  return a.result.status == b.result.status && a.result.kind == b.result.kind && a.result.rate == b.result.rate &&
         a.result.parity_error == b.result.parity_error && a.pcm == b.pcm && x.synthesis == y.synthesis &&
         x.lsp_warning_low == y.lsp_warning_low && x.lsp_warning_high == y.lsp_warning_high &&
         x.fault_num == y.fault_num && x.fault_den == y.fault_den;
}

// Buffers at the end of heap blocks: the record exactly as long as handed over,
// the output exactly one frame long.
struct DecoderBuffers {
  TightBuffer<Word, kRecordBlock> record;
  TightBuffer<std::int16_t, kFrameSamples> pcm;
};

// A value no decoded frame holds in all 80 samples: the output stage removes DC.
constexpr std::int16_t kPcmSentinel = 0x5A5A;

DecoderOutcome decode_call(Decoder& decoder, const DecoderCall& call, DecoderBuffers& buffers) {
  DecoderOutcome out;
  std::int16_t* pcm = buffers.pcm.tail(kFrameSamples);
  std::fill_n(pcm, kFrameSamples, kPcmSentinel);
  const std::span<std::int16_t> pcm_span(pcm, kFrameSamples);
  if (call.lost) {
    out.result = decoder.decode_lost(pcm_span, &out.diagnostics);
  } else {
    const Word* record = buffers.record.place(call.words.data(), call.count);
    out.result = decode_record(decoder, std::span(record, static_cast<std::size_t>(call.count)), pcm_span,
                               &out.diagnostics);
  }
  std::copy_n(pcm, kFrameSamples, out.pcm.begin());
  return out;
}

// The documented outcome of one decoder call.
std::string check_decoder_outcome(const DecoderCall& call, const DecoderOutcome& out) {
  const Status rejection = call.lost ? Status::kOk : expected_rejection(call);
  const Status status = out.result.status;
  if (rejection != Status::kOk) {
    if (status != rejection) return "rejected record: want " + name(rejection) + ", got " + name(status);
    return {};
  }
  if (status != Status::kOk && status != Status::kUnsupported) {
    return "well-formed input gave " + name(status) + " (fault " + std::to_string(out.diagnostics.fault_num) +
           "/" + std::to_string(out.diagnostics.fault_den) + ")";
  }
  if (status != Status::kOk) return {};
  if (std::all_of(out.pcm.begin(), out.pcm.end(), [](std::int16_t v) { return v == kPcmSentinel; })) {
    return "kOk but no output written";
  }
  const bool erased = call.lost || expected_erased(call);
  const bool concealed = out.result.kind == FrameKind::kConcealed;
  if (concealed != erased) return erased ? "lost frame not reported concealed" : "clean frame reported concealed";
  if (erased) return {};
  const Word size = call.words[1];
  if (out.result.kind != kind_of_size(size) || out.result.rate != rate_of_size(size)) {
    return "size " + std::to_string(size) + " reported as another kind of frame";
  }
  return {};
}

// A rejected record must leave the decoder as it was: both continue alike.
std::string check_untouched(const Decoder& before, const Decoder& after, DecoderBuffers& buffers) {
  Decoder a = before;
  Decoder b = after;
  DecoderCall lost;
  lost.lost = true;
  if (!same_outcome(decode_call(a, lost, buffers), decode_call(b, lost, buffers))) {
    return "a rejected record changed the decoder's state";
  }
  return {};
}

// --- Encoder ------------------------------------------------------------------------

constexpr std::array<int, 4> kEncoderRepeats{1, 1, 4, 16};

enum SignalKind {
  kRawPcm = 0,
  kFullScalePositive,
  kFullScaleNegative,
  kAlternatingExtremes,
  kDc,
  kSilence,
  kSquare,
  kNoise,
};

struct Signal {
  int kind = kSilence;
  int level = 0;       // DC level, square-wave amplitude
  int half_period = 1;
  int shift = 0;       // noise attenuation
  std::uint32_t seed = 0;
};

Signal read_signal(Reader& in, int kind) {
  Signal s;
  s.kind = kind;
  switch (kind) {
    case kDc: s.level = in.word(); break;
    case kSquare:
      s.level = in.word();
      s.half_period = 1 + in.byte() % 80;
      break;
    case kNoise:
      s.seed = static_cast<std::uint32_t>(static_cast<std::uint16_t>(in.word())) * 2654435761u;
      s.shift = in.byte() % 16;
      break;
    default: break;
  }
  return s;
}

std::int16_t clamp16(int v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// One frame of the signal; t counts samples since the start of the input.
void fill_signal(Reader& in, Signal& s, std::uint64_t& t, std::int16_t* pcm) {
  for (int i = 0; i < kFrameSamples; ++i, ++t) {
    int v = 0;
    switch (s.kind) {
      case kRawPcm: v = in.word(); break;
      case kFullScalePositive: v = 32767; break;
      case kFullScaleNegative: v = -32768; break;
      case kAlternatingExtremes: v = (t & 1u) != 0 ? -32768 : 32767; break;
      case kDc: v = s.level; break;
      case kSquare: v = ((t / static_cast<unsigned>(s.half_period)) & 1u) != 0 ? -s.level : s.level; break;
      case kNoise:
        s.seed = s.seed * 1664525u + 1013904223u;
        v = (static_cast<int>(s.seed >> 16) - 32768) >> s.shift;
        break;
      default: v = 0; break;
    }
    pcm[i] = clamp16(v);
  }
}

int next_frame_index(int index) { return index == 32767 ? 256 : index + 1; }

// A call the encoder must turn down without changing its state (a state that
// moved on shows as a skipped frame index on the next frame) or its output.
std::string check_rejected_encode(Reader& in, Encoder& encoder, const std::int16_t* pcm, std::uint8_t* payload) {
  const std::uint8_t r = in.byte();
  const int variant = (r >> 2) & 3;
  Status want = Status::kInvalidArgument;
  const std::span<const std::int16_t> frame(pcm, kFrameSamples);
  std::span<std::uint8_t> out(payload, kMaxPayloadBytes);
  std::fill(out.begin(), out.end(), std::uint8_t{0xA5});
  EncodeResult got;
  switch (r & 3u) {
    case 0: {
      constexpr std::array<int, 4> kBadRates{0, 1, 2, -8000};
      want = Status::kBadRate;
      got = encoder.encode(frame, static_cast<Rate>(kBadRates[static_cast<std::size_t>(variant)]), out);
      break;
    }
    case 1: {
      constexpr std::array<std::size_t, 4> kBadLengths{0, 79, 1, 40};
      got = encoder.encode(frame.first(kBadLengths[static_cast<std::size_t>(variant)]), Rate::k8000, out);
      break;
    }
    case 2: {
      want = Status::kBufferTooSmall;
      const Rate rate = variant % 2 == 0 ? Rate::k8000 : Rate::k11800;
      got = encoder.encode(frame, rate, out.first(max_payload_bytes(rate) - 1 - static_cast<std::size_t>(variant / 2)));
      break;
    }
    default:
      got = encoder.encode(std::span(pcm, kFrameSamples + 1 + static_cast<std::size_t>(variant)).first(
                               variant % 2 == 0 ? 81 : 160),
                           Rate::k8000, out);
      break;
  }
  if (got.status != want) return "rejected call: want " + name(want) + ", got " + name(got.status);
  if (got.bytes != 0) return "rejected call reported bytes";
  if (!std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xA5; })) return "rejected call wrote";
  return {};
}

// The payload of a kOk encode: its length for the rate and DTX setting, the
// result, and its serial record: clean bits and the transport form round trip.
std::string check_encoder_payload(std::span<const std::uint8_t> payload, const EncodeResult& result, Rate rate,
                                  bool dtx) {
  const std::size_t speech_bytes = max_payload_bytes(rate);
  if (payload.size() != speech_bytes && !(dtx && (payload.size() == 0 || payload.size() == 2))) {
    return "payload of " + std::to_string(payload.size()) + " bytes for this rate";
  }
  std::array<std::int16_t, kMaxRecordWords> words{};
  const PayloadRecord converted = payload_to_record(payload, words);
  if (!converted.ok()) return "payload_to_record refused the encoder's payload: " + name(converted.status);
  const std::int16_t* record = words.data();
  const Word size = record[1];
  if (record[0] != SYNC_WORD) return "record without the sync word";
  if (converted.words != static_cast<std::size_t>(kSerialHeaderWords + size)) return "record length disagrees";
  if (result.kind != kind_of_size(size) || (result.kind == FrameKind::kSpeech && rate_of_size(size) != result.rate)) {
    return "result names another frame than the payload";
  }
  if (!std::all_of(record + 2, record + 2 + size, is_clean_bit)) return "record with a bit word that is no bit";

  SerialFrame frame;
  std::copy(record, record + kSerialHeaderWords + size, frame.words.begin());
  std::array<std::uint8_t, kMaxTransportBytes> bytes{};
  int written = 0;
  if (pack_transport(frame, bytes, written) != Status::kOk) return "encoder record has no transport form";
  SerialFrame back;
  int consumed = 0;
  if (unpack_transport(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(written)), back,
                       consumed) != Status::kOk ||
      consumed != written ||
      !std::equal(record, record + kSerialHeaderWords + size, back.words.begin())) {
    return "transport form does not round-trip";
  }
  return {};
}

// --- Parsers ------------------------------------------------------------------------

constexpr Word kWordSentinel = 0x3C3C;
// Words check_pack_frame_bits reads after its type byte: the LP mode and one per
// field of the largest layout.
constexpr int kFuzzParamWords = 1 + static_cast<int>(kForwardLayout.size());

// unpack_frame_bits on an arbitrary size word and a span of mostly clean bit words
// of any length, against a model; then pack_frame_bits must rebuild the record in
// its clean form.
std::string check_unpack_frame_bits(Reader& in) {
  const std::uint8_t s = in.byte();
  Word size = kSerialSizes[s & 3u];
  if ((s & 4u) != 0) size = in.word();
  const int wanted = std::clamp<int>(size, 0, kMaxSerialBits);
  int length = wanted;
  if (((s >> 3) & 3u) == 1) length = std::max(0, wanted - 1 - in.byte() % 8);
  if (((s >> 3) & 3u) == 2) length = wanted + in.byte() % 8;
  std::vector<Word> bits(static_cast<std::size_t>(length));
  for (Word& w : bits) w = in.odd_bit_word();
  const std::vector<Word> original = bits;

  UnpackedFrame unpacked;
  unpacked.params.sid.energy_index = kWordSentinel;
  const Status st = unpack_frame_bits(size, std::span<const Word>(bits), unpacked);
  const FrameParams& params = unpacked.params;
  Status want = Status::kOk;
  if (!is_serial_size(size)) {
    want = Status::kBadSerialSize;
  } else if (length < size) {
    want = Status::kTruncatedRecord;
  }
  if (st != want) return "unpack_frame_bits: want " + name(want) + ", got " + name(st);
  if (st != Status::kOk) {
    if (bits != original || params.sid.energy_index != kWordSentinel) {
      return "unpack_frame_bits: a rejected call wrote";
    }
    return {};
  }
  if (bits != original) return "unpack_frame_bits changed its input";

  // Model: a mode mismatch zeroes every parameter; a 0x0000 bit word or a
  // mismatch damages the frame; only BIT_ONE reads as 1.
  std::vector<Word> model = original;
  bool backward = false;
  bool mismatch = false;
  int first_bit = 0;
  if (size == kSerialSize11k8) {
    backward = original[0] != BIT_ZERO;
    mismatch = (original[1] != BIT_ZERO) != backward;
    if (mismatch) std::fill(model.begin() + kLpModeBits, model.begin() + kSerialSize11k8, Word{0});
    first_bit = kLpModeBits;
  }
  const bool lost_bit = std::find(original.begin(), original.begin() + size, Word{0}) != original.begin() + size;
  if (unpacked.damaged != (mismatch || lost_bit)) return "unpack_frame_bits: wrong damaged flag";
  if (to_word(params.type) != frame_type_of_size(size)) return "unpack_frame_bits: wrong frame type";
  if (size == kSerialSize11k8 && params.speech.lp_mode != (backward ? LpMode::kBackward : LpMode::kForward)) {
    return "unpack_frame_bits: wrong LP mode";
  }
  FrameParams carried{};  // the unpacked parameters, only in the fields the layout carries
  carried.type = params.type;
  carried.speech.lp_mode = params.speech.lp_mode;
  int bit = first_bit;
  int field = 0;
  for (const LayoutField& f : layout_of_size(size, backward)) {
    int v = 0;
    for (int i = 0; i < f.width; ++i) v = (v << 1) | (model[static_cast<std::size_t>(bit++)] == BIT_ONE ? 1 : 0);
    if (field_value(params, f) != v) return "unpack_frame_bits: field " + std::to_string(field) + " differs";
    field_value(carried, f) = field_value(params, f);
    ++field;
  }
  if (carried != params) {
    return "unpack_frame_bits wrote a word the frame type does not carry";
  }

  // Packing the parameters back gives the clean form of the bits.
  SerialFrame rec;
  if (pack_frame_bits(params, rec) != Status::kOk) return "pack_frame_bits refused unpacked parameters";
  if (rec.size() != size) return "pack_frame_bits: size differs after a round trip";
  for (int i = 0; i < size; ++i) {
    const auto k = static_cast<std::size_t>(i);
    Word clean = model[k] == BIT_ONE ? BIT_ONE : BIT_ZERO;
    if (size == kSerialSize11k8 && i < kLpModeBits) clean = backward ? BIT_ONE : BIT_ZERO;
    if (size == kSerialSizeSid && i == kSerialSizeSid - 1) clean = BIT_ZERO;
    if (rec.bits()[k] != clean) return "unpack/pack round trip differs at bit " + std::to_string(i);
  }
  return {};
}

// The transport form of a record must give back the record.
std::string check_transport_round_trip(const SerialFrame& record) {
  std::array<std::uint8_t, kMaxTransportBytes> bytes{};
  int written = -1;
  const Status packed = pack_transport(record, bytes, written);
  if (packed != Status::kOk) return "pack_transport refused a packed record: " + name(packed);
  if (written != transport_bytes(record.size())) return "pack_transport: wrong length";
  SerialFrame back;
  int consumed = -1;
  const auto view = std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(written));
  if (unpack_transport(view, back, consumed) != Status::kOk || consumed != written) {
    return "unpack_transport refused pack_transport's output";
  }
  if (!std::equal(record.words.begin(), record.words.begin() + record.length(), back.words.begin())) {
    return "transport round trip changed the record";
  }
  return {};
}

// pack_frame_bits on arbitrary parameters, then unpacking and the transport form.
std::string check_pack_frame_bits(Reader& in) {
  const std::uint8_t t = in.byte();
  constexpr std::array<Word, 4> kTypes{0, 1, 3, 4};
  Word type = kTypes[t & 3u];
  if ((t & 4u) != 0) type = in.word();
  FrameParams fp;
  fp.type = static_cast<FrameType>(type);
  fp.speech.lp_mode = static_cast<LpMode>((t & 8u) != 0 ? in.word() : static_cast<Word>((t >> 4) & 1u));
  // One word per field of the largest layout, in layout order; a SID takes the
  // first four.
  std::array<Word, kForwardLayout.size()> words{};
  for (Word& w : words) w = in.word();
  for (std::size_t k = 0; k < words.size(); ++k) field_value(fp, kForwardLayout[k]) = words[k];
  fp.sid = SidParams{{words[0], words[1], words[2]}, words[3]};

  SerialFrame rec;
  rec.words.fill(kWordSentinel);
  const Status st = pack_frame_bits(fp, rec);
  const bool known = type == 0 || type == 1 || type == 3 || type == 4;
  if (st != (known ? Status::kOk : Status::kUnknownFrameType)) return "pack_frame_bits: status " + name(st);
  if (!known) {
    if (std::any_of(rec.words.begin(), rec.words.end(), [](Word w) { return w != kWordSentinel; })) {
      return "pack_frame_bits: a rejected call wrote";
    }
    return {};
  }
  constexpr std::array<Word, 5> kSizeOfType{0, 16, 0, 80, 118};
  const Word size = kSizeOfType[static_cast<std::size_t>(type)];
  if (rec.sync() != SYNC_WORD || rec.size() != size) return "pack_frame_bits: wrong header";
  if (!std::all_of(rec.words.begin() + kSerialHeaderWords + size, rec.words.end(),
                   [](Word w) { return w == kWordSentinel; })) {
    return "pack_frame_bits wrote past the record";
  }
  const bool backward = type == 4 && fp.speech.lp_mode != LpMode::kForward;
  int bit = 0;
  if (type == 4) {
    const Word mode = backward ? BIT_ONE : BIT_ZERO;
    if (rec.bits()[0] != mode || rec.bits()[1] != mode) return "pack_frame_bits: wrong mode bits";
    bit = kLpModeBits;
  }
  int field = 0;
  for (const LayoutField& f : layout_of_size(size, backward)) {
    const auto v = static_cast<unsigned>(static_cast<std::uint16_t>(field_value(fp, f)));
    for (int i = f.width - 1; i >= 0; --i) {
      const Word want = ((v >> i) & 1u) != 0 ? BIT_ONE : BIT_ZERO;
      if (rec.bits()[static_cast<std::size_t>(bit++)] != want) {
        return "pack_frame_bits: field " + std::to_string(field) + " packed wrongly";
      }
    }
    ++field;
  }
  if (size == kSerialSizeSid && rec.bits()[kSerialSizeSid - 1] != BIT_ZERO) return "SID filler bit not BIT_ZERO";

  UnpackedFrame back;
  if (unpack_frame_bits(rec, back) != Status::kOk) return "unpack_frame_bits refused a packed record";
  if (back.damaged) return "a packed record unpacks as damaged";
  if (to_word(back.params.type) != type) return "frame type lost in a round trip";
  if (type == 4 && back.params.speech.lp_mode != (backward ? LpMode::kBackward : LpMode::kForward)) {
    return "LP mode lost in a round trip";
  }
  field = 0;
  for (const LayoutField& f : layout_of_size(size, backward)) {
    const auto mask = static_cast<unsigned>((1 << f.width) - 1);
    const auto v = static_cast<unsigned>(static_cast<std::uint16_t>(field_value(fp, f))) & mask;
    if (field_value(back.params, f) != static_cast<Word>(v)) {
      return "field " + std::to_string(field) + " lost in a round trip";
    }
    ++field;
  }
  return check_transport_round_trip(rec);
}

// unpack_transport on arbitrary bytes against a model; a good frame packs back to
// the same bytes with the padding bits cleared.
std::string check_unpack_transport(Reader& in) {
  const std::uint8_t s = in.byte();
  const int length = (s & 0x1Fu) % 18;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = in.byte();
  if (!bytes.empty() && (s & 0x20u) == 0) {
    constexpr std::array<std::uint8_t, 4> kTypes{0, 1, 3, 4};
    bytes[0] = kTypes[(s >> 6) & 3u];
  }

  SerialFrame rec;
  rec.words.fill(kWordSentinel);
  int consumed = -1;
  const Status st = unpack_transport(bytes, rec, consumed);
  Status want = Status::kOk;
  Word size = 0;
  if (bytes.empty()) {
    want = Status::kTruncatedRecord;
  } else {
    switch (bytes[0]) {
      case 0: size = 0; break;
      case 1: size = 16; break;
      case 3: size = 80; break;
      case 4: size = 118; break;
      default: want = Status::kUnknownFrameType; break;
    }
    if (want == Status::kOk && length < 1 + (size + 7) / 8) want = Status::kTruncatedRecord;
  }
  if (st != want) return "unpack_transport: want " + name(want) + ", got " + name(st);
  if (st != Status::kOk) {
    if (consumed != 0 || std::any_of(rec.words.begin(), rec.words.end(), [](Word w) { return w != kWordSentinel; })) {
      return "unpack_transport: a rejected call wrote";
    }
    return {};
  }
  const int need = 1 + (size + 7) / 8;
  if (consumed != need) return "unpack_transport: consumed " + std::to_string(consumed);
  if (rec.sync() != SYNC_WORD || rec.size() != size) return "unpack_transport: wrong header";
  for (int i = 0; i < size; ++i) {
    const bool one = transport_bit(bytes.data(), i);
    if (rec.bits()[static_cast<std::size_t>(i)] != (one ? BIT_ONE : BIT_ZERO)) return "unpack_transport: bit differs";
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(need));
  int written = -1;
  if (pack_transport(rec, out, written) != Status::kOk || written != need) return "pack_transport refused";
  for (int k = 0; k < need; ++k) {
    std::uint8_t want_byte = bytes[static_cast<std::size_t>(k)];
    if (k > 0) {
      const int live = std::min(8, size - 8 * (k - 1));
      want_byte = static_cast<std::uint8_t>(want_byte & (0xFFu << (8 - live)));
    }
    if (out[static_cast<std::size_t>(k)] != want_byte) return "transport bytes differ after a round trip";
  }
  return {};
}

// pack_transport on an arbitrary record and output length against a model.
std::string check_pack_transport(Reader& in) {
  const std::uint8_t s = in.byte();
  SerialFrame rec;
  rec.words[0] = (s & 1u) != 0 ? in.word() : SYNC_WORD;
  rec.words[1] = (s & 8u) != 0 ? in.word() : kSerialSizes[(s >> 1) & 3u];
  const Word size = rec.size();
  for (int i = 0; i < std::clamp<int>(size, 0, kMaxSerialBits); ++i) rec.bits()[static_cast<std::size_t>(i)] = in.odd_bit_word();
  const int capacity = (s & 0x30u) != 0 ? in.byte() % 17 : kMaxTransportBytes;
  constexpr std::uint8_t kByteSentinel = 0xA5;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity), kByteSentinel);

  int written = -1;
  const Status st = pack_transport(rec, out, written);
  Status want = Status::kOk;
  if (rec.sync() != SYNC_WORD) {
    want = Status::kBadSyncWord;
  } else if (!is_serial_size(size)) {
    want = Status::kBadSerialSize;
  } else if (!std::all_of(rec.bits().begin(), rec.bits().begin() + size, is_clean_bit)) {
    want = Status::kInvalidArgument;
  } else if (capacity < 1 + (size + 7) / 8) {
    want = Status::kBufferTooSmall;
  }
  if (st != want) return "pack_transport: want " + name(want) + ", got " + name(st);
  const int need = st == Status::kOk ? 1 + (size + 7) / 8 : 0;
  if (written != need) return "pack_transport: written " + std::to_string(written);
  if (!std::all_of(out.begin() + need, out.end(), [](std::uint8_t b) { return b == kByteSentinel; })) {
    return "pack_transport wrote past its frame";
  }
  if (st != Status::kOk) return {};
  if (out[0] != frame_type_of_size(size)) return "pack_transport: wrong type byte";
  for (int i = 0; i < 8 * (need - 1); ++i) {
    const bool one = transport_bit(out.data(), i);
    const bool want_one = i < size && rec.bits()[static_cast<std::size_t>(i)] == BIT_ONE;
    if (one != want_one) return "pack_transport: bit " + std::to_string(i) + " differs";
  }
  return check_transport_round_trip(rec);
}

// The payload decoder, C and C++, on any bytes of any length, NULL included,
// after a few frames that put the decoder in some state. Valid lengths decode
// (the same in both, padding bits ignored, the reported kind as the length
// says unless the two LP-mode bits differ); any other length, and NULL with a
// length, is rejected with the decoder's bytes and the output untouched. A
// valid payload survives the trip through a serial record.
std::string check_payload_decoder(Reader& in) {
  constexpr int kBlock = 48;
  struct CDecoder {
    CDecoder() : memory(std::make_unique<unsigned char[]>(lark_decoder_get_size())) {
      (void)lark_decoder_init(state());
    }
    LarkDecoder* state() { return reinterpret_cast<LarkDecoder*>(memory.get()); }
    std::unique_ptr<unsigned char[]> memory;
  } c;
  Decoder cpp;
  TightBuffer<std::uint8_t, kBlock> payload_block;
  TightBuffer<std::int16_t, kFrameSamples> pcm_block;
  std::int16_t* pcm = pcm_block.tail(kFrameSamples);
  std::array<std::int16_t, kFrameSamples> cpp_pcm{};

  const std::uint8_t s = in.byte();
  for (int k = 0; k < (s & 3); ++k) {  // a few good frames first
    constexpr std::array<int, 4> kLengths{0, 2, 10, 15};
    const int len = kLengths[in.byte() & 3u];
    std::array<std::uint8_t, kMaxPayloadBytes> bytes{};
    for (int i = 0; i < len; ++i) bytes[static_cast<std::size_t>(i)] = in.byte();
    if (lark_decode(c.state(), bytes.data(), len, pcm) != kFrameSamples) return "lark_decode refused a valid payload";
    if (!cpp.decode(std::span(bytes).first(static_cast<std::size_t>(len)), cpp_pcm).ok()) {
      return "Decoder::decode refused a valid payload";
    }
  }

  int len = in.byte() % kBlock;
  const std::uint8_t how = in.byte();
  if ((how & 0xC0u) == 0xC0u) {
    constexpr std::array<int, 4> kWild{-1, INT_MIN, INT_MAX, 1 << 20};
    len = kWild[how & 3u];
  }
  const bool null = (how & 0x30u) == 0x30u;
  const int carried = std::clamp(len, 0, kBlock);
  std::array<std::uint8_t, kBlock> bytes{};
  for (int i = 0; i < carried; ++i) bytes[static_cast<std::size_t>(i)] = in.byte();
  const std::uint8_t* frame = null ? nullptr : payload_block.place(bytes.data(), carried);

  const std::vector<unsigned char> before(c.memory.get(), c.memory.get() + lark_decoder_get_size());
  std::fill_n(pcm, kFrameSamples, kPcmSentinel);
  const int got = lark_decode(c.state(), frame, len, pcm);
  const bool valid_length = len == 0 || len == 2 || len == 10 || len == 15;
  int want = kFrameSamples;
  if (null && len != 0) {
    want = LARK_ERR_BAD_ARG;
  } else if (!null && !valid_length) {
    want = LARK_ERR_BAD_PAYLOAD_LENGTH;
  }
  if (got != want) return "lark_decode(len " + std::to_string(len) + "): want " + std::to_string(want) + ", got " + std::to_string(got);
  if (got < 0) {
    if (std::memcmp(before.data(), c.memory.get(), before.size()) != 0) return "a rejected payload changed the decoder";
    if (!std::all_of(pcm, pcm + kFrameSamples, [](std::int16_t v) { return v == kPcmSentinel; })) {
      return "a rejected payload wrote output";
    }
    if (!null && len == carried &&
        cpp.decode(std::span(bytes).first(static_cast<std::size_t>(carried)), cpp_pcm).status !=
            Status::kBadPayloadLength) {
      return "Decoder::decode accepted a bad length";
    }
    return {};
  }

  const std::span<const std::uint8_t> payload(bytes.data(), static_cast<std::size_t>(carried));
  const DecodeResult r = null ? cpp.decode_lost(cpp_pcm) : cpp.decode(payload, cpp_pcm);
  if (!r.ok()) return "Decoder::decode refused what lark_decode took: " + name(r.status);
  if (!std::equal(cpp_pcm.begin(), cpp_pcm.end(), pcm)) return "C and C++ decoders differ";
  LarkFrameInfo info{};
  (void)lark_decoder_get_last_frame_info(c.state(), &info);
  const bool mode_mismatch = len == 15 && !null && ((bytes[0] >> 7) & 1) != ((bytes[0] >> 6) & 1);
  const int want_kind = null || mode_mismatch ? LARK_FRAME_CONCEALED : lark_payload_kind(len);
  if (info.kind != want_kind) return "frame info kind " + std::to_string(info.kind) + " for length " + std::to_string(len);
  if (info.bytes != (null ? 0 : len)) return "frame info bytes";
  if (null) return {};

  // Padding bits change nothing; the serial record carries the same payload.
  if (len == 15) {
    CDecoder fresh;
    CDecoder padded;
    std::array<std::uint8_t, kBlock> flipped = bytes;
    flipped[14] ^= 0x03;
    std::int16_t a[kFrameSamples];
    std::int16_t b[kFrameSamples];
    if (lark_decode(fresh.state(), bytes.data(), len, a) != kFrameSamples ||
        lark_decode(padded.state(), flipped.data(), len, b) != kFrameSamples || !std::equal(a, a + kFrameSamples, b)) {
      return "padding bits changed the decoded speech";
    }
  }
  std::array<std::int16_t, kMaxRecordWords> record{};
  const PayloadRecord to = payload_to_record(payload, record);
  std::array<std::uint8_t, kMaxPayloadBytes> back{};
  const RecordPayload from = record_to_payload(record, back);
  if (!to.ok() || !from.ok() || from.words != to.words) return "payload -> record -> payload failed";
  if (from.lost != mode_mismatch) return "the record of a payload is lost exactly when its mode bits differ";
  if (!from.lost) {
    std::array<std::uint8_t, kMaxPayloadBytes> clean{};
    std::copy(payload.begin(), payload.end(), clean.begin());
    if (len == 15) clean[14] &= 0xFC;  // padding
    if (len == 2) clean[1] &= 0xFE;    // the SID's filler bit
    if (from.bytes != payload.size() || !std::equal(clean.begin(), clean.begin() + len, back.begin())) {
      return "payload -> record -> payload changed the bits";
    }
  }
  return {};
}

std::string check_record_header_model(Reader& in) {
  const Word sync = in.byte() < 0x80 ? SYNC_WORD : in.word();
  const std::uint8_t s = in.byte();
  const Word size = s < 0xC0 ? kSerialSizes[s & 3u] : in.word();
  Status want = Status::kOk;
  if (size != 0 && sync != SYNC_WORD) {
    want = Status::kBadSyncWord;
  } else if (!is_serial_size(size)) {
    want = Status::kBadSerialSize;
  }
  const Status st = check_record_header(sync, size);
  if (st != want) return "check_record_header: want " + name(want) + ", got " + name(st);
  return {};
}

// Bytes of bit words, eight to a byte.
void append_bits(std::vector<std::uint8_t>& out, const std::int16_t* bits, int n) {
  for (int i = 0; i < n; i += 8) {
    unsigned b = 0;
    for (int j = 0; j < 8; ++j) b = (b << 1) | (i + j < n && bits[i + j] == BIT_ONE ? 1u : 0u);
    out.push_back(static_cast<std::uint8_t>(b));
  }
}

}  // namespace

namespace {

// Frames the entry points have driven in this process.
std::uint64_t frames_driven = 0;

// --- Steps shared by the stream and the frame targets ------------------------------

// One decoder call and its documented outcome; a rejected record must leave the
// decoder as it was.
std::string decode_and_check(Decoder& decoder, const DecoderCall& call, DecoderBuffers& buffers,
                             DecoderOutcome& out) {
  ++frames_driven;
  const bool rejected = !call.lost && expected_rejection(call) != Status::kOk;
  std::optional<Decoder> before;
  if (rejected) before.emplace(decoder);
  out = decode_call(decoder, call, buffers);
  if (std::string f = check_decoder_outcome(call, out); !f.empty()) return f;
  if (rejected) return check_untouched(*before, decoder, buffers);
  return {};
}

// An encoder and a decoder fed with its records, checked in lock-step.
struct EncoderRun {
  explicit EncoderRun(bool dtx) : encoder(dtx) {}
  Encoder encoder;
  Decoder decoder;
  // False once the decoder has skipped a frame the encoder coded, or the
  // synthesis has overflowed; a restart puts the two in step again.
  bool in_step = true;
  std::uint64_t t = 0;  // samples since the start, for the generated signals
  int frame_index = 0;  // the encoder's counter of the last frame coded
};

// Buffers at the end of heap blocks, as long as what is handed over.
struct EncoderBuffers {
  TightBuffer<std::int16_t, kFrameSamples> pcm;
  TightBuffer<std::uint8_t, kMaxPayloadBytes> payload;
  TightBuffer<std::int16_t, kFrameSamples> out;
};

// Encodes pcm[0..79] at rate and decodes the payload: the payload, its record,
// the result and (while in step) the decoder's synthesis must be what the
// encoder promises.
std::string encode_and_check(EncoderRun& run, const std::int16_t* pcm, Rate rate, EncoderBuffers& buffers) {
  ++frames_driven;
  Encoder& encoder = run.encoder;
  std::int16_t* out = buffers.out.tail(kFrameSamples);
  // The payload buffer ends where the rate's longest payload does.
  const std::span<std::uint8_t> payload(buffers.payload.tail(static_cast<int>(max_payload_bytes(rate))),
                                        max_payload_bytes(rate));
  EncodeDiagnostics ed;
  const EncodeResult er = encoder.encode(std::span(pcm, kFrameSamples), rate, payload, &ed);
  const Status st = er.status;
  if (st == Status::kUnsupported && (rate == Rate::k11800 || encoder.dtx())) return {};
  if (st != Status::kOk) {
    return "encode gave " + name(st) + " (fault " + std::to_string(ed.fault_num) + "/" +
           std::to_string(ed.fault_den) + ")";
  }
  if (ed.frame_index != next_frame_index(run.frame_index)) return "frame index skipped";
  run.frame_index = ed.frame_index;
  const auto sent = payload.first(er.bytes);
  if (std::string f = check_encoder_payload(sent, er, rate, encoder.dtx()); !f.empty()) return f;

  DecodeDiagnostics dd;
  const DecodeResult dr = run.decoder.decode(sent, std::span(out, kFrameSamples), &dd);
  const Status ds = dr.status;
  if (ds == Status::kUnsupported) {
    run.in_step = false;
    return {};
  }
  if (ds != Status::kOk) return "decoding the encoder's payload gave " + name(ds);
  if (dr.kind != er.kind || (er.kind == FrameKind::kSpeech && dr.rate != er.rate)) {
    return "decoder saw another frame type than the encoder sent";
  }
  if (!run.in_step) return {};
  const std::int16_t* local = ed.synthesis.data();
  const std::int16_t* remote = dd.synthesis.data();
  // The decoder rescues a synthesis that overflows (it scales its excitation
  // down and synthesizes again); the encoder by design does not. From the
  // first frame whose local synthesis reaches full scale the two may part.
  if (std::any_of(local, local + kFrameSamples, [](std::int16_t v) { return v == 32767 || v == -32768; })) {
    run.in_step = false;
    return {};
  }
  const auto [a, b] = std::mismatch(local, local + kFrameSamples, remote);
  if (a != local + kFrameSamples) {
    return "encoder and decoder synthesis differ at sample " + std::to_string(a - local) + ": " +
           std::to_string(*a) + " vs " + std::to_string(*b);
  }
  return {};
}

// One control byte of an encoder input and the frames it asks for (its repeat
// count times repeat_scale), while frame < max_frames.
std::string encoder_step(EncoderRun& run, Reader& in, EncoderBuffers& buffers, int& frame, int max_frames,
                         int repeat_scale) {
  const std::uint8_t control = in.byte();
  if ((control & 0x80u) != 0) {
    run.encoder = Encoder(!run.encoder.dtx());
    run.decoder.reset();
    run.in_step = true;
    run.frame_index = 0;
  }
  std::int16_t* pcm = buffers.pcm.tail(kFrameSamples);
  const int call = control & 3;
  Signal signal = read_signal(in, (control >> 2) & 7);
  if (call == 3) {
    fill_signal(in, signal, run.t, pcm);
    if (std::string f = check_rejected_encode(in, run.encoder, pcm, buffers.payload.tail(kMaxPayloadBytes));
        !f.empty()) {
      return at_frame(frame, f);
    }
    return {};
  }
  const Rate rate = call == 2 ? Rate::k11800 : Rate::k8000;
  const int repeats = kEncoderRepeats[(control >> 5) & 3u] * repeat_scale;
  for (int r = 0; r < repeats && frame < max_frames; ++r, ++frame) {
    fill_signal(in, signal, run.t, pcm);
    if (std::string f = encode_and_check(run, pcm, rate, buffers); !f.empty()) return at_frame(frame, f);
  }
  return {};
}

// --- Snapshots: deep states for the frame targets ------------------------------------

// An encoder and its decoder part-way through a scripted signal.
struct Snapshot {
  EncoderRun run;
  int frame;
};

constexpr std::array<int, 5> kSnapshotFrames{2, 40, 140, 300, 540};

// The scripted signal: 20-frame segments of quiet background noise, a voiced-like
// square wave, loud noise and a steady high tone, so that the voice-activity and
// tonal detectors see speech, pauses and tones before and after their long
// horizons (frames 128 and 500).
class Script {
 public:
  Signal& at(int frame) {
    constexpr std::array<int, 8> kPattern{0, 0, 1, 2, 0, 3, 0, 1};
    switch (kPattern[static_cast<std::size_t>(frame / 20 % 8)]) {
      case 1: return voiced_;
      case 2: return noise_;
      case 3: return tone_;
      default: return background_;
    }
  }

 private:
  Signal background_{.kind = kNoise, .shift = 7, .seed = 0x9E3779B9u};
  Signal voiced_{.kind = kSquare, .level = 6000, .half_period = 23};
  Signal noise_{.kind = kNoise, .shift = 2, .seed = 0x7F4A7C15u};
  Signal tone_{.kind = kSquare, .level = 3000, .half_period = 3};
};

// Snapshots at kSnapshotFrames of the script at both rates, with DTX off and on.
std::vector<Snapshot> make_snapshots() {
  const std::uint64_t counted = frames_driven;
  std::vector<Snapshot> out;
  EncoderBuffers buffers;
  Reader none(nullptr, 0);
  for (int config = 0; config < 4; ++config) {
    EncoderRun run((config & 1) != 0);
    const Rate rate = (config & 2) != 0 ? Rate::k11800 : Rate::k8000;
    Script script;
    std::int16_t* pcm = buffers.pcm.tail(kFrameSamples);
    for (int frame = 0; frame <= kSnapshotFrames.back(); ++frame) {
      if (std::find(kSnapshotFrames.begin(), kSnapshotFrames.end(), frame) != kSnapshotFrames.end()) {
        out.push_back({run, frame});
      }
      fill_signal(none, script.at(frame), run.t, pcm);
      (void)encode_and_check(run, pcm, rate, buffers);
    }
  }
  frames_driven = counted;
  return out;
}

const Snapshot& snapshot(std::uint8_t code) {
  static const std::vector<Snapshot> all = make_snapshots();
  return all[code % all.size()];
}

}  // namespace

// --- Entry points -------------------------------------------------------------------

std::string run_decoder(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t options = in.byte();
  // A copy taken at this frame must continue exactly as the original.
  const int fork_at = (options & 1u) != 0 ? options >> 2 : -1;
  Decoder decoder;
  std::optional<Decoder> fork;
  DecoderBuffers buffers;
  // The first frames, replayed after reset(): a reset decoder is a fresh one.
  constexpr int kReplayed = 8;
  std::vector<std::pair<DecoderCall, DecoderOutcome>> opening;
  int frame = 0;
  while (!in.done() && frame < kMaxDecoderFrames) {
    const std::uint8_t control = in.byte();
    const DecoderCall call = build_decoder_call(in, control);
    const int repeats = kDecoderRepeats[static_cast<std::size_t>(control >> 5)];
    for (int r = 0; r < repeats && frame < kMaxDecoderFrames; ++r, ++frame) {
      if (frame == fork_at) {
        if ((options & 2u) != 0) {
          fork.emplace(decoder);
        } else {
          fork.emplace();
          *fork = decoder;
        }
      }
      DecoderOutcome out;
      if (std::string f = decode_and_check(decoder, call, buffers, out); !f.empty()) return at_frame(frame, f);
      if (fork && !same_outcome(out, decode_call(*fork, call, buffers))) {
        return at_frame(frame, "a decoder copied at frame " + std::to_string(fork_at) + " went its own way");
      }
      if (frame < kReplayed) opening.emplace_back(call, out);
    }
  }
  decoder.reset();
  for (std::size_t k = 0; k < opening.size(); ++k) {
    if (!same_outcome(opening[k].second, decode_call(decoder, opening[k].first, buffers))) {
      return at_frame(static_cast<int>(k), "after reset() the decoder decodes otherwise than a fresh one");
    }
  }
  return {};
}

std::string run_decoder_frame(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t options = in.byte();
  Decoder decoder = snapshot(options & 0x1Fu).run.decoder;
  DecoderBuffers buffers;
  DecoderOutcome out;
  DecoderCall lost;
  lost.lost = true;
  int frame = 0;
  for (; frame < (options >> 5); ++frame) {
    if (std::string f = decode_and_check(decoder, lost, buffers, out); !f.empty()) return at_frame(frame, f);
  }
  for (int calls = 0; !in.done() && calls < kMaxFrameTargetFrames; ++calls, ++frame) {
    const DecoderCall call = build_decoder_call(in, in.byte());
    if (std::string f = decode_and_check(decoder, call, buffers, out); !f.empty()) return at_frame(frame, f);
  }
  return {};
}

std::string run_encoder(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t options = in.byte();
  constexpr std::array<int, 4> kRepeatScales{1, 4, 16, 64};
  const int repeat_scale = kRepeatScales[(options >> 1) & 3u];
  EncoderRun run((options & 1u) != 0);
  EncoderBuffers buffers;
  // The frames after the options byte run this many times over.
  int passes_left = 1 + ((options >> 3) & 15);
  const std::size_t body = in.position();
  auto more_input = [&] {
    if (!in.done()) return true;
    if (--passes_left <= 0) return false;
    in.seek(body);
    return !in.done();
  };
  int frame = 0;
  while (frame < kMaxEncoderFrames && more_input()) {
    if (std::string f = encoder_step(run, in, buffers, frame, kMaxEncoderFrames, repeat_scale); !f.empty()) return f;
  }
  return {};
}

std::string run_encoder_frame(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Snapshot& start = snapshot(in.byte());
  EncoderRun run = start.run;
  EncoderBuffers buffers;
  int frame = start.frame;
  const int last = start.frame + kMaxFrameTargetFrames;
  while (!in.done() && frame < last) {
    if (std::string f = encoder_step(run, in, buffers, frame, last, 1); !f.empty()) return f;
  }
  return {};
}

std::string run_parsers(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  for (int op = 0; !in.done() && op < 64; ++op) {
    ++frames_driven;
    std::string f;
    switch (in.byte() % 6) {
      case 0: f = check_unpack_frame_bits(in); break;
      case 1: f = check_pack_frame_bits(in); break;
      case 2: f = check_unpack_transport(in); break;
      case 3: f = check_pack_transport(in); break;
      case 4: f = check_payload_decoder(in); break;
      default: f = check_record_header_model(in); break;
    }
    if (!f.empty()) return "operation " + std::to_string(op) + ": " + f;
  }
  return {};
}

// --- Seed inputs --------------------------------------------------------------------

namespace {

// The complete records of a back-to-back stream (each from its sync word on), up
// to the first one with a bad size word or cut short.
std::vector<std::span<const std::int16_t>> split_records(const std::vector<std::int16_t>& records) {
  std::vector<std::span<const std::int16_t>> out;
  RecordReader reader(records);
  for (auto record = reader.next(); !record.empty(); record = reader.next()) out.push_back(record);
  return out;
}

// The bit words of the 8.0 kbit/s records in a stream (one silent frame if none).
std::vector<std::vector<std::int16_t>> speech_payloads(const std::vector<std::int16_t>& records) {
  std::vector<std::vector<std::int16_t>> out;
  for (const auto rec : split_records(records)) {
    if (rec[1] == kSerialSize8k) out.emplace_back(rec.begin() + kSerialHeaderWords, rec.end());
  }
  if (out.empty()) out.emplace_back(kSerialSize8k, BIT_ZERO);
  return out;
}

std::uint8_t control_byte(int kind, int corruption, int repeat_code) {
  return static_cast<std::uint8_t>(kind | corruption << 3 | repeat_code << 5);
}

}  // namespace

std::vector<std::uint8_t> decoder_input_from_records(const std::vector<std::int16_t>& records, int loss_period) {
  std::vector<std::uint8_t> out{0};
  int frame = 0;
  for (const auto rec : split_records(records)) {
    ++frame;
    if (loss_period > 0 && frame % loss_period == 0) {
      out.push_back(control_byte(kLost, 0, 0));
      continue;
    }
    const Word size = rec[1];
    const std::int16_t* bits = rec.data() + kSerialHeaderWords;
    switch (size) {
      case 0: out.push_back(control_byte(rec[0] == SYNC_WORD ? kEmptyGoodSync : kEmptyBadSync, 0, 0)); break;
      case 16:
        out.push_back(control_byte(kSidRecord, 0, 0));
        append_bits(out, bits, size);
        break;
      case 80:
        out.push_back(control_byte(kSpeech8kRecord, 0, 0));
        append_bits(out, bits, size);
        break;
      default:
        out.push_back(control_byte(bits[0] == BIT_ONE ? kBackwardRecord : kForwardRecord, 0, 0));
        append_bits(out, bits + kLpModeBits, size - kLpModeBits);
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> encoder_input_from_pcm(const std::int16_t* pcm, int frames, bool dtx) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(dtx ? 1 : 0)};
  for (int f = 0; f < frames; ++f) {
    out.push_back(0);  // 8.0 kbit/s, raw PCM, once
    for (int i = 0; i < kFrameSamples; ++i) {
      const auto v = static_cast<std::uint16_t>(pcm[f * kFrameSamples + i]);
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
    }
  }
  return out;
}

std::vector<std::uint8_t> looped_encoder_input(const std::int16_t* pcm, int frames) {
  std::vector<std::uint8_t> out = encoder_input_from_pcm(pcm, frames, true);
  out[0] = static_cast<std::uint8_t>(1 | 15 << 3);  // DTX, sixteen passes
  out.insert(out.end(), {static_cast<std::uint8_t>(kNoise << 2 | 3 << 5), 0x24, 0x68, 9,
                         static_cast<std::uint8_t>(kSilence << 2 | 3 << 5)});
  return out;
}

std::vector<std::uint8_t> decoder_transitions_input(const std::vector<std::int16_t>& records) {
  const auto payloads = speech_payloads(records);
  std::size_t next = 0;
  std::vector<std::uint8_t> out{0};
  auto speech = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      out.push_back(control_byte(kSpeech8kRecord, 0, 0));
      append_bits(out, payloads[next++ % payloads.size()].data(), kSerialSize8k);
    }
  };
  // 116 payload bits of an 11.8 kbit/s record, from speech payloads.
  auto wide = [&](int kind, int corruption) {
    out.push_back(control_byte(kind, corruption, 0));
    std::vector<std::int16_t> bits = payloads[next++ % payloads.size()];
    const auto& more = payloads[next++ % payloads.size()];
    bits.insert(bits.end(), more.begin(), more.begin() + (kSerialSize11k8 - kLpModeBits - kSerialSize8k));
    append_bits(out, bits.data(), kSerialSize11k8 - kLpModeBits);
  };
  speech(12);
  out.push_back(control_byte(kLost, 0, 6));  // 16 lost frames
  speech(4);
  out.push_back(control_byte(kSidRecord, 0, 0));
  out.insert(out.end(), {0x5A, 0x30});
  out.push_back(control_byte(kEmptyGoodSync, 0, 5));  // 4 untransmitted
  out.push_back(control_byte(kLost, 0, 4));           // 2 lost
  speech(3);
  wide(kForwardRecord, 0);
  wide(kBackwardRecord, 0);
  wide(kBackwardRecord, 0);
  out.push_back(control_byte(kLost, 0, 0));
  wide(kForwardRecord, 0);
  out.push_back(control_byte(kEmptyBadSync, 0, 0));
  out.insert(out.end(), {0x12, 0x34});
  speech(2);
  out.push_back(control_byte(kSpeech8kRecord, 1, 0));  // one 0x0000 word
  append_bits(out, payloads[next++ % payloads.size()].data(), kSerialSize8k);
  out.push_back(37);
  wide(kForwardRecord, 2);  // mode bits disagree
  speech(4);
  out.push_back(control_byte(kLost, 0, 7));  // 48 lost frames
  speech(6);
  out.push_back(control_byte(kRawRecord, 0, 0));  // size 80 behind a wrong sync word
  out.insert(out.end(), {2 | 8, 0x6B, 0x20});
  append_bits(out, payloads[next++ % payloads.size()].data(), kSerialSize8k);
  speech(2);
  return out;
}

std::vector<std::uint8_t> encoder_signals_input() {
  auto control = [](int call, int signal, int repeat_code, bool restart) {
    return static_cast<std::uint8_t>(call | signal << 2 | repeat_code << 5 | (restart ? 0x80 : 0));
  };
  return {
      0,
      control(0, kSilence, 2, false),
      control(0, kFullScalePositive, 2, false),
      control(0, kFullScaleNegative, 2, false),
      control(1, kAlternatingExtremes, 3, false),
      control(0, kDc, 2, false), 0x40, 0x00,
      control(0, kSquare, 3, false), 0x60, 0x00, 19,
      control(1, kNoise, 3, false), 0x12, 0x34, 0,
      control(2, kNoise, 2, false), 0x43, 0x21, 3,
      control(3, kSilence, 0, false), 0,
      control(3, kSilence, 0, false), 1,
      control(3, kSilence, 0, false), 2,
      control(3, kSilence, 0, false), 3,
      control(0, kAlternatingExtremes, 2, false),
      control(0, kSilence, 2, true),  // now with DTX
      control(0, kNoise, 2, false), 0x77, 0x77, 6,
      control(2, kSilence, 1, false),
      control(3, kSilence, 0, false), 2,
      control(0, kSquare, 2, true), 0x7F, 0xFF, 3,  // DTX off again
      control(0, kNoise, 3, false), 0x00, 0x01, 1,
  };
}

std::vector<std::uint8_t> parsers_input_from_records(const std::vector<std::int16_t>& records, int max_frames) {
  std::vector<std::uint8_t> out;
  const auto all = split_records(records);
  for (int frame = 0; frame < max_frames && frame < static_cast<int>(all.size()); ++frame) {
    const auto rec = all[static_cast<std::size_t>(frame)];
    const Word size = rec[1];
    const std::int16_t* bits = rec.data() + kSerialHeaderWords;
    const auto size_code = static_cast<std::uint8_t>(std::find(kSerialSizes.begin(), kSerialSizes.end(), size) -
                                                     kSerialSizes.begin());
    // unpack_frame_bits on the exact bits, one byte per bit word
    out.push_back(0);
    out.push_back(size_code);
    for (int i = 0; i < size; ++i) out.push_back(bits[i] == BIT_ONE ? 1 : 0);
    // pack_transport of the record
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(size_code << 1));
    for (int i = 0; i < size; ++i) out.push_back(bits[i] == BIT_ONE ? 1 : 0);
    // unpack_transport of its transport form
    out.push_back(2);
    const int bytes = transport_bytes(size);
    out.push_back(static_cast<std::uint8_t>(bytes | size_code << 6));
    out.push_back(0);  // the type byte, replaced by the size code
    append_bits(out, bits, size);
    // pack_frame_bits and check_record_header
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(frame % 4));
    for (int i = 0; i < 2 * kFuzzParamWords; ++i) out.push_back(size > 0 && bits[i % size] == BIT_ONE ? 0x5C : 0x03);
    out.push_back(4);
    out.insert(out.end(), {static_cast<std::uint8_t>(frame * 37), static_cast<std::uint8_t>(frame * 101)});
  }
  return out;
}

std::uint64_t frames_run() { return frames_driven; }
void count_frames(std::uint64_t n) { frames_driven += n; }

void report_frames_at_exit() {
  static const auto start = std::chrono::steady_clock::now();
  std::atexit([] {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double seconds = elapsed.count();
    std::fprintf(stderr, "fuzzed frames: %llu in %.1f s, %.0f frames/s\n",
                 static_cast<unsigned long long>(frames_driven), seconds,
                 seconds > 0 ? static_cast<double>(frames_driven) / seconds : 0.0);
  });
}

void abort_on_failure(const std::string& failure, std::size_t size) {
  if (failure.empty()) return;
  std::fprintf(stderr, "invariant violated (input of %zu bytes): %s\n", size, failure.c_str());
  std::abort();
}

namespace {

// Words made from the bytes of a kernel input, shaped by its mode.
class KernelWords {
 public:
  KernelWords(const std::uint8_t* data, std::size_t size, int mode) : data_(data), size_(size), mode_(mode) {}

  Word next(int bound_scale) {
    const std::uint8_t b = byte();
    switch (mode_) {
      case 0: return static_cast<Word>(static_cast<std::uint16_t>(b | (byte() << 8)));
      case 1: {
        static constexpr Word kEdges[8] = {kWordMax, kWordMin, 0, -1, 1, 16384, -16384, -32767};
        return (b & 8) != 0 ? static_cast<Word>(static_cast<std::uint16_t>(b << 8)) : kEdges[b & 7];
      }
      case 2: {
        alternate_ = !alternate_;
        return alternate_ == ((b & 1) != 0) ? kWordMax : kWordMin;
      }
      case 3: {
        // Magnitudes around the largest that keep a length-n chain exact, so that
        // the fast forms' bounds are met and just missed.
        const int v = (bound_scale * (128 + (b & 127))) / 256;
        return static_cast<Word>((b & 128) != 0 ? -v : v);
      }
      default: return static_cast<Word>(static_cast<std::int8_t>(b));
    }
  }

 private:
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : std::uint8_t{0}; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  int mode_;
  bool alternate_ = false;
};

std::string kernel_failure(const char* kernel, const kernels::KernelTable& table, int m, int n) {
  return std::string(kernel) + ": the " + table.name + " form differs from the literal form (m " +
         std::to_string(m) + ", n " + std::to_string(n) + ")";
}

bool same(const Word* a, const Word* b, int n) { return std::equal(a, a + n, b); }

// The kernels of the 11.8 kbit/s pulse search on the words of one input, each
// where its caller's bound holds (the fast forms must then equal the literal
// ones, flag included): a is 41 words, x and y 120, m and n as above.
std::string check_pulse_search_kernels(const kernels::KernelTable& table, const std::array<Word, 41>& a,
                                       const std::array<Word, 120>& x, const std::array<Word, 120>& y, int m, int n,
                                       Word flag_in) {
  constexpr int kL = 40;
  const auto flag_after = [&](auto run) {
    overflow_flag = flag_in;
    run();
    return overflow_flag;
  };
  {
    std::array<Word, 120> fast = y, literal = y;
    bool fast_saturated = false, literal_saturated = false;
    const Word fast_flag = flag_after([&] { fast_saturated = table.add_pair(fast.data(), x.data(), x.data() + 40, n); });
    const Word literal_flag =
        flag_after([&] { literal_saturated = kernels::add_pair_chain(literal.data(), x.data(), x.data() + 40, n); });
    if (fast != literal || fast_saturated != literal_saturated || fast_flag != literal_flag) {
      return kernel_failure("add_pair", table, m, n);
    }
  }
  {
    const bool subtract = (m & 1) != 0;
    std::array<Word, 120> fast = y, literal = y;
    const Word fast_flag = flag_after([&] { table.accumulate(fast.data(), x.data(), n, subtract); });
    const Word literal_flag = flag_after([&] { kernels::accumulate_chain(literal.data(), x.data(), n, subtract); });
    if (fast != literal || fast_flag != literal_flag) return kernel_failure("accumulate", table, m, n);
  }
  {
    Word cs = a[0], es = a[1], fast_den = 0, literal_den = 0;
    const Word* adjacent = y.data() + 40;
    int fast = 0, literal = 0;
    const Word fast_flag = flag_after(
        [&] { fast = table.pulse_pair(cs, es, a.data() + 2, a.data() + 10, a.data() + 18, a.data() + 26, adjacent, fast_den); });
    const Word literal_flag = flag_after([&] {
      literal = kernels::pulse_pair_chain(cs, es, a.data() + 2, a.data() + 10, a.data() + 18, a.data() + 26, adjacent,
                                          literal_den);
    });
    if (fast != literal || fast_den != literal_den || fast_flag != literal_flag) {
      return kernel_failure("pulse_pair", table, m, 64);
    }
  }
  {
    Word fast_d[40], literal_d[40], fast_sign[40], literal_sign[40], fast_position[5], literal_position[5];
    Long fast_score[5], literal_score[5];
    std::copy(y.begin(), y.begin() + 40, fast_d);
    std::copy(y.begin(), y.begin() + 40, literal_d);
    const Word fast_flag = flag_after(
        [&] { table.pulse_signs(a[0], x.data(), a[1], fast_d, fast_sign, fast_position, fast_score); });
    const Word literal_flag = flag_after([&] {
      kernels::pulse_signs_chain(a[0], x.data(), a[1], literal_d, literal_sign, literal_position, literal_score);
    });
    if (!same(fast_d, literal_d, 40) || !same(fast_sign, literal_sign, 40) || !same(fast_position, literal_position, 5) ||
        !std::equal(fast_score, fast_score + 5, literal_score) || fast_flag != literal_flag) {
      return kernel_failure("pulse_signs", table, m, 40);
    }
  }
  {
    // Longs from pairs of words, shifts of -40 .. 40.
    Long longs[60];
    for (int i = 0; i < 60; ++i) {
      longs[i] = static_cast<Long>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(y[static_cast<std::size_t>(2 * i)])) << 16) |
                                   static_cast<std::uint16_t>(y[static_cast<std::size_t>(2 * i + 1)]));
    }
    const auto shift = static_cast<Word>(a[2] % 41);
    Word fast[60], literal[60];
    const int count = std::min(n, 60);
    const Word fast_flag = flag_after([&] { table.round_shifted(longs, shift, fast, count); });
    const Word literal_flag = flag_after([&] { kernels::round_shifted_chain(longs, shift, literal, count); });
    if (!same(fast, literal, count) || fast_flag != literal_flag) return kernel_failure("round_shifted", table, shift, count);
  }
  // An impulse response of 40 words from x, and a pulse vector from y.
  const Word* h = x.data() + 80;
  const Word* v = y.data() + 80;
  std::int64_t energy = 0;
  for (int i = 0; i < kL; ++i) energy += std::int32_t{h[i]} * h[i];
  if (energy > kLongMax) return {};
  std::vector<std::int32_t> c(kernels::kCorrelationWords);
  table.impulse_correlations(h, c.data());
  for (int i = 0; i <= kL; ++i) {
    for (int p = 0; p < kernels::kCorrelationStride; ++p) {
      std::int64_t expected = 0;
      for (int k = std::max(i, p); i < kL && p < kL && k < kL; ++k) expected += std::int32_t{h[k - i]} * h[k - p];
      if (c[static_cast<std::size_t>(kernels::kCorrelationStride * i + p)] != expected) {
        return kernel_failure("impulse_correlations", table, i, p);
      }
    }
  }
  Word sign[kL];
  for (int i = 0; i < kL; ++i) sign[i] = y[static_cast<std::size_t>(i)] < 0 ? kWordMin : kWordMax;
  if (65536 + 2 * energy <= kLongMax) {
    Word fast_diagonal[40], literal_diagonal[40], fast_adjacent[320], literal_adjacent[320];
    const Word fast_flag = flag_after([&] { table.pulse_tables_11k(h, sign, c.data(), fast_diagonal, fast_adjacent); });
    const Word literal_flag =
        flag_after([&] { kernels::pulse_tables_11k_chain(h, sign, literal_diagonal, literal_adjacent); });
    if (!same(fast_diagonal, literal_diagonal, 40) || !same(fast_adjacent, literal_adjacent, 320) ||
        fast_flag != literal_flag) {
      return kernel_failure("pulse_tables_11k", table, m, n);
    }
  }
  // The sums where the chains are exact for every position (Cauchy-Schwarz on
  // the energies), else none.
  std::int64_t v_energy = 0;
  for (int i = 0; i < kL; ++i) v_energy += std::int32_t{v[i]} * v[i];
  const bool exact = energy <= (std::int64_t{1} << 31) && v_energy <= (std::int64_t{1} << 31) &&
                     energy * v_energy <= kExactChainLimit * kExactChainLimit;
  std::int32_t sums[kL];
  for (int i = 0; i < kL; ++i) {
    std::int64_t s = 0;
    for (int k = 0; k < kL - i; ++k) s += std::int32_t{h[k]} * v[i + k];
    sums[i] = static_cast<std::int32_t>(s);
  }
  const int track = m % 5;
  Word fast_cor[8], literal_cor[8];
  const Word fast_flag = flag_after(
      [&] { table.pulse_vector_correlations(h, v, exact ? sums : nullptr, track, sign, a.data(), fast_cor); });
  const Word literal_flag =
      flag_after([&] { kernels::pulse_vector_correlations_chain(h, v, track, sign, a.data(), literal_cor); });
  if (!same(fast_cor, literal_cor, 8) || fast_flag != literal_flag) {
    return kernel_failure("pulse_vector_correlations", table, track, exact ? 1 : 0);
  }
  return {};
}

// The pitch searches' kernels (run_kernels with bits 1 and 2 of byte 3 set):
// byte 0 bit 0 chooses the filtered lag sums or the lagged dots, bits 1-2 the
// shift of the filtered lag sums, bits 3-5 the words as in run_kernels; byte 1
// the lag count (or first lag), byte 2 the length.
std::string run_pitch_kernels(const std::uint8_t* data, std::size_t size, Word flag_in) {
  const int mode = (data[0] >> 3) & 7;
  KernelWords words(data + 4, size - 4, mode);
  int scale = 32767;
  const int n = (data[0] & 1) == 0 ? 1 + data[2] % kernels::kMaxLagSearchLength : 1 + data[2] % 80;
  while (scale > 1 && std::int64_t{n} * scale * scale > (std::int64_t{1} << 30)) scale = scale * 15 / 16;
  // The inverse square root (one plain form) on longs from pairs of words.
  for (int i = 0; i < 4; ++i) {
    const auto high = static_cast<std::uint32_t>(static_cast<std::uint16_t>(words.next(scale)));
    const auto x = static_cast<Long>((high << 16) | static_cast<std::uint16_t>(words.next(scale)));
    overflow_flag = flag_in;
    const Long fast = kernels::plain::inv_sqrt(x);
    const Word flag = overflow_flag;
    overflow_flag = flag_in;
    if (fast != inv_sqrt_q(x) || flag != overflow_flag) return "inv_sqrt: the plain form differs from the literal form";
  }
  std::array<Word, 80> minuend{};
  std::array<Word, 80> scaled{};
  for (Word& v : minuend) v = words.next(scale);
  for (Word& v : scaled) v = words.next(scale);
  const Word gain = words.next(scale);
  for (const kernels::KernelTable* table : kernels::available_kernels()) {
    {
      std::array<Word, 80> fast{};
      std::array<Word, 80> literal{};
      overflow_flag = flag_in;
      table->subtract_scaled(minuend.data(), scaled.data(), gain, fast.data(), n);
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::subtract_scaled_chain(minuend.data(), scaled.data(), gain, literal.data(), n);
      if (fast != literal || flag != overflow_flag) return kernel_failure("subtract scaled", *table, gain, n);
    }
    if ((data[0] & 1) == 0) {
      std::array<Word, kernels::kMaxLagSearchLength> x{};
      std::array<Word, kernels::kMaxLagSearchLength> h{};
      std::array<Word, kernels::kMaxLagSearchLength> w{};
      std::array<Word, 32> entering{};
      for (Word& v : x) v = words.next(scale);
      for (Word& v : h) v = words.next(scale);
      for (Word& v : w) v = words.next(scale);
      for (Word& v : entering) v = words.next(scale);
      const kernels::LagSearch s{x.data(), h.data(), entering.data() + entering.size(),
                                 static_cast<Word>(1 + ((data[0] >> 1) & 3) % 3), static_cast<Word>((data[0] & 2) != 0 ? 2 : 0),
                                 n, 1 + data[1] % 32};
      std::array<Long, 32> fast_sums[2]{};
      std::array<Long, 32> literal_sums[2]{};
      std::array<Word, kernels::kMaxLagSearchLength> fast_w = w;
      overflow_flag = flag_in;
      table->filtered_lag_sums(s, fast_w.data(), fast_sums[0].data(), fast_sums[1].data());
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::filtered_lag_sums_chain(s, w.data(), literal_sums[0].data(), literal_sums[1].data());
      if (fast_w != w || fast_sums[0] != literal_sums[0] || fast_sums[1] != literal_sums[1] || flag != overflow_flag) {
        return kernel_failure("filtered lag sums", *table, s.lags, n);
      }
    } else {
      // Lags up to 143 before 80 words, as the open-loop search reads them.
      std::array<Word, 143 + 80> span{};
      for (Word& v : span) v = words.next(scale);
      const int first = data[1] % 64;
      const int count = 1 + ((data[0] >> 1) * 7 + data[1]) % (144 - first);
      const Word* x = span.data() + 143;
      std::array<Long, 144> fast{};
      std::array<Long, 144> literal{};
      overflow_flag = flag_in;
      table->lagged_dots(x, n, first, count, fast.data());
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::lagged_dots_chain(x, n, first, count, literal.data());
      if (fast != literal || flag != overflow_flag) return kernel_failure("lagged dots", *table, count, n);
    }
  }
  return {};
}

}  // namespace

namespace {

// The postfilter's kernels: bits 0..1 of the selector pick the fractional
// candidates (0: taps from the words, mode 3 scaled so that the plain form's bound
// is met and just missed), the rows of dot products (1: stride 41 or -1 from m,
// 1..8 rows, lengths 1..80, mode 3 around the exact-chain bound at 40), the
// scaling loops (2: shifts -16..16 from m over 3 n words, their peak and
// magnitude sum) or the choice among the candidates (3: correlations and
// energies from pairs of words, shifts -1..31 from m and n).
// a, then up to eight rows of stride 41 of up to 80 words each.
using PostfilterWords = std::array<Word, 80 + 7 * 41 + 80>;

std::string run_postfilter_loops(const PostfilterWords& buffer, int m, int n, Word flag_in) {
  const int length = 3 * n;
  const auto shift = static_cast<Word>(m % 33 - 16);
  for (const kernels::KernelTable* table : kernels::available_kernels()) {
    overflow_flag = flag_in;
    std::array<Word, 240> fast{};
    table->shift_words(buffer.data(), fast.data(), length, shift);
    const Long fast_sum = table->magnitude_sum(buffer.data(), length);
    const Word fast_peak = table->peak_bits(buffer.data(), length);
    const Word flag = overflow_flag;
    overflow_flag = flag_in;
    std::array<Word, 240> literal{};
    kernels::shift_words_chain(buffer.data(), literal.data(), length, shift);
    const Long literal_sum = kernels::magnitude_sum_chain(buffer.data(), length);
    const Word literal_peak = kernels::peak_bits_chain(buffer.data(), length);
    if (fast != literal || fast_sum != literal_sum || fast_peak != literal_peak || flag != overflow_flag) {
      return kernel_failure("postfilter loops", *table, shift, length);
    }
  }
  return {};
}

std::string run_choose_fractional(const PostfilterWords& buffer, int m, int n, Word flag_in) {
  using kernels::kCandidatePhases;
  const auto long_at = [&](int i) {
    const auto k = static_cast<std::size_t>(2 * i);
    return static_cast<Long>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(buffer[k])) << 16 |
                             static_cast<std::uint16_t>(buffer[k + 1]));
  };
  Long corr[2][kCandidatePhases];
  Long energy_a[kCandidatePhases];
  Long energy_b[kCandidatePhases];
  for (int j = 0; j < kCandidatePhases; ++j) {
    corr[0][j] = long_at(j);
    corr[1][j] = long_at(7 + j);
    // Energies are not negative; shifted right they may still wrap to any word.
    energy_a[j] = long_at(14 + j) & kLongMax;
    energy_b[j] = long_at(21 + j) & kLongMax;
  }
  const auto corr_shift = static_cast<Word>(m % 33 - 1);
  const auto peak_shift = static_cast<Word>(n % 33 - 1);
  const Word num = buffer[60];
  const Long square = mul32(num, num);
  const kernels::DelayChoice start{num, {hi16(square), static_cast<Word>((square >> 1) & 0x7fff)}, buffer[61], 1, 0};
  for (const kernels::KernelTable* table : kernels::available_kernels()) {
    kernels::DelayChoice fast = start;
    kernels::DelayChoice literal = start;
    overflow_flag = flag_in;
    table->choose_fractional(corr, energy_a, energy_b, corr_shift, peak_shift, fast);
    const Word flag = overflow_flag;
    overflow_flag = flag_in;
    kernels::choose_fractional_chain(corr, energy_a, energy_b, corr_shift, peak_shift, literal);
    if (!(fast == literal) || flag != overflow_flag) return kernel_failure("choose fractional", *table, m, n);
  }
  return {};
}

std::string run_postfilter_kernels(KernelWords& words, std::uint8_t selector, int m, int n, Word flag_in) {
  const bool rows = (selector & 3) == 1;
  const int tap_scale = 32767;
  const int signal_scale = (selector & 2) != 0 ? 32767 : rows ? 7000 : 2600;
  PostfilterWords buffer{};
  std::array<Word, 28> taps{};
  for (Word& v : taps) v = words.next(tap_scale);
  for (Word& v : buffer) v = words.next(signal_scale);
  if ((selector & 3) == 3) return run_choose_fractional(buffer, m, n, flag_in);
  if ((selector & 2) != 0) return run_postfilter_loops(buffer, m, n, flag_in);
  const auto* tap_rows = reinterpret_cast<const Word (*)[4]>(taps.data());
  for (const kernels::KernelTable* table : kernels::available_kernels()) {
    if (rows) {
      const int stride = (m & 1) != 0 ? -1 : 41;
      const int count = 1 + (m / 2) % kernels::kMaxDotRows;
      // a first, the rows after it (backwards rows start at its end).
      const Word* a = buffer.data();
      const Word* first = stride < 0 ? buffer.data() + 80 + count : buffer.data() + 80;
      std::array<Long, kernels::kMaxDotRows> fast{};
      std::array<Long, kernels::kMaxDotRows> literal{};
      overflow_flag = flag_in;
      table->dot_rows(a, first, stride, count, n, fast.data());
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::dot_rows_chain(a, first, stride, count, n, literal.data());
      if (fast != literal || flag != overflow_flag) return kernel_failure("dot rows", *table, stride, n);
    } else {
      using Candidates = std::array<std::array<Word, kernels::kCandidateLength>, kernels::kCandidatePhases>;
      Candidates fast_y{};
      Candidates literal_y{};
      std::array<Long, 2 * kernels::kCandidatePhases> fast_e{};
      std::array<Long, 2 * kernels::kCandidatePhases> literal_e{};
      const Word* xs = buffer.data() + 3 + (m % 8) * 41;
      overflow_flag = flag_in;
      table->fractional_candidates(xs, tap_rows, reinterpret_cast<Word (*)[kernels::kCandidateLength]>(fast_y.data()),
                                   fast_e.data(), fast_e.data() + kernels::kCandidatePhases);
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::fractional_candidates_chain(xs, tap_rows,
                                           reinterpret_cast<Word (*)[kernels::kCandidateLength]>(literal_y.data()),
                                           literal_e.data(), literal_e.data() + kernels::kCandidatePhases);
      if (fast_y != literal_y || fast_e != literal_e || flag != overflow_flag) {
        return kernel_failure("fractional candidates", *table, m, kernels::kCandidateLength);
      }
    }
  }
  return {};
}

// The LSP kernels, by m % 9: the codebook searches over rows from the signal words
// (whole blocks of eight and tails) with the target and the weights from the
// coefficient words; the Chebyshev recursion and the root search with the
// polynomials from the coefficient words, either format, at the signal words
// (up to 64 points, any order) or on the search grid; the conversions of the
// signal words as LSPs to a filter and to LSFs (both scales); the MA prediction
// with taps from the coefficient words and the memory from the signal words.
std::string check_lsp_kernels(const kernels::KernelTable& table, int m, int n, const Word* a, const Word* xs,
                              const std::array<Word, 120>& x, const std::array<Word, 120>& y, Word flag_in) {
  const int kind = m % 9;
  const int option = m / 9;
  const Word one = (option & 1) != 0 ? Word{128} : Word{256};
  const Word shift = (option & 1) != 0 ? Word{7} : Word{6};
  const int points = std::min(n, 64);
  const Word* grid = (option & 2) != 0 ? lsp_search_grid.data() : xs;
  const int grid_points = (option & 2) != 0 ? kLspGridPoints : points;
  struct Result {
    int value = 0;
    std::array<Word, 64> words{};
    bool operator==(const Result&) const = default;
  };
  std::array<Word, 240> rows{};
  std::copy(x.begin(), x.end(), rows.begin());
  std::copy(y.begin(), y.end(), rows.begin() + x.size());
  const int count = 1 + n % 24;
  const int first = (option + n) % 6;
  const int wanted = 1 + n % 16;
  const int order = 1 + n % 10;
  const auto run = [&](bool fast) {
    Result r;
    switch (kind) {
      case 0:
        r.value = fast ? table.nearest_row(a, rows.data(), count) : kernels::nearest_row_chain(a, rows.data(), count);
        break;
      case 1:
        r.value = fast ? table.nearest_weighted_row(a, a + 10, rows.data(), count, first)
                       : kernels::nearest_weighted_row_chain(a, a + 10, rows.data(), count, first);
        break;
      case 2:
        (fast ? table.chebyshev_points : kernels::chebyshev_points_chain)(xs, points, a, one, shift, r.words.data());
        break;
      case 3:
        r.value = (fast ? table.lsp_roots : kernels::lsp_roots_chain)(grid, grid_points, a, a + 6, one, shift,
                                                                     r.words.data(), wanted);
        break;
      case 4:
        (fast ? table.lsp_to_lp : kernels::lsp_to_lp_chain)(xs, r.words.data());
        break;
      case 5:
        (fast ? table.normalised_lsf : kernels::normalised_lsf_chain)(xs, r.words.data(), order, lsp_cosine_table.data(),
                                                                      lsp_inverse_slope_table.data());
        break;
      case 6:
        (fast ? table.lsp_to_lsf : kernels::lsp_to_lsf_chain)(xs, r.words.data(), order, lsp_cosine_table.data(),
                                                              lsp_inverse_slope_table.data());
        break;
      case 7:
        (fast ? table.ma_residual : kernels::ma_residual_chain)(xs, r.words.data(), a, y.data(), xs + 10);
        break;
      default:
        (fast ? table.ma_compose : kernels::ma_compose_chain)(xs, r.words.data(), a, y.data(), xs + 10);
        break;
    }
    return r;
  };
  static constexpr const char* kNames[] = {"nearest row",    "nearest weighted row", "chebyshev points",
                                           "lsp roots",      "lsp to lp",            "normalised lsf",
                                           "lsp to lsf",     "ma residual",          "ma compose"};
  overflow_flag = flag_in;
  const Result fast = run(true);
  const Word flag = overflow_flag;
  overflow_flag = flag_in;
  if (!(run(false) == fast) || flag != overflow_flag) return kernel_failure(kNames[kind], table, m, n);
  return {};
}

}  // namespace

// The LP analysis kernels, by selector: the Levinson recursion (0), the window
// (1), the lagged dots continuing given sums (2), the correlations' lag window and
// normalisation (3).
std::string check_lp_kernels(const kernels::KernelTable& table, int selector, int m, int n, const std::array<Word, 41>& a,
                             const Word* xs, const std::array<Word, 120>& y, Word flag_in) {
    if (selector == 1) {
      // A window from the coefficient and signal words over n words, in
      // place, rounded for odd m.
      std::array<Word, 80> window{};
      std::copy(a.begin(), a.begin() + 40, window.begin());
      std::copy(y.begin(), y.begin() + 40, window.begin() + 40);
      std::array<Word, 80> fast{};
      std::copy(xs, xs + 80, fast.begin());
      std::array<Word, 80> literal = fast;
      table.window(fast.data(), window.data(), fast.data(), n, (m & 1) != 0);
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::window_chain(literal.data(), window.data(), literal.data(), n, (m & 1) != 0);
      if (fast != literal || flag != overflow_flag) return kernel_failure("window", table, m, n);
      return {};
    }
    if (selector == 2) {
      // 1..32 lags of the n signal words after the pad (which holds their
      // past), from starts in the other words.
      const int lags = 1 + m % 32;
      std::array<Long, 32> start{};
      for (int i = 0; i < lags; ++i) {
        start[at(i)] = static_cast<Long>((std::uint32_t{static_cast<std::uint16_t>(y[at(2 * i)])} << 16) |
                                         static_cast<std::uint16_t>(y[at(2 * i + 1)]));
      }
      if ((m & 64) == 0) start[0] = 0;
      std::array<Long, 32> fast{};
      std::array<Long, 32> literal{};
      table.lagged_dots_from(xs, n, lags, start.data(), fast.data());
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::lagged_dots_from_chain(xs, n, lags, start.data(), literal.data());
      if (fast != literal || flag != overflow_flag) return kernel_failure("lagged dots from", table, lags, n);
      return {};
    }
    if (selector == 3) {
      // 1..31 correlations as longs from word pairs, through a lag window of
      // coefficient words (lo words made non-negative for odd n).
      const int lags = 1 + m % 31;
      std::array<Long, 32> fast_r{};
      std::array<DpfValue, 31> window{};
      for (int i = 0; i <= lags; ++i) {
        fast_r[at(i)] = static_cast<Long>((std::uint32_t{static_cast<std::uint16_t>(xs[i])} << 16) |
                                          static_cast<std::uint16_t>(y[at(i)]));
      }
      for (int i = 0; i < lags; ++i) {
        window[at(i)] = {a[at(i)], (n & 1) != 0 ? static_cast<Word>(a[at(i + 1)] & 0x7fff) : a[at(i + 1)]};
      }
      std::array<Long, 32> literal_r = fast_r;
      std::array<Word, 32> fast_hi{};
      std::array<Word, 32> fast_lo{};
      std::array<Word, 32> literal_hi{};
      std::array<Word, 32> literal_lo{};
      table.condition_correlations(fast_r.data(), window.data(), lags, fast_hi.data(), fast_lo.data());
      const Word flag = overflow_flag;
      overflow_flag = flag_in;
      kernels::condition_correlations_chain(literal_r.data(), window.data(), lags, literal_hi.data(), literal_lo.data());
      if (fast_r != literal_r || fast_hi != literal_hi || fast_lo != literal_lo || flag != overflow_flag) {
        return kernel_failure("condition correlations", table, lags, n);
      }
      return {};
    }
    // Orders 2..30 on correlations from the signal words, with n odd as the
    // analyses make them (r_hi[0] >= 16384, low words 0..32767) and raw
    // otherwise; the division faults of both forms must agree too.
    const int order = 2 + m % (kernels::kMaxLevinsonOrder - 1);
    std::array<Word, kernels::kMaxLevinsonOrder + 1> r_hi{};
    std::array<Word, kernels::kMaxLevinsonOrder + 1> r_lo{};
    for (int j = 0; j <= order; ++j) {
      r_hi[at(j)] = xs[j];
      r_lo[at(j)] = (n & 1) != 0 ? static_cast<Word>(y[at(j)] & 0x7fff) : y[at(j)];
    }
    if ((n & 1) != 0) r_hi[0] = static_cast<Word>(r_hi[0] | 16384);
    std::array<Word, kernels::kMaxLevinsonOrder + 1> fast_a{};
    std::array<Word, kernels::kMaxLevinsonOrder + 1> literal_a{};
    std::array<Word, kernels::kMaxLevinsonOrder> fast_rc{};
    std::array<Word, kernels::kMaxLevinsonOrder> literal_rc{};
    Word fast_energy = 0;
    Word literal_energy = 0;
    clear_arith_fault();
    const bool fast = table.levinson(order, r_hi.data(), r_lo.data(), fast_a.data(), fast_rc.data(), fast_energy);
    const Word flag = overflow_flag;
    const ArithFault::Kind fault = arith_fault.kind;
    clear_arith_fault();
    overflow_flag = flag_in;
    const bool literal = kernels::levinson_chain(order, r_hi.data(), r_lo.data(), literal_a.data(),
                                                 literal_rc.data(), literal_energy);
    const bool same_fault = fault == arith_fault.kind;
    clear_arith_fault();
    if (fast != literal || fast_a != literal_a || fast_rc != literal_rc || fast_energy != literal_energy ||
        flag != overflow_flag || !same_fault) {
      return kernel_failure("levinson", table, order, n);
    }
    return {};
}

// 240 words for the autocorrelation kernel from the input after its header, each
// pass of halving (as the analysis does) until their energy is within its bound.
std::array<Word, 240> words_for_autocorrelation(const std::uint8_t* data, std::size_t size) {
  KernelWords words(data + 4, size - 4, (data[0] >> 3) & 7);
  std::array<Word, 240> y{};
  for (Word& v : y) v = words.next(32767);
  for (;;) {
    std::int64_t e = 0;
    for (const Word v : y) e += std::int32_t{v} * v;
    if (e <= kExactChainLimit) return y;
    for (Word& v : y) v = static_cast<Word>(v >> 1);
  }
}

// The autocorrelation kernel at 1..16 lags over 17..240 words.
std::string check_autocorrelation(const kernels::KernelTable& table, int m, const std::array<Word, 240>& y, Word flag_in) {
  const int lags = 1 + m % kernels::kMaxAutocorrelationLags;
  const int n = 240 - 7 * (m % 32);
  std::array<Long, kernels::kMaxAutocorrelationLags> fast{};
  std::array<Long, kernels::kMaxAutocorrelationLags> literal{};
  table.autocorrelation_bounded(y.data(), n, lags, fast.data());
  const Word flag = overflow_flag;
  overflow_flag = flag_in;
  kernels::autocorrelation_chain(y.data(), n, lags, literal.data());
  if (fast != literal || flag != overflow_flag) return kernel_failure("autocorrelation", table, lags, n);
  return {};
}

std::string run_kernels(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return {};
  size = std::min(size, kMaxInputBytes);
  // Bits 6 and 7 together select the postfilter's delay-search kernels, or with
  // bit 2 the LSP kernels; bit 6 alone the Chebyshev recursion, bit 7 alone the
  // biquad, the low three bits the others.
  const int kernel = (data[0] & 192) == 192 ? ((data[0] & 4) != 0 ? 11 : 10)
                     : (data[0] & 128) != 0  ? 9
                     : (data[0] & 64) != 0   ? 8
                                             : data[0] & 7;
  const int mode = (data[0] >> 3) & 7;
  const int m = data[1] % 41;        // orders 0..40
  const int n = 1 + data[2] % 80;    // blocks 1..80
  const Word flag_in = static_cast<Word>(data[3] & 1);
  if ((data[3] & 6) == 6) return run_pitch_kernels(data, size, flag_in);
  KernelWords words(data + 4, size - 4, mode);
  // Mode 3 scales: for the dot products two equal scales at which n products
  // reach the exact-chain bound; for the filters full-scale signals and
  // coefficients at which their terms reach it.
  int scale = 32767;
  while (scale > 1 && std::int64_t{n} * scale * scale > (std::int64_t{1} << 30)) scale = scale * 15 / 16;
  const int terms = kernel == 5 ? 1 + m % 16 : kernel == 6 ? 20 : m + 1;
  const bool filter = kernel == 1 || kernel == 2 || kernel == 5 || kernel == 6;
  const int coefficient_scale = filter ? std::min(32767, 2 * 32768 / terms) : scale;
  const int signal_scale = filter ? 32767 : scale;

  constexpr int kPad = 40;
  std::array<Word, 41> a{};
  std::array<Word, kPad + 80> x{};
  std::array<Word, kPad + 80> y{};
  for (Word& v : a) v = words.next(coefficient_scale);
  for (Word& v : x) v = words.next(signal_scale);
  for (Word& v : y) v = words.next(signal_scale);
  Word* const xs = x.data() + kPad;
  // Bit 3 of the flag byte selects the LP analysis kernels (with bit 4 the
  // autocorrelation).
  if ((data[3] & 8) != 0) {
    for (const kernels::KernelTable* table : kernels::available_kernels()) {
      overflow_flag = flag_in;
      const std::string failure = (data[3] & 16) != 0 ? check_autocorrelation(*table, m, words_for_autocorrelation(data, size), flag_in)
                                                      : check_lp_kernels(*table, data[0] & 3, m, n, a, xs, y, flag_in);
      if (!failure.empty()) return failure;
    }
    return {};
  }
  if (kernel == 10) return run_postfilter_kernels(words, data[0], m, n, flag_in);

  for (const kernels::KernelTable* table : kernels::available_kernels()) {
    overflow_flag = flag_in;
    switch (kernel) {
      case 0: {
        const Long fast = table->dot(xs, y.data() + kPad, n);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        if (fast != kernels::dot_chain(xs, y.data() + kPad, n) || flag != overflow_flag) {
          return kernel_failure("dot", *table, m, n);
        }
        break;
      }
      case 1: {
        // The past outputs and the pad in y, the outputs after them.
        std::array<Word, kPad + 80> fast = y;
        std::array<Word, kPad + 80> literal = y;
        table->synthesis(m, a.data(), xs, fast.data() + kPad, n);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        kernels::synthesis_chain(m, a.data(), xs, literal.data() + kPad, n);
        if (!same(fast.data() + kPad, literal.data() + kPad, n) || flag != overflow_flag) {
          return kernel_failure("synthesis", *table, m, n);
        }
        break;
      }
      case 2:
      case 3: {
        std::array<Word, 80> fast{};
        std::array<Word, 80> literal{};
        if (kernel == 2) {
          table->residual(m, a.data(), xs, fast.data(), n);
        } else {
          table->convolve(xs, y.data() + kPad, fast.data(), n);
        }
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        if (kernel == 2) {
          kernels::residual_chain(m, a.data(), xs, literal.data(), n);
        } else {
          kernels::convolve_chain(xs, y.data() + kPad, literal.data(), n);
        }
        if (!same(fast.data(), literal.data(), n) || flag != overflow_flag) {
          return kernel_failure(kernel == 2 ? "residual" : "convolution", *table, m, n);
        }
        break;
      }
      case 5: {
        // Interpolation filters of 1..16 taps over the words after the pad.
        const int taps = 1 + m % 16;
        std::array<Word, 80> fast{};
        std::array<Word, 80> literal{};
        table->fir(a.data(), taps, xs, fast.data(), n);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        kernels::fir_chain(a.data(), taps, xs, literal.data(), n);
        if (!same(fast.data(), literal.data(), n) || flag != overflow_flag) {
          return kernel_failure("fir", *table, taps, n);
        }
        break;
      }
      case 6: {
        // Lag interpolation with its outputs in the same buffer, 14 to 53 words
        // after p, so that later samples read earlier outputs as they do in use.
        const int len = std::min(n, 40);
        const int lag = 14 + m % 40;
        std::array<Word, kPad + 80 + 60> fast{};
        for (std::size_t i = 0; i < fast.size(); ++i) fast[i] = i < x.size() ? x[i] : y[i - x.size()];
        std::array<Word, kPad + 80 + 60> literal = fast;
        const Word* left = a.data() + m % 3;
        const Word* right = a.data() + 3 - m % 3;
        table->lag_interpolation(fast.data() + 9 + lag, fast.data() + 9, left, right, len);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        kernels::lag_interpolation_chain(literal.data() + 9 + lag, literal.data() + 9, left, right, len);
        if (fast != literal || flag != overflow_flag) return kernel_failure("lag interpolation", *table, lag, len);
        break;
      }
      case 7: {
        // dot_bounded only where its caller's bound holds.
        std::int64_t magnitude = 0;
        for (int i = 0; i < n; ++i) magnitude += std::abs(std::int64_t{xs[i]} * y[static_cast<std::size_t>(kPad + i)]);
        if (!kernels::fits_exact_chain(magnitude)) break;
        const Long fast = table->dot_bounded(xs, y.data() + kPad, n);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        if (fast != kernels::dot_chain(xs, y.data() + kPad, n) || flag != overflow_flag) {
          return kernel_failure("dot_bounded", *table, m, n);
        }
        break;
      }
      case 8: {
        // Either coefficient format, the polynomial from the coefficient words.
        const Word one = (m & 1) != 0 ? Word{128} : Word{256};
        const Word shift = (m & 1) != 0 ? Word{7} : Word{6};
        const Word fast = table->chebyshev(xs[0], a.data(), one, shift);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        if (fast != kernels::chebyshev_chain(xs[0], a.data(), one, shift) || flag != overflow_flag) {
          return kernel_failure("chebyshev", *table, m, 6);
        }
        break;
      }
      case 9: {
        // A section from the coefficient words (shifts 0..3), continuing from a
        // memory from the signal words.
        const BiquadCoefficients c{a[0], a[1], a[2], a[3], a[4], static_cast<Word>(m & 3), static_cast<Word>((m >> 2) & 1)};
        const BiquadState start{y[0], y[1], {y[2], static_cast<Word>(y[3] & 0x7fff)}, {y[4], static_cast<Word>(y[5] & 0x7fff)}};
        BiquadState fast_state = start;
        BiquadState literal_state = start;
        std::array<Word, 80> fast{};
        std::array<Word, 80> literal{};
        std::copy(xs, xs + n, fast.begin());
        std::copy(xs, xs + n, literal.begin());
        table->biquad(fast_state, c, fast.data(), n);
        const Word flag = overflow_flag;
        overflow_flag = flag_in;
        kernels::biquad_chain(literal_state, c, literal.data(), n);
        if (fast != literal || !(fast_state == literal_state) || flag != overflow_flag) {
          return kernel_failure("biquad", *table, m, n);
        }
        break;
      }
      case 11: {
        const std::string failure = check_lsp_kernels(*table, m, n, a.data(), xs, x, y, flag_in);
        if (!failure.empty()) return failure;
        break;
      }
      default: {
        // The 8.0 kbit/s codebook and gain kernels, by m: the diagonal sums of y,
        // the backward correlation of x with y, the pulse search, the gain search,
        // the correlation from 1 of x with y, the excitation from y and x, the
        // scaled response y, the target magnitudes of x's word pairs.
        const int which = m % 8;
        if (which == 6) {
          std::array<Word, 40> fast{};
          std::array<Word, 40> literal{};
          const Long energy = static_cast<Long>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(a[0])) << 16 |
                                                static_cast<std::uint16_t>(a[1]));
          table->scale_response(y.data(), energy, fast.data());
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          kernels::scale_response_chain(y.data(), energy, literal.data());
          if (fast != literal || flag != overflow_flag) return kernel_failure("scale response", *table, m, n);
        } else if (which == 7) {
          std::array<Long, 40> cx{};
          for (int i = 0; i < 40; ++i) {
            // Longs of every size: the pair's words, shifted right by n's low bits.
            const auto pair = static_cast<std::uint32_t>(static_cast<std::uint16_t>(xs[2 * i])) << 16 |
                              static_cast<std::uint16_t>(xs[2 * i + 1]);
            cx[at(i)] = static_cast<Long>(pair) >> (n & 31);
          }
          std::array<Word, 40> fast_d{};
          std::array<Word, 40> fast_sign{};
          std::array<Word, 40> literal_d{};
          std::array<Word, 40> literal_sign{};
          table->target_magnitudes(cx.data(), fast_d.data(), fast_sign.data());
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          kernels::target_magnitudes_chain(cx.data(), literal_d.data(), literal_sign.data());
          if (fast_d != literal_d || fast_sign != literal_sign || flag != overflow_flag) {
            return kernel_failure("target magnitudes", *table, m, n);
          }
        } else if (which == 0) {
          std::array<Word, 1600> fast{};
          std::array<Word, 1600> literal{};
          table->diagonal_sums(y.data(), fast.data());
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          kernels::diagonal_sums_chain(y.data(), literal.data());
          for (int q = 0; q < 40; ++q) {
            for (int delta = 0; delta <= q; ++delta) {
              if ((delta == 0 || delta % 5 != 0) && fast[at(40 * q + delta)] != literal[at(40 * q + delta)]) {
                return kernel_failure("diagonal sums", *table, q, delta);
              }
            }
          }
          if (flag != overflow_flag) return kernel_failure("diagonal sums", *table, m, n);
        } else if (which == 1) {
          std::array<Long, 40> fast{};
          std::array<Long, 40> literal{};
          table->backward_correlation(xs, y.data(), fast.data());
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          kernels::backward_correlation_chain(xs, y.data(), literal.data());
          if (fast != literal || flag != overflow_flag) return kernel_failure("backward correlation", *table, m, n);
        } else if (which == 4) {
          Long fast = table->correlation_from_one(xs, y.data());
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          if (fast != kernels::correlation_from_one_chain(xs, y.data()) || flag != overflow_flag) {
            return kernel_failure("correlation from one", *table, m, n);
          }
        } else if (which == 5) {
          std::array<Word, 80> fast{};
          std::array<Word, 80> literal{};
          std::copy(y.begin(), y.begin() + n, fast.begin());
          std::copy(y.begin(), y.begin() + n, literal.begin());
          table->combine_excitation(fast.data(), xs, a[0], a[1], n);
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          kernels::combine_excitation_chain(literal.data(), xs, a[0], a[1], n);
          if (fast != literal || flag != overflow_flag) return kernel_failure("combine excitation", *table, m, n);
        } else if (which == 3) {
          // Error terms from y, entries from the coefficient words (their
          // magnitudes for even n, inside the plain forms' domain but for the sum
          // of two pitch parts; any words for odd n), the predicted gain from x.
          kernels::GainErrorTerms t{};
          for (int k = 0; k < 5; ++k) {
            t.hi[k] = y[at(k)];
            t.lo[k] = y[at(5 + k)];
          }
          const auto entry_word = [&](int i) {
            const Word v = a[at(i)];
            return (n & 1) == 0 && v < 0 ? static_cast<Word>(-(v + 1)) : v;
          };
          std::array<kernels::GainEntry, 4> entries_a{};
          std::array<kernels::GainEntry, 8> entries_b{};
          for (int i = 0; i < 4; ++i) entries_a[at(i)] = {entry_word(2 * i), entry_word(2 * i + 1)};
          for (int j = 0; j < 8; ++j) entries_b[at(j)] = {entry_word(8 + 2 * j), entry_word(9 + 2 * j)};
          const Word taming = static_cast<Word>((n >> 1) & 1);
          const kernels::GainChoice fast = table->gain_search(t, entries_a.data(), entries_b.data(), 0, 0, xs[0], taming);
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          const kernels::GainChoice literal =
              kernels::gain_search_chain(t, entries_a.data(), entries_b.data(), 0, 0, xs[0], taming);
          if (fast.a != literal.a || fast.b != literal.b || flag != overflow_flag) {
            return kernel_failure("gain search", *table, m, n);
          }
        } else {
          // Magnitudes (words of either sign for odd n, which the plain forms leave
          // to the operators), correlations from the rest of the input, the
          // threshold and the budget from the coefficient words.
          std::array<Word, 40> d{};
          for (int i = 0; i < 40; ++i) d[at(i)] = (n & 1) == 0 && xs[i] < 0 ? static_cast<Word>(-(xs[i] + 1)) : xs[i];
          kernels::PulseCorrelations8k rr{};
          KernelWords more(data + 4, size - 4, mode);
          for (int i = 0; i < 80; ++i) static_cast<void>(more.next(signal_scale));  // past x
          for (auto& row : rr.diag) {
            for (Word& v : row) v = more.next(signal_scale);
          }
          for (auto& block : rr.cross) {
            for (auto& row : block) {
              for (Word& v : row) v = more.next(signal_scale);
            }
          }
          const Word threshold = (n & 2) == 0 && a[0] < 0 ? static_cast<Word>(-(a[0] + 1)) : a[0];
          Word fast_budget = a[1];
          Word literal_budget = a[1];
          const kernels::PulsePositions4 fast = table->pulse_search_8k(d.data(), rr, threshold, fast_budget);
          const Word flag = overflow_flag;
          overflow_flag = flag_in;
          const kernels::PulsePositions4 literal = kernels::pulse_search_8k_chain(d.data(), rr, threshold, literal_budget);
          if (fast != literal || fast_budget != literal_budget || flag != overflow_flag) {
            return kernel_failure("pulse search", *table, m, n);
          }
        }
        break;
      }
    }
    if (std::string failure = check_pulse_search_kernels(*table, a, x, y, m, n, flag_in); !failure.empty()) {
      return failure;
    }
  }
  return {};
}

}  // namespace lark::fuzz
