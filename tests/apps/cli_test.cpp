// The command-line contract of larksend and larkhear: argument handling, quoted
// messages, exit statuses and what reaches the output files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sstream>
#include <vector>

#include "cli/console.h"

namespace {

namespace fs = std::filesystem;

// The status stays -1 until a run fills it in; run() stores 0 .. 255, so -1 cannot be mistaken for
// a program's result.
struct Outcome {
  int status = -1;
  std::string out;
};

// Gives each test an empty folder of its own and runs the programs on files inside it. Tests build
// inputs with the write helpers, pass names through path(), then check the Outcome and the sizes
// of the output files.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name plus process id keeps tests apart when they run in parallel processes.
    dir_ = fs::temp_directory_path() /
           ("lark_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    // Clears what a killed process with the same id may have left, so no stale output file can
    // satisfy a size check.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs a program in-process, its stdout and stderr together in `out`; the
  // status as the shell would see it.
  Outcome run(const std::string& program, const std::string& args) const {
    // Owns the characters argv points to, so it must not grow or change once the pointers are
    // taken below.
    std::vector<std::string> words{program};
    // Splits at whitespace without any quoting: a path containing a space would become two
    // arguments, so the temporary folder's path must have none.
    std::istringstream split(args);
    for (std::string w; split >> w;) words.push_back(w);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // main's convention: argv[argc] is null. argc is taken from words and does not count this
    // entry.
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    lark::cli::Console console;
    // One stream for both keeps messages in the order they were written, and a test need not know
    // which of the two a message went to.
    console.out = out;
    console.err = out;
    const int argc = static_cast<int>(words.size());
    // Any name other than larksend runs larkhear.
    const int status = program == "larksend" ? lark::cli::run_larksend(argc, argv.data(), console)
                                             : lark::cli::run_larkhear(argc, argv.data(), console);
    Outcome r;
    // A shell keeps the low 8 bits of an exit status, so a returned -1 becomes 255, the value of
    // kStatusFatal.
    r.status = status & 0xFF;
    // Besides going back to the start, this is the repositioning C requires between writing a
    // stream and reading it.
    std::rewind(out);
    // c is an int so that a byte 0xFF in the output stays distinct from EOF.
    for (int c; (c = std::fgetc(out)) != EOF;) r.out.push_back(static_cast<char>(c));
    std::fclose(out);
    return r;
  }

  void write_words(const std::string& name, const std::vector<std::int16_t>& w) const {
    std::ofstream out(path(name), std::ios::binary);
    // Two bytes a word in the machine's own byte order, with no header.
    out.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size() * 2));
  }

  static std::uintmax_t size_of(const std::string& p) { return fs::file_size(p); }

  // n * 80 + extra samples of a deterministic speech-like signal.
  void write_speech(const std::string& name, int frames, int extra = 0) const {
    std::vector<std::int16_t> s(static_cast<std::size_t>(frames * 80 + extra));
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Unsigned arithmetic wraps by definition, so the noise is the same on every run.
      seed = seed * 1103515245u + 12345u;
      // Ten bits, 0 .. 1023, shifted to -512 .. 511. With the tone's peak of 6000 the sum stays
      // within -6512 .. 6511 and fits 16 bits.
      const int noise = static_cast<int>((seed >> 16) & 0x3FF) - 512;
      const int tone = static_cast<int>(6000.0 * __builtin_sin(static_cast<double>(i) * 0.2));
      s[i] = static_cast<std::int16_t>(tone + noise);
    }
    write_words(name, s);
  }

  fs::path dir_;
};

constexpr int kStatusFatal = 255;  // exit(-1)
// A sync word, a size word and 80 bit words of two bytes each: 164 bytes a frame.
constexpr std::uintmax_t kRecord8kBytes = 82 * 2;

// Usage errors exit with 1, unlike the 255 of fatal errors. Two arguments are one short for
// larksend, and the words it was given are echoed by number.
TEST_F(CliTest, WrongArgumentCountsPrintUsage) {
  const Outcome enc = run("larksend", "a b");
  EXPECT_EQ(enc.status, 1);
  EXPECT_NE(enc.out.find("Usage : larksend speech_file bitstream_file DTX_flag [bitrate or file_bit_rate]\n"),
            std::string::npos);
  EXPECT_NE(enc.out.find("argument 2 : b\n"), std::string::npos);
  const Outcome dec = run("larkhear", "only_one");
  EXPECT_EQ(dec.status, 1);
  EXPECT_NE(dec.out.find("Usage : larkhear bitstream_file  output_file  \n"), std::string::npos);
}

