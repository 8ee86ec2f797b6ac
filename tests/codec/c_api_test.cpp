// The C interface: payloads, contracts on bad input, state copies, threads.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitstream/payload.h"
#include "lark/codec.h"
#include "lark/lark.h"
#include "support/clips.h"

namespace {

using lark::testing::clip_paths;
using lark::testing::read_raw;
using lark::testing::with_noisy_pauses;

using Payloads = std::vector<std::vector<std::uint8_t>>;

// Caller-owned state memory, as an embedder would hold it.
struct Memory {
  // The block holds no valid state until lark_encoder_init, lark_decoder_init or copy_from has
  // filled it.
  explicit Memory(std::size_t bytes) : data(static_cast<unsigned char*>(std::malloc(bytes))), size(bytes) {}
  ~Memory() { std::free(data); }
  // Copying is deleted because two objects would free the same block; state moves between blocks
  // through copy_from instead.
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  // Compares the raw bytes, padding included, so equality means that not one byte of the state
  // changed. Both blocks must have the same size, since only this object's size is used.
  bool operator==(const Memory& other) const { return std::memcmp(data, other.data, size) == 0; }
  LarkEncoder* encoder() { return reinterpret_cast<LarkEncoder*>(data); }
  LarkDecoder* decoder() { return reinterpret_cast<LarkDecoder*>(data); }
  // Overwrites the whole block without an init call. The other block must hold at least size
  // bytes.
  void copy_from(const Memory& other) { std::memcpy(data, other.data, size); }
  unsigned char* data;
  std::size_t size;
};

// The payload's bytes as lark_decode() takes them: never NULL, since NULL says
// "lost" (an empty vector's data() may be NULL).
const std::uint8_t* bytes_of(const std::vector<std::uint8_t>& payload) {
  // Static, so the returned address stays valid after the call. Its length is passed as 0, so the
  // non-null address is what tells an untransmitted frame from a lost one.
  static const std::uint8_t untransmitted = 0;
  return payload.empty() ? &untransmitted : payload.data();
}

// The rate depends on the frame's index in the whole stream, so a stream coded in two parts gets
// the same rates as one coded in a single run.
int bitrate_of(int schedule, std::size_t frame) {
  switch (schedule) {
    case 0: return LARK_BITRATE_8000;
    case 1: return LARK_BITRATE_11800;
    // Switches every 7 frames: 0 to 6 at 11800, 7 to 13 at 8000, then 11800 again from frame 14.
    default: return (frame / 7) % 2 == 0 ? LARK_BITRATE_11800 : LARK_BITRATE_8000;
  }
}

// Encodes stream frames first up to but not including end, or to the last whole frame of speech by
// default. The index f picks both the samples and the rate, so a later call can resume where an
// earlier one stopped. The encoder must already be initialised.
Payloads encode_frames(LarkEncoder* enc, const std::vector<std::int16_t>& speech, int schedule,
                       std::size_t first = 0, std::size_t end = SIZE_MAX) {
  Payloads out;
  std::uint8_t frame[LARK_MAX_FRAME_BYTES];
  // Only whole frames are coded: 250 samples give 3 frames of 80, and the last 10 samples are left
  // out.
  for (std::size_t f = first; f < end && (f + 1) * LARK_FRAME_SAMPLES <= speech.size(); ++f) {
    const int n = lark_encode(enc, speech.data() + f * LARK_FRAME_SAMPLES, bitrate_of(schedule, f), frame,
                              LARK_MAX_FRAME_BYTES);
    EXPECT_GE(n, 0) << "frame " << f << ": " << lark_strerror(n);
    // A negative n is an error code and cannot serve as a length. Stopping here leaves the result
    // short rather than shifting later payloads to wrong indices.
    if (n < 0) break;
    // An untransmitted frame has n = 0 and is kept as an empty vector, so entry k still belongs to
    // stream frame first + k.
    out.emplace_back(frame, frame + n);
  }
  return out;
}

// Every `lose_every`-th frame of the stream (counting from 1; payloads[0] is
// frame `first` of the stream) is decoded as lost.
std::vector<std::int16_t> decode_frames(LarkDecoder* dec, const Payloads& payloads, std::size_t lose_every = 0,
                                        std::size_t first = 0) {
  std::vector<std::int16_t> out;
  std::int16_t pcm[LARK_FRAME_SAMPLES];
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    // With lose_every 13, stream frames 12, 25, 38 and so on are lost. Adding first keeps that
    // pattern in step when decoding resumes in mid-stream; lose_every 0 loses nothing.
    const bool lost = lose_every != 0 && (first + f) % lose_every == lose_every - 1;
    const int n = lost ? lark_decode(dec, nullptr, 0, pcm)
                       : lark_decode(dec, bytes_of(payloads[f]), static_cast<int>(payloads[f].size()), pcm);
    EXPECT_EQ(n, LARK_FRAME_SAMPLES) << "frame " << f << ": " << lark_strerror(n);
    // Lost frames add their 80 concealed samples too, so the output of payload f starts at sample
    // f * 80.
    out.insert(out.end(), pcm, pcm + LARK_FRAME_SAMPLES);
  }
  return out;
}

