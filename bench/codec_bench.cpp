// Speed of the codec: one frame at 8.0 kbit/s and whole files at both rates,
// encoding and decoding. Counters: frames per second and times real time (a frame is 10 ms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lark/codec.h"

namespace {

std::vector<std::int16_t> sample() {
  std::ifstream in(std::string(LARK_SOURCE_DIR) + "/samples/speech.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> words(bytes.size() / 2);
  std::copy_n(bytes.data(), words.size() * 2, reinterpret_cast<char*>(words.data()));
  return words;
}

std::size_t frames_of(const std::vector<std::int16_t>& s) { return s.size() / lark::kFrameSamples; }

std::vector<std::int16_t> encode_file(const std::vector<std::int16_t>& speech, lark::Rate rate,
                                      bool dtx = false) {
  lark::Encoder enc(dtx);
  std::vector<std::int16_t> bits;
  std::int16_t record[lark::kMaxRecordWords];
  for (std::size_t f = 0; f < frames_of(speech); ++f) {
    lark::EncodeReport r;
    if (enc.encode(speech.data() + f * lark::kFrameSamples, lark::kFrameSamples, rate, record,
                   lark::kMaxRecordWords, &r) != lark::Status::kOk) {
      break;
    }
    bits.insert(bits.end(), record, record + r.record_words);
  }
  return bits;
}

void set_rate_counters(benchmark::State& state, double frames_per_iteration) {
  const double frames = frames_per_iteration * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(frames / 100.0, benchmark::Counter::kIsRate);
}

void BM_EncodeFrame(benchmark::State& state) {
  const std::vector<std::int16_t> speech = sample();
  const std::size_t frames = frames_of(speech);
  lark::Encoder enc;
  std::int16_t record[lark::kMaxRecordWords];
  std::size_t f = 0;
  for (auto _ : state) {
    const lark::Status s = enc.encode(speech.data() + f * lark::kFrameSamples, lark::kFrameSamples,
                                      lark::Rate::k8000, record, lark::kMaxRecordWords);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(record);
    f = (f + 1) % frames;
  }
  set_rate_counters(state, 1.0);
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeFrame(benchmark::State& state) {
  const std::vector<std::int16_t> bits = encode_file(sample(), lark::Rate::k8000);
  lark::Decoder dec;
  std::int16_t pcm[lark::kFrameSamples];
  std::size_t pos = 0;
  for (auto _ : state) {
    const int words = 2 + bits[pos + 1];
    const lark::Status s = dec.decode(bits.data() + pos, words, pcm);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(pcm);
    pos += static_cast<std::size_t>(words);
    if (pos >= bits.size()) pos = 0;
  }
  set_rate_counters(state, 1.0);
}
BENCHMARK(BM_DecodeFrame);

// Whole files; the first argument is the rate (1: 8.0 kbit/s, 2: 11.8 kbit/s), the
// second the DTX switch (0: off, 1: on).
void BM_EncodeFile(benchmark::State& state) {
  const std::vector<std::int16_t> speech = sample();
  const auto rate = static_cast<lark::Rate>(state.range(0));
  const bool dtx = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(encode_file(speech, rate, dtx));
  set_rate_counters(state, static_cast<double>(frames_of(speech)));
}
BENCHMARK(BM_EncodeFile)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

void BM_DecodeFile(benchmark::State& state) {
  const std::vector<std::int16_t> speech = sample();
  const std::vector<std::int16_t> bits =
      encode_file(speech, static_cast<lark::Rate>(state.range(0)), state.range(1) != 0);
  std::int16_t pcm[lark::kFrameSamples];
  for (auto _ : state) {
    lark::Decoder dec;
    for (std::size_t pos = 0; pos < bits.size();) {
      const int words = 2 + bits[pos + 1];
      benchmark::DoNotOptimize(dec.decode(bits.data() + pos, words, pcm));
      pos += static_cast<std::size_t>(words);
    }
  }
  set_rate_counters(state, static_cast<double>(frames_of(speech)));
}
BENCHMARK(BM_DecodeFile)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
