/* An embedder's C99 program, built against the installed package through
   pkg-config: codes raw 16-bit speech frame by frame through the C interface,
   writes the payloads as the serial records larksend writes, and decodes them
   (every loss-th frame lost, 0 for none) into the speech larkhear makes of the
   same records with the lost ones marked.
     c99_consumer BITRATE DTX LOSS speech.raw records.bit lossy.bit decoded.raw */
#include <stdio.h>
#include <stdlib.h>

#include <lark/lark.h>

/* The serial record of a payload: sync word, size word, one word per bit. */
static size_t record_of(const uint8_t *payload, int len, int16_t *record) {
  const int bits = len == LARK_PAYLOAD_BYTES_11800 ? 118 : 8 * len;
  int i;
  record[0] = 0x6B21;
  record[1] = (int16_t)bits;
  for (i = 0; i < bits; ++i) record[2 + i] = (payload[i / 8] >> (7 - i % 8)) & 1 ? 0x0081 : 0x007F;
  return (size_t)(2 + bits);
}

int main(int argc, char **argv) {
  static const int16_t lost_record[2] = {0, 0}; /* size 0 without the sync word */
  int16_t pcm[LARK_FRAME_SAMPLES];
  int16_t record[120];
  uint8_t payload[LARK_MAX_FRAME_BYTES];
  FILE *in, *bits, *lossy, *out;
  LarkEncoder *enc;
  LarkDecoder *dec;
  int bitrate, dtx, loss, error = 0;
  long frame = 0;

  if (argc != 8) {
    fprintf(stderr, "usage: c99_consumer BITRATE DTX LOSS speech.raw records.bit lossy.bit decoded.raw\n");
    return 2;
  }
  bitrate = atoi(argv[1]);
  dtx = atoi(argv[2]);
  loss = atoi(argv[3]);
  in = fopen(argv[4], "rb");
  bits = fopen(argv[5], "wb");
  lossy = fopen(argv[6], "wb");
  out = fopen(argv[7], "wb");
  enc = malloc(lark_encoder_get_size()); /* caller-owned state */
  dec = lark_decoder_create(&error);
  if (!in || !bits || !lossy || !out || !enc || !dec || lark_encoder_init(enc, dtx) != LARK_OK) {
    fprintf(stderr, "c99_consumer: cannot start: %s\n", lark_strerror(error));
    return 1;
  }
  while (fread(pcm, sizeof pcm[0], LARK_FRAME_SAMPLES, in) == LARK_FRAME_SAMPLES) {
    const int len = lark_encode(enc, pcm, bitrate, payload, sizeof payload);
    const int lost = loss > 0 && ++frame % loss == 0;
    size_t words;
    int n;
    if (len < 0) {
      fprintf(stderr, "c99_consumer: lark_encode: %s\n", lark_strerror(len));
      return 1;
    }
    words = record_of(payload, len, record);
    fwrite(record, sizeof record[0], words, bits);
    if (lost) {
      fwrite(lost_record, sizeof lost_record[0], 2, lossy);
    } else {
      fwrite(record, sizeof record[0], words, lossy);
    }
    n = lost ? lark_decode(dec, NULL, 0, pcm) : lark_decode(dec, payload, len, pcm);
    if (n != LARK_FRAME_SAMPLES) {
      fprintf(stderr, "c99_consumer: lark_decode: %s\n", lark_strerror(n));
      return 1;
    }
    fwrite(pcm, sizeof pcm[0], LARK_FRAME_SAMPLES, out);
  }
  free(enc);
  lark_decoder_destroy(dec);
  return fclose(in) | fclose(bits) | fclose(lossy) | fclose(out) ? 1 : 0;
}
