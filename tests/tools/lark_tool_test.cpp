// The lark tool: runs the built program on the committed speech clip and checks
// what reaches the output files, the messages and the exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tools/wav_io.h"
#include "lark/version.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

constexpr std::size_t kFrameBytes = 160;  // 80 samples
// A serial record is a sync word, a size word and 80 bit words, each of 16 bits: 164 bytes. The
// damage tests rely on the size word starting at byte 2 of a record.
constexpr std::size_t kSerialRecordBytes = 82 * 2;
// One frame type byte followed by the 10 payload bytes that hold the 80 bits of a frame.
constexpr std::size_t kPackedFrameBytes = 11;  // at 8.0 kbit/s

// The result of one script run by sh(). The status stays -1 when the shell itself did not exit
// normally.
struct Outcome {
  int status = -1;
  std::string err;
};

// Built by shifts, so the bytes do not depend on the host's order: 16 becomes 10 00 00 00 in hex.
// Two 16-bit header fields can go through one call, the first in the low half.
Bytes le32(std::uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  return b;
}

// Equal byte strings, or where they part.
::testing::AssertionResult same(const Bytes& a, const Bytes& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // When one string is a prefix of the other, the scan stops at the shorter length: "ab" against
  // "abc" reports byte 2.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
                                       << i;
}

// A WAV file around `samples` (little-endian bytes of 16-bit samples).
Bytes wav_of(const Bytes& samples) {
  // The header takes the size of the data in bytes, not in samples.
  const auto h = lark::wav::header(static_cast<std::uint32_t>(samples.size()));
  return Bytes(h.begin(), h.end()) + samples;
}

