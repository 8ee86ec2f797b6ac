// lark_complexity: basic operators executed per frame by the encoder and the
// decoder on a speech file: a complexity figure independent of the machine.
// Needs the operator-counting build (cmake -DLARK_COUNT_OPS=ON).
//
//   lark_complexity speech.raw [rate]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fixed_point/op_counter.h"
#include "lark/codec.h"

namespace {

// Running figures for one side of the codec: the sum over its frames, from which main takes the
// mean, and the largest count in a single frame.
struct Figures {
  std::uint64_t total = 0;
  std::uint64_t worst = 0;
};

// Charges everything counted since the last reset to f, then clears the shared counters so that
// the next codec call starts from zero.
void add_frame(Figures& f) {
  const std::uint64_t n = lark::opcount::counts.total();
  f.total += n;
  f.worst = std::max(f.worst, n);
  lark::opcount::reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (!lark::opcount::kEnabled) {
    std::fprintf(stderr, "%s: this build does not count operators (configure with -DLARK_COUNT_OPS=ON)\n",
                 argv[0]);
    return 2;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s speech.raw [rate]\n", argv[0]);
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  std::vector<std::int16_t> speech;
  std::int16_t buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, sizeof buf[0], 4096, f)) > 0) speech.insert(speech.end(), buf, buf + n);
  std::fclose(f);
  const lark::Rate rate = argc == 3 && std::atoi(argv[2]) == 2 ? lark::Rate::k11800 : lark::Rate::k8000;

  lark::Encoder encoder;
  lark::Decoder decoder;
  Figures enc;
  Figures dec;
  std::uint8_t payload[lark::kMaxPayloadBytes];
  std::int16_t pcm[lark::kFrameSamples];
  // Integer division leaves a partial last frame out of both the coding and the mean.
  const std::size_t frames = speech.size() / lark::kFrameSamples;
  for (std::size_t k = 0; k < frames; ++k) {
    // Matters for the first frame, where it discards whatever was counted before the loop; later
    // passes start with counters add_frame has already cleared.
    lark::opcount::reset();
    const lark::EncodeResult r =
        encoder.encode(std::span(speech).subspan(k * lark::kFrameSamples, lark::kFrameSamples), rate, payload);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: encoder failed at frame %zu\n", argv[0], k);
      return 2;
    }
    // Has to run before decode, or the encoder's operators would be charged to the decoder as
    // well.
    add_frame(enc);
    if (!decoder.decode(std::span(payload, r.bytes), pcm).ok()) {
      std::fprintf(stderr, "%s: decoder failed at frame %zu\n", argv[0], k);
      return 2;
    }
    add_frame(dec);
  }
  // Input shorter than one frame ends here, since the means below divide by frames.
  if (frames == 0) return 0;
  std::printf("frames                  : %zu\n", frames);
  // The mean is truncated: 1001 operators over 2 frames print as 500. The casts match %llu
  // whatever type std::uint64_t is.
  std::printf("encoder operators/frame : %llu mean, %llu worst\n",
              static_cast<unsigned long long>(enc.total / frames), static_cast<unsigned long long>(enc.worst));
  std::printf("decoder operators/frame : %llu mean, %llu worst\n",
              static_cast<unsigned long long>(dec.total / frames), static_cast<unsigned long long>(dec.worst));
  return 0;
}
