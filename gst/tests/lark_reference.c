/* What the elements must reproduce, computed with the library alone:
 *   lark_reference wav IN.raw OUT.wav
 *       wraps 16-bit 8 kHz mono raw samples in a WAV header
 *   lark_reference code IN.raw OUT.raw BITRATE DTX [LOST] [OUT.lark]
 *       codes IN.raw (BITRATE 8000, 11800, or "alternate": 8000 for the first
 *       half second of every second, 11800 for the rest), decodes it with the
 *       frames listed in LOST (comma-separated frame numbers, or "-") lost, and
 *       writes the speech, and the .lark file the stream makes */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lark/file_format.h>
#include <lark/lark.h>

/* Dispatches on the first argument to one of two independent jobs, each returning the process exit
   status. The WAV path measures the input, writes a header from that size and then copies the
   samples unchanged. The coding path keeps one encoder and one decoder alive for the whole run and
   passes each 80-sample frame through both in order, because their state carries over from frame
   to frame. */
static int
fail (const char *what)
{
  fprintf (stderr, "lark_reference: %s\n", what);
  return 1;
}

/* Stores the low bytes of v least significant first, as WAV fields require, whatever the host's
   byte order: 8000 (0x1F40) in 4 bytes becomes 40 1F 00 00. */
static void
put_le (unsigned char *p, unsigned long v, int bytes)
{
  for (int i = 0; i < bytes; i++)
    p[i] = (unsigned char) (v >> (8 * i));
}

static int
wrap_wav (const char *in, const char *out)
{
  FILE *f = fopen (in, "rb"), *g;
  unsigned char header[44], buf[4096];
  long size;
  size_t n;
  if (f == NULL)
    return fail ("cannot open the input");
  fseek (f, 0, SEEK_END);
  size = ftell (f);
  fseek (f, 0, SEEK_SET);
  memcpy (header, "RIFF", 4);
  /* The RIFF size leaves out its own 8 bytes of tag and length, so it is the 44-byte header less
     8, plus the data. */
  put_le (header + 4, (unsigned long) size + 36, 4);
  memcpy (header + 8, "WAVEfmt ", 8);
  put_le (header + 16, 16, 4);
  put_le (header + 20, 1, 2);
  put_le (header + 22, 1, 2);
  put_le (header + 24, 8000, 4);
  /* Bytes per second: 8000 samples of 2 bytes, one channel. */
  put_le (header + 28, 16000, 4);
  put_le (header + 32, 2, 2);
  put_le (header + 34, 16, 2);
  memcpy (header + 36, "data", 4);
  put_le (header + 40, (unsigned long) size, 4);
  g = fopen (out, "wb");
  if (g == NULL)
    return fail ("cannot create the output");
  fwrite (header, 1, sizeof header, g);
  while ((n = fread (buf, 1, sizeof buf, f)) > 0)
    fwrite (buf, 1, n, g);
  fclose (f);
  /* Closing flushes buffered output, so a write error may show only here. */
  return fclose (g) == 0 ? 0 : fail ("cannot write the output");
}

static int
is_lost (const char *list, long frame)
{
  const char *p = list;
  while (p != NULL && *p != '\0' && *p != '-') {
    /* strtol stops at the comma, so "3,17" is compared as 3, then as 17 after the step past the
       comma. */
    if (strtol (p, NULL, 10) == frame)
      return 1;
    p = strchr (p, ',');
    if (p != NULL)
      p++;
  }
  return 0;
}

static int
code (int argc, char **argv)
{
  const char *lost = argc > 6 ? argv[6] : "-";
  FILE *in = fopen (argv[2], "rb"), *out = fopen (argv[3], "wb");
  FILE *file = argc > 7 ? fopen (argv[7], "wb") : NULL;
  const int alternate = strcmp (argv[4], "alternate") == 0;
  const int dtx = atoi (argv[5]);
  int err = 0;
  LarkEncoder *enc = lark_encoder_create (dtx, &err);
  LarkDecoder *dec = lark_decoder_create (&err);
  int16_t pcm[LARK_FRAME_SAMPLES], speech[LARK_FRAME_SAMPLES];
  uint8_t payload[LARK_MAX_FRAME_BYTES], record[LARK_FILE_MAX_RECORD_BYTES];
  size_t got;
  long frame = 0;

  if (in == NULL || out == NULL || enc == NULL || dec == NULL || (argc > 7 && file == NULL))
    return fail ("cannot open the files or make the codec");
  if (file != NULL) {
    const int n = lark_file_write_header (dtx ? LARK_FILE_FLAG_DTX : 0, record, sizeof record);
    fwrite (record, 1, (size_t) n, file);
  }
  while ((got = fread (pcm, sizeof pcm[0], LARK_FRAME_SAMPLES, in)) > 0) {
    /* Frames last 10 ms, so 100 make a second: frames 0 to 49 get 8000, 50 to 99 get 11800, and
       frame 100 starts over. */
    const int bitrate = alternate ? (frame % 100 < 50 ? 8000 : 11800) : atoi (argv[4]);
    int len, n;
    /* A short last read is filled with silence, so the output is always whole frames. */
    memset (pcm + got, 0, (LARK_FRAME_SAMPLES - got) * sizeof pcm[0]);
    len = lark_encode (enc, pcm, bitrate, payload, sizeof payload);
    if (len < 0)
      return fail (lark_strerror (len));
    /* NULL reports a loss and starts concealment, whereas a payload of length 0 is an
       untransmitted frame. */
    n = is_lost (lost, frame) ? lark_decode (dec, NULL, 0, speech)
        : lark_decode (dec, payload, len, speech);
    if (n < 0)
      return fail (lark_strerror (n));
    fwrite (speech, sizeof speech[0], LARK_FRAME_SAMPLES, out);
    if (file != NULL) {
      /* Records the payload even for frames in the lost list, so the file holds the stream as
         encoded. */
      n = lark_file_write_frame (payload, len, record, sizeof record);
      fwrite (record, 1, (size_t) n, file);
    }
    frame++;
  }
  lark_encoder_destroy (enc);
  lark_decoder_destroy (dec);
  fclose (in);
  if (file != NULL && fclose (file) != 0)
    return fail ("cannot write the .lark file");
  return fclose (out) == 0 ? 0 : fail ("cannot write the output");
}

int
main (int argc, char **argv)
{
  if (argc == 4 && strcmp (argv[1], "wav") == 0)
    return wrap_wav (argv[2], argv[3]);
  if (argc >= 6 && argc <= 8 && strcmp (argv[1], "code") == 0)
    return code (argc, argv);
  return fail ("usage: lark_reference wav IN.raw OUT.wav | code IN.raw OUT.raw BITRATE DTX "
      "[LOST] [OUT.lark]");
}
