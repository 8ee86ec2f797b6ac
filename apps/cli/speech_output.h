// Speech output of the lark tool: the decoder's 8 kHz samples as WAV, FLAC or
// headerless 16-bit PCM, at 8000 Hz or resampled to another rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "files.h"
#include "options.h"
#include "resampler.h"

namespace lark::cli {

class SpeechOutput {
 public:
  // Failures are reported through `out`.
  SpeechOutput(OutputFile& out, const Options& o);
  SpeechOutput(const SpeechOutput&) = delete;
  SpeechOutput& operator=(const SpeechOutput&) = delete;
  ~SpeechOutput();

  // Writes n samples at 8000 Hz; false (reported) on failure. The output is
  // created by the first call.
  bool write(const std::int16_t* pcm, std::size_t n);
  // Completes the output (creating an empty one if nothing was written) and
  // puts it in place; false (reported) on failure.
  bool finish();
  // Samples written, at the output's rate.
  [[nodiscard]] std::uint64_t samples() const { return samples_; }

 private:
  struct Flac;
  bool start();
  bool put(const std::int16_t* pcm, std::size_t n);

  OutputFile& out_;
  const Options& o_;
  SpeechFormat format_;
  std::unique_ptr<Resampler> resampler_;
  std::unique_ptr<Flac> flac_;
  bool started_ = false;
  std::int64_t header_at_ = -1;  // a WAV header's offset in a seekable output
  std::uint64_t samples_ = 0;
  std::vector<float> resampled_;
  std::vector<std::int16_t> converted_;
  std::vector<unsigned char> bytes_;
};

// The 44-byte header of a WAV file of mono 16-bit PCM at `rate` holding
// data_bytes bytes of samples (0xFFFFFFFF: the length is not known).
[[nodiscard]] std::vector<unsigned char> wav_header(std::uint32_t rate, std::uint32_t data_bytes);
inline constexpr std::uint32_t kWavUnknownSize = 0xFFFFFFFFu;

}  // namespace lark::cli
