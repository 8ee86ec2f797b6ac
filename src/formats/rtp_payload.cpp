// Lark frames in RTP packets (docs/rtp-payload.md).
#include "lark/rtp_payload.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/frame_kind.h"

namespace lark::formats {
namespace {

constexpr unsigned kRtpVersion = 2;
// The other bits of an entry are the kind in bits 6-4 and four low bits, which are written as zero
// and ignored on reading.
constexpr unsigned kFollows = 0x80;  // table of contents: another entry follows

// One frame held by the packetizer.
struct HeldFrame {
  // The kind also gives the payload length; bytes beyond payload_bytes(kind) have no meaning.
  Kind kind;
  std::uint8_t payload[kMaxPayloadBytes];
};

}  // namespace
}  // namespace lark::formats

using namespace lark::formats;

// The packetizer's state. Invariants: 0 <= held <= frames_per_packet; held > 0
// implies frames[0] is not untransmitted, and span_timestamp is the timestamp of
// frames[0]; next_timestamp is the timestamp of the next frame given.
struct LarkRtpPacketizer {
  int payload_type;
  int frames_per_packet;
  std::uint32_t ssrc;
  std::uint16_t sequence;       // of the next packet
  // Advances for every frame slot accepted, sent or not, so silence shows up in the timestamps of
  // later packets.
  std::uint32_t next_timestamp; // of the next frame to come
  std::uint32_t span_timestamp; // of frames[0]
  bool gap;                     // frame slots were skipped since the last packet (or none sent yet)
  int held;
  HeldFrame frames[LARK_RTP_MAX_FRAMES];
};
// Lets a caller supply its own storage of LARK_RTP_PACKETIZER_MAX_BYTES. Raising
// LARK_RTP_MAX_FRAMES or adding fields can break this bound.
static_assert(sizeof(LarkRtpPacketizer) <= LARK_RTP_PACKETIZER_MAX_BYTES);
// malloc guarantees this alignment, which lark_rtp_packetizer_create relies on.
static_assert(alignof(LarkRtpPacketizer) <= alignof(std::max_align_t));

namespace lark::formats {
namespace {

void put_be16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
  p[1] = static_cast<std::uint8_t>(v & 0xFFu);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v & 0xFFFFu);
}
unsigned be16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2); }

// Entries sent of the held frames: trailing untransmitted ones are not.
int entries_to_send(const LarkRtpPacketizer& p) {
  // Speech followed by two untransmitted frames gives 1. With frames held the result is at least
  // 1, because frames[0] is not untransmitted; untransmitted frames between others keep their
  // entry.
  int n = p.held;
  while (n > 0 && p.frames[n - 1].kind == Kind::kUntransmitted) --n;
  return n;
}

// Each entry costs one table byte plus its payload: a 10-byte speech frame and a 2-byte SID add 14
// bytes to the header.
std::size_t packet_length(const LarkRtpPacketizer& p, int entries) {
  std::size_t n = LARK_RTP_HEADER_BYTES;
  for (int i = 0; i < entries; ++i) n += 1 + static_cast<std::size_t>(payload_bytes(p.frames[i].kind));
  return n;
}

// Writes the packet of the held frames and starts a new span.
int emit(LarkRtpPacketizer& p, std::uint8_t* packet, std::size_t capacity) {
  // The capacity test comes before any write to the packet or the state, so a failed call can be
  // repeated with a larger buffer and keeps its sequence number.
  const int entries = entries_to_send(p);
  const std::size_t length = packet_length(p, entries);
  if (capacity < length) return LARK_RTP_ERR_BUFFER_SMALL;
  packet[0] = static_cast<std::uint8_t>(kRtpVersion << 6);
  // The top bit is the RTP marker, set on the first packet after skipped slots. The payload type
  // fits the lower seven bits because init limits it to 127.
  packet[1] = static_cast<std::uint8_t>((p.gap ? 0x80 : 0) | p.payload_type);
  put_be16(packet + 2, p.sequence);
  put_be32(packet + 4, p.span_timestamp);
  put_be32(packet + 8, p.ssrc);
  std::uint8_t* toc = packet + LARK_RTP_HEADER_BYTES;
  // All table entries come first and the payloads follow in the same order, so the first payload
  // starts right after the last entry.
  std::uint8_t* data = toc + entries;
  for (int i = 0; i < entries; ++i) {
    const HeldFrame& f = p.frames[i];
    // A 10-byte speech frame with another entry after it gives 0xA0; a SID in last place gives
    // 0x10.
    toc[i] = static_cast<std::uint8_t>((i + 1 < entries ? kFollows : 0) | static_cast<unsigned>(f.kind) << 4);
    const auto n = static_cast<std::size_t>(payload_bytes(f.kind));
    std::memcpy(data, f.payload, n);
    data += n;
  }
  p.sequence = static_cast<std::uint16_t>(p.sequence + 1);
  // Untransmitted frames left off the end are a gap before the next packet.
  p.gap = entries < p.held;
  // next_timestamp stays as it is, and the next frame taken sets span_timestamp from it.
  p.held = 0;
  return static_cast<int>(length);
}

