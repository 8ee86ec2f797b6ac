/* larkenc: 16-bit mono PCM at 8 kHz in, Lark frames out. */
#include <string.h>

#include <gst/audio/gstaudioencoder.h>

#include "larkcommon.h"
#include "larkelements.h"

/* Turns blocks of PCM into buffers of Lark records. start copies the properties that stay fixed
   while running and creates the codec, set_format makes the base class cut its input into blocks
   of running_frames frames, and handle_frame codes each block. A block with at least one sent
   frame goes out as a buffer, whose end pre_push notes; a block with none only lengthens the
   pause. When the base class drains, that end and that length give the gap event. The object lock
   guards the properties alone, since the rest belongs to the base class callbacks. */
#define DEFAULT_BITRATE LARK_BITRATE_8000
#define DEFAULT_DTX FALSE
#define DEFAULT_FRAMES_PER_BUFFER 1
/* Bounds both the frames-per-buffer property and the stack array in handle_frame, so the copy
   there fits whatever value was set. */
#define MAX_FRAMES_PER_BUFFER 12

enum
{
  PROP_0,
  PROP_BITRATE,
  PROP_DTX,
  PROP_FRAMES_PER_BUFFER,
};

struct _GstLarkEnc
{
  GstAudioEncoder parent;
  LarkEncoder *encoder;
  /* Properties, under the object lock. */
  gint bitrate;
  gboolean dtx;
  gint frames_per_buffer;
  /* The dtx and frames per buffer the running encoder was set up with. */
  gboolean running_dtx;
  /* The block size asked for in set_format and the one coded in handle_frame both come from this
     copy, so a property change between the two calls cannot make them disagree. The bit rate has
     no such copy because it is read afresh for each frame. */
  gint running_frames;
  /* Where the last buffer sent ends, and the run of frames not sent since
     then (discontinuous transmission). */
  GstClockTime sent_end;
  /* Grows by whole frames and is back at 0 once a buffer goes out. */
  GstClockTime pause_duration;
};

G_DEFINE_TYPE (GstLarkEnc, gst_lark_enc, GST_TYPE_AUDIO_ENCODER);
GST_ELEMENT_REGISTER_DEFINE (larkenc, "larkenc", GST_RANK_PRIMARY, GST_TYPE_LARK_ENC);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LARK_RAW_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (GST_LARK_CAPS ", dtx = (boolean) { false, true }"));

static gboolean
gst_lark_enc_start (GstAudioEncoder * benc)
{
  GstLarkEnc *enc = GST_LARK_ENC (benc);
  int error = LARK_OK;

  /* Both values are taken under one lock, so a property write from another thread falls before or
     after the pair. */
  GST_OBJECT_LOCK (enc);
  enc->running_dtx = enc->dtx;
  enc->running_frames = enc->frames_per_buffer;
  GST_OBJECT_UNLOCK (enc);
  /* Stays invalid until a buffer has been pushed. A stream that never sends one therefore ends
     without a gap event, there being no end of a buffer to start it from. */
  enc->sent_end = GST_CLOCK_TIME_NONE;
  enc->pause_duration = 0;
  enc->encoder = lark_encoder_create (enc->running_dtx ? 1 : 0, &error);
  if (enc->encoder == NULL) {
    GST_ELEMENT_ERROR (enc, LIBRARY, INIT, (NULL),
        ("cannot create the encoder: %s", lark_strerror (error)));
    return FALSE;
  }
  return TRUE;
}

static gboolean
gst_lark_enc_stop (GstAudioEncoder * benc)
{
  GstLarkEnc *enc = GST_LARK_ENC (benc);
  lark_encoder_destroy (enc->encoder);
  enc->encoder = NULL;
  return TRUE;
}

