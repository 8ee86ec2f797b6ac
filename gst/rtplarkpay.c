/* rtplarkpay: Lark frames in, RTP packets of the Lark payload format out
 * (docs/rtp-payload.md). The packet layout, the grouping of frames and the
 * marker bit come from the library's packetizer; this element feeds it the
 * frame timeline and hands its packets to the RTP base class. */
#include <string.h>

#include <gst/rtp/gstrtpbuffer.h>
#include <lark/rtp_payload.h>

#include "larkcommon.h"
#include "larkelements.h"

#define DEFAULT_FRAMES_PER_PACKET 2

enum
{
  PROP_0,
  PROP_FRAMES_PER_PACKET,
};

struct _GstRtpLarkPay
{
  GstRTPBasePayload parent;
  gint frames_per_packet;       /* property, under the object lock */
  LarkRtpPacketizer *packetizer;        /* NULL until the first frame */
  GstClockTime first_pts;       /* timestamp of the stream's first frame */
  guint64 frames;               /* frames given to the packetizer so far */
  int last_kind;                /* LARK_FRAME_... of the last frame */
};

G_DEFINE_TYPE (GstRtpLarkPay, gst_rtp_lark_pay, GST_TYPE_RTP_BASE_PAYLOAD);
GST_ELEMENT_REGISTER_DEFINE (rtplarkpay, "rtplarkpay", GST_RANK_SECONDARY,
    GST_TYPE_RTP_LARK_PAY);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-rtp, media = (string) audio, "
        "payload = (int) [ 96, 127 ], clock-rate = (int) 8000, "
        "encoding-name = (string) LARK"));

static void
gst_rtp_lark_pay_forget_stream (GstRtpLarkPay * pay)
{
  lark_rtp_packetizer_destroy (pay->packetizer);
  pay->packetizer = NULL;
  pay->first_pts = GST_CLOCK_TIME_NONE;
  pay->frames = 0;
  pay->last_kind = LARK_FRAME_NONE;
}

static gboolean
gst_rtp_lark_pay_set_caps (GstRTPBasePayload * base, GstCaps * caps)
{
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  gboolean dtx = TRUE;
  gst_structure_get_boolean (s, "dtx", &dtx);
  gst_rtp_base_payload_set_options (base, "audio", TRUE, "LARK", LARK_RTP_CLOCK_RATE);
  /* The format parameters of the session description: what this sender uses. */
  return gst_rtp_base_payload_set_outcaps (base, "rates", G_TYPE_STRING, "8000,11800",
      "dtx", G_TYPE_STRING, dtx ? "1" : "0", NULL);
}

/* Frames per packet: the property, capped by max-ptime when that is set. */
static gint
gst_rtp_lark_pay_span (GstRtpLarkPay * pay)
{
  gint64 max_ptime = -1;
  gint span;
  GST_OBJECT_LOCK (pay);
  span = pay->frames_per_packet;
  GST_OBJECT_UNLOCK (pay);
  g_object_get (pay, "max-ptime", &max_ptime, NULL);
  if (max_ptime > 0)
    span = (gint) CLAMP (max_ptime / (gint64) GST_LARK_FRAME_DURATION, 1, span);
  return span;
}

/* Pushes one packet of the packetizer: its payload, marker and timing. */
static GstFlowReturn
gst_rtp_lark_pay_push (GstRtpLarkPay * pay, const guint8 * packet, int size)
{
  GstRTPBasePayload *base = GST_RTP_BASE_PAYLOAD (pay);
  const guint8 *payload = packet + LARK_RTP_HEADER_BYTES;
  const guint payload_len = (guint) size - LARK_RTP_HEADER_BYTES;
  /* The packet's first frame as a 64-bit count: its 32-bit timestamp
     (counted from 0, wrapping after 149 hours) lies a few frames before the
     frames taken so far. */
  const guint32 behind = (guint32) (pay->frames * LARK_RTP_TIMESTAMP_STEP)
      - GST_READ_UINT32_BE (packet + 4);
  const guint64 first_frame = pay->frames - behind / LARK_RTP_TIMESTAMP_STEP;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  guint frames = 1;
  GstBuffer *out;

  while (frames <= payload_len && (payload[frames - 1] & 0x80))
    frames++;                   /* the follow bit of each TOC entry */
  out = gst_rtp_base_payload_allocate_output_buffer (base, payload_len, 0, 0);
  gst_rtp_buffer_map (out, GST_MAP_WRITE, &rtp);
  memcpy (gst_rtp_buffer_get_payload (&rtp), payload, payload_len);
  gst_rtp_buffer_set_marker (&rtp, (packet[1] & 0x80) != 0);
  gst_rtp_buffer_unmap (&rtp);
  GST_BUFFER_PTS (out) = pay->first_pts + first_frame * GST_LARK_FRAME_DURATION;
  GST_BUFFER_DURATION (out) = frames * GST_LARK_FRAME_DURATION;
  /* Sample offsets give the base class exact RTP timestamps. */
  GST_BUFFER_OFFSET (out) = first_frame * LARK_RTP_TIMESTAMP_STEP;
  return gst_rtp_base_payload_push (base, out);
}

