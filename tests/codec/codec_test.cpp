// End-to-end behaviour of the public Encoder and Decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "fixed_point/op_counter.h"
#include "lark/codec.h"
#include "lark/serial.h"
#include "support/clips.h"

namespace lark {
namespace {

using testing::clip_paths;
using testing::decode_all;
using testing::encode_all;
using testing::read_raw;
using testing::with_noisy_pauses;

std::span<const std::int16_t> frame_of(const std::vector<std::int16_t>& speech, std::size_t f) {
  return std::span(speech).subspan(f * kFrameSamples, kFrameSamples);
}

// Rate schedules: fixed rates and a switch every few frames.
Rate scheduled_rate(int schedule, std::size_t frame) {
  switch (schedule) {
    case 0: return Rate::k8000;
    case 1: return Rate::k11800;
    default: return (frame / 7) % 2 == 0 ? Rate::k11800 : Rate::k8000;
  }
}

// The encoder's local synthesis must equal the decoder's reconstruction before
// the postfilter, sample for sample, in every frame: any state update that the
// two sides do differently shows up here within a frame or two.
TEST(Codec, EncoderAndDecoderStayInStep) {
  for (const bool dtx : {false, true}) {
    for (int schedule = 0; schedule < 3; ++schedule) {
      for (const std::string& path : clip_paths()) {
        const std::vector<std::int16_t> speech = dtx ? with_noisy_pauses(read_raw(path)) : read_raw(path);
        Encoder encoder(dtx);
        Decoder decoder;
        std::uint8_t payload[kMaxPayloadBytes];
        std::int16_t pcm[kFrameSamples];
        const std::size_t frames = speech.size() / kFrameSamples;
        ASSERT_GT(frames, 100u);
        int backward_frames = 0;
        int inactive_frames = 0;
        for (std::size_t f = 0; f < frames; ++f) {
          EncodeDiagnostics ed;
          const EncodeResult er =
              encoder.encode(frame_of(speech, f), scheduled_rate(schedule, f), payload, &ed);
          ASSERT_EQ(er.status, Status::kOk);
          // The first bit of an 11.8 kbit/s payload is the LP mode: 1 for backward.
          if (er.bytes == 15 && (payload[0] & 0x80) != 0) ++backward_frames;
          if (er.kind != FrameKind::kSpeech) ++inactive_frames;
          DecodeDiagnostics dd;
          const DecodeResult dr = decoder.decode(std::span(payload, er.bytes), pcm, &dd);
          ASSERT_EQ(dr.status, Status::kOk);
          EXPECT_EQ(dr.kind, er.kind);
          if (er.kind == FrameKind::kSpeech) {
            EXPECT_EQ(dr.rate, er.rate);
          }
          ASSERT_EQ(ed.synthesis, dd.synthesis) << path << ", dtx " << dtx << ", schedule " << schedule << ", frame " << f;
        }
        if (schedule == 1) {
          EXPECT_GT(backward_frames, 0) << path << ": backward mode never chosen";
        }
        // At 11.8 kbit/s the tonal and stationarity override keeps more frames active.
        if (dtx) {
          EXPECT_GT(inactive_frames, schedule == 0 ? 100 : 20) << path << ", schedule " << schedule << ": the pauses were not detected (" << inactive_frames << ")";
        }
      }
    }
  }
}

// A copy taken mid-stream continues exactly as the original; reset returns to the
// fresh state.
TEST(Codec, CopiesContinueIdenticallyAndResetIsFresh) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  const std::size_t half = (speech.size() / kFrameSamples / 2) * kFrameSamples;
  const std::vector<std::int16_t> first(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<std::int16_t> second(speech.begin() + static_cast<std::ptrdiff_t>(half), speech.end());

  Encoder encoder;
  const std::vector<std::int16_t> bits_first = encode_all(encoder, first);
  Encoder fork = encoder;
  const std::vector<std::int16_t> bits_second = encode_all(encoder, second);
  EXPECT_EQ(encode_all(fork, second), bits_second);

  Decoder decoder;
  decode_all(decoder, bits_first);
  Decoder saved = decoder;
  const std::vector<std::int16_t> out_second = decode_all(decoder, bits_second);
  decode_all(decoder, bits_first);  // the original moves on; the copy must not notice
  EXPECT_EQ(decode_all(saved, bits_second), out_second);

  Encoder fresh;
  const std::vector<std::int16_t> from_start = encode_all(fresh, speech);
  encoder.reset();
  EXPECT_EQ(encode_all(encoder, speech), from_start);
  Decoder fresh_decoder;
  const std::vector<std::int16_t> pcm = decode_all(fresh_decoder, from_start);
  decoder.reset();
  EXPECT_EQ(decode_all(decoder, from_start), pcm);
}

// Moving an instance copies it: the moved-from instance keeps a whole state and
// carries on as if nothing had happened (no null state to trip over).
TEST(Codec, MovedFromInstancesStayUsable) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  const std::vector<std::int16_t> first(speech.begin(), speech.begin() + 100 * kFrameSamples);
  const std::vector<std::int16_t> second(speech.begin() + 100 * kFrameSamples, speech.end());

