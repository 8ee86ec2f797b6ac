// Lark frames in RTP packets: packetize -> depacketize round trips over coded
// clips (1-6 frames per packet, mixed rates, DTX, a lost packet), the header
// fields every packet needs, and malformed packets of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lark/rtp_payload.h"
#include "support/clips.h"
#include "support/payloads.h"

namespace lark {
namespace {

using testing::PayloadFrame;
using Packet = std::vector<std::uint8_t>;

// RTP payload types have seven bits, so 96 shares byte 1 with the marker above it: 0x60 without
// the marker, 0xE0 with it.
constexpr int kPt = 96;
constexpr std::uint32_t kSsrc = 0x11223344;
// Slots are 80 ticks apart, so slot 3 starts at 0xFFFFFFF0 and slot 4 at 0x00000040; all timestamp
// arithmetic below must stay in 32-bit unsigned values.
constexpr std::uint32_t kFirstTs = 0xFFFFFF00u;  // wraps within the first clip
// Sixteen packets later the 16-bit sequence number wraps to 0.
constexpr std::uint16_t kFirstSeq = 0xFFF0;

// Feeds the frames one by one and collects the packets that come out. Each call takes one slot,
// and a packet appears only when its span of per_packet slots is complete or flush() closes it.
std::vector<Packet> packetize(const std::vector<PayloadFrame>& frames, int per_packet) {
  // Starts non-zero so that the check after construction also proves the constructor wrote a
  // success code.
  int error = 1;
  rtp::Packetizer p(kPt, kSsrc, kFirstSeq, kFirstTs, per_packet, &error);
  EXPECT_EQ(error, 0);
  std::vector<Packet> out;
  std::uint8_t buf[LARK_RTP_MAX_PACKET_BYTES];
  auto keep = [&](int n) {
    EXPECT_GE(n, 0) << rtp::strerror(n);
    // Zero means the frame was taken but no packet is due yet. A finished packet is copied out at
    // once, because the next call writes into the same buffer.
    if (n > 0) out.emplace_back(buf, buf + n);
  };
  for (const PayloadFrame& f : frames) keep(f.lost ? p.packetize_lost(buf) : p.packetize(f.payload, buf));
  // The last packet may hold fewer than per_packet frames; without the flush those frames would be
  // missing from the result.
  keep(p.flush(buf));
  return out;
}

// The frames a receiver rebuilds from the packets, in slot order, with the gaps
// the timeline reports; also checks every packet's header against its place.
std::vector<PayloadFrame> receive(const std::vector<Packet>& packets) {
  LarkRtpTimeline timeline;
  lark_rtp_timeline_init(&timeline);
  std::vector<PayloadFrame> out;
  rtp::Frame frames[LARK_RTP_MAX_FRAMES];
  // Timestamp the next packet has if it follows the previous one with no gap; it is moved on after
  // each accepted packet.
  std::uint32_t expected_ts = kFirstTs;
  for (const Packet& packet : packets) {
    rtp::PacketInfo info{};
    const int n = rtp::depacketize(packet, kPt, info, frames);
    EXPECT_GT(n, 0) << rtp::strerror(n);
    if (n <= 0) continue;
    long lost = 0;
    long untransmitted = 0;
    EXPECT_EQ(lark_rtp_timeline_next(&timeline, &info, &lost, &untransmitted), 0);
    // After a loss the skipped slots belong to missing packets, so neither the expected timestamp
    // nor the marker can be derived from the packets seen here.
    if (lost == 0) {
      EXPECT_EQ(info.timestamp, expected_ts + static_cast<std::uint32_t>(untransmitted) * 80u);
      // out is still without this packet's gap and frames at this point, so out.empty() holds just
      // for the first packet. Moving the check below the insertions would break it.
      EXPECT_EQ(info.marker, out.empty() || untransmitted > 0 ? 1 : 0) << "marker after a gap only";
    }
    // Gaps go in before the packet's own frames, which keeps the index in out equal to the slot
    // number counted from the first packet.
    out.insert(out.end(), static_cast<std::size_t>(untransmitted), PayloadFrame{});
    out.insert(out.end(), static_cast<std::size_t>(lost), PayloadFrame{true, {}});
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(frames[i].timestamp, info.timestamp + 80u * static_cast<std::uint32_t>(i));
      out.push_back({frames[i].lost != 0, {frames[i].payload, frames[i].payload + frames[i].len}});
    }
    // n counts the untransmitted slots inside the packet too, so three frames with a silent middle
    // one still advance the time by 240 ticks.
    expected_ts = info.timestamp + 80u * static_cast<std::uint32_t>(n);
  }
  return out;
}

// The sent frames as a receiver can know them: untransmitted frames after the
// last packet leave no trace.
std::vector<PayloadFrame> without_trailing_untransmitted(std::vector<PayloadFrame> frames) {
  while (!frames.empty() && !frames.back().lost && frames.back().payload.empty()) frames.pop_back();
  // A lost frame at the end stops the loop and stays: it has its own entry in a packet, so the
  // receiver does learn of it.
  return frames;
}

// A DTX stream whose speech frames alternate in runs between 8.0 and 11.8 kbit/s.
std::vector<PayloadFrame> mixed_rate_dtx_stream() {
  const auto speech = testing::read_raw(testing::clip_paths()[1]);
  const auto low = testing::encode_payloads(speech, Rate::k8000, true);
  const auto high = testing::encode_payloads(speech, Rate::k11800, true);
  std::vector<PayloadFrame> out;
  // Both encodings come from the same speech, so index i is the same slot in each. Slots 0-6 come
  // from the low rate, 7-13 from the high one, and so on; the seven-slot runs put rate changes
  // inside packets for most packet sizes.
  for (std::size_t i = 0; i < low.size() && i < high.size(); ++i) out.push_back((i / 7) % 2 == 0 ? low[i] : high[i]);
  return out;
}

TEST(RtpPayload, RoundTripsForOneToSixFramesPerPacket) {
  const auto sent = mixed_rate_dtx_stream();
  int sids = 0;
  int untransmitted = 0;
  for (const auto& f : sent) {
    // Two bytes is the size of a SID; speech frames have 10 or 15.
    sids += f.payload.size() == 2;
    untransmitted += !f.lost && f.payload.empty();
  }
  // These two guards make sure the clip really exercises SIDs and silence; otherwise the round
  // trips could pass without covering DTX.
  ASSERT_GT(sids, 1);
  ASSERT_GT(untransmitted, 20);
  for (int per_packet = 1; per_packet <= 6; ++per_packet) {
    SCOPED_TRACE(per_packet);
    const auto packets = packetize(sent, per_packet);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // The sequence number is big-endian in bytes 2 and 3. Packet 16 gives 0xFFF0 + 16 = 0x10000,
      // which the mask turns into 0.
      EXPECT_EQ(packets[i][2] << 8 | packets[i][3], (kFirstSeq + i) & 0xFFFF) << "sequence numbers step by one";
      // A frame costs at most one table-of-contents byte and 15 payload bytes, so six frames fit
      // in 12 + 96 bytes.
      EXPECT_LE(packets[i].size(), LARK_RTP_HEADER_BYTES + static_cast<std::size_t>(per_packet) * 16);
    }
    EXPECT_EQ(receive(packets), without_trailing_untransmitted(sent));
  }
}

