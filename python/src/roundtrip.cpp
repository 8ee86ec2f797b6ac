// larkcodec.roundtrip: audio of any rate and sample type through the codec and
// back, with seeded frame loss, as `lark roundtrip` does for 8 kHz 16-bit input.
#include "roundtrip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "codec_objects.h"
#include "loss_pattern.h"
#include "resampler.h"

namespace larkcodec {

namespace {

constexpr double kCodecRate = LARK_SAMPLE_RATE;

// The whole of `in` converted from one rate to another (rates already checked).
std::vector<float> resampled(std::span<const float> in, double from, double to) {
  lark::Resampler r(from, to);
  std::vector<float> out;
  // An estimate of the output length plus headroom, to avoid reallocation: 441 samples from 44100
  // to 8000 Hz give 80 + 16 = 96. The vector can still grow, so a low estimate costs just time.
  out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * to / from) + 16);
  r.process(in, out);
  r.finish(out);
  if (!r.error().empty()) throw CodecError("resampler: " + r.error());
  return out;
}

}  // namespace

// Creates a new encoder, decoder and loss pattern per call, so channels coded one after the other
// do not influence each other and meet the same losses. With n = 0 the result is empty.
std::vector<std::int16_t> roundtrip_8k(const std::int16_t* pcm, std::size_t n, const Condition& c) {
  std::unique_ptr<LarkEncoder, EncoderDeleter> enc(lark_encoder_create(c.dtx ? 1 : 0, nullptr));
  std::unique_ptr<LarkDecoder, DecoderDeleter> dec(lark_decoder_create(nullptr));
  if (!enc || !dec) throw std::bad_alloc();
  lark::LossPattern loss(c.loss, c.seed, c.burst);
  std::vector<std::int16_t> out(n);
  std::int16_t frame[kFrameSamples];
  std::uint8_t payload[LARK_MAX_FRAME_BYTES];
  for (std::size_t at = 0; at < n; at += kFrameSamples) {
    const std::size_t got = std::min(kFrameSamples, n - at);
    // The last frame may be short. With n = 200 the frames start at 0, 80 and 160; the third has
    // got = 40 and is filled up with 40 zeros. The copy at the end of the loop takes back just
    // those 40, so out keeps n samples.
    std::fill(std::copy_n(pcm + at, got, frame), frame + kFrameSamples, std::int16_t{0});
    const int len = lark_encode(enc.get(), frame, c.bitrate, payload, LARK_MAX_FRAME_BYTES);
    if (len < 0) throw CodecError(std::string("encoder: ") + lark_strerror(len));
    // Drawn once per frame, even when len is 0, so the pattern depends on the frame number and not
    // on the audio, and matches loss_mask. A lost frame has still been encoded, which keeps the
    // encoder's history independent of the losses.
    const bool lost = loss.drop();
    // A null payload asks for concealment, whereas len 0 with a non-null one is an untransmitted
    // frame.
    const int status = lark_decode(dec.get(), lost ? nullptr : payload, lost ? 0 : len, frame);
    if (status < 0) throw CodecError(std::string("decoder: ") + lark_strerror(status));
    std::copy_n(frame, got, out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

std::vector<float> roundtrip_any(std::span<const float> audio, double rate, const Condition& c) {
  const bool narrowband = rate == kCodecRate;
  const std::vector<float> narrow =
      narrowband ? std::vector<float>(audio.begin(), audio.end()) : resampled(audio, rate, kCodecRate);
  std::vector<std::int16_t> pcm(narrow.size());
  std::transform(narrow.begin(), narrow.end(), pcm.begin(), lark::to_pcm16);
  const std::vector<std::int16_t> coded = roundtrip_8k(pcm.data(), pcm.size(), c);
  std::vector<float> back(coded.size());
  std::transform(coded.begin(), coded.end(), back.begin(), lark::from_pcm16);
  std::vector<float> out = narrowband ? back : resampled(back, kCodecRate, rate);
  // Cuts or pads with zeros to the input length, on which roundtrip_channels relies when it reads
  // coded[i] for every input sample.
  out.resize(audio.size(), 0.0f);  // the resampler's rounding of the length
  return out;
}

namespace {

enum class SampleType { kInt16, kFloat32, kFloat64 };

SampleType sample_type_of(const py::array& a) {
  // A dtype that reports '>' skips the checks and ends in the error below, because the samples are
  // later read in place through a typed pointer, with no byte swapping.
  if (a.dtype().byteorder() != '>') {
    if (py::isinstance<py::array_t<std::int16_t>>(a)) return SampleType::kInt16;
    if (py::isinstance<py::array_t<float>>(a)) return SampleType::kFloat32;
    if (py::isinstance<py::array_t<double>>(a)) return SampleType::kFloat64;
  }
  throw py::value_error("audio must hold int16, float32 or float64 samples, not " +
                        std::string(py::str(a.dtype())));
}

// The checked audio argument: samples x channels, C-contiguous.
struct Audio {
  py::array array;
  SampleType type;
  std::size_t samples;
  std::size_t channels;
};

Audio audio_argument(const py::handle& obj) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error("audio must be a numpy array, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  const SampleType type = sample_type_of(a);
  if (a.ndim() != 1 && a.ndim() != 2) {
    throw py::value_error("audio must be of shape (samples,) or (samples, channels), not " +
                          std::string(py::str(a.attr("shape"))));
  }
  // Later code indexes the data as in[i * channels + ch], which needs rows stored one after the
  // other without gaps. A strided view such as every second sample of a longer array is refused,
  // not copied.
  if ((a.flags() & py::array::c_style) == 0) {
    throw py::value_error("audio must be contiguous in memory (use numpy.ascontiguousarray)");
  }
  const auto samples = static_cast<std::size_t>(a.shape(0));
  const auto channels = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : std::size_t{1};
  // Shape (0, 0) passes and gives an empty result. With samples but no channels, mono_mix would
  // divide 0 by 0.
  if (channels == 0 && samples > 0) throw py::value_error("audio has no channels");
  return Audio{a, type, samples, channels};
}

// An integer-like object (int, numpy integer) as a Python int.
py::int_ as_int(const py::handle& x) { return py::reinterpret_steal<py::int_>(PyNumber_Index(x.ptr())); }

double checked_rate(const py::handle& rate) {
  double r = 0.0;
  if (PyFloat_Check(rate.ptr())) {
    r = rate.cast<double>();
  } else if (PyIndex_Check(rate.ptr()) && !py::isinstance<py::bool_>(rate)) {
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(as_int(rate).ptr(), &overflow);
    // An integer too large for long long becomes -1.0, which the range test below refuses, so
    // 10**30 gets the same ValueError as other rates out of range.
    r = overflow != 0 ? -1.0 : static_cast<double>(whole);
  } else {
    throw py::type_error("sample_rate must be a number (Hz)");
  }
  // Written as a negated range so that NaN, for which comparisons are false, is refused too.
  // 44100.0 passes; 8000.5 fails because its floor is 8000.
  if (!(r >= 1000.0 && r <= 1e6) || r != std::floor(r)) {
    throw py::value_error("sample_rate must be a whole number of Hz from 1000 to 1000000, not " +
                          std::string(py::str(rate)));
  }
  return r;
}

double checked_loss(double loss) {
  if (!(loss >= 0.0 && loss <= 1.0)) {
    throw py::value_error("loss must be a probability between 0 and 1, not " + std::string(py::str(py::float_(loss))));
  }
  return loss;
}

// A mean burst length of at least one frame, and one the share of losses allows.
double checked_burst(double burst, double loss) {
  if (!(burst >= 1.0 && burst <= 1e6)) {
    throw py::value_error("burst must be a mean length of at least 1 frame, not " + std::string(py::str(py::float_(burst))));
  }
  // Two bursts need at least one received frame between them, and the mean gap is burst * (1 -
  // loss) / loss. With burst 4, a loss of 0.8 leaves gaps of 1 frame, the limit 4 / 5, so 0.9 is
  // refused. A loss of 1 has no gaps, and a burst of 1 means independent losses, so both are
  // exempt.
  if (burst > 1.0 && loss < 1.0 && loss > burst / (burst + 1.0)) {
    throw py::value_error("a loss of " + std::string(py::str(py::float_(loss))) + " cannot come in bursts of " +
                          std::string(py::str(py::float_(burst))) + " frames on average (at most burst / (burst + 1))");
  }
  return burst;
}

std::uint64_t checked_seed(const py::handle& seed) {
  // bool passes PyIndex_Check, so it is excluded by name; otherwise True would count as seed 1.
  if (!PyIndex_Check(seed.ptr()) || py::isinstance<py::bool_>(seed)) throw py::type_error("seed must be an int");
  const py::int_ s = as_int(seed);
  // Compared as Python ints, which have no size limit, so 2**64 is refused here with a clear range
  // instead of failing in the cast.
  if (s < py::int_(0) || s > py::int_(std::numeric_limits<std::uint64_t>::max())) {
    throw py::value_error("seed must be between 0 and 2**64 - 1, not " + std::string(py::str(seed)));
  }
  return s.cast<std::uint64_t>();
}

// Samples as the resampler takes them: float, full scale +-1.0.
template <typename T>
float to_float(T s) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return lark::from_pcm16(s);
  } else {
    return static_cast<float>(s);
  }
}

template <typename T>
T from_float(float x) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return lark::to_pcm16(x);
  } else {
    return static_cast<T>(x);
  }
}

