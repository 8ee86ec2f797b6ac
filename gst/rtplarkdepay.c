/* rtplarkdepay: RTP packets of the Lark payload format in, Lark frames out.
 * The library parses each packet and places it on the stream's timeline;
 * frames before it that were never sent (a pause of discontinuous
 * transmission) or lost (missing sequence numbers) go out as explicit
 * untransmitted or lost records, so the stream downstream has no gaps and
 * its timestamps are exact. A timestamp jump beyond the library's maximum
 * gap (LARK_RTP_MAX_GAP_FRAMES) is a discontinuity, not a gap to fill. */
#include <string.h>

#include <gst/rtp/gstrtpbuffer.h>
#include <lark/rtp_payload.h>

#include "larkcommon.h"
#include "larkelements.h"

struct _GstRtpLarkDepay
{
  GstRTPBaseDepayload parent;
  LarkRtpTimeline timeline;
  GstClockTime first_pts;       /* timestamp of the first frame sent downstream */
  guint64 frames;               /* frames sent downstream since then */
};

G_DEFINE_TYPE (GstRtpLarkDepay, gst_rtp_lark_depay, GST_TYPE_RTP_BASE_DEPAYLOAD);
GST_ELEMENT_REGISTER_DEFINE (rtplarkdepay, "rtplarkdepay", GST_RANK_SECONDARY,
    GST_TYPE_RTP_LARK_DEPAY);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-rtp, media = (string) audio, "
        "clock-rate = (int) 8000, encoding-name = (string) LARK"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_CAPS));

static void
gst_rtp_lark_depay_forget_stream (GstRtpLarkDepay * depay)
{
  lark_rtp_timeline_init (&depay->timeline);
  depay->first_pts = GST_CLOCK_TIME_NONE;
  depay->frames = 0;
}

static gboolean
gst_rtp_lark_depay_set_caps (GstRTPBaseDepayload * base, GstCaps * caps)
{
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  const gchar *dtx = gst_structure_get_string (s, "dtx");
  GstCaps *out = gst_caps_from_string (GST_LARK_CAPS);
  gboolean ok;
  gst_caps_set_simple (out, "dtx", G_TYPE_BOOLEAN, dtx == NULL || strcmp (dtx, "0") != 0, NULL);
  base->clock_rate = LARK_RTP_CLOCK_RATE;
  ok = gst_pad_set_caps (GST_RTP_BASE_DEPAYLOAD_SRCPAD (base), out);
  gst_caps_unref (out);
  return ok;
}

/* A packet whose timestamp jumped too far to be filled in (a broken or
 * hostile sender, or one that restarted): it goes out with the discont flag,
 * at the packet's own time when that is later than where the stream stands
 * (a long pause: the decoder fills it by the timestamps), else right after
 * the frames before it, so a far timestamp moves nothing. */
static void
gst_rtp_lark_depay_resync (GstRtpLarkDepay * depay, GstClockTime pts,
    const LarkRtpPacketInfo * info)
{
  const GstClockTime next = depay->first_pts + depay->frames * GST_LARK_FRAME_DURATION;
  GST_WARNING_OBJECT (depay, "a timestamp jump of more than %d frames at sequence number %u "
      "(timestamp %u): the stream continues from this packet", LARK_RTP_MAX_GAP_FRAMES,
      info->sequence, info->timestamp);
  if (GST_CLOCK_TIME_IS_VALID (pts) && pts > next) {
    depay->first_pts = pts;
    depay->frames = 0;
  }
}

