#include "loss_pattern.h"

namespace lark {

LossPattern::LossPattern(double p, std::uint64_t seed, double mean_burst) : p_(p), state_(seed) {
  if (mean_burst > 1.0 && p > 0.0 && p < 1.0) {
    stay_lost_ = 1.0 - 1.0 / mean_burst;
    enter_lost_ = p / (mean_burst * (1.0 - p));
  }
}

// splitmix64: one 64-bit draw per frame, its top 53 bits as a uniform number in [0, 1).
double LossPattern::uniform() {
  state_ += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

bool LossPattern::drop() {
  if (p_ <= 0.0) return false;
  if (stay_lost_ == 0.0) return uniform() < p_;
  in_burst_ = uniform() < (in_burst_ ? stay_lost_ : enter_lost_);
  return in_burst_;
}

}  // namespace lark
