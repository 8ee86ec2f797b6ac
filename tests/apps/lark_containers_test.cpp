// The lark tool with its containers, run in-process: encode writes .lark by
// default (and RTP in pcap for a .pcap name), decode and info recognise every
// bitstream form by its first bytes, a real RTP reader (tshark) reads the
// captures, and every path decodes to the library's speech.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/tool_run.h"
#include "lark/rtp_payload.h"
#include "support/clips.h"
#include "support/commands.h"
#include "support/payloads.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using lark::testing::PayloadFrame;

using lark::testing::Outcome;

// The PCM of the frames, as bytes.
Bytes pcm_of(const std::vector<PayloadFrame>& frames) {
  const auto pcm = lark::testing::decode_payloads(frames);
  return Bytes(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

class LarkContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lark_containers_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    speech_ = lark::testing::read_raw(std::string(LARK_SOURCE_DIR) + "/tests/data/female_en.raw");
    speech_.resize(speech_.size() / 80 * 80);
    write("speech.raw", Bytes(reinterpret_cast<const char*>(speech_.data()), speech_.size() * 2));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const Bytes& b) const {
    std::ofstream(path(name), std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  }

  // `lark ARGS` in-process; words with a dot are names in the test's folder.
  Outcome lark(const std::string& args) const {
    std::vector<std::string> words;
    std::istringstream split(args);
    for (std::string w; split >> w;) words.push_back(w[0] != '-' && w.find('.') != std::string::npos ? path(w) : w);
    return lark::testing::run_tool(words, std::tmpfile());
  }

  fs::path dir_;
  std::vector<std::int16_t> speech_;
};

// encode writes .lark unless told otherwise; decode finds every form by itself
// and gets the library's speech from each.
TEST_F(LarkContainersTest, EveryFormDecodesToTheLibrarysSpeech) {
  const struct {
    const char* options;
    lark::Rate rate;
    bool dtx;
  } codings[] = {{"", lark::Rate::k8000, false}, {"--bitrate=11.8 --dtx ", lark::Rate::k11800, true}};
  for (const auto& c : codings) {
    SCOPED_TRACE(c.options);
    const auto frames = lark::testing::encode_payloads(speech_, c.rate, c.dtx);
    const Bytes want = pcm_of(frames);
    const std::string enc = std::string("encode --raw ") + c.options;
    ASSERT_EQ(lark(enc + "speech.raw default.out").status, 0);
    EXPECT_EQ(read("default.out").substr(0, 4), "LARK");
    std::size_t payload_bytes = 0;
    for (const auto& f : frames) payload_bytes += f.payload.size();
    EXPECT_EQ(read("default.out").size(), 16 + frames.size() + payload_bytes) << "header, and a byte per frame";
    ASSERT_EQ(lark(enc + "--format serial speech.raw s.bit").status, 0);
    ASSERT_EQ(lark(enc + "--format packed speech.raw p.bin").status, 0);
    ASSERT_EQ(lark(enc + "speech.raw rtp.pcap").status, 0);
    for (const char* in : {"default.out", "s.bit", "p.bin", "rtp.pcap"}) {
      SCOPED_TRACE(in);
      const Outcome r = lark(std::string("decode --raw ") + in + " out.raw");
      EXPECT_EQ(r.status, 0) << r.err;
      const Bytes got = read("out.raw");
      if (std::string(in) == "rtp.pcap" && c.dtx) {
        // A receiver learns nothing of untransmitted frames after the last packet.
        ASSERT_LE(got.size(), want.size());
        EXPECT_EQ(got, want.substr(0, got.size()));
        std::size_t trailing = 0;
        while (trailing < frames.size() && frames[frames.size() - 1 - trailing].payload.empty()) ++trailing;
        EXPECT_EQ(got.size(), want.size() - trailing * 160);
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST_F(LarkContainersTest, FileNamesWhatEncodeWrites) {
  if (!lark::testing::have_program("file")) GTEST_SKIP() << "needs file(1)";
  ASSERT_EQ(lark("encode --raw --dtx speech.raw x.lark").status, 0);
  EXPECT_EQ(lark::testing::command_output("file -b -m '" + std::string(LARK_SOURCE_DIR) + "/docs/lark.magic' '" + path("x.lark") + "'"),
            "Lark speech, version 1.0, 8000 Hz, mono, DTX\n");
}

// info's figures on a file whose frames are known.
TEST_F(LarkContainersTest, InfoDescribesWhatAStreamHolds) {
  ASSERT_EQ(lark("encode --raw --dtx --loss 10 --seed 3 speech.raw x.lark").status, 0);
  const Outcome r = lark("info x.lark");
  ASSERT_EQ(r.status, 0) << r.err;
  // The same frames, counted from the file itself.
  const Bytes file = read("x.lark");
  std::map<int, long> kinds;
  for (std::size_t pos = 16; pos < file.size();) {
    const int kind = static_cast<unsigned char>(file[pos]) >> 5;
    ++kinds[kind];
    pos += 1 + static_cast<std::size_t>(kind == 1 ? 2 : kind == 2 ? 10 : kind == 3 ? 15 : 0);
  }
  const long frames = static_cast<long>(speech_.size() / 80);
  const auto share = [&](long n) { return 100.0 * static_cast<double>(n) / static_cast<double>(frames); };
  ASSERT_GT(kinds[0] + kinds[1], 10) << "the clip has silence";
  ASSERT_GT(kinds[4], 10) << "and lost frames";
  const long bits = 16 * kinds[1] + 80 * kinds[2];
  char line[200];
  std::snprintf(line, sizeof line, "duration      %.2f s (%ld frames of 10 ms)", static_cast<double>(frames) * 0.01, frames);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  std::snprintf(line, sizeof line, "speech        %ld at 8.0 kbit/s, 0 at 11.8 kbit/s", kinds[2]);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  std::snprintf(line, sizeof line, "silence       %ld SID, %ld untransmitted", kinds[1], kinds[0]);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  std::snprintf(line, sizeof line, "lost          %ld (%.1f%%)", kinds[4], share(kinds[4]));
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  std::snprintf(line, sizeof line, "bit rate      %.2f kbit/s average, ", share(bits) / 1000.0);
  const std::size_t rate_at = r.out.find(line);
  ASSERT_NE(rate_at, std::string::npos) << r.out;
  const double peak = std::stod(r.out.substr(rate_at + std::strlen(line)));
  EXPECT_GT(peak, share(bits) / 1000.0);
  EXPECT_LE(peak, 8.0) << "no second of 8.0 kbit/s speech holds more";
  std::snprintf(line, sizeof line, "DTX           %.1f%% of the frames", share(kinds[0] + kinds[1]));
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  const long payload = 2 * kinds[1] + 10 * kinds[2];
  std::snprintf(line, sizeof line, "overhead      %ld bytes beside %ld payload bytes", 16 + frames, payload);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".lark version 1.0, coded with DTX"), std::string::npos) << r.out;
  // Not a bitstream: refused by its first bytes.
  const Outcome speech = lark("info speech.raw");
  EXPECT_EQ(speech.status, 2);
  EXPECT_NE(speech.err.find("not a Lark bitstream"), std::string::npos) << speech.err;
}

// A damaged payload is concealed and the timeline kept; a cut file keeps every
// whole frame and fails.
TEST_F(LarkContainersTest, DamagedAndCutFilesKeepEveryGoodFrame) {
  ASSERT_EQ(lark("encode --raw speech.raw x.lark").status, 0);
  const Bytes file = read("x.lark");
  const auto frames = lark::testing::encode_payloads(speech_, lark::Rate::k8000, false);
  Bytes damaged = file;
  damaged[16 + 11 * 40 + 5] ^= 0x10;  // a payload bit of frame 41
  write("damaged.lark", damaged);
  const Outcome d = lark("decode --raw damaged.lark out.raw");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("frame 41: damaged record at byte 456"), std::string::npos) << d.err;
  auto with_loss = frames;
  with_loss[40] = {true, {}};
  EXPECT_EQ(read("out.raw"), pcm_of(with_loss));
  write("cut.lark", file.substr(0, 16 + 11 * 100 + 7));
  const Outcome c = lark("decode --raw cut.lark out.raw");
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.err.find("frame 101: truncated .lark file at byte 1116"), std::string::npos) << c.err;
  EXPECT_EQ(read("out.raw"), pcm_of(std::vector<PayloadFrame>(frames.begin(), frames.begin() + 100)));
}

// The capture opens in tshark as RTP with the payload type, sequence numbers
// and timestamps of the stream; packets lost on the simulated channel are
// missing sequence numbers, and decoding conceals exactly their frames.
TEST_F(LarkContainersTest, CapturesReadAsRtpAndLossesAreConcealed) {
  if (!lark::testing::have_program("tshark")) GTEST_SKIP() << "needs tshark";
  constexpr int kPerPacket = 3;
  ASSERT_EQ(lark("encode --raw --frames-per-packet 3 --loss 15 --seed 9 speech.raw lossy.pcap").status, 0);
  const std::string fields = lark::testing::command_output("tshark -r '" + path("lossy.pcap") +
                                   "' -d udp.port==5004,rtp -T fields -e ip.dst -e udp.dstport -e rtp.p_type "
                                   "-e rtp.seq -e rtp.timestamp -e rtp.marker 2>/dev/null");
  std::istringstream lines(fields);
  std::vector<long> seqs;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string dst;
    int port = 0, pt = 0, marker = 0;
    long seq = 0, ts = 0;
    ASSERT_TRUE(static_cast<bool>(f >> dst >> port >> pt >> seq >> ts >> marker)) << line;
    EXPECT_EQ(dst, "127.0.0.1");
    EXPECT_EQ(port, 5004);
    EXPECT_EQ(pt, 96);
    EXPECT_EQ(ts, (seq - 1) * 80 * kPerPacket) << "timestamp of sequence number " << seq;
    EXPECT_EQ(marker, seq == 1 ? 1 : 0);
    if (!seqs.empty()) {
      EXPECT_GT(seq, seqs.back());
    }
    seqs.push_back(seq);
  }
  const long packets = static_cast<long>((speech_.size() / 80 + kPerPacket - 1) / kPerPacket);
  ASSERT_GT(seqs.size(), static_cast<std::size_t>(packets / 2));
  ASSERT_LT(seqs.size(), static_cast<std::size_t>(packets)) << "some packets are lost";
  // The frames of the missing packets are concealed.
  auto frames = lark::testing::encode_payloads(speech_, lark::Rate::k8000, false);
  std::vector<bool> arrived(static_cast<std::size_t>(packets + 1), false);
  for (long s : seqs) arrived[static_cast<std::size_t>(s)] = true;
  long last = seqs.back();
  frames.resize(static_cast<std::size_t>(last * kPerPacket) < frames.size() ? static_cast<std::size_t>(last * kPerPacket)
                                                                             : frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!arrived[i / kPerPacket + 1]) frames[i] = {true, {}};
  }
  const Outcome r = lark("decode --raw lossy.pcap out.raw");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read("out.raw"), pcm_of(frames));
  const Outcome info = lark("info lossy.pcap");
  EXPECT_NE(info.out.find(std::to_string(seqs.size()) + " packets (payload type 96"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(std::to_string(last - static_cast<long>(seqs.size())) + " missing"), std::string::npos)
      << info.out;
}

