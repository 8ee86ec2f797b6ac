/* Each element on a GstHarness, compared with what the library gives for the
 * same frames. */
#include <stdio.h>
#include <string.h>

#include <glib/gstdio.h>

#include <gst/app/gstappsink.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <lark/file_format.h>
#include <lark/lark.h>
#include <lark/rtp_payload.h>

/* Drives the Lark encoder, decoder, parser and RTP elements with recorded speech or made-up
   payloads and checks the bytes, timestamps, caps and flags that come out. The expected results
   come from calling the library directly: encode_stream and decode_stream work out what an element
   should give, and a test then compares it with the buffers pulled from the element. The recorded
   samples sit in one shared array that lark_suite fills before a test runs. Tests of single
   elements push through a harness; those for duration and seeking build real pipelines over
   temporary files, because they need a source that knows its size and can seek. */
#define RAW_CAPS "audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved"
#define LARK_CAPS "audio/x-lark,rate=8000,channels=1,framed=true"
/* One frame lasts 10 ms, so frame i starts at i * FRAME_NS; the tests turn frame numbers into
   timestamps with this. */
#define FRAME_NS (10 * GST_MSECOND)
/* 400 frames are 4 s of sound. This bounds both the sample array and a Stream, so no test may
   encode more frames than this. */
#define MAX_FRAMES 400

/* The first `frames` frames of the recorded sample. */
static gint16 speech[MAX_FRAMES * LARK_FRAME_SAMPLES];

/* Reads the whole array as a single item, so a file that is too short fails just like a missing
   one, and g_error ends the program before a test could run on partly filled samples. */
static void
load_speech (void)
{
  FILE *f = fopen (LARK_SPEECH_FILE, "rb");
  if (f == NULL || fread (speech, sizeof speech, 1, f) != 1)
    g_error ("cannot read %s", LARK_SPEECH_FILE);
  fclose (f);
}

/* A coded stream as the library makes it. */
typedef struct
{
  int frames;
  /* Payload bytes of each frame; 0 means the encoder chose not to transmit the frame. */
  int len[MAX_FRAMES];
  guint8 payload[MAX_FRAMES][LARK_MAX_FRAME_BYTES];
} Stream;

/* One encoder codes all frames in order, since its state carries over from frame to frame; the
   bitrate is looked up per frame, so a change takes effect exactly at a chosen index. The caller
   provides at least `frames` frames of pcm and as many bitrates. A length of 0 is a valid result,
   and only negative ones fail. */
static void
encode_stream (Stream * s, int frames, int dtx, const int *bitrate_of_frame, const gint16 * pcm)
{
  int err;
  LarkEncoder *enc = lark_encoder_create (dtx, &err);
  s->frames = frames;
  for (int i = 0; i < frames; i++) {
    s->len[i] = lark_encode (enc, pcm + i * LARK_FRAME_SAMPLES, bitrate_of_frame[i], s->payload[i],
        LARK_MAX_FRAME_BYTES);
    fail_unless (s->len[i] >= 0);
  }
  lark_encoder_destroy (enc);
}

/* Samples pcm[first frame ...] as a timestamped buffer of `frames` frames. */
static GstBuffer *
pcm_buffer (const gint16 * pcm, int first, int frames)
{
  /* The buffer gets its own copy of the samples, so the caller's array may change or go away
     afterwards. */
  GstBuffer *buf = gst_buffer_new_memdup (pcm + first * LARK_FRAME_SAMPLES,
      (gsize) frames * LARK_FRAME_SAMPLES * sizeof (gint16));
  GST_BUFFER_PTS (buf) = (GstClockTime) first * FRAME_NS;
  GST_BUFFER_DURATION (buf) = (GstClockTime) frames * FRAME_NS;
  return buf;
}

/* Wraps one frame as a single file record, the framing that the audio/x-lark caps with framed=true
   carry. The timestamp follows from the frame number alone: frame 22 is stamped 220 ms whether or
   not frames 20 and 21 were pushed, which is how tests create jumps. */
static GstBuffer *
record_buffer (const guint8 * payload, int len, int frame)
{
  guint8 record[LARK_FILE_MAX_RECORD_BYTES];
  const int n = lark_file_write_frame (payload, len, record, sizeof record);
  GstBuffer *buf = gst_buffer_new_memdup (record, (gsize) n);
  GST_BUFFER_PTS (buf) = (GstClockTime) frame * FRAME_NS;
  GST_BUFFER_DURATION (buf) = FRAME_NS;
  return buf;
}

/* Pulls every buffer the harness has into one array of samples. */
static GByteArray *
pull_all (GstHarness * h)
{
  GByteArray *out = g_byte_array_new ();
  GstBuffer *buf;
  /* The loop ends as soon as the harness queue is empty and does not wait for more, so everything
     must have been pushed before. The caller frees the returned array. */
  while ((buf = gst_harness_try_pull (h)) != NULL) {
    GstMapInfo map;
    gst_buffer_map (buf, &map, GST_MAP_READ);
    g_byte_array_append (out, map.data, (guint) map.size);
    gst_buffer_unmap (buf, &map);
    gst_buffer_unref (buf);
  }
  return out;
}

/* Pushes two buffers of ten frames and expects twenty buffers of one frame each, identical to the
   records the library writes. The first ten are expected at 8000 although the test sets no bitrate
   before them. */
