/* Lark speech codec: carrying frames in RTP packets (docs/rtp-payload.md).
 *
 * A packet's payload is a table of contents, one byte per frame (a "follows"
 * bit and the frame's kind), then the frames' payloads in the same order. One
 * packet holds 1 to LARK_RTP_MAX_FRAMES consecutive 10 ms frames, which may mix
 * rates and end with a silence descriptor; untransmitted frames at a packet's
 * edges are not sent (the timestamp jumps and the marker bit flags the first
 * packet after such a gap).
 *
 * The packetizer keeps per-stream state in caller-owned memory (get_size/init)
 * or in memory from create; the depacketizer keeps none. The receive timeline
 * (a plain struct) turns the packets' sequence numbers and timestamps into the
 * frames missing before each packet. Nothing allocates except
 * lark_rtp_packetizer_create, nothing prints. Functions return a count (>= 0)
 * or a negative LARK_RTP_ERR_ code; on an error nothing is written to the
 * caller's outputs and no state changes.
 *
 * Plain C99; the C++ forms at the end are thin inline wrappers. */
#ifndef LARK_RTP_PAYLOAD_H
#define LARK_RTP_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#include "lark/lark.h" /* LARK_EXPORT, LARK_MAX_FRAME_BYTES */

#ifdef __cplusplus
extern "C" {
#endif

#define LARK_RTP_CLOCK_RATE 8000
#define LARK_RTP_TIMESTAMP_STEP 80   /* timestamp units per frame */
#define LARK_RTP_HEADER_BYTES 12     /* the fixed RTP header the packetizer writes */
#define LARK_RTP_MAX_FRAMES 12       /* frames per packet (120 ms) a receiver accepts */
#define LARK_RTP_MAX_PAYLOAD_BYTES LARK_MAX_FRAME_BYTES
/* The longest packet the packetizer writes. */
#define LARK_RTP_MAX_PACKET_BYTES \
  (LARK_RTP_HEADER_BYTES + LARK_RTP_MAX_FRAMES * (1 + LARK_RTP_MAX_PAYLOAD_BYTES))
/* An upper bound of lark_rtp_packetizer_get_size(), for static buffers. */
#define LARK_RTP_PACKETIZER_MAX_BYTES 256

/* Errors. */
#define LARK_RTP_ERR_BAD_ARG (-121)      /* a NULL pointer or a value outside its domain */
#define LARK_RTP_ERR_BUFFER_SMALL (-122) /* the output buffer cannot hold the result */
#define LARK_RTP_ERR_HEADER (-123)       /* shorter than its RTP header, or not RTP version 2 */
#define LARK_RTP_ERR_PAYLOAD_TYPE (-124) /* another payload type than the one negotiated */
#define LARK_RTP_ERR_PADDING (-125)      /* a padding count larger than the packet */
#define LARK_RTP_ERR_TOC (-126)          /* no payload, a table of contents that runs off the
                                            end, an unknown kind, or more than MAX_FRAMES */
#define LARK_RTP_ERR_EDGE (-127)         /* the first or last frame is untransmitted */
#define LARK_RTP_ERR_SHORT (-128)        /* fewer payload bytes than the table of contents says */
#define LARK_RTP_ERR_LONG (-129)         /* more payload bytes than the table of contents says */
#define LARK_RTP_ERR_LATE (-130)         /* timeline: a packet older than one already taken */

/* The receive timeline fills a gap of at most this many frame slots (60 s): a
 * packet whose timestamp jumps further ahead, or lies further behind with a
 * sequence number that follows on, comes from a broken or hostile sender, or
 * one that restarted; the timeline starts anew at it (LARK_RTP_RESYNC) instead
 * of turning the jump into hours of concealed audio. */
#define LARK_RTP_MAX_GAP_FRAMES 6000
/* lark_rtp_timeline_next: the packet starts the timeline anew; no gap. */
#define LARK_RTP_RESYNC 1

/* ---- Sending ---------------------------------------------------------------- */

typedef struct LarkRtpPacketizer LarkRtpPacketizer;

LARK_EXPORT size_t lark_rtp_packetizer_get_size(void);

/* Prepares a packetizer in caller-owned memory of get_size() bytes (suitably
 * aligned for any object). payload_type 0..127 (a dynamic one, 96..127, in
 * practice); frames_per_packet 1..LARK_RTP_MAX_FRAMES; the first packet gets
 * sequence number first_sequence and its first frame timestamp first_timestamp.
 * Returns 0 or LARK_RTP_ERR_BAD_ARG. The state holds no pointers: a memcpy of
 * it continues like the original. */
LARK_EXPORT int lark_rtp_packetizer_init(LarkRtpPacketizer *p, int payload_type, uint32_t ssrc,
                             uint16_t first_sequence, uint32_t first_timestamp,
                             int frames_per_packet);

/* The same in memory from malloc; NULL (and *error, when error is not NULL)
 * on failure. */
LARK_EXPORT LarkRtpPacketizer *lark_rtp_packetizer_create(int payload_type, uint32_t ssrc,
                                              uint16_t first_sequence, uint32_t first_timestamp,
                                              int frames_per_packet, int *error);
LARK_EXPORT void lark_rtp_packetizer_destroy(LarkRtpPacketizer *p);

/* Takes the next frame of the stream: `payload` of `len` bytes (0, 2, 10 or 15,
 * as lark_encode produced it; 0 = untransmitted), or a lost frame when payload
 * is NULL (len 0). When the frame completes a packet's span of
 * frames_per_packet frames, writes the packet (RTP header and payload) into
 * packet[0..capacity) and returns its length; otherwise returns 0 (the frame is
 * held, or it was an untransmitted frame outside any packet).
 * Errors: LARK_RTP_ERR_BAD_ARG,
 * LARK_RTP_ERR_BUFFER_SMALL (capacity below LARK_RTP_MAX_PACKET_BYTES is
 * enough only if the packet fits; the frame is not taken then). */
LARK_EXPORT int lark_rtp_packetize(LarkRtpPacketizer *p, const uint8_t *payload, int len, uint8_t *packet,
                       size_t capacity);

/* At the end of the stream: writes the packet of the frames still held, if
 * any, and returns its length, or 0 when nothing is held. */
LARK_EXPORT int lark_rtp_flush(LarkRtpPacketizer *p, uint8_t *packet, size_t capacity);

/* ---- Receiving -------------------------------------------------------------- */

/* One frame of a packet. lost == 1 implies len == 0. */
typedef struct LarkRtpFrame {
  uint32_t timestamp; /* the packet's timestamp + 80 * position in the packet */
  int lost;           /* 1: the sender had no data; conceal (lark_decode with NULL) */
  int len;            /* payload bytes: 0 (untransmitted), 2, 10 or 15 */
  uint8_t payload[LARK_RTP_MAX_PAYLOAD_BYTES];
} LarkRtpFrame;

/* The RTP header fields of a packet. */
typedef struct LarkRtpPacketInfo {
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  int marker;
  int payload_type;
  int frames;
} LarkRtpPacketInfo;

/* Parses one RTP packet (header, CSRCs, header extension and padding
 * included; packet may be NULL when size is 0). payload_type is the negotiated
 * one (0..127), or -1 to accept any.
 * Returns the number of frames (1..LARK_RTP_MAX_FRAMES) written to
 * frames[0..max_frames) and fills *info, or one of the errors above
 * (LARK_RTP_ERR_BUFFER_SMALL when max_frames is below the packet's count).
 * A packet that fails is rejected whole: nothing of it is returned. */
LARK_EXPORT int lark_rtp_depacketize(const uint8_t *packet, size_t size, int payload_type,
                         LarkRtpPacketInfo *info, LarkRtpFrame *frames, int max_frames);

/* Where a receiver is in a stream. Invariant: when started, next_sequence and
 * next_timestamp are those the packet after the last one taken would carry if
 * no frame slot were skipped. Zero-initialised (or lark_rtp_timeline_init) it
 * has not started. */
typedef struct LarkRtpTimeline {
  int started;
  uint32_t ssrc;
  uint16_t next_sequence;
  uint32_t next_timestamp;
} LarkRtpTimeline;

LARK_EXPORT void lark_rtp_timeline_init(LarkRtpTimeline *t);

/* Takes a parsed packet and says how many frame slots before it are missing:
 * *lost slots that must be concealed (sequence numbers are missing: packets
 * were lost) or *untransmitted slots (consecutive sequence numbers, the
 * timestamp jumped: discontinuous transmission), at most
 * LARK_RTP_MAX_GAP_FRAMES. The first packet, and the first of a new SSRC, has
 * no gap. Returns 0; LARK_RTP_RESYNC when the packet's timestamp is more than
 * LARK_RTP_MAX_GAP_FRAMES slots ahead of the timeline, or that far behind
 * while its sequence number is not: the timeline starts anew at the packet
 * and no gap is reported (a discontinuity: a caller with a clock of its own
 * may place the packet by it); LARK_RTP_ERR_LATE for a packet whose sequence
 * number or timestamp is otherwise behind the timeline (a duplicate or a
 * reordered packet: drop it; the timeline is unchanged); or
 * LARK_RTP_ERR_BAD_ARG. */
LARK_EXPORT int lark_rtp_timeline_next(LarkRtpTimeline *t, const LarkRtpPacketInfo *info, long *lost,
                           long *untransmitted);

/* A short English description of a LARK_RTP_ERR_ code. */
LARK_EXPORT const char *lark_rtp_strerror(int error);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
#include <cstdint>
#include <span>

namespace lark::rtp {

using Frame = LarkRtpFrame;
using PacketInfo = LarkRtpPacketInfo;
using Timeline = LarkRtpTimeline;

// A packetizer with its state inline: copyable, no heap.
class Packetizer {
 public:
  Packetizer(int payload_type, std::uint32_t ssrc, std::uint16_t first_sequence,
             std::uint32_t first_timestamp, int frames_per_packet, int* error = nullptr) {
    const int e = lark_rtp_packetizer_init(state(), payload_type, ssrc, first_sequence, first_timestamp,
                                           frames_per_packet);
    if (error != nullptr) *error = e;
  }
  int packetize(std::span<const std::uint8_t> payload, std::span<std::uint8_t> packet) {
    static const std::uint8_t kNone[1] = {0};
    return lark_rtp_packetize(state(), payload.empty() ? kNone : payload.data(),
                              static_cast<int>(payload.size()), packet.data(), packet.size());
  }
  int packetize_lost(std::span<std::uint8_t> packet) {
    return lark_rtp_packetize(state(), nullptr, 0, packet.data(), packet.size());
  }
  int flush(std::span<std::uint8_t> packet) { return lark_rtp_flush(state(), packet.data(), packet.size()); }

 private:
  LarkRtpPacketizer* state() { return reinterpret_cast<LarkRtpPacketizer*>(storage_); }
  alignas(std::max_align_t) unsigned char storage_[LARK_RTP_PACKETIZER_MAX_BYTES] = {};
};

inline int depacketize(std::span<const std::uint8_t> packet, int payload_type, PacketInfo& info,
                       std::span<Frame> frames) {
  return lark_rtp_depacketize(packet.data(), packet.size(), payload_type, &info, frames.data(),
                              static_cast<int>(frames.size()));
}
inline const char* strerror(int error) { return lark_rtp_strerror(error); }

}  // namespace lark::rtp
#endif /* __cplusplus */

#endif /* LARK_RTP_PAYLOAD_H */