  Encoder reference(true);
  const std::vector<std::int16_t> bits_first = encode_all(reference, first);
  const std::vector<std::int16_t> bits_second = encode_all(reference, second);

  Encoder encoder(true);
  encode_all(encoder, first);
  Encoder moved = std::move(encoder);
  EXPECT_EQ(encode_all(moved, second), bits_second);
  EXPECT_TRUE(encoder.dtx());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(encode_all(encoder, second), bits_second);
  Encoder assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.dtx());

  Decoder dref;
  decode_all(dref, bits_first);
  const std::vector<std::int16_t> pcm_second = decode_all(dref, bits_second);
  Decoder decoder;
  decode_all(decoder, bits_first);
  Decoder dmoved(std::move(decoder));
  EXPECT_EQ(decode_all(dmoved, bits_second), pcm_second);
  EXPECT_EQ(decode_all(decoder, bits_second), pcm_second);  // NOLINT(bugprone-use-after-move)
}

// Independent instances on separate threads give the single-threaded result.
TEST(Codec, InstancesOnThreadsShareNothing) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[1]);
  Encoder encoder;
  const std::vector<std::int16_t> bits = encode_all(encoder, speech);
  Decoder decoder;
  const std::vector<std::int16_t> pcm = decode_all(decoder, bits);

  constexpr int kThreads = 4;
  std::vector<std::vector<std::int16_t>> thread_bits(kThreads);
  std::vector<std::vector<std::int16_t>> thread_pcm(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Encoder e;
      Decoder d;
      thread_bits[static_cast<std::size_t>(t)] = encode_all(e, speech);
      thread_pcm[static_cast<std::size_t>(t)] = decode_all(d, thread_bits[static_cast<std::size_t>(t)]);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(thread_bits[static_cast<std::size_t>(t)], bits);
    EXPECT_EQ(thread_pcm[static_cast<std::size_t>(t)], pcm);
  }
}

double energy(const std::int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// A long run of lost frames in the middle of speech: concealment keeps producing
// bounded output that fades away, and decoding resumes afterwards.
TEST(Codec, ConcealmentOfALongLossFades) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  Encoder encoder;
  Decoder decoder;
  std::uint8_t payload[kMaxPayloadBytes];
  std::int16_t pcm[kFrameSamples];
  std::vector<double> lost_energy;
  for (std::size_t f = 0; f * kFrameSamples + kFrameSamples <= speech.size(); ++f) {
    const EncodeResult er = encoder.encode(frame_of(speech, f), Rate::k8000, payload);
    ASSERT_EQ(er.status, Status::kOk);
    const bool lost = f >= 150 && f < 190;
    if (lost) {
      const DecodeResult dr = decoder.decode_lost(pcm);
      ASSERT_EQ(dr.status, Status::kOk);
      EXPECT_EQ(dr.kind, FrameKind::kConcealed);
      EXPECT_EQ(dr.rate, Rate::k8000);
      lost_energy.push_back(energy(pcm, kFrameSamples));
    } else {
      const DecodeResult dr = decoder.decode(std::span(payload, er.bytes), pcm);
      ASSERT_EQ(dr.status, Status::kOk);
      EXPECT_EQ(dr.kind, FrameKind::kSpeech);
    }
  }
  ASSERT_EQ(lost_energy.size(), 40u);
  const double early = lost_energy[0] + lost_energy[1] + lost_energy[2];
  const double late = lost_energy[37] + lost_energy[38] + lost_energy[39];
  EXPECT_GT(early, 0.0);
  EXPECT_LT(late, early * 1e-3) << "concealment must fade out over 0.4 s";
}

