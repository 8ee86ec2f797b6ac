// Fuzz entry points for the lark tool's inputs (apps/cli), built with the
// programs only: any bytes as a speech file (recognised by its first bytes, read
// by libsndfile, mixed down and resampled to 8 kHz) or as a bitstream (serial or
// packed records, a .lark file, RTP in a pcap capture).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/record_streams.h"
#include "cli/speech_input.h"
#include "fuzz_targets.h"
#include "lark/codec.h"

namespace lark::fuzz {
namespace {

// The input as a regular file: a memory file, rewritten for every input, so that
// the tool sees what it sees for a file on disk (its size, seeking).
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("lark-fuzz-input", 0)) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool hold(const std::uint8_t* data, std::size_t size) {
    return fd_ >= 0 && ftruncate(fd_, 0) == 0 &&
           pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
  }
  [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Samples read from one input at the most: a header may promise a rate that
// turns a few kilobytes into minutes of speech, which proves nothing more.
constexpr std::size_t kMaxSpeechSamples = 400000;
// Records read from one bitstream input at the most.
constexpr long kMaxBitstreamRecords = 20000;

}  // namespace

std::string run_speech_input(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  size = std::min(size, kMaxInputBytes);
  static MemoryFile file;
  static std::FILE* const quiet = std::fopen("/dev/null", "w");
  if (quiet == nullptr || !file.hold(data + 1, size - 1)) return "cannot hold the input in a memory file";

  const std::uint8_t options = data[0];
  constexpr std::array<int, 4> kRawRates{8000, 16000, 11025, 48000};
  constexpr std::array<int, 4> kRawBits{16, 8, 24, 32};
  cli::Options o;
  o.raw = (options & 1u) != 0;
  o.raw_layout.rate = kRawRates[(options >> 1) & 3u];
  o.raw_layout.channels = 1 + ((options >> 3) & 1);
  o.raw_layout.bits = kRawBits[(options >> 4) & 3u];
  o.raw_layout.big_endian = (options & 0x40u) != 0;
  cli::Messages messages(quiet);
  cli::InputFile in(file.path(), stdin, messages);
  if (!in.open()) return "a memory file did not open";
  cli::SpeechInput speech(in, o, messages);
  if (!speech.open()) return {};

  std::vector<std::int16_t> samples;
  std::array<std::int16_t, 1000> block{};
  while (samples.size() < kMaxSpeechSamples) {
    const std::size_t got = speech.read(block.data(), block.size());
    if (got > block.size()) return "read() delivered more samples than asked for";
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < block.size()) {
      (void)speech.finish();
      break;
    }
  }
  count_frames(samples.size() / kFrameSamples);

  // Headerless 8 kHz mono 16-bit little-endian PCM passes through unchanged.
  const bool plain = o.raw && o.raw_layout.rate == 8000 && o.raw_layout.channels == 1 &&
                     o.raw_layout.bits == 16 && !o.raw_layout.big_endian;
  if (plain) {
    const std::size_t words = (size - 1) / 2;
    if (samples.size() != words) {
      return "plain PCM of " + std::to_string(words) + " samples read as " + std::to_string(samples.size());
    }
    for (std::size_t i = 0; i < words; ++i) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8));
      if (samples[i] != v) return "plain PCM changed at sample " + std::to_string(i);
    }
  }
  return {};
}

std::string run_bitstream_input(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  size = std::min(size, kMaxInputBytes);
  static MemoryFile file;
  static std::FILE* const quiet = std::fopen("/dev/null", "w");
  if (quiet == nullptr || !file.hold(data, size)) return "cannot hold the input in a memory file";
  cli::BitstreamForm form{};
  const char* why = nullptr;
  if (!cli::detect_form(data, size, form, why)) return {};
  cli::Messages messages(quiet);
  cli::InputFile in(file.path(), stdin, messages);
  if (!in.open()) return "a memory file did not open";
  const std::unique_ptr<cli::RecordSource> source = cli::make_record_source(form, in, messages);
  if (!source) return {};
  SerialFrame record;
  // A timestamp jump in a capture is a long silence (or loss) of up to hours;
  // the first kMaxBitstreamRecords records prove what the rest would.
  for (long frame = 1; frame <= kMaxBitstreamRecords; ++frame) {
    if (source->next(record, frame) != cli::RecordSource::Next::kRecord) break;
    count_frames(1);
    if (check_record_header(record.sync(), record.size()) != Status::kOk) {
      return "record " + std::to_string(frame) + " handed on with a bad header";
    }
  }
  return {};
}

}  // namespace lark::fuzz
