// Shared test helpers: the committed speech clips and a few signal utilities.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lark/codec.h"
#include "lark/serial.h"

namespace lark::testing {

// Reads a headerless file of little-endian 16-bit words; fails the calling test when it cannot.
std::vector<std::int16_t> read_raw(const std::string& path);

// The committed clips, relative to the source tree.
std::vector<std::string> clip_paths();

// FNV-1a over the bytes of 16-bit words.
std::uint64_t fnv1a(const std::vector<std::int16_t>& words);

// A clip between a second of low background noise on either side, with the
// noise under the speech too: material on which DTX has pauses to fill.
std::vector<std::int16_t> with_noisy_pauses(const std::vector<std::int16_t>& speech);

// One encoded stream: the records back to back, as larksend writes them.
std::vector<std::int16_t> encode_all(Encoder& encoder, const std::vector<std::int16_t>& speech,
                                     Rate rate = Rate::k8000);

// Appends the serial record of a payload to `records`.
void append_record(std::span<const std::uint8_t> payload, std::vector<std::int16_t>& records);

// Decodes back-to-back records; fails the calling test on a decoder error.
std::vector<std::int16_t> decode_all(Decoder& decoder, const std::vector<std::int16_t>& records);

}  // namespace lark::testing
