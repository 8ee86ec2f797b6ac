// Lark speech codec: public API.
//
// An Encoder turns 10 ms frames of 16-bit PCM at 8 kHz (80 samples) into serial
// frame records; a Decoder turns records (or lost frames) back into 80 samples.
// Each instance holds every memory it carries from frame to frame and shares
// nothing with other instances, so any number of channels can run in one process
// and on many threads. Instances are copyable: a copy taken mid-stream continues
// exactly as the original would. Nothing is allocated after construction.
#pragma once

#include <cstdint>
#include <memory>

#include "lark/status.h"

namespace lark {

inline constexpr int kFrameSamples = 80;
// A serial record: sync word, size word and at most 118 bit words.
inline constexpr int kMaxRecordWords = 120;

// Bit rate of one frame.
enum class Rate : std::int16_t { k8000 = 1, k11800 = 2 };

// What a frame carried (encoder) or what the decoder produced from it.
enum class FrameKind : std::uint8_t {
  kSpeech,         // a coded speech frame
  kSid,            // a silence descriptor: comfort-noise parameters
  kUntransmitted,  // nothing sent: comfort noise continues
  kConcealed,      // decoder only: the frame was lost and has been concealed
};

struct EncodeReport {
  FrameKind kind = FrameKind::kSpeech;
  int frame_type = 0;         // 0 untransmitted, 1 SID, 3 speech 8.0, 4 speech 11.8
  int record_words = 0;       // words of the record written (2 + bits)
  bool lsp_warning_low = false;   // the quantized LSFs needed spreading at the low end
  bool lsp_warning_high = false;  // ... at the high end
  // For kDivisionError/kDivisionByZero: the offending operands.
  int fault_num = 0;
  int fault_den = 0;
};

class Encoder {
 public:
  explicit Encoder(bool dtx = false);
  Encoder(const Encoder& other);
  Encoder& operator=(const Encoder& other);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Returns the encoder to exactly its freshly constructed state.
  void reset();
  [[nodiscard]] bool dtx() const;
  // The frame counter handed to the last encoded frame: 0 before the first frame,
  // then 1, 2, ..., 32767, 256, 257, ... (small values mark the start-up period).
  [[nodiscard]] int frame_index() const;

  // Encodes pcm[0..79] into record[0..capacity-1] (at most kMaxRecordWords words).
  // Argument errors (kInvalidArgument, kBadRate, kBufferTooSmall) leave the
  // encoder untouched. After kDivisionError or kDivisionByZero, an internal fault
  // that well-formed arithmetic never reaches, the frame is abandoned half-way:
  // call reset() before encoding more.
  [[nodiscard]] Status encode(const std::int16_t* pcm, int samples, Rate rate,
                              std::int16_t* record, int capacity, EncodeReport* report = nullptr);

  // The local reconstruction of the last frame (80 samples, before any
  // postfiltering), identical to what a decoder reconstructs from the same records
  // as long as the synthesis does not overflow: only the decoder rescues an
  // overflowing synthesis (by scaling its excitation down), so from such a frame
  // on, near full scale, the two may differ.
  [[nodiscard]] const std::int16_t* last_synthesis() const;

  struct State;  // the plain-data state, defined inside the library

 private:
  std::unique_ptr<State> state_;
};

struct DecodeReport {
  FrameKind kind = FrameKind::kSpeech;
  int frame_type = 0;         // the effective frame type after concealment
  bool erased = false;        // the frame was treated as lost
  bool parity_error = false;  // the first subframe's pitch lag failed its parity check
  bool lsp_warning_low = false;   // the decoded LSFs needed spreading at the low end
  bool lsp_warning_high = false;  // ... at the high end
  int fault_num = 0;          // for kDivisionError/kDivisionByZero
  int fault_den = 0;
};

// Checks a record's first two words: kOk, kBadSyncWord (size not 0 and sync not
// 0x6B21) or kBadSerialSize (size not 0, 16, 80 or 118). A size of 0 is accepted
// whatever the sync word.
[[nodiscard]] Status check_record_header(std::int16_t sync, std::int16_t size);

class Decoder {
 public:
  Decoder();
  Decoder(const Decoder& other);
  Decoder& operator=(const Decoder& other);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  void reset();

  // Decodes one serial record (sync word, size word, size bit words; `words` is
  // what the caller has, at least 2) into pcm[0..79]. A record of size 0 whose
  // first word is not the sync word counts as a lost frame.
  [[nodiscard]] Status decode(const std::int16_t* record, int words, std::int16_t* pcm,
                              DecodeReport* report = nullptr);

  // Conceals one lost frame into pcm[0..79].
  [[nodiscard]] Status decode_lost(std::int16_t* pcm, DecodeReport* report = nullptr);

  // The reconstruction of the last frame before the postfilter (80 samples).
  [[nodiscard]] const std::int16_t* last_synthesis() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lark