// Ties the encoder's life to the scope, so it is also destroyed when a failed ASSERT leaves the
// test early.
struct EncoderPtr {
  explicit EncoderPtr(int dtx) : p(lark_encoder_create(dtx, nullptr)) {}
  ~EncoderPtr() { lark_encoder_destroy(p); }
  LarkEncoder* p;
};
struct DecoderPtr {
  DecoderPtr() : p(lark_decoder_create(nullptr)) {}
  ~DecoderPtr() { lark_decoder_destroy(p); }
  LarkDecoder* p;
};

// The C interface codes exactly as the C++ one (the golden vectors' path):
// the same payloads, the same speech, lost frames included, at both rates and
// with rate switches, DTX off and on. Every kind of frame occurs.
TEST(CApi, CodesExactlyAsTheCppInterface) {
  // Gathers the payload lengths over all six combinations of DTX and schedule; a single
  // combination need not produce each kind.
  std::set<std::size_t> lengths;
  for (const int dtx : {0, 1}) {
    for (int schedule = 0; schedule < 3; ++schedule) {
      const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[1]));
      EncoderPtr enc(dtx);
      const Payloads payloads = encode_frames(enc.p, speech, schedule);
      DecoderPtr dec;
      const std::vector<std::int16_t> pcm = decode_frames(dec.p, payloads, 13);

      // Fresh C++ instances for each combination, matching the fresh C ones above, because both
      // sides must start with the same history.
      lark::Encoder encoder(dtx == 1);
      lark::Decoder decoder;
      std::uint8_t payload[lark::kMaxPayloadBytes];
      std::int16_t want_pcm[lark::kFrameSamples];
      // Guards the indexing below: one payload for each whole frame of speech, none missing after
      // an encode error.
      ASSERT_EQ(payloads.size(), speech.size() / LARK_FRAME_SAMPLES);
      for (std::size_t f = 0; f < payloads.size(); ++f) {
        const lark::Rate rate = bitrate_of(schedule, f) == LARK_BITRATE_8000 ? lark::Rate::k8000 : lark::Rate::k11800;
        const lark::EncodeResult r = encoder.encode(std::span(speech).subspan(f * 80, 80), rate, payload);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(std::vector<std::uint8_t>(payload, payload + r.bytes), payloads[f])
            << "dtx " << dtx << " schedule " << schedule << " frame " << f;
        lengths.insert(payloads[f].size());
        // The same rule as lose_every = 13 in decode_frames, and it must stay so: if the two sides
        // lost different frames, their speech would differ.
        const bool lost = f % 13 == 12;
        ASSERT_TRUE((lost ? decoder.decode_lost(want_pcm) : decoder.decode(std::span(payload, r.bytes), want_pcm)).ok());
        ASSERT_TRUE(std::equal(want_pcm, want_pcm + 80, pcm.begin() + static_cast<std::ptrdiff_t>(f * 80)))
            << "dtx " << dtx << " schedule " << schedule << " frame " << f;
      }
    }
  }
  // Untransmitted, SID, 8.0 and 11.8 kbit/s payloads must all have turned up, otherwise the
  // comparisons above would have skipped a kind of frame.
  EXPECT_EQ(lengths, (std::set<std::size_t>{0, 2, 10, 15}));
}

