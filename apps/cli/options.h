// The lark tool's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lark/codec.h"
#include "messages.h"
#include "record_streams.h"

namespace lark::cli {

enum class Command { kEncode, kDecode, kRoundtrip, kInfo };

[[nodiscard]] const char* command_name(Command c);

// From which frame on (counted from 0) a rate holds; a schedule's first step
// starts at frame 0 and steps are in increasing order.
struct RateStep {
  long first_frame = 0;
  Rate rate = Rate::k8000;
};

// The form of a speech file the tool writes.
enum class SpeechFormat { kAuto, kWav, kFlac, kRaw };

// Headerless PCM, as --raw-* describes it.
struct RawLayout {
  int rate = 8000;
  int channels = 1;
  int bits = 16;  // 8 (unsigned), 16, 24 or 32 (signed)
  bool big_endian = false;
};

struct Options {
  Command command = Command::kEncode;
  std::vector<RateStep> schedule{RateStep{}};  // --bitrate
  std::string bitrate_file;                    // --bitrate-file: one rate word per frame
  bool dtx = false;
  BitstreamForm form = BitstreamForm::kSerial;  // encode: see output_form_of()
  bool form_given = false;  // --format; else a bitstream input's form is told by its first bytes
  int frames_per_packet = 2;  // --frames-per-packet, RTP output
  bool raw = false;  // --raw: speech input and output are headerless
  RawLayout raw_layout;
  SpeechFormat output_format = SpeechFormat::kAuto;  // --output-format, else by name
  int output_rate = 8000;
  double loss = 0.0;  // probability, 0..1
  std::uint64_t seed = 1;
  bool quiet = false;
  bool flush = false;  // --flush: every frame handed on as it is made
  std::string in;
  std::string out;
};

enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// Parses argv; usage errors are reported (with a hint to --help).
Parsed parse_args(int argc, char** argv, Options& o, Messages& messages);

[[nodiscard]] const char* usage_text();

// True if `name` ends in `tail` (lower case), in any case: ".wav" matches "A.WAV".
[[nodiscard]] bool has_ending(const std::string& name, std::string_view tail);

// The output's speech format: --output-format, else by the name's ending
// (.flac, .wav), else headerless with --raw and WAV without.
[[nodiscard]] SpeechFormat output_format_of(const Options& o);

// The bitstream form encode writes: --format, else RTP in pcap for a name
// ending in .pcap, else .lark.
[[nodiscard]] BitstreamForm output_form_of(const Options& o);

// How encode writes a container.
[[nodiscard]] ContainerSettings container_settings_of(const Options& o);

}  // namespace lark::cli
