// lark: the codec's everyday command-line tool.
//
//   lark encode    [options] in out   speech (raw or WAV) -> bitstream
//   lark decode    [options] in out   bitstream -> speech
//   lark roundtrip [options] in out   speech -> speech through encoder and decoder
//
// `-` names stdin or stdout. Messages, progress and the summary go to stderr.
// Exit status: 0 success, 1 usage error, 2 I/O, format or codec error. Output
// already written is kept (and a WAV header completed) when a later frame fails;
// an output is not even created when the first frame fails.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "bitstream/serial_format.h"
#include "lark/codec.h"
#include "lark/version.h"
#include "wav_io.h"

namespace {

// The three exit codes promised by the help text. Command-line mistakes, including an output that
// equals the input or is a terminal, give 1; a failure to open, read, write or code gives 2.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailure = 2;

// Printed verbatim on stdout by --help. The defaults and value ranges it quotes are set separately
// in Options and the parse_* helpers, so a change there needs one here.
constexpr const char* kUsage =
    "usage: lark encode    [options] in out   speech (raw or WAV) -> bitstream\n"
    "       lark decode    [options] in out   bitstream -> speech\n"
    "       lark roundtrip [options] in out   speech -> encoder -> decoder -> speech\n"
    "       lark --help | --version\n"
    "\n"
    "Speech is 8 kHz mono 16-bit PCM: WAV (recognised by its header) or raw samples\n"
    "in the machine's byte order. Use - for stdin or stdout.\n"
    "\n"
    "options:\n"
    "  --rate 8.0|11.8         bit rate in kbit/s (encode, roundtrip; default 8.0)\n"
    "  --dtx                   discontinuous transmission (encode, roundtrip)\n"
    "  --format serial|packed  bitstream form: serial records of 16-bit words, or the\n"
    "                          compact packed bytes (default serial; roundtrip passes\n"
    "                          every frame through it)\n"
    "  --raw                   speech is headerless: no WAV detection on input, no\n"
    "                          WAV header on output\n"
    "  --wav                   write WAV speech (default when the output ends in .wav)\n"
    "  --loss P                drop each frame with probability P (0..1, or N%) and\n"
    "                          conceal it (decode, roundtrip)\n"
    "  --seed N                seed of the loss pattern (default 1)\n"
    "  -q, --quiet             no progress or summary, only errors\n"
    "  -h, --help              this text\n"
    "  --version               the library version\n"
    "\n"
    "exit status: 0 success, 1 usage error, 2 I/O, format or codec error\n";

// One message line on stderr.
[[gnu::format(printf, 1, 0)]] void vsay(const char* format, std::va_list args) {
  // Prefix, text and newline go out in separate calls, so callers pass a format without a trailing
  // newline.
  std::fputs("lark: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vsay(format, args);
  va_end(args);
}

// ---- Options ----------------------------------------------------------------------

enum class Command { kEncode, kDecode, kRoundtrip };
// Shared by the encoder's output, the decoder's input and the round trip, where kPacked means each
// record takes the detour through through_packed.
enum class Form { kSerial, kPacked };

// Filled in place by parse_args while it scans, so the initialisers here are the command-line
// defaults. After a usage error the contents may be half updated, and run() does not use them.
struct Options {
  Command command = Command::kEncode;
  lark::Rate rate = lark::Rate::k8000;
  bool dtx = false;
  Form form = Form::kSerial;
  bool raw = false;
  bool wav = false;
  double loss = 0.0;
  std::uint64_t seed = 1;
  bool quiet = false;
  std::string in;
  std::string out;
};

// What parse_args tells run() to do next. kHelp and kVersion end the run with status 0 before any
// stream is opened.
enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// Matches spellings rather than numbers: "8" and "8.0" are accepted but "8.00" is not. On false,
// `rate` keeps its old value.
bool parse_rate(std::string_view v, lark::Rate& rate) {
  if (v == "8" || v == "8.0") {
    rate = lark::Rate::k8000;
  } else if (v == "11.8") {
    rate = lark::Rate::k11800;
  } else {
    return false;
  }
  return true;
}

// A probability in [0, 1], or a percentage "N%".
bool parse_loss(const std::string& v, double& p) {
  // strtod stops at the first character it cannot use, and `end` shows where. For "5%" it yields 5
  // and stops at the percent sign, which divides x to 0.05 and steps over the sign to the
  // terminator.
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double x = std::strtod(v.c_str(), &end);
  if (errno != 0 || end == v.c_str()) return false;
  if (*end == '%') {
    x /= 100.0;
    ++end;
  }
  // The range test comes after the division, so "100%" passes and "150%" (1.5) fails. Writing it
  // as a negated conjunction also rejects NaN, which strtod accepts as text but which compares
  // false with everything.
  if (*end != '\0' || !(x >= 0.0 && x <= 1.0)) return false;
  p = x;
  return true;
}

bool parse_seed(const std::string& v, std::uint64_t& seed) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value.
  // Insisting on a leading digit rules both out; a number too large for the type is caught by
  // errno below.
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  seed = x;
  return true;
}

// Compares the last four characters without regard to case, so "OUT.WAV" matches. Only A to Z are
// folded, by arithmetic, which keeps the result independent of the locale.
bool ends_with_wav(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".wav";
}

// The strings are literals, so the returned pointer stays valid for the whole run; Progress stores
// it.
const char* command_name(Command c) {
  switch (c) {
    case Command::kEncode: return "encode";
    case Command::kDecode: return "decode";
    case Command::kRoundtrip: return "roundtrip";
  }
  return "";
}

// Returns kUsageError in every case, which lets parse_args report and leave in a single return
// statement.
[[gnu::format(printf, 1, 2)]] Parsed usage_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vsay(format, args);
  va_end(args);
  std::fputs("Try 'lark --help'.\n", stderr);
  return Parsed::kUsageError;
}

