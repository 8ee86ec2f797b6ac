/* larkparse: a .lark file in, its frames out, one record per buffer with
 * exact timestamps. Truncation ends the stream with a warning after the
 * last whole frame; a damaged record whose length is certain goes out as a
 * lost frame; a record that cannot be delimited stops the stream with an
 * error (docs/file-format.md).
 *
 * Pulling from a file, it counts the records before the first goes out: an
 * exact duration, and a seek point every second. The format cannot be
 * entered between records, so seeks start only from those points; pushed
 * data is not seekable here (upstream may be) and its duration is an
 * estimate from the upstream size and the average record so far. */
#include <gst/base/gstbaseparse.h>
#include <gst/tag/tag.h>

#include "larkcommon.h"
#include "larkelements.h"

/* Records between seek points. The base class seeks exactly (from an index
 * entry, parsing up to the target) when an entry lies less than 20 s before
 * the target; this keeps every seek on that path. */
#define SEEK_POINT_FRAMES 100

/* Bytes pulled at a time while counting the records. */
#define COUNT_CHUNK_BYTES (64 * 1024)

struct _GstLarkParse
{
  GstBaseParse parent;
  gboolean header_done;
  guint header_bytes;
  guint64 records;              /* the next record's index: its time */
  guint64 next_offset;          /* the next record's byte offset, when seekable */
  /* Pull mode only: the byte offsets of records 0, SEEK_POINT_FRAMES,
     2 * SEEK_POINT_FRAMES ... (NULL: not seekable here). Streaming thread. */
  GArray *seek_points;
  gint seekable;                /* seek_points is set (atomic: read by queries) */
  /* Under the object lock: records given out and their bytes, for the
     estimate of a pushed file's duration. */
  guint64 records_out;
  guint64 record_bytes_out;
};

G_DEFINE_TYPE (GstLarkParse, gst_lark_parse, GST_TYPE_BASE_PARSE);
GST_ELEMENT_REGISTER_DEFINE (larkparse, "larkparse", GST_RANK_PRIMARY + 1, GST_TYPE_LARK_PARSE);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_FILE_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (GST_LARK_CAPS ", dtx = (boolean) { false, true }"));

static void
gst_lark_parse_forget_file (GstLarkParse * parse)
{
  parse->header_done = FALSE;
  parse->header_bytes = 0;
  parse->records = 0;
  parse->next_offset = 0;
  g_atomic_int_set (&parse->seekable, FALSE);
  if (parse->seek_points != NULL)
    g_array_unref (parse->seek_points);
  parse->seek_points = NULL;
  GST_OBJECT_LOCK (parse);
  parse->records_out = 0;
  parse->record_bytes_out = 0;
  GST_OBJECT_UNLOCK (parse);
}

static gboolean
gst_lark_parse_stop (GstBaseParse * base)
{
  gst_lark_parse_forget_file (GST_LARK_PARSE (base));
  return TRUE;
}

/* Counts the records in data[0..size), the bytes at `offset` of the file
 * (final: the file ends there), noting the seek points. Returns the bytes
 * taken by whole records; *end is set at the end of the file, a truncation
 * or a corrupt record. */
static gsize
gst_lark_parse_count_chunk (GstLarkParse * parse, const guint8 * data, gsize size,
    gboolean final, guint64 offset, guint64 * records, gboolean * end)
{
  gsize pos = 0;
  for (;;) {
    LarkFileFrame frame;
    const int n = lark_file_read_frame (data + pos, size - pos, final ? 1 : 0, &frame);
    if (n == LARK_FILE_ERR_NEED_DATA)
      return pos;               /* the rest comes with the next chunk */
    if (n <= 0) {
      *end = TRUE;
      return pos;
    }
    if (*records % SEEK_POINT_FRAMES == 0) {
      const guint64 at = offset + pos;
      g_array_append_val (parse->seek_points, at);
      gst_base_parse_add_index_entry (GST_BASE_PARSE (parse), at,
          *records * GST_LARK_FRAME_DURATION, TRUE, TRUE);
    }
    ++*records;
    pos += (gsize) n;
  }
}

/* Counts the records from `offset` (the first one) as the parser will read
 * them, pulling the file in chunks, and notes the seek points. FALSE when
 * the data cannot be pulled (not in pull mode, or upstream failed). */
