// Check codes of the .lark file: an 8-bit one over the header and a 5-bit one
// in each record's table-of-contents byte. Both are cyclic codes computed most
// significant bit first, without reflection or final inversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lark::formats {

// Generator x^8 + x^2 + x + 1 (0x07), register starting at 0x00.
[[nodiscard]] constexpr std::uint8_t check8(const std::uint8_t* data, std::size_t size) {
  unsigned reg = 0;
  for (std::size_t i = 0; i < size; ++i) {
    reg ^= data[i];
    for (int b = 0; b < 8; ++b) reg = (reg & 0x80u) != 0 ? ((reg << 1) ^ 0x07u) & 0xFFu : (reg << 1) & 0xFFu;
  }
  return static_cast<std::uint8_t>(reg);
}

// Generator x^5 + x^2 + 1 (0x05), register starting at 0x1F, fed the bits of
// `data` most significant first.
[[nodiscard]] constexpr std::uint8_t check5(const std::uint8_t* data, std::size_t size) {
  unsigned reg = 0x1F;
  for (std::size_t i = 0; i < size; ++i) {
    for (int b = 7; b >= 0; --b) {
      const unsigned in = (data[i] >> b) & 1u;
      const unsigned top = (reg >> 4) & 1u;
      reg = (reg << 1) & 0x1Fu;
      if ((in ^ top) != 0) reg ^= 0x05u;
    }
  }
  return static_cast<std::uint8_t>(reg);
}

}  // namespace lark::formats
