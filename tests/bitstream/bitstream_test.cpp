#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bitstream/payload.h"
#include "bitstream/serial_format.h"

namespace lark {
namespace {

// One row per record layout.
struct LayoutCase {
  const char* name;
  FrameType type;
  LpMode mode;
  std::span<const LayoutField> fields;
  Word size;
};

const LayoutCase kLayouts[] = {
    {"sid", FrameType::kSid, LpMode::kForward, kSidLayout, 16},
    {"speech8k", FrameType::kSpeech8k, LpMode::kForward, kSpeech8kLayout, 80},
    {"forward", FrameType::kSpeech11k8, LpMode::kForward, kForwardLayout, 118},
    {"backward", FrameType::kSpeech11k8, LpMode::kBackward, kBackwardLayout, 118},
};

Word low_bits(Word v, int width) {
  return static_cast<Word>(static_cast<std::uint16_t>(v) & ((1u << width) - 1u));
}

// A frame of layout `c` whose field k is value_of(k).
template <class ValueOf>
FrameParams params_of(const LayoutCase& c, ValueOf value_of) {
  FrameParams p{};
  p.type = c.type;
  p.speech.lp_mode = c.mode;
  for (std::size_t k = 0; k < c.fields.size(); ++k) field_value(p, c.fields[k]) = value_of(k);
  return p;
}

// Random parameters within their widths.
FrameParams random_params(const LayoutCase& c, std::mt19937& rng) {
  return params_of(c,
                   [&](std::size_t k) { return low_bits(static_cast<Word>(rng()), c.fields[k].width); });
}

// The record's bit words as '0'/'1', any other word as '?'.
std::string bit_string(const SerialFrame& r) {
  std::string s;
  for (int i = 0; i < r.size(); ++i) {
    const Word w = r.bits()[static_cast<std::size_t>(i)];
    s += w == BIT_ONE ? '1' : w == BIT_ZERO ? '0' : '?';
  }
  return s;
}

std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

SerialFrame record_of(const std::string& bits) {
  SerialFrame r;
  r.words[0] = SYNC_WORD;
  r.words[1] = static_cast<Word>(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) r.bits()[i] = bits[i] == '1' ? BIT_ONE : BIT_ZERO;
  return r;
}

void expect_unpacked(const FrameParams& sent, const UnpackedFrame& got, const LayoutCase& c,
                     bool truncate) {
  EXPECT_EQ(got.params.type, c.type);
  if (c.type == FrameType::kSpeech11k8) {
    EXPECT_EQ(got.params.speech.lp_mode, c.mode);
  }
  for (std::size_t k = 0; k < c.fields.size(); ++k) {
    const LayoutField& f = c.fields[k];
    const Word want = truncate ? low_bits(field_value(sent, f), f.width) : field_value(sent, f);
    EXPECT_EQ(field_value(got.params, f), want) << c.name << " field " << k;
  }
}

// Each field of a layout is a distinct word of FrameParams: no two fields of
// one layout alias, so packing loses nothing.
TEST(SerialFormat, LayoutFieldsAreDistinct) {
  for (const LayoutCase& c : kLayouts) {
    FrameParams p{};
    for (const LayoutField& f : c.fields) {
      EXPECT_EQ(field_value(p, f), 0) << c.name;
      field_value(p, f) = 1;
    }
  }
}

// Parameters i = 0, 2, 4, ... all ones in their width, the others zero, as they
// must appear on the wire (mode bits, parameters, SID filler).
TEST(SerialFormat, LayoutsMatchTheWireFormat) {
  const std::string wire[] = {
      "1 00000 1111 00000 0",
      "11111111 0000000000 11111111 0 1111111111111 0000 1111111 "
      "00000 1111111111111 0000 1111111",
      "00 11111111 0000000000 11111111 0 1111111 0000000 1111111 0000000 1111111 0000000 "
      "11111 0000000 1111111 0000000 1111111 0000000 1111111",
      "11 11111111 0 1111111111111 0000000000 1111111 0000000 1111111 0000000 "
      "11111 0000000000000 1111111111 0000000 1111111 0000000 1111111",
  };
  for (std::size_t n = 0; n < std::size(kLayouts); ++n) {
    const LayoutCase& c = kLayouts[n];
    const FrameParams p = params_of(c, [&](std::size_t k) {
      return static_cast<Word>(k % 2 == 0 ? (1 << c.fields[k].width) - 1 : 0);
    });
    SerialFrame r;
    ASSERT_EQ(pack_frame_bits(p, r), Status::kOk);
    EXPECT_EQ(r.sync(), SYNC_WORD);
    EXPECT_EQ(r.size(), c.size);
    EXPECT_EQ(bit_string(r), without_spaces(wire[n])) << c.name;

    SerialFrame from_wire = record_of(without_spaces(wire[n]));
    UnpackedFrame d;
    ASSERT_EQ(unpack_frame_bits(from_wire, d), Status::kOk);
    EXPECT_FALSE(d.damaged);
    expect_unpacked(p, d, c, false);
  }
}

TEST(SerialFormat, RandomParametersRoundTrip) {
  std::mt19937 rng(2024);
  for (const LayoutCase& c : kLayouts) {
    for (int trial = 0; trial < 200; ++trial) {
      const FrameParams p = random_params(c, rng);
      SerialFrame r;
      ASSERT_EQ(pack_frame_bits(p, r), Status::kOk);
      ASSERT_EQ(r.length(), 2 + c.size);
      ASSERT_EQ(bit_string(r).find('?'), std::string::npos);

      UnpackedFrame d;
      ASSERT_EQ(unpack_frame_bits(r, d), Status::kOk);
      EXPECT_FALSE(d.damaged);
      expect_unpacked(p, d, c, false);

      // The transport form carries the same record.
      std::uint8_t bytes[kMaxTransportBytes];
      int written = 0;
      ASSERT_EQ(pack_transport(r, bytes, written), Status::kOk);
      EXPECT_EQ(written, 1 + (c.size + 7) / 8);
      EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(c.type));
      SerialFrame back;
      int consumed = 0;
      ASSERT_EQ(
          unpack_transport(std::span(bytes, static_cast<std::size_t>(written)), back, consumed),
          Status::kOk);
      EXPECT_EQ(consumed, written);
      EXPECT_TRUE(std::equal(r.words.begin(), r.words.begin() + r.length(), back.words.begin()));
    }
  }
}

TEST(SerialFormat, OutOfRangeValuesAreTruncatedToTheirWidth) {
  std::mt19937 rng(7);
  const Word extremes[] = {-1, -32768, 32767, 1 << 13};
  for (const LayoutCase& c : kLayouts) {
    for (std::size_t trial = 0; trial < 50; ++trial) {
      const FrameParams p = params_of(c, [&](std::size_t) {
        return trial < std::size(extremes) ? extremes[trial] : static_cast<Word>(rng());
      });
      SerialFrame r;
      ASSERT_EQ(pack_frame_bits(p, r), Status::kOk);
      UnpackedFrame d;
      ASSERT_EQ(unpack_frame_bits(r, d), Status::kOk);
      expect_unpacked(p, d, c, true);
    }
  }
}

TEST(SerialFormat, UntransmittedRecordIsHeaderOnly) {
  FrameParams p{};
  p.speech.subframes[1].gain_index = 123;
  p.sid.energy_index = 123;
  SerialFrame r;
  r.words.fill(-5);
  ASSERT_EQ(pack_frame_bits(p, r), Status::kOk);
  EXPECT_EQ(r.words[0], 0x6B21);
  EXPECT_EQ(r.words[1], 0x0000);
  EXPECT_EQ(r.length(), 2);

  UnpackedFrame d;
  d.params.sid.energy_index = 9;
  ASSERT_EQ(unpack_frame_bits(r, d), Status::kOk);
  EXPECT_EQ(d.params.type, FrameType::kUntransmitted);
  EXPECT_FALSE(d.damaged);
  EXPECT_EQ(d.params.sid.energy_index, 0);  // fields the type does not carry read as 0
}

TEST(SerialFormat, BitWordExamples) {
  SerialFrame r;

  // A SID frame's sixteenth bit is a zero even when every parameter bit is set;
  // 5 in the 4-bit LSF second-stage index is 0 1 0 1.
  FrameParams sid{};
  sid.type = FrameType::kSid;
  sid.sid.lsf_indices = {-1, -1, 5};
  sid.sid.energy_index = -1;
  ASSERT_EQ(pack_frame_bits(sid, r), Status::kOk);
  EXPECT_EQ(r.bits()[15], 0x007F);
  const std::vector<Word> five(r.bits().begin() + 6, r.bits().begin() + 10);
  EXPECT_EQ(five, (std::vector<Word>{0x007F, 0x0081, 0x007F, 0x0081}));

  // In forward mode the record ends with the subframe-2 gain index, LSB last.
  FrameParams fwd{};
  fwd.type = FrameType::kSpeech11k8;
  fwd.speech.subframes[1].gain_index = 1;
  ASSERT_EQ(pack_frame_bits(fwd, r), Status::kOk);
  EXPECT_EQ(bit_string(r), std::string(117, '0') + "1");

  // Any LP mode word other than forward packs as backward.
  FrameParams bwd{};
  bwd.type = FrameType::kSpeech11k8;
  bwd.speech.lp_mode = static_cast<LpMode>(-3);
  ASSERT_EQ(pack_frame_bits(bwd, r), Status::kOk);
  EXPECT_EQ(bit_string(r).substr(0, 2), "11");
}

TEST(SerialFormat, UnknownBitWordsReadAsZero) {
  const LayoutCase& c = kLayouts[1];
  std::mt19937 rng(3);
  const FrameParams p = random_params(c, rng);
  SerialFrame r;
  ASSERT_EQ(pack_frame_bits(p, r), Status::kOk);
  const Word junk[] = {0x0000, 0x0080, 0x0082, -0x0081, 0x6B21};
  for (int i = 0; i < r.size(); ++i) {
    Word& w = r.bits()[static_cast<std::size_t>(i)];
    if (w == BIT_ZERO) w = junk[i % 5];
  }
  UnpackedFrame d;
  ASSERT_EQ(unpack_frame_bits(r, d), Status::kOk);
  expect_unpacked(p, d, c, false);
  EXPECT_TRUE(d.damaged);  // junk[0] is 0x0000: a lost bit
}

// A damaged record is reported, never repaired in place: the caller's bit words
// are only read.
TEST(SerialFormat, DamagedRecordsAreFlaggedAndLeftAlone) {
  std::mt19937 rng(11);
  for (const LayoutCase& c : kLayouts) {
    SerialFrame r;
    ASSERT_EQ(pack_frame_bits(random_params(c, rng), r), Status::kOk);
    for (int lost : {0, c.size / 2, c.size - 1}) {
      SerialFrame damaged = r;
      damaged.bits()[static_cast<std::size_t>(lost)] = 0;
      const SerialFrame before = damaged;
      UnpackedFrame d;
      ASSERT_EQ(unpack_frame_bits(damaged, d), Status::kOk);
      EXPECT_TRUE(d.damaged) << c.name << " bit " << lost;
      EXPECT_EQ(d.params.type, c.type);
      EXPECT_EQ(damaged.words, before.words);
    }
  }
}

// The two LP-mode bit words of an 11.8 kbit/s record.
struct ModeCase {
  Word first, second;
  LpMode mode;   // the LP mode read
  bool damaged;  // the frame is damaged and every parameter reads as 0
};

TEST(SerialFormat, LpModeBitWords) {
  const ModeCase cases[] = {
      {BIT_ZERO, BIT_ZERO, LpMode::kForward, false}, {BIT_ONE, BIT_ONE, LpMode::kBackward, false},
      {BIT_ZERO, BIT_ONE, LpMode::kForward, true},   {BIT_ONE, BIT_ZERO, LpMode::kBackward, true},
      {0x0000, BIT_ZERO, LpMode::kBackward, true},
  };
  for (const ModeCase& m : cases) {
    SerialFrame r = record_of(std::string(118, '1'));
    r.bits()[0] = m.first;
    r.bits()[1] = m.second;
    const SerialFrame before = r;
    UnpackedFrame d;
    ASSERT_EQ(unpack_frame_bits(r, d), Status::kOk);
    EXPECT_EQ(d.params.type, FrameType::kSpeech11k8);
    EXPECT_EQ(d.params.speech.lp_mode, m.mode) << m.first << " " << m.second;
    EXPECT_EQ(d.damaged, m.damaged) << m.first << " " << m.second;
    for (const LayoutField& f : layout_of(FrameType::kSpeech11k8, m.mode)) {
      EXPECT_EQ(field_value(d.params, f), m.damaged ? 0 : (1 << f.width) - 1);
    }
    EXPECT_EQ(r.words, before.words);
  }
  // A 0x0000 first mode word reads as backward; the lost bit damages the frame.
  SerialFrame r = record_of(std::string(118, '1'));
  r.bits()[0] = 0x0000;
  UnpackedFrame d;
  ASSERT_EQ(unpack_frame_bits(r, d), Status::kOk);
  EXPECT_EQ(d.params.speech.lp_mode, LpMode::kBackward);
  EXPECT_TRUE(d.damaged);
}

TEST(SerialFormat, RejectsUnknownTypesAndSizes) {
  for (Word type : {Word{2}, Word{-1}, Word{5}, Word{-32768}, Word{32767}}) {
    FrameParams p{};
    p.type = static_cast<FrameType>(type);
    SerialFrame r;
    r.words.fill(77);
    EXPECT_EQ(pack_frame_bits(p, r), Status::kUnknownFrameType) << type;
    EXPECT_TRUE(std::all_of(r.words.begin(), r.words.end(), [](Word w) { return w == 77; }));
  }

  for (Word size : {Word{1}, Word{15}, Word{17}, Word{79}, Word{81}, Word{117}, Word{119}, Word{-1},
                    Word{-32768}, SYNC_WORD}) {
    SerialFrame r = record_of(std::string(118, '1'));
    r.words[1] = size;
    UnpackedFrame d;
    d.params.sid.energy_index = 5;
    EXPECT_EQ(unpack_frame_bits(r, d), Status::kBadSerialSize) << size;
    EXPECT_EQ(d.params.sid.energy_index, 5);  // untouched
    EXPECT_EQ(r.length(), 2);
  }

  // Fewer bit words than the size asks for.
  std::vector<Word> bits(117, BIT_ZERO);
  bits[0] = BIT_ONE;  // mismatched mode bits
  UnpackedFrame d;
  EXPECT_EQ(unpack_frame_bits(118, bits, d), Status::kTruncatedRecord);
  EXPECT_EQ(std::count(bits.begin(), bits.end(), BIT_ZERO), 116);
  EXPECT_EQ(unpack_frame_bits(80, std::span(bits).first(79), d), Status::kTruncatedRecord);
}

TEST(SerialFormat, TransportByteLayout) {
  // SID 1 10101 0011 11111 + filler 0: 11010100 11111110.
  FrameParams sid{};
  sid.type = FrameType::kSid;
  sid.sid.lsf_indices = {1, 0b10101, 0b0011};
  sid.sid.energy_index = 0b11111;
  SerialFrame r;
  ASSERT_EQ(pack_frame_bits(sid, r), Status::kOk);
  std::uint8_t bytes[kMaxTransportBytes];
  int written = 0;
  ASSERT_EQ(pack_transport(r, bytes, written), Status::kOk);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + written),
            (std::vector<std::uint8_t>{0x01, 0xD4, 0xFE}));

  // A backward-mode frame with only the last bit set: 118 bits in 15 bytes,
  // the last bit in byte 15 at 0x04 ahead of two padding bits.
  FrameParams bwd{};
  bwd.type = FrameType::kSpeech11k8;
  bwd.speech.lp_mode = LpMode::kBackward;
  bwd.speech.subframes[1].gain_index = 1;
  ASSERT_EQ(pack_frame_bits(bwd, r), Status::kOk);
  ASSERT_EQ(pack_transport(r, bytes, written), Status::kOk);
  std::vector<std::uint8_t> want(16, 0);
  want[0] = 4;
  want[1] = 0xC0;
  want[15] = 0x04;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + written), want);

  // Padding bits are ignored when reading.
  bytes[15] |= 0x03;
  SerialFrame back;
  int consumed = 0;
  ASSERT_EQ(unpack_transport(std::span(bytes, 16), back, consumed), Status::kOk);
  EXPECT_TRUE(std::equal(r.words.begin(), r.words.begin() + r.length(), back.words.begin()));

  // The untransmitted frame is its type byte alone.
  FrameParams none{};
  ASSERT_EQ(pack_frame_bits(none, r), Status::kOk);
  ASSERT_EQ(pack_transport(r, bytes, written), Status::kOk);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(bytes[0], 0);
}

