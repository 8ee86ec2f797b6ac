// larkcodec._larkcodec: the streaming Encoder and Decoder, and the argument
// checks the module's functions share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lark/lark.h"

namespace larkcodec {

namespace py = pybind11;

inline constexpr std::size_t kFrameSamples = LARK_FRAME_SAMPLES;

// A corrupt frame or a failure inside the library: larkcodec.Error in Python.
struct CodecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checked arguments: ValueError (or TypeError for a wrong kind of object).
int checked_bitrate(int bitrate);

// The bytes of frame number `index` (counted from 1): bytes, bytearray or a
// memoryview of bytes, else TypeError.
std::string frame_bytes(const py::handle& frame, std::size_t index);

// A one-dimensional C-contiguous int16 array and the samples it holds (valid as
// long as `array` lives).
struct Pcm {
  py::array array;
  const std::int16_t* data;
  std::size_t size;
};
Pcm pcm_argument(const py::handle& obj, const char* name);

// One coded frame: `size` (0, 2, 10 or 15) bytes of `bytes`.
struct Payload {
  std::array<std::uint8_t, LARK_MAX_FRAME_BYTES> bytes{};
  std::size_t size = 0;
};

// What the last frame was (LarkFrameInfo with the kind as a word): kind "none",
// "speech", "sid", "untransmitted" or "concealed".
struct FrameInfo {
  explicit FrameInfo(const LarkFrameInfo& info);
  [[nodiscard]] std::string repr() const;

  std::string kind;
  int bitrate;
  int bytes;
  bool parity_error;
};

struct EncoderDeleter {
  void operator()(LarkEncoder* e) const { lark_encoder_destroy(e); }
};
struct DecoderDeleter {
  void operator()(LarkDecoder* d) const { lark_decoder_destroy(d); }
};

// Invariant: pending_count_ < kFrameSamples samples wait in pending_ for the
// rest of their frame; frames_ frames have been coded since creation or reset.
class Encoder {
 public:
  Encoder(int bitrate, bool dtx);

  py::list encode(const py::handle& pcm);
  py::list flush();
  void reset();

  [[nodiscard]] int bitrate() const { return bitrate_; }
  void set_bitrate(int bitrate);
  [[nodiscard]] bool dtx() const { return dtx_; }
  [[nodiscard]] std::size_t pending() const { return pending_count_; }
  [[nodiscard]] std::size_t frames() const { return frames_; }
  [[nodiscard]] FrameInfo last_frame() const;

  py::tuple getstate() const;
  static std::unique_ptr<Encoder> setstate(const py::tuple& t);

 private:
  // Codes the whole frames of pending_ + pcm[0..n), keeps the rest (no GIL).
  std::vector<Payload> code(const std::int16_t* pcm, std::size_t n);
  Payload code_frame(const std::int16_t* pcm);
  static py::list to_list(const std::vector<Payload>& frames);

  std::unique_ptr<LarkEncoder, EncoderDeleter> state_;
  int bitrate_;
  bool dtx_;
  std::array<std::int16_t, kFrameSamples> pending_{};
  std::size_t pending_count_ = 0;
  std::size_t frames_ = 0;
  mutable std::mutex mutex_;
};

class Decoder {
 public:
  Decoder();

  py::array_t<std::int16_t> decode(const py::handle& frame);
  py::array_t<std::int16_t> decode_frames(const py::iterable& frames);
  void reset();
  [[nodiscard]] std::size_t frames() const { return frames_; }
  [[nodiscard]] FrameInfo last_frame() const;

  py::tuple getstate() const;
  static std::unique_ptr<Decoder> setstate(const py::tuple& t);

 private:
  // A frame as the library takes it: lost, or `size` payload bytes.
  struct Frame {
    std::array<std::uint8_t, LARK_MAX_FRAME_BYTES> bytes{};
    std::size_t size = 0;
    bool lost = false;
  };
  static Frame frame_argument(const py::handle& frame, std::size_t index);
  void decode_into(const std::vector<Frame>& frames, std::int16_t* pcm);

  std::unique_ptr<LarkDecoder, DecoderDeleter> state_;
  std::size_t frames_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace larkcodec
