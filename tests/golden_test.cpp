// Golden vectors: hashes of the bitstream and of the decoded speech of the
// committed clips, per rate and loss pattern. Any change of behaviour fails here
// loudly. When a change is intended, update the values (the failure message
// prints the new ones) and say why in the commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lark/codec.h"
#include "support/clips.h"

namespace lark {
namespace {

// The loss affects decoding alone, so rows that differ just in this field share one bitstream
// hash.
enum class Loss { kNone, kEveryTenth, kBurst };

// One row of the table: the settings of a run and the two hashes expected from it. A wrong
// bitstream hash points to the encoder; a wrong speech hash beside a right bitstream hash points
// to the decoder.
struct Golden {
  int clip;  // index into clip_paths()
  Rate rate;
  bool dtx;
  Loss loss;
  std::uint64_t bitstream;
  std::uint64_t speech;
};

// Decides from the frame index alone, so a pattern is the same in every run: frames 9, 19, 29 and
// so on, or the six frames 100 to 105.
bool lost(Loss loss, std::size_t frame) {
  switch (loss) {
    case Loss::kNone: return false;
    case Loss::kEveryTenth: return frame % 10 == 9;
    case Loss::kBurst: return frame >= 100 && frame < 106;
  }
  return false;
}

// Walks the records of a bitstream and decodes or conceals each with one decoder, whose state
// carries over from frame to frame.
std::vector<std::int16_t> decode_with_loss(const std::vector<std::int16_t>& bits, Loss loss) {
  Decoder decoder;
  std::vector<std::int16_t> out;
  std::int16_t pcm[kFrameSamples];
  std::size_t frame = 0;
  for (std::size_t pos = 0; pos + 2 <= bits.size(); ++frame) {
    // The second word of a record gives the number of words after the two leading ones: a value of
    // 80 makes a record of 82 words.
    const int words = 2 + bits[pos + 1];
    const auto record = std::span(bits).subspan(pos, static_cast<std::size_t>(words));
    // A lost frame's record is still stepped over below, so later frames keep their positions and
    // the output length does not depend on the loss pattern.
    const Status s = lost(loss, frame) ? decoder.decode_lost(pcm).status : decode_record(decoder, record, pcm).status;
    EXPECT_EQ(s, Status::kOk);
    out.insert(out.end(), pcm, pcm + kFrameSamples);
    pos += static_cast<std::size_t>(words);
  }
  return out;
}

TEST(Golden, BitstreamAndSpeechHashes) {
  const std::vector<Golden> table = {
      {0, Rate::k8000, false, Loss::kNone, 0x21dbf025eda99783ull, 0x2765429263ccfb8full},
      {1, Rate::k8000, false, Loss::kNone, 0x2363fda25871b837ull, 0x262ab91c4b712713ull},
      {2, Rate::k8000, false, Loss::kNone, 0xeb6af7ba58a01aa1ull, 0xe7e4b051cf499a78ull},
      {0, Rate::k8000, false, Loss::kEveryTenth, 0x21dbf025eda99783ull, 0x817efc2a94cf750eull},
      {1, Rate::k8000, false, Loss::kBurst, 0x2363fda25871b837ull, 0x54187d4f2898606full},
      {0, Rate::k11800, false, Loss::kNone, 0x031486d729ed0b71ull, 0x0e86aabd78974d8aull},
      {2, Rate::k11800, false, Loss::kEveryTenth, 0x27fbc0a4c452fdcbull, 0xcd7cd88920ed448dull},
      {1, Rate::k11800, false, Loss::kBurst, 0x6977fd705271f40full, 0x99fe1adef28e266full},
      {0, Rate::k8000, true, Loss::kNone, 0xc15be8a089dd7895ull, 0x735c3066478cecabull},
      {1, Rate::k11800, true, Loss::kNone, 0x866d8df1a9498795ull, 0x1b01b591c304a2f4ull},
      {2, Rate::k8000, true, Loss::kEveryTenth, 0x01297b3a76b179b3ull, 0xe78082ec5687bf79ull},
  };
  const std::vector<std::string> clips = testing::clip_paths();
  for (const Golden& g : table) {
    const std::vector<std::int16_t> speech = testing::read_raw(clips[static_cast<std::size_t>(g.clip)]);
    // Every row gets a new encoder; one shared between rows would carry state over and make the
    // hashes depend on the table's order.
    Encoder encoder(g.dtx);
    const std::vector<std::int16_t> bits = testing::encode_all(encoder, speech, g.rate);
    const std::vector<std::int16_t> pcm = decode_with_loss(bits, g.loss);
    const std::uint64_t hb = testing::fnv1a(bits);
    const std::uint64_t hs = testing::fnv1a(pcm);
    char line[160];
    // Prints a complete row in the table's own syntax, ready to be pasted over the old one.
    std::snprintf(line, sizeof line, "{%d, Rate::k%s, %s, Loss::%s, 0x%016llxull, 0x%016llxull},", g.clip,
                  g.rate == Rate::k8000 ? "8000" : "11800", g.dtx ? "true" : "false",
                  g.loss == Loss::kNone ? "kNone" : g.loss == Loss::kEveryTenth ? "kEveryTenth" : "kBurst",
                  static_cast<unsigned long long>(hb), static_cast<unsigned long long>(hs));
    EXPECT_EQ(hb, g.bitstream) << "now: " << line;
    EXPECT_EQ(hs, g.speech) << "now: " << line;
  }
}

}  // namespace
}  // namespace lark