/* Gives one frame to the packetizer (payload NULL: lost) and pushes a packet
 * it completes. */
static GstFlowReturn
gst_rtp_lark_pay_take (GstRtpLarkPay * pay, const guint8 * payload, int len)
{
  guint8 packet[LARK_RTP_MAX_PACKET_BYTES];
  const int n = lark_rtp_packetize (pay->packetizer,
      payload == NULL ? NULL : gst_lark_payload_arg (payload, len), len, packet, sizeof packet);
  pay->frames++;
  if (n < 0) {
    GST_ELEMENT_ERROR (pay, STREAM, ENCODE, (NULL), ("packetizing failed: %s",
            lark_rtp_strerror (n)));
    return GST_FLOW_ERROR;
  }
  return n > 0 ? gst_rtp_lark_pay_push (pay, packet, n) : GST_FLOW_OK;
}

static GstFlowReturn
gst_rtp_lark_pay_start_stream (GstRtpLarkPay * pay, GstClockTime pts)
{
  int error = 0;
  /* The packetizer counts timestamps from 0; the base class adds its own
     random offset, sequence numbers and SSRC. */
  pay->packetizer = lark_rtp_packetizer_create (96, 0, 0, 0, gst_rtp_lark_pay_span (pay),
      &error);
  if (pay->packetizer == NULL) {
    GST_ELEMENT_ERROR (pay, LIBRARY, INIT, (NULL), ("cannot create the packetizer: %s",
            lark_rtp_strerror (error)));
    return GST_FLOW_ERROR;
  }
  pay->first_pts = GST_CLOCK_TIME_IS_VALID (pts) ? pts : 0;
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_rtp_lark_pay_handle_buffer (GstRTPBasePayload * base, GstBuffer * buf)
{
  GstRtpLarkPay *pay = GST_RTP_LARK_PAY (base);
  const GstClockTime pts = GST_BUFFER_PTS (buf);
  GstFlowReturn flow = GST_FLOW_OK;
  GstMapInfo map;
  gsize offset = 0;

  if (pay->packetizer == NULL)
    flow = gst_rtp_lark_pay_start_stream (pay, pts);
  /* Frames missing before this buffer: a pause of discontinuous transmission
     (untransmitted frames) or frames lost upstream. */
  if (flow == GST_FLOW_OK && GST_CLOCK_TIME_IS_VALID (pts)) {
    guint64 gap = gst_lark_frames_between (pay->first_pts +
        pay->frames * GST_LARK_FRAME_DURATION, pts);
    const gboolean pause = gst_lark_gap_is_untransmitted (pay->last_kind);
    for (; gap > 0 && flow == GST_FLOW_OK; gap--)
      flow = gst_rtp_lark_pay_take (pay, pause ? gst_lark_payload_arg (NULL, 0) : NULL, 0);
  }
  if (flow == GST_FLOW_OK && gst_buffer_map (buf, &map, GST_MAP_READ)) {
    while (flow == GST_FLOW_OK && offset < map.size) {
      LarkFileFrame frame;
      const int n = lark_file_read_frame (map.data + offset, map.size - offset, 1, &frame);
      if (n <= 0) {
        GST_ELEMENT_ERROR (pay, STREAM, FORMAT, (NULL),
            ("a buffer holds no valid frame records: %s", lark_file_strerror (n)));
        flow = GST_FLOW_ERROR;
        break;
      }
      flow = gst_rtp_lark_pay_take (pay, frame.lost ? NULL : frame.payload, frame.len);
      pay->last_kind = gst_lark_record_kind (&frame);
      offset += (gsize) n;
    }
    gst_buffer_unmap (buf, &map);
  }
  gst_buffer_unref (buf);
  return flow;
}

/* At the end of the stream and before a flush, the frames still held go out
 * as a shorter packet. */
static GstFlowReturn
gst_rtp_lark_pay_drain (GstRtpLarkPay * pay)
{
  guint8 packet[LARK_RTP_MAX_PACKET_BYTES];
  int n;
  if (pay->packetizer == NULL)
    return GST_FLOW_OK;
  n = lark_rtp_flush (pay->packetizer, packet, sizeof packet);
  return n > 0 ? gst_rtp_lark_pay_push (pay, packet, n) : GST_FLOW_OK;
}

static gboolean
gst_rtp_lark_pay_sink_event (GstRTPBasePayload * base, GstEvent * event)
{
  GstRtpLarkPay *pay = GST_RTP_LARK_PAY (base);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_EOS:
      gst_rtp_lark_pay_drain (pay);
      break;
    case GST_EVENT_FLUSH_STOP:
      gst_rtp_lark_pay_forget_stream (pay);
      break;
    default:
      break;
  }
  return GST_RTP_BASE_PAYLOAD_CLASS (gst_rtp_lark_pay_parent_class)->sink_event (base, event);
}

