// Lark beside the peers its users would otherwise pick, in one process on the same
// speech: AMR-NB 12.2 kbit/s (libopencore-amrnb) and Opus at 8 kbit/s (libopus,
// 10 ms frames, VoIP mode, default complexity).
//
//   peer_bench [speech.raw] [seconds]    frames per second, x real time and the
//                                        ratio of Lark to each peer, both directions
//   peer_bench --once CODEC speech.raw   one pass of CODEC (lark8, lark11, amrnb or
//                                        opus) over the file, for callgrind
//
// Figures are per 10 ms of speech whatever frame length a codec uses.
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lark/codec.h"

namespace {

using Samples = std::vector<std::int16_t>;

// The bytes are copied into the samples as they are, so the file must be in the machine's own byte
// order; an odd last byte is dropped.
Samples read_speech(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Samples s(bytes.size() / 2);
  std::copy_n(bytes.data(), s.size() * 2, reinterpret_cast<char*>(s.data()));
  return s;
}

// One codec as a pair of passes over whole speech: encode() keeps the packets,
// decode() turns them back into speech. Both return the 10 ms frames handled.
class Codec {
 public:
  // Needed because codecs are destroyed through a pointer to this base.
  virtual ~Codec() = default;
  virtual const char* name() const = 0;
  // Replaces the packets of an earlier pass, so passes can be repeated without the store growing.
  virtual std::size_t encode(const Samples& speech) = 0;
  // Works on the packets the last encode() left, so encode() must have run first; the packets are
  // kept, and decoding can be repeated.
  virtual std::size_t decode() = 0;
};

// Each pass creates its own encoder or decoder, so repeated passes start from the same state.
// Payloads sit in slots of the largest size, with their true lengths beside them in sizes_.
class LarkCodec final : public Codec {
 public:
  explicit LarkCodec(lark::Rate rate) : rate_(rate) {}
  const char* name() const override { return rate_ == lark::Rate::k8000 ? "Lark 8.0" : "Lark 11.8"; }
  std::size_t encode(const Samples& speech) override {
    lark::Encoder enc;
    const std::size_t frames = speech.size() / lark::kFrameSamples;
    payloads_.assign(frames, {});
    sizes_.assign(frames, 0);
    for (std::size_t f = 0; f < frames; ++f) {
      const lark::EncodeResult r =
          enc.encode(std::span(speech).subspan(f * lark::kFrameSamples, lark::kFrameSamples), rate_, payloads_[f]);
      // A failed frame ends the program, since a speed figure that includes it would not be
      // comparable.
      if (!r.ok()) {
        std::fprintf(stderr, "peer_bench: Lark encode failed\n");
        std::exit(1);
      }
      sizes_[f] = r.bytes;
    }
    return frames;
  }
  std::size_t decode() override {
    lark::Decoder dec;
    std::int16_t pcm[lark::kFrameSamples];
    for (std::size_t f = 0; f < payloads_.size(); ++f) {
      // Passes on the valid part of the slot only; the zeros behind it are not part of the
      // payload.
      if (!dec.decode(std::span(payloads_[f]).first(sizes_[f]), pcm).ok()) {
        std::fprintf(stderr, "peer_bench: Lark decode failed\n");
        std::exit(1);
      }
    }
    return payloads_.size();
  }

 private:
  lark::Rate rate_;
  std::vector<std::array<std::uint8_t, lark::kMaxPayloadBytes>> payloads_;
  std::vector<std::size_t> sizes_;
};

// 20 ms frames of 160 samples; each packet stored in a fixed slot.
class AmrCodec final : public Codec {
 public:
  const char* name() const override { return "AMR-NB 12.2"; }
  std::size_t encode(const Samples& speech) override {
    // The argument 0 turns DTX off, so pauses are coded as full speech frames as well.
    void* enc = Encoder_Interface_init(0);
    const std::size_t frames = speech.size() / kFrame;
    packets_.assign(frames * kSlot, 0);
    for (std::size_t f = 0; f < frames; ++f) {
      Encoder_Interface_Encode(enc, MR122, speech.data() + f * kFrame, packets_.data() + f * kSlot, 0);
    }
    Encoder_Interface_exit(enc);
    // A 20 ms frame counts as two of 10 ms: 8000 samples make 50 AMR frames and return 100, the
    // same as a codec with 80-sample frames.
    return frames * 2;
  }
  std::size_t decode() override {
    void* dec = Decoder_Interface_init();
    short pcm[kFrame];
    const std::size_t frames = packets_.size() / kSlot;
    // No length is passed, because the first byte of a packet tells the decoder its mode and
    // thereby its size.
    for (std::size_t f = 0; f < frames; ++f) Decoder_Interface_Decode(dec, packets_.data() + f * kSlot, pcm, 0);
    Decoder_Interface_exit(dec);
    return frames * 2;
  }

