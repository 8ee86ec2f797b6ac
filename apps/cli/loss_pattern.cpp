#include "loss_pattern.h"

namespace lark {

// splitmix64: one 64-bit draw per frame, its top 53 bits as a uniform number in [0, 1).
bool LossPattern::drop() {
  if (p_ <= 0.0) return false;
  state_ += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53 < p_;
}

}  // namespace lark