bool valid_payload_type(int pt) { return pt >= 0 && pt <= 127; }

// The payload of a packet once its RTP header is taken off.
struct Span {
  const std::uint8_t* data;
  std::size_t size;
};

// Fills info and points payload at the bytes between the header and the padding. A negative
// payload_type accepts any type. info may be partly filled on an error, so the caller passes a
// local one.
int parse_header(const std::uint8_t* packet, std::size_t size, int payload_type, LarkRtpPacketInfo& info,
                 Span& payload) {
  if (packet == nullptr || size < LARK_RTP_HEADER_BYTES || (packet[0] >> 6) != kRtpVersion) return LARK_RTP_ERR_HEADER;
  const bool padding = (packet[0] & 0x20u) != 0;
  const bool extension = (packet[0] & 0x10u) != 0;
  const std::size_t csrcs = packet[0] & 0x0Fu;
  info.marker = (packet[1] & 0x80u) != 0 ? 1 : 0;
  info.payload_type = packet[1] & 0x7F;
  info.sequence = static_cast<std::uint16_t>(be16(packet + 2));
  info.timestamp = be32(packet + 4);
  info.ssrc = be32(packet + 8);
  if (payload_type >= 0 && info.payload_type != payload_type) return LARK_RTP_ERR_PAYLOAD_TYPE;
  // Each contributing source takes 4 bytes after the fixed header.
  std::size_t start = LARK_RTP_HEADER_BYTES + 4 * csrcs;
  if (extension) {
    if (size < start + 4) return LARK_RTP_ERR_HEADER;
    // The extension's second 16-bit field counts 32-bit words beyond its own 4-byte header. With
    // two sources and a count of 1, the payload starts at 12 + 8 + 4 + 4 = 28. The count comes
    // from the packet, so start is compared with size again below.
    start += 4 + 4 * static_cast<std::size_t>(be16(packet + start + 2));
  }
  if (size < start) return LARK_RTP_ERR_HEADER;
  std::size_t end = size;
  if (padding) {
    // The last byte of the packet counts the padding bytes including itself, so 0 is invalid.
    // Padding that fills all the space after the header passes here, and parse_toc then rejects
    // the empty payload.
    const std::size_t pad = packet[size - 1];
    if (pad == 0 || pad > size - start) return LARK_RTP_ERR_PADDING;
    end -= pad;
  }
  payload = {packet + start, end - start};
  return 0;
}

// Checks the table of contents and the payload length; returns the frame count.
int parse_toc(const Span& payload, Kind* kinds) {
  int entries = 0;
  std::size_t need = 0;
  for (;;) {
    // Runs before each read: it catches an empty payload, a last byte that still promises another
    // entry, and a table with more entries than kinds can hold.
    if (static_cast<std::size_t>(entries) >= payload.size || entries == LARK_RTP_MAX_FRAMES) {
      return LARK_RTP_ERR_TOC;
    }
    const std::uint8_t toc = payload.data[entries];
    const std::optional<Kind> kind = kind_of_code((toc >> 4) & 7u);
    if (!kind) return LARK_RTP_ERR_TOC;
    kinds[entries++] = *kind;
    // Sums table bytes and payload bytes together, for comparison with the whole payload size once
    // the table ends.
    need += 1 + static_cast<std::size_t>(payload_bytes(*kind));
    if ((toc & kFollows) == 0) break;
  }
  // At least one entry has been read here. The packetizer leaves such frames out at both ends, so
  // the receiver learns of them from timestamps alone.
  if (kinds[0] == Kind::kUntransmitted || kinds[entries - 1] == Kind::kUntransmitted) return LARK_RTP_ERR_EDGE;
  if (payload.size < need) return LARK_RTP_ERR_SHORT;
  if (payload.size > need) return LARK_RTP_ERR_LONG;
  return entries;
}

}  // namespace
}  // namespace lark::formats

