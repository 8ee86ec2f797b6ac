// The public encoders, C and C++: input conditioning, the frame driver and
// packing. Both interfaces run the one instance type below.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "bitstream/payload.h"
#include "bitstream/serial_format.h"
#include "c_status.h"
#include "encoder/encode_frame.h"
#include "excitation/preprocess.h"
#include "lark/codec.h"
#include "lark/lark.h"

// One encoder: every memory it carries from frame to frame, plain data without
// pointers (so a byte copy forks it), plus what the last frame was.
struct LarkEncoder {
  lark::PreprocessState preprocess{};
  lark::EncoderState encoder{};
  lark::FrameParams params{};
  lark::Word frame_index = 0;  // of the last frame coded; 0 before the first
  LarkFrameInfo last{};        // kind LARK_FRAME_NONE before the first frame

  // Also serves as the reset path: building a new instance and assigning it clears the memories
  // that `reset_encoder` on its own would keep.
  explicit LarkEncoder(bool dtx) {
    lark::reset_preprocess(preprocess);
    lark::reset_encoder(encoder, dtx);
  }
};

static_assert(std::is_trivially_copyable_v<LarkEncoder> && std::is_trivially_destructible_v<LarkEncoder>,
              "a byte copy must fork the encoder");
// `malloc` aligns for `max_align_t`, so `lark_encoder_create` needs no aligned allocation as long
// as this holds.
static_assert(alignof(LarkEncoder) <= alignof(std::max_align_t));
// A field added to the state that outgrows `kStateBytes` stops the build here instead of
// overrunning the inline array.
static_assert(sizeof(LarkEncoder) <= lark::Encoder::kStateBytes && alignof(LarkEncoder) <= 8,
              "the C++ Encoder holds the state inline");

namespace lark {
namespace {

// 1, 2, ..., 32767, then 256, 257, ...: the start-up period of the detectors
// (small indices) happens once per stream.
Word next_frame_index(Word index) { return index == kWordMax ? Word{256} : static_cast<Word>(index + 1); }

// The record size alone tells the kind of frame. For SID and untransmitted frames `bitrate` stays
// 0, since only the speech branch sets it.
LarkFrameInfo frame_info(const SerialFrame& record) {
  LarkFrameInfo info{};
  info.bytes = payload_bytes(record.size()).value_or(0);
  switch (record.size()) {
    case kSerialSizeUntransmitted: info.kind = LARK_FRAME_UNTRANSMITTED; break;
    case kSerialSizeSid: info.kind = LARK_FRAME_SID; break;
    default:
      info.kind = LARK_FRAME_SPEECH;
      info.bitrate = record.size() == kSerialSize8k ? LARK_BITRATE_8000 : LARK_BITRATE_11800;
      break;
  }
  return info;
}

// Codes one frame of checked arguments into payload[0 .. enc.last.bytes); the
// payload buffer holds the rate's longest payload. A failure leaves the frame
// abandoned half-way: the caller's contract says reset.
Status encode_payload(LarkEncoder& st, const std::int16_t* pcm, Rate rate, std::uint8_t* payload,
                      EncodeDiagnostics* diagnostics) {
  // The coded frame is speech[120..199], so of 80 new samples the first 40 land at 160-199 and are
  // coded now, while the last 40 at 200-239 are only look-ahead until the next call. The output
  // thus trails the input by 40 samples.
  Word* fresh = st.encoder.speech.data() + kSpeechNewOffset;
  std::copy(pcm, pcm + kFrameSamples, fresh);
  preprocess_speech(st.preprocess, fresh, kFrameSamples);
  // Advanced before coding, so the first frame has index 1 and 0 is never passed on. A frame that
  // fails still uses up its index.
  st.frame_index = next_frame_index(st.frame_index);

  EncodeNotes notes;
  // Any rate other than `k8000` would select mode 2 here, so both interfaces check with `is_rate`
  // first.
  const RateMode* mode = rate_mode_for(rate == Rate::k8000 ? Word{1} : Word{2});
  const Status coded = encode_frame(st.encoder, st.params, st.frame_index, *mode, notes);
  // Filled in before the status check so that the operands of a fault reach the caller even when
  // the frame is abandoned.
  if (diagnostics != nullptr) {
    *diagnostics = EncodeDiagnostics{};
    diagnostics->frame_index = st.frame_index;
    diagnostics->lsp_warning_low = notes.lsp_warning_low;
    diagnostics->lsp_warning_high = notes.lsp_warning_high;
    diagnostics->fault_num = notes.fault_num;
    diagnostics->fault_den = notes.fault_den;
  }
  if (coded != Status::kOk) return coded;
  SerialFrame record;
  const Status packed = pack_frame_bits(st.params, record);
  if (packed != Status::kOk) return packed;
  // The span takes the rate's longest payload as its length, not the size of the caller's buffer,
  // which is why both interfaces compare the two beforehand.
  pack_payload_bits(record, std::span<std::uint8_t>(payload, max_payload_bytes(rate)));
  // Set only once packing has succeeded; after a failure `last` still describes the previous good
  // frame.
  st.last = frame_info(record);
  if (diagnostics != nullptr) {
    // Skips the past samples kept for the backward LP analysis to reach the 80 of the current
    // frame.
    const Word* synthesis = st.encoder.synthesis.data() + kSynthesisHistory;
    std::copy(synthesis, synthesis + kFrameSamples, diagnostics->synthesis.begin());
  }
  return Status::kOk;
}

bool is_rate(Rate rate) { return rate == Rate::k8000 || rate == Rate::k11800; }

// The instance an Encoder's constructors created in its inline storage.
LarkEncoder& core(unsigned char* storage) { return *std::launder(reinterpret_cast<LarkEncoder*>(storage)); }
const LarkEncoder& core(const unsigned char* storage) {
  return *std::launder(reinterpret_cast<const LarkEncoder*>(storage));
}

}  // namespace

// No destructor call has to match this placement new, because the instance is trivially
// destructible.
Encoder::Encoder(bool dtx) { ::new (static_cast<void*>(state_)) LarkEncoder(dtx); }
Encoder::Encoder(const Encoder& other) { ::new (static_cast<void*>(state_)) LarkEncoder(core(other.state_)); }
// Both sides already hold a live instance, so plain assignment is enough, and assigning an encoder
// to itself changes nothing.
Encoder& Encoder::operator=(const Encoder& other) {
  core(state_) = core(other.state_);
  return *this;
}

// The DTX switch is read from the old state before the new instance replaces it, so it is the one
// setting that survives.
void Encoder::reset() { core(state_) = LarkEncoder(dtx()); }
bool Encoder::dtx() const { return core(state_).encoder.dtx.enabled; }

// Arguments are checked before the state is touched: a call rejected for its sizes or rate neither
// advances the frame index nor disturbs the memories, and the stream can go on without a reset.
EncodeResult Encoder::encode(std::span<const std::int16_t> pcm, Rate rate, std::span<std::uint8_t> payload,
                             EncodeDiagnostics* diagnostics) {
  EncodeResult result;
  if (pcm.size() != static_cast<std::size_t>(kFrameSamples)) {
    result.status = Status::kInvalidArgument;
  } else if (!is_rate(rate)) {
    result.status = Status::kBadRate;
  } else if (payload.size() < max_payload_bytes(rate)) {
    result.status = Status::kBufferTooSmall;
  } else {
    LarkEncoder& st = core(state_);
    result.status = encode_payload(st, pcm.data(), rate, payload.data(), diagnostics);
    if (result.ok()) {
      // Size, kind and rate are filled in on success only; otherwise they keep their defaults.
      result.bytes = static_cast<std::size_t>(st.last.bytes);
      result.kind = st.last.kind == LARK_FRAME_SPEECH ? FrameKind::kSpeech
                    : st.last.kind == LARK_FRAME_SID  ? FrameKind::kSid
                                                      : FrameKind::kUntransmitted;
      result.rate = rate;
    }
  }
  return result;
}

}  // namespace lark

