/*
 * Turns speech clips into word vectors and carries them through the codec and back. Samples from
 * read_raw, optionally padded by with_noisy_pauses, go to encode_all, which packs each payload
 * into a serial record through append_record; decode_all splits that stream again and returns
 * samples. The caller owns the encoder and decoder, so their state carries over between calls.
 * Failures are reported with EXPECT, which records them and lets the helper return what it has.
 */
#include "support/clips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>

#include "bitstream/serial_format.h"

namespace lark::testing {

std::vector<std::int16_t> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The committed files hold little-endian words: read so, every machine
  // codes the same samples.
  std::vector<std::int16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The low byte comes first: bytes FE FF give 65534, which becomes -2 as a signed word.
    words[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
  }
  return words;
}

std::vector<std::string> clip_paths() {
  const std::string root = LARK_TEST_SOURCE_DIR;
  return {root + "/samples/speech.raw", root + "/tests/data/female_en.raw",
          root + "/tests/data/male_de.raw"};
}

std::uint64_t fnv1a(const std::vector<std::int16_t>& words) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::int16_t w : words) {
    const auto u = static_cast<std::uint16_t>(w);
    for (int b = 0; b < 2; ++b) {
      // Taking the low byte first by shifting, not by reading memory, keeps the hash equal on
      // machines of either byte order.
      h ^= static_cast<std::uint8_t>(u >> (8 * b));
      h *= 1099511628211ull;
    }
  }
  return h;
}

std::vector<std::int16_t> with_noisy_pauses(const std::vector<std::int16_t>& speech) {
  std::vector<std::int16_t> out(8000, 0);
  out.insert(out.end(), speech.begin(), speech.end());
  out.insert(out.end(), 8000, 0);
  std::uint32_t seed = 7;
  for (std::int16_t& x : out) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes the noise identical on every
    // run.
    seed = seed * 1664525u + 1013904223u;
    // Nine high bits give 0 to 511, shifted to -256 to 255.
    const int noise = static_cast<int>((seed >> 23) & 0x1FF) - 256;
    x = static_cast<std::int16_t>(std::clamp(x + noise, -32768, 32767));
  }
  return out;
}

void append_record(std::span<const std::uint8_t> payload, std::vector<std::int16_t>& records) {
  std::int16_t record[kMaxRecordWords];
  const PayloadRecord r = payload_to_record(payload, record);
  EXPECT_TRUE(r.ok()) << to_string(r.status);
  records.insert(records.end(), record, record + r.words);
}

std::vector<std::int16_t> encode_all(Encoder& encoder, const std::vector<std::int16_t>& speech,
                                     Rate rate) {
  std::vector<std::int16_t> out;
  std::uint8_t payload[kMaxPayloadBytes];
  // Only whole frames are encoded; leftover samples at the end are dropped.
  for (std::size_t f = 0; (f + 1) * kFrameSamples <= speech.size(); ++f) {
    const EncodeResult r = encoder.encode(std::span(speech).subspan(f * kFrameSamples, kFrameSamples), rate, payload);
    EXPECT_EQ(r.status, Status::kOk) << "frame " << f;
    if (!r.ok()) break;
    append_record(std::span(payload, r.bytes), out);
  }
  return out;
}

std::vector<std::int16_t> decode_all(Decoder& decoder, const std::vector<std::int16_t>& records) {
  std::vector<std::int16_t> out;
  std::int16_t pcm[kFrameSamples];
  RecordReader reader(records);
  for (auto record = reader.next(); !record.empty(); record = reader.next()) {
    const DecodeResult r = lark::decode_record(decoder, record, pcm);
    EXPECT_EQ(r.status, Status::kOk) << "record ending at word " << reader.position();
    if (!r.ok()) break;
    out.insert(out.end(), pcm, pcm + kFrameSamples);
  }
  // An empty record ends the loop both at the end and at malformed data, so the reader's position
  // tells them apart.
  EXPECT_TRUE(reader.at_end()) << "a stream that is no series of records, from word " << reader.position();
  return out;
}

}  // namespace lark::testing