// Records that mark a frame lost or damaged (a lost bit, disagreeing LP-mode
// copies, size 0 without the sync word) carry no payload: they are lost frames.
// Any other word than the two bit words reads as a 0 bit, as the decoder always
// read it.
TEST(Serial, RecordsAndPayloadsConvertBothWays) {
  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[2]));
  for (const Rate rate : {Rate::k8000, Rate::k11800}) {
    Encoder encoder(true);
    const std::vector<std::int16_t> bits = encode_all(encoder, speech, rate);
    std::set<std::size_t> kinds;
    for (std::size_t pos = 0; pos < bits.size();) {
      const auto record = std::span(bits).subspan(pos);
      std::uint8_t payload[kMaxPayloadBytes];
      const RecordPayload p = record_to_payload(record, payload);
      ASSERT_TRUE(p.ok()) << to_string(p.status);
      ASSERT_FALSE(p.lost);
      kinds.insert(p.bytes);
      std::int16_t back[kMaxRecordWords];
      const PayloadRecord r = payload_to_record(std::span(payload, p.bytes), back);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r.words, p.words);
      ASSERT_TRUE(std::equal(back, back + r.words, record.begin())) << "word " << pos;
      pos += p.words;
    }
    EXPECT_EQ(kinds, (std::set<std::size_t>{0, 2, rate == Rate::k8000 ? 10u : 15u}));
  }

  std::uint8_t payload[kMaxPayloadBytes];
  std::vector<std::int16_t> rec(82, kBitOne);
  rec[0] = kSyncWord;
  rec[1] = 80;
  struct Case {
    const char* what;
    std::size_t word;
    std::int16_t value;
    bool lost;
  };
  for (const Case& c : {Case{"clean", 0, kSyncWord, false}, Case{"a lost bit", 50, 0, true},
                        Case{"a foreign word reads 0", 50, 0x1234, false}}) {
    std::vector<std::int16_t> r = rec;
    r[c.word] = c.value;
    const RecordPayload p = record_to_payload(r, payload);
    ASSERT_TRUE(p.ok()) << c.what;
    EXPECT_EQ(p.lost, c.lost) << c.what;
    if (!p.lost) {
      EXPECT_EQ(payload[48 / 8] & (0x80 >> (48 % 8)), c.word == 50 ? 0 : 0x80) << c.what;
    }
  }
  std::vector<std::int16_t> mixed(120, kBitZero);
  mixed[0] = kSyncWord;
  mixed[1] = 118;
  mixed[3] = kBitOne;  // the LP mode's two copies disagree
  EXPECT_TRUE(record_to_payload(mixed, payload).lost);
  const std::int16_t lost[2] = {0, 0};
  const RecordPayload p = record_to_payload(lost, payload);
  EXPECT_TRUE(p.ok() && p.lost && p.words == 2);
  const std::int16_t untransmitted[2] = {kSyncWord, 0};
  const RecordPayload u = record_to_payload(untransmitted, payload);
  EXPECT_TRUE(u.ok() && !u.lost && u.bytes == 0 && u.words == 2);

  // Bad records and buffers: each its status, nothing written.
  std::fill(std::begin(payload), std::end(payload), std::uint8_t{0xEE});
  const std::int16_t bad_sync[82] = {0x1234, 80};
  EXPECT_EQ(record_to_payload(bad_sync, payload).status, Status::kBadSyncWord);
  const std::int16_t bad_size[2] = {kSyncWord, 81};
  EXPECT_EQ(record_to_payload(bad_size, payload).status, Status::kBadSerialSize);
  EXPECT_EQ(record_to_payload(std::span(rec).first(81), payload).status, Status::kTruncatedRecord);
  EXPECT_EQ(record_to_payload(std::span(rec).first(1), payload).status, Status::kTruncatedRecord);
  EXPECT_EQ(record_to_payload(rec, std::span(payload, 9)).status, Status::kBufferTooSmall);
  EXPECT_TRUE(std::all_of(std::begin(payload), std::end(payload), [](std::uint8_t b) { return b == 0xEE; }));
  std::int16_t out[kMaxRecordWords] = {};
  EXPECT_EQ(payload_to_record(std::span(payload, 3), out).status, Status::kBadPayloadLength);
  EXPECT_EQ(payload_to_record(std::span(payload, 10), std::span(out, 81)).status, Status::kBufferTooSmall);
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](std::int16_t w) { return w == 0; }));
}