 private:
  static constexpr std::size_t kFrame = 160;
  // At 12.2 kbit/s a 20 ms frame has 244 bits, which fill 31 bytes; with the header byte that
  // makes 32, well within a slot.
  static constexpr std::size_t kSlot = 64;
  std::vector<unsigned char> packets_;
};

// 10 ms frames of 80 samples at 8 kHz, 8 kbit/s.
class OpusCodec final : public Codec {
 public:
  const char* name() const override { return "Opus 8"; }
  std::size_t encode(const Samples& speech) override {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(8000, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK) fail("opus_encoder_create");
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(8000));
    const std::size_t frames = speech.size() / kFrame;
    packets_.clear();
    unsigned char packet[kMaxPacket];
    for (std::size_t f = 0; f < frames; ++f) {
      // Returns the packet's length in bytes, or a negative error code.
      const int n = opus_encode(enc, speech.data() + f * kFrame, kFrame, packet, kMaxPacket);
      if (n < 0) fail("opus_encode");
      // Packets may differ in length, so each is stored at its exact size. The allocation this
      // takes is part of the measured encoding time.
      packets_.emplace_back(packet, packet + n);
    }
    opus_encoder_destroy(enc);
    return frames;
  }
  std::size_t decode() override {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(8000, 1, &err);
    if (err != OPUS_OK) fail("opus_decoder_create");
    opus_int16 pcm[kFrame];
    for (const auto& p : packets_) {
      // The result is the number of samples decoded, or negative on error; the last argument 0
      // asks for no forward error correction.
      if (opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm, kFrame, 0) < 0) fail("opus_decode");
    }
    opus_decoder_destroy(dec);
    return packets_.size();
  }

 private:
  static constexpr int kFrame = 80;
  // Ample room: 8 kbit/s comes to about 10 bytes per 10 ms frame.
  static constexpr int kMaxPacket = 400;
  // Does not return, so callers go on without a check of their own; the codec state is left to the
  // end of the process.
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "peer_bench: %s failed\n", what);
    std::exit(1);
  }
  std::vector<std::vector<unsigned char>> packets_;
};

// Gives nullptr for an unknown name, which the caller must check when the name comes from the
// command line.
std::unique_ptr<Codec> make_codec(const std::string& name) {
  if (name == "lark8") return std::make_unique<LarkCodec>(lark::Rate::k8000);
  if (name == "lark11") return std::make_unique<LarkCodec>(lark::Rate::k11800);
  if (name == "amrnb") return std::make_unique<AmrCodec>();
  if (name == "opus") return std::make_unique<OpusCodec>();
  return nullptr;
}

struct Speed {
  double encode_fps = 0;  // 10 ms frames per second
  double decode_fps = 0;
};

// Repeats whole passes until `seconds` of each direction have been measured.
Speed measure(Codec& codec, const Samples& speech, double seconds) {
  using Clock = std::chrono::steady_clock;
  // Runs at least one pass, even for a time of 0, and divides by the time really taken. With
  // passes of 0.4 s and a goal of 1 s it makes three passes and divides by 1.2 s.
  const auto rate = [&](auto pass) {
    std::size_t frames = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      frames += pass();
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(frames) / elapsed;
  };
  Speed s;
  // Encoding has to be measured first, as decode() works on the packets its last pass leaves
  // behind.
  s.encode_fps = rate([&] { return codec.encode(speech); });
  s.decode_fps = rate([&] { return codec.decode(); });
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") {
    const auto codec = make_codec(argv[2]);
    if (!codec) {
      std::fprintf(stderr, "peer_bench: unknown codec %s (lark8, lark11, amrnb, opus)\n", argv[2]);
      return 2;
    }
    const Samples speech = read_speech(argv[3]);
    codec->encode(speech);
    codec->decode();
    return 0;
  }
  const std::string path = argc > 1 ? argv[1] : std::string(LARK_SOURCE_DIR) + "/samples/speech.raw";
  // Text that is not a number yields 0, which means a single pass per direction.
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const Samples speech = read_speech(path);
  // 160 samples are one AMR frame, the longest frame used here; with less speech that codec would
  // have nothing to code.
  if (speech.size() < 160) {
    std::fprintf(stderr, "peer_bench: %s holds less than 20 ms of speech\n", path.c_str());
    return 1;
  }
  // The order matters: the ratio table below takes entries 0 and 1 as Lark, 2 as AMR-NB and 3 as
  // Opus.
  const char* names[] = {"lark8", "lark11", "amrnb", "opus"};
  Speed speed[4];
  // The temporary codec lives until measure() returns, then frees its packets before the next one
  // is made.
  for (int i = 0; i < 4; ++i) speed[i] = measure(*make_codec(names[i]), speech, seconds);

  std::printf("%.1f s of speech, %.1f s measured per codec and direction; frames of 10 ms\n",
              static_cast<double>(speech.size()) / 8000.0, seconds);
  std::printf("%-12s %12s %10s %12s %10s\n", "codec", "enc frames/s", "enc x rt", "dec frames/s", "dec x rt");
  for (int i = 0; i < 4; ++i) {
    // Created just for its display name; the figures were taken above.
    const auto codec = make_codec(names[i]);
    // 100 frames of 10 ms make one second of speech, so dividing by 100 gives the multiple of real
    // time.
    std::printf("%-12s %12.0f %10.0f %12.0f %10.0f\n", codec->name(), speed[i].encode_fps,
                speed[i].encode_fps / 100.0, speed[i].decode_fps, speed[i].decode_fps / 100.0);
  }
  std::printf("\nspeed of Lark / speed of the peer (above 1: Lark is faster)\n");
  std::printf("%-12s %14s %14s %14s %14s\n", "", "AMR-NB enc", "AMR-NB dec", "Opus enc", "Opus dec");
  for (int i = 0; i < 2; ++i) {
    // Lark's rate over the peer's, per direction: 30000 frames per second against 20000 print as
    // 1.50.
    std::printf("%-12s %14.2f %14.2f %14.2f %14.2f\n", make_codec(names[i])->name(),
                speed[i].encode_fps / speed[2].encode_fps, speed[i].decode_fps / speed[2].decode_fps,
                speed[i].encode_fps / speed[3].encode_fps, speed[i].decode_fps / speed[3].decode_fps);
  }
  return 0;
}
