// The public decoder: record checks, erasure decision, the frame driver, the
// postfilter with its per-frame control, and the output filter.
#include <algorithm>

#include "bitstream/serial_format.h"
#include "decoder/decode_frame.h"
#include "decoder/postfilter.h"
#include "decoder/postprocess.h"
#include "excitation/pitch.h"
#include "lark/codec.h"

namespace lark {

static_assert(kMaxRecordWords == kMaxSerialWords);

struct Decoder::State {
  DecoderState decoder{};
  PostfilterState postfilter{};
  PostprocessState postprocess{};
  PostfilterControl control{};
  std::array<Word, kDecSynthesisBufferLength> synthesis{};
  std::array<Word, kLpFilterAreaWords> lp_filters{};
  Word stationarity_flag = 0;
  Word voicing_hint = 60;
  Word previous_effective_size = 80;

  State() {
    reset_decoder(decoder);
    reset_postfilter(postfilter);
    reset_postprocess(postprocess);
    reset_postfilter_control(control);
    reset_comfort_noise(decoder.comfort);
  }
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

void Decoder::reset() { *state_ = State(); }

const std::int16_t* Decoder::last_synthesis() const {
  return state_->synthesis.data() + kDecSynthesisHistory;
}

namespace {

// One frame of the decoder, from a record whose header has been checked (or a
// lost frame: record == nullptr).
Status decode_record(Decoder::State& st, const SerialFrame* record, std::int16_t* pcm, DecodeReport* report);

}  // namespace

Status Decoder::decode(const std::int16_t* record, int words, std::int16_t* pcm, DecodeReport* report) {
  if (report != nullptr) *report = DecodeReport{};
  if (record == nullptr || pcm == nullptr || words < 2) return Status::kInvalidArgument;
  const Status header = check_record_header(record[0], record[1]);
  if (header != Status::kOk) return header;
  if (words < kSerialHeaderWords + record[1]) return Status::kTruncatedRecord;
  SerialFrame frame;
  std::copy(record, record + kSerialHeaderWords + record[1], frame.words.begin());
  return decode_record(*state_, &frame, pcm, report);
}

Status Decoder::decode_lost(std::int16_t* pcm, DecodeReport* report) {
  if (report != nullptr) *report = DecodeReport{};
  if (pcm == nullptr) return Status::kInvalidArgument;
  return decode_record(*state_, nullptr, pcm, report);
}

namespace {

Status decode_record(Decoder::State& st, const SerialFrame* record, std::int16_t* pcm, DecodeReport* report) {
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

  clear_arith_fault();
  DecodedFrame frame;
  const Status decoded = decode_frame(st.decoder, frame_in.params, bad == 1, st.voicing_hint,
                                      st.synthesis.data(), st.lp_filters.data(), st.stationarity_flag,
                                      frame);
  if (report != nullptr) {
    report->erased = bad == 1;
    report->parity_error = frame.parity_error;
    report->lsp_warning_low = frame.lsp_warning_low;
    report->lsp_warning_high = frame.lsp_warning_high;
    report->frame_type = frame.frame_type;
    report->kind = kind_of(frame.frame_type, bad == 1);
  }
  if (decoded != Status::kOk) return decoded;

  adapt_postfilter_control(st.control, effective_size, to_word(frame.lp_mode), st.stationarity_flag);
  std::copy(st.synthesis.begin() + kDecSynthesisHistory, st.synthesis.end(), pcm);
  st.voicing_hint = 0;
  for (int s = 0; s < 2; ++s) {
    const Word* lp = st.lp_filters.data() + s * (frame.lp_order + 1);
    const Word voicing = postfilter_subframe(st.postfilter, frame.pitch_lag,
                                             st.synthesis.data() + kDecSynthesisHistory + 40 * s, lp,
                                             pcm + 40 * s, st.control, frame.lp_order, frame.frame_type);
    if (voicing != 0) st.voicing_hint = voicing;
  }
  postprocess_speech(st.postprocess, pcm, kFrameSamples);
  st.previous_effective_size = effective_size;

  if (has_arith_fault()) {
    if (report != nullptr) {
      report->fault_num = arith_fault.num;
      report->fault_den = arith_fault.den;
    }
    return arith_fault.kind == ArithFault::Kind::kDivisionByZero ? Status::kDivisionByZero
                                                                 : Status::kDivisionError;
  }
  return Status::kOk;
}

}  // namespace
}  // namespace lark