// One record in seven damaged (a lost bit, disagreeing LP-mode copies, a word
// that is no bit word, a lost-frame record), deterministically by frame.
std::vector<std::int16_t> damaged_record(std::span<const std::int16_t> record, std::size_t f) {
  const int size = record[1];
  std::vector<std::int16_t> r(record.begin(), record.begin() + 2 + size);
  if (f % 7 != 3) return r;
  const std::uint32_t seed = static_cast<std::uint32_t>(f) * 2654435761u;
  const std::size_t pos = size > 0 ? 2 + (seed >> 8) % static_cast<std::uint32_t>(size) : 0;
  switch ((seed >> 28) % 4) {
    case 0:
      if (size > 0) r[pos] = 0;
      break;
    case 1:
      if (size == 118) {
        r[3] = r[3] == kBitZero ? kBitOne : kBitZero;
      } else if (size > 0) {
        r[pos] = 0x1234;
      }
      break;
    case 2:
      if (size > 0) r[pos] = 0x1234;
      break;
    default: r = {0, 0}; break;
  }
  return r;
}

// larkhear's files of damaged records decode as they did before the programs
// went through payloads: the hashes were taken with the record decoder of that
// time on the same streams.
TEST(Serial, DamagedRecordsDecodeAsTheyAlwaysDid) {
  struct Case {
    int clip;
    Rate rate;
    bool dtx;
    int concealed;
    std::uint64_t speech;
  };
  for (const Case& c : {Case{1, Rate::k8000, true, 28, 0x1376a37ddecefabbull},
                        Case{2, Rate::k11800, false, 55, 0xd20186d800cfe00eull},
                        Case{0, Rate::k11800, true, 81, 0xe49bdeb859e14ec3ull}}) {
    Encoder encoder(c.dtx);
    const std::vector<std::int16_t> bits = encode_all(encoder, read_raw(clip_paths()[static_cast<std::size_t>(c.clip)]), c.rate);
    Decoder decoder;
    std::vector<std::int16_t> pcm;
    std::int16_t out[kFrameSamples];
    int concealed = 0;
    std::size_t f = 0;
    for (std::size_t pos = 0; pos < bits.size(); ++f) {
      const auto record = std::span(bits).subspan(pos);
      const std::vector<std::int16_t> damaged = damaged_record(record, f);
      const DecodeResult r = decode_record(decoder, damaged, out);
      ASSERT_TRUE(r.ok()) << "frame " << f;
      concealed += r.kind == FrameKind::kConcealed ? 1 : 0;
      pcm.insert(pcm.end(), out, out + kFrameSamples);
      pos += static_cast<std::size_t>(2 + record[1]);
    }
    EXPECT_EQ(concealed, c.concealed) << "clip " << c.clip;
    EXPECT_EQ(testing::fnv1a(pcm), c.speech) << "clip " << c.clip;
  }
}

