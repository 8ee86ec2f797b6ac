// Fuzz entry points of the two containers: the .lark file reader and the RTP
// depacketizer with its receive timeline, each checked against what their
// headers promise. Compiled into the fuzz targets and the replay test beside
// fuzz_targets.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/payload.h"
#include "fuzz_targets.h"
#include "lark/file_format.h"
#include "lark/rtp_payload.h"

namespace lark::fuzz {
namespace {

// The four whole-byte payload sizes: records of 0, 16, 80 and 118 bits round up to 0, 2, 10 and 15
// bytes.
bool valid_len(int len) { return len == 0 || len == 2 || len == 10 || len == 15; }

// Byte 0 of a file-reader input: bit 0 puts a valid header in front of the
// rest, bits 1-2 choose the streaming window (READ_AHEAD, READ_AHEAD + 1, 64,
// everything at once).
std::size_t window_of(std::uint8_t options, std::size_t size) {
  // Options 0x05 give (5 >> 1) & 3 = 2, a 64-byte window. With the default the window is the whole
  // file, so the first read is already final.
  switch ((options >> 1) & 3u) {
    case 0: return LARK_FILE_READ_AHEAD;
    case 1: return LARK_FILE_READ_AHEAD + 1;
    case 2: return 64;
    default: return size;
  }
}

// Outcome of one pass. A negative header or end is a legitimate refusal of the input and is kept
// for comparison between passes; only a non-empty failure means a broken promise.
struct FileRead {
  int header = 0;
  int end = 0;
  std::vector<LarkFileFrame> frames;
  std::string failure;
};

// Checks one record of n bytes. The caller must already have bounded n by the data left and by
// LARK_FILE_MAX_RECORD_BYTES, since n bytes are compared here.
std::string check_frame(const LarkFileFrame& f, const std::uint8_t* record, int n) {
  if (f.lost != 0 && f.len != 0) return "lost frame with a payload";
  if (f.damaged != 0 && f.lost == 0) return "damaged frame not lost";
  if (!valid_len(f.len)) return "payload length " + std::to_string(f.len);
  // A clean record is one byte plus its payload, so 10 payload bytes need n = 11. For a damaged
  // record the expression reduces to n, because its length says nothing about a payload.
  if (n != 1 + (f.damaged != 0 ? n - 1 : f.len)) return "record length disagrees with the payload";
  if (f.damaged != 0) return {};
  // A clean record is exactly what the writer makes of its frame.
  std::uint8_t again[LARK_FILE_MAX_RECORD_BYTES];
  const int w = lark_file_write_frame(f.lost != 0 ? nullptr : f.payload, f.len, again, sizeof again);
  if (w != n || std::memcmp(again, record, static_cast<std::size_t>(n)) != 0) return "clean record not rewritten alike";
  return {};
}

// Reads the header, then record after record, showing the reader at most window bytes until the
// rest fits. A refused header returns without a failure, as arbitrary bytes may well be no file.
FileRead read_all(const std::uint8_t* data, std::size_t size, std::size_t window) {
  FileRead r;
  LarkFileInfo info{};
  r.header = lark_file_read_header(data, size, &info);
  if (r.header < 0) return r;
  // The bound against size must come before the loop, where size - pos is unsigned and would wrap.
  if (r.header != info.header_bytes || static_cast<std::size_t>(r.header) > size) {
    r.failure = "header length not where the first record starts";
    return r;
  }
  std::size_t pos = static_cast<std::size_t>(r.header);
  while (r.frames.size() <= size) {
    const std::size_t left = size - pos;
    // With a window of 64 and 100 bytes left the reader sees 64 bytes and final = 0; once 64 or
    // fewer are left it sees them all and is told that nothing follows.
    const bool final = left <= window;
    LarkFileFrame f{};
    const int n = lark_file_read_frame(data + pos, final ? left : window, final ? 1 : 0, &f);
    if (n <= 0) {
      r.end = n;
      // Truncated and corrupt data are properties of the input. Any other error code is the
      // reader's fault, and 0 is accepted only when every byte has been consumed.
      if (n != 0 && n != LARK_FILE_ERR_TRUNCATED && n != LARK_FILE_ERR_CORRUPT) {
        r.failure = std::string("reading stopped with ") + lark_file_strerror(n);
      } else if (n == 0 && pos != size) {
        r.failure = "end reported before the end";
      }
      return r;
    }
    // Must precede check_frame, which reads n bytes from pos.
    if (static_cast<std::size_t>(n) > left || n > LARK_FILE_MAX_RECORD_BYTES) {
      r.failure = "record runs past the data";
      return r;
    }
    r.failure = check_frame(f, data + pos, n);
    if (!r.failure.empty()) return r;
    r.frames.push_back(f);
    pos += static_cast<std::size_t>(n);
  }
  r.failure = "more frames than bytes";
  return r;
}

bool same_frames(const std::vector<LarkFileFrame>& a, const std::vector<LarkFileFrame>& b) {
  // The four-iterator form also compares the lengths of the lists. Payloads are compared over len
  // bytes only; check_frame has already limited len to a valid size.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LarkFileFrame& x, const LarkFileFrame& y) {
    return x.lost == y.lost && x.damaged == y.damaged && x.len == y.len &&
           std::memcmp(x.payload, y.payload, static_cast<std::size_t>(x.len)) == 0;
  });
}

