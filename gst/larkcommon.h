/* Shared by the Lark GStreamer elements: caps, the record stream that travels
 * between them, and the rule that fills a gap in a frame timeline. */
#ifndef GST_LARK_COMMON_H
#define GST_LARK_COMMON_H

#include <gst/gst.h>
#include <lark/file_format.h>
#include <lark/lark.h>

G_BEGIN_DECLS

/* One 10 ms frame. */
#define GST_LARK_FRAME_DURATION (10 * GST_MSECOND)

/* Coded Lark frames between elements: each buffer holds one or more records
 * of the .lark file format (a table-of-contents byte naming the frame kind,
 * then the frame's payload), one record per 10 ms, in time order; the
 * buffer's timestamp is that of its first record. A gap between the end of
 * one buffer and the timestamp of the next is a run of frames that were not
 * sent (see gst_lark_gap_is_untransmitted()). */
#define GST_LARK_CAPS "audio/x-lark, rate = (int) 8000, channels = (int) 1, framed = (boolean) true"

/* A whole .lark file: its header, then records. */
#define GST_LARK_FILE_CAPS "application/x-lark"

/* Raw audio the codec takes and gives. */
#define GST_LARK_RAW_CAPS                                                      \
  "audio/x-raw, format = (string) " GST_AUDIO_NE (S16) ", rate = (int) 8000, " \
  "channels = (int) 1, layout = (string) interleaved"

/* Whether frames missing after a frame of the given kind (a LARK_FRAME_...
 * value, LARK_FRAME_NONE at the start) were untransmitted rather than lost:
 * an encoder with discontinuous transmission always sends a silence
 * descriptor before it stops sending, so frames missing after a silence
 * descriptor or an untransmitted frame belong to a pause; frames missing
 * after speech (or before anything) were lost. */
gboolean gst_lark_gap_is_untransmitted (int last_kind);

/* The number of whole 10 ms frames between `expected` and `pts` (0 when pts
 * is not valid, not later, or less than half a frame later). */
guint64 gst_lark_frames_between (GstClockTime expected, GstClockTime pts);

/* The LARK_FRAME_... kind of a record read back by lark_file_read_frame(). */
int gst_lark_record_kind (const LarkFileFrame * frame);

/* Appends to `out` `count` records of untransmitted (untransmitted = TRUE) or
 * lost frames. */
void gst_lark_append_gap_records (GByteArray * out, guint64 count, gboolean untransmitted);

/* The frame pointer the library takes for a payload of len bytes: `payload`,
 * or, for an untransmitted frame (len 0), a pointer that is not NULL (NULL
 * means lost). */
const guint8 *gst_lark_payload_arg (const guint8 * payload, int len);

/* A buffer that takes over the bytes of `bytes` (which it frees). */
GstBuffer *gst_lark_buffer_take (GByteArray * bytes);

/* Appends the record of one payload (0, 2, 10 or 15 bytes; NULL for a lost
 * frame). */
void gst_lark_append_record (GByteArray * out, const guint8 * payload, int len);

G_END_DECLS

#endif