extern "C" {

size_t lark_rtp_packetizer_get_size(void) { return sizeof(LarkRtpPacketizer); }

// Also restarts an object already in use, dropping any frames it holds.
int lark_rtp_packetizer_init(LarkRtpPacketizer* p, int payload_type, uint32_t ssrc, uint16_t first_sequence,
                             uint32_t first_timestamp, int frames_per_packet) {
  if (p == nullptr || !valid_payload_type(payload_type) || frames_per_packet < 1 ||
      frames_per_packet > LARK_RTP_MAX_FRAMES) {
    return LARK_RTP_ERR_BAD_ARG;
  }
  // Sets held to 0, which makes the first frame start a span.
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  p->payload_type = payload_type;
  p->frames_per_packet = frames_per_packet;
  p->ssrc = ssrc;
  p->sequence = first_sequence;
  p->next_timestamp = first_timestamp;
  p->span_timestamp = first_timestamp;
  p->gap = true;  // the first packet starts a talkspurt
  return 0;
}

LarkRtpPacketizer* lark_rtp_packetizer_create(int payload_type, uint32_t ssrc, uint16_t first_sequence,
                                              uint32_t first_timestamp, int frames_per_packet, int* error) {
  auto* p = static_cast<LarkRtpPacketizer*>(std::malloc(sizeof(LarkRtpPacketizer)));
  int e = p == nullptr ? LARK_RTP_ERR_BAD_ARG
                       : lark_rtp_packetizer_init(p, payload_type, ssrc, first_sequence, first_timestamp,
                                                  frames_per_packet);
  // Covers both a failed allocation and a refused argument; free accepts a null pointer.
  if (e != 0) {
    std::free(p);
    p = nullptr;
  }
  if (error != nullptr) *error = e;
  return p;
}

void lark_rtp_packetizer_destroy(LarkRtpPacketizer* p) { std::free(p); }

// Returns 0 when the frame is held or skipped, the packet length when the span is full, or an
// error that leaves the state as it was. packet must be non-null even on calls that produce
// nothing.
int lark_rtp_packetize(LarkRtpPacketizer* p, const uint8_t* payload, int len, uint8_t* packet, size_t capacity) {
  const std::optional<Kind> kind = kind_of_payload(payload, len);
  if (p == nullptr || packet == nullptr || !kind) return LARK_RTP_ERR_BAD_ARG;
  if (p->held == 0 && *kind == Kind::kUntransmitted) {
    // Outside any packet: nothing is sent for this slot.
    p->next_timestamp += LARK_RTP_TIMESTAMP_STEP;
    p->gap = true;
    return 0;
  }
  // A full span needs room for the packet before the frame is taken.
  const bool completes = p->held + 1 == p->frames_per_packet;
  // Works on a copy that is stored only on success. If the buffer is too small, the frame is not
  // taken and the caller can pass it again.
  LarkRtpPacketizer next = *p;
  if (next.held == 0) next.span_timestamp = next.next_timestamp;
  HeldFrame& f = next.frames[next.held++];
  f.kind = *kind;
  if (len > 0) std::memcpy(f.payload, payload, static_cast<std::size_t>(len));
  next.next_timestamp += LARK_RTP_TIMESTAMP_STEP;
  int result = 0;
  if (completes) {
    result = emit(next, packet, capacity);
    if (result < 0) return result;
  }
  *p = next;
  return result;
}

// Sends a partly filled span, for example at the end of a stream; returns 0 when nothing is held.
int lark_rtp_flush(LarkRtpPacketizer* p, uint8_t* packet, size_t capacity) {
  if (p == nullptr || packet == nullptr) return LARK_RTP_ERR_BAD_ARG;
  if (p->held == 0) return 0;
  // Can act on the state directly, since emit changes nothing when it fails and no new frame is
  // involved.
  return emit(*p, packet, capacity);
}

int lark_rtp_depacketize(const uint8_t* packet, size_t size, int payload_type, LarkRtpPacketInfo* info,
                         LarkRtpFrame* frames, int max_frames) {
  if ((packet == nullptr && size > 0) || info == nullptr || frames == nullptr || max_frames < 0 || payload_type < -1 ||
      payload_type > 127) {
    return LARK_RTP_ERR_BAD_ARG;
  }
  // Results are gathered locally and info and frames are written only after every check has
  // passed.
  LarkRtpPacketInfo parsed{};
  Span payload{};
  if (const int e = parse_header(packet, size, payload_type, parsed, payload); e < 0) return e;
  Kind kinds[LARK_RTP_MAX_FRAMES];
  const int entries = parse_toc(payload, kinds);
  if (entries < 0) return entries;
  if (entries > max_frames) return LARK_RTP_ERR_BUFFER_SMALL;
  parsed.frames = entries;
  // parse_toc has matched the payload size to the sum of the entries, so the copies below end
  // exactly at its last byte.
  const std::uint8_t* data = payload.data + entries;
  for (int i = 0; i < entries; ++i) {
    LarkRtpFrame f{};
    // The packet carries the timestamp of its first frame; later ones follow by one step each,
    // wrapping modulo 2^32.
    f.timestamp = parsed.timestamp + static_cast<std::uint32_t>(i) * LARK_RTP_TIMESTAMP_STEP;
    f.lost = kinds[i] == Kind::kLost ? 1 : 0;
    f.len = payload_bytes(kinds[i]);
    std::memcpy(f.payload, data, static_cast<std::size_t>(f.len));
    data += f.len;
    frames[i] = f;
  }
  *info = parsed;
  return entries;
}

void lark_rtp_timeline_init(LarkRtpTimeline* t) {
  if (t != nullptr) *t = LarkRtpTimeline{};
}

// Call it for packets in order of arrival. It reports the frame slots between the previous packet
// and this one, as either lost or untransmitted. A late packet leaves the timeline and both
// outputs unchanged.
int lark_rtp_timeline_next(LarkRtpTimeline* t, const LarkRtpPacketInfo* info, long* lost, long* untransmitted) {
  if (t == nullptr || info == nullptr || lost == nullptr || untransmitted == nullptr || info->frames < 1) {
    return LARK_RTP_ERR_BAD_ARG;
  }
  long missing = 0;
  bool packets_missing = false;
  bool resync = false;
  // The first packet, or one from a new source, has nothing to be compared with: it reports no gap
  // and sets the expectations below.
  if (t->started != 0 && t->ssrc == info->ssrc) {
    // Differences modulo 2^16 and 2^32; the upper half of either range is behind.
    const auto seq_ahead = static_cast<std::uint16_t>(info->sequence - t->next_sequence);
    // The subtraction wraps: sequence 2 when 65534 was expected is 4 ahead, while a repeat of the
    // previous packet gives 0xFFFF and counts as late.
    const std::uint32_t ts_ahead = info->timestamp - t->next_timestamp;
    constexpr std::uint32_t kMaxGap = std::uint32_t{LARK_RTP_MAX_GAP_FRAMES} * LARK_RTP_TIMESTAMP_STEP;
    if (seq_ahead >= 0x8000u) return LARK_RTP_ERR_LATE;
    if (ts_ahead >= 0x80000000u) {
      // Negating the unsigned difference gives the distance behind. Up to the largest gap it is
      // taken as a late packet, beyond that as a new clock.
      if (0u - ts_ahead <= kMaxGap) return LARK_RTP_ERR_LATE;
      resync = true;  // far behind, yet in sequence: the sender's clock restarted
    } else if (ts_ahead / LARK_RTP_TIMESTAMP_STEP > LARK_RTP_MAX_GAP_FRAMES) {
      resync = true;
    } else {
      missing = static_cast<long>(ts_ahead / LARK_RTP_TIMESTAMP_STEP);
      // With no packet missing, the sender skipped the slots itself. Three slots ahead with the
      // expected sequence number gives 3 untransmitted; with a later number all 3 count as lost,
      // because the two causes cannot be told apart.
      packets_missing = seq_ahead != 0;
    }
  }
  *lost = packets_missing ? missing : 0;
  *untransmitted = packets_missing ? 0 : missing;
  // Also reached on a resync, where both counts are 0 and the expectations restart from this
  // packet.
  t->started = 1;
  t->ssrc = info->ssrc;
  t->next_sequence = static_cast<std::uint16_t>(info->sequence + 1);
  t->next_timestamp = info->timestamp + static_cast<std::uint32_t>(info->frames) * LARK_RTP_TIMESTAMP_STEP;
  return resync ? LARK_RTP_RESYNC : 0;
}

// Takes LARK_RTP_RESYNC as well as the errors, and returns string literals that the caller must
// not free.
const char* lark_rtp_strerror(int error) {
  switch (error) {
    case 0: return "ok";
    case LARK_RTP_ERR_BAD_ARG: return "invalid argument";
    case LARK_RTP_ERR_BUFFER_SMALL: return "buffer too small";
    case LARK_RTP_ERR_HEADER: return "not an RTP version 2 packet, or shorter than its header";
    case LARK_RTP_ERR_PAYLOAD_TYPE: return "unexpected RTP payload type";
    case LARK_RTP_ERR_PADDING: return "RTP padding longer than the packet";
    case LARK_RTP_ERR_TOC: return "bad table of contents";
    case LARK_RTP_ERR_EDGE: return "packet starts or ends with an untransmitted frame";
    case LARK_RTP_ERR_SHORT: return "packet shorter than its table of contents";
    case LARK_RTP_ERR_LONG: return "packet longer than its table of contents";
    case LARK_RTP_ERR_LATE: return "duplicate or reordered packet";
    case LARK_RTP_RESYNC: return "timestamp jump: the timeline starts anew";
    default: return "unknown error";
  }
}

}  // extern "C"
