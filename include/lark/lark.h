/* Lark speech codec: the C interface.
 *
 * Lark codes narrowband speech, 16-bit PCM at 8000 Hz, in frames of 10 ms
 * (LARK_FRAME_SAMPLES = 80 samples) at 8.0 or 11.8 kbit/s, and decodes it back.
 * A coded frame travels as a payload: its bits packed into bytes, and its
 * length says what it carries (see docs/payload.md):
 *
 *     bytes  frame
 *     0      untransmitted: discontinuous transmission sent nothing, the
 *            decoder continues its comfort noise
 *     2      silence descriptor (SID): new comfort-noise parameters
 *     10     speech at 8.0 kbit/s
 *     15     speech at 11.8 kbit/s (the last two bits are padding)
 *
 * A lost frame is not a length: pass frame == NULL to lark_decode().
 *
 * State. An encoder or decoder is one plain block of memory with no pointers
 * inside and nothing outside it: lark_*_get_size() bytes, aligned as malloc()
 * aligns. The caller may own that memory (lark_*_init()) or let the library
 * allocate it (lark_*_create()). The state is position independent: copying
 * lark_*_get_size() bytes with memcpy() to other suitably aligned memory gives
 * an instance that continues exactly as the original would, and the two are
 * then independent. No function allocates except lark_*_create(); no function
 * prints, ends the process or touches anything but its arguments.
 *
 * Threads. Every function is reentrant and the library has no writable global
 * state. Distinct instances may be used on distinct threads at the same time,
 * and each produces exactly what it would produce alone; one instance must not
 * be used by two threads at once.
 *
 * Errors. Functions that can fail return LARK_OK (0) or a count on success and
 * a negative LARK_ERR_... value on failure; lark_strerror() names it. Unless a
 * function says otherwise, a failed call leaves the instance and every output
 * buffer untouched.
 *
 * This header is C99 and C++ compatible and declares only lark_ / Lark / LARK_
 * names.
 */
#ifndef LARK_LARK_H
#define LARK_LARK_H

#include <stddef.h>
#include <stdint.h>

#ifndef LARK_EXPORT
#if defined(_WIN32) || defined(__CYGWIN__)
#define LARK_EXPORT
#elif defined(__GNUC__) && __GNUC__ >= 4
#define LARK_EXPORT __attribute__((visibility("default")))
#else
#define LARK_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sizes ------------------------------------------------------------- */

#define LARK_SAMPLE_RATE 8000   /* Hz, the only sampling rate */
#define LARK_FRAME_SAMPLES 80   /* samples per frame: 10 ms at 8 kHz */
#define LARK_MAX_FRAME_BYTES 15 /* the longest payload */

/* Bit rates of lark_encode(), in bits per second. */
#define LARK_BITRATE_8000 8000
#define LARK_BITRATE_11800 11800

/* Payload lengths in bytes, one per kind of frame. */
#define LARK_PAYLOAD_BYTES_UNTRANSMITTED 0
#define LARK_PAYLOAD_BYTES_SID 2
#define LARK_PAYLOAD_BYTES_8000 10
#define LARK_PAYLOAD_BYTES_11800 15

/* ---- Error codes ------------------------------------------------------- */

#define LARK_OK 0
/* A null pointer, or a value outside its domain (e.g. dtx other than 0 or 1). */
#define LARK_ERR_BAD_ARG (-1)
/* The caller's output buffer is too short for the result. */
#define LARK_ERR_BUFFER_TOO_SMALL (-2)
/* A bit rate other than LARK_BITRATE_8000 and LARK_BITRATE_11800. */
#define LARK_ERR_BAD_BITRATE (-3)
/* A payload length other than 0, 2, 10 or 15. */
#define LARK_ERR_BAD_PAYLOAD_LENGTH (-4)
/* An internal arithmetic fault that well-formed arithmetic never reaches. The
   frame was abandoned part-way: the instance must be reset before further use,
   and the output buffer holds nothing meaningful. */
#define LARK_ERR_INTERNAL (-5)
/* lark_*_create() could not allocate memory. */
#define LARK_ERR_ALLOC_FAILED (-6)

