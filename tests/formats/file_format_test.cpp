// The .lark file: round trips of coded clips equal to the golden output, the
// header's rejections, truncation at every byte, and damaged records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lark/file_format.h"
#include "support/clips.h"
#include "support/commands.h"
#include "support/payloads.h"

namespace lark {
namespace {

using testing::PayloadFrame;

// Builds a file in memory: the buffer starts at the largest possible size and is cut to the bytes
// written at the end. A lost frame gets a record of its own, and its payload is not stored. The
// checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
std::vector<std::uint8_t> write_file(const std::vector<PayloadFrame>& frames, int flags = 0) {
  std::vector<std::uint8_t> out(LARK_FILE_HEADER_BYTES + frames.size() * LARK_FILE_MAX_RECORD_BYTES);
  int n = lark_file_write_header(flags, out.data(), out.size());
  EXPECT_EQ(n, LARK_FILE_HEADER_BYTES);
  auto pos = static_cast<std::size_t>(n);
  for (const PayloadFrame& f : frames) {
    n = f.lost ? file::write_lost_frame(std::span(out).subspan(pos)) : file::write_frame(f.payload, std::span(out).subspan(pos));
    EXPECT_GT(n, 0) << file::strerror(n);
    pos += static_cast<std::size_t>(n);
  }
  out.resize(pos);
  return out;
}

// What a reader makes of a file: its frames, and how reading ended (0: clean).
struct ReadBack {
  int header = 0;  // read_header's result
  std::vector<PayloadFrame> frames;
  int damaged = 0;
  int end = 0;
  // Start of the record at which reading stopped, so everything before it was read whole.
  std::size_t end_offset = 0;
};

// Reads the whole file as a streaming reader would: never more than READ_AHEAD
// bytes unless at the end.
ReadBack read_file(const std::vector<std::uint8_t>& bytes) {
  ReadBack r;
  LarkFileInfo info{};
  r.header = file::read_header(bytes, info);
  // On a bad header, end stays 0 and frames stays empty, so header must be checked before end
  // means anything.
  if (r.header < 0) return r;
  std::size_t pos = static_cast<std::size_t>(r.header);
  for (;;) {
    const std::size_t left = bytes.size() - pos;
    // Tells the reader that no bytes follow this window. A record cut short is then reported as
    // truncated, where otherwise the reader would ask for more data.
    const bool final = left <= LARK_FILE_READ_AHEAD;
    file::Frame f{};
    const int n = file::read_frame(std::span(bytes).subspan(pos, final ? left : LARK_FILE_READ_AHEAD), final, f);
    // Zero is a clean end and a negative value an error; both leave pos at the unread record.
    if (n <= 0) {
      r.end = n;
      r.end_offset = pos;
      return r;
    }
    PayloadFrame out;
    out.lost = f.lost != 0;
    // Copied into a PayloadFrame so that the result can be compared directly with the frames that
    // were written.
    out.payload.assign(f.payload, f.payload + f.len);
    r.frames.push_back(out);
    r.damaged += f.damaged;
    pos += static_cast<std::size_t>(n);
  }
}

// Loss affects only the speech hash. The first two rows differ only in loss_period, so they share
// a bitstream hash but not a speech hash.
struct Case {
  int clip;
  Rate rate;
  bool dtx;
  int loss_period;
  std::uint64_t bitstream;  // golden hashes of the serial records and the speech
  std::uint64_t speech;
};

TEST(FileFormat, CodedClipsRoundTripToTheGoldenOutput) {
  const Case cases[] = {
      {0, Rate::k8000, false, 0, 0x21dbf025eda99783ull, 0x2765429263ccfb8full},
      {0, Rate::k8000, false, 10, 0x21dbf025eda99783ull, 0x817efc2a94cf750eull},
      {0, Rate::k11800, false, 0, 0x031486d729ed0b71ull, 0x0e86aabd78974d8aull},
      {2, Rate::k11800, false, 10, 0x27fbc0a4c452fdcbull, 0xcd7cd88920ed448dull},
      {0, Rate::k8000, true, 0, 0xc15be8a089dd7895ull, 0x735c3066478cecabull},
      {1, Rate::k11800, true, 0, 0x866d8df1a9498795ull, 0x1b01b591c304a2f4ull},
      {2, Rate::k8000, true, 10, 0x01297b3a76b179b3ull, 0xe78082ec5687bf79ull},
  };
  const auto clips = testing::clip_paths();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clip " << c.clip << " rate " << static_cast<int>(c.rate) << " dtx "
                                      << c.dtx << " loss " << c.loss_period);
    const auto speech = testing::read_raw(clips[static_cast<std::size_t>(c.clip)]);
    // The encoder's output without loss, needed for the bitstream hash; the file is written from
    // with_loss.
    const auto sent = testing::encode_payloads(speech, c.rate, c.dtx);
    auto with_loss = testing::encode_payloads(speech, c.rate, c.dtx, c.loss_period);
    const auto file = write_file(with_loss, c.dtx ? LARK_FILE_FLAG_DTX : 0);
    const ReadBack back = read_file(file);
    ASSERT_EQ(back.header, LARK_FILE_HEADER_BYTES);
    EXPECT_EQ(back.end, 0);
    EXPECT_EQ(back.damaged, 0);
    ASSERT_EQ(back.frames, with_loss);
    // The division drops a last partial frame: 1000 samples would give 12 frames, or 960 samples.
    EXPECT_EQ(back.frames.size() * 80, speech.size() / 80 * 80) << "one record per frame";
    EXPECT_EQ(testing::fnv1a(testing::records_of(sent)), c.bitstream);
    // Decodes the frames read back from the file, so the hash covers the container as well as the
    // decoder.
    EXPECT_EQ(testing::fnv1a(testing::decode_payloads(back.frames)), c.speech);
  }
}

