// lark: the codec's everyday command-line tool.
//
//   lark encode    [options] in out   speech -> bitstream
//   lark decode    [options] in out   bitstream -> speech
//   lark roundtrip [options] in out   speech -> speech through encoder and decoder
//
// Exit status: 0 success, 1 usage error, 2 I/O, format or codec error. An output
// appears only once a frame has been coded; a later failure keeps every frame
// before it (the summary counts exactly those) unless the output itself failed.
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "console.h"
#include "container_streams.h"
#include "files.h"
#include "lark/codec.h"
#include "lark/serial.h"
#include "lark/version.h"
#include "loss_pattern.h"
#include "messages.h"
#include "options.h"
#include "record_streams.h"
#include "speech_input.h"
#include "speech_output.h"

namespace lark::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailure = 2;

using Clock = std::chrono::steady_clock;

// What one frame added: counted in the summary only once the frame is written.
struct FrameTally {
  FrameKind kind = FrameKind::kSpeech;
  int bits = 0;
  bool lost = false;
};

struct Stats {
  long frames = 0;
  long kinds[4] = {};  // by FrameKind
  long long bits = 0;  // bit words of the records sent or received
  long lost = 0;       // frames dropped by --loss or marked lost in the input
  int padded = 0;      // zero samples completing the last input frame
  Clock::time_point start = Clock::now();

  void add(const FrameTally& t) {
    ++frames;
    ++kinds[static_cast<int>(t.kind)];
    bits += t.bits;
    lost += t.lost ? 1 : 0;
  }

  [[nodiscard]] long of(FrameKind kind) const { return kinds[static_cast<int>(kind)]; }
};

