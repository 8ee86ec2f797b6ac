/*
 * Encodes speech into separate payload frames with simulated losses, then either serialises the
 * surviving ones or decodes the whole sequence. A lost frame keeps its place in the vector with an
 * empty payload, so decode_payloads can conceal it at the right moment, while records_of leaves it
 * out.
 */
#include "support/payloads.h"

#include <gtest/gtest.h>

#include <span>

#include "support/clips.h"

namespace lark::testing {

std::vector<PayloadFrame> encode_payloads(const std::vector<std::int16_t>& speech, Rate rate, bool dtx,
                                          int loss_period) {
  Encoder encoder(dtx);
  std::vector<PayloadFrame> out;
  std::uint8_t bytes[kMaxPayloadBytes];
  for (std::size_t f = 0; (f + 1) * kFrameSamples <= speech.size(); ++f) {
    const EncodeResult r = encoder.encode(std::span(speech).subspan(f * kFrameSamples, kFrameSamples), rate, bytes);
    EXPECT_EQ(r.status, Status::kOk) << "frame " << f;
    if (!r.ok()) break;
    PayloadFrame frame;
    // Counting starts at one: a period of 3 loses frames 3, 6 and 9, and zero or less loses none.
    // The encoder has already processed the frame, so its state advances as if nothing were lost.
    frame.lost = loss_period > 0 && (out.size() + 1) % static_cast<std::size_t>(loss_period) == 0;
    if (!frame.lost) frame.payload.assign(bytes, bytes + r.bytes);
    out.push_back(frame);
  }
  return out;
}

std::vector<std::int16_t> records_of(const std::vector<PayloadFrame>& frames) {
  std::vector<std::int16_t> out;
  for (const PayloadFrame& f : frames) {
    if (!f.lost) append_record(f.payload, out);
  }
  return out;
}

std::vector<std::int16_t> decode_payloads(const std::vector<PayloadFrame>& frames) {
  Decoder decoder;
  std::vector<std::int16_t> out;
  std::int16_t pcm[kFrameSamples];
  for (const PayloadFrame& f : frames) {
    // Lost frames also yield a full frame of samples, keeping the output aligned with the input.
    const DecodeResult r = f.lost ? decoder.decode_lost(pcm) : decoder.decode(f.payload, pcm);
    EXPECT_EQ(r.status, Status::kOk);
    out.insert(out.end(), pcm, pcm + kFrameSamples);
  }
  return out;
}

}  // namespace lark::testing