TEST(FileFormat, HeaderHoldsWhatReadersNeed) {
  std::uint8_t h[LARK_FILE_HEADER_BYTES];
  ASSERT_EQ(lark_file_write_header(LARK_FILE_FLAG_DTX, h, sizeof h), LARK_FILE_HEADER_BYTES);
  const std::vector<std::uint8_t> want{0x4C, 0x41, 0x52, 0x4B, 1, 0, 0, 16, 0x1F, 0x40, 0, 80, 1, 1, 0, 0x99};
  EXPECT_EQ(std::vector<std::uint8_t>(h, h + sizeof h), want);
  LarkFileInfo info{};
  ASSERT_EQ(lark_file_read_header(h, sizeof h, &info), 16);
  EXPECT_EQ(info.version_major, 1);
  EXPECT_EQ(info.sample_rate, 8000);
  EXPECT_EQ(info.frame_samples, 80);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.flags, LARK_FILE_FLAG_DTX);
  EXPECT_EQ(lark_file_probe(h, sizeof h), 1);
  // One byte too little room for the header.
  EXPECT_EQ(lark_file_write_header(0, h, sizeof h - 1), LARK_FILE_ERR_BUFFER_SMALL);
  // 256 is the first value that does not fit in one byte.
  EXPECT_EQ(lark_file_write_header(256, h, sizeof h), LARK_FILE_ERR_BAD_ARG);
}

// Re-seals a modified header with its check byte.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> h) {
  // Bytes 6 and 7 hold the header length, high byte first, and the check byte comes last: length
  // 16 puts it at index 15. A length of 0 wraps to a huge index, which the test below turns away,
  // as it does any index past the vector.
  const std::size_t last = static_cast<std::size_t>(h[6] << 8 | h[7]) - 1;
  if (last < h.size()) {
    // A CRC-8 with polynomial 0x07, starting at 0 and taking the high bit first, over every byte
    // before the check byte. For a single byte 0x01, seven shifts give 0x80 and the eighth gives
    // 0x07.
    unsigned reg = 0;
    for (std::size_t i = 0; i < last; ++i) {
      reg ^= h[i];
      for (int b = 0; b < 8; ++b) reg = (reg & 0x80u) ? ((reg << 1) ^ 0x07u) & 0xFFu : (reg << 1) & 0xFFu;
    }
    h[last] = static_cast<std::uint8_t>(reg);
  }
  return h;
}

