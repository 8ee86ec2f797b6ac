// End-to-end behaviour of the public Encoder and Decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "fixed_point/op_counter.h"
#include "lark/codec.h"
#include "support/clips.h"

namespace lark {
namespace {

using testing::clip_paths;
using testing::decode_all;
using testing::encode_all;
using testing::read_raw;
using testing::with_noisy_pauses;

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
        std::int16_t record[kMaxRecordWords];
        std::int16_t pcm[kFrameSamples];
        const std::size_t frames = speech.size() / kFrameSamples;
        ASSERT_GT(frames, 100u);
        int backward_frames = 0;
        int inactive_frames = 0;
        for (std::size_t f = 0; f < frames; ++f) {
          EncodeReport er;
          ASSERT_EQ(encoder.encode(speech.data() + f * kFrameSamples, kFrameSamples,
                                   scheduled_rate(schedule, f), record, kMaxRecordWords, &er),
                    Status::kOk);
          if (er.frame_type == 4 && record[2] == 0x81) ++backward_frames;
          if (er.frame_type < 2) ++inactive_frames;
          DecodeReport dr;
          ASSERT_EQ(decoder.decode(record, er.record_words, pcm, &dr), Status::kOk);
          EXPECT_EQ(dr.frame_type, er.frame_type);
          const std::vector<std::int16_t> local(encoder.last_synthesis(),
                                                encoder.last_synthesis() + kFrameSamples);
          const std::vector<std::int16_t> remote(decoder.last_synthesis(),
                                                 decoder.last_synthesis() + kFrameSamples);
          ASSERT_EQ(local, remote) << path << ", dtx " << dtx << ", schedule " << schedule << ", frame " << f;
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
  std::int16_t record[kMaxRecordWords];
  std::int16_t pcm[kFrameSamples];
  std::vector<double> lost_energy;
  for (std::size_t f = 0; f * kFrameSamples + kFrameSamples <= speech.size(); ++f) {
    EncodeReport er;
    ASSERT_EQ(encoder.encode(speech.data() + f * kFrameSamples, kFrameSamples, Rate::k8000, record,
                             kMaxRecordWords, &er),
              Status::kOk);
    DecodeReport dr;
    const bool lost = f >= 150 && f < 190;
    if (lost) {
      ASSERT_EQ(decoder.decode_lost(pcm, &dr), Status::kOk);
      EXPECT_TRUE(dr.erased);
      EXPECT_EQ(dr.kind, FrameKind::kConcealed);
      EXPECT_EQ(dr.frame_type, 3);
      lost_energy.push_back(energy(pcm, kFrameSamples));
    } else {
      ASSERT_EQ(decoder.decode(record, er.record_words, pcm, &dr), Status::kOk);
      EXPECT_FALSE(dr.erased);
    }
  }
  ASSERT_EQ(lost_energy.size(), 40u);
  const double early = lost_energy[0] + lost_energy[1] + lost_energy[2];
  const double late = lost_energy[37] + lost_energy[38] + lost_energy[39];
  EXPECT_GT(early, 0.0);
  EXPECT_LT(late, early * 1e-3) << "concealment must fade out over 0.4 s";
}

TEST(Codec, ZeroBitWordsAndSizeZeroWithBadSyncAreErasures) {
  const std::vector<std::int16_t> speech = read_raw(clip_paths()[2]);
  Encoder encoder;
  std::vector<std::int16_t> bits = encode_all(encoder, speech);
  Decoder decoder;
  std::int16_t pcm[kFrameSamples];
  DecodeReport dr;
  std::vector<std::int16_t> rec(bits.begin(), bits.begin() + 82);
  ASSERT_EQ(decoder.decode(rec.data(), 82, pcm, &dr), Status::kOk);
  EXPECT_FALSE(dr.erased);
  rec = std::vector<std::int16_t>(bits.begin() + 82, bits.begin() + 164);
  rec[50] = 0;
  ASSERT_EQ(decoder.decode(rec.data(), 82, pcm, &dr), Status::kOk);
  EXPECT_TRUE(dr.erased);
  const std::int16_t lost[2] = {0, 0};
  ASSERT_EQ(decoder.decode(lost, 2, pcm, &dr), Status::kOk);
  EXPECT_TRUE(dr.erased);
}

// What a lost frame turns into depends on what came before it: speech is
// concealed as speech of the same rate, a SID or untransmitted frame as comfort
// noise; a fresh decoder conceals as 8.0 kbit/s speech.
TEST(Codec, LostFramesFollowThePreviousFrameType) {
  std::int16_t pcm[kFrameSamples];
  DecodeReport dr;
  Decoder fresh;
  ASSERT_EQ(fresh.decode_lost(pcm, &dr), Status::kOk);
  EXPECT_EQ(dr.frame_type, 3);
  EXPECT_EQ(dr.kind, FrameKind::kConcealed);

  const std::vector<std::int16_t> speech = with_noisy_pauses(read_raw(clip_paths()[1]));
  for (const Rate rate : {Rate::k8000, Rate::k11800}) {
    Encoder encoder(true);
    Decoder decoder;
    std::int16_t record[kMaxRecordWords];
    int previous_type = -1;
    int checked = 0;
    for (std::size_t f = 0; (f + 1) * kFrameSamples <= speech.size(); ++f) {
      EncodeReport er;
      ASSERT_EQ(encoder.encode(speech.data() + f * kFrameSamples, kFrameSamples, rate, record, kMaxRecordWords,
                               &er),
                Status::kOk);
      // Lose every frame that follows a change of frame type.
      if (previous_type >= 0 && er.frame_type != previous_type) {
        ASSERT_EQ(decoder.decode_lost(pcm, &dr), Status::kOk);
        const int expected = previous_type == 1 ? 0 : previous_type;
        EXPECT_EQ(dr.frame_type, expected) << "frame " << f;
        ++checked;
        previous_type = expected;
        continue;
      }
      ASSERT_EQ(decoder.decode(record, er.record_words, pcm, &dr), Status::kOk);
      EXPECT_EQ(dr.kind, er.kind);
      previous_type = er.frame_type;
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
        const int words = 2 + bits[pos + 1];
        const Status s = frame % 9 == 4 ? decoder.decode_lost(pcm) : decoder.decode(bits.data() + pos, words, pcm);
        ASSERT_EQ(s, Status::kOk);
        pos += static_cast<std::size_t>(words);
      }
    }
  }
  EXPECT_EQ(opcount::counts.range_violations, 0u)
      << "first: " << (opcount::counts.first_violation ? opcount::counts.first_violation : "");
}

TEST(Codec, RejectsBadArguments) {
  const std::vector<std::int16_t> pcm(kFrameSamples, 100);
  std::int16_t record[kMaxRecordWords];
  Encoder encoder;
  EXPECT_EQ(encoder.encode(pcm.data(), 79, Rate::k8000, record, kMaxRecordWords), Status::kInvalidArgument);
  EXPECT_EQ(encoder.encode(pcm.data(), kFrameSamples, Rate::k8000, record, 10), Status::kBufferTooSmall);
  EXPECT_EQ(encoder.encode(pcm.data(), kFrameSamples, static_cast<Rate>(3), record, kMaxRecordWords),
            Status::kBadRate);
  EXPECT_EQ(encoder.frame_index(), 0) << "rejected calls leave the state alone";

  Decoder decoder;
  std::int16_t out[kFrameSamples];
  const std::int16_t bad_sync[82] = {0x1234, 80};
  EXPECT_EQ(decoder.decode(bad_sync, 82, out), Status::kBadSyncWord);
  const std::int16_t bad_size[2] = {0x6B21, 81};
  EXPECT_EQ(decoder.decode(bad_size, 2, out), Status::kBadSerialSize);
  const std::int16_t short_record[10] = {0x6B21, 80};
  EXPECT_EQ(decoder.decode(short_record, 10, out), Status::kTruncatedRecord);
}

}  // namespace
}  // namespace lark
