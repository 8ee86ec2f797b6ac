// Speech files of the lark tool: headerless 16-bit PCM in the machine's byte
// order, or WAV files (RIFF, little-endian) holding 8 kHz mono 16-bit PCM.
//
// Both work on plain std::FILE streams read and written strictly in order, so
// pipes serve as well as files: the reader never seeks, and the writer fills in
// a WAV header's sizes at the end only where the output allows it.
#pragma once

#include <fcntl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace lark::wav {

inline constexpr std::uint32_t kSampleRate = 8000;
inline constexpr std::size_t kHeaderBytes = 44;
// A size field that does not know the length yet: the data runs to the end.
inline constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

namespace detail {

inline void put_u16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFFu);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFFu);
}
inline void put_u32(unsigned char* p, std::uint32_t v) {
  put_u16(p, v & 0xFFFFu);
  put_u16(p + 2, v >> 16);
}
inline std::uint32_t get_u16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
inline std::uint32_t get_u32(const unsigned char* p) { return get_u16(p) | get_u16(p + 2) << 16; }

inline bool read_exact(std::FILE* f, unsigned char* dst, std::size_t n) {
  return std::fread(dst, 1, n, f) == n;
}
// Skips n bytes by reading them (the input may be a pipe).
inline bool skip(std::FILE* f, std::uint64_t n) {
  unsigned char buf[4096];
  while (n > 0) {
    const std::size_t step = n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf;
    if (!read_exact(f, buf, step)) return false;
    n -= step;
  }
  return true;
}

// The sub-format identifier of integer PCM in an extensible fmt chunk, after
// its first two bytes (the format tag).
inline constexpr unsigned char kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr std::uint32_t kFormatPcm = 1;
inline constexpr std::uint32_t kFormatExtensible = 0xFFFE;

inline const char* format_name(std::uint32_t tag) {
  switch (tag) {
    case 3: return "IEEE float";
    case 6: return "A-law";
    case 7: return "mu-law";
    case kFormatExtensible: return "extensible, not integer PCM";
    default: return "compressed";
  }
}

}  // namespace detail

// The 44-byte header of a WAV file of 8 kHz mono 16-bit PCM holding data_bytes
// bytes of samples (kUnknownSize when the length is not known yet).
inline std::array<unsigned char, kHeaderBytes> header(std::uint32_t data_bytes) {
  std::array<unsigned char, kHeaderBytes> h{};
  unsigned char* p = h.data();
  const std::uint32_t riff =
      data_bytes > kUnknownSize - 36 ? kUnknownSize : data_bytes + 36;
  std::memcpy(p, "RIFF", 4);
  detail::put_u32(p + 4, riff);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  detail::put_u32(p + 16, 16);
  detail::put_u16(p + 20, detail::kFormatPcm);
  detail::put_u16(p + 22, 1);
  detail::put_u32(p + 24, kSampleRate);
  detail::put_u32(p + 28, kSampleRate * 2);
  detail::put_u16(p + 32, 2);
  detail::put_u16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  detail::put_u32(p + 40, data_bytes);
  return h;
}

// How a speech input ended.
enum class End {
  kNotYet,         // more samples may follow
  kComplete,       // the input ended cleanly after its last sample
  kHalfSample,     // the input ended one byte into a sample; that byte was dropped
  kShortData,      // a WAV input ended before the sample count its header declares
  kReadError,      // reading failed
};

// Reads speech samples, detecting and checking a WAV header first.
class PcmReader {
 public:
  // Reads the start of `f`. Unless `raw`, an input starting with "RIFF" must be
  // a WAV file of 8 kHz mono 16-bit PCM; anything else is raw PCM. Returns an
  // empty string, or what is wrong with the input.
  std::string open(std::FILE* f, bool raw) {
    f_ = f;
    if (raw) return {};
    carry_n_ = std::fread(carry_, 1, 4, f_);
    if (carry_n_ < 4 || std::memcmp(carry_, "RIFF", 4) != 0) return {};
    carry_n_ = 0;
    wav_ = true;
    unsigned char riff[8];
    if (!detail::read_exact(f_, riff, 8)) return "truncated WAV header";
    if (std::memcmp(riff + 4, "WAVE", 4) != 0) return "a RIFF file, but not WAV";
    return read_chunks();
  }