// Byte 0 of a depacketizer input: bit 0 puts a valid RTP header (payload type
// 96) in front of each packet. Then packets, each a length byte and that many
// bytes.
constexpr std::uint8_t kRtpHeader[LARK_RTP_HEADER_BYTES] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};

// Checks an accepted packet in two stages: the frames against the reported header fields and size,
// then, for a plain packet, a rebuild through the packetizer that must match byte for byte.
std::string check_packet(const std::uint8_t* packet, std::size_t size, const LarkRtpPacketInfo& info,
                         const LarkRtpFrame* frames, int n) {
  if (n < 1 || n > LARK_RTP_MAX_FRAMES || info.frames != n) return "frame count " + std::to_string(n);
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    const LarkRtpFrame& f = frames[i];
    if (!valid_len(f.len) || (f.lost != 0 && f.len != 0)) return "bad frame " + std::to_string(i);
    // Frames are 80 samples apart in 32-bit arithmetic that may wrap: 0xFFFFFFE0 is followed by
    // 0x30.
    if (f.timestamp != info.timestamp + 80u * static_cast<std::uint32_t>(i)) return "frame timestamp";
    // One table byte per frame plus its payload: lengths 10, 0 and 2 make 15 bytes, 27 with the
    // RTP header.
    bytes += 1 + static_cast<std::size_t>(f.len);
  }
  if (frames[0].len == 0 && frames[0].lost == 0) return "accepted a packet starting untransmitted";
  if (bytes + LARK_RTP_HEADER_BYTES > size) return "frames larger than the packet";
  // A plain packet (no CSRC, extension or padding) is what the packetizer would
  // send for its frames, but for the marker and the table of contents' reserved bits.
  if ((packet[0] & 0x3Fu) != 0 || info.payload_type != 96) return {};
  if (bytes + LARK_RTP_HEADER_BYTES != size) return "plain packet longer than its frames";
  // Seeded with the packet's own fields and n frames per packet, so that the last frame completes
  // it. A non-zero result ends the loop below early and is then compared with the size.
  rtp::Packetizer p(96, info.ssrc, info.sequence, info.timestamp, n);
  std::uint8_t out[LARK_RTP_MAX_PACKET_BYTES];
  int w = 0;
  for (int i = 0; i < n && w == 0; ++i) {
    const LarkRtpFrame& f = frames[i];
    w = f.lost != 0 ? p.packetize_lost(out) : p.packetize(std::span<const std::uint8_t>(f.payload, static_cast<std::size_t>(f.len)), out);
  }
  if (w != static_cast<int>(size)) return "packetizer made " + std::to_string(w) + " bytes of a " + std::to_string(size) + "-byte packet";
  // Takes over only the marker, the top bit: 0x60 rebuilt against a received 0xE0 becomes 0xE0.
  out[1] = static_cast<std::uint8_t>((out[1] & 0x7Fu) | (packet[1] & 0x80u));
  for (int i = 0; i < n; ++i) out[LARK_RTP_HEADER_BYTES + i] |= packet[LARK_RTP_HEADER_BYTES + i] & 0x0Fu;
  if (std::memcmp(out, packet, size) != 0) return "packetizer made other bytes";
  return {};
}

}  // namespace