static GstBuffer *
gst_rtp_lark_depay_process (GstRTPBaseDepayload * base, GstRTPBuffer * rtp)
{
  GstRtpLarkDepay *depay = GST_RTP_LARK_DEPAY (base);
  LarkRtpFrame frames[LARK_RTP_MAX_FRAMES];
  LarkRtpPacketInfo info;
  LarkRtpTimeline before = depay->timeline;
  long lost = 0, untransmitted = 0;
  GByteArray *records;
  GstBuffer *out;
  GstMapInfo map;
  int n, placed;

  if (!gst_buffer_map (rtp->buffer, &map, GST_MAP_READ))
    return NULL;
  n = lark_rtp_depacketize (map.data, map.size, -1, &info, frames, LARK_RTP_MAX_FRAMES);
  gst_buffer_unmap (rtp->buffer, &map);
  if (n < 0) {
    /* Counted as lost: the missing sequence number shows at the next packet. */
    GST_ELEMENT_WARNING (depay, STREAM, DECODE, (NULL),
        ("discarded a packet (sequence number %u): %s", gst_rtp_buffer_get_seq (rtp),
            lark_rtp_strerror (n)));
    return NULL;
  }
  placed = lark_rtp_timeline_next (&depay->timeline, &info, &lost, &untransmitted);
  if (placed < 0) {
    GST_DEBUG_OBJECT (depay, "dropped a late or duplicate packet (sequence number %u)",
        info.sequence);
    depay->timeline = before;
    return NULL;
  }
  records = g_byte_array_new ();
  gst_lark_append_gap_records (records, (guint64) untransmitted, TRUE);
  gst_lark_append_gap_records (records, (guint64) lost, FALSE);
  for (int i = 0; i < n; i++)
    gst_lark_append_record (records, frames[i].lost ? NULL : frames[i].payload, frames[i].len);

  if (!GST_CLOCK_TIME_IS_VALID (depay->first_pts)) {
    const GstClockTime pts = GST_BUFFER_PTS (rtp->buffer);
    depay->first_pts = GST_CLOCK_TIME_IS_VALID (pts) ? pts : 0;
  } else if (placed == LARK_RTP_RESYNC) {
    gst_rtp_lark_depay_resync (depay, GST_BUFFER_PTS (rtp->buffer), &info);
  }
  out = gst_lark_buffer_take (records);
  if (placed == LARK_RTP_RESYNC)
    GST_BUFFER_FLAG_SET (out, GST_BUFFER_FLAG_DISCONT);
  GST_BUFFER_PTS (out) = depay->first_pts + depay->frames * GST_LARK_FRAME_DURATION;
  depay->frames += (guint64) (untransmitted + lost + n);
  GST_BUFFER_DURATION (out) = (guint64) (untransmitted + lost + n) * GST_LARK_FRAME_DURATION;
  return out;
}

/* Losses are placed when the next packet shows them (as lost records), not
 * announced by gap events: the timeline stays exact either way, and a loss is
 * never concealed twice. */
static gboolean
gst_rtp_lark_depay_packet_lost (GstRTPBaseDepayload * base, GstEvent * event)
{
  (void) base;
  (void) event;
  return TRUE;
}

static gboolean
gst_rtp_lark_depay_handle_event (GstRTPBaseDepayload * base, GstEvent * event)
{
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    gst_rtp_lark_depay_forget_stream (GST_RTP_LARK_DEPAY (base));
  return GST_RTP_BASE_DEPAYLOAD_CLASS (gst_rtp_lark_depay_parent_class)->handle_event (base,
      event);
}

static GstStateChangeReturn
gst_rtp_lark_depay_change_state (GstElement * element, GstStateChange transition)
{
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    gst_rtp_lark_depay_forget_stream (GST_RTP_LARK_DEPAY (element));
  return GST_ELEMENT_CLASS (gst_rtp_lark_depay_parent_class)->change_state (element, transition);
}

static void
gst_rtp_lark_depay_class_init (GstRtpLarkDepayClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstRTPBaseDepayloadClass *base_class = GST_RTP_BASE_DEPAYLOAD_CLASS (klass);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "RTP Lark depayloader",
      "Codec/Depayloader/Network/RTP",
      "Takes Lark frames out of RTP packets; frames of pauses (discontinuous "
      "transmission) and of lost packets go out as untransmitted and lost records, so "
      "the decoder keeps the timeline. Malformed packets are discarded with a warning "
      "and counted as lost; a timestamp jump of more than 60 s is a discontinuity, not "
      "filled in", "The Lark developers");
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_rtp_lark_depay_change_state);

  base_class->set_caps = GST_DEBUG_FUNCPTR (gst_rtp_lark_depay_set_caps);
  base_class->process_rtp_packet = GST_DEBUG_FUNCPTR (gst_rtp_lark_depay_process);
  base_class->packet_lost = GST_DEBUG_FUNCPTR (gst_rtp_lark_depay_packet_lost);
  base_class->handle_event = GST_DEBUG_FUNCPTR (gst_rtp_lark_depay_handle_event);
}

static void
gst_rtp_lark_depay_init (GstRtpLarkDepay * depay)
{
  gst_rtp_lark_depay_forget_stream (depay);
}
