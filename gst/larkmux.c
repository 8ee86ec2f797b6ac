/* larkmux: Lark frames in, a .lark file out (the header, then one record per
 * 10 ms frame). Frames missing between buffers are written as untransmitted
 * records inside a pause of discontinuous transmission and as lost records
 * otherwise, so the file keeps the timeline and decodes to as many samples as
 * went into the encoder. */
#include "larkcommon.h"
#include "larkelements.h"

/* Writes the file as a stream of bytes, one output buffer for each input buffer: the header if it
   is still due, filler records for the time skipped since the last one, then the buffer's own
   records after a check. A gap event gives filler records alone. Two fields link the calls:
   next_pts measures the hole, and last_kind decides whether its filler is untransmitted or lost.
   The caps have to arrive before the first buffer, because the header written with it carries
   their dtx flag. A flush or a new start forgets the position, and the next buffer begins with a
   header again. */
struct _GstLarkMux
{
  GstElement parent;
  GstPad *sinkpad, *srcpad;
  gboolean dtx;                 /* from the sink caps: the header's DTX flag */
  gboolean header_done;
  GstClockTime next_pts;        /* where the next frame is expected */
  /* Set from records that arrived in buffers, not from filler, so several gaps in a row are all
     judged by the same last real record. */
  int last_kind;
};

G_DEFINE_TYPE (GstLarkMux, gst_lark_mux, GST_TYPE_ELEMENT);
GST_ELEMENT_REGISTER_DEFINE (larkmux, "larkmux", GST_RANK_PRIMARY, GST_TYPE_LARK_MUX);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_FILE_CAPS));

/* Leaves dtx alone: the caps outlive a flush and need not be sent again, so clearing the flag here
   would lose it for the next header. */
static void
gst_lark_mux_forget_stream (GstLarkMux * mux)
{
  mux->header_done = FALSE;
  mux->next_pts = GST_CLOCK_TIME_NONE;
  mux->last_kind = LARK_FRAME_NONE;
}

/* Appends the records of buf to out; FALSE when it holds something else. */
static gboolean
gst_lark_mux_copy_records (GstLarkMux * mux, GstBuffer * buf, GByteArray * out, guint64 * count)
{
  GstMapInfo map;
  gsize offset = 0;
  gboolean ok = TRUE;
  *count = 0;
  if (!gst_buffer_map (buf, &map, GST_MAP_READ))
    return FALSE;
  while (offset < map.size) {
    LarkFileFrame frame;
    /* The 1 says that no more bytes follow, so a record cut off by the end of the buffer is
       refused, not waited for. */
    const int n = lark_file_read_frame (map.data + offset, map.size - offset, 1, &frame);
    /* A damaged record is refused even though its length is known. What was appended before it
       stays in out, which the caller then throws away. */
    if (n <= 0 || frame.damaged) {
      ok = FALSE;
      break;
    }
    g_byte_array_append (out, map.data + offset, (guint) n);
    mux->last_kind = gst_lark_record_kind (&frame);
    offset += (gsize) n;
    (*count)++;
  }
  gst_buffer_unmap (buf, &map);
  return ok;
}

static GstFlowReturn
gst_lark_mux_chain (GstPad * pad, GstObject * parent, GstBuffer * buf)
{
  GstLarkMux *mux = GST_LARK_MUX (parent);
  const GstClockTime pts = GST_BUFFER_PTS (buf);
  GByteArray *out = g_byte_array_new ();
  guint64 count = 0;
  (void) pad;

  if (!mux->header_done) {
    guint8 header[LARK_FILE_HEADER_BYTES];
    const int n = lark_file_write_header (mux->dtx ? LARK_FILE_FLAG_DTX : 0, header,
        sizeof header);
    g_byte_array_append (out, header, (guint) n);
    mux->header_done = TRUE;
  }
  /* Has to come before the copy below, which overwrites last_kind: the filler is judged by the
     record before the hole, not the one after. With a frame expected at 100 ms and a buffer at 150
     ms, 5 records fill in. */
  gst_lark_append_gap_records (out, gst_lark_frames_between (mux->next_pts, pts),
      gst_lark_gap_is_untransmitted (mux->last_kind));
  if (!gst_lark_mux_copy_records (mux, buf, out, &count)) {
    GST_ELEMENT_ERROR (mux, STREAM, FORMAT, (NULL), ("a buffer holds no valid frame records"));
    g_byte_array_unref (out);
    gst_buffer_unref (buf);
    return GST_FLOW_ERROR;
  }
  /* A valid timestamp sets the position anew, so errors do not add up: 3 records at 150 ms put the
     next frame at 180 ms. Without one the count carries the old position on, and if that is
     unknown too it stays so. */
  if (GST_CLOCK_TIME_IS_VALID (pts))
    mux->next_pts = pts + count * GST_LARK_FRAME_DURATION;
  else if (GST_CLOCK_TIME_IS_VALID (mux->next_pts))
    mux->next_pts += count * GST_LARK_FRAME_DURATION;
  gst_buffer_unref (buf);
  return gst_pad_push (mux->srcpad, gst_lark_buffer_take (out));
}