static gboolean
gst_lark_enc_set_format (GstAudioEncoder * benc, GstAudioInfo * info)
{
  GstLarkEnc *enc = GST_LARK_ENC (benc);
  GstCaps *caps;
  gboolean ok;
  /* A 10 ms frame at 8 kHz is 80 samples, so 3 frames per buffer make blocks of 240. */
  const gint samples = LARK_FRAME_SAMPLES * enc->running_frames;

  /* Checked before the codec is reset or a block size set, so a refused format leaves both as they
     were. */
  if (GST_AUDIO_INFO_RATE (info) != LARK_SAMPLE_RATE || GST_AUDIO_INFO_CHANNELS (info) != 1) {
    GST_ELEMENT_ERROR (enc, STREAM, FORMAT, (NULL),
        ("Lark codes 8000 Hz mono, not %d Hz with %d channels",
            GST_AUDIO_INFO_RATE (info), GST_AUDIO_INFO_CHANNELS (info)));
    return FALSE;
  }
  /* A new format starts from fresh codec state; start has already created the encoder by now. */
  lark_encoder_reset (enc->encoder);
  /* Equal minimum and maximum make each block exactly this long, except a shorter last one. */
  gst_audio_encoder_set_frame_samples_min (benc, samples);
  gst_audio_encoder_set_frame_samples_max (benc, samples);
  /* One block per call: handle_frame copies no more than one, and would drop the rest. */
  gst_audio_encoder_set_frame_max (benc, 1);
  /* A last partial frame at the end of the stream is coded padded with zeros. */
  gst_audio_encoder_set_hard_min (benc, FALSE);

  caps = gst_caps_from_string (GST_LARK_CAPS);
  /* The pad template allows either value of dtx; the caps sent carry the one the encoder was
     created with. */
  gst_caps_set_simple (caps, "dtx", G_TYPE_BOOLEAN, enc->running_dtx, NULL);
  ok = gst_audio_encoder_set_output_format (benc, caps);
  gst_caps_unref (caps);
  return ok;
}

/* Holds the lock just for the read, so coding runs without it and a property write does not have
   to wait for a frame to finish. */
static gint
gst_lark_enc_current_bitrate (GstLarkEnc * enc)
{
  gint bitrate;
  GST_OBJECT_LOCK (enc);
  bitrate = enc->bitrate;
  GST_OBJECT_UNLOCK (enc);
  return bitrate;
}

/* Codes `frames` frames of `pcm` into records; returns FALSE on a codec error. */
static gboolean
gst_lark_enc_code (GstLarkEnc * enc, const gint16 * pcm, gint frames, GByteArray * records,
    gint * sent)
{
  *sent = 0;
  for (gint i = 0; i < frames; i++) {
    guint8 payload[LARK_MAX_FRAME_BYTES];
    /* Read per frame: a new bit rate takes effect at the next frame. */
    const int len = lark_encode (enc->encoder, pcm + i * LARK_FRAME_SAMPLES,
        gst_lark_enc_current_bitrate (enc), payload, sizeof payload);
    /* A negative length is an error code, zero means the frame is not sent, and a positive one is
       the payload size. */
    if (len < 0) {
      GST_ELEMENT_ERROR (enc, STREAM, ENCODE, (NULL), ("encoding failed: %s", lark_strerror (len)));
      return FALSE;
    }
    /* Called for empty payloads too, so a frame not sent keeps its place among the others. Lengths
       of 0, 20 and 0 give three records and a sent count of 1, which is enough for the buffer to
       go out. */
    gst_lark_append_record (records, payload, len);
    if (len > 0)
      (*sent)++;
  }
  return TRUE;
}

/* At the end of the stream, a pause still running is announced with a gap
 * event: nothing follows that would show it, and the decoder and the file
 * writer keep the whole timeline. */
static void
gst_lark_enc_announce_pause (GstLarkEnc * enc)
{
  /* If the last buffer ended at 200 ms and 5 frames were not sent after it, the gap starts at 200
     ms and lasts 50 ms. */
  if (GST_CLOCK_TIME_IS_VALID (enc->sent_end) && enc->pause_duration > 0)
    gst_pad_push_event (GST_AUDIO_ENCODER_SRC_PAD (enc),
        gst_event_new_gap (enc->sent_end, enc->pause_duration));
  /* Cleared so that another drain does not announce the same pause twice. */
  enc->pause_duration = 0;
}