static GstStateChangeReturn
gst_rtp_lark_pay_change_state (GstElement * element, GstStateChange transition)
{
  GstRtpLarkPay *pay = GST_RTP_LARK_PAY (element);
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS (gst_rtp_lark_pay_parent_class)->change_state (element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    gst_rtp_lark_pay_forget_stream (pay);
  return ret;
}

static void
gst_rtp_lark_pay_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstRtpLarkPay *pay = GST_RTP_LARK_PAY (object);
  if (prop_id == PROP_FRAMES_PER_PACKET) {
    GST_OBJECT_LOCK (pay);
    pay->frames_per_packet = g_value_get_int (value);
    GST_OBJECT_UNLOCK (pay);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_rtp_lark_pay_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstRtpLarkPay *pay = GST_RTP_LARK_PAY (object);
  if (prop_id == PROP_FRAMES_PER_PACKET) {
    GST_OBJECT_LOCK (pay);
    g_value_set_int (value, pay->frames_per_packet);
    GST_OBJECT_UNLOCK (pay);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_rtp_lark_pay_finalize (GObject * object)
{
  gst_rtp_lark_pay_forget_stream (GST_RTP_LARK_PAY (object));
  G_OBJECT_CLASS (gst_rtp_lark_pay_parent_class)->finalize (object);
}

static void
gst_rtp_lark_pay_class_init (GstRtpLarkPayClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstRTPBasePayloadClass *base_class = GST_RTP_BASE_PAYLOAD_CLASS (klass);

  gobject_class->set_property = gst_rtp_lark_pay_set_property;
  gobject_class->get_property = gst_rtp_lark_pay_get_property;
  gobject_class->finalize = gst_rtp_lark_pay_finalize;
  g_object_class_install_property (gobject_class, PROP_FRAMES_PER_PACKET,
      g_param_spec_int ("frames-per-packet", "Frames per packet",
          "10 ms frames spanned by each packet (its packet time / 10 ms; 2 = 20 ms). "
          "max-ptime, when set, caps it. Packets end early before a pause of "
          "discontinuous transmission. Takes effect at the start of a stream",
          1, LARK_RTP_MAX_FRAMES, DEFAULT_FRAMES_PER_PACKET,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "RTP Lark payloader",
      "Codec/Payloader/Network/RTP",
      "Puts Lark frames into RTP packets: several frames per packet with a table of "
      "contents, the marker bit on the first packet after a pause, caps carrying the "
      "session parameters (encoding-name LARK, clock-rate 8000, rates, dtx)",
      "The Lark developers");
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_rtp_lark_pay_change_state);

  base_class->set_caps = GST_DEBUG_FUNCPTR (gst_rtp_lark_pay_set_caps);
  base_class->handle_buffer = GST_DEBUG_FUNCPTR (gst_rtp_lark_pay_handle_buffer);
  base_class->sink_event = GST_DEBUG_FUNCPTR (gst_rtp_lark_pay_sink_event);
}

static void
gst_rtp_lark_pay_init (GstRtpLarkPay * pay)
{
  pay->frames_per_packet = DEFAULT_FRAMES_PER_PACKET;
  pay->packetizer = NULL;
  gst_rtp_lark_pay_forget_stream (pay);
}
