// Sample-rate conversion of mono audio, high quality and deterministic: the same
// input gives the same output on every run. Self-contained (it needs only
// libsoxr), so bindings can compile it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lark {

// Streams mono samples from one rate to another. Output samples are float, full
// scale +-1.0; the output lines up with the input (no leading delay), and after
// finish() it holds round(input samples * out_rate / in_rate) samples.
class Resampler {
 public:
  // Rates in Hz, both > 0. error() tells whether it could be set up.
  Resampler(double in_rate, double out_rate);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Empty when the resampler works, else what went wrong.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] double in_rate() const { return in_rate_; }
  [[nodiscard]] double out_rate() const { return out_rate_; }

  // Takes in the next input samples and appends the output they complete to `out`.
  void process(std::span<const float> in, std::vector<float>& out);
  void process(std::span<const std::int16_t> in, std::vector<float>& out);
  // Ends the input: appends the rest of the output to `out`. Nothing may be
  // processed after it.
  void finish(std::vector<float>& out);

 private:
  void run(const float* in, std::size_t n, std::vector<float>& out);

  struct Soxr;
  std::unique_ptr<Soxr> soxr_;
  double in_rate_;
  double out_rate_;
  std::string error_;
  std::uint64_t consumed_ = 0;  // input samples taken in
  std::uint64_t produced_ = 0;  // output samples given out
  std::vector<float> scratch_;  // int16 input as float
};

// The whole of `in` converted from in_rate to out_rate.
[[nodiscard]] std::vector<float> resample(std::span<const float> in, double in_rate, double out_rate);

// A float sample (+-1.0 full scale) as 16-bit PCM: rounded to nearest, clipped.
[[nodiscard]] std::int16_t to_pcm16(float x);
// A 16-bit sample as float, exactly: s / 32768.
[[nodiscard]] inline float from_pcm16(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }

}  // namespace lark