// Returns an empty string when all promises hold, which includes input that both passes refuse in
// the same way.
std::string run_file_reader(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  size = std::min(size, kMaxInputBytes);
  std::vector<std::uint8_t> file;
  if ((data[0] & 1u) != 0) {
    file.resize(LARK_FILE_HEADER_BYTES);
    // Bit 7 of the options byte is the header writer's first argument, 0 or 1.
    if (lark_file_write_header(data[0] >> 7, file.data(), file.size()) != LARK_FILE_HEADER_BYTES) return "header";
  }
  file.insert(file.end(), data + 1, data + size);
  const FileRead streamed = read_all(file.data(), file.size(), window_of(data[0], file.size()));
  if (!streamed.failure.empty()) return streamed.failure;
  // Any window reads alike: the look-ahead suffices.
  const FileRead whole = read_all(file.data(), file.size(), file.size());
  if (!whole.failure.empty()) return whole.failure;
  // Counts one pass only, so the second reading does not inflate the frame total.
  count_frames(whole.frames.size());
  // Comparing end as well makes both passes stop for the same reason, not just after the same
  // frames.
  if (whole.header != streamed.header || whole.end != streamed.end || !same_frames(whole.frames, streamed.frames)) {
    return "a streaming reader and a whole-file reader disagree";
  }
  return {};
}

// All packets of an input share one timeline, so its state depends on their order; refused packets
// never reach it.
std::string run_rtp_depacketizer(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  size = std::min(size, kMaxInputBytes);
  const bool prefix = (data[0] & 1u) != 0;
  LarkRtpTimeline timeline;
  lark_rtp_timeline_init(&timeline);
  std::size_t pos = 1;
  while (pos < size) {
    // A length byte that promises more than is left takes the rest. A length of 0 gives an empty
    // packet, or a bare header with the prefix.
    const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
    std::vector<std::uint8_t> packet;
    if (prefix) packet.assign(kRtpHeader, kRtpHeader + sizeof kRtpHeader);
    packet.insert(packet.end(), data + pos + 1, data + pos + 1 + len);
    pos += 1 + len;
    // Moves six bytes into header offsets 2 to 7 and removes them from the body, so the input
    // controls the timeline. A 20-byte body makes a 32-byte packet that shrinks to 26; shorter
    // packets keep the fixed fields.
    if (prefix && packet.size() >= 2 * LARK_RTP_HEADER_BYTES) {
      // Sequence number and timestamp from the bytes after the fixed header.
      std::copy_n(packet.begin() + LARK_RTP_HEADER_BYTES, 6, packet.begin() + 2);
      packet.erase(packet.begin() + LARK_RTP_HEADER_BYTES, packet.begin() + LARK_RTP_HEADER_BYTES + 6);
    }
    LarkRtpPacketInfo info{};
    std::array<LarkRtpFrame, LARK_RTP_MAX_FRAMES> frames{};
    const int n = lark_rtp_depacketize(packet.data(), packet.size(), -1, &info, frames.data(), LARK_RTP_MAX_FRAMES);
    if (n < 0) {
      // These codes cannot be blamed on the packet's bytes, as the call passes real buffers with
      // room for the maximum frame count. Other errors just skip the packet.
      if (n == LARK_RTP_ERR_BAD_ARG || n == LARK_RTP_ERR_BUFFER_SMALL || n == LARK_RTP_ERR_LATE) {
        return std::string("a well-formed call gave ") + lark_rtp_strerror(n);
      }
      continue;
    }
    if (std::string f = check_packet(packet.data(), packet.size(), info, frames.data(), n); !f.empty()) return f;
    count_frames(static_cast<std::uint64_t>(n));
    const LarkRtpTimeline before = timeline;
    // Starting at -1 exposes a successful call that leaves either count unset.
    long lost = -1;
    long untransmitted = -1;
    const int t = lark_rtp_timeline_next(&timeline, &info, &lost, &untransmitted);
    if (t == LARK_RTP_ERR_LATE) {
      // A gap is either lost or untransmitted, never both, and stays within the maximum; a resync
      // reports no gap at all.
      if (std::memcmp(&before, &timeline, sizeof before) != 0) return "a late packet moved the timeline";
    } else if ((t != 0 && t != LARK_RTP_RESYNC) || lost < 0 || untransmitted < 0 || (lost > 0 && untransmitted > 0) ||
               lost + untransmitted > LARK_RTP_MAX_GAP_FRAMES || (t == LARK_RTP_RESYNC && lost + untransmitted > 0)) {
      return "timeline gap";
    }
  }
  return {};
}