// Packing and unpacking are inverse for every kind of frame, and padding bits
// change nothing.
TEST(CApi, PayloadRoundTripsAndIgnoresPadding) {
  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[0]));
  EncoderPtr enc(1);
  // DTX on together with the switching schedule, so that one stream can hold all four payload
  // lengths counted below.
  const Payloads payloads = encode_frames(enc.p, speech, 2);
  Payloads padded = payloads;
  std::set<std::size_t> kinds;
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    lark::SerialFrame record;
    ASSERT_EQ(lark::unpack_payload_bits(payloads[f], record), lark::Status::kOk);
    std::uint8_t back[LARK_MAX_FRAME_BYTES];
    // Packing returns the number of bytes written, which must equal the original length; 0 is the
    // right answer for an untransmitted frame.
    ASSERT_EQ(lark::pack_payload_bits(record, back), static_cast<int>(payloads[f].size()));
    ASSERT_TRUE(std::equal(payloads[f].begin(), payloads[f].end(), back)) << "frame " << f;
    kinds.insert(payloads[f].size());
    // An 11.8 kbit/s frame has 118 bits in 15 bytes, or 120 bits, which leaves the two lowest bits
    // of the last byte (mask 0x03) as padding.
    if (payloads[f].size() == LARK_PAYLOAD_BYTES_11800) {
      EXPECT_EQ(payloads[f].back() & 0x03, 0) << "padding is sent as zero bits";
      padded[f].back() |= 0x03;
    }
  }
  EXPECT_EQ(kinds.size(), 4u);
  DecoderPtr a;
  DecoderPtr b;
  // Each stream needs its own decoder, since decoding changes the state. Comparing the whole
  // output also shows that the padding bits leave no trace in later frames.
  EXPECT_EQ(decode_frames(a.p, payloads), decode_frames(b.p, padded));
}

// What each length means, and what the decoder says it produced.
TEST(CApi, PayloadKindsAndFrameInfo) {
  struct Case {
    int len, kind, bitrate;
  };
  for (const Case c : {Case{0, LARK_FRAME_UNTRANSMITTED, 0}, Case{2, LARK_FRAME_SID, 0},
                       Case{10, LARK_FRAME_SPEECH, 8000}, Case{15, LARK_FRAME_SPEECH, 11800}}) {
    EXPECT_EQ(lark_payload_kind(c.len), c.kind) << c.len;
    EXPECT_EQ(lark_payload_bitrate(c.len), c.bitrate) << c.len;
  }
  // Neighbours of the valid lengths and the extremes of int: both queries must return the error
  // for any of them instead of rounding to a near length.
  for (const int len : {-1, 1, 3, 9, 11, 14, 16, 240, INT_MIN, INT_MAX}) {
    EXPECT_EQ(lark_payload_kind(len), LARK_ERR_BAD_PAYLOAD_LENGTH) << len;
    EXPECT_EQ(lark_payload_bitrate(len), LARK_ERR_BAD_PAYLOAD_LENGTH) << len;
  }

  DecoderPtr dec;
  std::int16_t pcm[LARK_FRAME_SAMPLES];
  LarkFrameInfo info{};
  ASSERT_EQ(lark_decoder_get_last_frame_info(dec.p, &info), LARK_OK);
  EXPECT_EQ(info.kind, LARK_FRAME_NONE);
  // A loss on a fresh decoder is concealed as 8.0 kbit/s speech.
  ASSERT_EQ(lark_decode(dec.p, nullptr, 0, pcm), LARK_FRAME_SAMPLES);
  ASSERT_EQ(lark_decoder_get_last_frame_info(dec.p, &info), LARK_OK);
  EXPECT_EQ(info.kind, LARK_FRAME_CONCEALED);
  EXPECT_EQ(info.bitrate, 8000);

  // Speech at 11.8, its loss, SID, its loss, untransmitted: each as it was.
  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[0]));
  EncoderPtr enc(1);
  const Payloads payloads = encode_frames(enc.p, speech, 1);
  int concealed = 0;
  // Clears the loss decoded above, so the stream starts from a fresh decoder.
  lark_decoder_reset(dec.p);
  bool lost_before = false;
  // For payload lengths 15, 15, 2, 0, frame 2 is lost because its length changes. Frame 3 changes
  // too but is decoded, because the frame before it was lost. So the frame before a loss was
  // always really decoded, which the expected concealment below relies on.
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    // The first frame of each run of one kind, unless the frame before was lost.
    const bool lose = f > 0 && payloads[f].size() != payloads[f - 1].size() && !lost_before;
    lost_before = lose;
    ASSERT_EQ(lose ? lark_decode(dec.p, nullptr, 0, pcm)
                   : lark_decode(dec.p, bytes_of(payloads[f]), static_cast<int>(payloads[f].size()), pcm),
              LARK_FRAME_SAMPLES);
    ASSERT_EQ(lark_decoder_get_last_frame_info(dec.p, &info), LARK_OK);
    concealed += lose ? 1 : 0;
    EXPECT_EQ(info.parity_error, 0);
    if (!lose) {
      EXPECT_EQ(info.kind, lark_payload_kind(static_cast<int>(payloads[f].size()))) << f;
      EXPECT_EQ(info.bitrate, lark_payload_bitrate(static_cast<int>(payloads[f].size()))) << f;
      EXPECT_EQ(info.bytes, static_cast<int>(payloads[f].size())) << f;
    } else {
      EXPECT_EQ(info.kind, LARK_FRAME_CONCEALED);
      EXPECT_EQ(info.bytes, 0);
      // Concealed as speech after speech, as comfort noise after SID/untransmitted.
      const bool after_speech = payloads[f - 1].size() == LARK_PAYLOAD_BYTES_11800;
      EXPECT_EQ(info.bitrate, after_speech ? 11800 : 0) << f;
    }
  }

  // Keeps the test from passing without having tried the concealment branch several times.
  EXPECT_GT(concealed, 4);

  // The encoder says what it sent.
  EncoderPtr fresh(0);
  ASSERT_EQ(lark_encoder_get_last_frame_info(fresh.p, &info), LARK_OK);
  EXPECT_EQ(info.kind, LARK_FRAME_NONE);
  std::uint8_t frame[LARK_MAX_FRAME_BYTES];
  // DTX is off, so the first frame must come out as speech, and the buffer size of 15 is exactly
  // what 11.8 kbit/s needs.
  ASSERT_EQ(lark_encode(fresh.p, speech.data(), LARK_BITRATE_11800, frame, 15), 15);
  ASSERT_EQ(lark_encoder_get_last_frame_info(fresh.p, &info), LARK_OK);
  EXPECT_EQ(info.kind, LARK_FRAME_SPEECH);
  EXPECT_EQ(info.bitrate, 11800);
  EXPECT_EQ(info.bytes, 15);
}

