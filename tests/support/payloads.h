// Test helpers: a clip coded into frame payloads (the bytes the containers
// carry), and payloads decoded back.
#pragma once

#include <cstdint>
#include <vector>

#include "lark/codec.h"

namespace lark::testing {

// One frame of a stream: a payload of 0, 2, 10 or 15 bytes, or lost.
struct PayloadFrame {
  bool lost = false;
  std::vector<std::uint8_t> payload;

  bool operator==(const PayloadFrame&) const = default;
};

// The payloads of every whole frame of `speech`. When loss_period > 0, every
// loss_period-th frame (the 10th, 20th, ... for 10) is marked lost instead.
std::vector<PayloadFrame> encode_payloads(const std::vector<std::int16_t>& speech, Rate rate, bool dtx,
                                          int loss_period = 0);

// The serial records of the frames that are not lost, back to back.
std::vector<std::int16_t> records_of(const std::vector<PayloadFrame>& frames);

// The decoded speech of the frames; lost frames are concealed. Fails the
// calling test on a decoder error.
std::vector<std::int16_t> decode_payloads(const std::vector<PayloadFrame>& frames);

}  // namespace lark::testing