static gboolean
gst_lark_parse_count_records (GstLarkParse * parse, guint64 offset, guint64 * records)
{
  GstPad *sink = GST_BASE_PARSE_SINK_PAD (GST_BASE_PARSE (parse));
  gboolean end = FALSE;

  if (GST_PAD_MODE (sink) != GST_PAD_MODE_PULL)
    return FALSE;
  parse->seek_points = g_array_new (FALSE, FALSE, sizeof (guint64));
  *records = 0;
  while (!end) {
    GstBuffer *buf = NULL;
    GstMapInfo map;
    const GstFlowReturn flow = gst_pad_pull_range (sink, offset, COUNT_CHUNK_BYTES, &buf);
    if (flow == GST_FLOW_EOS)
      return TRUE;              /* the file ends between two records */
    if (flow != GST_FLOW_OK || !gst_buffer_map (buf, &map, GST_MAP_READ)) {
      if (buf != NULL)
        gst_buffer_unref (buf);
      g_array_unref (parse->seek_points);
      parse->seek_points = NULL;
      return FALSE;
    }
    /* A short read is the end of the file. */
    end = map.size < COUNT_CHUNK_BYTES;
    offset += gst_lark_parse_count_chunk (parse, map.data, map.size, end, offset, records,
        &end);
    gst_buffer_unmap (buf, &map);
    gst_buffer_unref (buf);
  }
  return TRUE;
}

static gboolean
gst_lark_parse_start (GstBaseParse * base)
{
  GstLarkParse *parse = GST_LARK_PARSE (base);
  gst_lark_parse_forget_file (parse);
  /* The fixed part of the header, which holds its length. */
  gst_base_parse_set_min_frame_size (base, 8);
  return TRUE;
}

/* Reads the header; *consumed says how many bytes to finish the frame with
 * (0: wait for more data). */
static GstFlowReturn
gst_lark_parse_header (GstLarkParse * parse, GstBaseParseFrame * frame, const guint8 * data,
    gsize size, gint * consumed)
{
  GstBaseParse *base = GST_BASE_PARSE (parse);
  const guint header_bytes = GST_READ_UINT16_BE (data + 6);
  LarkFileInfo info;
  GstTagList *tags;
  GstCaps *caps;
  guint64 records = 0;
  int n;

  if (size < header_bytes && size >= 8 && !GST_BASE_PARSE_DRAINING (base)
      && header_bytes >= LARK_FILE_HEADER_BYTES) {
    gst_base_parse_set_min_frame_size (base, header_bytes);
    return GST_FLOW_OK;         /* wait for the whole header */
  }
  n = lark_file_read_header (data, size, &info);
  if (n <= 0) {
    GST_ELEMENT_ERROR (parse, STREAM, WRONG_TYPE, (NULL), ("not a readable .lark file: %s",
            lark_file_strerror (n)));
    return GST_FLOW_ERROR;
  }
  caps = gst_caps_from_string (GST_LARK_CAPS);
  gst_caps_set_simple (caps, "dtx", G_TYPE_BOOLEAN, (info.flags & LARK_FILE_FLAG_DTX) != 0,
      NULL);
  gst_pad_set_caps (GST_BASE_PARSE_SRC_PAD (base), caps);
  gst_caps_unref (caps);
  tags = gst_tag_list_new (GST_TAG_AUDIO_CODEC, "Lark", GST_TAG_CONTAINER_FORMAT, "Lark file",
      NULL);
  gst_base_parse_merge_tags (base, tags, GST_TAG_MERGE_REPLACE);
  gst_tag_list_unref (tags);

  gst_base_parse_set_frame_rate (base, 1000, 10, 0, 0);
  /* Enough for a record and the one after it (needed to judge a damaged one). */
  gst_base_parse_set_min_frame_size (base, LARK_FILE_READ_AHEAD);
  parse->header_done = TRUE;
  parse->header_bytes = (guint) n;
  parse->next_offset = frame->offset + (guint64) n;
  if (gst_lark_parse_count_records (parse, parse->next_offset, &records)) {
    gst_base_parse_set_duration (base, GST_FORMAT_TIME,
        (gint64) (records * GST_LARK_FRAME_DURATION), 0);
    g_atomic_int_set (&parse->seekable, TRUE);
  }
  frame->flags |= GST_BASE_PARSE_FRAME_FLAG_DROP;
  *consumed = n;
  return GST_FLOW_OK;
}