// A flipped parity bit of the first subframe's lag is reported.
TEST(CApi, DecoderReportsParityErrors) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  EncoderPtr enc(0);
  // Schedule 0 with DTX off makes all 40 payloads 10 bytes long, which is why the decode call
  // below can pass a fixed 10.
  Payloads payloads = encode_frames(enc.p, speech, 0, 0, 40);
  DecoderPtr dec;
  std::int16_t pcm[LARK_FRAME_SAMPLES];
  LarkFrameInfo info{};
  // Bits count from the top of each byte, so bit 26 sits in byte 26 / 8 = 3 under the mask 0x80 >>
  // 2 = 0x20.
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    // 8.0 kbit/s: 26 bits of LSPs and lag precede the parity bit.
    if (f == 30) payloads[f][26 / 8] ^= static_cast<std::uint8_t>(0x80u >> (26 % 8));
    ASSERT_EQ(lark_decode(dec.p, bytes_of(payloads[f]), 10, pcm), LARK_FRAME_SAMPLES);
    ASSERT_EQ(lark_decoder_get_last_frame_info(dec.p, &info), LARK_OK);
    // The flag describes the last frame only: frame 31 reports 0 again. The damaged frame still
    // counts as speech, not as concealed.
    EXPECT_EQ(info.parity_error, f == 30 ? 1 : 0) << f;
    EXPECT_EQ(info.kind, LARK_FRAME_SPEECH);
  }
}

