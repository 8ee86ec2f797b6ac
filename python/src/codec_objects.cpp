// larkcodec._larkcodec: the streaming Encoder and Decoder over the C API.
//
// Each Python object owns one library state and is used by one thread at a
// time (a mutex, taken after the GIL is released, serialises concurrent calls on
// the same object); different objects share nothing, so threads scale. All
// argument checks and conversions happen with the GIL held, all coding without it.
#include "codec_objects.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace larkcodec {

namespace {

// What a pickled object was made by: the layout of the state bytes belongs to
// one version of the library.
constexpr int kPickleFormat = 1;

// `frame` counts from 1. Coding errors pass the position in the stream since creation or the last
// reset, while frame_argument() numbers frames by their position in the caller's iterable.
std::string frame_message(std::size_t frame, int status) {
  return "frame " + std::to_string(frame) + ": " + lark_strerror(status);
}

// The library's name of a frame kind (LARK_FRAME_...).
const char* kind_name(int kind) {
  // LARK_FRAME_NONE, the kind reported before the first frame and after a reset, reaches the
  // default branch, as would a kind not listed here.
  switch (kind) {
    case LARK_FRAME_SPEECH: return "speech";
    case LARK_FRAME_SID: return "sid";
    case LARK_FRAME_UNTRANSMITTED: return "untransmitted";
    case LARK_FRAME_CONCEALED: return "concealed";
    default: return "none";
  }
}

// An instance made by lark_*_create(), or the reason it could not be.
template <typename T>
T* created(T* instance, int error) {
  // `error` matters only for a null instance. An allocation failure becomes std::bad_alloc, which
  // pybind11 raises as MemoryError; other reasons become a CodecError with the library's text.
  if (instance == nullptr) {
    if (error == LARK_ERR_ALLOC_FAILED) throw std::bad_alloc();
    throw CodecError(lark_strerror(error));
  }
  return instance;
}

// Both pickles start with the format number and the library version. The size is tested first so
// that indexing t[0] and t[1] is valid, and the version must match exactly because the state is
// stored as the raw bytes of the library's block.
void check_state_header(const py::tuple& t, std::size_t fields, const char* what) {
  if (t.size() != fields || t[0].cast<int>() != kPickleFormat) {
    throw py::value_error(std::string("not a pickled larkcodec.") + what + " of this version");
  }
  if (t[1].cast<std::string>() != lark_version_string()) {
    throw py::value_error(std::string("a larkcodec.") + what + " pickled by library version " +
                          t[1].cast<std::string>() + " cannot be restored by version " +
                          lark_version_string());
  }
}

}  // namespace

// Returns a copy, so the result depends on no Python object and can be used once the GIL is
// released.
std::string frame_bytes(const py::handle& frame, std::size_t index) {
  if (py::isinstance<py::bytes>(frame)) return std::string(frame.cast<std::string_view>());
  if (PyObject_CheckBuffer(frame.ptr()) != 0) {
    const py::buffer_info info = py::reinterpret_borrow<py::buffer>(frame).request();
    // The bytes must lie side by side to be copied as one block. A view such as memoryview(b)[::2]
    // has stride 2 and is refused; with fewer than two items the stride has no effect, so it is
    // not tested.
    if (info.itemsize == 1 && (info.ndim == 1 && (info.size < 2 || info.strides[0] == 1))) {
      return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size));
    }
  }
  throw py::type_error("frame " + std::to_string(index) +
                       ": a frame is bytes (b\"\" when untransmitted) or None when lost, not " +
                       std::string(py::str(py::type::handle_of(frame).attr("__name__"))));
}

// Returns its argument so that it can validate inside an initialiser or assignment: when it
// throws, nothing has been stored.
int checked_bitrate(int bitrate) {
  if (bitrate != LARK_BITRATE_8000 && bitrate != LARK_BITRATE_11800) {
    throw py::value_error(std::string(lark_strerror(LARK_ERR_BAD_BITRATE)) + ": bitrate must be 8000 or 11800 (bit/s), not " +
                          std::to_string(bitrate));
  }
  return bitrate;
}