/* After a seek (pull mode): the index of the record at frame->offset, which
 * is a seek point. FALSE if it is not one. */
static gboolean
gst_lark_parse_locate (GstLarkParse * parse, guint64 offset)
{
  guint lo = 0, hi = parse->seek_points->len;
  while (lo < hi) {
    const guint mid = lo + (hi - lo) / 2;
    const guint64 at = g_array_index (parse->seek_points, guint64, mid);
    if (at == offset) {
      parse->records = (guint64) mid * SEEK_POINT_FRAMES;
      return TRUE;
    }
    if (at < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return FALSE;
}

/* Reads one record; *consumed as for the header. */
static GstFlowReturn
gst_lark_parse_record (GstLarkParse * parse, GstBaseParseFrame * frame, const guint8 * data,
    gsize size, gint * skipsize, gint * consumed)
{
  GstBaseParse *base = GST_BASE_PARSE (parse);
  const gboolean final = GST_BASE_PARSE_DRAINING (base);
  LarkFileFrame record;
  const int n = lark_file_read_frame (data, size, final ? 1 : 0, &record);

  if (n == LARK_FILE_ERR_NEED_DATA)
    return GST_FLOW_OK;
  if (parse->seek_points != NULL && frame->offset != parse->next_offset
      && !gst_lark_parse_locate (parse, frame->offset)) {
    GST_ELEMENT_ERROR (parse, STREAM, DEMUX, (NULL),
        ("byte %" G_GUINT64_FORMAT " is not the start of a record", frame->offset));
    return GST_FLOW_ERROR;
  }
  if (n == LARK_FILE_ERR_TRUNCATED) {
    GST_ELEMENT_WARNING (parse, STREAM, DEMUX, (NULL),
        ("the file is truncated: its last %" G_GSIZE_FORMAT " bytes are not a whole frame",
            size));
    *skipsize = (gint) size;
    return GST_FLOW_OK;
  }
  if (n <= 0) {
    GST_ELEMENT_ERROR (parse, STREAM, DEMUX, (NULL),
        ("a corrupt record at byte %" G_GUINT64_FORMAT ": %s", frame->offset,
            lark_file_strerror (n)));
    return GST_FLOW_ERROR;
  }
  if (record.damaged) {
    GByteArray *lost = g_byte_array_new ();
    GST_ELEMENT_WARNING (parse, STREAM, DECODE, (NULL),
        ("a damaged record at byte %" G_GUINT64_FORMAT ": read as a lost frame",
            frame->offset));
    gst_lark_append_gap_records (lost, 1, FALSE);
    frame->out_buffer = gst_lark_buffer_take (lost);
  } else {
    frame->out_buffer = gst_buffer_copy_region (frame->buffer, GST_BUFFER_COPY_MEMORY, 0,
        (gsize) n);
  }
  /* Exact times: one record per 10 ms from the start of the file. */
  GST_BUFFER_PTS (frame->out_buffer) = parse->records * GST_LARK_FRAME_DURATION;
  GST_BUFFER_DTS (frame->out_buffer) = GST_BUFFER_PTS (frame->out_buffer);
  GST_BUFFER_DURATION (frame->out_buffer) = GST_LARK_FRAME_DURATION;
  parse->records++;
  parse->next_offset = frame->offset + (guint64) n;
  GST_OBJECT_LOCK (parse);
  parse->records_out++;
  parse->record_bytes_out += (guint64) n;
  GST_OBJECT_UNLOCK (parse);
  *consumed = n;
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_lark_parse_handle_frame (GstBaseParse * base, GstBaseParseFrame * frame, gint * skipsize)
{
  GstLarkParse *parse = GST_LARK_PARSE (base);
  GstFlowReturn flow;
  GstMapInfo map;
  gint consumed = 0;

  if (!gst_buffer_map (frame->buffer, &map, GST_MAP_READ))
    return GST_FLOW_ERROR;
  if (!parse->header_done)
    flow = gst_lark_parse_header (parse, frame, map.data, map.size, &consumed);
  else
    flow = gst_lark_parse_record (parse, frame, map.data, map.size, skipsize, &consumed);
  gst_buffer_unmap (frame->buffer, &map);
  if (flow == GST_FLOW_OK && consumed > 0)
    flow = gst_base_parse_finish_frame (base, frame, consumed);
  return flow;
}

/* A pushed file's duration: its records after the header at the average
 * size of those given out so far. */
static gboolean
gst_lark_parse_estimate_duration (GstLarkParse * parse, gint64 * duration)
{
  GstBaseParse *base = GST_BASE_PARSE (parse);
  guint64 records, bytes;
  gint64 size = -1;

  GST_OBJECT_LOCK (parse);
  records = parse->records_out;
  bytes = parse->record_bytes_out;
  GST_OBJECT_UNLOCK (parse);
  if (records == 0 || parse->header_bytes == 0
      || !gst_pad_peer_query_duration (GST_BASE_PARSE_SINK_PAD (base), GST_FORMAT_BYTES, &size)
      || size < (gint64) parse->header_bytes)
    return FALSE;
  *duration = (gint64) (gst_util_uint64_scale_round ((guint64) size - parse->header_bytes,
          records, bytes) * GST_LARK_FRAME_DURATION);
  return TRUE;
}

static gboolean
gst_lark_parse_src_query (GstBaseParse * base, GstQuery * query)
{
  GstLarkParse *parse = GST_LARK_PARSE (base);
  GstFormat format = GST_FORMAT_UNDEFINED;
  gint64 duration;

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_DURATION:
      gst_query_parse_duration (query, &format, NULL);
      if (GST_BASE_PARSE_CLASS (gst_lark_parse_parent_class)->src_query (base, query))
        return TRUE;
      if (format != GST_FORMAT_TIME || !gst_lark_parse_estimate_duration (parse, &duration))
        return FALSE;
      gst_query_set_duration (query, GST_FORMAT_TIME, duration);
      return TRUE;
    case GST_QUERY_SEEKING:
      /* Without seek points only upstream can seek in time. */
      if (g_atomic_int_get (&parse->seekable))
        break;
      if (gst_pad_peer_query (GST_BASE_PARSE_SINK_PAD (base), query))
        return TRUE;
      gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
      gst_query_set_seeking (query, format, FALSE, 0, -1);
      return TRUE;
    default:
      break;
  }
  return GST_BASE_PARSE_CLASS (gst_lark_parse_parent_class)->src_query (base, query);
}

static gboolean
gst_lark_parse_src_event (GstBaseParse * base, GstEvent * event)
{
  /* Without seek points a seek goes upstream or fails: a byte position
     estimated from the bit rate would fall inside a record. */
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK
      && !g_atomic_int_get (&GST_LARK_PARSE (base)->seekable))
    return gst_pad_push_event (GST_BASE_PARSE_SINK_PAD (base), event);
  return GST_BASE_PARSE_CLASS (gst_lark_parse_parent_class)->src_event (base, event);
}

static void
gst_lark_parse_class_init (GstLarkParseClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseParseClass *parse_class = GST_BASE_PARSE_CLASS (klass);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, ".lark file parser",
      "Codec/Demuxer/Audio",
      "Reads .lark files: checks the header, gives one frame record per 10 ms buffer "
      "(untransmitted and lost frames included); damaged records whose length is certain "
      "become lost frames, truncation ends the stream with a warning, a record that "
      "cannot be delimited is an error", "The Lark developers");

  parse_class->start = GST_DEBUG_FUNCPTR (gst_lark_parse_start);
  parse_class->stop = GST_DEBUG_FUNCPTR (gst_lark_parse_stop);
  parse_class->src_query = GST_DEBUG_FUNCPTR (gst_lark_parse_src_query);
  parse_class->src_event = GST_DEBUG_FUNCPTR (gst_lark_parse_src_event);
  parse_class->handle_frame = GST_DEBUG_FUNCPTR (gst_lark_parse_handle_frame);
}

static void
gst_lark_parse_init (GstLarkParse * parse)
{
  parse->header_done = FALSE;
  parse->seek_points = NULL;
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_BASE_PARSE_SINK_PAD (parse));
}