// One pass over the arguments, with options and positionals freely mixed, followed by checks that
// depend on the command. Those checks have to wait for the end because an option may come before
// the command it conflicts with, as in "--loss 0.1 encode a b".
Parsed parse_args(int argc, char** argv, Options& o) {
  bool have_command = false;
  // These flags record that an option was typed at all. The stored value cannot tell: an explicit
  // "--rate 8.0" looks the same as the default.
  bool rate_given = false;
  bool loss_given = false;
  bool seed_given = false;
  bool options_done = false;
  int positionals = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" has size 1 and so counts as a positional, which is how stdin and stdout are
    // named. After "--" everything is positional, so file names may begin with a dash.
    const bool is_option = !options_done && arg.size() > 1 && arg[0] == '-';
    if (!is_option) {
      // The first positional is the command, the second the input, the third the output; a fourth
      // is an error.
      if (!have_command) {
        if (arg == "encode") {
          o.command = Command::kEncode;
        } else if (arg == "decode") {
          o.command = Command::kDecode;
        } else if (arg == "roundtrip") {
          o.command = Command::kRoundtrip;
        } else {
          return usage_error("unknown command '%s' (encode, decode or roundtrip)", arg.c_str());
        }
        have_command = true;
      } else if (positionals == 0) {
        o.in = arg;
        ++positionals;
      } else if (positionals == 1) {
        o.out = arg;
        ++positionals;
      } else {
        return usage_error("unexpected argument '%s' after the input and the output", arg.c_str());
      }
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    // Splits "--loss=5%" into the option "--loss" and the value "5%", so that the comparisons
    // below see only the bare name. Short options are not split: "-q=1" stays whole and ends as an
    // unknown option.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inline_value = true;
    }
    // An option that takes a value must be listed here as well as in the chain below, or its value
    // would be treated as the next argument.
    const bool takes_value = arg == "--rate" || arg == "--format" || arg == "--loss" || arg == "--seed";
    if (takes_value && !inline_value) {
      if (i + 1 >= argc) return usage_error("option %s needs a value", arg.c_str());
      // Takes the following argument whatever it looks like and advances the loop past it. "--seed
      // -5" therefore hands "-5" to parse_seed, which refuses it.
      value = argv[++i];
    } else if (!takes_value && inline_value) {
      return usage_error("option %s takes no value", arg.c_str());
    }
    // Returns at once, so help and version work without a command or files, and later arguments
    // are not examined. A mistake earlier on the line is still reported first.
    if (arg == "-h" || arg == "--help") return Parsed::kHelp;
    if (arg == "--version") return Parsed::kVersion;
    if (arg == "--rate") {
      if (!parse_rate(value, o.rate)) return usage_error("bad --rate '%s' (8.0 or 11.8)", value.c_str());
      rate_given = true;
    } else if (arg == "--format") {
      if (value == "serial") {
        o.form = Form::kSerial;
      } else if (value == "packed") {
        o.form = Form::kPacked;
      } else {
        return usage_error("bad --format '%s' (serial or packed)", value.c_str());
      }
    } else if (arg == "--loss") {
      if (!parse_loss(value, o.loss)) return usage_error("bad --loss '%s' (0..1 or 0..100%%)", value.c_str());
      loss_given = true;
    } else if (arg == "--seed") {
      if (!parse_seed(value, o.seed)) return usage_error("bad --seed '%s' (a non-negative integer)", value.c_str());
      seed_given = true;
    } else if (arg == "--dtx") {
      o.dtx = true;
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--wav") {
      o.wav = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else {
      return usage_error("unknown option '%s'", arg.c_str());
    }
  }
  if (!have_command) return usage_error("no command given (encode, decode or roundtrip)");
  const std::string cmd = command_name(o.command);
  if (positionals < 2) return usage_error("%s: needs an input and an output (- for stdin/stdout)", cmd.c_str());
  // A round trip both encodes and decodes, so it passes both groups of checks and accepts the
  // options of either side.
  const bool encodes = o.command != Command::kDecode;
  const bool decodes = o.command != Command::kEncode;
  if (!encodes && (rate_given || o.dtx)) {
    return usage_error("%s: --rate and --dtx are for encoding (a bitstream carries its rate)", cmd.c_str());
  }
  if (!decodes && (loss_given || seed_given)) {
    return usage_error("%s: --loss and --seed are for decoding", cmd.c_str());
  }
  if (!decodes && o.wav) return usage_error("%s: --wav is for speech output", cmd.c_str());
  if (o.raw && o.wav) return usage_error("--raw and --wav contradict each other");
  return Parsed::kRun;
}