// What a lost frame turns into depends on what came before it: speech is
// concealed as speech of the same rate, a SID or untransmitted frame as comfort
// noise; a fresh decoder conceals as 8.0 kbit/s speech.
TEST(Codec, LostFramesFollowThePreviousFrameType) {
  std::int16_t pcm[kFrameSamples];
  Decoder fresh;
  const DecodeResult first = fresh.decode_lost(pcm);
  EXPECT_EQ(first.kind, FrameKind::kConcealed);
  EXPECT_EQ(first.rate, Rate::k8000);

  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[1]));
  for (const Rate rate : {Rate::k8000, Rate::k11800}) {
    Encoder encoder(true);
    Decoder decoder;
    std::uint8_t payload[kMaxPayloadBytes];
    std::optional<FrameKind> previous;  // what the decoder last saw, a loss taking what it concealed as
    int checked = 0;
    for (std::size_t f = 0; (f + 1) * kFrameSamples <= speech.size(); ++f) {
      const EncodeResult er = encoder.encode(frame_of(speech, f), rate, payload);
      ASSERT_EQ(er.status, Status::kOk);
      // Lose every frame that follows a change of frame kind.
      if (previous && er.kind != *previous) {
        const DecodeResult dr = decoder.decode_lost(pcm);
        ASSERT_EQ(dr.status, Status::kOk);
        EXPECT_EQ(dr.kind, FrameKind::kConcealed);
        const bool speech_before = *previous == FrameKind::kSpeech;
        EXPECT_EQ(dr.rate, speech_before ? std::optional(rate) : std::nullopt) << "frame " << f;
        ++checked;
        previous = speech_before ? FrameKind::kSpeech : FrameKind::kUntransmitted;
        continue;
      }
      const DecodeResult dr = decoder.decode(std::span(payload, er.bytes), pcm);
      ASSERT_EQ(dr.status, Status::kOk);
      EXPECT_EQ(dr.kind, er.kind);
      previous = er.kind;
    }
    EXPECT_GT(checked, 5);
  }
}

// In the operator-counting build the codec checks the ranges its Q formats and
// indices rely on; coding speech at both rates with and without DTX and losses
// must not leave any of them.
TEST(Codec, RangeExpectationsHoldOnSpeech) {
  if (!opcount::kEnabled) GTEST_SKIP() << "only the operator-counting build (bash .ci/test.sh count) counts operators and checks ranges";
  opcount::reset();
  for (const bool dtx : {false, true}) {
    for (const Rate rate : {Rate::k8000, Rate::k11800}) {
      const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[0]));
      Encoder encoder(dtx);
      const std::vector<std::int16_t> bits = encode_all(encoder, speech, rate);
      Decoder decoder;
      std::int16_t pcm[kFrameSamples];
      std::size_t frame = 0;
      for (std::size_t pos = 0; pos + 2 <= bits.size(); ++frame) {
        const auto words = static_cast<std::size_t>(2 + bits[pos + 1]);
        const DecodeResult r = frame % 9 == 4 ? decoder.decode_lost(pcm)
                                              : decode_record(decoder, std::span(bits).subspan(pos, words), pcm);
        ASSERT_EQ(r.status, Status::kOk);
        pos += words;
      }
    }
  }
  EXPECT_EQ(opcount::counts.range_violations, 0u)
      << "first: " << (opcount::counts.first_violation ? opcount::counts.first_violation : "");
}

