/* Lark speech codec: the .lark file format (docs/file-format.md).
 *
 * A .lark file is a 16-byte header followed by one record per 10 ms frame: a
 * table-of-contents byte (the frame's kind and a 5-bit check over the record)
 * and the frame's payload (0, 2, 10 or 15 bytes). Untransmitted and lost frames
 * have records too, so a file keeps the timeline of the speech it was made from.
 *
 * These functions work on bytes in memory and keep no state: the caller owns
 * every buffer and does the I/O. Nothing allocates, nothing prints. Every
 * function returns a count (>= 0) on success or a negative LARK_FILE_ERR_ code;
 * on an error nothing has been written to the caller's output.
 *
 * Plain C99; the C++ forms at the end are thin inline wrappers. */
#ifndef LARK_FILE_FORMAT_H
#define LARK_FILE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "lark/lark.h" /* LARK_EXPORT, LARK_MAX_FRAME_BYTES */

#ifdef __cplusplus
extern "C" {
#endif

#define LARK_FILE_VERSION_MAJOR 1
#define LARK_FILE_VERSION_MINOR 0
#define LARK_FILE_HEADER_BYTES 16      /* the header this version writes */
#define LARK_FILE_MAX_PAYLOAD_BYTES LARK_MAX_FRAME_BYTES /* a payload: 0, 2, 10 or 15 bytes */
#define LARK_FILE_MAX_RECORD_BYTES 16  /* table-of-contents byte + payload */
/* A reader not at the end of its data passes at least this many bytes. */
#define LARK_FILE_READ_AHEAD (2 * LARK_FILE_MAX_RECORD_BYTES)

/* Header flags (byte 13). */
#define LARK_FILE_FLAG_DTX 0x01 /* the encoder ran with discontinuous transmission */

/* Errors. */
#define LARK_FILE_ERR_BAD_ARG (-101)      /* a NULL pointer or a value outside its domain */
#define LARK_FILE_ERR_BUFFER_SMALL (-102) /* the output buffer cannot hold the result */
#define LARK_FILE_ERR_MAGIC (-103)        /* not a .lark file: the first bytes are not "LARK" */
#define LARK_FILE_ERR_VERSION (-104)      /* a major version this reader does not know */
#define LARK_FILE_ERR_HEADER (-105)       /* a damaged header: check byte or header length wrong */
#define LARK_FILE_ERR_UNSUPPORTED (-106)  /* a rate, channel count or frame length not 8000/1/80 */
#define LARK_FILE_ERR_TRUNCATED (-107)    /* the data ends inside the header or a record */
#define LARK_FILE_ERR_CORRUPT (-108)      /* a record that cannot be delimited: reading stops */
#define LARK_FILE_ERR_NEED_DATA (-109)    /* not at the end, and fewer bytes than READ_AHEAD given */

/* What the header says. */
typedef struct LarkFileInfo {
  int version_major;
  int version_minor;
  int header_bytes;  /* where the first record starts (>= 16; later minors may add fields) */
  int sample_rate;   /* 8000 */
  int frame_samples; /* 80: 10 ms */
  int channels;      /* 1 */
  int flags;         /* LARK_FILE_FLAG_ bits; unknown bits are kept, not interpreted */
} LarkFileInfo;

/* One frame read back. Invariants: lost == 1 implies len == 0; damaged == 1
 * implies lost == 1. */
typedef struct LarkFileFrame {
  int lost;    /* 1: no payload; the decoder conceals the frame (lark_decode with NULL) */
  int damaged; /* 1: the record failed its check and is read as a lost frame */
  int len;     /* payload bytes: 0 (untransmitted), 2 (SID), 10 (8.0 kbit/s), 15 (11.8 kbit/s) */
  uint8_t payload[LARK_FILE_MAX_PAYLOAD_BYTES];
} LarkFileFrame;

/* Writes the header for a stream at 8000 Hz, mono, 80-sample frames, with
 * `flags` (LARK_FILE_FLAG_ bits) into out[0..capacity). Returns
 * LARK_FILE_HEADER_BYTES, LARK_FILE_ERR_BAD_ARG (out NULL, or flags outside
 * 0..255) or LARK_FILE_ERR_BUFFER_SMALL. */
LARK_EXPORT int lark_file_write_header(int flags, uint8_t *out, size_t capacity);

/* Writes the record of one frame into out[0..capacity): `payload` of `len`
 * bytes (0, 2, 10 or 15; the bytes lark_encode produced), or a lost frame when
 * payload is NULL (len must be 0 then). Returns the record's length (1 + len),
 * LARK_FILE_ERR_BAD_ARG for any other length or a NULL out, or
 * LARK_FILE_ERR_BUFFER_SMALL. */
LARK_EXPORT int lark_file_write_frame(const uint8_t *payload, int len, uint8_t *out, size_t capacity);

/* Reads the header at data[0..size). Returns its length (info->header_bytes,
 * where the first record starts) and fills *info, or:
 *   LARK_FILE_ERR_MAGIC       the data does not start with "LARK" (also when
 *                             fewer than 4 bytes are given and they differ)
 *   LARK_FILE_ERR_TRUNCATED   the data ends inside the header
 *   LARK_FILE_ERR_VERSION     the major version is not 1 (a newer minor is fine)
 *   LARK_FILE_ERR_HEADER      header length below 16, or the check byte is wrong
 *   LARK_FILE_ERR_UNSUPPORTED sample rate, frame length or channel count other
 *                             than 8000, 80 and 1
 *   LARK_FILE_ERR_BAD_ARG     data or info NULL (data may be NULL when size is 0)
 * Pass the whole header: up to its header-length field's value of bytes. */
LARK_EXPORT int lark_file_read_header(const uint8_t *data, size_t size, LarkFileInfo *info);

/* Reads the record at data[0..size), where `final` is 1 when the data ends
 * there (the end of the file) and 0 when more may follow; a caller that is not
 * at the end passes at least LARK_FILE_READ_AHEAD bytes. Returns the bytes the
 * record takes (> 0) and fills *frame, or:
 *   0                         final and size == 0: the end of the file
 *   LARK_FILE_ERR_TRUNCATED   final, and the data ends inside the record
 *   LARK_FILE_ERR_CORRUPT     the record's kind is not one of the five, or its
 *                             check fails and the record after it does not read
 *                             cleanly either: its length cannot be trusted
 *   LARK_FILE_ERR_NEED_DATA   not final and too few bytes to decide
 *   LARK_FILE_ERR_BAD_ARG     frame NULL, or data NULL with size > 0
 * A record whose check fails but that is followed by a clean record (or by the
 * end of the data) is returned as a lost frame with damaged = 1: its payload was
 * hit, its length was not, and the timeline stays intact. */
LARK_EXPORT int lark_file_read_frame(const uint8_t *data, size_t size, int final, LarkFileFrame *frame);

/* True (1) if data[0..size) starts like a .lark file (the magic and a header
 * length of at least 16), else 0. Four bytes are enough to say no. */
LARK_EXPORT int lark_file_probe(const uint8_t *data, size_t size);

/* A short English description of a LARK_FILE_ERR_ code. */
LARK_EXPORT const char *lark_file_strerror(int error);

#ifdef __cplusplus
} /* extern "C" */

