/* The two containers used from strict C99, as an embedder would: frames coded
   by lark_encode go into a .lark file in memory and into RTP packets, and both
   decode back to the speech of the payloads decoded directly. Exits 0 when every
   check holds, else prints the failed check and exits 1. */
#include <stdio.h>
#include <string.h>

#include "lark/file_format.h"
#include "lark/lark.h"
#include "lark/rtp_payload.h"

/* Returns 1 from the function it stands in, so it fits only functions where a non-zero int means
   failure. The do-while makes it one statement, which lets it be the whole body of an unbraced
   for. */
#define CHECK(cond)                                                \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);   \
      return 1;                                                    \
    }                                                              \
  } while (0)

#define FRAMES 60

/* Shared by all steps and filled in order: encode_all writes payloads and lengths, main then
   writes direct, and only after that can through_file and through_rtp compare. A length of 0 marks
   an untransmitted frame. */
static uint8_t payloads[FRAMES][LARK_MAX_FRAME_BYTES];
static int lengths[FRAMES];
static int16_t direct[FRAMES][LARK_FRAME_SAMPLES];

/* Silence, then a warbling tone at alternating rates, then silence: speech,
   SID and untransmitted frames. */
static int encode_all(void) {
  int error = 0;
  int f, i;
  LarkEncoder *enc = lark_encoder_create(1, &error);
  CHECK(enc != NULL);
  for (f = 0; f < FRAMES; ++f) {
    int16_t pcm[LARK_FRAME_SAMPLES];
    for (i = 0; i < LARK_FRAME_SAMPLES; ++i) {
      /* The sample index runs on across frames. */
      const int t = f * LARK_FRAME_SAMPLES + i;
      /* Frames 10 to 39 carry a ramp from -6000 to 5940 whose slope changes with f % 5; the others
         carry values from -3 to 3. */
      pcm[i] = (int16_t)(f >= 10 && f < 40 ? ((t * (7 + f % 5)) % 200 - 100) * 60 : (t * 37) % 7 - 3);
    }
    /* The rate changes every four frames: 0 to 3 use 8000, 4 to 7 use 11800. */
    lengths[f] = lark_encode(enc, pcm, (f / 4) % 2 ? LARK_BITRATE_11800 : LARK_BITRATE_8000, payloads[f],
                             LARK_MAX_FRAME_BYTES);
    CHECK(lengths[f] >= 0);
  }
  lark_encoder_destroy(enc);
  return 0;
}

/* Decodes frame f's payload, or conceals it when payload is NULL. */
static int decode(LarkDecoder *dec, const uint8_t *payload, int len, int16_t *pcm) {
  return lark_decode(dec, payload, len, pcm) == LARK_FRAME_SAMPLES ? 0 : 1;
}

static int through_file(void) {
  static uint8_t file[LARK_FILE_HEADER_BYTES + FRAMES * LARK_FILE_MAX_RECORD_BYTES];
  size_t size = 0, pos;
  int f = 0, n, error = 0;
  LarkFileInfo info;
  /* A decoder carries state from frame to frame, so matching direct takes a new one fed every
     frame in order, empty ones included. */
  LarkDecoder *dec = lark_decoder_create(&error);
  CHECK(dec != NULL);
  n = lark_file_write_header(LARK_FILE_FLAG_DTX, file, sizeof file);
  CHECK(n == LARK_FILE_HEADER_BYTES);
  size += (size_t)n;
  for (f = 0; f < FRAMES; ++f) {
    n = lark_file_write_frame(payloads[f], lengths[f], file + size, sizeof file - size);
    /* A record is one byte longer than its payload, so an untransmitted frame still takes a byte
       and keeps its place. */
    CHECK(n == 1 + lengths[f]);
    size += (size_t)n;
  }
  CHECK(lark_file_read_header(file, size, &info) == LARK_FILE_HEADER_BYTES);
  CHECK(info.flags == LARK_FILE_FLAG_DTX && info.sample_rate == LARK_SAMPLE_RATE);
  pos = (size_t)info.header_bytes;
  for (f = 0;; ++f) {
    int16_t pcm[LARK_FRAME_SAMPLES];
    LarkFileFrame frame;
    const size_t left = size - pos;
    const int final = left <= LARK_FILE_READ_AHEAD;
    n = lark_file_read_frame(file + pos, final ? left : LARK_FILE_READ_AHEAD, final, &frame);
    if (n == 0) break;
    /* The f < FRAMES test must come before lengths[f], as the loop itself has no upper bound. */
    CHECK(n > 0 && f < FRAMES && !frame.lost && frame.len == lengths[f]);
    CHECK(decode(dec, frame.payload, frame.len, pcm) == 0);
    CHECK(memcmp(pcm, direct[f], sizeof pcm) == 0);
    pos += (size_t)n;
  }
  CHECK(f == FRAMES);
  lark_decoder_destroy(dec);
  return 0;
}

