/* larkparse: a .lark file in, its frames out, one record per buffer with
 * exact timestamps. Truncation ends the stream with a warning after the
 * last whole frame; a damaged record whose length is certain goes out as a
 * lost frame; a record that cannot be delimited stops the stream with an
 * error (docs/file-format.md). */
#include <gst/base/gstbaseparse.h>
#include <gst/tag/tag.h>

#include "larkcommon.h"
#include "larkelements.h"

struct _GstLarkParse
{
  GstBaseParse parent;
  gboolean header_done;
  guint64 records;              /* records given out so far: the next one's time */
};

G_DEFINE_TYPE (GstLarkParse, gst_lark_parse, GST_TYPE_BASE_PARSE);
GST_ELEMENT_REGISTER_DEFINE (larkparse, "larkparse", GST_RANK_PRIMARY + 1, GST_TYPE_LARK_PARSE);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_FILE_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (GST_LARK_CAPS ", dtx = (boolean) { false, true }"));

static gboolean
gst_lark_parse_start (GstBaseParse * base)
{
  GstLarkParse *parse = GST_LARK_PARSE (base);
  parse->header_done = FALSE;
  parse->records = 0;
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
  frame->flags |= GST_BASE_PARSE_FRAME_FLAG_DROP;
  *consumed = n;
  return GST_FLOW_OK;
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
  parse_class->handle_frame = GST_DEBUG_FUNCPTR (gst_lark_parse_handle_frame);
}

static void
gst_lark_parse_init (GstLarkParse * parse)
{
  parse->header_done = FALSE;
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_BASE_PARSE_SINK_PAD (parse));
}
