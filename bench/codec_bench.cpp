// Speed of the codec: one frame at 8.0 kbit/s and whole files at both rates,
// encoding and decoding. Counters: frames per second and times real time (a frame is 10 ms).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "lark/codec.h"

namespace {

// The file's bytes are copied into the samples as they are, so they must be in the machine's own
// byte order. An odd last byte is dropped: 321 bytes give 160 samples.
std::vector<std::int16_t> sample() {
  std::ifstream in(std::string(LARK_SOURCE_DIR) + "/samples/speech.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> words(bytes.size() / 2);
  std::copy_n(bytes.data(), words.size() * 2, reinterpret_cast<char*>(words.data()));
  return words;
}

// Rounds down, so a partial frame at the end is left out.
std::size_t frames_of(const std::vector<std::int16_t>& s) { return s.size() / lark::kFrameSamples; }

// One coded frame: its payload and length.
struct Coded {
  // Room for the largest payload, so that coding a frame needs no allocation of its own; size
  // tells how many of these bytes are valid.
  std::array<std::uint8_t, lark::kMaxPayloadBytes> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::span<const std::uint8_t> payload() const { return std::span(bytes).first(size); }
};

// A view into the speech, not a copy: the vector must outlive it, and f must be below frames_of().
std::span<const std::int16_t> frame_of(const std::vector<std::int16_t>& speech, std::size_t f) {
  return std::span(speech).subspan(f * lark::kFrameSamples, lark::kFrameSamples);
}

// Starts a new encoder on each call, so repeated calls do the same work. A failure ends the loop,
// and the frames from there on keep size 0.
std::vector<Coded> encode_file(const std::vector<std::int16_t>& speech, lark::Rate rate, bool dtx = false) {
  lark::Encoder enc(dtx);
  std::vector<Coded> frames(frames_of(speech));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const lark::EncodeResult r = enc.encode(frame_of(speech, f), rate, frames[f].bytes);
    if (!r.ok()) break;
    frames[f].size = r.bytes;
  }
  return frames;
}

void set_rate_counters(benchmark::State& state, double frames_per_iteration) {
  const double frames = frames_per_iteration * static_cast<double>(state.iterations());
  // kIsRate makes the library divide the total by the measured time.
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  // 100 frames of 10 ms make one second of speech, so 200000 frames per second are 2000 times real
  // time.
  state.counters["x_realtime"] = benchmark::Counter(frames / 100.0, benchmark::Counter::kIsRate);
}

void BM_EncodeFrame(benchmark::State& state) {
  const std::vector<std::int16_t> speech = sample();
  const std::size_t frames = frames_of(speech);
  lark::Encoder enc;
  std::uint8_t payload[lark::kMaxPayloadBytes];
  std::size_t f = 0;
  for (auto _ : state) {
    const lark::EncodeResult r = enc.encode(frame_of(speech, f), lark::Rate::k8000, payload);
    // Keeps the compiler from dropping an encode whose result is not used otherwise.
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(payload);
    // Walks through the speech and starts over at its end, so the time is an average over varied
    // frames; the encoder is not reset at the wrap.
    f = (f + 1) % frames;
  }
  set_rate_counters(state, 1.0);
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeFrame(benchmark::State& state) {
  // The payloads are prepared outside the timed loop, so only decoding is measured.
  const std::vector<Coded> coded = encode_file(sample(), lark::Rate::k8000);
  lark::Decoder dec;
  std::int16_t pcm[lark::kFrameSamples];
  std::size_t f = 0;
  for (auto _ : state) {
    const lark::DecodeResult r = dec.decode(coded[f].payload(), pcm);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pcm);
    f = (f + 1) % coded.size();
  }
  set_rate_counters(state, 1.0);
}
BENCHMARK(BM_DecodeFrame);

// Whole files; the first argument is the rate (8000 or 11800 bit/s), the second
// the DTX switch (0: off, 1: on).
void BM_EncodeFile(benchmark::State& state) {
  const std::vector<std::int16_t> speech = sample();
  const auto rate = static_cast<lark::Rate>(state.range(0));
  const bool dtx = state.range(1) != 0;
  // The time includes creating the encoder and allocating the frame vector, as encode_file() does
  // both on each call.
  for (auto _ : state) benchmark::DoNotOptimize(encode_file(speech, rate, dtx));
  // One iteration codes the whole file, hence the file's frame count here where the single-frame
  // benchmarks pass 1.
  set_rate_counters(state, static_cast<double>(frames_of(speech)));
}
BENCHMARK(BM_EncodeFile)
    ->Args({8000, 0})
    ->Args({11800, 0})
    ->Args({8000, 1})
    ->Args({11800, 1})
    ->Unit(benchmark::kMillisecond);

void BM_DecodeFile(benchmark::State& state) {
  const std::vector<std::int16_t> speech = sample();
  const std::vector<Coded> coded = encode_file(speech, static_cast<lark::Rate>(state.range(0)), state.range(1) != 0);
  std::int16_t pcm[lark::kFrameSamples];
  for (auto _ : state) {
    // A new decoder for each pass, so that the first payload again meets the starting state it was
    // encoded from.
    lark::Decoder dec;
    for (const Coded& c : coded) benchmark::DoNotOptimize(dec.decode(c.payload(), pcm));
  }
  set_rate_counters(state, static_cast<double>(frames_of(speech)));
}
BENCHMARK(BM_DecodeFile)
    ->Args({8000, 0})
    ->Args({11800, 0})
    ->Args({8000, 1})
    ->Args({11800, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