// Nothing is converted or copied. The array must already be native int16, one-dimensional and
// contiguous, because code() walks it with a plain pointer.
Pcm pcm_argument(const py::handle& obj, const char* name) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(name) + " must be a numpy array of int16 samples, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (!py::isinstance<py::array_t<std::int16_t>>(arr) || arr.dtype().byteorder() == '>') {
    throw py::value_error(std::string(name) + " must hold int16 samples, not " +
                          std::string(py::str(arr.dtype())) + " (use .astype(numpy.int16))");
  }
  if (arr.ndim() != 1) {
    throw py::value_error(std::string(name) + " must be one-dimensional (mono), not of shape " +
                          std::string(py::str(arr.attr("shape"))));
  }
  if ((arr.flags() & py::array::c_style) == 0) {
    throw py::value_error(std::string(name) +
                          " must be contiguous in memory (use numpy.ascontiguousarray)");
  }
  // The result carries a reference to the array along with the raw pointer, which keeps the
  // samples alive while encode() works without the GIL.
  return Pcm{arr, static_cast<const std::int16_t*>(arr.data()), static_cast<std::size_t>(arr.size())};
}

// ---- Encoder ----------------------------------------------------------------------

FrameInfo::FrameInfo(const LarkFrameInfo& info)
    : kind(kind_name(info.kind)), bitrate(info.bitrate), bytes(info.bytes), parity_error(info.parity_error != 0) {}

// Written like a Python call, hence True and False instead of the C++ spellings.
std::string FrameInfo::repr() const {
  return "FrameInfo(kind='" + kind + "', bitrate=" + std::to_string(bitrate) + ", bytes=" + std::to_string(bytes) +
         ", parity_error=" + (parity_error ? "True" : "False") + ")";
}

Encoder::Encoder(int bitrate, bool dtx) : bitrate_(checked_bitrate(bitrate)), dtx_(dtx) {
  int error = LARK_OK;
  state_.reset(created(lark_encoder_create(dtx ? 1 : 0, &error), error));
}

FrameInfo Encoder::last_frame() const {
  // Waits for a running encode() or flush(), so the information is not read while a frame is being
  // coded.
  const std::lock_guard lock(mutex_);
  LarkFrameInfo info{};
  lark_encoder_get_last_frame_info(state_.get(), &info);
  return FrameInfo(info);
}

void Encoder::set_bitrate(int bitrate) { bitrate_ = checked_bitrate(bitrate); }

// Cuts the stream into 80-sample frames across calls; the caller holds mutex_. With 50 samples
// held and n = 200, 30 samples complete the first frame, the next 160 give two more straight from
// `pcm`, and the last 10 are held. No Python object may be touched here, since the GIL is
// released.
std::vector<Payload> Encoder::code(const std::int16_t* pcm, std::size_t n) {
  std::vector<Payload> out;
  out.reserve((pending_count_ + n) / kFrameSamples);
  std::size_t used = 0;
  if (pending_count_ > 0) {
    const std::size_t take = std::min(kFrameSamples - pending_count_, n);
    std::copy_n(pcm, take, pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_));
    pending_count_ += take;
    used = take;
    // The input ran out before the held frame was full: everything has been stored, and no payload
    // is due yet.
    if (pending_count_ < kFrameSamples) return out;
    out.push_back(code_frame(pending_.data()));
    pending_count_ = 0;
  }
  for (; n - used >= kFrameSamples; used += kFrameSamples) out.push_back(code_frame(pcm + used));
  // pending_ is free at this point, either empty on entry or just coded, and fewer than 80 samples
  // remain, so they fit from its start.
  std::copy_n(pcm + used, n - used, pending_.begin());
  pending_count_ = n - used;
  return out;
}

Payload Encoder::code_frame(const std::int16_t* pcm) {
  Payload p;
  const int len = lark_encode(state_.get(), pcm, bitrate_, p.bytes.data(), LARK_MAX_FRAME_BYTES);
  // frames_ counts only successes, so the frame that failed is the next one.
  if (len < 0) throw CodecError(frame_message(frames_ + 1, len));
  // A length of 0 is a valid result with dtx on. The empty payload is still returned, so the
  // output keeps one entry per 10 ms frame.
  p.size = static_cast<std::size_t>(len);
  ++frames_;
  return p;
}

