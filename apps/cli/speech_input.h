// Speech input of the lark tool: any audio file libsndfile reads, or headerless
// PCM when asked for, delivered as 8 kHz mono 16-bit samples.
//
// The input's kind is told by its first bytes, never by its name (except that a
// `.wav` name must hold a RIFF header): other formats' magic numbers and Lark
// bitstreams are refused as speech, also under --raw. Several channels are mixed
// down to one (their mean) and other rates resampled to 8000 Hz; one note on
// stderr says so. A file of 8 kHz mono 16-bit PCM passes through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "messages.h"
#include "options.h"
#include "resampler.h"

namespace lark::cli {

// A file format's first bytes.
struct Signature {
  const char* bytes;
  std::size_t n;
  const char* what;   // "a FLAC file", ...
  bool bitstream;     // a Lark bitstream, not speech
};

// The signature the start of an input shows, if it is one of a format that
// cannot be headerless speech; nullptr otherwise.
[[nodiscard]] const Signature* signature_of(const unsigned char* head, std::size_t n);

class SpeechInput {
 public:
  SpeechInput(InputFile& in, const Options& o, Messages& messages);
  SpeechInput(const SpeechInput&) = delete;
  SpeechInput& operator=(const SpeechInput&) = delete;
  ~SpeechInput();

  // Recognises and opens the input; false (reported) if it is not speech the
  // tool can read. Nothing has been written anywhere then.
  bool open();

  // Fills out[0..n) with the next 8 kHz samples; fewer only at the end.
  std::size_t read(std::int16_t* out, std::size_t n);
  // After the last read(): false (reported) if the input failed rather than
  // ended; warns about inputs that ended where their header says they do not.
  bool finish();

  // The input's own rate, channels and length in its frames (0 if unknown).
  [[nodiscard]] int rate() const { return rate_; }
  [[nodiscard]] int channels() const { return channels_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }
  // Input frames read so far.
  [[nodiscard]] std::uint64_t position() const { return position_; }
  // "WAV 16-bit PCM", "FLAC 24-bit", ... for the summary.
  [[nodiscard]] const std::string& description() const { return description_; }

 private:
  struct Sndfile;
  bool sniff();
  bool check_wav_header();
  bool open_sndfile();
  bool fill();

  InputFile& in_;
  const Options& o_;
  Messages& messages_;
  std::unique_ptr<Sndfile> sf_;
  std::unique_ptr<Resampler> resampler_;
  int rate_ = 0;
  int channels_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::string description_;
  bool wav_ = false;
  std::uint64_t wav_data_offset_ = 0;
  std::uint64_t wav_declared_bytes_ = 0;  // 0: the header left the size open or at 0
  bool ended_ = false;
  std::vector<float> frames_;  // interleaved input frames
  std::vector<float> mono_;
  std::vector<float> pending_;  // 8 kHz samples not delivered yet
  std::size_t pending_at_ = 0;
};

}  // namespace lark::cli
