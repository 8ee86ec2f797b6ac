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

enum class Loss { kNone, kEveryTenth, kBurst };

struct Golden {
  int clip;  // index into clip_paths()
  Rate rate;
  bool dtx;
  Loss loss;
  std::uint64_t bitstream;
  std::uint64_t speech;
};

bool lost(Loss loss, std::size_t frame) {
  switch (loss) {
    case Loss::kNone: return false;
    case Loss::kEveryTenth: return frame % 10 == 9;
    case Loss::kBurst: return frame >= 100 && frame < 106;
  }
  return false;
}

std::vector<std::int16_t> decode_with_loss(const std::vector<std::int16_t>& bits, Loss loss) {
  Decoder decoder;
  std::vector<std::int16_t> out;
  std::int16_t pcm[kFrameSamples];
  std::size_t frame = 0;
  for (std::size_t pos = 0; pos + 2 <= bits.size(); ++frame) {
    const int words = 2 + bits[pos + 1];
    const Status s = lost(loss, frame) ? decoder.decode_lost(pcm) : decoder.decode(bits.data() + pos, words, pcm);
    EXPECT_EQ(s, Status::kOk);
    out.insert(out.end(), pcm, pcm + kFrameSamples);
    pos += static_cast<std::size_t>(words);
  }
  return out;
}

TEST(Golden, BitstreamAndSpeechHashes) {
  const std::vector<Golden> table = {
      {0, Rate::k8000, false, Loss::kNone, 0x70bec4929c51b2b3ull, 0x9e8e0603f69c8785ull},
      {1, Rate::k8000, false, Loss::kNone, 0x3b8d23a512b7619dull, 0xf002655606966d9cull},
      {2, Rate::k8000, false, Loss::kNone, 0xb18ce460ac231395ull, 0xa77ad19de7cd2747ull},
      {0, Rate::k8000, false, Loss::kEveryTenth, 0x70bec4929c51b2b3ull, 0x6368f0cd0b9c81adull},
      {1, Rate::k8000, false, Loss::kBurst, 0x3b8d23a512b7619dull, 0x8732bc804836ce6cull},
      {0, Rate::k11800, false, Loss::kNone, 0x14c81273dd6c586dull, 0x7b412b078148b1b3ull},
      {2, Rate::k11800, false, Loss::kEveryTenth, 0x738781b75e616b53ull, 0x117f923c0a6de8edull},
      {1, Rate::k11800, false, Loss::kBurst, 0x542d499b7c712d89ull, 0x22966d3066475447ull},
      {0, Rate::k8000, true, Loss::kNone, 0xdffdc073362061b3ull, 0x46d6abac2f86dc57ull},
      {1, Rate::k11800, true, Loss::kNone, 0x69593200e3531cddull, 0x2e0f5d3b0e0770d5ull},
      {2, Rate::k8000, true, Loss::kEveryTenth, 0x4c72a230407f3635ull, 0x6c096b2457d2c2bbull},
  };
  const std::vector<std::string> clips = testing::clip_paths();
  for (const Golden& g : table) {
    const std::vector<std::int16_t> speech = testing::read_raw(clips[static_cast<std::size_t>(g.clip)]);
    Encoder encoder(g.dtx);
    const std::vector<std::int16_t> bits = testing::encode_all(encoder, speech, g.rate);
    const std::vector<std::int16_t> pcm = decode_with_loss(bits, g.loss);
    const std::uint64_t hb = testing::fnv1a(bits);
    const std::uint64_t hs = testing::fnv1a(pcm);
    char line[160];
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