static GstFlowReturn
gst_lark_enc_handle_frame (GstAudioEncoder * benc, GstBuffer * buf)
{
  GstLarkEnc *enc = GST_LARK_ENC (benc);
  const gint frames = enc->running_frames;
  const gsize full = (gsize) frames * LARK_FRAME_SAMPLES * sizeof (gint16);
  gint16 pcm[MAX_FRAMES_PER_BUFFER * LARK_FRAME_SAMPLES];
  GByteArray *records;
  GstMapInfo map;
  gint sent, coded;

  /* A NULL buffer is the base class draining. It brings no samples, so there is no frame to
     finish. */
  if (buf == NULL) {
    gst_lark_enc_announce_pause (enc);
    return GST_FLOW_OK;
  }
  if (!gst_buffer_map (buf, &map, GST_MAP_READ))
    return GST_FLOW_ERROR;
  /* Zeroed first, so whatever a short block does not overwrite is silence. */
  memset (pcm, 0, sizeof pcm);
  /* With 3 frames per buffer and 100 samples left, coded is (100 + 79) / 80 = 2: the second frame
     ends in 60 zeros and the third is not coded. */
  memcpy (pcm, map.data, MIN (map.size, full));
  /* A partial last buffer codes only the frames it touches. */
  coded = (gint) ((MIN (map.size, full) / sizeof (gint16) + LARK_FRAME_SAMPLES - 1) /
      LARK_FRAME_SAMPLES);
  /* The samples are in pcm now, so the input can be released before coding. The base class owns
     the buffer, hence no unref. */
  gst_buffer_unmap (buf, &map);

  records = g_byte_array_sized_new ((guint) (coded * LARK_FILE_MAX_RECORD_BYTES));
  if (!gst_lark_enc_code (enc, pcm, coded, records, &sent)) {
    g_byte_array_unref (records);
    return GST_FLOW_ERROR;
  }
  if (sent == 0) {
    /* Nothing to send (discontinuous transmission): no buffer, the timeline
       moves on. */
    g_byte_array_unref (records);
    /* Counts the frames coded, not the block size, so a short last block adds only the frames it
       touches. Three frames add 30 ms. */
    enc->pause_duration += (GstClockTime) coded * GST_LARK_FRAME_DURATION;
    /* The NULL buffer with -1 drops all the samples handed over. Their time still counts, so the
       next buffer is stamped after the pause. */
    return gst_audio_encoder_finish_frame (benc, NULL, -1);
  }
  /* The jump in timestamps before this buffer shows the pause, so no gap event is due for it. */
  enc->pause_duration = 0;
  /* The new buffer takes over the records, which is why only the other paths unref them. */
  return gst_audio_encoder_finish_frame (benc, gst_lark_buffer_take (records), -1);
}

/* The base class has stamped the buffer: remember where it ends. */
static GstFlowReturn
gst_lark_enc_pre_push (GstAudioEncoder * benc, GstBuffer ** buffer)
{
  GstLarkEnc *enc = GST_LARK_ENC (benc);
  /* A buffer without both stamps has no known end, so the previous one is kept. */
  if (GST_BUFFER_PTS_IS_VALID (*buffer) && GST_BUFFER_DURATION_IS_VALID (*buffer))
    enc->sent_end = GST_BUFFER_PTS (*buffer) + GST_BUFFER_DURATION (*buffer);
  return GST_FLOW_OK;
}