py::list Encoder::encode(const py::handle& pcm) {
  const Pcm in = pcm_argument(pcm, "pcm");
  std::vector<Payload> frames;
  {
    // The order of these two declarations matters. The lock is destroyed first, also when an
    // exception unwinds, so the mutex is free before the GIL is requested again. The other way
    // round, this thread could wait for the GIL while one in getstate() holds it and waits for the
    // mutex.
    py::gil_scoped_release nogil;
    const std::lock_guard lock(mutex_);
    frames = code(in.data, in.size);
  }
  return to_list(frames);
}

py::list Encoder::flush() {
  std::vector<Payload> frames;
  {
    py::gil_scoped_release nogil;
    const std::lock_guard lock(mutex_);
    if (pending_count_ > 0) {
      // Pads the last partial frame with silence: 30 held samples are followed by 50 zeros. With
      // nothing held, flush() returns an empty list.
      std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_), pending_.end(), 0);
      // Cleared before coding, so the padded samples are not kept if code_frame() throws.
      pending_count_ = 0;
      frames.push_back(code_frame(pending_.data()));
    }
  }
  return to_list(frames);
}

// Drops held samples without coding them and restarts the frame numbers used in error messages.
// The bit rate and the dtx setting stay.
void Encoder::reset() {
  py::gil_scoped_release nogil;
  const std::lock_guard lock(mutex_);
  lark_encoder_reset(state_.get());
  pending_count_ = 0;
  frames_ = 0;
}

// The library's block can be saved as plain bytes because it holds no pointers. The lock keeps the
// block, the frame count and the held samples from the same moment; only samples actually held are
// stored, so 50 of them take 100 bytes.
py::tuple Encoder::getstate() const {
  const std::lock_guard lock(mutex_);
  const auto* bytes = reinterpret_cast<const char*>(state_.get());
  return py::make_tuple(kPickleFormat, lark_version_string(), bitrate_, dtx_, frames_,
                        py::bytes(bytes, lark_encoder_get_size()),
                        py::bytes(reinterpret_cast<const char*>(pending_.data()),
                                  pending_count_ * sizeof(std::int16_t)));
}

std::unique_ptr<Encoder> Encoder::setstate(const py::tuple& t) {
  check_state_header(t, 7, "Encoder");
  // The ordinary constructor checks the bit rate and allocates the block, which is then
  // overwritten. The new object is not shared yet, so no lock is needed.
  auto enc = std::make_unique<Encoder>(t[2].cast<int>(), t[3].cast<bool>());
  const auto state = t[5].cast<std::string_view>();
  const auto pending = t[6].cast<std::string_view>();
  // Held samples are whole 16-bit words and always fewer than a frame, since code() codes a frame
  // as soon as it is full: 158 bytes (79 samples) is the longest valid value, and 160 is refused.
  if (state.size() != lark_encoder_get_size() || pending.size() % 2 != 0 ||
      pending.size() >= kFrameSamples * sizeof(std::int16_t)) {
    throw py::value_error("corrupt pickled larkcodec.Encoder");
  }
  enc->frames_ = t[4].cast<std::size_t>();
  std::memcpy(static_cast<void*>(enc->state_.get()), state.data(), state.size());
  std::memcpy(enc->pending_.data(), pending.data(), pending.size());
  enc->pending_count_ = pending.size() / sizeof(std::int16_t);
  return enc;
}

// Creates Python objects, so it must run with the GIL held, after the coding scope has ended.
py::list Encoder::to_list(const std::vector<Payload>& frames) {
  py::list out(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out[i] = py::bytes(reinterpret_cast<const char*>(frames[i].bytes.data()), frames[i].size);
  }
  return out;
}

// ---- Decoder ----------------------------------------------------------------------

Decoder::Decoder() {
  int error = LARK_OK;
  state_.reset(created(lark_decoder_create(&error), error));
}

