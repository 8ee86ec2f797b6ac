// An embedder's C++ program, built against the installed package through
// find_package(Lark): the same job as c99_consumer.c through lark/codec.h and
// lark/serial.h.
//   cpp_consumer BITRATE DTX LOSS speech.raw records.bit lossy.bit decoded.raw
#include <lark/codec.h>
#include <lark/serial.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace {

// Owns one stdio stream, so each return from main closes whatever was opened. A failed open leaves
// f null, which main tests and the destructor skips. Copying is deleted because two owners would
// close the same stream twice.
struct File {
  File(const char* path, const char* mode) : f(std::fopen(path, mode)) {}
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* f;
};

void write_words(std::span<const std::int16_t> words, std::FILE* f) { std::fwrite(words.data(), 2, words.size(), f); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: cpp_consumer BITRATE DTX LOSS speech.raw records.bit lossy.bit decoded.raw\n");
    return 2;
  }
  // Only the exact text 11800 selects the higher rate; anything else runs at 8000.
  const lark::Rate rate = std::string(argv[1]) == "11800" ? lark::Rate::k11800 : lark::Rate::k8000;
  const long loss = std::atol(argv[3]);
  File in(argv[4], "rb"), bits(argv[5], "wb"), lossy(argv[6], "wb"), out(argv[7], "wb");
  if (in.f == nullptr || bits.f == nullptr || lossy.f == nullptr || out.f == nullptr) return 1;

  lark::Encoder encoder(std::atoi(argv[2]) == 1);
  lark::Decoder decoder;
  std::array<std::int16_t, lark::kFrameSamples> pcm{};
  std::array<std::uint8_t, lark::kMaxPayloadBytes> payload{};
  std::array<std::int16_t, lark::kMaxRecordWords> record{};
  constexpr std::array<std::int16_t, 2> kLostRecord{0, 0};
  // Counting from 1 makes LOSS 3 drop frames 3, 6, 9 and so on. A trailing partial frame ends the
  // loop uncoded.
  for (long frame = 1; std::fread(pcm.data(), 2, pcm.size(), in.f) == pcm.size(); ++frame) {
    const lark::EncodeResult sent = encoder.encode(pcm, rate, payload);
    if (!sent.ok()) return std::fprintf(stderr, "encode: %s\n", lark::to_string(sent.status).data()), 1;
    const auto bytes = std::span(payload).first(sent.bytes);
    const lark::PayloadRecord converted = lark::payload_to_record(bytes, record);
    if (!converted.ok()) return 1;
    const auto words = std::span(record).first(converted.words);
    write_words(words, bits.f);
    // Testing loss first keeps a LOSS of 0 from reaching the modulo as a divisor.
    const bool lost = loss > 0 && frame % loss == 0;
    // The explicit span gives both branches a common type; an array and a span have none.
    write_words(lost ? std::span<const std::int16_t>(kLostRecord) : words, lossy.f);
    // The decoded speech overwrites the input samples in pcm, so encoding has to come first. Lost
    // frames are still encoded above, which keeps the encoder running over the whole input.
    const lark::DecodeResult got = lost ? decoder.decode_lost(pcm) : decoder.decode(bytes, pcm);
    if (!got.ok()) return std::fprintf(stderr, "decode: %s\n", lark::to_string(got.status).data()), 1;
    if (got.kind != (lost ? lark::FrameKind::kConcealed : sent.kind)) return std::fprintf(stderr, "frame kind\n"), 1;
    std::fwrite(pcm.data(), 2, pcm.size(), out.f);
  }
  return 0;
}