// Captures that are cut, damaged or carry a packet that is no Lark packet: a
// bad packet is dropped and its frames concealed; a broken capture stops with
// every frame before it kept.
TEST_F(LarkContainersTest, DamagedCapturesAreReported) {
  ASSERT_EQ(lark("encode --raw speech.raw x.pcap").status, 0);
  const Bytes capture = read("x.pcap");
  // 20 ms packets of 8.0 kbit/s speech: pcap record header, Ethernet, IPv4 and
  // UDP headers, then RTP header, two TOC bytes and two payloads.
  constexpr std::size_t kRecord = 16 + 14 + 20 + 8 + 12 + 2 + 20;
  ASSERT_EQ((capture.size() - 24) % kRecord, 0u);
  const auto frames = lark::testing::encode_payloads(speech_, lark::Rate::k8000, false);
  auto third_lost = frames;
  third_lost[4] = third_lost[5] = {true, {}};
  Bytes bad_rtp = capture;
  bad_rtp[24 + 2 * kRecord + 16 + 42] = 0x40;  // RTP version 1 in the third packet
  // The third packet's timestamp 6 s ahead: the stream resynchronises there
  // and at the fourth (6 s behind it, in sequence), and nothing is filled in.
  Bytes jump = capture;
  const std::size_t ts = 24 + 2 * kRecord + 16 + 42 + 4;
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < 4; ++i) t = t << 8 | static_cast<std::uint8_t>(jump[ts + i]);
  t += (LARK_RTP_MAX_GAP_FRAMES + 100) * LARK_RTP_TIMESTAMP_STEP;
  for (std::size_t i = 0; i < 4; ++i) jump[ts + i] = static_cast<char>(t >> (24 - 8 * i));
  Bytes huge = capture;
  huge.replace(24 + 8, 4, "\xF0\xFF\xFF\xFF", 4);  // captured length of the first packet
  const struct {
    const char* name;
    Bytes bytes;
    int status;
    const char* message;
    std::vector<PayloadFrame> decoded;
  } cases[] = {
      {"a packet that is not Lark RTP", bad_rtp, 0, "capture record 3 (frame 5): packet rejected: not an RTP", third_lost},
      {"a timestamp jump", jump, 0, "capture record 3: a timestamp jump of more than 6000 frames", frames},
      {"a cut capture", capture.substr(0, 24 + 10 * kRecord + 50), 2, "capture record 11: truncated captured packet",
       std::vector<PayloadFrame>(frames.begin(), frames.begin() + 20)},
      {"a capture length beyond any", huge, 2, "capture record 1: captured packet of 4294967280 bytes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("in.pcap", c.bytes);
    const Outcome r = lark("decode --raw in.pcap out.raw");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (!c.decoded.empty()) {
      EXPECT_EQ(read("out.raw"), pcm_of(c.decoded));
    }
  }
}

}  // namespace
