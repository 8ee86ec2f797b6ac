// The public encoder: input conditioning, the frame driver and packing.
#include <algorithm>

#include "bitstream/serial_format.h"
#include "encoder/encode_frame.h"
#include "excitation/preprocess.h"
#include "lark/codec.h"

namespace lark {

struct Encoder::State {
  PreprocessState preprocess{};
  EncoderState encoder{};
  FrameParams params{};
  Word frame_index = 0;  // of the last frame coded; 0 before the first

  explicit State(bool dtx) {
    reset_preprocess(preprocess);
    reset_encoder(encoder, dtx);
  }
};

namespace {

// 1, 2, ..., 32767, then 256, 257, ...: the start-up period of the detectors
// (small indices) happens once per stream.
Word next_frame_index(Word index) { return index == kWordMax ? Word{256} : static_cast<Word>(index + 1); }

Status fault_status(EncodeReport* report) {
  const ArithFault f = arith_fault;
  if (report != nullptr) {
    report->fault_num = f.num;
    report->fault_den = f.den;
  }
  return f.kind == ArithFault::Kind::kDivisionByZero ? Status::kDivisionByZero : Status::kDivisionError;
}

FrameKind kind_of(Word frame_type) {
  switch (frame_type) {
    case 0: return FrameKind::kUntransmitted;
    case 1: return FrameKind::kSid;
    default: return FrameKind::kSpeech;
  }
}

}  // namespace

Encoder::Encoder(bool dtx) : state_(std::make_unique<State>(dtx)) {}
Encoder::Encoder(const Encoder& other) : state_(std::make_unique<State>(*other.state_)) {}
Encoder& Encoder::operator=(const Encoder& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

void Encoder::reset() { *state_ = State(state_->encoder.dtx); }
bool Encoder::dtx() const { return state_->encoder.dtx; }
int Encoder::frame_index() const { return state_->frame_index; }

const std::int16_t* Encoder::last_synthesis() const {
  return state_->encoder.synthesis.data() + kSynthesisHistory;
}

Status Encoder::encode(const std::int16_t* pcm, int samples, Rate rate, std::int16_t* record,
                       int capacity, EncodeReport* report) {
  if (report != nullptr) *report = EncodeReport{};
  if (pcm == nullptr || record == nullptr || samples != kFrameSamples) return Status::kInvalidArgument;
  const auto rate_word = static_cast<Word>(rate);
  if (rate_word != 1 && rate_word != 2) return Status::kBadRate;
  if (capacity < kMaxRecordWords) return Status::kBufferTooSmall;

  State& st = *state_;
  Word* fresh = st.encoder.speech.data() + kSpeechNewOffset;
  std::copy(pcm, pcm + kFrameSamples, fresh);
  preprocess_speech(st.preprocess, fresh, kFrameSamples);
  st.frame_index = next_frame_index(st.frame_index);

  clear_arith_fault();
  EncodeNotes notes;
  const Status coded = encode_frame(st.encoder, st.params, st.frame_index, rate_word, notes);
  if (report != nullptr) {
    report->lsp_warning_low = notes.lsp_warning_low;
    report->lsp_warning_high = notes.lsp_warning_high;
  }
  if (has_arith_fault()) return fault_status(report);
  if (coded != Status::kOk) return coded;

  SerialFrame frame;
  const Status packed = pack_frame_bits(st.params, frame);
  if (packed != Status::kOk) return packed;
  const int words = frame.length();
  std::copy(frame.words.begin(), frame.words.begin() + words, record);
  if (report != nullptr) {
    report->frame_type = to_word(st.params.type);
    report->kind = kind_of(to_word(st.params.type));
    report->record_words = words;
  }
  return Status::kOk;
}

}  // namespace lark
