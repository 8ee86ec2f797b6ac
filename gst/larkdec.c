/* larkdec: Lark frames in, 16-bit mono PCM at 8 kHz out, with no holes:
 * lost frames are concealed and pauses of discontinuous transmission filled
 * with comfort noise. */
#include <string.h>

#include <gst/audio/gstaudiodecoder.h>

#include "larkcommon.h"
#include "larkelements.h"

struct _GstLarkDec
{
  GstAudioDecoder parent;
  LarkDecoder *decoder;
  /* Where the next frame is expected (GST_CLOCK_TIME_NONE before the first). */
  GstClockTime next_pts;
  /* The kind of the last frame decoded (LARK_FRAME_...). */
  int last_kind;
};

G_DEFINE_TYPE (GstLarkDec, gst_lark_dec, GST_TYPE_AUDIO_DECODER);
GST_ELEMENT_REGISTER_DEFINE (larkdec, "larkdec", GST_RANK_PRIMARY, GST_TYPE_LARK_DEC);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_RAW_CAPS));

static void
gst_lark_dec_forget_position (GstLarkDec * dec)
{
  dec->next_pts = GST_CLOCK_TIME_NONE;
  dec->last_kind = LARK_FRAME_NONE;
}

static gboolean
gst_lark_dec_start (GstAudioDecoder * bdec)
{
  GstLarkDec *dec = GST_LARK_DEC (bdec);
  int error = LARK_OK;

  dec->decoder = lark_decoder_create (&error);
  if (dec->decoder == NULL) {
    GST_ELEMENT_ERROR (dec, LIBRARY, INIT, (NULL),
        ("cannot create the decoder: %s", lark_strerror (error)));
    return FALSE;
  }
  gst_lark_dec_forget_position (dec);
  return TRUE;
}

static gboolean
gst_lark_dec_stop (GstAudioDecoder * bdec)
{
  GstLarkDec *dec = GST_LARK_DEC (bdec);
  lark_decoder_destroy (dec->decoder);
  dec->decoder = NULL;
  return TRUE;
}

static gboolean
gst_lark_dec_set_format (GstAudioDecoder * bdec, GstCaps * caps)
{
  GstAudioInfo info;
  (void) caps;
  gst_audio_info_init (&info);
  gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16, LARK_SAMPLE_RATE, 1, NULL);
  return gst_audio_decoder_set_output_format (bdec, &info);
}

static void
gst_lark_dec_flush (GstAudioDecoder * bdec, gboolean hard)
{
  GstLarkDec *dec = GST_LARK_DEC (bdec);
  if (hard && dec->decoder != NULL)
    lark_decoder_reset (dec->decoder);
  gst_lark_dec_forget_position (dec);
}

/* Decodes one frame into out: a payload of len bytes (0: untransmitted), or a
 * lost frame when lost is TRUE. */
static gboolean
gst_lark_dec_decode_one (GstLarkDec * dec, const guint8 * payload, int len, gboolean lost,
    GByteArray * out)
{
  gint16 pcm[LARK_FRAME_SAMPLES];
  LarkFrameInfo info;
  const int n = lark_decode (dec->decoder, lost ? NULL : gst_lark_payload_arg (payload, len), len,
      pcm);

  if (n < 0) {
    GST_ELEMENT_ERROR (dec, STREAM, DECODE, (NULL), ("decoding failed: %s", lark_strerror (n)));
    return FALSE;
  }
  g_byte_array_append (out, (const guint8 *) pcm, sizeof pcm);
  lark_decoder_get_last_frame_info (dec->decoder, &info);
  dec->last_kind = info.kind;
  /* Concealment inside a pause continues the comfort noise: still a pause. */
  if (info.kind == LARK_FRAME_CONCEALED && info.bitrate == 0)
    dec->last_kind = LARK_FRAME_UNTRANSMITTED;
  return TRUE;
}

/* Decodes `count` missing frames: untransmitted inside a pause, else lost. */
static gboolean
gst_lark_dec_fill_gap (GstLarkDec * dec, guint64 count, GByteArray * out)
{
  for (guint64 i = 0; i < count; i++) {
    const gboolean pause = gst_lark_gap_is_untransmitted (dec->last_kind);
    if (!gst_lark_dec_decode_one (dec, NULL, 0, !pause, out))
      return FALSE;
  }
  return TRUE;
}

/* Decodes the records of one buffer; a buffer that does not parse is
 * concealed whole (its duration, or one frame) and counted as an error. */