GST_START_TEST (encoder_codes_each_frame_at_the_rate_set_before_it)
{
  GstHarness *h = gst_harness_new ("larkenc");
  int rates[20];
  Stream want;
  for (int i = 0; i < 20; i++)
    rates[i] = i < 10 ? 8000 : 11800;
  encode_stream (&want, 20, 0, rates, speech);

  gst_harness_set_src_caps_str (h, RAW_CAPS);
  fail_unless_equals_int (gst_harness_push (h, pcm_buffer (speech, 0, 10)), GST_FLOW_OK);
  /* Set between the two pushes, so the change has to show from frame 10 on and must not touch
     frames 0 to 9. */
  g_object_set (h->element, "bitrate", 11800, NULL);      /* while playing */
  fail_unless_equals_int (gst_harness_push (h, pcm_buffer (speech, 10, 10)), GST_FLOW_OK);
  for (int i = 0; i < 20; i++) {
    GstBuffer *buf = gst_harness_pull (h);
    guint8 record[LARK_FILE_MAX_RECORD_BYTES];
    const int n = lark_file_write_frame (want.payload[i], want.len[i], record, sizeof record);
    fail_unless_equals_uint64 (GST_BUFFER_PTS (buf), i * FRAME_NS);
    fail_unless_equals_uint64 (GST_BUFFER_DURATION (buf), FRAME_NS);
    fail_unless_equals_int ((int) gst_buffer_get_size (buf), n);
    fail_unless (gst_buffer_memcmp (buf, 0, record, (gsize) n) == 0, "frame %d differs", i);
    gst_buffer_unref (buf);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Follows the covered time through the output: buffers may leave holes but not overlap, and the
   final gap event must close the stretch from the last buffer to the end of the input. */
GST_START_TEST (encoder_with_dtx_sends_nothing_in_a_pause_and_announces_its_end)
{
  GstHarness *h = gst_harness_new_parse ("larkenc dtx=true");
  /* Static storage starts out zeroed, so only the first 50 frames need copying and frames 50 to
     149 stay digital silence. */
  static gint16 input[150 * LARK_FRAME_SAMPLES];
  GstClockTime covered = 0;
  GstBuffer *buf;
  GstEvent *ev;
  guint buffers = 0;

  gst_harness_set_src_caps_str (h, RAW_CAPS);
  memcpy (input, speech, 50 * LARK_FRAME_SAMPLES * sizeof (gint16));   /* then silence */
  gst_harness_push (h, pcm_buffer (input, 0, 150));
  gst_harness_push_event (h, gst_event_new_eos ());
  while ((buf = gst_harness_try_pull (h)) != NULL) {
    fail_unless (GST_BUFFER_PTS (buf) >= covered);
    covered = GST_BUFFER_PTS (buf) + GST_BUFFER_DURATION (buf);
    buffers++;
    gst_buffer_unref (buf);
  }
  fail_unless (buffers < 150, "a pause was sent (%u buffers for 150 frames)", buffers);
  /* The pause at the end is announced with a gap to the end of the input. */
  while ((ev = gst_harness_try_pull_event (h)) != NULL) {
    /* Gaps are read after all buffers, when `covered` already stands at the end of the last one. A
       gap event for an earlier pause would therefore fail the check on its start; several gaps in
       a row at the end would pass. */
    if (GST_EVENT_TYPE (ev) == GST_EVENT_GAP) {
      GstClockTime ts, duration;
      gst_event_parse_gap (ev, &ts, &duration);
      fail_unless_equals_uint64 (ts, covered);
      covered = ts + duration;
    }
    gst_event_unref (ev);
  }
  /* 150 frames of 10 ms: buffers and gap together must reach exactly 1.5 s. */
  fail_unless_equals_uint64 (covered, 150 * FRAME_NS);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Decodes `want` with the frames in lost[] lost, as the library does. */
static void
decode_stream (const Stream * s, const gboolean * lost, gint16 * pcm)
{
  int err;
  LarkDecoder *dec = lark_decoder_create (&err);
  /* The decoder tells frames apart by pointer and length: NULL is a lost frame, a non-NULL pointer
     with length 0 an untransmitted one. This array only supplies such a pointer; its content does
     not matter. */
  static const guint8 none[1] = { 0 };
  for (int i = 0; i < s->frames; i++) {
    const guint8 *p = lost[i] ? NULL : (s->len[i] == 0 ? none : s->payload[i]);
    /* Each call has to give a whole frame, concealed ones included, so that frame i lands at i *
       LARK_FRAME_SAMPLES and the result can be compared as one block. */
    fail_unless (lark_decode (dec, p, lost[i] ? 0 : s->len[i], pcm + i * LARK_FRAME_SAMPLES) ==
        LARK_FRAME_SAMPLES);
  }
  lark_decoder_destroy (dec);
}

/* Pushes 37 of 40 frames and still expects 40 frames of sound, equal to what the library decodes
   with the same three marked lost. Frame 22 arrives stamped 220 ms while the decoder stands at 200
   ms, so it must conceal two frames before decoding it. */
GST_START_TEST (decoder_conceals_gap_events_and_missing_timestamps)
{
  GstHarness *h = gst_harness_new ("larkdec");
  int rates[40];
  gboolean lost[40] = { FALSE };
  static gint16 want[40 * LARK_FRAME_SAMPLES];
  Stream s;
  GByteArray *got;

  for (int i = 0; i < 40; i++)
    rates[i] = 11800;
  /* Coded without DTX, so the frames left out below stand for losses and not for a pause. */
  encode_stream (&s, 40, 0, rates, speech);
  lost[7] = TRUE;               /* announced by a gap event */
  lost[20] = lost[21] = TRUE;   /* a jump of the timestamps */
  decode_stream (&s, lost, want);

  gst_harness_set_src_caps_str (h, LARK_CAPS);
  for (int i = 0; i < 40; i++) {
    /* Frame 7 is also marked in lost[], so it has to be tested first; otherwise it would be
       skipped silently like frames 20 and 21. */
    if (i == 7)
      gst_harness_push_event (h, gst_event_new_gap (7 * FRAME_NS, FRAME_NS));
    else if (!lost[i])
      fail_unless_equals_int (gst_harness_push (h, record_buffer (s.payload[i], s.len[i], i)),
          GST_FLOW_OK);
  }
  got = pull_all (h);
  fail_unless_equals_int (got->len, sizeof want);
  fail_unless (memcmp (got->data, want, sizeof want) == 0);
  g_byte_array_unref (got);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The packets of a stream through rtplarkpay. */
static GPtrArray *
packetize (const Stream * s, int frames_per_packet)
{
  gchar *desc = g_strdup_printf ("rtplarkpay frames-per-packet=%d", frames_per_packet);
  GstHarness *h = gst_harness_new_parse (desc);
  GPtrArray *packets = g_ptr_array_new_with_free_func ((GDestroyNotify) gst_buffer_unref);
  GstBuffer *buf;
  g_free (desc);
  gst_harness_set_src_caps_str (h, LARK_CAPS ",dtx=true");
  for (int i = 0; i < s->frames; i++)
    if (s->len[i] > 0)          /* untransmitted frames make no buffer */
      gst_harness_push (h, record_buffer (s->payload[i], s->len[i], i));
  /* The payloader drains its packetizer on EOS; without this event the last frames, when they do
     not fill a packet, would be missing from the result. */
  gst_harness_push_event (h, gst_event_new_eos ());
  while ((buf = gst_harness_try_pull (h)) != NULL)
    g_ptr_array_add (packets, buf);
  /* The packets outlive the harness: the array holds the references and drops them when it is
     freed. */
  gst_harness_teardown (h);
  return packets;
}

/* Sends the same packets, minus a few, down two paths: through rtplarkdepay and larkdec, and
   through the library's own depacketizer, timeline and decoder. The sound of both must match byte
   for byte. */
GST_START_TEST (rtp_marks_talkspurts_and_loss_decodes_as_the_library_does)
{
  /* Indexes of packets left out: two in a row, then two single ones. The check for more than 40
     packets makes sure that all four exist. */
  static const guint dropped[] = { 5, 6, 20, 31 };
  static gint16 want[MAX_FRAMES * LARK_FRAME_SAMPLES];
  int rates[MAX_FRAMES];
  Stream s;
  GPtrArray *packets;
  GstHarness *h = gst_harness_new_parse ("rtplarkdepay ! larkdec");
  LarkRtpTimeline timeline;
  LarkDecoder *dec = lark_decoder_create (NULL);
  gsize want_samples = 0;
  guint32 expected_ts = 0;
  GByteArray *got;
  static const guint8 none[1] = { 0 };

  for (int i = 0; i < MAX_FRAMES; i++)
    rates[i] = (i / 50) % 2 ? 11800 : 8000;
  encode_stream (&s, MAX_FRAMES, 1, rates, speech);
  packets = packetize (&s, 3);
  fail_unless (packets->len > 40);

  lark_rtp_timeline_init (&timeline);
  gst_harness_set_src_caps_str (h, "application/x-rtp,media=audio,clock-rate=8000,"
      "encoding-name=LARK,payload=96");
  for (guint p = 0; p < packets->len; p++) {
    GstBuffer *buf = g_ptr_array_index (packets, p);
    GstMapInfo map;
    LarkRtpPacketInfo info;
    LarkRtpFrame frames[LARK_RTP_MAX_FRAMES];
    long lost = 0, untransmitted = 0;
    gboolean drop = FALSE;
    int n;

    gst_buffer_map (buf, &map, GST_MAP_READ);
    n = lark_rtp_depacketize (map.data, map.size, -1, &info, frames, LARK_RTP_MAX_FRAMES);
    gst_buffer_unmap (buf, &map);
    fail_unless (n > 0, "packet %u: %s", p, lark_rtp_strerror (n));
    /* The marker bit: set exactly where the timestamps jump (a new talkspurt). */
    fail_unless_equals_int (info.marker, p == 0 || info.timestamp != expected_ts);
    /* The timestamp a packet would have if it followed without a pause: 80 units per frame, so
       three frames at timestamp 0 lead to 240. It is updated before the drop below, so the marker
       check covers dropped packets too. */
    expected_ts = info.timestamp + (guint32) (n * LARK_RTP_TIMESTAMP_STEP);

    for (guint d = 0; d < G_N_ELEMENTS (dropped); d++)
      drop |= dropped[d] == p;
    /* A dropped packet reaches neither path, so both learn of the loss only from the missing
       sequence number at the next packet. */
    if (drop)
      continue;
    /* The push takes over a reference, while the array still owns the packet and frees it at the
       end; hence the extra one. */
    gst_harness_push (h, gst_buffer_ref (buf));
    /* What the library's receiving side makes of the same packets. */
    fail_unless (lark_rtp_timeline_next (&timeline, &info, &lost, &untransmitted) == 0);
    /* Same order as the records of gst_rtp_lark_depay_process: untransmitted frames, then lost
       ones, then the packet's own. With 2 untransmitted, 3 lost and n = 3, i = 0 and 1 are the
       pause, 2 to 4 the losses, and 5 to 7 are frames[0] to frames[2]. */
    for (long i = 0; i < untransmitted + lost + n; i++) {
      const LarkRtpFrame *f = i >= untransmitted + lost ? &frames[i - untransmitted - lost] : NULL;
      const guint8 *payload = f == NULL ? (i < untransmitted ? none : NULL)
          : (f->lost ? NULL : (f->len == 0 ? none : f->payload));
      lark_decode (dec, payload, f == NULL ? 0 : f->len, want + want_samples);
      want_samples += LARK_FRAME_SAMPLES;
    }
  }
  got = pull_all (h);
  fail_unless_equals_int (got->len, want_samples * sizeof (gint16));
  fail_unless (memcmp (got->data, want, got->len) == 0);
  g_byte_array_unref (got);
  lark_decoder_destroy (dec);
  g_ptr_array_unref (packets);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* An RTP packet of frames first and first + 1 of the stream, as the library
 * sends it, with the given sequence number, timestamp and arrival time. */
static GstBuffer *
rtp_packet (const Stream * s, int first, guint16 sequence, guint32 timestamp, GstClockTime pts)
{
  guint8 packet[LARK_RTP_MAX_PACKET_BYTES];
  /* A new packetizer for each packet, so sequence number and timestamp are exactly those given,
     however far they lie from the previous packet. With two frames per packet the first call only
     stores its frame and returns 0; the second returns the packet's size. Frame first + 1 must
     exist in the stream. */
  LarkRtpPacketizer *p = lark_rtp_packetizer_create (96, 1, sequence, timestamp, 2, NULL);
  int n = lark_rtp_packetize (p, s->payload[first], s->len[first], packet, sizeof packet);
  GstBuffer *buf;
  fail_unless_equals_int (n, 0);
  n = lark_rtp_packetize (p, s->payload[first + 1], s->len[first + 1], packet, sizeof packet);
  fail_unless (n > 0);
  lark_rtp_packetizer_destroy (p);
  buf = gst_buffer_new_memdup (packet, (gsize) n);
  GST_BUFFER_PTS (buf) = pts;
  return buf;
}

/* The number of records in a buffer of the depayloader, and how many of them
 * are untransmitted. */
static int
count_records (GstBuffer * buf, int *untransmitted)
{
  GstMapInfo map;
  gsize offset = 0;
  int records = 0;
  *untransmitted = 0;
  gst_buffer_map (buf, &map, GST_MAP_READ);
  /* Records carry no count, so the buffer is walked by the size each read returns; a record that
     cannot be read fails the test instead of looping forever. */
  while (offset < map.size) {
    LarkFileFrame f;
    const int n = lark_file_read_frame (map.data + offset, map.size - offset, 1, &f);
    fail_unless (n > 0);
    *untransmitted += !f.lost && f.len == 0;
    records++;
    offset += (gsize) n;
  }
  gst_buffer_unmap (buf, &map);
  return records;
}

GST_START_TEST (depayloader_fills_at_most_the_longest_gap_and_resynchronises_beyond)
{
  /* After a first packet (sequence number 0, timestamp 0, at time 0), two
     more in sequence: the timestamps and arrival times of each, what comes
     out of it (records, untransmitted among them, time, discontinuity). */
  const guint32 slot = LARK_RTP_TIMESTAMP_STEP, far = (2 + LARK_RTP_MAX_GAP_FRAMES + 100) * slot;
  /* The first packet leaves the stream at frame 2, or 20 ms. In the first case timestamp 102 *
     slot lies 100 frames beyond that, so 100 untransmitted records and the packet's two go out
     together, stamped 20 ms. The stream then stands at frame 104, and the next packet follows at
     1040 ms without a gap. */
  const struct
  {
    const char *what;
    guint32 ts[2];
    GstClockTime pts[2];
    int records[2], untransmitted[2];
    /* Beyond the longest gap the arrival time decides. In the second case 20 ms is not later than
       where the stream stands, so the timeline stays put, and the return to timestamp 4 * slot is
       a second discontinuity. In the third case the arrival time, far / 8 ms at 8 timestamp units
       per ms, is later, so the stream moves there and the following packet is in order again. */
    GstClockTime want_pts[2];
    gboolean discont[2];
  } cases[] = {
    {"a pause of 100 frames", {102 * slot, 104 * slot}, {1020 * GST_MSECOND, 1040 * GST_MSECOND},
        {102, 2}, {100, 0}, {20 * GST_MSECOND, 1040 * GST_MSECOND}, {FALSE, FALSE}},
    {"a far timestamp in one packet", {far, 4 * slot}, {20 * GST_MSECOND, 40 * GST_MSECOND},
        {2, 2}, {0, 0}, {20 * GST_MSECOND, 40 * GST_MSECOND}, {TRUE, TRUE}},
    {"a pause longer than the longest gap", {far, far + 2 * slot},
          {far / 8 * GST_MSECOND, (far / 8 + 20) * GST_MSECOND},
          {2, 2}, {0, 0}, {far / 8 * GST_MSECOND, (far / 8 + 20) * GST_MSECOND}, {TRUE, FALSE}},
  };
  int rates[6] = { 8000, 8000, 8000, 8000, 8000, 8000 };
  Stream s;
  encode_stream (&s, 6, 0, rates, speech);

  for (guint c = 0; c < G_N_ELEMENTS (cases); c++) {
    /* A new element for each case, since the timeline and the frame count of the one before would
       shift the expected times. */
    GstHarness *h = gst_harness_new ("rtplarkdepay");
    GstBuffer *buf;
    int untransmitted;
    gst_harness_set_src_caps_str (h, "application/x-rtp,media=audio,clock-rate=8000,"
        "encoding-name=LARK,payload=96");
    /* Sets the starting point for the case: first timestamp 0 and two frames sent. Its output is
       of no interest here and is thrown away. */
    gst_harness_push (h, rtp_packet (&s, 0, 0, 0, 0));
    gst_buffer_unref (gst_harness_pull (h));
    for (int i = 0; i < 2; i++) {
      gst_harness_push (h, rtp_packet (&s, 2 + 2 * i, (guint16) (1 + i), cases[c].ts[i],
              cases[c].pts[i]));
      buf = gst_harness_pull (h);
      fail_unless (count_records (buf, &untransmitted) == cases[c].records[i]
          && untransmitted == cases[c].untransmitted[i], "%s, packet %d: %d untransmitted of "
          "%d records", cases[c].what, i + 2, untransmitted, count_records (buf, &untransmitted));
      fail_unless (GST_BUFFER_PTS (buf) == cases[c].want_pts[i], "%s, packet %d: at %"
          GST_TIME_FORMAT, cases[c].what, i + 2, GST_TIME_ARGS (GST_BUFFER_PTS (buf)));
      fail_unless (GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DISCONT) == cases[c].discont[i],
          "%s, packet %d: discont flag", cases[c].what, i + 2);
      gst_buffer_unref (buf);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* With one frame per packet, the third packet pulled must be the frame after the pause, so the
   frames of the pause may not yield packets of their own. The payloader hands them to its
   packetizer one at a time, nearly 54 million calls for the last push, so this test takes longer
   than its few lines suggest. */
GST_START_TEST (payloader_times_packets_past_the_wrap_of_the_rtp_timestamp)
{
  /* A pause that ends 150 hours in: the frame count passes 2^32 / 80. */
  const GstClockTime later = 150 * 3600 * GST_SECOND;
  GstHarness *h = gst_harness_new_parse ("rtplarkpay frames-per-packet=1");
  guint8 sid[2] = { 0x12, 0x34 }, payload[LARK_MAX_FRAME_BYTES] = { 0 };
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  GstBuffer *buf, *first;
  guint32 ts0;

  gst_harness_set_src_caps_str (h, LARK_CAPS ",dtx=true");
  gst_harness_push (h, record_buffer (payload, 10, 0));
  gst_harness_push (h, record_buffer (sid, 2, 1));
  gst_harness_push (h, record_buffer (payload, 10, (int) (later / FRAME_NS)));
  first = gst_harness_pull (h);
  gst_buffer_unref (gst_harness_pull (h));
  buf = gst_harness_pull (h);
  /* 150 hours are 54,000,000 frames. Times 80 that is 4,320,000,000, which wraps to 25,032,704 in
     32 bits. gst_rtp_lark_pay_push takes the difference to its own wrapped count, 80, or one
     frame, and so gets back the full frame number from which this time is made. */
  fail_unless_equals_uint64 (GST_BUFFER_PTS (buf), later);
  gst_rtp_buffer_map (first, GST_MAP_READ, &rtp);
  /* The base class starts at a random timestamp offset, so only the distance from the first packet
     can be predicted. The sum below is cut to 32 bits to wrap as the RTP field does. */
  ts0 = gst_rtp_buffer_get_timestamp (&rtp);
  gst_rtp_buffer_unmap (&rtp);
  gst_rtp_buffer_map (buf, GST_MAP_READ, &rtp);
  fail_unless_equals_uint64 (gst_rtp_buffer_get_timestamp (&rtp),
      (guint32) (ts0 + later / FRAME_NS * LARK_RTP_TIMESTAMP_STEP));
  gst_rtp_buffer_unmap (&rtp);
  gst_buffer_unref (first);
  gst_buffer_unref (buf);
  gst_harness_teardown (h);
}
GST_END_TEST;

GST_START_TEST (payloader_caps_carry_the_session_parameters)
{
  GstHarness *h = gst_harness_new_parse ("rtplarkpay pt=101");
  GstCaps *caps;
  GstStructure *st;
  gint clock_rate = 0, pt = 0;
  guint8 payload[LARK_MAX_FRAME_BYTES] = { 0 };

  gst_harness_set_src_caps_str (h, LARK_CAPS ",dtx=false");
  gst_harness_push (h, record_buffer (payload, 10, 0));
  gst_harness_push_event (h, gst_event_new_eos ());
  /* Returns a reference that is given back below; the structure and the strings read from it
     belong to these caps and are valid only until then. */
  caps = gst_pad_get_current_caps (h->sinkpad);
  fail_unless (caps != NULL);
  st = gst_caps_get_structure (caps, 0);
  fail_unless_equals_string (gst_structure_get_string (st, "encoding-name"), "LARK");
  fail_unless (gst_structure_get_int (st, "clock-rate", &clock_rate) && clock_rate == 8000);
  fail_unless (gst_structure_get_int (st, "payload", &pt) && pt == 101);
  fail_unless_equals_string (gst_structure_get_string (st, "rates"), "8000,11800");
  /* The payloader turns the boolean of its input caps into a string, since session description
     parameters are text. */
  fail_unless_equals_string (gst_structure_get_string (st, "dtx"), "0");
  gst_caps_unref (caps);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* 20,000,000 ns divided by a 10 ms frame gives 2, below the 6 asked for by the property. Twelve
   frames thus make six full packets of 20 ms, and none is left over that would need an EOS to come
   out. */
GST_START_TEST (max_ptime_caps_the_frames_per_packet)
{
  GstHarness *h = gst_harness_new_parse ("rtplarkpay frames-per-packet=6 max-ptime=20000000");
  guint8 payload[LARK_MAX_FRAME_BYTES] = { 0 };
  GstBuffer *buf;
  guint packets = 0;

  gst_harness_set_src_caps_str (h, LARK_CAPS ",dtx=false");
  for (int i = 0; i < 12; i++)
    gst_harness_push (h, record_buffer (payload, 10, i));
  while ((buf = gst_harness_try_pull (h)) != NULL) {
    fail_unless_equals_uint64 (GST_BUFFER_DURATION (buf), 2 * FRAME_NS);
    packets++;
    gst_buffer_unref (buf);
  }
  fail_unless_equals_int (packets, 6);
  gst_harness_teardown (h);
}
GST_END_TEST;

GST_START_TEST (wrong_caps_are_refused_not_crashed_on)
{
  /* Each entry is off in one respect: the sample rate, the channel count, the media type or the
     RTP clock rate. */
  static const struct { const char *element, *caps; } cases[] = {
    { "larkenc", "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved" },
    { "larkenc", "audio/x-raw,format=S16LE,rate=8000,channels=2,layout=interleaved" },
    { "larkdec", "audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved" },
    { "rtplarkdepay", "application/x-rtp,media=audio,clock-rate=16000,encoding-name=LARK" },
  };
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++) {
    GstHarness *h = gst_harness_new (cases[i].element);
    gst_harness_set_src_caps_str (h, cases[i].caps);
    /* Setting caps on the harness reports no refusal; it shows in the result of the first push.
       The buffer's bytes are left unset, as they play no part in the check. */
    fail_unless_equals_int (gst_harness_push (h, gst_buffer_new_allocate (NULL, 160, NULL)),
        GST_FLOW_NOT_NEGOTIATED);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* A .lark file of `frames` frames of the stream. */
static GByteArray *
lark_file (const Stream * s)
{
  GByteArray *file = g_byte_array_new ();
  guint8 bytes[LARK_FILE_MAX_RECORD_BYTES];
  /* The header comes first, then one record per frame. Untransmitted frames get a record too, so
     the number of records equals the number of frames. The caller frees the array. */
  int n = lark_file_write_header (LARK_FILE_FLAG_DTX, bytes, sizeof bytes);
  g_byte_array_append (file, bytes, (guint) n);
  for (int i = 0; i < s->frames; i++) {
    n = lark_file_write_frame (s->payload[i], s->len[i], bytes, sizeof bytes);
    g_byte_array_append (file, bytes, (guint) n);
  }
  return file;
}

GST_START_TEST (parser_reads_files_damaged_and_truncated_ones_included)
{
  int rates[30];
  Stream s;
  GByteArray *file;
  /* Becomes the offset of record 10: past the header, then one leading byte plus the payload for
     each of records 0 to 9. */
  gsize tenth = LARK_FILE_HEADER_BYTES;
  GstTypeFindProbability prob;
  GstCaps *found;

  for (int i = 0; i < 30; i++)
    rates[i] = 8000;
  encode_stream (&s, 30, 1, rates, speech);
  file = lark_file (&s);
  found = gst_type_find_helper_for_data (NULL, file->data, file->len, &prob);
  fail_unless (found != NULL && gst_structure_has_name (gst_caps_get_structure (found, 0),
          "application/x-lark") && prob == GST_TYPE_FIND_MAXIMUM);
  gst_caps_unref (found);

  for (int i = 0; i < 10; i++)
    tenth += 1 + (gsize) s.len[i];
  /* Flips one bit in the third payload byte. The record's leading byte stays intact, so its length
     is still known and the parser can go on with record 11. */
  file->data[tenth + 3] ^= 0x10;        /* damage the payload of frame 10 */
  for (int cut = 0; cut < 2; cut++) {
    /* cut 1: the file also ends inside its last record */
    GstHarness *h = gst_harness_new ("larkparse");
    const gsize size = file->len - (cut ? 4 : 0);
    int frames = 0;
    GstBuffer *buf;
    GstSegment bytes;
    gst_segment_init (&bytes, GST_FORMAT_BYTES);     /* as from filesrc */
    gst_harness_set_src_caps_str (h, "application/x-lark");
    gst_harness_push_event (h, gst_event_new_segment (&bytes));
    /* The whole file arrives as one buffer without a timestamp, so both the splitting into records
       and the times checked below are the parser's own work. */
    gst_harness_push (h, gst_buffer_new_memdup (file->data, size));
    gst_harness_push_event (h, gst_event_new_eos ());
    while ((buf = gst_harness_try_pull (h)) != NULL) {
      guint8 toc;
      gst_buffer_extract (buf, 0, &toc, 1);
      fail_unless_equals_uint64 (GST_BUFFER_PTS (buf), frames * FRAME_NS);
      if (frames == 10) {
        /* The top three bits of a record's leading byte hold its kind, and 4 is the one for a lost
           frame. */
        fail_unless_equals_int (toc >> 5, 4);   /* read as a lost frame */
      } else {
        fail_unless_equals_int ((int) gst_buffer_get_size (buf), 1 + s.len[frames]);
      }
      frames++;
      gst_buffer_unref (buf);
    }
    fail_unless_equals_int (frames, cut ? 29 : 30);
    gst_harness_teardown (h);
  }
  g_byte_array_unref (file);
}
GST_END_TEST;

/* The bytes of a file on disk, for pipelines that read it with filesrc. */
static gchar *
file_on_disk (GByteArray * file)
{
  GError *error = NULL;
  gchar *path = NULL;
  const gint fd = g_file_open_tmp ("lark-parse-XXXXXX.lark", &path, &error);
  fail_unless (fd >= 0, "no temporary file: %s", error ? error->message : "");
  /* Only the unique name is needed; the contents are written through the path afterwards. The
     caller deletes the file and frees the path. */
  g_close (fd, NULL);
  fail_unless (g_file_set_contents (path, (const gchar *) file->data, file->len, NULL));
  return path;
}

static gchar *
lark_file_on_disk (const Stream * s)
{
  GByteArray *file = lark_file (s);
  gchar *path = file_on_disk (file);
  g_byte_array_unref (file);
  return path;
}

/* filesrc ! [between !] larkparse ! appsink, prerolled. (State changes wait
 * as long as they take: the test's timeout bounds them, not a loaded machine.) */
static GstElement *
parse_pipeline (const gchar * path, const gchar * between)
{
  /* With `between` empty, filesrc is linked straight to the parser, which can then pull from the
     file; a queue in between forces push mode. sync=false lets the sink take buffers as fast as
     they come instead of in real time. */
  gchar *desc = g_strdup_printf ("filesrc location=\"%s\" ! %s%slarkparse name=parse "
      "! appsink name=sink sync=false", path, between, *between ? " ! " : "");
  GstElement *pipeline = gst_parse_launch (desc, NULL);
  g_free (desc);
  fail_unless (pipeline != NULL);
  gst_element_set_state (pipeline, GST_STATE_PAUSED);
  fail_unless_equals_int (gst_element_get_state (pipeline, NULL, NULL, GST_CLOCK_TIME_NONE),
      GST_STATE_CHANGE_SUCCESS);
  return pipeline;
}

static gint64
parser_duration (GstElement * pipeline)
{
  GstElement *parse = gst_bin_get_by_name (GST_BIN (pipeline), "parse");
  gint64 duration = -1;
  /* Asks the parser element itself, so the answer under test is its own. The pipeline must be
     prerolled, as parse_pipeline leaves it. */
  fail_unless (gst_element_query_duration (parse, GST_FORMAT_TIME, &duration));
  gst_object_unref (parse);
  return duration;
}

/* Plays to the end: the buffers are the records of frames first .. the last,
 * each with its frame's timestamp. */
static void
expect_records_from (GstElement * pipeline, const Stream * s, int first)
{
  GstAppSink *sink = GST_APP_SINK (gst_bin_get_by_name (GST_BIN (pipeline), "sink"));
  GstSample *sample;
  int frame = first;
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  /* Blocks until a sample arrives and returns NULL at the end of the stream, which ends the loop. */
  while ((sample = gst_app_sink_pull_sample (sink)) != NULL) {
    GstBuffer *buf = gst_sample_get_buffer (sample);
    guint8 record[LARK_FILE_MAX_RECORD_BYTES];
    const int n = lark_file_write_frame (s->payload[frame], s->len[frame], record, sizeof record);
    fail_unless (frame < s->frames, "a buffer after the last frame");
    fail_unless_equals_uint64 (GST_BUFFER_PTS (buf), (guint64) frame * FRAME_NS);
    fail_unless_equals_int ((int) gst_buffer_get_size (buf), n);
    fail_unless (gst_buffer_memcmp (buf, 0, record, (gsize) n) == 0, "frame %d differs", frame);
    frame++;
    gst_sample_unref (sample);
  }
  /* Catches a stream that ends early; the checks in the loop see only the buffers that did arrive. */
  fail_unless_equals_int (frame, s->frames);
  gst_object_unref (sink);
}

static void
seek_to (GstElement * pipeline, GstClockTime position, GstSeekFlags how)
{
  /* The pipeline may be playing or at its end from an earlier expect_records_from, so it is first
     brought back to a settled PAUSED state. The flushing seek discards what is queued and makes
     the sink preroll again; the second wait returns when the first buffer from the new position is
     there. */
  gst_element_set_state (pipeline, GST_STATE_PAUSED);
  fail_unless_equals_int (gst_element_get_state (pipeline, NULL, NULL, GST_CLOCK_TIME_NONE),
      GST_STATE_CHANGE_SUCCESS);
  fail_unless (gst_element_seek_simple (pipeline, GST_FORMAT_TIME,
          GST_SEEK_FLAG_FLUSH | how, (gint64) position));
  fail_unless_equals_int (gst_element_get_state (pipeline, NULL, NULL, GST_CLOCK_TIME_NONE),
      GST_STATE_CHANGE_SUCCESS);
}

GST_START_TEST (parser_knows_the_exact_duration_and_seeks_to_whole_records)
{
  int rates[MAX_FRAMES];
  Stream s;
  gchar *path;
  GstElement *pipeline;

  for (int i = 0; i < MAX_FRAMES; i++)
    rates[i] = (i / 50) % 2 ? 11800 : 8000;
  encode_stream (&s, MAX_FRAMES, 1, rates, speech);     /* DTX: records of every size */
  path = lark_file_on_disk (&s);

  /* Pulling from the file: the records counted before the first one goes out. */
  pipeline = parse_pipeline (path, "");
  fail_unless_equals_uint64 (parser_duration (pipeline), MAX_FRAMES * FRAME_NS);
  /* 2345 ms lies inside frame 234, which spans 2340 to 2350 ms. Output must start with that whole
     record and its own timestamp, not with the exact position asked for. */
  seek_to (pipeline, 2345 * GST_MSECOND, GST_SEEK_FLAG_ACCURATE);
  expect_records_from (pipeline, &s, 234);
  seek_to (pipeline, 1000 * GST_MSECOND, GST_SEEK_FLAG_KEY_UNIT);
  expect_records_from (pipeline, &s, 100);
  seek_to (pipeline, 0, GST_SEEK_FLAG_NONE);
  expect_records_from (pipeline, &s, 0);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  g_unlink (path);
  g_free (path);

  /* The count stops where the parser stops: before a corrupt record or a
     truncated one; a damaged record whose length is certain counts. */
  {
    GByteArray *file = lark_file (&s);
    /* at[i] is the offset of record i and at[MAX_FRAMES] the end of the file. */
    gsize at[MAX_FRAMES + 1] = { LARK_FILE_HEADER_BYTES };
    for (int i = 0; i < MAX_FRAMES; i++)
      at[i + 1] = at[i] + 1 + (gsize) s.len[i];
    file->data[at[250] + 1] ^= 0x01;    /* a damaged payload: a lost frame */
    file->data[at[300]] |= 0xE0;        /* a reserved kind: corrupt */
    /* The corrupt leading byte of record 300 becomes the file's last byte, so records 0 to 299
       count, the damaged record 250 among them: 3 s. */
    g_byte_array_set_size (file, at[300] + 1);
    /* The second round shortens the array of the first further, so the order matters: 300 records,
       then 299, as only the leading byte of record 299 remains. */
    for (int cut = 0; cut < 2; cut++) {
      /* cut 1: the file ends inside record 299 */
      if (cut)
        g_byte_array_set_size (file, at[299] + 1);
      path = file_on_disk (file);
      pipeline = parse_pipeline (path, "");
      fail_unless_equals_uint64 (parser_duration (pipeline), (cut ? 299 : 300) * FRAME_NS);
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
      g_unlink (path);
      g_free (path);
    }
    g_byte_array_unref (file);
  }

  /* Pushed (a queue between): an estimate from the upstream size and the
     records so far, exact when every record has the same size. */
  for (int i = 0; i < MAX_FRAMES; i++)
    rates[i] = 11800;
  /* One bitrate and no DTX give records of equal size; with mixed sizes the estimate could miss
     the exact 4 s expected below. */
  encode_stream (&s, MAX_FRAMES, 0, rates, speech);
  path = lark_file_on_disk (&s);
  pipeline = parse_pipeline (path, "queue");
  fail_unless_equals_uint64 (parser_duration (pipeline), MAX_FRAMES * FRAME_NS);
  expect_records_from (pipeline, &s, 0);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  g_unlink (path);
  g_free (path);
}
GST_END_TEST;

static Suite *
lark_suite (void)
{
  Suite *s = suite_create ("lark");
  TCase *tc = tcase_create ("elements");
  /* Must come before the tests run, as they all share the one array and none of them loads it. */
  load_speech ();
  suite_add_tcase (s, tc);
  /* Seconds allowed for each test. The state changes in parse_pipeline and seek_to wait without a
     limit, so this is what ends a pipeline that hangs. */
  tcase_set_timeout (tc, 120);
  tcase_add_test (tc, encoder_codes_each_frame_at_the_rate_set_before_it);
  tcase_add_test (tc, encoder_with_dtx_sends_nothing_in_a_pause_and_announces_its_end);
  tcase_add_test (tc, decoder_conceals_gap_events_and_missing_timestamps);
  tcase_add_test (tc, rtp_marks_talkspurts_and_loss_decodes_as_the_library_does);
  tcase_add_test (tc, depayloader_fills_at_most_the_longest_gap_and_resynchronises_beyond);
  tcase_add_test (tc, payloader_times_packets_past_the_wrap_of_the_rtp_timestamp);
  tcase_add_test (tc, payloader_caps_carry_the_session_parameters);
  tcase_add_test (tc, max_ptime_caps_the_frames_per_packet);
  tcase_add_test (tc, wrong_caps_are_refused_not_crashed_on);
  tcase_add_test (tc, parser_reads_files_damaged_and_truncated_ones_included);
  tcase_add_test (tc, parser_knows_the_exact_duration_and_seeks_to_whole_records);
  return s;
}

/* Provides main, which initialises GStreamer and runs the suite. The macro builds the function
   name from its argument, so it has to match lark_suite. */
GST_CHECK_MAIN (lark);
