// larkcodec._larkcodec: the module's bindings and their docstrings.
#include <pybind11/pybind11.h>

#include "codec_objects.h"
#include "lark_file.h"
#include "roundtrip.h"

namespace py = pybind11;
using larkcodec::Decoder;
using larkcodec::Encoder;

namespace {

// The signatures and defaults written in these strings repeat the py::arg values of the bindings
// below. A default changed in one place needs the same change in the other.
constexpr const char* kEncoderDoc = R"(Encoder(bitrate=8000, dtx=False)

Streaming encoder: int16 samples at 8 kHz in, one payload per 10 ms frame out.

``bitrate`` is 8000 or 11800 bit/s (it may be changed between calls through the
``bitrate`` attribute); ``dtx`` turns on discontinuous transmission, in which
silence is sent as occasional 2-byte silence descriptors and empty frames.

An encoder is picklable at any point of a stream: the restored copy continues
exactly as the original would.)";

// With 30 samples kept, 100 new ones make 130, so one payload comes back and 50 samples wait for
// the next call. A caller that needs the tail coded must end the stream with flush().
constexpr const char* kEncodeDoc = R"(encode(pcm) -> list[bytes]

Codes the whole 80-sample frames of ``pcm`` (a 1-D C-contiguous int16 numpy
array of any length) together with the samples kept from the previous call, and
keeps the rest for the next call. Returns one payload per frame: 10 bytes at
8000 bit/s, 15 at 11800, 2 for a silence descriptor and b"" for a frame not
transmitted (with dtx), so that the list keeps the timeline.)";

constexpr const char* kFlushDoc = R"(flush() -> list[bytes]

Codes the samples still kept, completed with zeros to a whole frame: a list of
one payload, or an empty list when no samples were kept.)";

constexpr const char* kDecoderDoc = R"(Decoder()

Streaming decoder: one payload in, 80 int16 samples at 8 kHz out. Picklable at
any point of a stream.)";

constexpr const char* kDecodeDoc = R"(decode(frame) -> numpy.ndarray

Decodes one frame into 80 int16 samples. ``frame`` is the payload bytes (any
bytes-like object), b"" for a frame not transmitted, or None for a lost frame,
which is concealed. Raises larkcodec.Error, leaving the decoder as it was, for a
payload of any other length than 0, 2, 10 or 15 bytes.)";

// Checking the whole list first matters because decoding depends on the frames before: after a
// list decoded halfway, the caller could not correct the bad frame and pass the same list again.
constexpr const char* kDecodeFramesDoc = R"(decode_frames(frames) -> numpy.ndarray

Decodes an iterable of frames (as for decode) into 80 samples per frame. Every
frame is checked before any is decoded: on larkcodec.Error nothing has changed.)";

// The burst length also limits the loss: checked_burst refuses a loss above burst / (burst + 1)
// when burst is above 1 and loss below 1, so a burst of 2 allows a loss of up to 2/3.
constexpr const char* kRoundtripDoc = R"(roundtrip(audio, sample_rate=8000, bitrate=8000, dtx=False, loss=0.0, seed=0, burst=1.0) -> numpy.ndarray

Passes audio through the codec and back, as a telephone channel would: audio at
any sample rate is resampled to 8 kHz (libsoxr, high quality), coded at
``bitrate`` with or without ``dtx``, each frame is lost with probability
``loss`` (drawn from a generator seeded with ``seed``, the same for every
channel; in bursts of ``burst`` frames on average when above 1, the share of
losses staying ``loss``) and concealed, and the result resampled back. Returns an array of the
same shape, dtype and sample rate as ``audio``: int16, float32 or float64 (floats
in [-1, 1)), of shape (samples,) or (samples, channels), C-contiguous. Each
channel is coded on its own.

For 8 kHz int16 input the result equals ``lark roundtrip --loss 100*loss --seed
seed`` (the tool's loss is in percent) on the same samples, bit for bit, and
16-bit mono input at another rate equals it with ``--output-rate`` that rate.)";

constexpr const char* kFrameInfoDoc = R"(What the last frame coded or decoded was.

``kind`` is "none" (no frame yet), "speech", "sid" (silence descriptor),
"untransmitted" or "concealed" (decoder: the frame was lost); ``bitrate`` the
rate of speech (for a concealed frame the rate concealed, 0 in comfort noise),
else 0; ``bytes`` the payload length; ``parity_error`` (decoder) True when a
check on the speech parameters failed, a sign of bit errors in the payload.)";

constexpr const char* kNarrowbandDoc = R"(narrowband(audio, sample_rate=8000) -> numpy.ndarray

Audio as the codec takes it: int16, float32 or float64 samples of shape
(samples,) or (samples, channels) at any rate, mixed down to mono (the mean of
the channels), resampled to 8 kHz (libsoxr) and rounded to int16; as the lark
tool reads its input.)";

// With equal loss, seed and burst, entry i tells whether roundtrip() drops frame i. For n samples
// at 8 kHz the number of frames is n / 80 rounded up, so 200 samples need a mask of 3.
constexpr const char* kLossMaskDoc = R"(loss_mask(frames, loss, seed, burst=1.0) -> numpy.ndarray

Which of ``frames`` frames the seeded loss pattern of roundtrip() drops (a bool
array): each frame with probability ``loss``, independently (``burst`` 1) or in
bursts of ``burst`` frames on average; the same for a given seed on every
platform.)";

constexpr const char* kWriteLarkDoc = R"(write_lark(frames, dtx=False) -> bytes

A whole .lark file of the frames (payload bytes, b"" for untransmitted, None
for lost): a header, flagged for DTX when ``dtx``, then one record per frame,
so that the file keeps the timeline. larkcodec.Error for a payload of a wrong
length.)";

