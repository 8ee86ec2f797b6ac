// Which frames a simulated channel drops: a seeded generator whose sequence is
// the same on every platform and build, so a lossy run can be repeated exactly.
// Self-contained (no other part of Lark needed), so bindings can compile it in.
#pragma once

#include <cstdint>

namespace lark {

class LossPattern {
 public:
  // Drops each frame independently with probability `p` (0..1); `seed` picks
  // the sequence.
  LossPattern(double p, std::uint64_t seed) : p_(p), state_(seed) {}

  // True if the next frame is lost. Draws nothing while p is 0, so a zero loss
  // rate leaves the sequence untouched.
  bool drop();

 private:
  double p_;
  std::uint64_t state_;
};

}  // namespace lark