// ---- Streams ----------------------------------------------------------------------

// A file or a standard stream (`-`), opened on demand. An output is opened only
// when its first frame is ready, so that an input failing at once leaves an
// existing file alone.
class Stream {
 public:
  // The path "-" is kept for ready() to recognise, while name_ holds the readable form used in
  // messages. Nothing is opened here.
  Stream(const std::string& path, bool input)
      : path_(path), name_(path == "-" ? (input ? "stdin" : "stdout") : path), input_(input) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    // Only a file opened by fopen is closed; stdin and stdout are left alone. For an output this
    // is the fallback when close() was not reached, and it reports no errors.
    if (owned_ && f_ != nullptr) std::fclose(f_);
  }

  // Opens the stream on first use; false (reported) if it cannot be opened.
  bool ready() {
    if (f_ != nullptr) return true;
    if (path_ == "-") {
      f_ = input_ ? stdin : stdout;
      return true;
    }
    // Opening an output with "wb" empties an existing file at this moment, which is why callers
    // delay ready() until they have something to write.
    f_ = std::fopen(path_.c_str(), input_ ? "rb" : "wb");
    owned_ = f_ != nullptr;
    if (f_ == nullptr) {
      say("cannot %s %s: %s", input_ ? "open" : "create", name_.c_str(), std::strerror(errno));
    }
    return f_ != nullptr;
  }
  [[nodiscard]] bool is_open() const { return f_ != nullptr; }
  [[nodiscard]] std::FILE* file() const { return f_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Reports a failed write; always false.
  bool write_failed() const {
    // errno is consulted only if nonzero, since a short write need not set it. Returning false
    // lets callers write `attempt || write_failed()`, which yields true on success and reports
    // otherwise.
    say("cannot write %s: %s", name_.c_str(), errno != 0 ? std::strerror(errno) : "write error");
    return false;
  }
  // Flushes and closes; false (reported) if anything was not written.
  bool close() {
    // A stream that was never opened closes successfully.
    if (f_ == nullptr) return true;
    // Buffered data may fail only when flushed, for example on a full disk, and ferror also
    // remembers earlier failed writes. Both must be read before fclose, after which the FILE is
    // gone.
    const bool flushed = std::fflush(f_) == 0 && std::ferror(f_) == 0;
    const bool closed = !owned_ || std::fclose(f_) == 0;
    // Clearing the pointer keeps the destructor from closing the file twice. It also means that
    // ready() would open the path again and empty it, so close() has to be the last use of an
    // output.
    f_ = nullptr;
    owned_ = false;
    return (flushed && closed) || write_failed();
  }

 private:
  std::string path_;
  std::string name_;
  bool input_;
  std::FILE* f_ = nullptr;
  bool owned_ = false;
};

