// The lark tool, run in-process on fixtures written at test time: which inputs
// it takes and what it makes of them, which it refuses and how, and what
// survives a failure.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/tool_run.h"
#include "cli/console.h"
#include "cli/resampler.h"
#include "cli/loss_pattern.h"
#include "cli/speech_output.h"
#include "lark/codec.h"
#include "lark/version.h"
#include "support/clips.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t kRecordBytes = 82 * 2;  // a serial record at 8.0 kbit/s

using lark::testing::Outcome;
using lark::testing::slurp;

Bytes le32(std::uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  return b;
}

// A bare file name of a test ("in.wav", "dir"), as opposed to an option value.
bool is_file_name(const std::string& w) {
  if (w == "dir") return true;
  const std::size_t dot = w.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == w.size() || !std::isalpha(static_cast<unsigned char>(w[0]))) {
    return false;
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto c = static_cast<unsigned char>(w[i]);
    const bool ok = i > dot ? std::isalpha(c) != 0 : i == dot || std::isalnum(c) != 0 || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}


// Equal byte strings, or where they part.
::testing::AssertionResult same(const Bytes& a, const Bytes& b) {
  if (a == b) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
                                       << i;
}

Bytes bytes_of(const Samples& s) { return Bytes(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

class LarkToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lark_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    speech_ = lark::testing::read_raw(std::string(LARK_SOURCE_DIR) + "/samples/speech.raw");
    speech_.resize(300 * 80 + 37);  // 3 s and a partial frame keep the runs short
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs `lark ARGS` in-process (names relative to the test's folder); stdin
  // holds `input`.
  Outcome lark(const std::string& args, const Bytes& input = "") const {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    return lark::testing::run_tool(words_of(args), in);
  }

  // The words of `args`, names relative to the test's folder.
  std::vector<std::string> words_of(const std::string& args) const {
    std::vector<std::string> words;
    std::istringstream split(args);
    for (std::string w; split >> w;) words.push_back(is_file_name(w) ? path(w) : w);
    return words;
  }

  // The same with stdin a pipe, fed by a thread as the tool reads it.
  Outcome lark_piped(const std::string& args, const Bytes& input) const {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::thread feed([&] {
      // The tool may stop reading early: a write then fails with EPIPE.
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &block, nullptr);
      for (std::size_t at = 0; at < input.size();) {
        const ssize_t n = ::write(fds[1], input.data() + at, std::min<std::size_t>(4096, input.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    // Closing stdin at the end of the run ends the feeder's writes after an early stop.
    Outcome r = lark::testing::run_tool(words_of(args), ::fdopen(fds[0], "rb"));
    feed.join();
    return r;
  }

  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const Bytes& b) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }

  // An audio file written by libsndfile: `mono` at `rate` in each of `channels`.
  void write_audio(const std::string& name, int format, int rate, int channels, const Samples& mono) const {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
    // 16-bit samples go in as they are; a float file gets them as x / 32768
    // exactly (libsndfile's own conversion into float scales otherwise).
    Samples frames;
    for (std::int16_t x : mono) frames.insert(frames.end(), static_cast<std::size_t>(channels), x);
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
      std::vector<float> floats;
      for (std::int16_t x : frames) floats.push_back(lark::from_pcm16(x));
      sf_writef_float(f, floats.data(), static_cast<sf_count_t>(mono.size()));
    } else {
      sf_writef_short(f, frames.data(), static_cast<sf_count_t>(mono.size()));
    }
    sf_close(f);
  }
  // The samples of a mono audio file, as 16-bit values; its rate in `rate`.
  Samples read_audio(const std::string& name, int* rate = nullptr) const {
    SF_INFO info{};
    SNDFILE* f = sf_open(path(name).c_str(), SFM_READ, &info);
    if (f == nullptr) {
      ADD_FAILURE() << name << ": " << sf_strerror(nullptr);
      return {};
    }
    EXPECT_EQ(info.channels, 1) << name;
    Samples s(static_cast<std::size_t>(info.frames));
    s.resize(static_cast<std::size_t>(sf_readf_short(f, s.data(), info.frames)));
    if (rate != nullptr) *rate = info.samplerate;
    sf_close(f);
    return s;
  }

  // What the library makes of `speech` at 8.0 kbit/s: the records, and the
  // decoded speech cut to the input's length.
  static Bytes encoded(const Samples& speech) {
    lark::Encoder enc;
    Samples padded = speech;
    padded.resize((speech.size() + 79) / 80 * 80, 0);
    return bytes_of(lark::testing::encode_all(enc, padded));
  }
  static Samples decoded(const Samples& speech) {
    lark::Encoder enc;
    lark::Decoder dec;
    Samples padded = speech;
    padded.resize((speech.size() + 79) / 80 * 80, 0);
    Samples out = lark::testing::decode_all(dec, lark::testing::encode_all(enc, padded));
    out.resize(speech.size());
    return out;
  }

  fs::path dir_;
  Samples speech_;
};


// Every input form the tool reads, with what it must make of it.
TEST_F(LarkToolTest, ReadsCommonAudioFiles) {
  const Bytes want = encoded(speech_);
  struct Case {
    const char* name;
    int format;
    bool exact;  // the 16-bit samples survive the format unchanged
  };
  const Case cases[] = {
      {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
      {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, true},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
      {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, false},
      {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, false},
      {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, false},
      {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
      {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
      {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
  };
  for (const Case& c : cases) {
    write_audio(c.name, c.format, 8000, 1, speech_);
    const Outcome r = lark(std::string("encode --format serial ") + c.name + " out.bit");
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << c.name << ": 8 kHz mono needs no conversion: " << r.err;
    const Bytes got = read("out.bit");
    if (c.exact) {
      EXPECT_TRUE(same(got, want)) << c.name;
    } else {
      // Lossy formats: about the same number of frames (Vorbis may pad).
      EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(want.size()), 3.0 * kRecordBytes) << c.name;
    }
  }
  // Headerless input, when asked for, in either byte order.
  write("le.raw", bytes_of(speech_));
  Bytes be = bytes_of(speech_);
  for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  write("be.pcm", be);
  EXPECT_EQ(lark("encode --format serial --raw le.raw out.bit").status, 0);
  EXPECT_TRUE(same(read("out.bit"), want));
  EXPECT_EQ(lark("encode --format serial --raw-endianness 1 be.pcm out.bit").status, 0);
  EXPECT_TRUE(same(read("out.bit"), want));
  EXPECT_EQ(lark("encode --format serial --raw - - ", bytes_of(speech_)).out, want) << "stdin and stdout";
}

// Headers that lie about the data, and inputs that are not speech at all.
TEST_F(LarkToolTest, InputsAndTheirOutcomes) {
  const Bytes pcm = bytes_of(speech_);
  const auto h = lark::cli::wav_header(8000, static_cast<std::uint32_t>(pcm.size()));
  const Bytes header(h.begin(), h.end());
  const Bytes want = encoded(speech_);
  auto with_size = [&](std::uint32_t size) { return header.substr(0, 40) + le32(size) + pcm; };
  // The fmt chunk of the header, then an odd-sized chunk before the data.
  auto with_list = [&](std::uint32_t size) {
    const Bytes chunks = header.substr(12, 24) + "LIST" + le32(3) + Bytes("abc\0", 4) + "data" + le32(size) + pcm;
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
  };
  const Bytes extensible = "RIFF" + le32(static_cast<std::uint32_t>(4 + 48 + 8 + pcm.size())) + "WAVEfmt " +
                           le32(40) + le32(0xFFFEu | 1u << 16) + le32(8000) + le32(16000) + le32(2u | 16u << 16) +
                           le32(22u | 16u << 16) + le32(4) +
                           Bytes("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16) + "data" +
                           le32(static_cast<std::uint32_t>(pcm.size())) + pcm;
  write("speech.wav", header + pcm);
  ASSERT_EQ(lark("encode --format serial speech.wav s.bit").status, 0);
  fs::create_directories(path("dir"));
  struct Case {
    const char* name;
    Bytes input;       // written as `file`, unless empty and no file
    const char* file;  // the input's name
    const char* options;
    int status;
    const char* message;  // in stderr
  };
  const Case cases[] = {
      {"odd chunk before the data", with_list(static_cast<std::uint32_t>(pcm.size())), "list.wav", "", 0, ""},
      {"odd chunk, then data size 0", with_list(0), "list0.wav", "", 0, "data size of 0"},
      {"extensible format", extensible, "ext.wav", "", 0, ""},
      {"data size 0", with_size(0), "zero.wav", "", 0, "warning: "},
      {"data size past the end", with_size(10 * static_cast<std::uint32_t>(pcm.size())), "long.wav", "", 0,
       "warning: "},
      {"headerless without --raw", pcm, "speech.raw", "", 2, "headerless PCM needs --raw"},
      {"a .wav name without RIFF", pcm, "fake.wav", "", 2, "named .wav but has no RIFF header"},
      {"WAV as raw", header + pcm, "in.pcm", "--raw ", 2, "looks like a RIFF (WAV) file"},
      {"AIFF as raw", "FORM" + pcm, "in.pcm", "--raw ", 2, "looks like an IFF (AIFF) file"},
      {"FLAC as raw", "fLaC" + pcm, "in.pcm", "--raw ", 2, "looks like a FLAC file"},
      {"Ogg as raw", "OggS" + pcm, "in.pcm", "--raw ", 2, "looks like an Ogg file"},
      {"RIFX as raw", "RIFX" + pcm, "in.pcm", "--raw ", 2, "looks like a big-endian RIFF"},
      {"ID3 as raw", "ID3\x04" + pcm, "in.pcm", "--raw ", 2, "looks like a file with an ID3 tag"},
      {".lark as raw", "LARK" + pcm, "in.pcm", "--raw ", 2, "looks like a .lark bitstream"},
      {"serial records as raw", read("s.bit"), "in.pcm", "--raw ", 2, "Lark serial bitstream (little-endian"},
      {"swapped serial records as raw", Bytes("\x6B\x21", 2) + pcm, "in.pcm", "--raw ", 2,
       "Lark serial bitstream (big-endian"},
      {"serial records as speech", read("s.bit"), "in.bin", "", 2, "decode it with 'lark decode'"},
      {"empty file", "", "empty.wav", "", 2, "the input is empty"},
      {"empty raw", "", "empty.pcm", "--raw ", 2, "the input is empty"},
      {"header only", header.substr(0, 40) + le32(0), "head.wav", "", 2, "no speech in the input"},
      {"directory", "", "dir", "", 2, "Is a directory"},
      {"missing", "", "missing.wav", "", 2, "No such file or directory"},
      {"unreadable", "", "/proc/self/mem", "--raw ", 2, "Input/output error"},
  };
  for (const Case& c : cases) {
    if (!c.input.empty() || std::string(c.name).starts_with("empty")) write(c.file, c.input);
    write("out.bit", "keep me");
    const Outcome r = lark(std::string("encode --format serial ") + c.options + c.file + " out.bit");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(same(read("out.bit"), want)) << c.name;
    } else {
      EXPECT_EQ(read("out.bit"), "keep me") << c.name << ": an existing output was touched";
      // One message for one error (a note or the hint to --help aside).
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    }
  }
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "temporary left: " << entry.path();
  }
}

// Material at other rates and with two channels: the tool mixes down and
// resamples exactly as the plain path through the resampler and the library
// does, and resamples back on request.
TEST_F(LarkToolTest, ResampledRoundTripsMatchThePlainPath) {
  std::vector<float> mono;
  for (std::int16_t x : speech_) mono.push_back(lark::from_pcm16(x));
  for (const int rate : {16000, 44100, 48000}) {
    const std::vector<float> up = lark::resample(mono, 8000, rate);
    // Left and right differ, so the mixdown shows.
    std::vector<float> stereo;
    for (float x : up) {
      stereo.push_back(x);
      stereo.push_back(0.5f * x);
    }
    const std::string in = "stereo" + std::to_string(rate) + ".wav";
    {
      SF_INFO info{};
      info.samplerate = rate;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE* f = sf_open(path(in).c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr);
      sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(up.size()));
      sf_close(f);
    }
    const Outcome r = lark("roundtrip --output-rate " + std::to_string(rate) + " " + in + " out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("note: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("mixed down to mono and resampled to 8000 Hz"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << "one note and the summary: " << r.err;

    // The plain path.
    std::vector<float> mixed;
    for (std::size_t i = 0; i < up.size(); ++i) mixed.push_back((stereo[2 * i] + stereo[2 * i + 1]) / 2.0f);
    Samples narrow;
    for (float x : lark::resample(mixed, rate, 8000)) narrow.push_back(lark::to_pcm16(x));
    std::vector<float> back;
    for (std::int16_t x : decoded(narrow)) back.push_back(lark::from_pcm16(x));
    Samples want;
    for (float x : lark::resample(back, 8000, rate)) want.push_back(lark::to_pcm16(x));

    int out_rate = 0;
    const Samples got = read_audio("out.wav", &out_rate);
    EXPECT_EQ(out_rate, rate);
    EXPECT_TRUE(same(bytes_of(got), bytes_of(want))) << rate;
    EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(up.size()), 1.0) << rate;
  }
}

// Bitstreams cut or damaged: the message names the frame, every frame before it
// is kept in a complete output, and the summary counts exactly those.
TEST_F(LarkToolTest, DamagedBitstreamsKeepEarlierFrames) {
  write("speech.raw", bytes_of(speech_));
  ASSERT_EQ(lark("encode --format serial --raw speech.raw s.bit").status, 0);
  ASSERT_EQ(lark("encode --raw --format packed speech.raw p.bin").status, 0);
  const Bytes serial = read("s.bit");
  const Bytes packed = read("p.bin");
  Samples full = decoded(speech_);
  Bytes bad_sync = serial;
  bad_sync[99 * kRecordBytes] ^= 0x01;
  Bytes bad_type = packed;
  bad_type[41 * 11] = 2;
  const struct {
    const char* name;
    Bytes bits;
    const char* options;
    const char* message;
    std::size_t frames_kept;
  } cases[] = {
      {"cut inside a record", serial.substr(0, 250 * kRecordBytes + 50), "", "frame 251: truncated record (23 of 80", 250},
      {"cut inside a header", serial.substr(0, 250 * kRecordBytes + 3), "", "frame 251: truncated record header", 250},
      {"sync word", bad_sync, "", "frame 100: bad sync word", 99},
      {"packed cut", packed.substr(0, 200 * 11 + 4), "--format packed ", "frame 201: truncated packed frame", 200},
      {"packed frame type", bad_type, "--format packed ", "frame 42: unknown frame type byte 0x02", 41},
  };
  for (const auto& c : cases) {
    write("in.bit", c.bits);
    const Outcome r = lark(std::string("decode ") + c.options + "in.bit out.wav");
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(std::string("in.bit: ") + c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(std::to_string(c.frames_kept) + " frames"), std::string::npos) << c.name << ": " << r.err;
    const Samples kept = read_audio("out.wav");
    ASSERT_EQ(kept.size(), c.frames_kept * 80) << c.name;
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), full.begin())) << c.name;
  }
  // Without --format the first bytes tell the form.
  ASSERT_EQ(lark("decode p.bin auto.wav").status, 0);
  Samples told = read_audio("auto.wav");
  ASSERT_EQ(told.size(), (speech_.size() + 79) / 80 * 80);
  told.resize(full.size());
  EXPECT_EQ(told, full) << "packed, told by its first byte";
  write("noise.bin", "\x7Fnot a bitstream");
  write("noise.wav", "keep me");
  const Outcome noise = lark("decode noise.bin noise.wav");
  EXPECT_EQ(noise.status, 2);
  EXPECT_EQ(read("noise.wav"), "keep me");
  write("first.bit", bad_sync.substr(99 * kRecordBytes));
  const Outcome first = lark("decode --format serial first.bit noise.wav");
  EXPECT_EQ(first.status, 2);
  EXPECT_NE(first.err.find("frame 1: bad sync word"), std::string::npos) << first.err;
  EXPECT_EQ(read("noise.wav"), "keep me") << "no frame decoded: the existing output stays";
  // FLAC cannot be written to a pipe: one message, nothing written.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    std::string a[] = {"lark", "decode", path("s.bit"), "-", "--output-format", "flac"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(), nullptr};
    lark::cli::Console console;
    console.out = ::fdopen(fds[1], "wb");
    console.err = std::tmpfile();
    EXPECT_EQ(lark::cli::run_lark(6, argv, console), 2);
    EXPECT_EQ(slurp(console.err),
              "lark: cannot write stdout: FLAC needs a file that can be sought in, not a pipe (write WAV there "
              "instead)\n");
    std::fclose(console.out);
    std::fclose(console.err);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 0) << "nothing reached the pipe";
    ::close(fds[0]);
  }
  EXPECT_NE(noise.err.find("not a Lark bitstream: neither a .lark file, an RTP capture, serial records nor packed frames"), std::string::npos)
      << noise.err;
  // A WAV file is no bitstream.
  write_audio("speech.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, speech_);
  const Outcome wav = lark("decode speech.wav out2.wav");
  EXPECT_EQ(wav.status, 2);
  EXPECT_NE(wav.err.find("encode it with 'lark encode'"), std::string::npos) << wav.err;
  EXPECT_FALSE(exists("out2.wav"));
}

// A full disk: one message, a failure status, no summary claiming frames, and
// an existing output left as it was.
TEST_F(LarkToolTest, WriteFailuresAreReportedOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  write_audio("speech.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, speech_);
  for (const char* command : {"encode", "roundtrip"}) {
    const Outcome r = lark(std::string(command) + " speech.wav /dev/full");
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, "lark: cannot write /dev/full: No space left on device\n") << command;
  }
}

// Seeded losses repeat exactly; --loss is a percentage.
TEST_F(LarkToolTest, LossIsSeededAndConcealed) {
  write_audio("speech.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, speech_);
  ASSERT_EQ(lark("encode speech.wav s.bit").status, 0);
  const Outcome a = lark("roundtrip --loss 20 --seed 5 speech.wav a.wav");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(lark("roundtrip --loss 20% --seed 5 speech.wav b.wav").status, 0);
  ASSERT_EQ(lark("roundtrip --loss 20 --seed 6 speech.wav c.wav").status, 0);
  ASSERT_EQ(lark("decode --loss 20 --seed 5 s.bit d.wav").status, 0);
  const Samples sa = read_audio("a.wav");
  EXPECT_EQ(sa, read_audio("b.wav"));
  EXPECT_NE(sa, read_audio("c.wav"));
  Samples sd = read_audio("d.wav");
  sd.resize(sa.size());
  EXPECT_EQ(sd, sa);
  // The loss pattern is the documented generator's: the frames it drops.
  lark::LossPattern pattern(0.2, 5);
  long drops = 0;
  for (std::size_t i = 0; i < (speech_.size() + 79) / 80; ++i) drops += pattern.drop() ? 1 : 0;
  EXPECT_NE(a.err.find(std::to_string(drops) + " concealed"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("; " + std::to_string(drops) + " lost"), std::string::npos) << a.err;
}

// Live use: with a pipe as the output each frame leaves as soon as it is made,
// not when a buffer fills. One frame of input at a time goes into a pipe; the
// time until its record comes out of the other pipe is measured.
TEST_F(LarkToolTest, FramesLeaveAPipeAsTheyAreMade) {
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  lark::cli::Console console;
  console.in = ::fdopen(in_pipe[0], "rb");
  console.out = ::fdopen(out_pipe[1], "wb");
  console.err = std::tmpfile();
  std::string a0 = "lark", a1 = "encode", a2 = "--raw", a3 = "--format=serial", a4 = "-", a5 = "-";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  int status = -1;
  std::thread run([&] {
    status = lark::cli::run_lark(6, argv, console);
    std::fclose(console.out);
  });
  constexpr int kFrames = 20;
  std::vector<double> delays_ms;
  for (int i = 0; i < kFrames; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(in_pipe[1], speech_.data() + 80 * i, 160), 160);
    char record[kRecordBytes];
    std::size_t got = 0;
    while (got < kRecordBytes) {
      pollfd p{out_pipe[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "frame " << i << " did not come out within 5 s";
      const ssize_t n = ::read(out_pipe[0], record + got, kRecordBytes - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    delays_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  ::close(in_pipe[1]);
  char rest[64];
  while (::read(out_pipe[0], rest, sizeof rest) > 0) {
  }
  run.join();
  ::close(out_pipe[0]);
  std::fclose(console.in);
  std::fclose(console.err);
  EXPECT_EQ(status, 0);
  std::sort(delays_ms.begin(), delays_ms.end());
  const double median = delays_ms[kFrames / 2];
  std::printf("frame out of the pipe after its input: median %.2f ms, worst %.2f ms\n", median, delays_ms.back());
  EXPECT_LT(median, 50.0);
}

// The command line: each mistake gets one message naming it and status 1, and
// touches no file.
TEST_F(LarkToolTest, UsageErrorsExitOne) {
  write("speech.pcm", bytes_of(speech_));
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "no command"},
      {"transcode a.x b.x", "unknown command 'transcode'"},
      {"encode speech.pcm", "needs an input and an output"},
      {"encode speech.pcm a.bit b.bit", "unexpected argument"},
      {"encode --bogus speech.pcm a.bit", "unknown option '--bogus'"},
      {"encode --bitrate 16 speech.pcm a.bit", "bad --bitrate '16'"},
      {"encode --rate 9 speech.pcm a.bit", "bad --rate '9'"},
      {"encode --bitrate 8.0,11.8 speech.pcm a.bit", "bad --bitrate"},
      {"encode --bitrate 8.0,11.8@2s,8.0@1s speech.pcm a.bit", "bad --bitrate"},
      {"encode --bitrate 8.0,11.8@15ms speech.pcm a.bit", "bad --bitrate"},
      {"encode speech.pcm a.bit --bitrate", "--bitrate needs a value"},
      {"encode --format=zip speech.pcm a.bit", "bad --format 'zip'"},
      {"roundtrip --loss 101 speech.pcm a.wav", "bad --loss '101'"},
      {"roundtrip --seed -3 speech.pcm a.wav", "bad --seed '-3'"},
      {"roundtrip --dtx=1 speech.pcm a.wav", "--dtx takes no value"},
      {"roundtrip --raw-bits 12 speech.pcm a.wav", "bad --raw-bits '12'"},
      {"roundtrip --raw-endianness 2 speech.pcm a.wav", "bad --raw-endianness '2'"},
      {"roundtrip --output-rate 5 speech.pcm a.wav", "bad --output-rate '5'"},
      {"roundtrip --output-format mp3 speech.pcm a.wav", "bad --output-format 'mp3'"},
      {"decode --bitrate 8.0 s.bit a.wav", "--bitrate is for encoding"},
      {"decode --dtx s.bit a.wav", "--dtx is for encoding"},
      {"encode --format serial --loss 5 speech.pcm a.bit", "--loss needs a .lark or pcap output"},
      {"decode --frames-per-packet 3 s.bit a.wav", "--frames-per-packet is for encoding RTP"},
      {"info --dtx s.bit", "info: takes no coding options"},
      {"encode --output-rate 16000 speech.pcm a.bit", "--output-rate is for decoding"},
      {"roundtrip --raw speech.pcm a.raw --bitrate-file r.bin --bitrate 8,11.8@1s", "contradict"},
      {"roundtrip speech.pcm a.raw", "headerless output needs --raw"},
      {"roundtrip --raw speech.pcm speech.pcm", "both the input and the output"},
  };
  for (const auto& c : cases) {
    const Outcome r = lark(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
  EXPECT_EQ(read("speech.pcm"), bytes_of(speech_));
  for (const char* name : {"a.bit", "b.bit", "a.wav", "a.raw"}) EXPECT_FALSE(exists(name)) << name;

  EXPECT_NE(lark("--help").out.find("lark encode"), std::string::npos);
  for (const char* v : {"--version", "-V"}) {
    const Outcome r = lark(v);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("lark ") + lark::version() + "\n");
  }
}

// Per-frame rates: a schedule switches on frame boundaries; a rate file gives
// one word per frame and its end is an error that keeps the frames before.
TEST_F(LarkToolTest, BitrateSchedulesAndFiles) {
  write("speech.pcm", bytes_of(speech_));
  ASSERT_EQ(lark("encode --raw --format serial --bitrate 8.0,11.8@1s,8.0@2500ms speech.pcm s.bit").status, 0);
  const Bytes bits = read("s.bit");
  // Walk the records: sizes per frame.
  std::vector<int> sizes;
  for (std::size_t at = 0; at + 4 <= bits.size();) {
    std::int16_t size = 0;
    std::memcpy(&size, bits.data() + at + 2, 2);
    sizes.push_back(size);
    at += 4 + 2 * static_cast<std::size_t>(size);
  }
  ASSERT_EQ(sizes.size(), (speech_.size() + 79) / 80);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], i >= 100 && i < 250 ? 118 : 80) << "frame " << i;
  }
  // The same rates from a file of rate words.
  Samples words;
  for (std::size_t i = 0; i < sizes.size(); ++i) words.push_back(sizes[i] == 118 ? 2 : 1);
  write("rates.bin", bytes_of(words));
  ASSERT_EQ(lark("encode --raw --format serial --bitrate-file rates.bin speech.pcm f.bit").status, 0);
  EXPECT_TRUE(same(read("f.bit"), bits));
  words.resize(120);
  write("short.bin", bytes_of(words));
  const Outcome r = lark("encode --raw --format serial --bitrate-file short.bin speech.pcm g.bit");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("short.bin: no rate word for frame 121"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("encode: 120 frames"), std::string::npos) << r.err;
  EXPECT_TRUE(same(read("g.bit"), bits.substr(0, read("g.bit").size())));
}

// On a terminal: one line redrawn in place, cleared before the summary; -q
// leaves only warnings and errors.
TEST_F(LarkToolTest, ProgressLineAndSummary) {
  write("speech.pcm", bytes_of(speech_));
  std::vector<std::string> words{"lark", "roundtrip", "--raw", "--dtx", path("speech.pcm"), path("out.raw")};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  lark::cli::Console console;
  console.out = std::tmpfile();
  console.err = std::tmpfile();
  console.err_is_terminal = true;
  ASSERT_EQ(lark::cli::run_lark(static_cast<int>(words.size()), argv.data(), console), 0);
  const std::string err = slurp(console.err);
  std::fclose(console.out);
  std::fclose(console.err);
  EXPECT_NE(err.find("\rlark: roundtrip "), std::string::npos) << err;
  EXPECT_NE(err.find("% "), std::string::npos) << err;
  EXPECT_NE(err.find("8.0 kbit/s"), std::string::npos) << err;
  const std::string summary = err.substr(err.rfind('\r') + 1);
  EXPECT_NE(summary.find("lark: roundtrip: 301 frames (3.01 s): "), std::string::npos) << summary;
  EXPECT_NE(summary.find("; DTX "), std::string::npos) << summary;
  EXPECT_NE(summary.find("real time"), std::string::npos) << summary;
  EXPECT_EQ(lark("roundtrip -q --raw speech.pcm q.raw").err, "");
}

// The program itself, interrupted while it writes: the target was never
// created and its temporary is gone.
TEST_F(LarkToolTest, AnInterruptedRunLeavesNothingBehind) {
  const std::string program = std::string(LARK_BINARY_DIR) + "/lark";
  if (!fs::exists(program)) GTEST_SKIP() << "needs the built program " << program;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    int feed[2];
    ASSERT_EQ(::pipe(feed), 0);
    const std::string out = path("out.bit");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(feed[0], 0);
      ::close(feed[1]);
      ::execl(program.c_str(), "lark", "encode", "-q", "--raw", "-", out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(feed[0]);
    ASSERT_EQ(::write(feed[1], speech_.data(), 160 * 50), 160 * 50);
    // Wait until the temporary exists, then interrupt.
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {  // up to 30 s on a loaded machine
      for (const auto& entry : fs::directory_iterator(dir_)) writing = writing || entry.path().filename().string()[0] == '.';
      if (!writing) ::usleep(10000);
    }
    EXPECT_TRUE(writing) << "no temporary appeared";
    ::kill(pid, signal_number);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(feed[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_TRUE(fs::is_empty(dir_)) << "left behind after signal " << signal_number;
  }
}

// A pipe as the input reads as the file does: WAV as it streams in (also with
// the sizes a live recorder leaves), other formats through a temporary copy.
TEST_F(LarkToolTest, PipedInputsReadAsFiles) {
  write_audio("speech.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, speech_);
  write_audio("speech.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, speech_);
  write_audio("speech.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 8000, 1, speech_);
  write_audio("speech.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, speech_);
  ASSERT_EQ(lark("roundtrip -q --output-rate 44100 speech.wav wide.wav").status, 0);
  Bytes zero = read("speech.wav");
  zero.replace(40, 4, le32(0));
  write("zero.wav", zero);
  for (const char* name : {"speech.wav", "speech.flac", "speech.ogg", "speech.aiff", "wide.wav", "zero.wav"}) {
    const Outcome file = lark(std::string("encode --format serial ") + name + " -");
    const Outcome piped = lark_piped("encode --format serial - -", read(name));
    EXPECT_EQ(file.status, 0) << name << ": " << file.err;
    EXPECT_EQ(piped.status, 0) << name << ": " << piped.err;
    EXPECT_GT(piped.out.size(), 250 * kRecordBytes) << name;
    EXPECT_TRUE(same(piped.out, file.out)) << name;
  }
  // A header claiming more data than the pipe brings is read to the end, with
  // a warning once that end is seen.
  Bytes long_wav = read("speech.wav");
  long_wav.replace(40, 4, le32(1000000));
  const Outcome r = lark_piped("encode --format serial - -", long_wav);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: stdin: the WAV header gives 500000 frames"), std::string::npos) << r.err;
  EXPECT_TRUE(same(r.out, lark("encode --format serial speech.wav -").out));
  // A WAV header libsndfile refuses, with more data behind it than a pipe
  // holds: the refusal ends the run (the copying into the pipe stops too).
  Bytes bad = read("speech.wav");
  bad[20] = 0x55;  // a compressed format tag
  bad += Bytes(300000, '\0');
  const Outcome refused = lark_piped("encode - -", bad);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("not a WAV file the tool can read"), std::string::npos) << refused.err;
}

}  // namespace
