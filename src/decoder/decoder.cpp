// The public decoders, C and C++: payload unpacking, erasure decision, the frame
// driver, the postfilter with its per-frame control, and the output filter. Both
// interfaces run the one instance type below.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "bitstream/payload.h"
#include "bitstream/serial_format.h"
#include "c_status.h"
#include "decoder/decode_frame.h"
#include "decoder/postfilter.h"
#include "decoder/postprocess.h"
#include "fixed_point/fault_scope.h"
#include "lark/codec.h"
#include "lark/lark.h"

// One decoder: every memory it carries from frame to frame, plain data without
// pointers (so a byte copy forks it), plus what the last frame was.
struct LarkDecoder {
  lark::DecoderState decoder{};
  lark::PostfilterState postfilter{};
  lark::PostprocessState postprocess{};
  lark::PostfilterControl control{};
  std::array<lark::Word, lark::kSynthesisBufferLength> synthesis{};
  std::array<lark::Word, lark::kLpFilterAreaWords> lp_filters{};
  // Handed to decode_frame and then read by adapt_postfilter_control in the same frame; it lives
  // here so that it lasts between frames.
  lark::Word stationarity_flag = 0;
  // Starts at 60. After each frame that gets through the postfilter it is the last nonzero voicing
  // value of the two subframes, or 0 if both gave 0.
  lark::Word voicing_hint = 60;
  // Lets a lost frame stand in with the size of the frame before it. The start value of 80 means a
  // loss on the very first call counts as size 80.
  lark::Word previous_effective_size = 80;
  LarkFrameInfo last{};  // kind LARK_FRAME_NONE before the first frame

  LarkDecoder() {
    lark::reset_decoder(decoder);
    lark::reset_postfilter(postfilter);
    lark::reset_postprocess(postprocess);
    lark::reset_postfilter_control(control);
    lark::reset_comfort_noise(decoder.comfort);
  }
};

// lark_decoder_destroy frees the memory without running a destructor, so the type must also stay
// trivially destructible.
static_assert(std::is_trivially_copyable_v<LarkDecoder> && std::is_trivially_destructible_v<LarkDecoder>,
              "a byte copy must fork the decoder");
// lark_decoder_create places the instance in malloc memory, which is aligned only for
// std::max_align_t.
static_assert(alignof(LarkDecoder) <= alignof(std::max_align_t));
static_assert(sizeof(LarkDecoder) <= lark::Decoder::kStateBytes && alignof(LarkDecoder) <= 8,
              "the C++ Decoder holds the state inline");