constexpr const char* kReadLarkDoc = R"(read_lark(data) -> list

The frames of a whole .lark file: payload bytes, or None for a frame that was
lost (or damaged in the file). larkcodec.Error, saying where, for data that is
not a .lark file or one of an unknown version, a truncated or a corrupt file.)";

}  // namespace

PYBIND11_MODULE(_larkcodec, m) {
  m.doc() = "The Lark speech codec compiled in: streaming Encoder and Decoder, roundtrip.";
  // Without this registration pybind11 would turn CodecError, a std::runtime_error, into
  // RuntimeError. Exceptions thrown as py::value_error or py::type_error need no entry here and
  // arrive as ValueError and TypeError.
  py::register_exception<larkcodec::CodecError>(m, "Error");

  // These attributes are copies made at import, so assigning to them from Python does not alter
  // the codec.
  m.attr("FRAME_SAMPLES") = static_cast<int>(larkcodec::kFrameSamples);
  m.attr("SAMPLE_RATE") = LARK_SAMPLE_RATE;
  m.attr("BITRATES") = py::make_tuple(LARK_BITRATE_8000, LARK_BITRATE_11800);
  m.attr("MAX_FRAME_BYTES") = LARK_MAX_FRAME_BYTES;
  m.attr("library_version") = lark_version_string();

  // Registered before Encoder and Decoder so that pybind11 can show the Python type name in the
  // signatures of their last_frame getters. There is no init, so Python cannot construct one. As
  // last_frame returns by value, an object already obtained keeps describing its frame after
  // further ones are coded.
  py::class_<larkcodec::FrameInfo>(m, "FrameInfo", kFrameInfoDoc)
      .def_readonly("kind", &larkcodec::FrameInfo::kind)
      .def_readonly("bitrate", &larkcodec::FrameInfo::bitrate)
      .def_readonly("bytes", &larkcodec::FrameInfo::bytes)
      .def_readonly("parity_error", &larkcodec::FrameInfo::parity_error)
      .def("__repr__", &larkcodec::FrameInfo::repr);

  // bitrate has a setter, while dtx is fixed at construction. For pickling, setstate returns a
  // std::unique_ptr, the default holder of py::class_, so the restored object passes to Python
  // without a copy; Encoder holds a std::mutex and can be neither copied nor moved.
  py::class_<Encoder>(m, "Encoder", kEncoderDoc)
      .def(py::init<int, bool>(), py::arg("bitrate") = 8000, py::arg("dtx") = false)
      .def("encode", &Encoder::encode, py::arg("pcm"), kEncodeDoc)
      .def("flush", &Encoder::flush, kFlushDoc)
      .def("reset", &Encoder::reset, "reset() -> None\n\nReturns to the fresh state, dropping kept samples.")
      .def_property("bitrate", &Encoder::bitrate, &Encoder::set_bitrate, "Bit rate of the next frames: 8000 or 11800.")
      .def_property_readonly("dtx", &Encoder::dtx, "Whether discontinuous transmission is on.")
      .def_property_readonly("pending", &Encoder::pending, "Samples kept for the next frame (0..79).")
      .def_property_readonly("frames", &Encoder::frames, "Frames coded since creation or reset.")
      .def_property_readonly("last_frame", &Encoder::last_frame, "What the last frame coded was (a FrameInfo).")
      .def(py::pickle([](const Encoder& x) { return x.getstate(); },
                        [](const py::tuple& t) { return Encoder::setstate(t); }));

  // Pickles the same way as Encoder: the tuple from getstate goes to setstate, which hands over a
  // new object by pointer because the mutex rules out a copy here too.
  py::class_<Decoder>(m, "Decoder", kDecoderDoc)
      .def(py::init<>())
      .def("decode", &Decoder::decode, py::arg("frame"), kDecodeDoc)
      .def("decode_frames", &Decoder::decode_frames, py::arg("frames"), kDecodeFramesDoc)
      .def("reset", &Decoder::reset, "reset() -> None\n\nReturns to the fresh state.")
      .def_property_readonly("frames", &Decoder::frames, "Frames decoded since creation or reset.")
      .def_property_readonly("last_frame", &Decoder::last_frame, "What the last frame decoded was (a FrameInfo).")
      .def(py::pickle([](const Decoder& x) { return x.getstate(); },
                        [](const py::tuple& t) { return Decoder::setstate(t); }));

  // sample_rate and seed arrive as raw Python objects and are checked in C++, so they can be numpy
  // integers and get their own messages. bitrate, dtx, loss and burst are converted by pybind11
  // first, and a value it cannot convert is a TypeError before roundtrip runs.
  m.def("roundtrip", &larkcodec::roundtrip, py::arg("audio"), py::arg("sample_rate") = 8000,
        py::arg("bitrate") = 8000, py::arg("dtx") = false, py::arg("loss") = 0.0, py::arg("seed") = 0,
        py::arg("burst") = 1.0, kRoundtripDoc);
  m.def("narrowband", &larkcodec::narrowband, py::arg("audio"), py::arg("sample_rate") = 8000, kNarrowbandDoc);
  m.def("loss_mask", &larkcodec::loss_mask, py::arg("frames"), py::arg("loss"), py::arg("seed"),
        py::arg("burst") = 1.0, kLossMaskDoc);
  m.def("write_lark", &larkcodec::write_lark, py::arg("frames"), py::arg("dtx") = false, kWriteLarkDoc);
  // The parameter type is py::bytes, so pybind11 rejects a bytearray or memoryview with TypeError
  // before read_lark is entered.
  m.def("read_lark", &larkcodec::read_lark, py::arg("data"), kReadLarkDoc);
}
