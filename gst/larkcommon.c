/*
 * Measures a timestamp gap in frames, tells a pause from a loss, and writes payloads or missing
 * frames as .lark records for the elements to exchange.
 */
#include "larkcommon.h"

gboolean
gst_lark_gap_is_untransmitted (int last_kind)
{
  return last_kind == LARK_FRAME_SID || last_kind == LARK_FRAME_UNTRANSMITTED;
}

guint64
gst_lark_frames_between (GstClockTime expected, GstClockTime pts)
{
  if (!GST_CLOCK_TIME_IS_VALID (expected) || !GST_CLOCK_TIME_IS_VALID (pts) || pts <= expected)
    return 0;
  /* Adding half a frame rounds to the nearest count: 14 ms late gives 19 / 10 = 1 frame, 4 ms late
     gives 0. */
  return (pts - expected + GST_LARK_FRAME_DURATION / 2) / GST_LARK_FRAME_DURATION;
}

int
gst_lark_record_kind (const LarkFileFrame * frame)
{
  if (frame->lost)
    return LARK_FRAME_CONCEALED;
  return lark_payload_kind (frame->len);
}

const guint8 *
gst_lark_payload_arg (const guint8 * payload, int len)
{
  static const guint8 none[1] = { 0 };
  return len == 0 ? none : payload;
}

GstBuffer *
gst_lark_buffer_take (GByteArray * bytes)
{
  /* Read before the free, which releases the array structure and returns only its data. */
  const guint len = bytes->len;
  return gst_buffer_new_wrapped (g_byte_array_free (bytes, FALSE), len);
}

void
gst_lark_append_record (GByteArray * out, const guint8 * payload, int len)
{
  guint8 record[LARK_FILE_MAX_RECORD_BYTES];
  int n = lark_file_write_frame (payload == NULL ? NULL : gst_lark_payload_arg (payload, len), len,
      record, sizeof record);
  if (n > 0)
    g_byte_array_append (out, record, (guint) n);
}

void
gst_lark_append_gap_records (GByteArray * out, guint64 count, gboolean untransmitted)
{
  /* Length is 0 for both kinds, so the pointer alone tells them apart: non-NULL for untransmitted,
     NULL for lost. */
  for (guint64 i = 0; i < count; i++)
    gst_lark_append_record (out, untransmitted ? gst_lark_payload_arg (NULL, 0) : NULL, 0);
}