TEST(SerialFormat, TransportRejectsBadInput) {
  FrameParams p{};
  p.type = FrameType::kSpeech8k;
  SerialFrame good;
  ASSERT_EQ(pack_frame_bits(p, good), Status::kOk);
  std::uint8_t bytes[kMaxTransportBytes];
  int written = -1;

  SerialFrame r = good;
  r.words[0] = 0x6B20;
  EXPECT_EQ(pack_transport(r, bytes, written), Status::kBadSyncWord);
  EXPECT_EQ(written, 0);
  r = good;
  r.words[1] = 81;
  EXPECT_EQ(pack_transport(r, bytes, written), Status::kBadSerialSize);
  r = good;
  r.bits()[79] = 0x0000;  // an erased frame
  EXPECT_EQ(pack_transport(r, bytes, written), Status::kInvalidArgument);
  EXPECT_EQ(pack_transport(good, std::span(bytes, 10), written), Status::kBufferTooSmall);
  ASSERT_EQ(pack_transport(good, bytes, written), Status::kOk);
  ASSERT_EQ(written, 11);

  struct ReadCase {
    std::vector<std::uint8_t> in;
    Status want;
  };
  const ReadCase reads[] = {
      {{}, Status::kTruncatedRecord},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Status::kTruncatedRecord},
      {{1, 0}, Status::kTruncatedRecord},
      {{2, 0, 0}, Status::kUnknownFrameType},
      {{5}, Status::kUnknownFrameType},
      {{0xFF, 0}, Status::kUnknownFrameType},
  };
  for (const ReadCase& c : reads) {
    SerialFrame out;
    out.words.fill(33);
    int consumed = -1;
    EXPECT_EQ(unpack_transport(c.in, out, consumed), c.want) << c.in.size();
    EXPECT_EQ(consumed, 0);
    EXPECT_TRUE(std::all_of(out.words.begin(), out.words.end(), [](Word w) { return w == 33; }));
  }

  // Trailing bytes are the next frame's.
  std::vector<std::uint8_t> two(bytes, bytes + 11);
  two.push_back(0);
  SerialFrame out;
  int consumed = 0;
  ASSERT_EQ(unpack_transport(two, out, consumed), Status::kOk);
  EXPECT_EQ(consumed, 11);
  ASSERT_EQ(unpack_transport(std::span(two).subspan(11), out, consumed), Status::kOk);
  EXPECT_EQ(out.size(), 0);
}

