#include "support/payloads.h"

#include <gtest/gtest.h>

#include <span>

#include "bitstream/serial_format.h"
#include "support/clips.h"

namespace lark::testing {
namespace {

// A payload is the transport form without its leading frame-type byte.
std::uint8_t frame_type_of_length(std::size_t len) {
  switch (len) {
    case 2: return 1;
    case 10: return 3;
    case 15: return 4;
    default: return 0;
  }
}

SerialFrame record_of(const PayloadFrame& f) {
  std::vector<std::uint8_t> bytes{frame_type_of_length(f.payload.size())};
  bytes.insert(bytes.end(), f.payload.begin(), f.payload.end());
  SerialFrame record;
  int consumed = 0;
  EXPECT_EQ(unpack_transport(bytes, record, consumed), Status::kOk);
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
    std::uint8_t bytes[kMaxTransportBytes];
    int written = 0;
    EXPECT_EQ(pack_transport(record, bytes, written), Status::kOk);
    PayloadFrame f;
    f.lost = loss_period > 0 && (out.size() + 1) % static_cast<std::size_t>(loss_period) == 0;
    if (!f.lost) f.payload.assign(bytes + 1, bytes + written);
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