// An 11.8 kbit/s payload whose two LP-mode bits disagree cannot be trusted: it
// is concealed exactly as a lost frame would be.
TEST(CApi, DisagreeingModeBitsConcealTheFrame) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[1]);
  EncoderPtr enc(0);
  Payloads payloads = encode_frames(enc.p, speech, 1, 0, 60);
  // Two decoders get the same payloads except at frame 40, where one receives the damaged payload
  // and the other a loss.
  DecoderPtr damaged;
  DecoderPtr lost;
  std::int16_t a[LARK_FRAME_SAMPLES];
  std::int16_t b[LARK_FRAME_SAMPLES];
  LarkFrameInfo info{};
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    const bool hit = f == 40;
    // The mode fills the top two bits of byte 0, so flipping 0x40 turns 00 into 01, or 11 into 10.
    if (hit) payloads[f][0] ^= 0x40;  // the second copy of the mode
    ASSERT_EQ(lark_decode(damaged.p, payloads[f].data(), 15, a), LARK_FRAME_SAMPLES);
    ASSERT_EQ(hit ? lark_decode(lost.p, nullptr, 0, b) : lark_decode(lost.p, payloads[f].data(), 15, b),
              LARK_FRAME_SAMPLES);
    // Checked on the 19 frames after the hit as well, so a difference left in the decoder's state
    // would show up there.
    ASSERT_TRUE(std::equal(a, a + LARK_FRAME_SAMPLES, b)) << "frame " << f;
    ASSERT_EQ(lark_decoder_get_last_frame_info(damaged.p, &info), LARK_OK);
    EXPECT_EQ(info.kind, hit ? LARK_FRAME_CONCEALED : LARK_FRAME_SPEECH) << "frame " << f;
  }
}

// Every length other than 0, 2, 10 and 15 is rejected; decoder state and
// output stay as they were.
TEST(CApi, WrongPayloadLengthsAreRejectedUntouched) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  // Memory is used in place of the create functions because its size is known, so the state can be
  // compared byte by byte.
  Memory enc(lark_encoder_get_size());
  ASSERT_EQ(lark_encoder_init(enc.encoder(), 0), LARK_OK);
  const Payloads payloads = encode_frames(enc.encoder(), speech, 1, 0, 50);
  Memory dec(lark_decoder_get_size());
  Memory before(lark_decoder_get_size());
  ASSERT_EQ(lark_decoder_init(dec.decoder()), LARK_OK);
  // Gives the decoder a history of 50 frames, so that an unwanted reset would also show up as a
  // changed state.
  decode_frames(dec.decoder(), payloads);
  before.copy_from(dec);

  // Lengths up to 300 stay within this buffer, but INT_MAX does not, so the length has to be
  // refused before the payload is read.
  std::vector<std::uint8_t> bytes(300, 0x5A);
  std::int16_t pcm[LARK_FRAME_SAMPLES];
  std::vector<int> lengths = {-1, -15, INT_MIN, INT_MAX};
  // The 301 lengths from 0 to 300, less the four valid ones, leave 297; the four extremes listed
  // above bring the total back to 301.
  for (int len = 0; len <= 300; ++len) {
    if (len != 0 && len != 2 && len != 10 && len != 15) lengths.push_back(len);
  }
  for (const int len : lengths) {
    // Refilled for each length with a marker value, so that a single written sample is noticed.
    std::fill(pcm, pcm + LARK_FRAME_SAMPLES, std::int16_t{1234});
    EXPECT_EQ(lark_decode(dec.decoder(), bytes.data(), len, pcm), LARK_ERR_BAD_PAYLOAD_LENGTH) << len;
    EXPECT_TRUE(dec == before) << len;
    EXPECT_TRUE(std::all_of(pcm, pcm + LARK_FRAME_SAMPLES, [](std::int16_t x) { return x == 1234; })) << len;
  }
}