// Speech output, raw or WAV.
class SpeechSink {
 public:
  SpeechSink(const std::string& path, bool wav) : out_(path, false), wav_(wav) {}

  bool write(const std::int16_t* pcm, std::size_t n) {
    if (!start()) return false;
    return writer_.write(pcm, n) || out_.write_failed();
  }
  // Completes the output (creating it if nothing was written).
  bool finish() {
    // The order matters: start() creates the output when no frame was written, the writer then
    // completes it through the still open FILE, and only then is the stream closed. A failing step
    // skips the rest and has been reported.
    return start() && (writer_.finish() || out_.write_failed()) && out_.close();
  }

 private:
  bool start() {
    // Makes the writer's open run once, before the first samples. Calling ready() alone would not
    // do, because it also returns true for a stream that is already open.
    if (out_.is_open()) return true;
    if (!out_.ready()) return false;
    errno = 0;
    return writer_.open(out_.file(), wav_) || out_.write_failed();
  }

  Stream out_;
  bool wav_;
  lark::wav::PcmWriter writer_;
};

// Bitstream output in either form.
class BitSink {
 public:
  BitSink(const std::string& path, Form form) : out_(path, false), form_(form) {}

  bool write(const lark::SerialFrame& record) {
    if (!out_.ready()) return false;
    errno = 0;
    if (form_ == Form::kSerial) {
      // Serial records go out as they lie in memory, so their 16-bit words have the machine's byte
      // order; next_serial reads them the same way.
      const auto words = static_cast<std::size_t>(record.length());
      return std::fwrite(record.words.data(), sizeof(lark::Word), words, out_.file()) == words ||
             out_.write_failed();
    }
    // The packed size varies by frame, so pack_transport reports it in `written` and only that
    // many bytes are sent.
    std::uint8_t bytes[lark::kMaxTransportBytes];
    int written = 0;
    if (const lark::Status status = lark::pack_transport(record, bytes, written); status != lark::Status::kOk) {
      say("cannot pack a record: %s", lark::to_string(status).data());
      return false;
    }
    const auto n = static_cast<std::size_t>(written);
    return std::fwrite(bytes, 1, n, out_.file()) == n || out_.write_failed();
  }
  // Calling ready() first creates an empty file when the input held no frames, so a successful
  // encode leaves an output behind.
  bool finish() { return out_.ready() && out_.close(); }

 private:
  Stream out_;
  Form form_;
};

// Bitstream input in either form, one record at a time.
class BitSource {
 public:
  // kEnd is returned only when the input stops exactly between records. A partial record or a read
  // error gives kError.
  enum class Next { kRecord, kEnd, kError };

  // The stream is held by reference: it must already be open and must outlive this object.
  BitSource(Stream& in, Form form) : in_(in), form_(form) {}

  // Reads the record of frame `frame` (counted from 1); kError has been reported.
  Next next(lark::SerialFrame& record, long frame) {
    return form_ == Form::kSerial ? next_serial(record, frame) : next_packed(record, frame);
  }

 private:
  Next next_serial(lark::SerialFrame& record, long frame) {
    // Reads straight into the record's words: the first 4 bytes are the sync and size words, and
    // the bit words follow. No byte swapping is done.
    auto* bytes = reinterpret_cast<unsigned char*>(record.words.data());
    const std::size_t header = std::fread(bytes, 1, 4, in_.file());
    // Zero bytes without an error flag is the normal end. Zero bytes with the flag set falls
    // through to the next test, where fail() reports the read error.
    if (header == 0 && std::ferror(in_.file()) == 0) return Next::kEnd;
    if (header < 4) return fail(frame, "truncated record header (%zu of 4 bytes)", header);
    // The header must be accepted before its size word is used as a read length below; otherwise a
    // damaged value could run past the record's storage.
    switch (lark::check_record_header(record.sync(), record.size())) {
      case lark::Status::kOk: break;
      case lark::Status::kBadSyncWord:
        return fail(frame, "bad sync word 0x%04X%s", static_cast<unsigned>(record.sync()) & 0xFFFFu,
                    frame == 1 ? " (not a serial bitstream; a packed one needs --format packed)" : "");
      default:
        return fail(frame, "bad size word %d (0, 16, 80 or 118)", record.size());
    }
    const auto bits = static_cast<std::size_t>(record.size());
    // Each bit occupies a whole 16-bit word, so a size of 80 means 160 more bytes, or 164 with the
    // header.
    const std::size_t got = std::fread(bytes + 4, 2, bits, in_.file());
    if (got < bits) return fail(frame, "truncated record (%zu of %zu bit words)", got, bits);
    return Next::kRecord;
  }

