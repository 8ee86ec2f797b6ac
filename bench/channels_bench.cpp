// Many channels at once: N independent encoder+decoder pairs on N threads, each
// coding the same speech at 8.0 kbit/s (or 11.8 with --rate 11.8) over and over for
// a fixed time. Prints, for N = 1, 2, 4, ... up to the core count, the channels in
// real time the machine carries (10 ms frames encoded and decoded per 10 ms) and
// the scaling efficiency against N times one channel.
//
//   channels_bench [speech.raw] [seconds per N] [--rate 11.8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "lark/codec.h"

namespace {

std::vector<std::int16_t> read_speech(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::copy_n(bytes.data(), s.size() * 2, reinterpret_cast<char*>(s.data()));
  return s;
}

// One channel: encodes and decodes frame after frame until `stop`; returns the
// frames it coded, or -1 when a call failed.
long run_channel(const std::vector<std::int16_t>& speech, lark::Rate rate, const std::atomic<bool>& stop) {
  lark::Encoder enc;
  lark::Decoder dec;
  std::uint8_t payload[lark::kMaxPayloadBytes];
  std::int16_t pcm[lark::kFrameSamples];
  const std::size_t frames = speech.size() / lark::kFrameSamples;
  long done = 0;
  for (std::size_t f = 0; !stop.load(std::memory_order_relaxed); f = (f + 1) % frames, ++done) {
    const lark::EncodeResult r =
        enc.encode(std::span(speech).subspan(f * lark::kFrameSamples, lark::kFrameSamples), rate, payload);
    if (!r.ok() || !dec.decode(std::span(payload, r.bytes), pcm).ok()) return -1;
  }
  return done;
}

// Channels in real time carried by n threads.
double channels_in_real_time(int n, const std::vector<std::int16_t>& speech, lark::Rate rate, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<long> frames(static_cast<std::size_t>(n), 0);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { frames[static_cast<std::size_t>(i)] = run_channel(speech, rate, stop); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long f : frames) {
    if (f < 0) {
      std::fprintf(stderr, "channels_bench: a channel failed to code a frame\n");
      std::exit(1);
    }
    total += f;
  }
  return static_cast<double>(total) / elapsed / 100.0;  // 100 frames make a second
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = std::string(LARK_SOURCE_DIR) + "/samples/speech.raw";
  double seconds = 2.0;
  lark::Rate rate = lark::Rate::k8000;
  std::vector<std::string> plain;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rate" && i + 1 < argc) {
      rate = std::string(argv[++i]) == "11.8" ? lark::Rate::k11800 : lark::Rate::k8000;
    } else {
      plain.push_back(a);
    }
  }
  if (!plain.empty()) path = plain[0];
  if (plain.size() > 1) seconds = std::atof(plain[1].c_str());
  const auto speech = read_speech(path);
  if (speech.size() < static_cast<std::size_t>(lark::kFrameSamples)) {
    std::fprintf(stderr, "channels_bench: %s holds no whole frame\n", path.c_str());
    return 1;
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%s kbit/s, encoder+decoder pairs, %.1f s per run, %d cores\n",
              rate == lark::Rate::k8000 ? "8.0" : "11.8", seconds, cores);
  std::printf("%8s %22s %12s\n", "threads", "channels in real time", "efficiency");
  double one = 0;
  for (int n = 1;; n = std::min(n * 2, cores)) {
    const double c = channels_in_real_time(n, speech, rate, seconds);
    if (n == 1) one = c;
    std::printf("%8d %22.0f %11.0f%%\n", n, c, 100.0 * c / (one * n));
    if (n == cores) break;
  }
  return 0;
}