// A stream walks record by record; it stops at a record cut short or at a size
// word that is no serial size, and says that words were left over.
TEST(Payload, UnpacksStraightToWhatItsRecordUnpacksTo) {
  // Random bytes of every payload length (both LP-mode bits of a 15-byte payload
  // set either way, a mismatch included), against the two steps through the
  // record; lengths no payload has are refused with the outputs untouched.
  std::mt19937 rng(31);
  for (const std::size_t length : {std::size_t{0}, std::size_t{2}, std::size_t{10}, std::size_t{15}}) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::uint8_t> payload(length);
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      SerialFrame record;
      ASSERT_EQ(unpack_payload_bits(payload, record), Status::kOk);
      UnpackedFrame expected;
      ASSERT_EQ(unpack_frame_bits(record, expected), Status::kOk);
      Word size = -1;
      UnpackedFrame direct;
      ASSERT_EQ(unpack_payload(payload, size, direct), Status::kOk);
      EXPECT_EQ(size, record.size());
      EXPECT_EQ(direct.params, expected.params) << "length " << length << " trial " << trial;
      EXPECT_EQ(direct.damaged, expected.damaged) << "length " << length << " trial " << trial;
    }
  }
  for (const std::size_t length : {std::size_t{1}, std::size_t{3}, std::size_t{11}, std::size_t{16}}) {
    const std::vector<std::uint8_t> payload(length, 0xff);
    Word size = 7;
    UnpackedFrame out;
    out.damaged = true;
    EXPECT_EQ(unpack_payload(payload, size, out), Status::kInvalidArgument);
    EXPECT_EQ(size, 7);
    EXPECT_TRUE(out.damaged);
  }
}

