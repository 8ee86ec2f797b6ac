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
  // Loses the same share `p` in bursts of `mean_burst` frames on average (> 1;
  // p below mean_burst / (mean_burst + 1)): a two-state channel that leaves its
  // lost state with probability 1 / mean_burst and enters it with the
  // probability that keeps the share at p. A mean_burst of 1 drops independently.
  LossPattern(double p, std::uint64_t seed, double mean_burst);

  // True if the next frame is lost. Draws nothing while p is 0, so a zero loss
  // rate leaves the sequence untouched.
  bool drop();

 private:
  // One uniform draw in [0, 1).
  double uniform();

  double p_;
  std::uint64_t state_;
  double stay_lost_ = 0.0;  // P(lost | previous lost); 0 for independent drops
  double enter_lost_ = 0.0; // P(lost | previous received)
  bool in_burst_ = false;
};

}  // namespace lark