namespace lark {
namespace {

// Erasure takes precedence over the frame type, so a damaged payload is reported as concealed. The
// bitrate is set apart from the kind: a concealed frame still carries one if its frame_type is a
// speech type.
LarkFrameInfo frame_info(const DecodedFrame& frame, bool erased, int bytes) {
  LarkFrameInfo info{};
  if (erased) {
    info.kind = LARK_FRAME_CONCEALED;
  } else if (frame.frame_type == FrameType::kUntransmitted) {
    info.kind = LARK_FRAME_UNTRANSMITTED;
  } else if (frame.frame_type == FrameType::kSid) {
    info.kind = LARK_FRAME_SID;
  } else {
    info.kind = LARK_FRAME_SPEECH;
  }
  if (frame.frame_type == FrameType::kSpeech8k) info.bitrate = LARK_BITRATE_8000;
  if (frame.frame_type == FrameType::kSpeech11k8) info.bitrate = LARK_BITRATE_11800;
  info.bytes = bytes;
  info.parity_error = frame.parity_error ? 1 : 0;
  return info;
}

// One frame of the decoder from a payload of a valid length, or a lost frame
// (payload == nullptr), into pcm[0 .. 80). On success the instance records
// what the frame was; a failure is an internal fault (the caller's contract
// says reset).
Status decode_payload(LarkDecoder& st, const std::span<const std::uint8_t>* payload, std::int16_t* pcm,
                      DecodeDiagnostics* diagnostics) {
  UnpackedFrame frame_in;
  Word size = 0;
  bool erased = true;  // a lost frame
  if (payload != nullptr) {
    // Returns before any decoder memory is touched, so a payload with a bad length leaves the
    // instance as it was.
    if (unpack_payload(*payload, size, frame_in) != Status::kOk) return Status::kBadPayloadLength;
    // Two copies of the LP mode that disagree: nothing in the frame can be trusted.
    erased = frame_in.damaged;
  }
  Word effective_size = size;
  // Losses after a 118-word frame keep 118, so the postfilter factors go on ramping. After a size
  // below 80 the result is 0, which is stored in turn, so further losses stay at 0.
  if (erased) effective_size = st.previous_effective_size < 80 ? Word{0} : st.previous_effective_size;

  // Must be opened before decode_frame: the check at the end of this function covers decoding,
  // postfilter and output filter together.
  const FaultScope faults;
  DecodedFrame frame;
  const ReceivedFrame received = {.params = frame_in.params, .bad = erased, .voicing_hint = st.voicing_hint};
  const Status decoded = decode_frame(st.decoder, received, st.synthesis.data(), st.lp_filters.data(),
                                      st.stationarity_flag, frame);
  // Filled before the status is tested, so a failed decode still leaves its diagnostics. The
  // synthesis copied here is the signal before the postfilter.
  if (diagnostics != nullptr) {
    *diagnostics = DecodeDiagnostics{};
    diagnostics->lsp_warning_low = frame.lsp_warning_low;
    diagnostics->lsp_warning_high = frame.lsp_warning_high;
    const Word* synthesis = st.synthesis.data() + kSynthesisHistory;
    std::copy(synthesis, synthesis + kFrameSamples, diagnostics->synthesis.begin());
  }
  if (decoded != Status::kOk) return decoded;

  // Needs the LP mode decode_frame has just produced, and runs once so that both subframes share
  // the same factors. For example, going from size 80 to 118 without the lowering condition,
  // gamma_ltp_q15 goes from 16384 to 16794 and is capped at 8192 at once.
  adapt_postfilter_control(st.control, effective_size, frame.lp_mode, st.stationarity_flag);
  std::copy(st.synthesis.begin() + kSynthesisHistory, st.synthesis.end(), pcm);
  // The old hint was already copied into `received`, so it can be cleared for this frame's
  // subframes to set.
  st.voicing_hint = 0;
  for (int s = 0; s < 2; ++s) {
    // The two filters lie back to back with lp_order + 1 coefficients each, so the second starts
    // at word 11 for order 10 and at word 31 for order 30.
    const Word* lp = st.lp_filters.data() + s * (frame.lp_order + 1);
    // The input is the synthesis buffer and not pcm, because the filter reads `order` samples
    // before the subframe and these must be unfiltered. Both subframes use the same pitch lag.
    const PostfilterInput in = {.t0 = frame.pitch_lag,
                                .synth = st.synthesis.data() + kSynthesisHistory + kSubframeLength * s,
                                .lp = lp,
                                .order = frame.lp_order,
                                .frame_type = to_word(frame.frame_type)};
    const Word voicing = postfilter_subframe(st.postfilter, in, st.control, pcm + kSubframeLength * s);
    // A later nonzero value wins, but a zero does not erase an earlier one: 57 then 0 leaves 57,
    // 57 then 58 leaves 58.
    if (voicing != 0) st.voicing_hint = voicing;
  }
  postprocess_speech(st.postprocess, pcm, kFrameSamples);
  st.previous_effective_size = effective_size;

  // By now pcm and the filter memories have already advanced. Only `last` still describes the
  // previous good frame, which is why the caller has to reset.
  if (faults.faulted()) {
    if (diagnostics != nullptr) {
      diagnostics->fault_num = faults.fault().num;
      diagnostics->fault_den = faults.fault().den;
    }
    return faults.status();
  }
  // A lost frame reports 0 bytes, whereas a damaged payload reports its real length along with the
  // concealed kind.
  st.last = frame_info(frame, erased, payload != nullptr ? static_cast<int>(payload->size()) : 0);
  return Status::kOk;
}

DecodeResult result_of(const LarkFrameInfo& info) {
  DecodeResult r;
  switch (info.kind) {
    case LARK_FRAME_SID: r.kind = FrameKind::kSid; break;
    case LARK_FRAME_UNTRANSMITTED: r.kind = FrameKind::kUntransmitted; break;
    case LARK_FRAME_CONCEALED: r.kind = FrameKind::kConcealed; break;
    default: r.kind = FrameKind::kSpeech; break;
  }
  // The cast relies on the Rate enumerators having the same numbers as the LARK_BITRATE values.
  // With no bitrate, the rate keeps its default.
  if (info.bitrate != 0) r.rate = static_cast<Rate>(info.bitrate);
  r.parity_error = info.parity_error != 0;
  return r;
}

// The instance a Decoder's constructors created in its inline storage.
LarkDecoder& core(unsigned char* storage) { return *std::launder(reinterpret_cast<LarkDecoder*>(storage)); }
const LarkDecoder& core(const unsigned char* storage) {
  // The pointer comes from a byte array, so std::launder is needed to reach the object constructed
  // in it.
  return *std::launder(reinterpret_cast<const LarkDecoder*>(storage));
}

// Both C++ entry points: checks the output, decodes, reports.
DecodeResult decode_into(LarkDecoder& st, const std::span<const std::uint8_t>* payload, std::span<std::int16_t> pcm,
                         DecodeDiagnostics* diagnostics) {
  DecodeResult r;
  // Both checks come before decode_payload, so a rejected call does not advance the decoder.
  if (pcm.size() < static_cast<std::size_t>(kFrameSamples)) {
    r.status = Status::kBufferTooSmall;
  } else if (payload != nullptr && !payload_kind(payload->size())) {
    r.status = Status::kBadPayloadLength;
  } else {
    r.status = decode_payload(st, payload, pcm.data(), diagnostics);
    if (r.ok()) r = result_of(st.last);
  }
  return r;
}

}  // namespace

Decoder::Decoder() { ::new (static_cast<void*>(state_)) LarkDecoder(); }
Decoder::Decoder(const Decoder& other) { ::new (static_cast<void*>(state_)) LarkDecoder(core(other.state_)); }
Decoder& Decoder::operator=(const Decoder& other) {
  // Both sides already hold a live instance, so plain assignment is enough, and assigning a
  // decoder to itself changes nothing.
  core(state_) = core(other.state_);
  return *this;
}

void Decoder::reset() { core(state_) = LarkDecoder(); }

DecodeResult Decoder::decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> pcm,
                             DecodeDiagnostics* diagnostics) {
  // The address of the span is never null, so an empty payload is checked as a payload and is not
  // taken for a lost frame.
  return decode_into(core(state_), &payload, pcm, diagnostics);
}