TEST(RtpPayload, SidThenSilenceJumpsTheTimestampAndMarksTheNextPacket) {
  const std::vector<std::uint8_t> speech(10, 0x55);
  const std::vector<std::uint8_t> sid{0x5A, 0x30};
  const std::vector<PayloadFrame> sent{{false, speech}, {false, sid}, {false, {}}, {false, {}},
                                       {false, {}},     {false, {}},  {false, speech}, {false, speech},
                                       {false, speech}};
  // Slots 0-1 form the first packet, slots 2-5 are silence between packets, slots 6-7 form the
  // second, and slot 8 comes out alone on the flush.
  const auto packets = packetize(sent, 2);
  ASSERT_EQ(packets.size(), 3u);
  // Reads the big-endian timestamp from bytes 4 to 7.
  auto ts = [](const Packet& p) { return static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]); };
  EXPECT_EQ(packets[0][1], 0x80 | kPt) << "the first packet starts a talkspurt";
  // A table-of-contents byte has a follow-on flag in its top bit and the frame kind in the three
  // bits below: here kind 2, 8.0 speech, with another entry after it.
  EXPECT_EQ(packets[0][LARK_RTP_HEADER_BYTES], 0x80 | 2 << 4) << "speech, then";
  EXPECT_EQ(packets[0][LARK_RTP_HEADER_BYTES + 1], 1 << 4) << "the SID ends the packet";
  EXPECT_EQ(packets[1][1], 0x80 | kPt) << "marker after the gap";
  // Six slots are 480 ticks, so the timestamp wraps to 0x000000E0; the unsigned sum on the right
  // wraps the same way.
  EXPECT_EQ(ts(packets[1]), kFirstTs + 6 * 80);
  EXPECT_EQ(packets[2][1], kPt);
  EXPECT_EQ(ts(packets[2]), kFirstTs + 8 * 80);
  // Untransmitted frames inside a span keep the frames after them in place.
  const std::vector<PayloadFrame> inner{{false, speech}, {false, {}}, {false, sid}};
  const auto one = packetize(inner, 3);
  // The silent slot counts towards the three, so the SID completes the packet and nothing remains
  // for the flush.
  ASSERT_EQ(one.size(), 1u);
  // 0xA0 is speech with more to come, 0x80 an untransmitted slot with more to come, 0x10 the
  // closing SID. The middle entry has no payload bytes.
  EXPECT_EQ(Packet(one[0].begin() + LARK_RTP_HEADER_BYTES, one[0].begin() + LARK_RTP_HEADER_BYTES + 3),
            (Packet{0xA0, 0x80, 0x10}));
  EXPECT_EQ(receive(one), inner);
}