static int through_rtp(void) {
  uint8_t packet[LARK_RTP_MAX_PACKET_BYTES];
  LarkRtpFrame frames[LARK_RTP_MAX_FRAMES];
  LarkRtpPacketInfo info;
  LarkRtpTimeline timeline;
  int error = 0, f, slot = 0, sent = 0;
  LarkDecoder *dec = lark_decoder_create(&error);
  LarkRtpPacketizer *p = lark_rtp_packetizer_create(97, 0xCAFE, 100, 0, 3, &error);
  CHECK(dec != NULL && p != NULL);
  lark_rtp_timeline_init(&timeline);
  for (f = 0; f <= FRAMES; ++f) {
    long lost = 0, untransmitted = 0;
    int i, k;
    /* The extra pass at f == FRAMES flushes frames the packetizer still holds. */
    const int n = f < FRAMES ? lark_rtp_packetize(p, payloads[f], lengths[f], packet, sizeof packet)
                             : lark_rtp_flush(p, packet, sizeof packet);
    CHECK(n >= 0);
    if (n == 0) continue;
    ++sent;
    k = lark_rtp_depacketize(packet, (size_t)n, 97, &info, frames, LARK_RTP_MAX_FRAMES);
    CHECK(k > 0);
    /* Gives the gap before this packet, which must be played out before the packet's own frames.
       No packet is dropped here, so lost must be 0. */
    CHECK(lark_rtp_timeline_next(&timeline, &info, &lost, &untransmitted) == 0);
    CHECK(lost == 0);
    for (; untransmitted > 0; --untransmitted, ++slot) {
      int16_t pcm[LARK_FRAME_SAMPLES];
      /* Length 0 with a non-NULL pointer means untransmitted; NULL would ask for concealment
         instead. */
      CHECK(lengths[slot] == 0 && decode(dec, packet, 0, pcm) == 0);
      CHECK(memcmp(pcm, direct[slot], sizeof pcm) == 0);
    }
    for (i = 0; i < k; ++i, ++slot) {
      int16_t pcm[LARK_FRAME_SAMPLES];
      CHECK(frames[i].len == lengths[slot]);
      CHECK(decode(dec, frames[i].payload, frames[i].len, pcm) == 0);
      CHECK(memcmp(pcm, direct[slot], sizeof pcm) == 0);
    }
  }
  /* More than one packet was sent, and the comparison got past the tone, which ends at frame 39. */
  CHECK(sent > 1 && slot > 40);
  /* No packet follows the last untransmitted frames to reveal them, so slot may stop early; what
     is left must be empty. */
  for (; slot < FRAMES; ++slot) CHECK(lengths[slot] == 0);
  lark_rtp_packetizer_destroy(p);
  lark_decoder_destroy(dec);
  return 0;
}

int main(void) {
  int error = 0, f, kinds[3] = {0, 0, 0};
  LarkDecoder *dec;
  if (encode_all() != 0) return 1;
  /* Sorts by length: 0 is untransmitted, 2 is SID, anything else speech. All three must occur, or
     the containers would be tried on too little. */
  for (f = 0; f < FRAMES; ++f) kinds[lengths[f] == 0 ? 0 : lengths[f] == 2 ? 1 : 2]++;
  CHECK(kinds[0] > 0 && kinds[1] > 0 && kinds[2] > 0);
  dec = lark_decoder_create(&error);
  CHECK(dec != NULL);
  for (f = 0; f < FRAMES; ++f) CHECK(decode(dec, payloads[f], lengths[f], direct[f]) == 0);
  lark_decoder_destroy(dec);
  return through_file() || through_rtp();
}
