/*
 * Turns the decoder's 8 kHz samples into a WAV, FLAC or headerless stream on an OutputFile.
 * Samples given to write() go through the resampler if the output has another rate, then through
 * put(), which encodes them and adds them to samples_. Both write() and finish() begin with
 * start(), so an output that received no samples still gets its header. finish() comes last: it
 * drains the resampler, closes the FLAC encoder, fills in the WAV sizes from samples_ and then
 * commits the file.
 */
#include "speech_output.h"

#include <sndfile.h>

#include <cstring>

namespace lark::cli {

namespace {

void put_u16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFFu);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFFu);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  put_u16(p, v & 0xFFFFu);
  put_u16(p + 2, v >> 16);
}

}  // namespace

std::vector<unsigned char> wav_header(std::uint32_t rate, std::uint32_t data_bytes) {
  std::vector<unsigned char> h(44);
  unsigned char* p = h.data();
  // The RIFF size counts the 36 header bytes after its own field plus the samples, so 1000 data
  // bytes give 1036. Where that sum would pass 32 bits, the unknown-size mark is stored instead of
  // a wrapped value.
  const std::uint32_t riff = data_bytes > kWavUnknownSize - 36 ? kWavUnknownSize : data_bytes + 36;
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, riff);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);  // integer PCM
  put_u16(p + 22, 1);
  put_u32(p + 24, rate);
  // Bytes per second: one channel of two-byte samples, so 8000 Hz gives 16000.
  put_u32(p + 28, rate * 2);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, data_bytes);
  return h;
}

// libsndfile writing FLAC through the output file.
struct SpeechOutput::Flac {
  OutputFile& out;
  SNDFILE* handle = nullptr;

  explicit Flac(OutputFile& o) : out(o) {}
  Flac(const Flac&) = delete;
  Flac& operator=(const Flac&) = delete;
  // Covers the paths that leave without close(), which clears the handle so that it is not closed
  // twice.
  ~Flac() {
    if (handle != nullptr) sf_close(handle);
  }

  bool open(int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    // The callbacks get this object back as their user pointer, so it must stay at its address
    // while the handle is open; that is why it cannot be copied and is held through a pointer.
    handle = sf_open_virtual(&virtual_io_, SFM_WRITE, &info, this);
    return handle != nullptr;
  }
  bool close() {
    // sf_close() still writes buffered audio through vio_write, so a write failure may show up
    // only here; hence both its result and the output's state are checked.
    const int e = handle != nullptr ? sf_close(handle) : 0;
    handle = nullptr;
    return e == 0 && !out.failed();
  }

  static OutputFile& file(void* user) { return static_cast<Flac*>(user)->out; }
  // Measures by seeking to the end, then returns to the old position so that the next write lands
  // where the library expects it.
  static sf_count_t vio_length(void* user) {
    std::FILE* f = file(user).file();
    const off_t at = ::ftello(f);
    ::fseeko(f, 0, SEEK_END);
    const off_t end = ::ftello(f);
    ::fseeko(f, at, SEEK_SET);
    return end;
  }
  static sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    std::FILE* f = file(user).file();
    if (::fseeko(f, offset, whence) != 0) return -1;
    return ::ftello(f);
  }
  static sf_count_t vio_read(void* dst, sf_count_t n, void* user) {
    return static_cast<sf_count_t>(std::fread(dst, 1, static_cast<std::size_t>(n), file(user).file()));
  }
  static sf_count_t vio_write(const void* src, sf_count_t n, void* user) {
    return file(user).write(src, static_cast<std::size_t>(n)) ? n : 0;
  }
  static sf_count_t vio_tell(void* user) { return ::ftello(file(user).file()); }
  // The order is fixed by SF_VIRTUAL_IO: length, seek, read, write, tell.
  SF_VIRTUAL_IO virtual_io_ = {vio_length, vio_seek, vio_read, vio_write, vio_tell};
};

SpeechOutput::SpeechOutput(OutputFile& out, const Options& o)
    : out_(out), o_(o), format_(output_format_of(o)) {
  if (o.output_rate != 8000) resampler_ = std::make_unique<Resampler>(8000, o.output_rate);
}

