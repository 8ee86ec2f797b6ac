// The public encoders, C and C++: input conditioning, the frame driver and
// packing. Both interfaces run the one instance type below.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "c_status.h"
#include "bitstream/payload.h"
#include "bitstream/serial_format.h"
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

  explicit LarkEncoder(bool dtx) {
    lark::reset_preprocess(preprocess);
    lark::reset_encoder(encoder, dtx);
  }
};

static_assert(std::is_trivially_copyable_v<LarkEncoder>, "a byte copy must fork the encoder");
static_assert(alignof(LarkEncoder) <= alignof(std::max_align_t));

namespace lark {

struct Encoder::State {
  LarkEncoder core;
};

namespace {

// 1, 2, ..., 32767, then 256, 257, ...: the start-up period of the detectors
// (small indices) happens once per stream.
Word next_frame_index(Word index) { return index == kWordMax ? Word{256} : static_cast<Word>(index + 1); }

FrameKind kind_of(Word frame_type) {
  switch (frame_type) {
    case 0: return FrameKind::kUntransmitted;
    case 1: return FrameKind::kSid;
    default: return FrameKind::kSpeech;
  }
}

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

// Codes one frame of checked arguments (rate 1 or 2) into `record`. A failure
// leaves the frame abandoned half-way: the caller's contract says reset.
Status encode_record(LarkEncoder& st, const std::int16_t* pcm, Word rate, SerialFrame& record,
                     EncodeReport* report) {
  const RateMode* mode = rate_mode_for(rate);
  if (mode == nullptr) return Status::kBadRate;
  Word* fresh = st.encoder.speech.data() + kSpeechNewOffset;
  std::copy(pcm, pcm + kFrameSamples, fresh);
  preprocess_speech(st.preprocess, fresh, kFrameSamples);
  st.frame_index = next_frame_index(st.frame_index);

  EncodeNotes notes;
  const Status coded = encode_frame(st.encoder, st.params, st.frame_index, *mode, notes);
  if (report != nullptr) {
    report->lsp_warning_low = notes.lsp_warning_low;
    report->lsp_warning_high = notes.lsp_warning_high;
    report->fault_num = notes.fault_num;
    report->fault_den = notes.fault_den;
  }
  if (coded != Status::kOk) return coded;
  const Status packed = pack_frame_bits(st.params, record);
  if (packed != Status::kOk) return packed;
  st.last = frame_info(record);
  if (report != nullptr) {
    report->frame_type = to_word(st.params.type);
    report->kind = kind_of(to_word(st.params.type));
    report->record_words = record.length();
  }
  return Status::kOk;
}

}  // namespace

Encoder::Encoder(bool dtx) : state_(std::make_unique<State>(State{LarkEncoder(dtx)})) {}
Encoder::Encoder(const Encoder& other) : state_(std::make_unique<State>(*other.state_)) {}
Encoder& Encoder::operator=(const Encoder& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

void Encoder::reset() { state_->core = LarkEncoder(state_->core.encoder.dtx.enabled); }
bool Encoder::dtx() const { return state_->core.encoder.dtx.enabled; }
int Encoder::frame_index() const { return state_->core.frame_index; }

const std::int16_t* Encoder::last_synthesis() const {
  return state_->core.encoder.synthesis.data() + kSynthesisHistory;
}

Status Encoder::encode(const std::int16_t* pcm, int samples, Rate rate, std::int16_t* record,
                       int capacity, EncodeReport* report) {
  if (report != nullptr) *report = EncodeReport{};
  if (pcm == nullptr || record == nullptr || samples != kFrameSamples) return Status::kInvalidArgument;
  const auto rate_word = static_cast<Word>(rate);
  if (rate_word != 1 && rate_word != 2) return Status::kBadRate;
  if (capacity < kMaxRecordWords) return Status::kBufferTooSmall;

  SerialFrame frame;
  const Status coded = encode_record(state_->core, pcm, rate_word, frame, report);
  if (coded != Status::kOk) return coded;
  std::copy(frame.words.begin(), frame.words.begin() + frame.length(), record);
  return Status::kOk;
}

}  // namespace lark

// ---- C interface ----------------------------------------------------------

extern "C" {

size_t lark_encoder_get_size(void) { return sizeof(LarkEncoder); }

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
    status = memory == nullptr ? LARK_ERR_ALLOC_FAILED : lark_encoder_init(static_cast<LarkEncoder*>(memory), dtx);
  }
  if (error != nullptr) *error = status;
  return static_cast<LarkEncoder*>(memory);
}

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
  lark::Word rate = 0;
  int needed = 0;
  switch (bitrate) {
    case LARK_BITRATE_8000: rate = 1; needed = LARK_PAYLOAD_BYTES_8000; break;
    case LARK_BITRATE_11800: rate = 2; needed = LARK_PAYLOAD_BYTES_11800; break;
    default: return LARK_ERR_BAD_BITRATE;
  }
  if (max_bytes < needed) return LARK_ERR_BUFFER_TOO_SMALL;

  lark::SerialFrame record;
  const lark::Status coded = lark::encode_record(*enc, pcm, rate, record, nullptr);
  if (coded != lark::Status::kOk) return lark::c_error(coded);
  return lark::pack_payload_bits(record, std::span<std::uint8_t>(frame, static_cast<std::size_t>(needed)));
}

int lark_encoder_get_last_frame_info(const LarkEncoder* enc, LarkFrameInfo* info) {
  if (enc == nullptr || info == nullptr) return LARK_ERR_BAD_ARG;
  *info = enc->last;
  return LARK_OK;
}

}  // extern "C"
