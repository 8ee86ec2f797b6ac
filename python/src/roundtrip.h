// larkcodec.roundtrip: audio through the codec and back.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace larkcodec {

namespace py = pybind11;

// The channel's conditions: bit rate, discontinuous transmission, and the
// share, seed and mean burst length (in frames; 1: independent) of frame loss.
struct Condition {
  int bitrate = 8000;
  bool dtx = false;
  double loss = 0.0;
  std::uint64_t seed = 0;
  double burst = 1.0;
};

// 8 kHz samples pcm[0..n) through encoder, loss and decoder: n samples out, the
// last frame completed with zeros on the way in and cut back on the way out.
std::vector<std::int16_t> roundtrip_8k(const std::int16_t* pcm, std::size_t n, const Condition& c);

// Samples in [-1, 1) at `rate` Hz: resampled to 8 kHz, coded, resampled back,
// as many samples out as in.
std::vector<float> roundtrip_any(std::span<const float> audio, double rate, const Condition& c);

// The Python function: checks its arguments (ValueError, TypeError) and codes
// every channel of `audio` without the GIL.
py::array roundtrip(const py::handle& audio, const py::handle& sample_rate, int bitrate, bool dtx,
                    double loss, const py::handle& seed, double burst);

// larkcodec.narrowband: audio of any rate, type and channel count as the
// codec takes it: mixed down to mono (the mean of the channels), resampled to
// 8 kHz, rounded to int16.
py::array narrowband(const py::handle& audio, const py::handle& sample_rate);

// larkcodec.loss_mask: which of `frames` frames the loss pattern of roundtrip()
// (and `lark roundtrip`) drops.
py::array_t<bool> loss_mask(py::ssize_t frames, double loss, const py::handle& seed, double burst);

}  // namespace larkcodec