DecodeResult Decoder::decode_lost(std::span<std::int16_t> pcm, DecodeDiagnostics* diagnostics) {
  return decode_into(core(state_), nullptr, pcm, diagnostics);
}

}  // namespace lark

// ---- C interface ----------------------------------------------------------

extern "C" {

size_t lark_decoder_get_size(void) { return sizeof(LarkDecoder); }

// Constructs in raw memory of at least lark_decoder_get_size() bytes, whatever it held before;
// lark_decoder_reset instead assigns to an instance that already exists.
int lark_decoder_init(LarkDecoder* dec) {
  if (dec == nullptr) return LARK_ERR_BAD_ARG;
  ::new (static_cast<void*>(dec)) LarkDecoder();
  return LARK_OK;
}

LarkDecoder* lark_decoder_create(int* error) {
  void* memory = std::malloc(sizeof(LarkDecoder));
  const int status = memory == nullptr ? LARK_ERR_ALLOC_FAILED : lark_decoder_init(static_cast<LarkDecoder*>(memory));
  if (error != nullptr) *error = status;
  return static_cast<LarkDecoder*>(memory);
}

// Meant for instances from lark_decoder_create, as it calls free; a null pointer is ignored.
void lark_decoder_destroy(LarkDecoder* dec) { std::free(dec); }

int lark_decoder_reset(LarkDecoder* dec) {
  if (dec == nullptr) return LARK_ERR_BAD_ARG;
  *dec = LarkDecoder();
  return LARK_OK;
}

int lark_decode(LarkDecoder* dec, const uint8_t* frame, int len, int16_t* pcm) {
  // A null frame with len 0 signals a lost frame; a null frame with any other len is an argument
  // error.
  if (dec == nullptr || pcm == nullptr || (frame == nullptr && len != 0)) return LARK_ERR_BAD_ARG;
  // Tests len while it is still signed, ahead of the conversion to std::size_t below.
  if (frame != nullptr && lark_payload_kind(len) < 0) return LARK_ERR_BAD_PAYLOAD_LENGTH;
  const std::span<const std::uint8_t> payload(frame, frame != nullptr ? static_cast<std::size_t>(len) : 0);
  // pcm carries no length here, so the caller must provide room for a whole frame of 80 samples.
  const lark::Status status = lark::decode_payload(*dec, frame != nullptr ? &payload : nullptr, pcm, nullptr);
  if (status != lark::Status::kOk) return lark::c_error(status);
  return LARK_FRAME_SAMPLES;
}

int lark_decoder_get_last_frame_info(const LarkDecoder* dec, LarkFrameInfo* info) {
  // Before the first decoded frame this still succeeds and gives the kind LARK_FRAME_NONE.
  if (dec == nullptr || info == nullptr) return LARK_ERR_BAD_ARG;
  *info = dec->last;
  return LARK_OK;
}

}  // extern "C"