TEST(FileFormat, HeaderRejectionsAreSpecific) {
  const std::vector<std::uint8_t> good{0x4C, 0x41, 0x52, 0x4B, 1, 0, 0, 16, 0x1F, 0x40, 0, 80, 1, 0, 0, 0x8C};
  // Changes one byte and leaves the check byte stale. A case meant to reach the version, length or
  // format tests must therefore go through sealed, or it could fail on the check byte instead.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto h = good;
    h[at] = v;
    return h;
  };
  // A later minor version with a longer header: the reader skips what it adds.
  std::vector<std::uint8_t> longer = with(5, 3);
  // The length goes from 16 to 20 and four bytes go in ahead of the check byte, which moves to
  // index 19. Sealing comes last because it reads the new length and covers the new bytes.
  longer[7] = 20;
  longer.insert(longer.end() - 1, {7, 7, 7, 7});
  longer = sealed(longer);
  // Serial records (size word 80 in either byte order, or 0) and packed bytes.
  const std::vector<std::uint8_t> serial_le{0x21, 0x6B, 0x50, 0x00, 0x7F, 0x00, 0x81, 0x00};
  const std::vector<std::uint8_t> serial_be{0x6B, 0x21, 0x00, 0x50, 0x00, 0x7F, 0x00, 0x81};
  const std::vector<std::uint8_t> packed{0x03, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int want;
  } cases[] = {
      {"good", good, 16},
      {"later minor, longer header", longer, 20},
      {"serial records, little-endian", serial_le, LARK_FILE_ERR_MAGIC},
      {"serial records, big-endian", serial_be, LARK_FILE_ERR_MAGIC},
      {"packed bytes", packed, LARK_FILE_ERR_MAGIC},
      {"lower-case magic", with(0, 'l'), LARK_FILE_ERR_MAGIC},
      {"three bytes of another file", {0x52, 0x49, 0x46}, LARK_FILE_ERR_MAGIC},
      {"major version 2", sealed(with(4, 2)), LARK_FILE_ERR_VERSION},
      {"major version 0", sealed(with(4, 0)), LARK_FILE_ERR_VERSION},
      {"header length 15", sealed(with(7, 15)), LARK_FILE_ERR_HEADER},
      {"check byte", with(15, 0x8D), LARK_FILE_ERR_HEADER},
      {"flipped flag bit", with(13, 2), LARK_FILE_ERR_HEADER},
      {"16 kHz", sealed(with(8, 0x3E)), LARK_FILE_ERR_UNSUPPORTED},
      {"stereo", sealed(with(12, 2)), LARK_FILE_ERR_UNSUPPORTED},
      {"160-sample frames", sealed(with(11, 160)), LARK_FILE_ERR_UNSUPPORTED},
      {"empty", {}, LARK_FILE_ERR_TRUNCATED},
  };
  for (const auto& c : cases) {
    LarkFileInfo info{};
    // A marker value: if it is still there after an error, the reader did not write sample_rate.
    info.sample_rate = -1;
    const int got = lark_file_read_header(c.bytes.data(), c.bytes.size(), &info);
    EXPECT_EQ(got, c.want) << c.what << ": " << lark_file_strerror(got);
    if (got < 0) {
      EXPECT_EQ(info.sample_rate, -1) << c.what << ": info written on an error";
    }
  }
  // Eight bytes are enough for the probe, although the check byte at index 15 is not among them.
  EXPECT_EQ(lark_file_probe(good.data(), 8), 1);
  EXPECT_EQ(lark_file_probe(serial_le.data(), serial_le.size()), 0);
  EXPECT_EQ(lark_file_probe(packed.data(), packed.size()), 0);
  // The probe also turns down a header length that the reader rejects.
  const auto short_header = with(7, 15);
  EXPECT_EQ(lark_file_probe(short_header.data(), short_header.size()), 0);
}