/* ---- Frame information -------------------------------------------------- */

/* What a frame was. */
#define LARK_FRAME_NONE 0          /* no frame yet since init or reset */
#define LARK_FRAME_SPEECH 1        /* coded speech, at LarkFrameInfo.bitrate */
#define LARK_FRAME_SID 2           /* silence descriptor: comfort noise updated */
#define LARK_FRAME_UNTRANSMITTED 3 /* nothing sent: comfort noise continues */
#define LARK_FRAME_CONCEALED 4     /* decoder only: the frame was lost */

/* The last frame an encoder coded or a decoder produced; filled by
   lark_encoder_get_last_frame_info() and lark_decoder_get_last_frame_info(). */
typedef struct LarkFrameInfo {
  /* LARK_FRAME_... */
  int kind;
  /* Speech: 8000 or 11800. Concealed: the rate of the speech concealed, or 0
     when comfort noise continued in the gap (after a SID or an untransmitted
     frame). Otherwise 0. */
  int bitrate;
  /* The payload length written (encoder) or given (decoder; 0 for a lost frame). */
  int bytes;
  /* Decoder only: 1 when the first subframe's pitch lag failed its parity check
     and was concealed (a sign of bit errors in the payload), else 0. */
  int parity_error;
} LarkFrameInfo;

/* ---- Payloads ----------------------------------------------------------- */

/* The kind of frame a payload of `len` bytes carries: LARK_FRAME_UNTRANSMITTED
   (0), LARK_FRAME_SID (2) or LARK_FRAME_SPEECH (10, 15); LARK_ERR_BAD_PAYLOAD_LENGTH
   for any other length, negative ones included. */
LARK_EXPORT int lark_payload_kind(int len);

/* The bit rate of a payload of `len` bytes: 8000 (10), 11800 (15), 0 for a SID
   or an untransmitted frame (2, 0); LARK_ERR_BAD_PAYLOAD_LENGTH otherwise. */
LARK_EXPORT int lark_payload_bitrate(int len);

/* ---- Encoder ------------------------------------------------------------ */

typedef struct LarkEncoder LarkEncoder;

/* Bytes of an encoder's state (a few kilobytes). */
LARK_EXPORT size_t lark_encoder_get_size(void);

/* Makes the lark_encoder_get_size() bytes at `enc` (aligned as malloc() aligns,
   contents ignored) a fresh encoder. dtx = 1 turns discontinuous transmission on
   (silence is sent as SID and untransmitted frames), dtx = 0 sends every frame
   as speech. Returns LARK_OK, or LARK_ERR_BAD_ARG for a null `enc` or a dtx other
   than 0 and 1 (memory untouched). Nothing needs to be released afterwards. */
LARK_EXPORT int lark_encoder_init(LarkEncoder *enc, int dtx);

/* Allocates and initialises an encoder (see lark_encoder_init()). Returns it, or
   NULL on failure with the reason in *error when `error` is not NULL; on success
   *error is LARK_OK. Release it with lark_encoder_destroy(). */
LARK_EXPORT LarkEncoder *lark_encoder_create(int dtx, int *error);

/* Releases an encoder made by lark_encoder_create(); NULL is ignored. Never call
   it on memory given to lark_encoder_init(). */
LARK_EXPORT void lark_encoder_destroy(LarkEncoder *enc);

/* Returns the encoder to exactly the state lark_encoder_init() gave it, keeping
   its dtx setting. LARK_OK, or LARK_ERR_BAD_ARG for NULL. */
LARK_EXPORT int lark_encoder_reset(LarkEncoder *enc);

/* The encoder's dtx setting (0 or 1), or LARK_ERR_BAD_ARG for NULL. */
LARK_EXPORT int lark_encoder_get_dtx(const LarkEncoder *enc);