static gboolean
gst_lark_dec_decode_records (GstLarkDec * dec, GstBuffer * buf, GByteArray * out)
{
  GstMapInfo map;
  gsize offset = 0;
  gboolean ok = TRUE;
  const guint before = out->len;

  if (!gst_buffer_map (buf, &map, GST_MAP_READ))
    return FALSE;
  while (ok && offset < map.size) {
    LarkFileFrame frame;
    const int n = lark_file_read_frame (map.data + offset, map.size - offset, 1, &frame);
    if (n <= 0) {
      GstFlowReturn flow = GST_FLOW_OK;
      guint64 frames = GST_BUFFER_DURATION_IS_VALID (buf) ?
          MAX (1, gst_lark_frames_between (0, GST_BUFFER_DURATION (buf))) : 1;
      g_byte_array_set_size (out, before);
      GST_AUDIO_DECODER_ERROR (dec, 1, STREAM, DECODE, (NULL),
          ("a buffer of %" G_GSIZE_FORMAT " bytes holds no valid frame records (%s): "
              "concealed", map.size, lark_file_strerror (n)), flow);
      ok = flow == GST_FLOW_OK && gst_lark_dec_fill_gap (dec, frames, out);
      break;
    }
    ok = gst_lark_dec_decode_one (dec, frame.payload, frame.len, frame.lost, out);
    offset += (gsize) n;
  }
  gst_buffer_unmap (buf, &map);
  return ok;
}

static GstFlowReturn
gst_lark_dec_handle_frame (GstAudioDecoder * bdec, GstBuffer * buf)
{
  GstLarkDec *dec = GST_LARK_DEC (bdec);
  GByteArray *out;
  GstClockTime pts;
  gboolean ok;

  if (buf == NULL)
    return GST_FLOW_OK;         /* nothing is held back: nothing to drain */

  pts = GST_BUFFER_PTS (buf);
  out = g_byte_array_new ();
  /* Frames missing before this buffer: a pause or a loss. */
  ok = gst_lark_dec_fill_gap (dec, gst_lark_frames_between (dec->next_pts, pts), out);
  if (ok && gst_buffer_get_size (buf) == 0) {
    /* Missing data announced by a gap event: conceal its duration. */
    guint64 frames = GST_BUFFER_DURATION_IS_VALID (buf) ?
        gst_lark_frames_between (0, GST_BUFFER_DURATION (buf)) : 1;
    ok = gst_lark_dec_fill_gap (dec, frames, out);
  } else if (ok) {
    ok = gst_lark_dec_decode_records (dec, buf, out);
  }
  if (!ok) {
    g_byte_array_unref (out);
    return GST_FLOW_ERROR;
  }
  if (GST_CLOCK_TIME_IS_VALID (pts) && !GST_CLOCK_TIME_IS_VALID (dec->next_pts))
    dec->next_pts = pts;
  if (GST_CLOCK_TIME_IS_VALID (dec->next_pts))
    dec->next_pts += gst_util_uint64_scale (out->len / sizeof (gint16), GST_SECOND,
        LARK_SAMPLE_RATE);
  if (out->len == 0) {
    g_byte_array_unref (out);
    return gst_audio_decoder_finish_frame (bdec, NULL, 1);
  }
  return gst_audio_decoder_finish_frame (bdec, gst_lark_buffer_take (out), 1);
}

static void
gst_lark_dec_class_init (GstLarkDecClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioDecoderClass *dec_class = GST_AUDIO_DECODER_CLASS (klass);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Lark speech decoder",
      "Codec/Decoder/Audio",
      "Decodes Lark frames to 8 kHz mono speech; conceals lost frames (gap events, "
      "timestamp gaps after speech, lost records) and fills pauses of discontinuous "
      "transmission with comfort noise, so the output has no holes", "The Lark developers");

  dec_class->start = GST_DEBUG_FUNCPTR (gst_lark_dec_start);
  dec_class->stop = GST_DEBUG_FUNCPTR (gst_lark_dec_stop);
  dec_class->set_format = GST_DEBUG_FUNCPTR (gst_lark_dec_set_format);
  dec_class->flush = GST_DEBUG_FUNCPTR (gst_lark_dec_flush);
  dec_class->handle_frame = GST_DEBUG_FUNCPTR (gst_lark_dec_handle_frame);
}

static void
gst_lark_dec_init (GstLarkDec * dec)
{
  GstAudioDecoder *bdec = GST_AUDIO_DECODER (dec);
  gst_audio_decoder_set_plc_aware (bdec, TRUE);
  /* Conceal missing data by default: the output timeline has no holes. */
  gst_audio_decoder_set_plc (bdec, TRUE);
  gst_audio_decoder_set_drainable (bdec, TRUE);
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_AUDIO_DECODER_SINK_PAD (dec));
  gst_lark_dec_forget_position (dec);
}