// Each argument error returns its code and changes nothing.
TEST(CApi, BadArgumentsReturnTheirErrorAndTouchNothing) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  Memory enc(lark_encoder_get_size());
  Memory enc_before(lark_encoder_get_size());
  ASSERT_EQ(lark_encoder_init(enc.encoder(), 1), LARK_OK);
  // Twenty frames give the encoder a history, so a rejected call that cleared or advanced the
  // state would differ from the snapshot.
  encode_frames(enc.encoder(), speech, 1, 0, 20);
  enc_before.copy_from(enc);

  // Larger than the longest payload of 15 bytes, so writes past the allowed size land in marker
  // bytes and are seen.
  std::uint8_t frame[32];
  // The frame that follows the twenty already coded, so the clip must hold at least 21 whole
  // frames.
  const std::int16_t* pcm = speech.data() + 20 * LARK_FRAME_SAMPLES;
  // One call to lark_encode with its expected result. Each row spoils a single argument of an
  // otherwise valid call, so the code returned can come from that argument alone.
  struct EncodeCase {
    const char* what;
    LarkEncoder* enc;
    const std::int16_t* pcm;
    int bitrate;
    std::uint8_t* frame;
    int max_bytes;
    int want;
  };
  const EncodeCase encode_cases[] = {
      {"null encoder", nullptr, pcm, 8000, frame, 15, LARK_ERR_BAD_ARG},
      {"null pcm", enc.encoder(), nullptr, 8000, frame, 15, LARK_ERR_BAD_ARG},
      {"null frame", enc.encoder(), pcm, 8000, nullptr, 15, LARK_ERR_BAD_ARG},
      {"bitrate 0", enc.encoder(), pcm, 0, frame, 15, LARK_ERR_BAD_BITRATE},
      {"bitrate 1", enc.encoder(), pcm, 1, frame, 15, LARK_ERR_BAD_BITRATE},
      {"bitrate 2", enc.encoder(), pcm, 2, frame, 15, LARK_ERR_BAD_BITRATE},
      {"bitrate 11801", enc.encoder(), pcm, 11801, frame, 15, LARK_ERR_BAD_BITRATE},
      {"bitrate -8000", enc.encoder(), pcm, -8000, frame, 15, LARK_ERR_BAD_BITRATE},
      {"9 bytes at 8000", enc.encoder(), pcm, 8000, frame, 9, LARK_ERR_BUFFER_TOO_SMALL},
      {"14 bytes at 11800", enc.encoder(), pcm, 11800, frame, 14, LARK_ERR_BUFFER_TOO_SMALL},
      {"0 bytes", enc.encoder(), pcm, 8000, frame, 0, LARK_ERR_BUFFER_TOO_SMALL},
      {"negative bytes", enc.encoder(), pcm, 11800, frame, -1, LARK_ERR_BUFFER_TOO_SMALL},
  };
  for (const EncodeCase& c : encode_cases) {
    std::fill(std::begin(frame), std::end(frame), std::uint8_t{0xEE});
    EXPECT_EQ(lark_encode(c.enc, c.pcm, c.bitrate, c.frame, c.max_bytes), c.want) << c.what;
    // Compared in the null encoder row too, where the state must of course stay as it was.
    EXPECT_TRUE(enc == enc_before) << c.what;
    EXPECT_TRUE(std::all_of(std::begin(frame), std::end(frame), [](std::uint8_t b) { return b == 0xEE; }))
        << c.what;
  }
  // Exactly the bit rate's longest payload is enough, and nothing past the
  // payload is written.
  std::fill(std::begin(frame), std::end(frame), std::uint8_t{0xEE});
  // With DTX on, n may be less than 10, so the marker check starts at n and not at a fixed offset.
  const int n = lark_encode(enc.encoder(), pcm, 8000, frame, 10);
  ASSERT_GE(n, 0);
  EXPECT_TRUE(std::all_of(frame + n, std::end(frame), [](std::uint8_t b) { return b == 0xEE; }));

  EXPECT_EQ(lark_encoder_init(nullptr, 0), LARK_ERR_BAD_ARG);
  // The successful encode above moved the state on, so the snapshot must be renewed before the
  // rejected init calls are checked against it.
  enc_before.copy_from(enc);
  // Only 0 and 1 are valid DTX settings; other values are refused and not read as true. Create
  // then returns null and gives its reason through error.
  for (const int dtx : {-1, 2, 255}) {
    EXPECT_EQ(lark_encoder_init(enc.encoder(), dtx), LARK_ERR_BAD_ARG) << dtx;
    int error = 0;
    EXPECT_EQ(lark_encoder_create(dtx, &error), nullptr) << dtx;
    EXPECT_EQ(error, LARK_ERR_BAD_ARG) << dtx;
  }
  EXPECT_TRUE(enc == enc_before);
  EXPECT_EQ(lark_encoder_reset(nullptr), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_encoder_get_dtx(nullptr), LARK_ERR_BAD_ARG);
  // Still the setting from the first init: the refused values -1, 2 and 255 left no mark.
  EXPECT_EQ(lark_encoder_get_dtx(enc.encoder()), 1);
  LarkFrameInfo info{};
  EXPECT_EQ(lark_encoder_get_last_frame_info(nullptr, &info), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_encoder_get_last_frame_info(enc.encoder(), nullptr), LARK_ERR_BAD_ARG);

  Memory dec(lark_decoder_get_size());
  Memory dec_before(lark_decoder_get_size());
  ASSERT_EQ(lark_decoder_init(dec.decoder()), LARK_OK);
  std::int16_t out[LARK_FRAME_SAMPLES];
  // Moves the decoder off its initial state, so an unwanted reset would be caught by the
  // comparison below.
  ASSERT_EQ(lark_decode(dec.decoder(), nullptr, 0, out), LARK_FRAME_SAMPLES);
  dec_before.copy_from(dec);
  const std::uint8_t payload[LARK_MAX_FRAME_BYTES] = {};
  std::fill(std::begin(out), std::end(out), std::int16_t{-7});
  EXPECT_EQ(lark_decode(nullptr, payload, 10, out), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_decode(dec.decoder(), payload, 10, nullptr), LARK_ERR_BAD_ARG);
  // NULL stands for a lost frame only with length 0. With length -1 it gives the argument error
  // and not the length error that a real pointer gets, so the pointer is judged first.
  EXPECT_EQ(lark_decode(dec.decoder(), nullptr, 10, out), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_decode(dec.decoder(), nullptr, -1, out), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_decode(dec.decoder(), nullptr, 0, nullptr), LARK_ERR_BAD_ARG);
  EXPECT_TRUE(dec == dec_before);
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](std::int16_t x) { return x == -7; }));
  EXPECT_EQ(lark_decoder_init(nullptr), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_decoder_reset(nullptr), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_decoder_get_last_frame_info(nullptr, &info), LARK_ERR_BAD_ARG);
  EXPECT_EQ(lark_decoder_get_last_frame_info(dec.decoder(), nullptr), LARK_ERR_BAD_ARG);
  // Destroying null must be a harmless no-op; the check is simply that the test gets past these
  // calls.
  lark_encoder_destroy(nullptr);
  lark_decoder_destroy(nullptr);
}