TEST(RtpPayload, LostPacketIsConcealedForItsFrames) {
  const auto sent = mixed_rate_dtx_stream();
  auto packets = packetize(sent, 3);
  ASSERT_GT(packets.size(), 20u);
  // A packet in the middle that follows speech, so no DTX gap hides in the loss.
  std::size_t drop = packets.size() / 2;
  while ((packets[drop][1] & 0x80) != 0 || (packets[drop + 1][1] & 0x80) != 0) ++drop;
  rtp::PacketInfo info{};
  rtp::Frame frames[LARK_RTP_MAX_FRAMES];
  // The packet is read before it is removed, because its timestamp and frame count tell which
  // slots the receiver must report as lost.
  const int dropped = rtp::depacketize(packets[drop], kPt, info, frames);
  ASSERT_GT(dropped, 0);
  // The unsigned difference holds across the wrap: timestamp 0x40 minus 0xFFFFFF00 is 320, which
  // is slot 4.
  const auto first_slot = static_cast<std::size_t>((info.timestamp - kFirstTs) / 80);
  packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(drop));
  auto want = without_trailing_untransmitted(sent);
  // Every slot of the dropped packet becomes lost, even one that was untransmitted, since the
  // receiver sees just a sequence gap and a span of time.
  for (int i = 0; i < dropped; ++i) want[first_slot + static_cast<std::size_t>(i)] = {true, {}};
  EXPECT_EQ(receive(packets), want);
}

