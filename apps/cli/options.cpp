/*
 * Turns argv into a filled-in Options, or reports a usage error. parse_args() runs a Parser once
 * over the arguments: the first positional names the command, later ones are paths, and options
 * are validated and stored as they come. Rules that tie options to a command or to one another
 * wait for check(), since options may stand before the command. The steps pass a Parsed along,
 * where kRun means carry on and any other value ends parsing. The *_of() functions settle what the
 * options left open, mostly from the output's name, and check() uses them too.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <string_view>

namespace lark::cli {

// The names match the words positional() accepts, so check() can begin its errors with the command
// as it was typed.
const char* command_name(Command c) {
  switch (c) {
    case Command::kEncode: return "encode";
    case Command::kDecode: return "decode";
    case Command::kRoundtrip: return "roundtrip";
    case Command::kInfo: return "info";
  }
  // Reached only if c holds a value outside the enumerators. With no default case in the switch,
  // compilers can warn when a new command lacks a name.
  return "";
}

// Defaults and limits are repeated here as plain text, so a change to the Options defaults or to a
// range in option() has to be made here as well, for example the 1 to 12 frames per packet.
const char* usage_text() {
  return "usage: lark encode    [options] in out   speech -> bitstream\n"
         "       lark decode    [options] in out   bitstream -> speech\n"
         "       lark roundtrip [options] in out   speech -> encoder -> decoder -> speech\n"
         "       lark info      [options] in       what a bitstream holds\n"
         "       lark --help | --version\n"
         "\n"
         "Speech input: any common audio file (WAV, AIFF, FLAC, Ogg/Vorbis ...), at any\n"
         "rate and channel count; it is mixed down to mono and resampled to 8000 Hz.\n"
         "Headerless PCM only with --raw. Use - for stdin or stdout.\n"
         "\n"
         "encoding:\n"
         "  --bitrate R[,R@T...]    kbit/s, 8.0 or 11.8 (default 8.0); a schedule such as\n"
         "                          8.0,11.8@2s switches at the given times (s or ms)\n"
         "  --rate R                the same as --bitrate\n"
         "  --bitrate-file FILE     one 16-bit rate word per frame (1: 8.0, 2: 11.8)\n"
         "  --dtx                   discontinuous transmission\n"
         "decoding:\n"
         "  --loss P                drop P % of the frames at random and conceal them\n"
         "  --seed N                seed of the loss pattern (default 1)\n"
         "  --output-format F       wav, flac or raw (default: by the output's name, .wav\n"
         "                          or .flac; else WAV, or headerless with --raw)\n"
         "  --output-rate HZ        sample rate of the speech written (default 8000)\n"
         "bitstream:\n"
         "  --format F              lark: a .lark file (the default; RTP in pcap when the\n"
         "                          output's name ends in .pcap), pcap: RTP packets in a\n"
         "                          pcap capture (UDP to 127.0.0.1:5004), serial: records\n"
         "                          of 16-bit words, packed: the compact packed bytes.\n"
         "                          decode and info recognise every form by its first\n"
         "                          bytes; --format overrides\n"
         "  --frames-per-packet N   RTP: frames (10 ms each) per packet, 1 to 12 (default 2)\n"
         "  --loss P, --seed N      encode: simulated loss, as lost .lark records or as\n"
         "                          missing RTP packets\n"
         "headerless speech:\n"
         "  --raw                   speech input is headerless PCM, and so is speech\n"
         "                          output not named .wav or .flac\n"
         "  --raw-rate HZ           its sample rate (default 8000)\n"
         "  --raw-channels N        its channels (default 1)\n"
         "  --raw-bits N            8 (unsigned), 16, 24 or 32 (default 16)\n"
         "  --raw-endianness N      0 little-endian (default), 1 big-endian\n"
         "other:\n"
         "  --flush                 hand on every frame as it is made (the default when\n"
         "                          the output is a pipe or a terminal)\n"
         "  -q, --quiet             no progress or summary, only warnings and errors\n"
         "  -h, --help              this text\n"
         "  -V, --version           the version\n"
         "\n"
         "exit status: 0 success, 1 usage error, 2 I/O, format or codec error\n";
}

namespace {

// Compares text rather than numbers, so only these spellings pass: "11.8" is taken, "11.80" is
// refused. On failure rate keeps its value.
bool parse_rate(std::string_view v, Rate& rate) {
  if (v == "8" || v == "8.0") {
    rate = Rate::k8000;
  } else if (v == "11.8") {
    rate = Rate::k11800;
  } else {
    return false;
  }
  return true;
}

// A time such as 2s, 1.5s or 250ms, as a frame number (10 ms frames).
bool parse_time(const std::string& v, long& frame) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  // Written as !(x >= 0.0) so that NaN, which strtod accepts, is refused along with negative
  // times. The upper limit keeps the result in range: 1e7 s is 1e9 frames, which fits even a
  // 32-bit long.
  if (errno != 0 || end == v.c_str() || !(x >= 0.0) || x > 1e7) return false;
  const std::string_view unit(end);
  double ms = 0.0;
  // A bare number counts as seconds, so "2" and "2s" both give 2000 ms and frame 200, while
  // "250ms" gives frame 25. Other trailing text is refused.
  if (unit == "s" || unit.empty()) {
    ms = x * 1000.0;
  } else if (unit == "ms") {
    ms = x;
  } else {
    return false;
  }
  if (std::fmod(ms, 10.0) != 0.0) return false;  // on a frame boundary
  frame = static_cast<long>(ms / 10.0);
  return true;
}

// "8.0", or steps "8.0,11.8@2s,8.0@5.5s".
bool parse_schedule(const std::string& v, std::vector<RateStep>& schedule) {
  // Steps collect in a local vector, so a bad item further on leaves the caller's schedule as it
  // was. "8.0,11.8@2s" ends as two steps, 8.0 from frame 0 and 11.8 from frame 200.
  std::vector<RateStep> steps;
  std::size_t at = 0;
  // The comparison is <= so that an empty last item still gets a pass: in "8.0," the second item
  // starts at 4, the string's size, and parse_rate() refuses it. Without a comma left, at becomes
  // size + 1 and the loop ends.
  while (at <= v.size()) {
    const std::size_t comma = std::min(v.find(',', at), v.size());
    const std::string item = v.substr(at, comma - at);
    const std::size_t sign = item.find('@');
    RateStep step;
    // With no '@', sign is npos and substr() yields the whole item.
    if (!parse_rate(item.substr(0, sign), step.rate)) return false;
    if (sign != std::string::npos) {
      if (!parse_time(item.substr(sign + 1), step.first_frame)) return false;
    } else if (!steps.empty()) {
      return false;  // only the first step may leave its time out
    }
    // Times must strictly increase, so two steps at the same frame are refused as well as steps
    // out of order.
    if (!steps.empty() && step.first_frame <= steps.back().first_frame) return false;
    // A first step may name its time only if that is zero: "8.0@0s" passes, "8.0@1s" would leave
    // the first 100 frames without a rate.
    if (steps.empty() && step.first_frame != 0) return false;
    steps.push_back(step);
    at = comma + 1;
  }
  schedule = steps;
  return !schedule.empty();
}

// A loss rate in percent (0..100), optionally followed by '%'.
bool parse_loss(const std::string& v, double& p) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v.c_str(), &end);
  if (errno != 0 || end == v.c_str()) return false;
  if (*end == '%') ++end;
  // The terminator test refuses trailing text such as "5%x", and the negated range test also
  // catches NaN. "5" and "5%" both give 0.05.
  if (*end != '\0' || !(x >= 0.0 && x <= 100.0)) return false;
  p = x / 100.0;
  return true;
}

// Requires a leading digit because strtoull would skip blanks and take a sign, turning "-1" into a
// huge number. Overflow shows up in errno, and n is written only on success.
bool parse_unsigned(const std::string& v, std::uint64_t& n) {
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  n = x;
  return true;
}

// Checks the range in 64 bits before narrowing, so a large input can't wrap into the allowed
// range. Both limits must be non-negative, since they are cast to unsigned for the comparison.
bool parse_int(const std::string& v, int lo, int hi, int& n) {
  std::uint64_t x = 0;
  if (!parse_unsigned(v, x) || x < static_cast<std::uint64_t>(lo) || x > static_cast<std::uint64_t>(hi)) return false;
  n = static_cast<int>(x);
  return true;
}


// Holds what parsing needs beyond Options: how many positionals have come, and which kinds of
// option were given. A value equal to its default can't show whether the user typed it, hence the
// separate flags for check(). Options and Messages are borrowed and must outlive the parser.
class Parser {
 public:
  Parser(Options& o, Messages& messages) : o_(o), messages_(messages) {}

  // Returns kUsageError so that a caller can report and leave in one statement.
  [[gnu::format(printf, 2, 3)]] Parsed error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    messages_.vsay(format, args);
    va_end(args);
    std::fputs("Try 'lark --help'.\n", messages_.stream());
    return Parsed::kUsageError;
  }

  Parsed parse(int argc, char** argv);

 private:
  Parsed positional(const std::string& arg);
  Parsed option(const std::string& name, const std::string& value);
  Parsed check();
  Parsed check_info();

  Options& o_;
  Messages& messages_;
  bool have_command_ = false;
  // Counts the paths only, not the command word.
  int positionals_ = 0;
  bool encoding_given_ = false;  // an option that only encoding uses
  bool decoding_given_ = false;  // ... only decoding
  std::string loss_given_;       // --loss or --seed: decoding, or encoding a container
  bool packets_given_ = false;   // --frames-per-packet
  std::string encoding_name_;  // the last option given that only encoding uses
  std::string decoding_name_;
};

// Options that take a value, either as "--name=value" or as the next argument. One that option()
// reads a value for must be listed here; otherwise parse() would refuse the inline form and treat
// the next argument as a positional.
constexpr std::string_view kValued[] = {"--bitrate", "--rate", "--bitrate-file", "--format", "--loss", "--seed",
                                        "--frames-per-packet",
                                        "--raw-rate", "--raw-channels", "--raw-bits", "--raw-endianness",
                                        "--output-rate", "--output-format"};

// Walks argv from index 1, past the program name, and runs check() only after the last argument.
// The first result other than kRun stops the walk.
Parsed Parser::parse(int argc, char** argv) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is shorter than two characters and so counts as a path, meaning stdin or stdout.
    // After "--" even names that start with a dash are paths.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      if (const Parsed p = positional(arg); p != Parsed::kRun) return p;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    // Splits at the first '=', so "--loss=5" becomes "--loss" and "5", and the value may contain
    // further '=' signs. Short options aren't split: "-q=1" reaches option() whole and is unknown
    // there.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inline_value = true;
    }
    bool valued = false;
    for (std::string_view v : kValued) valued = valued || arg == v;
    if (valued && !inline_value) {
      if (i + 1 >= argc) return error("option %s needs a value", arg.c_str());
      // The next argument is taken even if it starts with a dash, so "--bitrate-file -x" names the
      // file "-x". Advancing i keeps it from being read again as an argument of its own.
      value = argv[++i];
    } else if (!valued && inline_value) {
      return error("option %s takes no value", arg.c_str());
    }
    if (const Parsed p = option(arg, value); p != Parsed::kRun) return p;
  }
  return check();
}

// Fills command, input and output in that order. info has no output, so its second path falls
// through to the error.
Parsed Parser::positional(const std::string& arg) {
  if (!have_command_) {
    if (arg == "encode") {
      o_.command = Command::kEncode;
    } else if (arg == "decode") {
      o_.command = Command::kDecode;
    } else if (arg == "roundtrip") {
      o_.command = Command::kRoundtrip;
    } else if (arg == "info") {
      o_.command = Command::kInfo;
    } else {
      return error("unknown command '%s' (encode, decode, roundtrip or info)", arg.c_str());
    }
    have_command_ = true;
  } else if (positionals_ == 0) {
    o_.in = arg;
    ++positionals_;
  } else if (positionals_ == 1 && o_.command != Command::kInfo) {
    o_.out = arg;
    ++positionals_;
  } else {
    return error("unexpected argument '%s' after the input and the output", arg.c_str());
  }
  return Parsed::kRun;
}

// Handles one option whose name and value parse() has already separated; v is empty for those
// without a value. Number parsers write straight into Options, leaving the field alone when they
// fail.
Parsed Parser::option(const std::string& name, const std::string& v) {
  const char* n = name.c_str();
  const char* vc = v.c_str();
  // Marks the option as belonging to encoding and keeps its name, so that check() can quote the
  // last such option in its error. Whether it suits the command isn't decided here.
  auto encoding = [&] {
    encoding_given_ = true;
    encoding_name_ = n;
  };
  auto decoding = [&] {
    decoding_given_ = true;
    decoding_name_ = n;
  };
  // Returns at once, so help and version need no command and later arguments aren't looked at. An
  // error in an earlier argument still comes first.
  if (name == "-h" || name == "--help") return Parsed::kHelp;
  if (name == "-V" || name == "--version") return Parsed::kVersion;
  if (name == "--bitrate" || name == "--rate") {
    if (!parse_schedule(v, o_.schedule)) {
      return error("bad %s '%s' (8.0 or 11.8, or a schedule such as 8.0,11.8@2s)", n, vc);
    }
    encoding();
  } else if (name == "--bitrate-file") {
    if (v.empty()) return error("bad --bitrate-file ''");
    o_.bitrate_file = v;
    encoding();
  } else if (name == "--dtx") {
    o_.dtx = true;
    encoding();
  } else if (name == "--format") {
    // From here on output_form_of() uses form instead of the output's name.
    o_.form_given = true;
    if (v == "serial") {
      o_.form = BitstreamForm::kSerial;
    } else if (v == "packed") {
      o_.form = BitstreamForm::kPacked;
    } else if (v == "lark") {
      o_.form = BitstreamForm::kLark;
    } else if (v == "pcap") {
      o_.form = BitstreamForm::kRtpPcap;
    } else {
      return error("bad --format '%s' (lark, pcap, serial or packed)", vc);
    }
    o_.form_given = true;
  } else if (name == "--frames-per-packet") {
    if (!parse_int(v, 1, 12, o_.frames_per_packet)) return error("bad --frames-per-packet '%s' (1 to 12)", vc);
    packets_given_ = true;
  } else if (name == "--loss") {
    if (!parse_loss(v, o_.loss)) return error("bad --loss '%s' (a percentage, 0 to 100)", vc);
    // Kept apart from the encoding and decoding marks because loss is valid for both: a decoder
    // can drop frames, and an encoder can leave them out of a container.
    loss_given_ = n;
  } else if (name == "--seed") {
    if (!parse_unsigned(v, o_.seed)) return error("bad --seed '%s' (a non-negative integer)", vc);
    loss_given_ = n;
  } else if (name == "--output-rate") {
    if (!parse_int(v, 1000, 384000, o_.output_rate)) return error("bad --output-rate '%s' (1000 to 384000 Hz)", vc);
    decoding();
  } else if (name == "--output-format" || name == "--wav") {
    // --wav is a shorthand that takes no value, so the word is supplied here.
    const std::string f = name == "--wav" ? "wav" : v;
    if (f == "wav") {
      o_.output_format = SpeechFormat::kWav;
    } else if (f == "flac") {
      o_.output_format = SpeechFormat::kFlac;
    } else if (f == "raw") {
      o_.output_format = SpeechFormat::kRaw;
    } else {
      return error("bad --output-format '%s' (wav, flac or raw)", vc);
    }
    decoding();
  } else if (name == "--raw") {
    o_.raw = true;
  } else if (name == "--raw-rate") {
    if (!parse_int(v, 1000, 384000, o_.raw_layout.rate)) return error("bad --raw-rate '%s' (1000 to 384000 Hz)", vc);
    // Describing the layout implies --raw, so "--raw-rate 16000" alone is enough to make the
    // speech input headerless.
    o_.raw = true;
  } else if (name == "--raw-channels") {
    if (!parse_int(v, 1, 64, o_.raw_layout.channels)) return error("bad --raw-channels '%s' (1 to 64)", vc);
    o_.raw = true;
  } else if (name == "--raw-bits") {
    int bits = 0;
    // Goes through a local because parse_int() alone would accept 12; the multiple-of-8 test must
    // pass before the layout changes.
    if (!parse_int(v, 8, 32, bits) || bits % 8 != 0) return error("bad --raw-bits '%s' (8, 16, 24 or 32)", vc);
    o_.raw_layout.bits = bits;
    o_.raw = true;
  } else if (name == "--raw-endianness") {
    if (v == "0" || v == "little") {
      o_.raw_layout.big_endian = false;
    } else if (v == "1" || v == "big") {
      o_.raw_layout.big_endian = true;
    } else {
      return error("bad --raw-endianness '%s' (0 little, 1 big)", vc);
    }
    o_.raw = true;
  } else if (name == "-q" || name == "--quiet") {
    o_.quiet = true;
  } else if (name == "--flush") {
    o_.flush = true;
  } else {
    return error("unknown option '%s'", n);
  }
  return Parsed::kRun;
}

// Cross-checks the whole command line once everything is stored. roundtrip passes both the
// encoding and the decoding tests, as it does both.
Parsed Parser::check() {
  if (!have_command_) return error("no command given (encode, decode, roundtrip or info)");
  const char* cmd = command_name(o_.command);
  // Has to come before the count of paths, since info needs one where the other commands need two.
  if (o_.command == Command::kInfo) return check_info();
  if (positionals_ < 2) return error("%s: needs an input and an output (- for stdin/stdout)", cmd);
  // True when encode writes .lark or RTP in pcap, the forms in which a lost frame can be
  // represented. It depends on the output's name, so it can't be known while options are still
  // being read.
  const bool container_out = o_.command == Command::kEncode && output_form_of(o_) != BitstreamForm::kSerial &&
                             output_form_of(o_) != BitstreamForm::kPacked;
  if (!loss_given_.empty() && o_.command == Command::kEncode && !container_out) {
    return error("%s: %s needs a .lark or pcap output (serial and packed streams have no lost frames)", cmd,
                 loss_given_.c_str());
  }
  if (packets_given_ && (o_.command != Command::kEncode || output_form_of(o_) != BitstreamForm::kRtpPcap)) {
    return error("%s: --frames-per-packet is for encoding RTP (a .pcap output)", cmd);
  }
  if (o_.command == Command::kDecode && encoding_given_) {
    return error("%s: %s is for encoding (a bitstream carries its rate)", cmd, encoding_name_.c_str());
  }
  if (o_.command == Command::kEncode && decoding_given_) {
    return error("%s: %s is for decoding", cmd, decoding_name_.c_str());
  }
  // A single --bitrate step is allowed beside the rate file; only a schedule that switches is
  // refused.
  if (!o_.bitrate_file.empty() && o_.schedule.size() > 1) {
    return error("%s: --bitrate-file and a --bitrate schedule contradict each other", cmd);
  }
  // Limited to decode: in a roundtrip --raw also describes the input, so headerless input with WAV
  // or FLAC output is a valid pair there.
  if (o_.raw && o_.output_format != SpeechFormat::kAuto && o_.output_format != SpeechFormat::kRaw &&
      o_.command == Command::kDecode) {
    return error("%s: --raw and --output-format contradict each other", cmd);
  }
  // Keeps a header out of a file whose name promises none. "decode in out.pcm" resolves to WAV and
  // stops here; with --raw it resolves to headerless and passes.
  if (o_.command != Command::kEncode && output_format_of(o_) != SpeechFormat::kRaw &&
      (has_ending(o_.out, ".raw") || has_ending(o_.out, ".pcm"))) {
    return error("%s: %s: headerless output needs --raw (or --output-format raw)", cmd, o_.out.c_str());
  }
  return Parsed::kRun;
}

// Refuses coding options rather than ignoring them, since info neither encodes nor decodes.
Parsed Parser::check_info() {
  if (positionals_ < 1) return error("info: needs an input (- for stdin)");
  if (encoding_given_ || decoding_given_ || !loss_given_.empty() || packets_given_) {
    return error("info: takes no coding options (only --format, -q)");
  }
  return Parsed::kRun;
}

}  // namespace

bool has_ending(const std::string& name, std::string_view tail) {
  // Must come first, because the index below subtracts the sizes and would wrap around for a name
  // shorter than the tail.
  if (name.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = name[name.size() - tail.size() + i];
    // Lowers ASCII letters by hand, independent of the locale. Only the name is lowered, so an
    // upper-case letter in tail would never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

Parsed parse_args(int argc, char** argv, Options& o, Messages& messages) {
  return Parser(o, messages).parse(argc, argv);
}

BitstreamForm output_form_of(const Options& o) {
  // The default in form counts for nothing until --format is given, which is why the flag is
  // tested and not the value.
  if (o.form_given) return o.form;
  return has_ending(o.out, ".pcap") ? BitstreamForm::kRtpPcap : BitstreamForm::kLark;
}

// Copies the settings without checking them again; the ranges were enforced when the options were
// read.
ContainerSettings container_settings_of(const Options& o) {
  ContainerSettings s;
  s.dtx = o.dtx;
  s.frames_per_packet = o.frames_per_packet;
  s.loss = o.loss;
  s.seed = o.seed;
  return s;
}

SpeechFormat output_format_of(const Options& o) {
  // An explicit format beats the name, and a known ending beats --raw: with --raw, "out.wav" still
  // becomes WAV, while "out" becomes headerless.
  if (o.output_format != SpeechFormat::kAuto) return o.output_format;
  if (has_ending(o.out, ".flac")) return SpeechFormat::kFlac;
  if (has_ending(o.out, ".wav")) return SpeechFormat::kWav;
  return o.raw ? SpeechFormat::kRaw : SpeechFormat::kWav;
}

}  // namespace lark::cli
