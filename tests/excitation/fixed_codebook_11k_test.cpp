#include "excitation/fixed_codebook_11k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace lark {
namespace {

constexpr int kL = 40;
using Vec = std::array<Word, kL>;
using Words = std::array<Word, kCodebookWords11k>;

enum class Mode { kForward, kBackward };

struct Pulse {
  int position;
  int amplitude;  // in units of 4096
};

Vec code_of(const std::vector<Pulse>& pulses) {
  Vec code{};
  for (const Pulse& p : pulses) {
    code[static_cast<std::size_t>(p.position)] =
        static_cast<Word>(code[static_cast<std::size_t>(p.position)] + 4096 * p.amplitude);
  }
  return code;
}

// The pulses of code (in units of 4096) filtered by h, without saturation.
Vec filtered_by(const Vec& code, const Vec& h) {
  Vec y{};
  for (int n = 0; n < kL; ++n) {
    long s = 0;
    for (int p = 0; p <= n; ++p) {
      s += long{code[static_cast<std::size_t>(p)] / 4096} * h[static_cast<std::size_t>(n - p)];
    }
    y[static_cast<std::size_t>(n)] = static_cast<Word>(s);
  }
  return y;
}

int pulse_count(const Vec& code) {
  int n = 0;
  for (const Word c : code) n += std::abs(c) / 4096;
  return n;
}

struct SearchResult {
  Vec code{};
  Vec filtered{};
  Words words{};
  Vec h_after{};
};

SearchResult search(Mode mode, const Vec& x, const Vec& r, const Vec& h) {
  SearchResult out;
  out.h_after = h;
  out.code.fill(123);  // the searches clear both vectors first
  out.filtered.fill(123);
  if (mode == Mode::kForward) {
    search_fixed_codebook_11k_forward(x.data(), r.data(), out.h_after.data(), out.code.data(),
                                      out.filtered.data(), out.words.data());
  } else {
    search_fixed_codebook_11k_backward(x.data(), r.data(), out.h_after.data(), out.code.data(),
                                       out.filtered.data(), out.words.data());
  }
  return out;
}

Vec decode(Mode mode, const Words& words) {
  Vec code{};
  code.fill(123);  // the decoders clear it first
  if (mode == Mode::kForward) {
    decode_fixed_codebook_11k_forward(words.data(), code.data());
  } else {
    decode_fixed_codebook_11k_backward(words.data(), code.data());
  }
  return code;
}

Vec halved(const Vec& h) {
  Vec out;
  for (int n = 0; n < kL; ++n) {
    out[static_cast<std::size_t>(n)] = static_cast<Word>(h[static_cast<std::size_t>(n)] >> 1);
  }
  return out;
}

TEST(DecodeTrackPulses, WritesThePulsesOfAWord) {
  struct Case {
    Word word;
    Word track;
    int count;
    std::vector<Pulse> pulses;
  };
  const Case cases[] = {
      {0, 0, 2, {{0, 2}}},              // equal indices, equal signs
      {8, 3, 2, {{3, -2}}},             // the same, negative
      {97, 2, 2, {{7, 1}, {32, -1}}},   // a larger second position flips the sign
      {0x16, 4, 2, {{34, 1}, {9, 1}}},  // a smaller one keeps it
      {345, 1, 3, {{6, -1}, {26, 1}, {11, 1}}},
      {345 | 0x1c00, 1, 3, {{6, -1}, {26, 1}, {11, 1}}},  // bits 10 and up are not read
      {345, 1, 1, {{6, -1}}},
      {-1, 4, 3, {{39, -3}}},  // a corrupt word stays on its track
  };
  for (const Case& c : cases) {
    Vec code{};
    decode_track_pulses(c.word, c.track, c.count, code.data());
    EXPECT_EQ(code, code_of(c.pulses)) << "word " << c.word;
  }
}

TEST(DecodeFixedCodebook11k, ForwardWordsCodeTheirTracks) {
  const Words words = {0, 8, 97, 0x16, 0x7f};
  const Vec want = code_of({{0, 2}, {1, -2}, {7, 1}, {32, -1}, {33, 1}, {8, 1}, {39, -2}});
  EXPECT_EQ(decode(Mode::kForward, words), want);
}

TEST(DecodeFixedCodebook11k, BackwardStartTrackFieldAboveFourReadsAsFour) {
  const Words base = {345, 0x16, 0, 8, 97};
  for (Word field = 0; field < 8; ++field) {
    Words words = base;
    words[0] = static_cast<Word>(345 | (field << 10));
    const int c = field > 4 ? 4 : field;
    Vec want{};
    decode_track_pulses(345, static_cast<Word>(c), 3, want.data());
    decode_track_pulses(0x16, static_cast<Word>((c + 1) % 5), 3, want.data());
    decode_track_pulses(0, static_cast<Word>((c + 2) % 5), 2, want.data());
    decode_track_pulses(8, static_cast<Word>((c + 3) % 5), 2, want.data());
    decode_track_pulses(97, static_cast<Word>((c + 4) % 5), 2, want.data());
    EXPECT_EQ(decode(Mode::kBackward, words), want) << "field " << field;
  }
}

// An integer in lo .. hi.
int uniform(std::mt19937& rng, int lo, int hi) {
  return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
}

Vec positive_signs() {
  Vec sign;
  sign.fill(kWordMax);
  return sign;
}

Vec random_impulse_response(std::mt19937& rng, int peak) {
  const double decay = 0.55 + 0.4 * uniform(rng, 0, 999) / 1000.0;
  const double omega = 3.0 * uniform(rng, 0, 999) / 1000.0;
  Vec h;
  double a = peak;
  for (int n = 0; n < kL; ++n) {
    h[static_cast<std::size_t>(n)] = static_cast<Word>(std::lround(a * std::cos(omega * n)));
    a *= decay;
  }
  return h;
}

// Every pair of pulses on one track, in both orders: the track word carries the
// pair flag, and its transmitted 7 bits decode to the same pulses.
TEST(AssembleCode11k, TwoPulseWordsDecodeToTheirPulses) {
  std::mt19937 rng(21);
  for (int t = 0; t < 5; ++t) {
    for (int i = 0; i < 64; ++i) {
      for (int signs = 0; signs < 4; ++signs) {
        const int p1 = 5 * (i / 8) + t;
        const int p2 = 5 * (i % 8) + t;
        const Word s1 = (signs & 1) != 0 ? kWordMin : kWordMax;
        const Word s2 = (signs & 2) != 0 ? kWordMin : kWordMax;
        if (p1 == p2 && s1 != s2) continue;  // one position has one sign
        Vec sign = positive_signs();
        sign[static_cast<std::size_t>(p1)] = s1;
        sign[static_cast<std::size_t>(p2)] = s2;
        const Word pulses[2] = {static_cast<Word>(p1), static_cast<Word>(p2)};
        const Vec h = random_impulse_response(rng, 8000);
        Vec h_work = h;
        Vec code{};
        Vec filtered{};
        Word track_words[5];
        assemble_code_11k(pulses, 2, sign.data(), h_work.data(), code.data(), filtered.data(),
                          track_words);
        for (int u = 0; u < 5; ++u) {
          if (u != t) {
            EXPECT_EQ(track_words[u], -1);
          }
        }
        EXPECT_EQ(track_words[t] & 256, 256);
        EXPECT_EQ(code, code_of({{p1, s1 > 0 ? 1 : -1}, {p2, s2 > 0 ? 1 : -1}}));
        EXPECT_EQ(h_work, halved(h));
        EXPECT_EQ(filtered, filtered_by(code, halved(h)));

        Vec decoded{};
        decode_track_pulses(static_cast<Word>(track_words[t] & 127), static_cast<Word>(t), 2,
                            decoded.data());
        EXPECT_EQ(decoded, code) << "positions " << p1 << ", " << p2 << " signs " << signs;
      }
    }
  }
}

TEST(AssembleCode11k, OppositeSignsPutTheLargerPositionFirst) {
  Vec sign = positive_signs();
  sign[32] = kWordMin;
  for (const bool in_order : {true, false}) {
    const Word pulses[2] = {in_order ? Word{7} : Word{32}, in_order ? Word{32} : Word{7}};
    Vec h{};
    h[0] = 4096;
    Vec code{};
    Vec filtered{};
    Word track_words[5];
    assemble_code_11k(pulses, 2, sign.data(), h.data(), code.data(), filtered.data(), track_words);
    EXPECT_EQ(track_words[2], 481);
    EXPECT_EQ(track_words[2] & 127, 97);
  }
}

// Every three pulse codes of a track (one sign per position) pack into a word that
// decodes to the same pulses, whichever order the two earlier codes come in.
TEST(PackThreePulses, EverySignPatternDecodesToThePackedPulses) {
  EXPECT_EQ(pack_three_pulses(2, 5, 9), 345);
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) {
      for (int e = 0; e < 16; ++e) {
        const int codes[3] = {a, b, e};
        bool consistent = true;
        for (const int x : codes) {
          for (const int y : codes) consistent = consistent && ((x & 7) != (y & 7) || x == y);
        }
        if (!consistent) continue;
        std::vector<Pulse> pulses;
        for (const int x : codes) pulses.push_back({5 * (x & 7) + 3, (x & 8) != 0 ? -1 : 1});
        const Word word =
            pack_three_pulses(static_cast<Word>(a), static_cast<Word>(b), static_cast<Word>(e));
        EXPECT_GE(word, 0);
        EXPECT_LT(word, 1024);
        Vec decoded{};
        decode_track_pulses(word, 3, 3, decoded.data());
        EXPECT_EQ(decoded, code_of(pulses)) << "codes " << a << " " << b << " " << e;
      }
    }
  }
}