namespace {

// The payloads of back-to-back serial records; they stop at the first record
// that is not well formed.
std::vector<std::vector<std::uint8_t>> payloads_of(const std::vector<std::int16_t>& records) {
  // A record of size 0 still adds an empty payload, which keeps later frames at their place in
  // time.
  std::vector<std::vector<std::uint8_t>> out;
  RecordReader reader(records);
  for (auto words = reader.next(); !words.empty(); words = reader.next()) {
    SerialFrame record;
    std::copy(words.begin(), words.end(), record.words.begin());
    std::uint8_t payload[kMaxPayloadBytes];
    const int written = pack_payload_bits(record, payload);
    out.emplace_back(payload, payload + written);
  }
  return out;
}

}  // namespace

// A loss_period of 4 replaces frames 3, 7, 11 and so on, counted from 0, by lost records; 0 or
// less loses none.
std::vector<std::uint8_t> file_input_from_records(const std::vector<std::int16_t>& records, int loss_period) {
  std::vector<std::uint8_t> out{1};  // a valid header in front
  int frame = 0;
  for (const auto& payload : payloads_of(records)) {
    std::uint8_t rec[LARK_FILE_MAX_RECORD_BYTES];
    const bool lost = loss_period > 0 && frame++ % loss_period == loss_period - 1;
    const int n = lost ? file::write_lost_frame(rec) : file::write_frame(payload, rec);
    if (n <= 0) break;
    out.insert(out.end(), rec, rec + n);
  }
  return out;
}

// The start values lie just below their wrap, so short seeds cross it: the seventh packet has
// sequence number 0 and the eighth frame timestamp 0x30.
std::vector<std::uint8_t> rtp_input_from_records(const std::vector<std::int16_t>& records, int frames_per_packet) {
  std::vector<std::uint8_t> out{0};  // whole packets
  rtp::Packetizer p(96, 0x12345678, 65530, 0xFFFFFE00u, frames_per_packet);
  std::uint8_t packet[LARK_RTP_MAX_PACKET_BYTES];
  auto keep = [&](int n) {
    // A result of 0 means the packet is still filling. Packets above 255 bytes are left out
    // because their length must fit the one-byte prefix.
    if (n <= 0 || n > 255) return;
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), packet, packet + n);
  };
  for (const auto& payload : payloads_of(records)) keep(p.packetize(payload, packet));
  // Sends the frames of a last, partly filled packet, which would otherwise be dropped.
  keep(p.flush(packet));
  return out;
}

}  // namespace lark::fuzz