// A byte copy of the state taken mid-stream, with the original then wiped,
// continues exactly as an uncopied instance; reset gives the fresh behaviour.
TEST(CApi, MemcpyCopiesContinueIdenticallyAndResetIsFresh) {
  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[2]));
  const std::size_t frames = speech.size() / LARK_FRAME_SAMPLES;
  const std::size_t half = frames / 2;

  Memory reference(lark_encoder_get_size());
  ASSERT_EQ(lark_encoder_init(reference.encoder(), 1), LARK_OK);
  // The uninterrupted encoding, against which both the forked run and the run after reset are
  // compared.
  const Payloads whole = encode_frames(reference.encoder(), speech, 2);

  Memory original(lark_encoder_get_size());
  ASSERT_EQ(lark_encoder_init(original.encoder(), 1), LARK_OK);
  Payloads forked = encode_frames(original.encoder(), speech, 2, 0, half);
  auto copy = std::make_unique<Memory>(lark_encoder_get_size());
  copy->copy_from(original);
  // Overwriting the original exposes any pointer from the copy back into it: the copy would then
  // read these filler bytes and its payloads would differ.
  std::memset(original.data, 0xA5, original.size);
  // Resumes at stream frame half, so the samples and the rate schedule go on where the first part
  // stopped.
  const Payloads rest = encode_frames(copy->encoder(), speech, 2, half);
  forked.insert(forked.end(), rest.begin(), rest.end());
  EXPECT_EQ(forked, whole);

  Memory dec_reference(lark_decoder_get_size());
  ASSERT_EQ(lark_decoder_init(dec_reference.decoder()), LARK_OK);
  const std::vector<std::int16_t> pcm = decode_frames(dec_reference.decoder(), whole, 7);
  Memory dec(lark_decoder_get_size());
  ASSERT_EQ(lark_decoder_init(dec.decoder()), LARK_OK);
  const Payloads first(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(half));
  const Payloads second(whole.begin() + static_cast<std::ptrdiff_t>(half), whole.end());
  std::vector<std::int16_t> forked_pcm = decode_frames(dec.decoder(), first, 7);
  Memory dec_copy(lark_decoder_get_size());
  dec_copy.copy_from(dec);
  std::memset(dec.data, 0x5A, dec.size);
  // Passing half keeps the loss pattern in phase. If half were 100, the next loss would be stream
  // frame 104 (104 % 7 = 6), which is entry 4 of second.
  const std::vector<std::int16_t> rest_pcm = decode_frames(dec_copy.decoder(), second, 7, half);
  forked_pcm.insert(forked_pcm.end(), rest_pcm.begin(), rest_pcm.end());
  EXPECT_EQ(forked_pcm, pcm);

  // Reset clears the history but keeps the DTX setting. Encoding from frame 0 again can match the
  // first run only if nothing is left over from it.
  ASSERT_EQ(lark_encoder_reset(reference.encoder()), LARK_OK);
  EXPECT_EQ(lark_encoder_get_dtx(reference.encoder()), 1);
  EXPECT_EQ(encode_frames(reference.encoder(), speech, 2), whole);
  ASSERT_EQ(lark_decoder_reset(dec_reference.decoder()), LARK_OK);
  EXPECT_EQ(decode_frames(dec_reference.decoder(), whole, 7), pcm);
}