static void
gst_lark_enc_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstLarkEnc *enc = GST_LARK_ENC (object);
  GST_OBJECT_LOCK (enc);
  switch (prop_id) {
    case PROP_BITRATE:{
      const gint bitrate = g_value_get_int (value);
      /* The parameter range admits everything between the two rates, so the exact values are
         checked here: 9000 passes the range, is refused with a warning and leaves the old rate in
         place. */
      if (bitrate == LARK_BITRATE_8000 || bitrate == LARK_BITRATE_11800)
        enc->bitrate = bitrate;
      else
        g_warning ("larkenc: bitrate must be 8000 or 11800, not %d (kept %d)", bitrate,
            enc->bitrate);
      break;
    }
    case PROP_DTX:
      /* Only stored: the running encoder keeps its copy until start runs again. */
      enc->dtx = g_value_get_boolean (value);
      break;
    case PROP_FRAMES_PER_BUFFER:
      /* GObject has checked the range by now, so the value is between 1 and MAX_FRAMES_PER_BUFFER. */
      enc->frames_per_buffer = g_value_get_int (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (enc);
}

static void
gst_lark_enc_get_property (GObject * object, guint prop_id, GValue * value, GParamSpec * pspec)
{
  GstLarkEnc *enc = GST_LARK_ENC (object);
  /* Reports the values as set, which for dtx and frames per buffer can differ from those in use
     until the next start. */
  GST_OBJECT_LOCK (enc);
  switch (prop_id) {
    case PROP_BITRATE:
      g_value_set_int (value, enc->bitrate);
      break;
    case PROP_DTX:
      g_value_set_boolean (value, enc->dtx);
      break;
    case PROP_FRAMES_PER_BUFFER:
      g_value_set_int (value, enc->frames_per_buffer);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (enc);
}

static void
gst_lark_enc_class_init (GstLarkEncClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioEncoderClass *enc_class = GST_AUDIO_ENCODER_CLASS (klass);

  gobject_class->set_property = gst_lark_enc_set_property;
  gobject_class->get_property = gst_lark_enc_get_property;

  g_object_class_install_property (gobject_class, PROP_BITRATE,
      g_param_spec_int ("bitrate", "Bit rate",
          "Bit rate of the coded speech in bit/s: 8000 or 11800 (other values are refused "
          "with a warning). May change while playing: the next frame is coded at the new rate",
          LARK_BITRATE_8000, LARK_BITRATE_11800, DEFAULT_BITRATE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_DTX,
      g_param_spec_boolean ("dtx", "Discontinuous transmission",
          "Send silence as silence descriptors and stop sending during pauses (no buffers, "
          "timestamps jump); the decoder fills the pauses with comfort noise. Takes effect "
          "when the element starts",
          DEFAULT_DTX, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property (gobject_class, PROP_FRAMES_PER_BUFFER,
      g_param_spec_int ("frames-per-buffer", "Frames per buffer",
          "10 ms frames in each output buffer (records in time order; with dtx, frames not "
          "sent inside a buffer are kept as untransmitted records, and a span with nothing to "
          "send gives no buffer). Takes effect when the element starts",
          1, MAX_FRAMES_PER_BUFFER, DEFAULT_FRAMES_PER_BUFFER,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Lark speech encoder",
      "Codec/Encoder/Audio",
      "Codes 8 kHz mono speech as Lark frames at 8.0 or 11.8 kbit/s, optionally with "
      "discontinuous transmission", "The Lark developers");

  enc_class->start = GST_DEBUG_FUNCPTR (gst_lark_enc_start);
  enc_class->stop = GST_DEBUG_FUNCPTR (gst_lark_enc_stop);
  enc_class->set_format = GST_DEBUG_FUNCPTR (gst_lark_enc_set_format);
  enc_class->handle_frame = GST_DEBUG_FUNCPTR (gst_lark_enc_handle_frame);
  enc_class->pre_push = GST_DEBUG_FUNCPTR (gst_lark_enc_pre_push);
}

static void
gst_lark_enc_init (GstLarkEnc * enc)
{
  /* The parameter specs lack a construct flag, so GObject does not apply their defaults. Using the
     same macros here keeps the advertised and the real defaults equal. */
  enc->bitrate = DEFAULT_BITRATE;
  enc->dtx = DEFAULT_DTX;
  enc->frames_per_buffer = DEFAULT_FRAMES_PER_BUFFER;
  /* At the end of the stream handle_frame (NULL) announces a pause still running. */
  gst_audio_encoder_set_drainable (GST_AUDIO_ENCODER (enc), TRUE);
  /* Caps are accepted by comparing them with the pad template; set_format still checks rate and
     channels itself. */
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_AUDIO_ENCODER_SINK_PAD (enc));
}