// ---- C interface ----------------------------------------------------------

extern "C" {

size_t lark_encoder_get_size(void) { return sizeof(LarkEncoder); }

// Constructs in place without reading what the memory held, so raw memory of
// `lark_encoder_get_size` bytes will do if it is suitably aligned.
int lark_encoder_init(LarkEncoder* enc, int dtx) {
  if (enc == nullptr || (dtx != 0 && dtx != 1)) return LARK_ERR_BAD_ARG;
  ::new (static_cast<void*>(enc)) LarkEncoder(dtx == 1);
  return LARK_OK;
}

LarkEncoder* lark_encoder_create(int dtx, int* error) {
  int status = LARK_ERR_BAD_ARG;
  void* memory = nullptr;
  if (dtx == 0 || dtx == 1) {
    memory = std::malloc(sizeof(LarkEncoder));
    // `lark_encoder_init` cannot fail at this point, as the pointer and `dtx` have both been
    // checked, so no error path has to free the memory.
    status = memory == nullptr ? LARK_ERR_ALLOC_FAILED : lark_encoder_init(static_cast<LarkEncoder*>(memory), dtx);
  }
  if (error != nullptr) *error = status;
  return static_cast<LarkEncoder*>(memory);
}

// Only for instances from `lark_encoder_create`; memory the caller supplied to `lark_encoder_init`
// must not come here. Null is accepted, as `free` ignores it.
void lark_encoder_destroy(LarkEncoder* enc) { std::free(enc); }

int lark_encoder_reset(LarkEncoder* enc) {
  if (enc == nullptr) return LARK_ERR_BAD_ARG;
  *enc = LarkEncoder(enc->encoder.dtx.enabled);
  return LARK_OK;
}

int lark_encoder_get_dtx(const LarkEncoder* enc) {
  if (enc == nullptr) return LARK_ERR_BAD_ARG;
  return enc->encoder.dtx.enabled ? 1 : 0;
}

int lark_encode(LarkEncoder* enc, const int16_t* pcm, int bitrate, uint8_t* frame, int max_bytes) {
  if (enc == nullptr || pcm == nullptr || frame == nullptr) return LARK_ERR_BAD_ARG;
  const auto rate = static_cast<lark::Rate>(bitrate);
  if (!lark::is_rate(rate)) return LARK_ERR_BAD_BITRATE;
  // Compared as signed numbers, so a negative `max_bytes` is rejected; as an unsigned value it
  // would pass for a huge buffer. Room for the longest payload is required even if the frame turns
  // out to be a short SID.
  if (max_bytes < static_cast<int>(lark::max_payload_bytes(rate))) return LARK_ERR_BUFFER_TOO_SMALL;
  const lark::Status coded = lark::encode_payload(*enc, pcm, rate, frame, nullptr);
  if (coded != lark::Status::kOk) return lark::c_error(coded);
  return enc->last.bytes;
}

// Reports the last frame coded successfully, or `LARK_FRAME_NONE` after init or reset.
int lark_encoder_get_last_frame_info(const LarkEncoder* enc, LarkFrameInfo* info) {
  if (enc == nullptr || info == nullptr) return LARK_ERR_BAD_ARG;
  *info = enc->last;
  return LARK_OK;
}

}  // extern "C"
