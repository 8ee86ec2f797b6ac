#include "resampler.h"

#include <soxr.h>

#include <cmath>

namespace lark {

struct Resampler::Soxr {
  soxr_t handle = nullptr;
  ~Soxr() {
    if (handle != nullptr) soxr_delete(handle);
  }
};

Resampler::Resampler(double in_rate, double out_rate)
    : soxr_(std::make_unique<Soxr>()), in_rate_(in_rate), out_rate_(out_rate) {
  if (!(in_rate > 0.0) || !(out_rate > 0.0)) {
    error_ = "sample rates must be positive";
    return;
  }
  // Float in and out, no dither, one thread: nothing random, nothing that
  // depends on scheduling.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t e = nullptr;
  soxr_->handle = soxr_create(in_rate, out_rate, 1, &e, &io, &quality, &runtime);
  if (e != nullptr) {
    error_ = e;
    soxr_.reset();
  }
}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  if (!in.empty()) run(in.data(), in.size(), out);
}

void Resampler::process(std::span<const std::int16_t> in, std::vector<float>& out) {
  scratch_.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) scratch_[i] = from_pcm16(in[i]);
  process(std::span<const float>(scratch_), out);
}

void Resampler::finish(std::vector<float>& out) {
  run(nullptr, 0, out);
  // soxr may give a sample more or less than the exact length at the end.
  const auto want = static_cast<std::uint64_t>(
      std::llround(static_cast<double>(consumed_) * out_rate_ / in_rate_));
  while (produced_ > want && !out.empty()) {
    out.pop_back();
    --produced_;
  }
  for (; produced_ < want; ++produced_) out.push_back(0.0f);
}

// Feeds n samples (none: the end of the input) and collects what comes out.
void Resampler::run(const float* in, std::size_t n, std::vector<float>& out) {
  if (!soxr_) return;
  consumed_ += n;
  const std::size_t step = 4096;
  std::size_t taken = 0;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + step);
    std::size_t idone = 0;
    std::size_t odone = 0;
    const soxr_error_t e = soxr_process(soxr_->handle, in != nullptr ? in + taken : nullptr,
                                        n - taken, &idone, out.data() + at, step, &odone);
    out.resize(at + odone);
    produced_ += odone;
    taken += idone;
    if (e != nullptr) {
      error_ = e;
      return;
    }
    // Done once all input is in and the output buffer was not filled.
    if (taken >= n && odone < step) return;
  }
}

std::vector<float> resample(std::span<const float> in, double in_rate, double out_rate) {
  Resampler r(in_rate, out_rate);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * out_rate / in_rate) + 16);
  r.process(in, out);
  r.finish(out);
  return out;
}

std::int16_t to_pcm16(float x) {
  const float scaled = std::nearbyint(x * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace lark