// Codes each channel of in[samples x channels] into out, one after the other.
template <typename T>
void roundtrip_channels(const T* in, T* out, std::size_t samples, std::size_t channels, double rate,
                        const Condition& c) {
  std::vector<float> channel(samples);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    if constexpr (std::is_same_v<T, std::int16_t>) {
      // int16 at 8 kHz goes to roundtrip_8k unchanged, without a detour through float; the
      // bit-for-bit equality promised in the docstring rests on this path.
      if (rate == kCodecRate) {
        std::vector<std::int16_t> pcm(samples);
        for (std::size_t i = 0; i < samples; ++i) pcm[i] = in[i * channels + ch];
        const std::vector<std::int16_t> coded = roundtrip_8k(pcm.data(), samples, c);
        for (std::size_t i = 0; i < samples; ++i) out[i * channels + ch] = coded[i];
        continue;
      }
    }
    for (std::size_t i = 0; i < samples; ++i) {
      // This runs with the GIL released. py::value_error is a plain C++ exception, so throwing it
      // needs no GIL; the Python error is made once unwinding has taken the GIL back.
      if (!std::isfinite(static_cast<double>(in[i * channels + ch]))) {
        throw py::value_error("audio holds a NaN or infinite sample");
      }
      channel[i] = to_float(in[i * channels + ch]);
    }
    const std::vector<float> coded = roundtrip_any(channel, rate, c);
    for (std::size_t i = 0; i < samples; ++i) out[i * channels + ch] = from_float<T>(coded[i]);
  }
}