TEST(RtpPayload, DocumentedExamplePacket) {
  const std::vector<std::uint8_t> speech8{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22};
  std::vector<std::uint8_t> speech11(15, 0);
  speech11[0] = 0x80;
  rtp::Packetizer p(96, 0x11223344, 1000, 16000, 3);
  std::uint8_t buf[LARK_RTP_MAX_PACKET_BYTES];
  // The first two frames only fill the packet and return 0; the third completes it and returns its
  // length, 12 + 3 + 10 + 15 + 2 = 42 bytes.
  EXPECT_EQ(p.packetize(speech8, buf), 0);
  EXPECT_EQ(p.packetize(speech11, buf), 0);
  const int n = p.packetize(std::vector<std::uint8_t>{0x5A, 0x30}, buf);
  // 0xE0 is the marker with type 96, 0x03E8 is sequence 1000 and 0x3E80 is timestamp 16000. The
  // last three bytes list 8.0 speech, 11.8 speech and a SID; the payloads follow in the same
  // order.
  Packet want{0x80, 0xE0, 0x03, 0xE8, 0x00, 0x00, 0x3E, 0x80, 0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0x10};
  want.insert(want.end(), speech8.begin(), speech8.end());
  want.insert(want.end(), speech11.begin(), speech11.end());
  want.insert(want.end(), {0x5A, 0x30});
  EXPECT_EQ(Packet(buf, buf + n), want);
}

// A valid three-frame packet to damage: speech 8.0, untransmitted, SID.
Packet good_packet() {
  // A 12-byte header without marker, then three table-of-contents bytes at offsets 12, 13 and 14.
  // With 10 speech bytes and 2 SID bytes the packet has 27 bytes; the cases below rely on these
  // offsets.
  Packet p{0x80, 0x60, 0x00, 0x07, 0x00, 0x00, 0x01, 0x00, 0xAB, 0xCD, 0xEF, 0x01, 0xA0, 0x80, 0x10};
  p.insert(p.end(), 10, 0x33);
  p.insert(p.end(), {0x5A, 0x30});
  return p;
}