TEST(RecordReader, WalksRecordsAndStopsAtTheFirstBrokenOne) {
  const std::vector<Word> sid(2 + 16, BIT_ONE);
  std::vector<Word> stream = {SYNC_WORD, 0};                        // untransmitted
  stream.insert(stream.end(), {SYNC_WORD, 16});                      // SID
  stream.insert(stream.end(), sid.begin() + 2, sid.end());
  stream.insert(stream.end(), {0x1234, 0});                          // size 0, any sync word
  struct Case {
    const char* name;
    std::vector<Word> tail;
    bool at_end;
  };
  const Case cases[] = {
      {"clean", {}, true},
      {"cut short", {SYNC_WORD, 80, BIT_ONE}, false},
      {"bad size", {SYNC_WORD, 17}, false},
      {"lone word", {SYNC_WORD}, false},
  };
  for (const Case& c : cases) {
    std::vector<Word> words = stream;
    words.insert(words.end(), c.tail.begin(), c.tail.end());
    RecordReader reader(words);
    std::vector<std::size_t> lengths;
    for (auto r = reader.next(); !r.empty(); r = reader.next()) lengths.push_back(r.size());
    EXPECT_EQ(lengths, (std::vector<std::size_t>{2, 18, 2})) << c.name;
    EXPECT_EQ(reader.position(), stream.size()) << c.name;
    EXPECT_EQ(reader.at_end(), c.at_end) << c.name;
    EXPECT_TRUE(reader.next().empty()) << c.name;  // stays stopped
  }
}

}  // namespace
}  // namespace lark
