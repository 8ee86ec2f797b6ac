/* The C interface used from strict C99: caller-owned and library-allocated
   state, one frame of each kind through encoder and decoder. Exits 0 when every
   check holds, else prints the failed check and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lark/lark.h"

/* The do/while (0) wrapper makes the macro one statement that takes a semicolon. A failed check
   returns 1 from the enclosing function, so it fits only functions returning int. */
#define CHECK(cond)                                       \
  do {                                                    \
    if (!(cond)) {                                        \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                           \
    }                                                     \
  } while (0)

int main(void) {
  int16_t pcm[LARK_FRAME_SAMPLES];
  int16_t out[LARK_FRAME_SAMPLES];
  uint8_t frame[LARK_MAX_FRAME_BYTES];
  LarkFrameInfo info;
  /* Starts at 1, which is no result code, so the LARK_OK check below proves that create wrote it. */
  int error = 1;
  int i;
  /* malloc memory is aligned for any ordinary type. The encoder lives in it, so init must come
     before the first encode. */
  void *memory = malloc(lark_encoder_get_size());
  LarkEncoder *enc = (LarkEncoder *)memory;
  LarkDecoder *dec = lark_decoder_create(&error);

  CHECK(memory != NULL && dec != NULL && error == LARK_OK);
  CHECK(lark_encoder_init(enc, 0) == LARK_OK);
  /* A sawtooth with a period of 16 samples, running from -4000 up to 3500. */
  for (i = 0; i < LARK_FRAME_SAMPLES; ++i) pcm[i] = (int16_t)((i % 16) * 500 - 4000);

  CHECK(lark_encode(enc, pcm, LARK_BITRATE_8000, frame, sizeof frame) == LARK_PAYLOAD_BYTES_8000);
  CHECK(lark_decode(dec, frame, LARK_PAYLOAD_BYTES_8000, out) == LARK_FRAME_SAMPLES);
  CHECK(lark_encode(enc, pcm, LARK_BITRATE_11800, frame, sizeof frame) == LARK_PAYLOAD_BYTES_11800);
  CHECK(lark_decode(dec, frame, LARK_PAYLOAD_BYTES_11800, out) == LARK_FRAME_SAMPLES);
  CHECK(lark_decoder_get_last_frame_info(dec, &info) == LARK_OK);
  CHECK(info.kind == LARK_FRAME_SPEECH && info.bitrate == LARK_BITRATE_11800 && info.bytes == 15);
  CHECK(lark_decode(dec, NULL, 0, out) == LARK_FRAME_SAMPLES);
  CHECK(lark_decoder_get_last_frame_info(dec, &info) == LARK_OK && info.kind == LARK_FRAME_CONCEALED);
  /* A non-null pointer with length 0 is an untransmitted frame; NULL with length 0, above, is a
     lost one. */
  CHECK(lark_decode(dec, frame, 0, out) == LARK_FRAME_SAMPLES);
  CHECK(lark_decode(dec, frame, 3, out) == LARK_ERR_BAD_PAYLOAD_LENGTH);
  CHECK(lark_encode(enc, pcm, 16000, frame, sizeof frame) == LARK_ERR_BAD_BITRATE);
  CHECK(strcmp(lark_strerror(LARK_ERR_BAD_PAYLOAD_LENGTH), "bad payload length") == 0);
  CHECK(lark_payload_kind(LARK_PAYLOAD_BYTES_SID) == LARK_FRAME_SID);
  CHECK(strlen(lark_version_string()) >= 5);

  /* The library allocated the decoder, so destroy releases it; the encoder's block is the caller's
     and goes back through free. */
  lark_decoder_destroy(dec);
  free(memory);
  puts("C99 interface checks hold");
  return 0;
}
