// The public decoders, C and C++: record checks, erasure decision, the frame
// driver, the postfilter with its per-frame control, and the output filter. Both
// interfaces run the one instance type below.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "bitstream/serial_format.h"
#include "decoder/decode_frame.h"
#include "decoder/postfilter.h"
#include "decoder/postprocess.h"
#include "fixed_point/fault_scope.h"
#include "excitation/pitch.h"
#include "bitstream/payload.h"
#include "c_status.h"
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
  lark::Word stationarity_flag = 0;
  lark::Word voicing_hint = 60;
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

static_assert(std::is_trivially_copyable_v<LarkDecoder>, "a byte copy must fork the decoder");
static_assert(alignof(LarkDecoder) <= alignof(std::max_align_t));

namespace lark {

static_assert(kMaxRecordWords == kMaxSerialWords);

struct Decoder::State {
  LarkDecoder core;
};

Status check_record_header(std::int16_t sync, std::int16_t size) {
  if (size == 0) return Status::kOk;
  if (sync != SYNC_WORD) return Status::kBadSyncWord;
  if (!is_serial_size(size)) return Status::kBadSerialSize;
  return Status::kOk;
}

namespace {

FrameKind kind_of(Word effective_type, bool erased) {
  if (erased) return FrameKind::kConcealed;
  switch (effective_type) {
    case 0: return FrameKind::kUntransmitted;
    case 1: return FrameKind::kSid;
    default: return FrameKind::kSpeech;
  }
}

LarkFrameInfo frame_info(const DecodeReport& report, int bytes) {
  LarkFrameInfo info{};
  switch (report.kind) {
    case FrameKind::kSpeech: info.kind = LARK_FRAME_SPEECH; break;
    case FrameKind::kSid: info.kind = LARK_FRAME_SID; break;
    case FrameKind::kUntransmitted: info.kind = LARK_FRAME_UNTRANSMITTED; break;
    case FrameKind::kConcealed: info.kind = LARK_FRAME_CONCEALED; break;
  }
  if (report.frame_type == to_word(FrameType::kSpeech8k)) info.bitrate = LARK_BITRATE_8000;
  if (report.frame_type == to_word(FrameType::kSpeech11k8)) info.bitrate = LARK_BITRATE_11800;
  info.bytes = bytes;
  info.parity_error = report.parity_error ? 1 : 0;
  return info;
}

}  // namespace

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::Decoder(const Decoder& other) : state_(std::make_unique<State>(*other.state_)) {}
Decoder& Decoder::operator=(const Decoder& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

void Decoder::reset() { state_->core = LarkDecoder(); }

const std::int16_t* Decoder::last_synthesis() const {
  return state_->core.synthesis.data() + kSynthesisHistory;
}

namespace {

// One frame of the decoder, from a record whose header has been checked (or a
// lost frame: record == nullptr). `report` is filled in any case; on success
// the instance records what the frame was, with its payload length `bytes`.
Status decode_record(LarkDecoder& st, const SerialFrame* record, int bytes, std::int16_t* pcm,
                     DecodeReport& report);

}  // namespace

Status Decoder::decode(const std::int16_t* record, int words, std::int16_t* pcm, DecodeReport* report) {
  DecodeReport local;
  if (report == nullptr) report = &local;
  *report = DecodeReport{};
  if (record == nullptr || pcm == nullptr || words < 2) return Status::kInvalidArgument;
  const Status header = check_record_header(record[0], record[1]);
  if (header != Status::kOk) return header;
  if (words < kSerialHeaderWords + record[1]) return Status::kTruncatedRecord;
  SerialFrame frame;
  std::copy(record, record + kSerialHeaderWords + record[1], frame.words.begin());
  return decode_record(state_->core, &frame, payload_bytes(frame.size()).value_or(0), pcm, *report);
}

Status Decoder::decode_lost(std::int16_t* pcm, DecodeReport* report) {
  DecodeReport local;
  if (report == nullptr) report = &local;
  *report = DecodeReport{};
  if (pcm == nullptr) return Status::kInvalidArgument;
  return decode_record(state_->core, nullptr, 0, pcm, *report);
}

namespace {

Status decode_record(LarkDecoder& st, const SerialFrame* record, int bytes, std::int16_t* pcm,
                     DecodeReport& report) {
  UnpackedFrame frame_in;
  Word size = 0;
  Word bad = 1;  // a lost frame
  if (record != nullptr) {
    size = record->size();
    const Status unpacked = unpack_frame_bits(*record, frame_in);
    if (unpacked != Status::kOk) return unpacked;
    bad = frame_in.damaged ? 1 : 0;
    if (size == 0 && record->sync() != SYNC_WORD) bad = 1;
  }
  Word effective_size = size;
  if (bad == 1) effective_size = st.previous_effective_size < 80 ? Word{0} : st.previous_effective_size;

  const FaultScope faults;
  DecodedFrame frame;
  const Status decoded = decode_frame(st.decoder, frame_in.params, bad == 1, st.voicing_hint,
                                      st.synthesis.data(), st.lp_filters.data(), st.stationarity_flag,
                                      frame);
  report.erased = bad == 1;
  report.parity_error = frame.parity_error;
  report.lsp_warning_low = frame.lsp_warning_low;
  report.lsp_warning_high = frame.lsp_warning_high;
  report.frame_type = to_word(frame.frame_type);
  report.kind = kind_of(to_word(frame.frame_type), bad == 1);
  if (decoded != Status::kOk) return decoded;

  adapt_postfilter_control(st.control, effective_size, frame.lp_mode, st.stationarity_flag);
  std::copy(st.synthesis.begin() + kSynthesisHistory, st.synthesis.end(), pcm);
  st.voicing_hint = 0;
  for (int s = 0; s < 2; ++s) {
    const Word* lp = st.lp_filters.data() + s * (frame.lp_order + 1);
    const Word voicing = postfilter_subframe(st.postfilter, frame.pitch_lag,
                                             st.synthesis.data() + kSynthesisHistory + kSubframeLength * s, lp,
                                             pcm + kSubframeLength * s, st.control, frame.lp_order, to_word(frame.frame_type));
    if (voicing != 0) st.voicing_hint = voicing;
  }
  postprocess_speech(st.postprocess, pcm, kFrameSamples);
  st.previous_effective_size = effective_size;

  if (faults.faulted()) {
    report.fault_num = faults.fault().num;
    report.fault_den = faults.fault().den;
    return faults.status();
  }
  st.last = frame_info(report, bytes);
  return Status::kOk;
}

}  // namespace
}  // namespace lark

// ---- C interface ----------------------------------------------------------

extern "C" {

size_t lark_decoder_get_size(void) { return sizeof(LarkDecoder); }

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

void lark_decoder_destroy(LarkDecoder* dec) { std::free(dec); }

int lark_decoder_reset(LarkDecoder* dec) {
  if (dec == nullptr) return LARK_ERR_BAD_ARG;
  *dec = LarkDecoder();
  return LARK_OK;
}

int lark_decode(LarkDecoder* dec, const uint8_t* frame, int len, int16_t* pcm) {
  if (dec == nullptr || pcm == nullptr || (frame == nullptr && len != 0)) return LARK_ERR_BAD_ARG;
  lark::DecodeReport report;
  lark::Status status = lark::Status::kOk;
  if (frame == nullptr) {
    status = lark::decode_record(*dec, nullptr, 0, pcm, report);
  } else {
    if (len < 0 || len > LARK_MAX_FRAME_BYTES) return LARK_ERR_BAD_PAYLOAD_LENGTH;
    lark::SerialFrame record;
    const std::span<const std::uint8_t> payload(frame, static_cast<std::size_t>(len));
    if (lark::unpack_payload_bits(payload, record) != lark::Status::kOk) return LARK_ERR_BAD_PAYLOAD_LENGTH;
    status = lark::decode_record(*dec, &record, len, pcm, report);
  }
  if (status != lark::Status::kOk) return lark::c_error(status);
  return LARK_FRAME_SAMPLES;
}

int lark_decoder_get_last_frame_info(const LarkDecoder* dec, LarkFrameInfo* info) {
  if (dec == nullptr || info == nullptr) return LARK_ERR_BAD_ARG;
  *info = dec->last;
  return LARK_OK;
}

}  // extern "C"