// A short file with every kind of record.
std::vector<PayloadFrame> short_stream() {
  // The records take 11, 3, 1, 1, 16 and 1 bytes after the 16-byte header, 49 in all. The damage
  // test picks bytes by position, so a change in order or length here moves its targets.
  return {{false, std::vector<std::uint8_t>(10, 0x3C)},
          {false, {0x5A, 0x30}},
          {false, {}},
          {true, {}},
          {false, std::vector<std::uint8_t>{0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xC0}},
          {false, {}}};
}

TEST(FileFormat, TruncationAtEveryByteKeepsEveryWholeFrame) {
  const auto frames = short_stream();
  const auto file = write_file(frames);
  std::vector<std::size_t> boundaries{LARK_FILE_HEADER_BYTES};
  // Offsets where a record ends: 16, 27, 30, 31, 32, 48 and 49. The lost frame has no payload and
  // also takes one byte.
  for (const auto& f : frames) boundaries.push_back(boundaries.back() + 1 + f.payload.size());
  ASSERT_EQ(boundaries.back(), file.size());
  // Runs from an empty file up to and including the uncut one.
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE(cut);
    const ReadBack back = read_file(std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)));
    if (cut < LARK_FILE_HEADER_BYTES) {
      EXPECT_EQ(back.header, LARK_FILE_ERR_TRUNCATED);
      continue;
    }
    std::size_t whole = 0;
    while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= cut) ++whole;
    const bool on_boundary = boundaries[whole] == cut;
    // A cut exactly between records looks the same as a shorter file, so it is no error.
    EXPECT_EQ(back.end, on_boundary ? 0 : LARK_FILE_ERR_TRUNCATED);
    EXPECT_EQ(back.end_offset, boundaries[whole]);
    // Must hold before std::equal, which reads as many entries from frames as back.frames has.
    ASSERT_EQ(back.frames.size(), whole);
    EXPECT_TRUE(std::equal(back.frames.begin(), back.frames.end(), frames.begin()));
  }
}

TEST(FileFormat, DamagedPayloadIsLostCorruptRecordStops) {
  const auto frames = short_stream();
  const auto file = write_file(frames);
  // 16 header bytes plus the first record of 11 put this at offset 27. That byte holds both the
  // kind and the check bits; the payload follows it.
  constexpr std::size_t kSecond = LARK_FILE_HEADER_BYTES + 11;  // the SID record
  struct Damage {
    const char* what;
    std::size_t at;
    std::uint8_t xor_mask;
    std::size_t frames_before_stop;  // all frames: read to the end
    int damaged;
  };
  // In this stream kSecond + 3 is offset 30, the untransmitted record of a single byte. Offset 47
  // is the last payload byte of the 15-byte frame, and 48 is the final one-byte record.
  const Damage cases[] = {
      {"one payload bit of the SID", kSecond + 2, 0x01, frames.size(), 1},
      {"one check bit of the SID", kSecond, 0x04, frames.size(), 1},
      {"two payload bytes of 8.0 kbit/s speech", LARK_FILE_HEADER_BYTES + 3, 0xFF, frames.size(), 1},
      {"the last record's check", file.size() - 1, 0x01, frames.size(), 1},
      {"the last byte of 11.8 kbit/s speech", file.size() - 2, 0x10, frames.size(), 1},
      // SID turned into an untransmitted frame: a wrong length, the next record unclean
      {"kind of the SID", kSecond, 0x20, 1, 0},
      // untransmitted turned into a reserved kind
      {"reserved kind", kSecond + 3, 0xA0, 2, 0},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    auto bad = file;
    // Flips bits in a fresh copy, so damage never carries over to the next case.
    bad[d.at] ^= d.xor_mask;
    const ReadBack back = read_file(bad);
    EXPECT_EQ(back.damaged, d.damaged);
    if (d.frames_before_stop == frames.size()) {
      EXPECT_EQ(back.end, 0);
      ASSERT_EQ(back.frames.size(), frames.size()) << "the timeline is kept";
      for (std::size_t i = 0; i < frames.size(); ++i) {
        // Skips a frame that came back lost though it was sent, as the damaged one does. Every
        // other frame must be unchanged, including the one that was lost from the start.
        if (!back.frames[i].lost || frames[i].lost) {
          EXPECT_EQ(back.frames[i], frames[i]) << i;
        }
      }
    } else {
      // The kind decides how long a record is. Once it is wrong, the start of the next record is
      // unknown, so reading stops and only the frames before it are returned.
      EXPECT_EQ(back.end, LARK_FILE_ERR_CORRUPT);
      ASSERT_EQ(back.frames.size(), d.frames_before_stop);
      EXPECT_TRUE(std::equal(back.frames.begin(), back.frames.end(), frames.begin()));
    }
  }
}

