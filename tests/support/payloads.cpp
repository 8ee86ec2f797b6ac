#include "support/payloads.h"

#include <gtest/gtest.h>

#include <span>

#include "bitstream/payload.h"
#include "support/clips.h"

namespace lark::testing {
namespace {

SerialFrame record_of(const PayloadFrame& f) {
  SerialFrame record;
  EXPECT_EQ(unpack_payload_bits(f.payload, record), Status::kOk);
  return record;
}

}  // namespace

std::vector<PayloadFrame> encode_payloads(const std::vector<std::int16_t>& speech, Rate rate, bool dtx,
                                          int loss_period) {
  Encoder encoder(dtx);
  const std::vector<std::int16_t> records = encode_all(encoder, speech, rate);
  std::vector<PayloadFrame> out;
  SerialFrame record;
  for (std::size_t pos = 0; pos + 2 <= records.size();) {
    const auto words = static_cast<std::size_t>(2 + records[pos + 1]);
    std::copy_n(records.begin() + static_cast<std::ptrdiff_t>(pos), words, record.words.begin());
    pos += words;
    std::uint8_t bytes[kMaxPayloadBytes];
    const int written = pack_payload_bits(record, bytes);
    PayloadFrame f;
    f.lost = loss_period > 0 && (out.size() + 1) % static_cast<std::size_t>(loss_period) == 0;
    if (!f.lost) f.payload.assign(bytes, bytes + written);
    out.push_back(f);
  }
  return out;
}

std::vector<std::int16_t> records_of(const std::vector<PayloadFrame>& frames) {
  std::vector<std::int16_t> out;
  for (const PayloadFrame& f : frames) {
    if (f.lost) continue;
    const SerialFrame record = record_of(f);
    out.insert(out.end(), record.words.begin(), record.words.begin() + record.length());
  }
  return out;
}

std::vector<std::int16_t> decode_payloads(const std::vector<PayloadFrame>& frames) {
  Decoder decoder;
  std::vector<std::int16_t> out;
  std::int16_t pcm[kFrameSamples];
  for (const PayloadFrame& f : frames) {
    const SerialFrame record = f.lost ? SerialFrame{} : record_of(f);
    const Status s = f.lost ? decoder.decode_lost(pcm) : decoder.decode(record.words.data(), record.length(), pcm);
    EXPECT_EQ(s, Status::kOk);
    out.insert(out.end(), pcm, pcm + kFrameSamples);
  }
  return out;
}

}  // namespace lark::testing