  Next next_packed(lark::SerialFrame& record, long frame) {
    // Tops the buffer up behind whatever the last call left over. The length of a packed frame is
    // known only once it is unpacked, so reading goes ahead by up to the largest frame and the
    // surplus is kept.
    have_ += std::fread(buf_ + have_, 1, sizeof buf_ - have_, in_.file());
    if (have_ == 0 && std::ferror(in_.file()) == 0) return Next::kEnd;
    int consumed = 0;
    switch (lark::unpack_transport(std::span<const std::uint8_t>(buf_, have_), record, consumed)) {
      case lark::Status::kOk: break;
      case lark::Status::kUnknownFrameType:
        return fail(frame, "unknown frame type byte 0x%02X%s", buf_[0],
                    frame == 1 ? " (not a packed bitstream; a serial one needs --format serial)" : "");
      default:
        return fail(frame, "truncated packed frame (%zu bytes left, frame type %u)", have_,
                    static_cast<unsigned>(buf_[0]));
    }
    const auto used = static_cast<std::size_t>(consumed);
    // Moves the unread bytes to the front, where the next frame must start: with 12 bytes held and
    // 3 consumed, the other 9 are shifted and have_ becomes 9. The regions can overlap, hence
    // memmove.
    std::memmove(buf_, buf_ + used, have_ - used);
    have_ -= used;
    return Next::kRecord;
  }

  [[gnu::format(printf, 3, 4)]] Next fail(long frame, const char* format, ...) {
    char what[160];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    // A read error shows up first as a short read, so the caller's "truncated" text would mislead.
    // The stream's error flag takes precedence over that text.
    if (std::ferror(in_.file()) != 0) {
      say("%s: read error in frame %ld: %s", in_.name().c_str(), frame, std::strerror(errno));
    } else {
      say("%s: frame %ld: %s", in_.name().c_str(), frame, what);
    }
    return Next::kError;
  }

  Stream& in_;
  Form form_;
  std::uint8_t buf_[lark::kMaxTransportBytes] = {};
  std::size_t have_ = 0;
};

// ---- Frames -----------------------------------------------------------------------

// Which frames to drop: a seeded, platform-independent generator (splitmix64).
class LossPattern {
 public:
  // Each object replays the same sequence for the same seed, and both run loops call drop() once
  // per decoded frame, so a loss pattern can be repeated exactly.
  LossPattern(double p, std::uint64_t seed) : p_(p), state_(seed) {}
  bool drop() {
    if (p_ <= 0.0) return false;
    // The state advances by a fixed odd step whatever p_ is. With one seed, the frames dropped at
    // 5% are therefore also among those dropped at 10%.
    state_ += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, and scaling by 2^-53 gives a value from 0 up to but
    // not including 1. A probability of 1 thus drops every frame.
    return static_cast<double>(z >> 11) * 0x1.0p-53 < p_;
  }

 private:
  double p_;
  std::uint64_t state_;
};

struct Stats {
  // Frames carried through to the output. The run loops take the number back when a frame fails,
  // and zero after a failure tells them not to create the output.
  long frames = 0;
  long kinds[4] = {};  // by FrameKind
  long long bits = 0;  // bit words of the records sent or received
  long lost = 0;       // frames dropped by --loss or marked lost in the input
  int padded = 0;      // zero samples completing the last input frame

  // The enumerator is used directly as an index, so FrameKind values must stay within 0 to 3
  // unless the array grows.
  void count(lark::FrameKind kind) { ++kinds[static_cast<int>(kind)]; }
};