static gboolean
gst_lark_mux_sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstLarkMux *mux = GST_LARK_MUX (parent);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:{
      GstCaps *caps, *out;
      gboolean ok;
      gst_event_parse_caps (event, &caps);
      /* Preset because the lookup leaves the variable untouched when the caps have no dtx field. */
      mux->dtx = FALSE;
      gst_structure_get_boolean (gst_caps_get_structure (caps, 0), "dtx", &mux->dtx);
      /* The parsed caps belong to the event, so it is released only after they have been read. It
         is not forwarded; the file caps go out in its place. */
      gst_event_unref (event);
      out = gst_caps_from_string (GST_LARK_FILE_CAPS);
      ok = gst_pad_set_caps (mux->srcpad, out);
      gst_caps_unref (out);
      return ok;
    }
    case GST_EVENT_SEGMENT:{
      /* The output is a byte stream from its start. */
      GstSegment segment;
      /* The incoming segment is dropped, since its times mean nothing for positions in a file. */
      gst_event_unref (event);
      gst_segment_init (&segment, GST_FORMAT_BYTES);
      return gst_pad_push_event (mux->srcpad, gst_event_new_segment (&segment));
    }
    case GST_EVENT_GAP:{
      /* Frames not sent or lost: their records keep the timeline. */
      GstClockTime ts, duration;
      GByteArray *gap = g_byte_array_new ();
      gst_event_parse_gap (event, &ts, &duration);
      gst_event_unref (event);
      /* Records may only follow the header, which goes out with the first buffer. */
      if (mux->header_done && GST_CLOCK_TIME_IS_VALID (duration)) {
        /* Adds the hole before the gap to the gap itself: with a frame expected at 200 ms, a gap
           at 220 ms lasting 50 ms gives 2 + 5 = 7 records and moves the position to 270 ms. */
        const guint64 frames = gst_lark_frames_between (mux->next_pts, ts) +
            gst_lark_frames_between (0, duration);
        gst_lark_append_gap_records (gap, frames,
            gst_lark_gap_is_untransmitted (mux->last_kind));
        /* Without this step the next buffer would fill the same span a second time. */
        if (GST_CLOCK_TIME_IS_VALID (mux->next_pts))
          mux->next_pts += frames * GST_LARK_FRAME_DURATION;
      }
      /* With no records to write the event simply ends here, and no empty buffer is pushed. */
      if (gap->len == 0) {
        g_byte_array_unref (gap);
        return TRUE;
      }
      return gst_pad_push (mux->srcpad, gst_lark_buffer_take (gap)) == GST_FLOW_OK;
    }
    case GST_EVENT_FLUSH_STOP:
      gst_lark_mux_forget_stream (mux);
      break;
    default:
      break;
  }
  /* Events that were not consumed above go on downstream, a flush among them. */
  return gst_pad_event_default (pad, parent, event);
}

static GstStateChangeReturn
gst_lark_mux_change_state (GstElement * element, GstStateChange transition)
{
  /* Done before the parent class activates the pads, so no data can arrive while the old position
     is still in place. */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    gst_lark_mux_forget_stream (GST_LARK_MUX (element));
  return GST_ELEMENT_CLASS (gst_lark_mux_parent_class)->change_state (element, transition);
}

static void
gst_lark_mux_class_init (GstLarkMuxClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, ".lark file writer",
      "Codec/Muxer/Audio",
      "Writes Lark frames as a .lark file: the header (with the DTX flag of the stream), "
      "then one record per 10 ms; frames missing between buffers become untransmitted "
      "records in a pause and lost records otherwise", "The Lark developers");
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_lark_mux_change_state);
}

static void
gst_lark_mux_init (GstLarkMux * mux)
{
  mux->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (mux->sinkpad, GST_DEBUG_FUNCPTR (gst_lark_mux_chain));
  gst_pad_set_event_function (mux->sinkpad, GST_DEBUG_FUNCPTR (gst_lark_mux_sink_event));
  GST_PAD_SET_PROXY_ALLOCATION (mux->sinkpad);
  gst_element_add_pad (GST_ELEMENT (mux), mux->sinkpad);
  mux->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  /* The source pad is given only the file caps, so a caps query can be answered with the current
     ones. */
  gst_pad_use_fixed_caps (mux->srcpad);
  gst_element_add_pad (GST_ELEMENT (mux), mux->srcpad);
  /* Set separately because forgetting the stream does not touch it. */
  mux->dtx = FALSE;
  gst_lark_mux_forget_stream (mux);
}