// Argument errors come back as statuses and change nothing: the encoder and
// decoder then continue as if the bad calls had not happened.
TEST(Codec, RejectsBadArgumentsUntouched) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[0]);
  const std::vector<std::int16_t> first(speech.begin(), speech.begin() + 30 * kFrameSamples);
  const std::vector<std::int16_t> second(speech.begin() + 30 * kFrameSamples, speech.end());
  Encoder reference;
  const std::vector<std::int16_t> bits_first = encode_all(reference, first);
  const std::vector<std::int16_t> bits_second = encode_all(reference, second);

  Encoder encoder;
  encode_all(encoder, first);
  std::uint8_t payload[32];
  std::fill(std::begin(payload), std::end(payload), std::uint8_t{0xEE});
  const auto pcm = frame_of(speech, 40);
  struct EncodeCase {
    const char* what;
    std::span<const std::int16_t> pcm;
    Rate rate;
    std::size_t capacity;
    Status want;
  };
  for (const EncodeCase& c : {EncodeCase{"79 samples", pcm.first(79), Rate::k8000, 15, Status::kInvalidArgument},
                              EncodeCase{"81 samples", std::span(speech).first(81), Rate::k8000, 15, Status::kInvalidArgument},
                              EncodeCase{"no samples", {}, Rate::k8000, 15, Status::kInvalidArgument},
                              EncodeCase{"rate 3", pcm, static_cast<Rate>(3), 15, Status::kBadRate},
                              EncodeCase{"rate 1", pcm, static_cast<Rate>(1), 15, Status::kBadRate},
                              EncodeCase{"9 bytes at 8.0", pcm, Rate::k8000, 9, Status::kBufferTooSmall},
                              EncodeCase{"14 bytes at 11.8", pcm, Rate::k11800, 14, Status::kBufferTooSmall}}) {
    const EncodeResult r = encoder.encode(c.pcm, c.rate, std::span(payload, c.capacity));
    EXPECT_EQ(r.status, c.want) << c.what;
    EXPECT_EQ(r.bytes, 0u) << c.what;
  }
  EXPECT_TRUE(std::all_of(std::begin(payload), std::end(payload), [](std::uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(encode_all(encoder, second), bits_second) << "rejected calls leave the state alone";

  Decoder dref;
  decode_all(dref, bits_first);
  const std::vector<std::int16_t> pcm_second = decode_all(dref, bits_second);
  Decoder decoder;
  decode_all(decoder, bits_first);
  std::int16_t out[kFrameSamples + 1];
  std::fill(std::begin(out), std::end(out), std::int16_t{-7});
  const std::uint8_t bytes[64] = {};
  for (std::size_t len = 0; len <= 64; ++len) {
    if (payload_kind(len)) continue;
    EXPECT_EQ(decoder.decode(std::span(bytes, len), out).status, Status::kBadPayloadLength) << len;
  }
  EXPECT_EQ(decoder.decode(std::span(bytes, 10), std::span(out, 79)).status, Status::kBufferTooSmall);
  EXPECT_EQ(decoder.decode_lost(std::span(out, 79)).status, Status::kBufferTooSmall);
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](std::int16_t x) { return x == -7; }));
  EXPECT_EQ(decode_all(decoder, bits_second), pcm_second) << "rejected calls leave the state alone";
}

// What a payload length means.
TEST(Codec, PayloadLengths) {
  EXPECT_EQ(payload_kind(0), FrameKind::kUntransmitted);
  EXPECT_EQ(payload_kind(2), FrameKind::kSid);
  EXPECT_EQ(payload_kind(10), FrameKind::kSpeech);
  EXPECT_EQ(payload_kind(15), FrameKind::kSpeech);
  EXPECT_EQ(payload_rate(10), Rate::k8000);
  EXPECT_EQ(payload_rate(15), Rate::k11800);
  for (const std::size_t len : {1u, 3u, 11u, 14u, 16u, 120u}) EXPECT_FALSE(payload_kind(len)) << len;
  for (const std::size_t len : {0u, 2u, 11u}) EXPECT_FALSE(payload_rate(len)) << len;
  EXPECT_EQ(max_payload_bytes(Rate::k8000), 10u);
  EXPECT_EQ(max_payload_bytes(Rate::k11800), 15u);
}

}  // namespace
}  // namespace lark