/* Codes one frame, pcm[0 .. LARK_FRAME_SAMPLES), at `bitrate` (LARK_BITRATE_8000
   or LARK_BITRATE_11800; it may change from frame to frame) into
   frame[0 .. max_bytes). Returns the payload length written: 10 or 15 for
   speech, and with dtx on also 2 (SID) or 0 (nothing to send; the frame still
   advanced the encoder and must be passed on as an untransmitted frame, or
   dropped if the transport says so itself).

   max_bytes must hold the longest payload the bit rate can give:
   LARK_PAYLOAD_BYTES_8000 at 8000, LARK_PAYLOAD_BYTES_11800 at 11800 (or simply
   LARK_MAX_FRAME_BYTES); bytes of frame past the returned length are untouched.

   Errors, with the encoder and frame untouched: LARK_ERR_BAD_ARG (enc, pcm or
   frame NULL), LARK_ERR_BAD_BITRATE, LARK_ERR_BUFFER_TOO_SMALL. LARK_ERR_INTERNAL:
   see its definition. */
LARK_EXPORT int lark_encode(LarkEncoder *enc, const int16_t *pcm, int bitrate, uint8_t *frame,
                            int max_bytes);

/* Fills *info with what the last successful lark_encode() sent (kind
   LARK_FRAME_NONE after init or reset; parity_error always 0). LARK_OK, or
   LARK_ERR_BAD_ARG for a NULL argument. */
LARK_EXPORT int lark_encoder_get_last_frame_info(const LarkEncoder *enc, LarkFrameInfo *info);

/* ---- Decoder ------------------------------------------------------------ */

typedef struct LarkDecoder LarkDecoder;

/* Bytes of a decoder's state (a few kilobytes). */
LARK_EXPORT size_t lark_decoder_get_size(void);

/* Makes the lark_decoder_get_size() bytes at `dec` (aligned as malloc() aligns,
   contents ignored) a fresh decoder. LARK_OK, or LARK_ERR_BAD_ARG for NULL. */
LARK_EXPORT int lark_decoder_init(LarkDecoder *dec);

/* Allocates and initialises a decoder. Returns it, or NULL on failure with the
   reason in *error when `error` is not NULL; on success *error is LARK_OK.
   Release it with lark_decoder_destroy(). */
LARK_EXPORT LarkDecoder *lark_decoder_create(int *error);

/* Releases a decoder made by lark_decoder_create(); NULL is ignored. */
LARK_EXPORT void lark_decoder_destroy(LarkDecoder *dec);

/* Returns the decoder to exactly its fresh state. LARK_OK, or LARK_ERR_BAD_ARG. */
LARK_EXPORT int lark_decoder_reset(LarkDecoder *dec);

/* Decodes one payload, frame[0 .. len), into pcm[0 .. LARK_FRAME_SAMPLES).
     frame != NULL, len 2, 10 or 15: a SID or a speech frame (padding bits are
     ignored);
     frame != NULL, len 0: an untransmitted frame (comfort noise continues);
     frame == NULL, len 0: the frame was lost and is concealed.
   (An empty C++ container's data() may be NULL: pass any other pointer for an
   untransmitted frame.)
   Returns LARK_FRAME_SAMPLES. Any payload of a valid length decodes: bit errors
   give degraded speech, never a failure.

   Errors, with the decoder and pcm untouched: LARK_ERR_BAD_ARG (dec or pcm NULL,
   or frame NULL with len other than 0), LARK_ERR_BAD_PAYLOAD_LENGTH (any other
   length). LARK_ERR_INTERNAL: see its definition. */
LARK_EXPORT int lark_decode(LarkDecoder *dec, const uint8_t *frame, int len, int16_t *pcm);

/* Fills *info with what the last successful lark_decode() produced (kind
   LARK_FRAME_NONE after init or reset). LARK_OK, or LARK_ERR_BAD_ARG. */
LARK_EXPORT int lark_decoder_get_last_frame_info(const LarkDecoder *dec, LarkFrameInfo *info);

/* ---- Library ------------------------------------------------------------ */

/* A short English description of an error code, e.g. "bad payload length"; a
   static string, never NULL ("unknown error" for values not listed above). */
LARK_EXPORT const char *lark_strerror(int error);

/* The library's version, "major.minor.patch"; a static string. */
LARK_EXPORT const char *lark_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* LARK_LARK_H */