template <typename T>
py::array roundtrip_typed(const Audio& a, double rate, const Condition& c) {
  // Allocated with the input's shape before the GIL is released, because creating a numpy array
  // needs it.
  py::array_t<T> out(std::vector<py::ssize_t>(a.array.shape(), a.array.shape() + a.array.ndim()));
  const T* in = static_cast<const T*>(a.array.data());
  T* dst = out.mutable_data();
  py::gil_scoped_release nogil;
  roundtrip_channels(in, dst, a.samples, a.channels, rate, c);
  return out;
}

// The channels of in[samples x channels] mixed down to one, as the lark tool mixes them.
template <typename T>
std::vector<float> mono_mix(const T* in, std::size_t samples, std::size_t channels) {
  std::vector<float> mono(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      if (!std::isfinite(static_cast<double>(in[i * channels + ch]))) {
        throw py::value_error("audio holds a NaN or infinite sample");
      }
      sum += to_float(in[i * channels + ch]);
    }
    // The mean keeps the mix within full scale: channels at 0.5 and 1.0 give 0.75, where their sum
    // would be 1.5.
    mono[i] = channels == 1 ? sum : sum / static_cast<float>(channels);
  }
  return mono;
}

template <typename T>
py::array narrowband_typed(const Audio& a, double rate) {
  const T* in = static_cast<const T*>(a.array.data());
  std::vector<std::int16_t> pcm;
  {
    // The output length is known only after resampling, so the samples are collected in a
    // std::vector without the GIL, and the numpy array is created once this block has taken it
    // back.
    py::gil_scoped_release nogil;
    const std::vector<float> mono = mono_mix(in, a.samples, a.channels);
    const std::vector<float> narrow = rate == kCodecRate ? mono : resampled(mono, rate, kCodecRate);
    pcm.resize(narrow.size());
    std::transform(narrow.begin(), narrow.end(), pcm.begin(), lark::to_pcm16);
  }
  py::array_t<std::int16_t> out(static_cast<py::ssize_t>(pcm.size()));
  std::copy(pcm.begin(), pcm.end(), out.mutable_data());
  return out;
}

}  // namespace

py::array narrowband(const py::handle& audio, const py::handle& sample_rate) {
  const Audio a = audio_argument(audio);
  const double rate = checked_rate(sample_rate);
  switch (a.type) {
    case SampleType::kInt16: return narrowband_typed<std::int16_t>(a, rate);
    case SampleType::kFloat32: return narrowband_typed<float>(a, rate);
    case SampleType::kFloat64: return narrowband_typed<double>(a, rate);
  }
  return py::array();
}

py::array_t<bool> loss_mask(py::ssize_t frames, double loss, const py::handle& seed, double burst) {
  if (frames < 0) throw py::value_error("frames must not be negative");
  // Built from the same three values as in roundtrip_8k and drawn in frame order, which is what
  // makes the mask agree with it. Zero frames give an empty mask.
  lark::LossPattern pattern(checked_loss(loss), checked_seed(seed), checked_burst(burst, loss));
  py::array_t<bool> mask(frames);
  bool* m = mask.mutable_data();
  for (py::ssize_t i = 0; i < frames; ++i) m[i] = pattern.drop();
  return mask;
}

py::array roundtrip(const py::handle& audio, const py::handle& sample_rate, int bitrate, bool dtx,
                    double loss, const py::handle& seed, double burst) {
  const Audio a = audio_argument(audio);
  const double rate = checked_rate(sample_rate);
  // Braces evaluate left to right, so with several bad values the first one here is reported, and
  // loss is checked before checked_burst uses it. NaN samples are found later, while the channels
  // are read.
  const Condition c{checked_bitrate(bitrate), dtx, checked_loss(loss), checked_seed(seed), checked_burst(burst, loss)};
  switch (a.type) {
    case SampleType::kInt16: return roundtrip_typed<std::int16_t>(a, rate, c);
    case SampleType::kFloat32: return roundtrip_typed<float>(a, rate, c);
    case SampleType::kFloat64: return roundtrip_typed<double>(a, rate, c);
  }
  return py::array();
}

}  // namespace larkcodec