std::string human_bytes(std::uint64_t n) {
  char s[32];
  if (n < 10000) {
    std::snprintf(s, sizeof s, "%llu bytes", static_cast<unsigned long long>(n));
  } else if (n < 10000000) {
    std::snprintf(s, sizeof s, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(s, sizeof s, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return s;
}

// The end-of-run summary: what was coded, and how fast.
void print_summary(const Options& o, const Stats& s, Messages& messages, std::uint64_t in_bytes,
                   std::uint64_t out_bytes) {
  if (o.quiet || s.frames == 0) return;
  const auto frames = static_cast<double>(s.frames);
  const double seconds = frames * 0.01;
  char part[200];
  std::snprintf(part, sizeof part, "%s: %ld frames (%.2f s): %ld speech, %ld SID, %ld untransmitted",
                command_name(o.command), s.frames, seconds, s.of(FrameKind::kSpeech), s.of(FrameKind::kSid),
                s.of(FrameKind::kUntransmitted));
  std::string line = part;
  if (o.command != Command::kEncode) {
    std::snprintf(part, sizeof part, ", %ld concealed", s.of(FrameKind::kConcealed));
    line += part;
  }
  std::snprintf(part, sizeof part, "; %.2f kbit/s", static_cast<double>(s.bits) / (frames * 10.0));
  line += part;
  if (o.command != Command::kDecode && o.dtx) {
    const long inactive = s.of(FrameKind::kSid) + s.of(FrameKind::kUntransmitted);
    std::snprintf(part, sizeof part, "; DTX %.1f%%", 100.0 * static_cast<double>(inactive) / frames);
    line += part;
  }
  if (o.command != Command::kEncode) {
    std::snprintf(part, sizeof part, "; %ld lost (%.1f%%)", s.lost, 100.0 * static_cast<double>(s.lost) / frames);
    line += part;
  }
  if (s.padded > 0) {
    std::snprintf(part, sizeof part, "; last frame completed with %d zero samples", s.padded);
    line += part;
  }
  messages.say("%s", line.c_str());
  const double run = std::chrono::duration<double>(Clock::now() - s.start).count();
  messages.say("%s: in %s, out %s; %.2f s, %.0fx real time", command_name(o.command), human_bytes(in_bytes).c_str(),
               human_bytes(out_bytes).c_str(), run, run > 0 ? seconds / run : 0.0);
}

// The single updating progress line, on a terminal only.
class Progress {
 public:
  Progress(const Options& o, const Console& console)
      : on_(!o.quiet && console.err_is_terminal), err_(console.err), what_(command_name(o.command)) {}
  // `done` and `total` in input units (0 total: unknown).
  void frame(const Stats& s, double done, double total, Rate rate) {
    if (!on_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = static_cast<double>(s.frames) * 0.01;
    const double run = std::chrono::duration<double>(now - s.start).count();
    char percent[16] = "";
    if (total > 0) std::snprintf(percent, sizeof percent, "%3.0f%% ", 100.0 * done / total);
    std::fprintf(err_, "\rlark: %s %s%02d:%05.2f  %.0fx  %s kbit/s   ", what_, percent,
                 static_cast<int>(seconds / 60), seconds - 60.0 * static_cast<int>(seconds / 60),
                 run > 0 ? seconds / run : 0.0, rate == Rate::k11800 ? "11.8" : "8.0");
    std::fflush(err_);
    drawn_ = true;
  }
  void done() {
    if (drawn_) std::fprintf(err_, "\r%60s\r", "");
    drawn_ = false;
  }

 private:
  bool on_;
  std::FILE* err_;
  const char* what_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

// The rate of each frame: a --bitrate schedule or a --bitrate-file.
class RatePlan {
 public:
  RatePlan(const Options& o, Messages& messages) : o_(o), messages_(messages) {}
  RatePlan(const RatePlan&) = delete;
  RatePlan& operator=(const RatePlan&) = delete;
  ~RatePlan() {
    if (file_ != nullptr) std::fclose(file_);
  }

  bool open() {
    if (o_.bitrate_file.empty()) return true;
    file_ = std::fopen(o_.bitrate_file.c_str(), "rb");
    if (file_ == nullptr) messages_.say("cannot open %s: %s", o_.bitrate_file.c_str(), std::strerror(errno));
    return file_ != nullptr;
  }
  // The rate of frame `frame` (counted from 1); false (reported) if the rate
  // file has none for it.
  bool rate(long frame, Rate& rate) {
    if (file_ == nullptr) {
      while (step_ + 1 < o_.schedule.size() && o_.schedule[step_ + 1].first_frame < frame) ++step_;
      rate = o_.schedule[step_].rate;
      return true;
    }
    std::int16_t word = 0;
    if (std::fread(&word, sizeof word, 1, file_) != 1) {
      messages_.say("%s: no rate word for frame %ld", o_.bitrate_file.c_str(), frame);
      return false;
    }
    if (word != 1 && word != 2) {
      messages_.say("%s: rate word %d for frame %ld (1: 8.0 kbit/s, 2: 11.8 kbit/s)", o_.bitrate_file.c_str(), word,
                    frame);
      return false;
    }
    rate = word == 2 ? Rate::k11800 : Rate::k8000;
    return true;
  }

 private:
  const Options& o_;
  Messages& messages_;
  std::FILE* file_ = nullptr;
  std::size_t step_ = 0;
};

const char* rate_name(Rate r) { return r == Rate::k11800 ? "11.8 kbit/s" : "8.0 kbit/s"; }

// Encodes one frame into `record`; false (reported) on a codec failure.
bool encode_frame(Encoder& encoder, Rate rate, bool dtx, const std::int16_t* pcm, long frame, SerialFrame& record,
                  FrameTally& tally, Messages& messages) {
  std::uint8_t payload[kMaxPayloadBytes];
  const EncodeResult result = encoder.encode(std::span(pcm, kFrameSamples), rate, payload);
  if (result.status == Status::kUnsupported) {
    messages.say("frame %ld: the encoder does not support %s%s in this build (%s)", frame, rate_name(rate),
                 dtx ? " with DTX" : " without DTX", to_string(result.status).data());
    return false;
  }
  PayloadRecord converted;
  converted.status = result.status;
  if (result.ok()) converted = payload_to_record(std::span(payload, result.bytes), record.words);
  if (!converted.ok()) {
    messages.say("frame %ld: encoder failed: %s", frame, to_string(converted.status).data());
    return false;
  }
  tally.kind = result.kind;
  tally.bits = record.size();
  return true;
}

// Decodes one record (or conceals it when `drop`); false (reported) on failure.
bool decode_frame(Decoder& decoder, const SerialFrame& record, bool drop, long frame, std::int16_t* pcm,
                  FrameTally& tally, Messages& messages) {
  const std::span<std::int16_t> out(pcm, kFrameSamples);
  const DecodeResult result = drop ? decoder.decode_lost(out) : decode_record(decoder, record.words, out);
  if (!result.ok()) {
    messages.say("frame %ld: decoder failed: %s", frame, to_string(result.status).data());
    return false;
  }
  tally.kind = result.kind;
  tally.lost = result.kind == FrameKind::kConcealed;
  return true;
}

// Passes a record through the packed form and back, as a transport would.
bool through_packed(SerialFrame& record, long frame, Messages& messages) {
  std::uint8_t bytes[kMaxTransportBytes];
  int written = 0;
  int consumed = 0;
  Status status = pack_transport(record, bytes, written);
  if (status == Status::kOk) {
    status = unpack_transport(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(written)), record,
                              consumed);
  }
  if (status == Status::kOk) return true;
  messages.say("frame %ld: packed form failed: %s", frame, to_string(status).data());
  return false;
}

// After the last frame: an output that holds frames is put in place by
// `complete` (an input that gave none leaves an existing file alone), and the
// summary printed. True if the output is complete.
template <typename Complete>
bool end_run(const Options& o, const Stats& stats, Messages& messages, InputFile& in, OutputFile& out,
             Complete complete) {
  bool committed = false;
  if (stats.frames > 0 && !out.failed()) {
    committed = complete();
  } else {
    out.abandon();
  }
  if (committed) print_summary(o, stats, messages, in.is_regular() ? in.size() : in.position(), out.bytes());
  return committed;
}

// Encode and round trip: speech in, frame by frame.
int run_speech_input(const Options& o, const Console& console, Messages& messages, InputFile& in) {
  SpeechInput speech(in, o, messages);
  if (!speech.open()) return kExitFailure;
  RatePlan rates(o, messages);
  if (!rates.open()) return kExitFailure;
  const bool roundtrip = o.command == Command::kRoundtrip;
  OutputFile out(o.out, console.out, messages);
  std::unique_ptr<RecordSink> bits =
      roundtrip ? nullptr : make_record_sink(output_form_of(o), out, messages, container_settings_of(o));
  std::unique_ptr<SpeechOutput> decoded = roundtrip ? std::make_unique<SpeechOutput>(out, o) : nullptr;
  Encoder encoder(o.dtx);
  Decoder decoder;
  LossPattern loss(o.loss, o.seed);
  Progress progress(o, console);
  Stats stats;
  std::int16_t pcm[kFrameSamples];
  SerialFrame record;
  Rate rate = o.schedule.front().rate;
  bool ok = true;
  std::size_t got = 0;
  while (ok && (got = speech.read(pcm, kFrameSamples)) > 0) {
    if (got < static_cast<std::size_t>(kFrameSamples)) {
      std::memset(pcm + got, 0, (kFrameSamples - got) * sizeof pcm[0]);
      stats.padded = kFrameSamples - static_cast<int>(got);
    }
    const long frame = stats.frames + 1;
    FrameTally tally;
    ok = rates.rate(frame, rate) && encode_frame(encoder, rate, o.dtx, pcm, frame, record, tally, messages);
    if (ok && !roundtrip) {
      ok = bits->write(record);
    } else if (ok) {
      // A round trip counts what the decoder made of each frame. The output
      // keeps the input's length: a completed last frame is cut back.
      const int sent = tally.bits;
      ok = (o.form != BitstreamForm::kPacked || through_packed(record, frame, messages)) &&
           decode_frame(decoder, record, loss.drop(), frame, pcm, tally, messages) && decoded->write(pcm, got);
      tally.bits = sent;
    }
    if (ok && (o.flush || out.is_live())) ok = out.flush();
    if (!ok) break;
    stats.add(tally);
    progress.frame(stats, static_cast<double>(speech.position()), static_cast<double>(speech.length()), rate);
  }
  progress.done();
  const bool clean = ok && speech.finish();
  if (ok && stats.frames == 0) messages.say("%s: no speech in the input", in.name().c_str());
  const bool committed = end_run(o, stats, messages, in, out, [&] {
    return roundtrip ? decoded->finish() : bits->finish() && out.commit();
  });
  return ok && clean && committed ? kExitOk : kExitFailure;
}

// Tells a bitstream's form by its first bytes (unless --format gave it) and
// refuses speech and other inputs at once.
bool recognise_bitstream(InputFile& in, const Options& o, BitstreamForm& form, Messages& messages) {
  unsigned char head[12] = {};
  const std::size_t n = in.peek_start(head, sizeof head);
  if (n == 0) return false;
  const Signature* signature = signature_of(head, n);
  if (signature != nullptr && !signature->bitstream) {
    messages.say("%s: looks like %s, not a bitstream: encode it with 'lark encode'", in.name().c_str(),
                 signature->what);
    return false;
  }
  form = o.form;
  if (o.form_given) return true;
  const char* why = "";
  if (detect_form(head, n, form, why)) return true;
  messages.say("%s: not a Lark bitstream: %s", in.name().c_str(), why);
  return false;
}

int run_decode(const Options& o, const Console& console, Messages& messages, InputFile& in) {
  BitstreamForm form = o.form;
  if (!recognise_bitstream(in, o, form, messages)) return kExitFailure;
  in.keep_history(false);
  std::unique_ptr<RecordSource> source = make_record_source(form, in, messages);
  OutputFile out(o.out, console.out, messages);
  SpeechOutput speech(out, o);
  Decoder decoder;
  LossPattern loss(o.loss, o.seed);
  Progress progress(o, console);
  Stats stats;
  std::int16_t pcm[kFrameSamples];
  SerialFrame record;
  RecordSource::Next next = RecordSource::Next::kEnd;
  bool ok = true;
  while (ok && (next = source->next(record, stats.frames + 1)) == RecordSource::Next::kRecord) {
    const long frame = stats.frames + 1;
    FrameTally tally;
    ok = decode_frame(decoder, record, loss.drop(), frame, pcm, tally, messages) && speech.write(pcm, kFrameSamples);
    if (ok && (o.flush || out.is_live())) ok = out.flush();
    if (!ok) break;
    tally.bits = record.size();
    stats.add(tally);
    progress.frame(stats, static_cast<double>(in.position()), static_cast<double>(in.size()),
                   record.size() == kSerialSize11k8 ? Rate::k11800 : Rate::k8000);
  }
  progress.done();
  const bool failed = !ok || next == RecordSource::Next::kError;
  const bool committed = end_run(o, stats, messages, in, out, [&] { return speech.finish(); });
  return !failed && committed ? kExitOk : kExitFailure;
}

}  // namespace

int run_lark(int argc, char** argv, const Console& console) {
  Messages messages(console.err);
  Options o;
  switch (parse_args(argc, argv, o, messages)) {
    case Parsed::kHelp: std::fputs(usage_text(), console.out); return kExitOk;
    case Parsed::kVersion: std::fprintf(console.out, "lark %s\n", version()); return kExitOk;
    case Parsed::kUsageError: return kExitUsage;
    case Parsed::kRun: break;
  }
  if (o.out == "-" && ::isatty(::fileno(console.out)) != 0) {
    messages.say("refusing to write binary data to a terminal; redirect stdout or name an output file");
    return kExitUsage;
  }
  std::error_code ec;
  if (o.in != "-" && o.out != "-" && std::filesystem::equivalent(o.in, o.out, ec)) {
    messages.say("%s is both the input and the output", o.in.c_str());
    return kExitUsage;
  }
  InputFile in(o.in, console.in, messages);
  if (!in.open()) return kExitFailure;
  switch (o.command) {
    case Command::kDecode: return run_decode(o, console, messages, in);
    case Command::kInfo: {
      BitstreamForm form = o.form;
      if (!recognise_bitstream(in, o, form, messages)) return kExitFailure;
      in.keep_history(false);
      return run_info(console, messages, in, form);
    }
    default: return run_speech_input(o, console, messages, in);
  }
}

}  // namespace lark::cli