FrameInfo Decoder::last_frame() const {
  const std::lock_guard lock(mutex_);
  LarkFrameInfo info{};
  lark_decoder_get_last_frame_info(state_.get(), &info);
  return FrameInfo(info);
}

// The caller holds mutex_ and provides 80 samples of `pcm` per frame. If a frame fails, those
// before it have already advanced the decoder and frames_.
void Decoder::decode_into(const std::vector<Frame>& frames, std::int16_t* pcm) {
  for (const Frame& f : frames) {
    // A null pointer means lost. An untransmitted frame also has length 0 but passes a real
    // pointer, which is how lark_decode() tells the two apart.
    const int got = lark_decode(state_.get(), f.lost ? nullptr : f.bytes.data(),
                                static_cast<int>(f.size), pcm);
    if (got < 0) throw CodecError(frame_message(frames_ + 1, got));
    ++frames_;
    pcm += kFrameSamples;
  }
}

Decoder::Frame Decoder::frame_argument(const py::handle& frame, std::size_t index) {
  Frame f;
  if (frame.is_none()) {
    f.lost = true;
    return f;
  }
  const std::string bytes = frame_bytes(frame, index);
  // The size is compared before it is narrowed to int; otherwise a huge buffer could wrap to a
  // valid length, for instance 2^32 + 10 bytes to 10.
  const int kind = bytes.size() > LARK_MAX_FRAME_BYTES ? LARK_ERR_BAD_PAYLOAD_LENGTH
                                                        : lark_payload_kind(static_cast<int>(bytes.size()));
  if (kind < 0) {
    throw CodecError("frame " + std::to_string(index) + ": " + lark_strerror(kind) + " (" +
                     std::to_string(bytes.size()) + " bytes; a payload has 0, 2, 10 or 15)");
  }
  std::copy(bytes.begin(), bytes.end(), f.bytes.begin());
  f.size = bytes.size();
  return f;
}

py::array_t<std::int16_t> Decoder::decode(const py::handle& frame) {
  return decode_frames(py::make_tuple(frame));
}

py::array_t<std::int16_t> Decoder::decode_frames(const py::iterable& frames) {
  // Every frame is checked before any is decoded: a corrupt one leaves the state as it was.
  std::vector<Frame> checked;
  // Only saves reallocations: a generator has no length and is simply consumed by the loop below.
  if (py::hasattr(frames, "__len__")) checked.reserve(py::len(frames));
  for (const py::handle f : frames) checked.push_back(frame_argument(f, checked.size() + 1));
  py::array_t<std::int16_t> pcm(static_cast<py::ssize_t>(checked.size() * kFrameSamples));
  // The pointer is fetched while the GIL is still held, because decode_into() may not call into
  // Python. Three frames fill 240 samples, and an empty iterable gives an empty array.
  std::int16_t* out = pcm.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::lock_guard lock(mutex_);
    decode_into(checked, out);
  }
  return pcm;
}

void Decoder::reset() {
  py::gil_scoped_release nogil;
  const std::lock_guard lock(mutex_);
  lark_decoder_reset(state_.get());
  frames_ = 0;
}

py::tuple Decoder::getstate() const {
  // Keeps the block from being copied while another thread is part-way through a frame.
  const std::lock_guard lock(mutex_);
  return py::make_tuple(kPickleFormat, lark_version_string(), frames_,
                        py::bytes(reinterpret_cast<const char*>(state_.get()), lark_decoder_get_size()));
}

std::unique_ptr<Decoder> Decoder::setstate(const py::tuple& t) {
  check_state_header(t, 4, "Decoder");
  auto dec = std::make_unique<Decoder>();
  const auto state = t[3].cast<std::string_view>();
  // Checked before the copy, which writes exactly the size of the block allocated by the
  // constructor.
  if (state.size() != lark_decoder_get_size()) throw py::value_error("corrupt pickled larkcodec.Decoder");
  dec->frames_ = t[2].cast<std::size_t>();
  std::memcpy(static_cast<void*>(dec->state_.get()), state.data(), state.size());
  return dec;
}

}  // namespace larkcodec