// Raw machine-order samples as little-endian bytes.
Bytes to_le(const Bytes& raw) {
  Bytes out(raw.size(), '\0');
  // The condition i + 1 < size keeps the two-byte copy in range; an odd last byte would stay zero
  // in the output.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::int16_t s = 0;
    std::memcpy(&s, raw.data() + i, 2);
    // The unsigned copy keeps the bit pattern, so a negative sample splits into plain bytes: -2 is
    // 0xFFFE and is stored as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    out[i] = static_cast<char>(u & 0xFFu);
    out[i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

// Gives each test its own scratch directory, holding the same clip as raw samples and as WAV. The
// tests name files relative to that directory, in their scripts as well as in read() and write().
class LarkToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and the process id keep tests that run at the same time in separate processes
    // out of each other's files. A directory left under the same name is cleared first, so
    // exists() cannot see old output.
    dir_ = fs::temp_directory_path() /
           ("lark_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    speech_ = read(std::string(LARK_SOURCE_DIR) + "/samples/speech.raw");
    ASSERT_GT(speech_.size(), 100 * kFrameBytes);
    // The partial last frame is what separates the two output lengths: decode writes whole frames,
    // while roundtrip cuts its output back to the input's length. With a clip of whole frames
    // those checks could not tell them apart.
    ASSERT_NE(speech_.size() % kFrameBytes, 0u) << "the clip should end with a partial frame";
    write("speech.raw", speech_);
    write("speech.wav", wav_of(to_le(speech_)));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell script in the test's directory, with $L the tool; returns the
  // script's status and everything written to stderr.
  Outcome sh(const std::string& script) const {
    // The braces send the stderr of every command in the script to one file, and the cd comes
    // first so that this file lands in the test's directory. The status is that of the last
    // command run; for a pipeline that means its last stage, so a failure further up shows only
    // through the data.
    const std::string cmd = "cd '" + dir_.string() + "' && L='" + std::string(LARK_BINARY_DIR) +
                            "/lark' && { " + script + " ; } 2> stderr.txt";
    const int raw = std::system(cmd.c_str());
    Outcome r;
    // std::system reports on the shell, not on the tool. A tool killed by a signal normally
    // appears here as an exit status above 128, and -1 is left for a shell that was killed or
    // could not be started.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read("stderr.txt");
    // Under the sanitizers a fault would show as an exit status of 1.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    // Undefined-behaviour reports may leave the exit status unchanged, so the text is searched as
    // well. These are EXPECT checks because the ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    return r;
  }

  Bytes read(const std::string& name) const {
    // A name with a leading slash is taken as a full path, which is how SetUp reaches the source
    // tree. A file that cannot be opened reads as empty, so use exists() where absence itself
    // matters.
    std::ifstream in(name.starts_with('/') ? fs::path(name) : dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const Bytes& b) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

  // The samples of a WAV file, read back through the tool's own reader; the
  // header must have its sizes filled in.
  Bytes wav_samples(const std::string& name) const {
    std::FILE* f = std::fopen((dir_ / name).c_str(), "rb");
    // This text cannot equal the expected samples, so a missing file shows up as a mismatch in
    // same().
    if (f == nullptr) return "<missing>";
    lark::wav::PcmReader reader;
    const std::string problem = reader.open(f, false);
    // Room for 1,048,576 samples, about 131 seconds at 8 kHz. There is a single read, so a longer
    // clip would need a larger buffer.
    std::vector<std::int16_t> s(1 << 20);
    const std::size_t n = problem.empty() ? reader.read(s.data(), s.size()) : 0;
    std::fclose(f);
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(reader.is_wav());
    EXPECT_EQ(reader.end(), lark::wav::End::kComplete);
    EXPECT_EQ(reader.declared_samples(), n) << "WAV sizes not filled in";
    // The bytes are in machine order, like those of the tool's raw files, so the two can be
    // compared directly.
    return Bytes(reinterpret_cast<const char*>(s.data()), n * 2);
  }

  fs::path dir_;
  Bytes speech_;
};

// Whole frames of the clip; the tool codes one more, completed with zeros.
std::size_t frames_of(const Bytes& speech) { return (speech.size() + kFrameBytes - 1) / kFrameBytes; }

TEST_F(LarkToolTest, RoundTripsRawAndWavAlike) {
  ASSERT_EQ(sh("$L encode speech.raw s.bit && $L decode s.bit dec.raw && $L roundtrip speech.raw rt.raw && "
               "$L roundtrip speech.wav rt.wav && $L roundtrip --raw speech.raw rt_forced.wav")
                .status,
            0);
  // frames_of rounds up, so the zero-completed last frame is counted: 250 bytes would give (250 +
  // 159) / 160 = 2 frames.
  const std::size_t frames = frames_of(speech_);
  EXPECT_EQ(read("s.bit").size(), frames * kSerialRecordBytes);
  const Bytes decoded = read("dec.raw");
  ASSERT_EQ(decoded.size(), frames * kFrameBytes);
  // A round trip keeps the input's length and equals encode + decode.
  EXPECT_TRUE(same(read("rt.raw"), decoded.substr(0, speech_.size())));
  EXPECT_TRUE(same(wav_samples("rt.wav"), read("rt.raw")));
  // --raw: no header even for a .wav name.
  EXPECT_TRUE(same(read("rt_forced.wav"), read("rt.raw")));

  // The tool encodes and decodes exactly as the two fixed programs do.
  ASSERT_EQ(sh("'" LARK_BINARY_DIR "/larksend' speech.raw ref.bit 0 1 > /dev/null && '" LARK_BINARY_DIR
               "/larkhear' ref.bit ref.raw > /dev/null")
                .status,
            0);
  const Bytes ref = read("ref.bit");
  // Only as many bytes as the reference program wrote are compared, since the tool also codes the
  // partial last frame.
  EXPECT_TRUE(same(read("s.bit").substr(0, ref.size()), ref));
  EXPECT_TRUE(same(decoded.substr(0, read("ref.raw").size()), read("ref.raw")));

  // The summary tells frames, kinds and bit rate.
  const Outcome again = sh("$L encode speech.wav w.bit");
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(same(read("w.bit"), read("s.bit")));
  EXPECT_NE(again.err.find(std::to_string(frames) + " frames"), std::string::npos) << again.err;
  // Without --dtx each frame is coded as speech, so the other two counts must be zero.
  EXPECT_NE(again.err.find(std::to_string(frames) + " speech, 0 SID, 0 untransmitted"), std::string::npos);
  EXPECT_NE(again.err.find("8.00 kbit/s"), std::string::npos);
  EXPECT_EQ(sh("$L roundtrip --quiet speech.raw q.raw").err, "");
}

TEST_F(LarkToolTest, StdinAndStdoutCarryTheSameData) {
  ASSERT_EQ(sh("$L encode speech.raw s.bit && $L decode s.bit dec.wav && $L roundtrip speech.raw rt.raw").status, 0);
  ASSERT_EQ(sh("$L encode - - < speech.wav | $L decode - - > piped.raw").status, 0);
  // The trailing cat makes the tool's stdout a pipe; a plain redirection would give it a file,
  // which can be rewound.
  ASSERT_EQ(sh("cat speech.raw | $L roundtrip - - | cat > rt_piped.raw").status, 0);
  ASSERT_EQ(sh("$L decode --wav s.bit - | cat > piped.wav").status, 0);
  EXPECT_TRUE(same(read("piped.raw"), wav_samples("dec.wav")));
  EXPECT_TRUE(same(read("rt_piped.raw"), read("rt.raw")));
  // A pipe cannot be rewound: the header leaves the length open, and the data
  // still reads back to its end.
  const Bytes piped_wav = read("piped.wav");
  // The length of the data chunk is at byte 40: 12 bytes of RIFF header, 24 of fmt chunk and the 4
  // letters of "data" come before it.
  EXPECT_TRUE(same(piped_wav.substr(40, 4), le32(lark::wav::kUnknownSize)));
  EXPECT_TRUE(same(piped_wav.substr(lark::wav::kHeaderBytes), read("dec.wav").substr(lark::wav::kHeaderBytes)));
}

TEST_F(LarkToolTest, PackedAndSerialDecodeToTheSameSpeech) {
  // The packed size is the type byte plus the payload: 1 + 10 bytes at 8.0 kbit/s and 1 + 15 at
  // 11.8.
  const struct {
    const char* rate;
    std::size_t packed_bytes;
  } rates[] = {{"8.0", 11}, {"11.8", 16}};
  for (const auto& r : rates) {
    const std::string rate = std::string(" --rate ") + r.rate + " ";
    ASSERT_EQ(sh("$L encode" + rate + "speech.raw s.bit && $L encode --format packed" + rate + "speech.raw p.bin && "
                 "$L decode s.bit s.raw && $L decode --format=packed p.bin p.raw && "
                 "$L roundtrip" + rate + "speech.raw rs.raw && $L roundtrip --format packed" + rate + "speech.raw rp.raw")
                  .status,
              0)
        << r.rate;
    EXPECT_EQ(read("p.bin").size(), frames_of(speech_) * r.packed_bytes) << r.rate;
    EXPECT_TRUE(same(read("p.raw"), read("s.raw"))) << r.rate;
    EXPECT_TRUE(same(read("rp.raw"), read("rs.raw"))) << r.rate;
    EXPECT_TRUE(same(read("rs.raw"), read("s.raw").substr(0, speech_.size()))) << r.rate;
  }
  // Each form refuses the other at its first frame, with a hint.
  const Outcome wrong = sh("$L decode p.bin x.raw");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("frame 1: bad sync word"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("--format packed"), std::string::npos);
  // An error in the very first frame leaves no output file, whereas damage further on keeps the
  // frames decoded before it.
  EXPECT_FALSE(exists("x.raw"));
}

TEST_F(LarkToolTest, LossIsSeededAndConcealed) {
  ASSERT_EQ(sh("$L roundtrip speech.raw clean.raw && $L roundtrip --loss 0 speech.raw zero.raw").status, 0);
  const Outcome a = sh("$L roundtrip --loss 0.2 --seed 5 speech.raw a.raw");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(sh("$L roundtrip --loss 20% --seed 5 speech.raw b.raw && "
               "$L roundtrip --loss 0.2 --seed 6 speech.raw c.raw && "
               "$L encode speech.raw s.bit && $L decode --loss 0.2 --seed 5 s.bit d.raw")
                .status,
            0);
  EXPECT_TRUE(same(read("zero.raw"), read("clean.raw")));
  EXPECT_TRUE(same(read("b.raw"), read("a.raw")));
  EXPECT_FALSE(same(read("a.raw"), read("clean.raw")));
  EXPECT_FALSE(same(read("c.raw"), read("a.raw")));
  // The same seed must drop the same frames whether the loss is applied in roundtrip or in decode.
  // Decode writes the last frame whole, hence the cut to the clip's length.
  EXPECT_TRUE(same(read("d.raw").substr(0, speech_.size()), read("a.raw")));
  // About a fifth of the frames lost, each one concealed.
  const std::size_t at = a.err.find(" concealed");
  ASSERT_NE(at, std::string::npos) << a.err;
  // Steps back from " concealed" to the space before the number and reads from the digit after it;
  // atol stops at the next space. In ", 61 concealed" that yields 61.
  const long concealed = std::atol(a.err.c_str() + a.err.rfind(' ', at - 1) + 1);
  const long frames = static_cast<long>(frames_of(speech_));
  // The bounds are wide because the losses are random draws: 400 frames at 0.2 average 80, and
  // anything from 41 to 119 passes.
  EXPECT_GT(concealed, frames / 10);
  EXPECT_LT(concealed, frames * 3 / 10);
  EXPECT_NE(a.err.find("; " + std::to_string(concealed) + " lost"), std::string::npos) << a.err;
  const Outcome all = sh("$L roundtrip --loss 1 speech.raw all.raw");
  EXPECT_NE(all.err.find(" 0 speech, 0 SID, 0 untransmitted, " + std::to_string(frames) + " concealed"),
            std::string::npos)
      << all.err;
}

TEST_F(LarkToolTest, WavHeadersAreCheckedNotGuessed) {
  const Bytes le = to_le(speech_);
  // Each le32 after the first packs or carries header fields in file order. For 16-bit mono at
  // 8000 Hz the block size is 2 and the byte rate 16000.
  auto fmt = [](std::uint32_t tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits) {
    const std::uint32_t align = channels * bits / 8;
    Bytes f = "fmt " + le32(16) + le32(tag | channels << 16) + le32(rate) + le32(rate * align) +
              le32(align | bits << 16);
    return f;
  };
  // The RIFF size counts the four letters "WAVE" and the chunks, but not the eight bytes before
  // them.
  auto riff = [](const Bytes& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; };
  auto data = [](const Bytes& s) { return "data" + le32(static_cast<std::uint32_t>(s.size())) + s; };
  // The 40-byte body is the 16 basic bytes, then 2 for the extension size of 22, 2 for the valid
  // bits, 4 for the channel mask and 16 for the format identifier. That identifier contains zero
  // bytes, so its length is passed explicitly.
  const Bytes extensible_fmt = "fmt " + le32(40) + le32(0xFFFEu | 1u << 16) + le32(8000) + le32(16000) +
                               le32(2u | 16u << 16) + le32(22u | 16u << 16) + le32(4) +
                               Bytes("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

  struct Accepted {
    const char* name;
    Bytes file;
  };
  // The odd LIST chunk declares 3 bytes but occupies 4, because chunks are padded to an even
  // length. A reader that skipped only 3 would miss the data chunk.
  const Accepted accepted[] = {
      {"list chunk of odd size before the data", riff(fmt(1, 1, 8000, 16) + "LIST" + le32(3) + "abc" + Bytes(1, '\0') + data(le))},
      {"extensible format of integer PCM", riff(extensible_fmt + data(le))},
      {"length left open", riff(fmt(1, 1, 8000, 16) + "data" + le32(lark::wav::kUnknownSize) + le)},
  };
  ASSERT_EQ(sh("$L roundtrip speech.raw want.raw").status, 0);
  for (const Accepted& c : accepted) {
    write("in.wav", c.file);
    const Outcome r = sh("$L roundtrip in.wav out.raw");
    // out.raw survives from the case before, so the status has to be checked along with the
    // contents.
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(same(read("out.raw"), read("want.raw"))) << c.name;
  }

  struct Rejected {
    const char* name;
    Bytes file;
    const char* message;
  };
  // The last case keeps 30 bytes: 12 of RIFF header, 8 of chunk header and 10 of the 16 fmt bytes.
  const Rejected rejected[] = {
      {"16 kHz", riff(fmt(1, 1, 16000, 16) + data(le)), "16000 Hz"},
      {"stereo", riff(fmt(1, 2, 8000, 16) + data(le)), "2 channels"},
      {"8-bit", riff(fmt(1, 1, 8000, 8) + data(le)), "8-bit"},
      {"float", riff(fmt(3, 1, 8000, 32) + data(le)), "IEEE float"},
      {"not WAVE", "RIFF" + le32(4) + "AVI " + data(le), "a RIFF file, but not WAV"},
      {"no fmt chunk", riff(data(le)), "before its fmt chunk"},
      {"no data chunk", riff(fmt(1, 1, 8000, 16)), "without a data chunk"},
      {"cut inside the header", riff(fmt(1, 1, 8000, 16)).substr(0, 30), "truncated WAV fmt chunk"},
  };
  for (const Rejected& c : rejected) {
    write("in.wav", c.file);
    // The marker text proves that a bad header is found before the output file is opened.
    write("out.bit", "keep me");
    const Outcome r = sh("$L encode in.wav out.bit");
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find("lark: in.wav: "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(read("out.bit"), "keep me") << c.name << ": an existing output was touched";
  }
}

TEST_F(LarkToolTest, UsageErrorsExitOne) {
  // Status 1 stands for a wrong command line and 2 for trouble with the files. No s.bit exists
  // here, so the decode case also shows that the options are checked before the input is opened.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "no command"},
      {"transcode a b", "unknown command 'transcode'"},
      {"encode speech.raw", "needs an input and an output"},
      {"encode speech.raw a b", "unexpected argument 'b'"},
      {"encode --bogus speech.raw a", "unknown option '--bogus'"},
      {"encode --rate 16 speech.raw a", "bad --rate '16'"},
      {"encode speech.raw a --rate", "--rate needs a value"},
      {"encode --format=zip speech.raw a", "bad --format 'zip'"},
      {"roundtrip --loss 1.5 speech.raw a", "bad --loss '1.5'"},
      {"roundtrip --seed -3 speech.raw a", "bad --seed '-3'"},
      {"roundtrip --dtx=1 speech.raw a", "--dtx takes no value"},
      {"decode --rate 8.0 s.bit a", "are for encoding"},
      {"encode --loss 0.1 speech.raw a", "are for decoding"},
      {"encode --wav speech.raw a", "--wav is for speech output"},
      {"roundtrip --raw --wav speech.raw a", "contradict"},
      {"roundtrip speech.raw speech.raw", "both the input and the output"},
  };
  for (const auto& c : cases) {
    const Outcome r = sh(std::string("$L ") + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
  EXPECT_TRUE(same(read("speech.raw"), speech_));
  EXPECT_FALSE(exists("a"));

  EXPECT_EQ(sh("$L --help > help.txt").status, 0);
  EXPECT_NE(read("help.txt").find("lark encode"), std::string::npos);
  EXPECT_EQ(sh("$L --version > version.txt").status, 0);
  EXPECT_EQ(read("version.txt"), std::string("lark ") + lark::version() + "\n");
  const Outcome missing = sh("$L encode no_such.raw a");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot open no_such.raw"), std::string::npos) << missing.err;
}

TEST_F(LarkToolTest, DamagedInputNamesTheFrameAndKeepsEarlierOutput) {
  ASSERT_EQ(sh("$L encode speech.raw s.bit && $L encode --format packed speech.raw p.bin && "
               "$L decode s.bit full.raw && $L encode speech.wav full.bit")
                .status,
            0);
  const Bytes serial = read("s.bit");
  const Bytes packed = read("p.bin");
  Bytes bad_sync = serial;
  // Frames are numbered from 1 in the messages, so damage at record index 99 must be reported as
  // frame 100.
  bad_sync[99 * kSerialRecordBytes] ^= 0x01;
  Bytes bad_size = serial;
  bad_size[9 * kSerialRecordBytes + 2] = 0x51;
  Bytes bad_type = packed;
  bad_type[41 * kPackedFrameBytes] = 2;

  // A cut 50 bytes into a record leaves 25 words; less the sync and size words, that is the 23 of
  // 80 in the message. A cut after 3 bytes falls inside the 4-byte record header. The clip must
  // have at least 305 frames for these cases.
  const struct {
    const char* name;
    Bytes bits;
    const char* options;
    const char* message;
    std::size_t frames_kept;
  } cases[] = {
      {"serial cut inside a record", serial.substr(0, 304 * kSerialRecordBytes + 50), "",
       "frame 305: truncated record (23 of 80 bit words)", 304},
      {"serial cut inside a header", serial.substr(0, 304 * kSerialRecordBytes + 3), "",
       "frame 305: truncated record header", 304},
      {"serial sync word", bad_sync, "", "frame 100: bad sync word", 99},
      {"serial size word", bad_size, "", "frame 10: bad size word", 9},
      {"packed cut", packed.substr(0, 200 * kPackedFrameBytes + 4), "--format packed ",
       "frame 201: truncated packed frame", 200},
      {"packed frame type", bad_type, "--format packed ", "frame 42: unknown frame type byte 0x02", 41},
  };
  const Bytes full = read("full.raw");
  for (const auto& c : cases) {
    write("in.bit", c.bits);
    for (const char* out : {"out.raw", "out.wav"}) {
      const Outcome r = sh(std::string("$L decode ") + c.options + "in.bit " + out);
      EXPECT_EQ(r.status, 2) << c.name;
      EXPECT_NE(r.err.find(std::string("in.bit: ") + c.message), std::string::npos) << c.name << ": " << r.err;
      // For the WAV output, wav_samples also checks that the header sizes were filled in although
      // the decoding failed.
      const Bytes kept = std::string(out) == "out.wav" ? wav_samples(out) : read(out);
      EXPECT_TRUE(same(kept, full.substr(0, c.frames_kept * kFrameBytes))) << c.name << " " << out;
    }
  }

  // Speech input: a WAV whose data stops short of its header, and half a sample.
  Bytes wav = read("speech.wav");
  // The file loses 500 samples while its header still declares them all.
  write("short.wav", wav.substr(0, wav.size() - 1000));
  const Outcome short_wav = sh("$L encode short.wav short.bit");
  EXPECT_EQ(short_wav.status, 2);
  // The quotient counts the whole frames left and the added 1 names the cut one: a 16100-byte clip
  // keeps 15100 bytes, which is 94 frames and 60 bytes, so frame 95. This needs a remainder; a cut
  // exactly between frames would not fit the formula.
  const std::size_t frame = (speech_.size() - 1000) / kFrameBytes + 1;
  EXPECT_NE(short_wav.err.find("short.wav: truncated WAV data in frame " + std::to_string(frame)), std::string::npos)
      << short_wav.err;
  // Every frame before the cut is kept; the cut one is completed with zeros.
  EXPECT_EQ(read("short.bit").size(), frame * kSerialRecordBytes);
  EXPECT_TRUE(same(read("short.bit").substr(0, (frame - 1) * kSerialRecordBytes),
                   read("full.bit").substr(0, (frame - 1) * kSerialRecordBytes)));
  write("odd.raw", speech_ + "x");
  const Outcome odd = sh("$L encode odd.raw odd.bit");
  EXPECT_EQ(odd.status, 2);
  EXPECT_NE(odd.err.find("odd.raw: input ends inside a sample"), std::string::npos) << odd.err;
  // The stray byte is dropped and the rest is coded in full, even though the status reports an
  // error.
  EXPECT_TRUE(same(read("odd.bit"), read("s.bit")));
}

}  // namespace