#include <cstdint>
#include <span>

namespace lark::file {

using Info = LarkFileInfo;
using Frame = LarkFileFrame;

inline int write_header(int flags, std::span<std::uint8_t> out) {
  return lark_file_write_header(flags, out.data(), out.size());
}
// A frame with a payload (possibly empty: untransmitted).
inline int write_frame(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  static const std::uint8_t kNone[1] = {0};
  return lark_file_write_frame(payload.empty() ? kNone : payload.data(), static_cast<int>(payload.size()),
                               out.data(), out.size());
}
inline int write_lost_frame(std::span<std::uint8_t> out) {
  return lark_file_write_frame(nullptr, 0, out.data(), out.size());
}
inline int read_header(std::span<const std::uint8_t> data, Info& info) {
  return lark_file_read_header(data.data(), data.size(), &info);
}
inline int read_frame(std::span<const std::uint8_t> data, bool final, Frame& frame) {
  return lark_file_read_frame(data.data(), data.size(), final ? 1 : 0, &frame);
}
inline bool probe(std::span<const std::uint8_t> data) { return lark_file_probe(data.data(), data.size()) != 0; }
inline const char* strerror(int error) { return lark_file_strerror(error); }

}  // namespace lark::file
#endif /* __cplusplus */

#endif /* LARK_FILE_FORMAT_H */