TEST(FileFormat, WritersAndReadersRefuseBadArguments) {
  std::uint8_t out[LARK_FILE_MAX_RECORD_BYTES];
  const std::uint8_t payload[15] = {};
  // These are the neighbours of the valid lengths 0, 2, 10 and 15. Length 16 is more than payload
  // holds, so it must be refused on the number alone.
  for (int len : {-1, 1, 3, 9, 11, 14, 16}) {
    EXPECT_EQ(lark_file_write_frame(payload, len, out, sizeof out), LARK_FILE_ERR_BAD_ARG) << len;
  }
  EXPECT_EQ(lark_file_write_frame(nullptr, 2, out, sizeof out), LARK_FILE_ERR_BAD_ARG);
  // A 15-byte payload makes a 16-byte record, so this buffer is one byte short.
  EXPECT_EQ(lark_file_write_frame(payload, 15, out, 15), LARK_FILE_ERR_BUFFER_SMALL);
  EXPECT_EQ(lark_file_write_frame(payload, 2, nullptr, 0), LARK_FILE_ERR_BAD_ARG);
  LarkFileFrame f{};
  // One byte below the read-ahead and not final: the reader asks for more data and reports no
  // truncation.
  EXPECT_EQ(lark_file_read_frame(out, LARK_FILE_READ_AHEAD - 1, 0, &f), LARK_FILE_ERR_NEED_DATA);
  // A null pointer is fine when there are no bytes left, and this counts as a clean end. With a
  // length of 1 it is a bad argument.
  EXPECT_EQ(lark_file_read_frame(nullptr, 0, 1, &f), 0);
  EXPECT_EQ(lark_file_read_frame(nullptr, 1, 1, &f), LARK_FILE_ERR_BAD_ARG);
  EXPECT_EQ(lark_file_read_frame(out, 1, 1, nullptr), LARK_FILE_ERR_BAD_ARG);
}

TEST(FileFormat, FileCommandNamesTheFormat) {
  if (!testing::have_program("file")) GTEST_SKIP() << "file(1) is not installed";
  const std::string magic = std::string(LARK_SOURCE_DIR) + "/docs/lark.magic";
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test runs at the same time from sharing a file.
  const auto dtx = dir / ("lark_magic_dtx_" + std::to_string(::getpid()) + ".lark");
  const auto plain = dir / ("lark_magic_" + std::to_string(::getpid()) + ".lark");
  // Both files hold the same records and differ only in flags, so the DTX in the expected text can
  // come only from the header.
  for (const auto& [path, flags] : {std::pair{dtx, LARK_FILE_FLAG_DTX}, std::pair{plain, 0}}) {
    const auto bytes = write_file(short_stream(), flags);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // file(1) reads them.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  // With -b the file name is left out of the output, so the expected text does not depend on the
  // temporary path. The quotes keep paths with spaces in one piece.
  const std::string cmd = "file -b -m '" + magic + "' ";
  EXPECT_EQ(testing::command_output(cmd + "'" + dtx.string() + "'"), "Lark speech, version 1.0, 8000 Hz, mono, DTX\n");
  EXPECT_EQ(testing::command_output(cmd + "'" + plain.string() + "'"), "Lark speech, version 1.0, 8000 Hz, mono\n");
  EXPECT_EQ(testing::command_output("file -b --mime-type -m '" + magic + "' '" + plain.string() + "'"), "audio/x-lark\n");
  // EXPECT does not end the test, so the files are removed even after a mismatch.
  std::filesystem::remove(dtx);
  std::filesystem::remove(plain);
}

}  // namespace
}  // namespace lark