  [[nodiscard]] bool is_wav() const { return wav_; }
  // Samples the WAV header declares; 0 for raw input or a header that leaves the
  // length open.
  [[nodiscard]] std::uint64_t declared_samples() const { return sized_ ? declared_ / 2 : 0; }
  [[nodiscard]] std::uint64_t samples() const { return samples_; }
  [[nodiscard]] End end() const { return end_; }

  // Reads up to n samples into out; fewer only at the end of the input, whose
  // kind end() then tells.
  std::size_t read(std::int16_t* out, std::size_t n) {
    if (end_ != End::kNotYet || n == 0) return 0;
    std::uint64_t want = std::uint64_t{n} * 2;
    if (sized_ && want > remaining_) want = remaining_;
    auto* dst = reinterpret_cast<unsigned char*>(out);
    const auto wanted = static_cast<std::size_t>(want);
    std::size_t got = wanted < carry_n_ ? wanted : carry_n_;
    std::memcpy(dst, carry_, got);
    std::memmove(carry_, carry_ + got, carry_n_ - got);
    carry_n_ -= got;
    got += std::fread(dst + got, 1, wanted - got, f_);
    if (sized_) remaining_ -= got;
    if (got < wanted || (sized_ && remaining_ == 0)) {
      if (std::ferror(f_) != 0) {
        end_ = End::kReadError;
      } else if (sized_ && remaining_ > 0) {
        end_ = End::kShortData;
      } else if (got % 2 != 0) {
        end_ = End::kHalfSample;
      } else {
        end_ = End::kComplete;
      }
    }
    const std::size_t count = got / 2;
    if (wav_) {
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(detail::get_u16(dst + 2 * i));
      }
    }
    samples_ += count;
    return count;
  }

 private:
  // Walks the chunks up to the data chunk, checking the fmt chunk on the way.
  std::string read_chunks() {
    bool have_format = false;
    for (;;) {
      unsigned char chunk[8];
      if (!detail::read_exact(f_, chunk, 8)) {
        return have_format ? "WAV file without a data chunk" : "truncated WAV header";
      }
      const std::uint32_t size = detail::get_u32(chunk + 4);
      if (std::memcmp(chunk, "data", 4) == 0) {
        if (!have_format) return "WAV data chunk before its fmt chunk";
        sized_ = size != kUnknownSize;
        declared_ = remaining_ = size;
        return {};
      }
      const std::uint64_t padded = std::uint64_t{size} + (size & 1u);
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        unsigned char fmt[40] = {};
        const std::size_t take = size < sizeof fmt ? size : sizeof fmt;
        if (size < 16 || !detail::read_exact(f_, fmt, take) || !detail::skip(f_, padded - take)) {
          return "truncated WAV fmt chunk";
        }
        const std::string problem = check_format(fmt, size);
        if (!problem.empty()) return problem;
        have_format = true;
      } else if (!detail::skip(f_, padded)) {
        return "truncated WAV header";
      }
    }
  }

  static std::string check_format(const unsigned char* fmt, std::uint32_t size) {
    const std::uint32_t tag = detail::get_u16(fmt);
    const std::uint32_t channels = detail::get_u16(fmt + 2);
    const std::uint32_t rate = detail::get_u32(fmt + 4);
    const std::uint32_t align = detail::get_u16(fmt + 12);
    const std::uint32_t bits = detail::get_u16(fmt + 14);
    const bool pcm = tag == detail::kFormatPcm ||
                     (tag == detail::kFormatExtensible && size >= 40 &&
                      detail::get_u16(fmt + 24) == detail::kFormatPcm &&
                      std::memcmp(fmt + 26, detail::kPcmGuidTail, 14) == 0);
    const std::string wanted = "; lark reads 8000 Hz mono 16-bit PCM only";
    if (!pcm) {
      return "WAV format " + std::to_string(tag) + " (" + detail::format_name(tag) + ")" + wanted;
    }
    if (rate == kSampleRate && channels == 1 && bits == 16 && align == 2) return {};
    std::string is = "WAV file of " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                     (channels == 1 ? " channel, " : " channels, ") + std::to_string(bits) + "-bit";
    if (channels == 1 && bits == 16 && align != 2) {
      is += ", block alignment " + std::to_string(align);
    }
    return is + wanted + (rate != kSampleRate ? " (resample it first)" : " (convert it first)");
  }

  std::FILE* f_ = nullptr;
  bool wav_ = false;
  bool sized_ = false;           // the WAV header gives the data length
  std::uint64_t declared_ = 0;   // bytes of the data chunk
  std::uint64_t remaining_ = 0;  // ... not read yet
  std::uint64_t samples_ = 0;
  unsigned char carry_[4] = {};  // bytes read while looking for a header, not delivered yet
  std::size_t carry_n_ = 0;
  End end_ = End::kNotYet;
};