// Many instances on many threads give what one gives alone.
TEST(CApi, ManyThreadsMatchOne) {
  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[1]));
  struct Run {
    Payloads payloads;
    std::vector<std::int16_t> pcm;
  };
  // Builds its own encoder and decoder on each call. The threads share only speech, which is
  // captured by reference and never changed.
  auto run = [&](int dtx, int schedule) {
    EncoderPtr enc(dtx);
    DecoderPtr dec;
    Run r;
    r.payloads = encode_frames(enc.p, speech, schedule);
    r.pcm = decode_frames(dec.p, r.payloads, 11);
    return r;
  };
  // Two DTX settings times three schedules: c % 2 is the DTX setting and c / 2 the schedule, so c
  // = 5 means DTX on with schedule 2.
  constexpr int kConfigs = 6;
  std::vector<Run> alone;
  for (int c = 0; c < kConfigs; ++c) alone.push_back(run(c % 2, c / 2));

  // Twice the number of configurations, so threads t and t + 6 run the same one on separate
  // instances.
  constexpr int kThreads = 12;
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<Run> threaded(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop goes on changing it. Thread 11 has 11 % 6
    // = 5, so it runs DTX 1 and schedule 2.
    threads.emplace_back([&, t] { threaded[static_cast<std::size_t>(t)] = run(t % kConfigs % 2, t % kConfigs / 2); });
  }
  // All threads must be joined before their results are read below.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(threaded[static_cast<std::size_t>(t)].payloads, alone[static_cast<std::size_t>(t % kConfigs)].payloads) << t;
    EXPECT_EQ(threaded[static_cast<std::size_t>(t)].pcm, alone[static_cast<std::size_t>(t % kConfigs)].pcm) << t;
  }
}

TEST(CApi, ErrorTextsAndVersion) {
  // A set drops duplicates, so seven entries for seven codes prove that no two share a text.
  std::set<std::string> texts;
  for (const int e : {LARK_OK, LARK_ERR_BAD_ARG, LARK_ERR_BUFFER_TOO_SMALL, LARK_ERR_BAD_BITRATE,
                      LARK_ERR_BAD_PAYLOAD_LENGTH, LARK_ERR_INTERNAL, LARK_ERR_ALLOC_FAILED}) {
    ASSERT_NE(lark_strerror(e), nullptr);
    texts.insert(lark_strerror(e));
  }
  EXPECT_EQ(texts.size(), 7u) << "each code has its own text";
  // Codes outside the list, negative or positive, still get a printable text.
  EXPECT_STREQ(lark_strerror(-999), "unknown error");
  EXPECT_STREQ(lark_strerror(1), "unknown error");
  EXPECT_STREQ(lark_version_string(), LARK_PROJECT_VERSION);
  // Preset to 1, which is no result code, so the check shows that a successful create stores
  // LARK_OK and does not leave the variable alone.
  int error = 1;
  LarkEncoder* enc = lark_encoder_create(0, &error);
  EXPECT_NE(enc, nullptr);
  EXPECT_EQ(error, LARK_OK);
  lark_encoder_destroy(enc);
  error = 1;
  LarkDecoder* dec = lark_decoder_create(&error);
  EXPECT_NE(dec, nullptr);
  EXPECT_EQ(error, LARK_OK);
  lark_decoder_destroy(dec);
}

}  // namespace