void print_summary(const Options& o, const Stats& s) {
  // Leaving on zero frames also protects the divisions by `frames` below.
  if (o.quiet || s.frames == 0) return;
  const auto frames = static_cast<double>(s.frames);
  char part[160];
  // A frame lasts 10 ms, hence the factor 0.01 for seconds.
  std::snprintf(part, sizeof part, "%s: %ld frames (%.2f s): %ld speech, %ld SID, %ld untransmitted",
                command_name(o.command), s.frames, frames * 0.01,
                s.kinds[static_cast<int>(lark::FrameKind::kSpeech)],
                s.kinds[static_cast<int>(lark::FrameKind::kSid)],
                s.kinds[static_cast<int>(lark::FrameKind::kUntransmitted)]);
  std::string line = part;
  if (o.command != Command::kEncode) {
    std::snprintf(part, sizeof part, ", %ld concealed", s.kinds[static_cast<int>(lark::FrameKind::kConcealed)]);
    line += part;
  }
  // Bits per millisecond equal kbit/s: 100 frames of 80 bits are 8000 bits in 1000 ms, printed as
  // 8.00. Frames that carry fewer bits pull the average below the nominal rate.
  std::snprintf(part, sizeof part, "; %.2f kbit/s", static_cast<double>(s.bits) / (frames * 10.0));
  line += part;
  if (o.command != Command::kEncode) {
    std::snprintf(part, sizeof part, "; %ld lost (%.1f%%)", s.lost,
                  100.0 * static_cast<double>(s.lost) / frames);
    line += part;
  }
  if (s.padded > 0) {
    std::snprintf(part, sizeof part, "; last frame completed with %d zero samples", s.padded);
    line += part;
  }
  say("%s", line.c_str());
}

class Progress {
 public:
  // Descriptor 2 is stderr. When it is redirected no progress is written, so log files stay free
  // of carriage returns.
  explicit Progress(const Options& o) : on_(!o.quiet && ::isatty(2) != 0), what_(command_name(o.command)) {}
  void frame(long n) {
    if (on_ && n % 100 == 0) std::fprintf(stderr, "\rlark: %s frame %ld", what_, n);
  }
  void done() {
    // Blanks the progress line with 40 spaces and returns to its start, so that the summary begins
    // on a clean line.
    if (on_) std::fprintf(stderr, "\r%40s\r", "");
  }

 private:
  bool on_;
  const char* what_;
};

// Speech frames from the input; the last frame is completed with zeros.
class FrameSource {
 public:
  FrameSource(Stream& in, bool raw) : in_(in), raw_(raw) {}

  bool open() {
    // The reader answers with a description of the problem, and an empty string means success.
    // This must run before next().
    const std::string problem = reader_.open(in_.file(), raw_);
    if (problem.empty()) return true;
    say("%s: %s", in_.name().c_str(), problem.c_str());
    return false;
  }
  // Fills pcm with the next frame; returns its real samples (0 at the end).
  std::size_t next(std::int16_t* pcm, Stats& stats) {
    const std::size_t got = reader_.read(pcm, lark::kFrameSamples);
    // A short read is taken as the last frame. The encoder needs a full frame, so the rest is
    // zeroed, while the true count is returned for the round trip to trim its output.
    if (got > 0 && got < static_cast<std::size_t>(lark::kFrameSamples)) {
      std::memset(pcm + got, 0, (lark::kFrameSamples - got) * sizeof pcm[0]);
      stats.padded = lark::kFrameSamples - static_cast<int>(got);
    }
    return got;
  }
  // After the last frame: true if the input ended cleanly, else reported.
  bool ended_cleanly() const {
    const std::uint64_t samples = reader_.samples();
    // Frames are counted from 1: with 80-sample frames, an input that stops after 200 samples
    // stopped in frame 200 / 80 + 1 = 3.
    const auto frame = static_cast<unsigned long long>(samples / lark::kFrameSamples + 1);
    const char* name = in_.name().c_str();
    switch (reader_.end()) {
      case lark::wav::End::kComplete:
      case lark::wav::End::kNotYet: return true;
      case lark::wav::End::kHalfSample:
        say("%s: input ends inside a sample (an odd number of bytes) in frame %llu; "
            "the half sample was dropped", name, frame);
        return false;
      case lark::wav::End::kShortData:
        say("%s: truncated WAV data in frame %llu: the header declares %llu samples, the file holds %llu",
            name, frame, static_cast<unsigned long long>(reader_.declared_samples()),
            static_cast<unsigned long long>(samples));
        return false;
      case lark::wav::End::kReadError:
        say("%s: read error in frame %llu: %s", name, frame, std::strerror(errno));
        return false;
    }
    return false;
  }