// Writes speech samples, raw or as a WAV file.
class PcmWriter {
 public:
  // Starts the output; a WAV output gets its header now, with the sizes left
  // open until finish().
  bool open(std::FILE* f, bool wav) {
    f_ = f;
    wav_ = wav;
    if (!wav_) return true;
    start_ = std::ftell(f_);  // -1 on a pipe: the sizes stay open
    const auto h = header(kUnknownSize);
    return std::fwrite(h.data(), 1, h.size(), f_) == h.size();
  }

  bool write(const std::int16_t* pcm, std::size_t n) {
    if (!wav_) {
      if (std::fwrite(pcm, sizeof pcm[0], n, f_) != n) return false;
      samples_ += n;
      return true;
    }
    unsigned char buf[512];
    for (std::size_t done = 0; done < n;) {
      const std::size_t step = n - done < sizeof buf / 2 ? n - done : sizeof buf / 2;
      for (std::size_t i = 0; i < step; ++i) {
        detail::put_u16(buf + 2 * i, static_cast<std::uint16_t>(pcm[done + i]));
      }
      if (std::fwrite(buf, 1, 2 * step, f_) != 2 * step) return false;
      done += step;
      samples_ += step;
    }
    return true;
  }

  // Flushes the output; a WAV header at a known place of a seekable output that
  // does not append gets its sizes. Returns false if writing failed.
  bool finish() {
    if (std::fflush(f_) != 0 || std::ferror(f_) != 0) return false;
    const std::uint64_t bytes = samples_ * 2;
    if (!wav_ || start_ < 0 || bytes >= kUnknownSize - 36) return true;
    const int flags = ::fcntl(::fileno(f_), F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return true;
    const auto h = header(static_cast<std::uint32_t>(bytes));
    if (std::fseek(f_, start_ + 4, SEEK_SET) != 0) return true;
    if (std::fwrite(h.data() + 4, 1, 4, f_) != 4 || std::fseek(f_, start_ + 40, SEEK_SET) != 0 ||
        std::fwrite(h.data() + 40, 1, 4, f_) != 4 || std::fseek(f_, 0, SEEK_END) != 0) {
      return false;
    }
    return std::fflush(f_) == 0 && std::ferror(f_) == 0;
  }

  [[nodiscard]] std::uint64_t samples() const { return samples_; }

 private:
  std::FILE* f_ = nullptr;
  bool wav_ = false;
  long start_ = -1;  // where the header starts
  std::uint64_t samples_ = 0;
};

}  // namespace lark::wav