TEST(RtpPayload, MalformedPacketsAreRejectedWhole) {
  const Packet good = good_packet();
  auto with = [&](std::size_t at, std::uint8_t v) {
    Packet p = good;
    p[at] = v;
    return p;
  };
  auto cut = [&](std::size_t n) { return Packet(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto longer = [&](std::initializer_list<std::uint8_t> extra) {
    Packet p = good;
    p.insert(p.end(), extra);
    return p;
  };
  // Header extras a receiver must skip: one CSRC, a one-word header extension, padding.
  Packet extras = good;
  // Version 2 with the padding and extension flags set and a CSRC count of one.
  extras[0] = 0x80 | 0x20 | 0x10 | 0x01;
  // The CSRC comes first, then the extension header, whose last two bytes give a length of one
  // 32-bit word, then that word. This order after the fixed header is set by RTP.
  extras.insert(extras.begin() + 12, {9, 9, 9, 9, 0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});
  // The last padding byte counts itself, so 3 removes exactly these three bytes.
  extras.insert(extras.end(), {0, 0, 3});
  Packet thirteen(good.begin(), good.begin() + 12);
  thirteen.insert(thirteen.end(), 12, 0x90);  // twelve lost frames that say another follows
  thirteen.push_back(0x40);
  // Lost frames have no payload, so twelve entries are the entire content: eleven of 0xC0 with the
  // follow-on flag and a closing 0x40.
  Packet twelve(good.begin(), good.begin() + 12);
  twelve.insert(twelve.end(), 11, 0xC0);
  twelve.push_back(0x40);
  // want is the frame count or the error code. The length cases follow from the 12 payload bytes
  // of the good packet: changing the first entry to a SID accounts for 2 + 2, leaving 8 too many,
  // while changing it to 11.8 needs 15 + 2 and comes up short.
  const struct {
    const char* what;
    Packet packet;
    int want;
  } cases[] = {
      {"good", good, 3},
      {"CSRC, extension and padding", extras, 3},
      {"twelve lost frames", twelve, 12},
      {"reserved bits set", with(13, 0x8F), 3},
      {"shorter than the RTP header", cut(11), LARK_RTP_ERR_HEADER},
      {"RTP version 1", with(0, 0x40), LARK_RTP_ERR_HEADER},
      {"CSRC count past the end", with(0, 0x8F), LARK_RTP_ERR_HEADER},
      {"another payload type", with(1, 0x61), LARK_RTP_ERR_PAYLOAD_TYPE},
      {"padding longer than the payload", [&] { Packet p = with(0, 0xA0); p.back() = 40; return p; }(),
       LARK_RTP_ERR_PADDING},
      {"padding count zero", [&] { Packet p = with(0, 0xA0); p.back() = 0; return p; }(), LARK_RTP_ERR_PADDING},
      {"no payload", cut(12), LARK_RTP_ERR_TOC},
      {"table of contents runs off the end", cut(14), LARK_RTP_ERR_TOC},
      {"reserved kind 5", with(14, 0x50), LARK_RTP_ERR_TOC},
      {"reserved kind 7", with(12, 0xF0), LARK_RTP_ERR_TOC},
      {"thirteen frames", thirteen, LARK_RTP_ERR_TOC},
      {"starts untransmitted", with(12, 0x80), LARK_RTP_ERR_EDGE},
      {"ends untransmitted", with(14, 0x00), LARK_RTP_ERR_EDGE},
      {"one payload byte short", cut(good.size() - 1), LARK_RTP_ERR_SHORT},
      {"SID where 8.0 speech is said", with(12, 0x90), LARK_RTP_ERR_LONG},
      {"one byte too many", longer({0}), LARK_RTP_ERR_LONG},
      {"11.8 where 8.0 is said", with(12, 0xB0), LARK_RTP_ERR_SHORT},
  };
  for (const auto& c : cases) {
    rtp::PacketInfo info{};
    // Marker values in info and frames show whether a rejected packet left the outputs alone; a
    // caller can then keep its earlier data after an error.
    info.sequence = 4242;
    rtp::Frame frames[LARK_RTP_MAX_FRAMES];
    for (auto& f : frames) f.len = -7;
    const int got = rtp::depacketize(c.packet, kPt, info, frames);
    EXPECT_EQ(got, c.want) << c.what << ": " << rtp::strerror(got);
    if (got < 0) {
      EXPECT_EQ(info.sequence, 4242) << c.what << ": info written on an error";
      EXPECT_EQ(frames[0].len, -7) << c.what << ": a frame returned on an error";
    }
  }
  rtp::PacketInfo info{};
  rtp::Frame frames[2];
  // Two places cannot hold the packet's three frames, and the call reports an error instead of a
  // shortened result.
  EXPECT_EQ(rtp::depacketize(good, kPt, info, frames), LARK_RTP_ERR_BUFFER_SMALL);
  // With -1 as the expected type, the packet's type 96 does not lead to a payload type error, so
  // the empty frame span decides the result.
  EXPECT_EQ(rtp::depacketize(good, -1, info, std::span(frames, 0)), LARK_RTP_ERR_BUFFER_SMALL);
}

TEST(RtpPayload, TimelineDropsDuplicatesAndReorderedPackets) {
  LarkRtpTimeline t;
  lark_rtp_timeline_init(&t);
  long lost = -1;
  long untransmitted = -1;
  // The fields are sequence, timestamp, SSRC, marker, payload type and frame count. Two frames
  // from 8000 make the timeline expect sequence 11 at 8160.
  LarkRtpPacketInfo p{10, 8000, kSsrc, 1, kPt, 2};
  ASSERT_EQ(lark_rtp_timeline_next(&t, &p, &lost, &untransmitted), 0);
  EXPECT_EQ(lost + untransmitted, 0);
  const LarkRtpTimeline before = t;
  EXPECT_EQ(lark_rtp_timeline_next(&t, &p, &lost, &untransmitted), LARK_RTP_ERR_LATE) << "duplicate";
  // This packet ends exactly where the first one began, yet its slots have already been passed, so
  // it is refused.
  LarkRtpPacketInfo old{9, 7840, kSsrc, 0, kPt, 2};
  EXPECT_EQ(lark_rtp_timeline_next(&t, &old, &lost, &untransmitted), LARK_RTP_ERR_LATE) << "reordered";
  EXPECT_EQ(t.next_sequence, before.next_sequence);
  EXPECT_EQ(t.next_timestamp, before.next_timestamp);
  // Sequences 11 and 12 are missing. The time from 8160 to 8400 is three slots, and because of the
  // sequence gap they count as lost, not as silence.
  LarkRtpPacketInfo after_loss{13, 8000 + 5 * 80, kSsrc, 0, kPt, 1};
  ASSERT_EQ(lark_rtp_timeline_next(&t, &after_loss, &lost, &untransmitted), 0);
  EXPECT_EQ(lost, 3);
  EXPECT_EQ(untransmitted, 0);
  // Its sequence and timestamp are unrelated to the old ones; with the same SSRC they would be
  // measured against the running timeline.
  LarkRtpPacketInfo new_source{500, 123, kSsrc + 1, 1, kPt, 1};
  ASSERT_EQ(lark_rtp_timeline_next(&t, &new_source, &lost, &untransmitted), 0);
  EXPECT_EQ(lost + untransmitted, 0) << "a new SSRC starts a new timeline";
}

TEST(RtpPayload, TimelineFillsAtMostTheMaximumGapAndStartsAnewBeyondIt) {
  constexpr std::uint32_t kNextTs = 8000 + 2 * 80;  // after the first packet
  constexpr std::uint32_t kSlot = LARK_RTP_TIMESTAMP_STEP;
  constexpr std::uint32_t kMax = LARK_RTP_MAX_GAP_FRAMES;
  struct Case {
    const char* what;
    std::uint16_t sequence;
    std::uint32_t timestamp;
    int want;
    long lost, untransmitted;
  };
  // Sequence 11 is the expected one, so a time gap before it is a pause; 14 means packets are
  // missing, so the gap is a loss. A resync reports no gap at all. In the late rows -1 is a filler
  // that is not compared.
  const Case cases[] = {
      {"the longest pause", 11, kNextTs + kMax * kSlot, 0, 0, kMax},
      {"the longest loss", 14, kNextTs + kMax * kSlot, 0, kMax, 0},
      {"a longer pause", 11, kNextTs + (kMax + 1) * kSlot, LARK_RTP_RESYNC, 0, 0},
      {"a longer loss", 14, kNextTs + (kMax + 1) * kSlot, LARK_RTP_RESYNC, 0, 0},
      {"half the timestamp range ahead", 11, kNextTs + 0x7FFFFFB0u, LARK_RTP_RESYNC, 0, 0},
      {"in sequence, one slot behind", 11, kNextTs - kSlot, LARK_RTP_ERR_LATE, -1, -1},
      {"in sequence, the longest gap behind", 11, kNextTs - kMax * kSlot, LARK_RTP_ERR_LATE, -1, -1},
      {"in sequence, further behind (wraps)", 11, kNextTs - (kMax + 1) * kSlot, LARK_RTP_RESYNC, 0, 0},
      {"out of sequence, far ahead", 9, kNextTs + (kMax + 1) * kSlot, LARK_RTP_ERR_LATE, -1, -1},
  };
  for (const Case& c : cases) {
    LarkRtpTimeline t;
    lark_rtp_timeline_init(&t);
    long lost = -1;
    long untransmitted = -1;
    const LarkRtpPacketInfo first{10, 8000, kSsrc, 1, kPt, 2};
    ASSERT_EQ(lark_rtp_timeline_next(&t, &first, &lost, &untransmitted), 0);
    const LarkRtpTimeline before = t;
    lost = untransmitted = -1;
    const LarkRtpPacketInfo p{c.sequence, c.timestamp, kSsrc, 0, kPt, 3};
    EXPECT_EQ(lark_rtp_timeline_next(&t, &p, &lost, &untransmitted), c.want) << c.what;
    // A late packet must leave the expected time where it was, or the next good packet would show
    // a false gap.
    if (c.want == LARK_RTP_ERR_LATE) {
      EXPECT_EQ(t.next_timestamp, before.next_timestamp) << c.what << ": the timeline moved";
      continue;
    }
    EXPECT_EQ(lost, c.lost) << c.what;
    EXPECT_EQ(untransmitted, c.untransmitted) << c.what;
    // The next packet follows on from this one, wherever it was placed.
    const LarkRtpPacketInfo next{static_cast<std::uint16_t>(c.sequence + 1), c.timestamp + 3 * kSlot, kSsrc, 0,
                                 kPt, 1};
    // The previous packet held three frames, so this one starts three slots after it. A zero gap
    // shows that a resync also moved the timeline to the new position.
    EXPECT_EQ(lark_rtp_timeline_next(&t, &next, &lost, &untransmitted), 0) << c.what;
    EXPECT_EQ(lost + untransmitted, 0) << c.what;
  }
}

TEST(RtpPayload, PacketizerRefusesBadArgumentsAndKeepsItsState) {
  int error = 0;
  // 128 needs eight bits and would run into the marker, so the type is refused.
  EXPECT_EQ(lark_rtp_packetizer_create(128, 1, 0, 0, 1, &error), nullptr);
  EXPECT_EQ(error, LARK_RTP_ERR_BAD_ARG);
  EXPECT_EQ(lark_rtp_packetizer_create(96, 1, 0, 0, 0, &error), nullptr);
  EXPECT_EQ(lark_rtp_packetizer_create(96, 1, 0, 0, LARK_RTP_MAX_FRAMES + 1, &error), nullptr);
  LarkRtpPacketizer* p = lark_rtp_packetizer_create(96, 1, 0, 0, 2, &error);
  ASSERT_NE(p, nullptr);
  // Keeps the compile-time bound at least as large as the size reported at run time.
  EXPECT_LE(lark_rtp_packetizer_get_size(), static_cast<std::size_t>(LARK_RTP_PACKETIZER_MAX_BYTES));
  std::uint8_t payload[15] = {};
  std::uint8_t packet[LARK_RTP_MAX_PACKET_BYTES];
  // Eleven bytes match no frame size, and a null payload with a length of 2 has no bytes to read.
  EXPECT_EQ(lark_rtp_packetize(p, payload, 11, packet, sizeof packet), LARK_RTP_ERR_BAD_ARG);
  EXPECT_EQ(lark_rtp_packetize(p, nullptr, 2, packet, sizeof packet), LARK_RTP_ERR_BAD_ARG);
  // The result 0 also shows that the two refused calls took no slot: with one slot already used,
  // this frame would have completed the packet.
  ASSERT_EQ(lark_rtp_packetize(p, payload, 15, packet, sizeof packet), 0);
  // Too small a buffer for the packet: the frame is not taken, a retry works.
  EXPECT_EQ(lark_rtp_packetize(p, payload, 15, packet, 20), LARK_RTP_ERR_BUFFER_SMALL);
  EXPECT_EQ(lark_rtp_packetize(p, payload, 15, packet, sizeof packet), LARK_RTP_HEADER_BYTES + 2 + 30);
  // The packet has just gone out, so nothing is pending and the flush writes none.
  EXPECT_EQ(lark_rtp_flush(p, packet, sizeof packet), 0);
  lark_rtp_packetizer_destroy(p);
}

}  // namespace
}  // namespace lark