 private:
  Stream& in_;
  bool raw_;
  lark::wav::PcmReader reader_;
};

const char* rate_name(lark::Rate r) { return r == lark::Rate::k11800 ? "11.8 kbit/s" : "8.0 kbit/s"; }

// Encodes one frame into `record`; false (reported) on a codec failure. Counts
// the bits sent, and the kind of frame when `count_kind` (a round trip counts
// what the decoder made of it instead).
bool encode_frame(lark::Encoder& encoder, const Options& o, const std::int16_t* pcm, long frame,
                  lark::SerialFrame& record, Stats& stats, bool count_kind) {
  lark::EncodeReport report;
  const lark::Status status =
      encoder.encode(pcm, lark::kFrameSamples, o.rate, record.words.data(), lark::kMaxRecordWords, &report);
  if (status == lark::Status::kUnsupported) {
    say("frame %ld: the encoder does not support %s%s in this build yet (%s)", frame, rate_name(o.rate),
        o.dtx ? " with DTX" : " without DTX", lark::to_string(status).data());
    return false;
  }
  if (status != lark::Status::kOk) {
    say("frame %ld: encoder failed: %s", frame, lark::to_string(status).data());
    return false;
  }
  if (count_kind) stats.count(report.kind);
  stats.bits += record.size();
  return true;
}

// Decodes one record (or conceals it when `drop`); false (reported) on failure.
bool decode_frame(lark::Decoder& decoder, const lark::SerialFrame& record, bool drop, long frame,
                  std::int16_t* pcm, Stats& stats) {
  lark::DecodeReport report;
  // A dropped record is never shown to the decoder; decode_lost produces the substitute samples
  // from the decoder's own state. Either way pcm receives the frame and the report says what kind
  // it was.
  const lark::Status status = drop ? decoder.decode_lost(pcm, &report)
                                   : decoder.decode(record.words.data(), record.length(), pcm, &report);
  if (status != lark::Status::kOk) {
    say("frame %ld: decoder failed: %s", frame, lark::to_string(status).data());
    return false;
  }
  stats.count(report.kind);
  // One test for both causes, so a frame that is dropped and was also marked lost in some way
  // counts once.
  if (drop || report.erased) ++stats.lost;
  return true;
}

// Passes a record through the packed form and back, as a transport would.
bool through_packed(lark::SerialFrame& record, long frame) {
  std::uint8_t bytes[lark::kMaxTransportBytes];
  int written = 0;
  int consumed = 0;
  lark::Status status = lark::pack_transport(record, bytes, written);
  if (status == lark::Status::kOk) {
    // Unpacks over the original record, so the decoder afterwards sees only what the packed form
    // carried.
    status = lark::unpack_transport(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(written)),
                                    record, consumed);
  }
  if (status == lark::Status::kOk) return true;
  say("frame %ld: packed form failed: %s", frame, lark::to_string(status).data());
  return false;
}

// An explicit --wav wins; otherwise the output name decides unless --raw was given. parse_args has
// already refused the two together.
bool wants_wav(const Options& o) { return o.wav || (!o.raw && ends_with_wav(o.out)); }