TEST_F(CliTest, UnopenableFilesAreFatal) {
  const std::string missing = path("missing.raw");
  const Outcome enc = run("larksend", missing + " " + path("out.bit") + " 0");
  EXPECT_EQ(enc.status, kStatusFatal);
  EXPECT_NE(enc.out.find(" - Error opening file  " + missing + " !!\n"), std::string::npos);
  const Outcome dec = run("larkhear", missing + " " + path("out.raw"));
  EXPECT_EQ(dec.status, kStatusFatal);
  EXPECT_NE(dec.out.find(" - Error opening file  " + missing + " !!\n"), std::string::npos);
}

// Pins the exact wording, which depends on how the rate was chosen: "8 kb/s" when the argument is
// left out, "8.0 kb/s" when it is 1. A bad rate is fatal, while an odd DTX flag such as abc or 2
// just leaves DTX off.
TEST_F(CliTest, RateAndDtxArguments) {
  write_speech("in.raw", 3);
  struct Case {
    std::string args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0", 0, " Selected Bitrate      :  8 kb/s\n"},
      {"0 1", 0, " Selected Bitrate      :  8.0 kb/s\n"},
      {"0 3", kStatusFatal, " error bit rate indication\n argv[4] = 1 for bit rate 8 kb/s \n"},
      {"0 abc", kStatusFatal, " error bit rate indication\n"},
      {"abc", 0, " DTX disabled\n"},
      {"2", 0, " DTX disabled\n"},
      {"1", 0, " DTX enabled\n"},
      {"65537", 0, " DTX enabled\n"},  // only the low 16 bits count
      {"1 2", 0, " Selected Bitrate      :  11.8 kb/s\n"},
  };
  // The arguments and the whole output go into the failure text, since the loop alone would not
  // tell which case failed.
  for (const Case& c : cases) {
    const Outcome r = run("larksend", path("in.raw") + " " + path("out.bit") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
  }
}

// 7 * 80 + 53 = 613 samples hold seven whole frames; the last 53 samples are dropped, not padded
// to an eighth.
TEST_F(CliTest, WholeFramesOnlyAndOneRecordPerFrame) {
  write_speech("in.raw", 7, 53);
  const Outcome enc = run("larksend", path("in.raw") + " " + path("out.bit") + " 0");
  ASSERT_EQ(enc.status, 0) << enc.out;
  EXPECT_NE(enc.out.find("\n7 frames processed\n"), std::string::npos);
  EXPECT_EQ(size_of(path("out.bit")), 7 * kRecord8kBytes);
  const Outcome dec = run("larkhear", path("out.bit") + " " + path("out.raw"));
  ASSERT_EQ(dec.status, 0) << dec.out;
  // 80 samples of two bytes make 160 bytes a frame, so 1120 here: 106 bytes fewer than the 1226 of
  // the input.
  EXPECT_EQ(size_of(path("out.raw")), 7u * 160u);
}

// A write that fails (a full disk) is reported and ends the run with a failure
// status; it is never reported as success.
TEST_F(CliTest, FailedWritesAreFatal) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full to simulate a full disk";
  // 300 frames give 49200 bytes of records and 48000 of decoded speech, far more than a stdio
  // buffer of a few kilobytes, so the error can show while frames are still being written.
  write_speech("in.raw", 300);
  Outcome r = run("larksend", path("in.raw") + " /dev/full 0");
  EXPECT_EQ(r.status, kStatusFatal);
  EXPECT_NE(r.out.find("Write Error for frame "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("frames processed"), std::string::npos);
  // The decoder needs a valid bitstream, so this encode goes to an ordinary file.
  ASSERT_EQ(run("larksend", path("in.raw") + " " + path("in.bit") + " 0").status, 0);
  r = run("larkhear", path("in.bit") + " /dev/full");
  EXPECT_EQ(r.status, kStatusFatal);
  EXPECT_NE(r.out.find("error writing file /dev/full frame "), std::string::npos) << r.out;
}

// The rate file holds one word per frame, and its messages count frames from 0. Four words for
// five frames therefore fail at frame 4, after frames 0 .. 3 were written.
TEST_F(CliTest, BitrateFileStopsAtTheRightFrame) {
  write_speech("in.raw", 5);
  write_words("short.rate", {1, 1, 1, 1});
  Outcome r = run("larksend", path("in.raw") + " " + path("out.bit") + " 0 " + path("short.rate"));
  EXPECT_EQ(r.status, kStatusFatal);
  EXPECT_NE(r.out.find(" Selected Bitrate  read in file :  " + path("short.rate") + " kb/s\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("error reading bit_rate in file " + path("short.rate") + " for frame 4\n"),
            std::string::npos);
  EXPECT_EQ(size_of(path("out.bit")), 4 * kRecord8kBytes);

  // The 3 at index 2 is no valid rate, so two records remain. The smaller size also shows that the
  // second run replaced the four-record file of the first.
  write_words("bad.rate", {1, 1, 3, 1, 1});
  r = run("larksend", path("in.raw") + " " + path("out.bit") + " 0 " + path("bad.rate"));
  EXPECT_EQ(r.status, kStatusFatal);
  EXPECT_NE(r.out.find("error bit_rate in file " + path("bad.rate") + " for frame 2 bit rate non avalaible\n"),
            std::string::npos);
  EXPECT_EQ(size_of(path("out.bit")), 2 * kRecord8kBytes);
}

TEST_F(CliTest, DecoderRejectsBrokenRecords) {
  // A complete record: sync word, size 80, then 80 bit words all holding 0x7F, one of the two bit
  // values used here.
  std::vector<std::int16_t> good(82, 0x7F);
  good[0] = 0x6B21;
  good[1] = 80;
  struct Case {
    std::vector<std::int16_t> extra;
    std::string text;
  };
  std::vector<std::int16_t> bad_sync = good;
  // The size stays 80, which makes this an error; a bad sync word with size 0 counts as a lost
  // frame instead.
  bad_sync[0] = 0x1234;
  std::vector<std::int16_t> bad_size = {0x6B21, 17};
  // The header promises 80 bit words, but only 38 follow it.
  std::vector<std::int16_t> truncated(good.begin(), good.begin() + 40);
  const std::vector<Case> cases = {
      {bad_sync, "error reading synchro word file " + path("in.bit") + " frame 1\n"},
      {bad_size, "error uncorrect value of serial_size (17) in " + path("in.bit") + " frame 1\n"},
      {truncated, "error reading file " + path("in.bit") + " frame 1\n"},
  };
  for (const Case& c : cases) {
    // A good record goes first, so each fault sits in the second record, which the messages call
    // frame 1.
    std::vector<std::int16_t> file = good;
    file.insert(file.end(), c.extra.begin(), c.extra.end());
    write_words("in.bit", file);
    const Outcome r = run("larkhear", path("in.bit") + " " + path("out.raw"));
    EXPECT_EQ(r.status, kStatusFatal) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(size_of(path("out.raw")), 160u) << "the first frame stays written";
  }
}

// Channel damage, unlike a malformed file, does not stop the decoder: it reports the frame, still
// writes speech for it and exits with 0. These notices count frames from 1.
TEST_F(CliTest, DecoderReportsErasuresAndParityErrors) {
  write_speech("in.raw", 4);
  ASSERT_EQ(run("larksend", path("in.raw") + " " + path("in.bit") + " 0").status, 0);
  std::ifstream in(path("in.bit"), std::ios::binary);
  std::vector<std::int16_t> w(4 * 82);
  in.read(reinterpret_cast<char*>(w.data()), static_cast<std::streamsize>(w.size() * 2));
  // Frame 2: one zero bit word marks it erased. Frame 3: flip the parity bit
  // (bit 24 of the record: after 8 + 10 + 8 bits).
  w[82 + 2 + 30] = 0;
  // Word 2 * 82 + 2 + 26 = 192: two whole records, the third one's sync and size words, then 26
  // bit words.
  std::int16_t& parity = w[2 * 82 + 2 + 26];
  // Swaps one valid bit value for the other; a zero here would mark the frame erased, and the
  // parity message would not be what is tested.
  parity = parity == 0x81 ? 0x7F : 0x81;
  // A size-0 record with a bad sync word is a lost frame.
  w.push_back(0x0000);
  w.push_back(0x0000);
  write_words("edited.bit", w);
  const Outcome r = run("larkhear", path("edited.bit") + " " + path("out.raw"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Frame Erased : 2\n"), std::string::npos);
  EXPECT_NE(r.out.find("Frame Erased : 5\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Frame Erased : 3\n"), std::string::npos);
  const std::string parity_msg = " ! Wrong Pitch 1st subfr. !   ";
  const auto first = r.out.find(parity_msg);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(r.out.find(parity_msg, first + 1), std::string::npos) << "printed once";
  // The lost frame's record is only two words long but yields a full 160 bytes, as the erased
  // frame does.
  EXPECT_EQ(size_of(path("out.raw")), 5u * 160u);
}

}  // namespace

namespace {

// An input that opens but cannot be read: reading /proc/self/mem at offset 0
// fails with EIO.
constexpr const char* kUnreadable = "/proc/self/mem";

TEST_F(CliTest, UnreadableInputsAndCutHeadersAreFatal) {
  write_speech("in.raw", 3);
  ASSERT_EQ(run("larksend", path("in.raw") + " " + path("in.bit") + " 0").status, 0);
  std::ifstream in(path("in.bit"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bits((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file ending 1 to 3 bytes into a record header is cut short, like one
  // ending inside the bit words; the frames before stay written.
  for (std::size_t cut = 1; cut <= 3; ++cut) {
    // The added bytes repeat the file's own start, so they begin a valid header: with cut 3 the
    // sync word is whole and only half of the size word is there. The temporary stream closes at
    // the end of the statement, before the decoder opens the file.
    std::ofstream(path("cut.bit"), std::ios::binary) << bits << bits.substr(0, cut);
    const Outcome r = run("larkhear", path("cut.bit") + " " + path("out.raw"));
    EXPECT_EQ(r.status, kStatusFatal) << cut << ": " << r.out;
    EXPECT_NE(r.out.find("error reading file " + path("cut.bit") + " frame 3\n"), std::string::npos) << r.out;
    EXPECT_EQ(size_of(path("out.raw")), 3u * 160u);
  }
  // A directory is refused as the file it names; a read error is a failure.
  fs::create_directories(path("dir"));
  // On Linux fopen can open a directory for reading and only the first read fails, so the opening
  // message expected here takes a check of its own.
  Outcome r = run("larksend", path("dir") + " " + path("out.bit") + " 0");
  EXPECT_EQ(r.status, kStatusFatal);
  EXPECT_NE(r.out.find("larksend - Error opening file  " + path("dir") + " !!"), std::string::npos) << r.out;
  r = run("larkhear", path("dir") + " " + path("out.raw"));
  EXPECT_EQ(r.status, kStatusFatal);
  EXPECT_NE(r.out.find("larkhear - Error opening file  " + path("dir") + " !!"), std::string::npos) << r.out;
  // Probes the file first, so the checks are skipped on a system where it is absent or readable.
  if (std::FILE* f = std::fopen(kUnreadable, "rb")) {
    char c = 0;
    // ferror tells a failed read from an empty file, for which fread also returns 0.
    const bool fails = std::fread(&c, 1, 1, f) == 0 && std::ferror(f) != 0;
    std::fclose(f);
    if (fails) {
      r = run("larksend", std::string(kUnreadable) + " " + path("out.bit") + " 0");
      EXPECT_EQ(r.status, kStatusFatal);
      EXPECT_NE(r.out.find(std::string("error reading file ") + kUnreadable + " frame 0: "), std::string::npos) << r.out;
      // Without this, a read error taken for the end of the input could pass as a finished run of
      // 0 frames.
      EXPECT_EQ(r.out.find("frames processed"), std::string::npos);
      r = run("larkhear", std::string(kUnreadable) + " " + path("out.raw"));
      EXPECT_EQ(r.status, kStatusFatal);
      EXPECT_NE(r.out.find(std::string("error reading file ") + kUnreadable + " frame 0"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