SpeechOutput::~SpeechOutput() = default;

bool SpeechOutput::start() {
  if (started_) return true;
  if (!out_.open()) return false;
  started_ = true;
  if (format_ == SpeechFormat::kFlac) {
    if (!out_.is_seekable()) {
      return out_.fail("FLAC needs a file that can be sought in, not a pipe (write WAV there instead)");
    }
    flac_ = std::make_unique<Flac>(out_);
    if (!flac_->open(o_.output_rate)) return out_.fail(sf_strerror(nullptr));
    return true;
  }
  if (format_ == SpeechFormat::kWav) {
    // Stays -1 on a pipe, where finish() then leaves the unknown sizes in place.
    if (out_.is_seekable()) header_at_ = ::ftello(out_.file());
    const auto h = wav_header(static_cast<std::uint32_t>(o_.output_rate), kWavUnknownSize);
    return out_.write(h.data(), h.size());
  }
  return true;
}

bool SpeechOutput::write(const std::int16_t* pcm, std::size_t n) {
  if (!start()) return false;
  if (!resampler_) return put(pcm, n);
  resampled_.clear();
  resampler_->process(std::span<const std::int16_t>(pcm, n), resampled_);
  converted_.resize(resampled_.size());
  for (std::size_t i = 0; i < resampled_.size(); ++i) converted_[i] = to_pcm16(resampled_[i]);
  return put(converted_.data(), converted_.size());
}

// Writes samples at the output's rate in its format.
bool SpeechOutput::put(const std::int16_t* pcm, std::size_t n) {
  // The resampler may yield nothing for a short input, which is no error in itself.
  if (n == 0) return !out_.failed();
  if (flac_) {
    const sf_count_t done = sf_write_short(flac_->handle, pcm, static_cast<sf_count_t>(n));
    samples_ += static_cast<std::uint64_t>(done);
    return done == static_cast<sf_count_t>(n) || out_.fail(0);
  }
  const bool big = format_ == SpeechFormat::kRaw && o_.raw_layout.big_endian;
  bytes_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint16_t>(pcm[i]);
    // Sample 0x1234 is stored as 34 12, or as 12 34 for big-endian raw output; WAV stays
    // little-endian whatever the raw layout says.
    bytes_[2 * i + (big ? 1 : 0)] = static_cast<unsigned char>(u & 0xFFu);
    bytes_[2 * i + (big ? 0 : 1)] = static_cast<unsigned char>(u >> 8);
  }
  if (!out_.write(bytes_.data(), bytes_.size())) return false;
  samples_ += n;
  return true;
}

bool SpeechOutput::finish() {
  if (!start()) return false;
  if (resampler_) {
    resampled_.clear();
    // Fetches the samples the resampler still holds back; without this the end of the speech would
    // be lost.
    resampler_->finish(resampled_);
    converted_.resize(resampled_.size());
    for (std::size_t i = 0; i < resampled_.size(); ++i) converted_[i] = to_pcm16(resampled_[i]);
    if (!put(converted_.data(), converted_.size())) return false;
  }
  if (flac_ && !flac_->close()) {
    out_.fail(0);
    return false;
  }
  // A WAV header gets its sizes where the output can be rewound.
  const std::uint64_t bytes = samples_ * 2;
  // The bound matches the one in wav_header(): longer outputs keep the unknown-size mark. As an
  // example, 8000 samples make 16000 data bytes and a RIFF size of 16036.
  if (format_ == SpeechFormat::kWav && header_at_ >= 0 && bytes < kWavUnknownSize - 36 && !out_.failed()) {
    const auto h = wav_header(static_cast<std::uint32_t>(o_.output_rate), static_cast<std::uint32_t>(bytes));
    std::FILE* f = out_.file();
    // Cleared so that fail() is not given a stale error number if a step below fails without
    // setting one.
    errno = 0;
    if (std::fflush(f) != 0 || ::fseeko(f, header_at_, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), f) != h.size() ||
        ::fseeko(f, 0, SEEK_END) != 0) {
      return out_.fail(errno);
    }
  }
  return out_.commit();
}

}  // namespace lark::cli