// Encode and round trip: speech in, frame by frame.
int run_speech_input(const Options& o, Stream& in) {
  FrameSource source(in, o.raw);
  if (!source.open()) return kExitFailure;
  const bool roundtrip = o.command == Command::kRoundtrip;
  // Both sinks are built on the same path, but only one is used per run. Since a Stream opens on
  // demand, the idle one never touches the file.
  BitSink bits(o.out, o.form);            // the output of encode
  SpeechSink speech(o.out, wants_wav(o));  // the output of a round trip
  lark::Encoder encoder(o.dtx);
  lark::Decoder decoder;
  LossPattern loss(o.loss, o.seed);
  Progress progress(o);
  Stats stats;
  std::int16_t pcm[lark::kFrameSamples];
  lark::SerialFrame record;
  bool ok = true;
  std::size_t got = 0;
  while (ok && (got = source.next(pcm, stats)) > 0) {
    const long frame = ++stats.frames;
    // The kind is counted here only when encoding; in a round trip decode_frame counts it, and
    // counting twice would double the summary's figures.
    ok = encode_frame(encoder, o, pcm, frame, record, stats, !roundtrip);
    if (ok && !roundtrip) {
      ok = bits.write(record);
    } else if (ok) {
      // The output keeps the input's length: a completed last frame is cut back.
      ok = (o.form == Form::kSerial || through_packed(record, frame)) &&
           decode_frame(decoder, record, loss.drop(), frame, pcm, stats) && speech.write(pcm, got);
    }
    // The failed frame is not counted. If it was the first, the count returns to 0 and the output
    // is left uncreated below.
    if (!ok) --stats.frames;
    progress.frame(frame);
  }
  progress.done();
  // Skips finishing only when the first frame failed. An empty input is not a failure and still
  // gets its output, and a later failure still finishes it so the frames already written are
  // usable.
  const bool closed = (!ok && stats.frames == 0) || (roundtrip ? speech.finish() : bits.finish());
  // The end of the input is examined only if the loop ended by itself; after a failure the cause
  // has already been reported.
  const bool clean = !ok || source.ended_cleanly();
  print_summary(o, stats);
  return ok && closed && clean ? kExitOk : kExitFailure;
}

int run_decode(const Options& o, Stream& in) {
  BitSource source(in, o.form);
  SpeechSink sink(o.out, wants_wav(o));
  lark::Decoder decoder;
  LossPattern loss(o.loss, o.seed);
  Progress progress(o);
  Stats stats;
  std::int16_t pcm[lark::kFrameSamples];
  lark::SerialFrame record;
  BitSource::Next next = BitSource::Next::kEnd;
  bool ok = true;
  // The number passed is that of the frame about to be read, one past those completed, so messages
  // count from 1.
  while (ok && (next = source.next(record, stats.frames + 1)) == BitSource::Next::kRecord) {
    const long frame = ++stats.frames;
    // Counted before the loss decision, so the bit rate covers every record received, including
    // those then dropped.
    stats.bits += record.size();
    ok = decode_frame(decoder, record, loss.drop(), frame, pcm, stats) &&
         sink.write(pcm, lark::kFrameSamples);
    if (!ok) --stats.frames;
    progress.frame(frame);
  }
  progress.done();
  // A bad record ends the loop with `ok` still true, so both conditions are needed to detect
  // failure.
  const bool failed = !ok || next == BitSource::Next::kError;
  const bool closed = (failed && stats.frames == 0) || sink.finish();
  print_summary(o, stats);
  return !failed && closed ? kExitOk : kExitFailure;
}

int run(int argc, char** argv) {
  Options o;
  switch (parse_args(argc, argv, o)) {
    case Parsed::kHelp: std::fputs(kUsage, stdout); return kExitOk;
    case Parsed::kVersion: std::printf("lark %s\n", lark::version()); return kExitOk;
    case Parsed::kUsageError: return kExitUsage;
    case Parsed::kRun: break;
  }
  // Applies to speech as well as bitstreams, and is tested before the input is opened.
  if (o.out == "-" && ::isatty(1) != 0) {
    say("refusing to write binary data to a terminal; redirect stdout or name an output file");
    return kExitUsage;
  }
  std::error_code ec;
  // Opening the output would empty the file still being read. equivalent() compares the files
  // themselves, so links and different spellings are caught; with an error code it does not throw
  // and returns false, as when the output does not exist yet.
  if (o.in != "-" && o.out != "-" && std::filesystem::equivalent(o.in, o.out, ec)) {
    say("%s is both the input and the output", o.in.c_str());
    return kExitUsage;
  }
  // Opened before any sink exists, so a missing input leaves the output alone. It lives until
  // run() returns, which the sources holding a reference to it rely on.
  Stream in(o.in, true);
  if (!in.ready()) return kExitFailure;
  switch (o.command) {
    case Command::kEncode:
    case Command::kRoundtrip: return run_speech_input(o, in);
    case Command::kDecode: return run_decode(o, in);
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