struct ZeroTargetCase {
  Mode mode;
  std::vector<Pulse> pulses;
};

// No target: every sign is positive and every track's best position is its first,
// so the first start (tracks 0 and 1) places its pulses at positions 0 .. 4 and
// all words are 0. A silent response, where no pair passes the criterion, keeps
// the pulses on their tracks in the same way.
TEST(SearchFixedCodebook11k, ZeroTargetsPlaceThePulsesAtTheFirstPositions) {
  const ZeroTargetCase cases[] = {
      {Mode::kForward, {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {Mode::kBackward, {{0, 3}, {1, 3}, {2, 2}, {3, 2}, {4, 2}}},
  };
  std::mt19937 rng(4);
  const Vec zero{};
  for (const ZeroTargetCase& c : cases) {
    for (const Vec& h : {random_impulse_response(rng, 4096), zero}) {
      const SearchResult got = search(c.mode, zero, zero, h);
      EXPECT_EQ(got.code, code_of(c.pulses));
      EXPECT_EQ(got.words, Words{});
      EXPECT_EQ(got.filtered, filtered_by(got.code, halved(h)));
    }
  }
}

// Targets made of one codebook vector filtered by h, with the vector's pulses as
// the residual target (louder on the three-pulse tracks in backward mode, so that
// they lead the search). Through an identity response every vector is found;
// through a ringing response nearly all are, which fails as soon as a
// correlation table carries a wrong sign or scale.
TEST(SearchFixedCodebook11k, RecoversCodeVectorsFromTheirFilteredTargets) {
  struct Case {
    double decay;  // 0: the identity response
    int min_found_forward;
    int min_found_backward;
  };
  const Case cases[] = {{0.0, 100, 100}, {0.5, 95, 80}};
  std::mt19937 rng(8);
  for (const Case& c : cases) {
    Vec h{};
    double a = 4096;
    for (int n = 0; n < kL; ++n) {
      h[static_cast<std::size_t>(n)] = static_cast<Word>(std::lround(a * std::cos(0.5 * n)));
      a *= c.decay;
    }
    int found[2] = {0, 0};
    for (int trial = 0; trial < 200; ++trial) {
      const Mode mode = trial % 2 == 0 ? Mode::kForward : Mode::kBackward;
      const int start = uniform(rng, 0, 4);
      Vec r{};
      std::vector<Pulse> pulses;
      for (int t = 0; t < 5; ++t) {
        const bool three = mode == Mode::kBackward && (t == start || t == (start + 1) % 5);
        std::vector<int> index = {0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(index.begin(), index.end(), rng);
        for (int k = 0; k < (three ? 3 : 2); ++k) {
          const int p = 5 * index[static_cast<std::size_t>(k)] + t;
          const int amplitude = uniform(rng, 0, 1) == 0 ? 1 : -1;
          pulses.push_back({p, amplitude});
          r[static_cast<std::size_t>(p)] = static_cast<Word>(amplitude * (three ? 1200 : 1000));
        }
      }
      Vec x = filtered_by(code_of(pulses), h);
      for (Word& v : x) v = static_cast<Word>(v / 8);
      const SearchResult got = search(mode, x, r, h);
      if (got.code == code_of(pulses)) ++found[mode == Mode::kForward ? 0 : 1];
    }
    EXPECT_GE(found[0], c.min_found_forward) << "decay " << c.decay;
    EXPECT_GE(found[1], c.min_found_backward) << "decay " << c.decay;
  }
}

// Random searches in both modes, from quiet to saturating inputs: the decoder
// rebuilds the searched code vector from the words, the filtered code is the
// code through the halved response, and h is left halved.
TEST(SearchFixedCodebook11k, DecoderRebuildsEverySearchedCodeVector) {
  std::mt19937 rng(1234);
  const int amplitudes[] = {1, 30, 1000, 12000, 32767};
  for (int trial = 0; trial < 600; ++trial) {
    const Mode mode = trial % 2 == 0 ? Mode::kForward : Mode::kBackward;
    const int amplitude = amplitudes[static_cast<std::size_t>(trial / 2) % 5];
    Vec x;
    Vec r;
    for (Word& v : x) v = static_cast<Word>(uniform(rng, -amplitude, amplitude));
    for (Word& v : r) v = static_cast<Word>(uniform(rng, -amplitude, amplitude));
    // Responses up to 2048 keep the twelve shifted copies clear of saturation.
    const Vec h = random_impulse_response(rng, uniform(rng, 512, 2048));
    const SearchResult got = search(mode, x, r, h);

    EXPECT_EQ(decode(mode, got.words), got.code) << "trial " << trial;
    EXPECT_EQ(pulse_count(got.code), mode == Mode::kForward ? 10 : 12) << "trial " << trial;
    EXPECT_EQ(got.filtered, filtered_by(got.code, halved(h))) << "trial " << trial;
    EXPECT_EQ(got.h_after, halved(h));
    for (std::size_t w = 0; w < got.words.size(); ++w) {
      const int bits =
          mode == Mode::kBackward && w == 0 ? 13 : (mode == Mode::kBackward && w == 1 ? 10 : 7);
      EXPECT_GE(got.words[w], 0);
      EXPECT_LT(got.words[w], 1 << bits) << "trial " << trial << " word " << w;
    }
  }
}

// Inputs at the limits of the word range (and a silent response) saturate the
// accumulations; the searches still yield decodable code vectors.
TEST(SearchFixedCodebook11k, ExtremeInputsStillDecode) {
  Vec full;
  full.fill(kWordMax);
  Vec lowest;
  lowest.fill(kWordMin);
  Vec alternating;
  for (int n = 0; n < kL; ++n)
    alternating[static_cast<std::size_t>(n)] = n % 2 == 0 ? kWordMax : kWordMin;
  Vec impulse{};
  impulse[0] = kWordMin;
  const Vec zero{};
  struct Case {
    const Vec* x;
    const Vec* r;
    const Vec* h;
  };
  const Case cases[] = {{&full, &lowest, &full},
                        {&lowest, &full, &alternating},
                        {&alternating, &alternating, &lowest},
                        {&full, &full, &impulse},
                        {&full, &lowest, &zero},
                        {&zero, &zero, &zero}};
  for (const Mode mode : {Mode::kForward, Mode::kBackward}) {
    for (const Case& c : cases) {
      const SearchResult got = search(mode, *c.x, *c.r, *c.h);
      EXPECT_EQ(decode(mode, got.words), got.code);
      EXPECT_EQ(pulse_count(got.code), mode == Mode::kForward ? 10 : 12);
    }
  }
}

}  // namespace
}  // namespace lark
