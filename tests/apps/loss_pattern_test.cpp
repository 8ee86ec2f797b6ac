// The seeded loss pattern: independent drops as the tool uses them, and bursts
// (the listening page's bursty channel) that lose the share asked for in runs of
// the promised mean length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "loss_pattern.h"

namespace {

struct Runs {
  double share = 0;       // frames lost / frames
  double mean_burst = 0;  // frames lost / runs of lost frames
};

Runs measure(lark::LossPattern pattern, int frames) {
  long lost = 0;
  long runs = 0;
  bool before = false;
  for (int f = 0; f < frames; ++f) {
    const bool now = pattern.drop();
    lost += now ? 1 : 0;
    runs += now && !before ? 1 : 0;
    before = now;
  }
  return {static_cast<double>(lost) / frames, runs > 0 ? static_cast<double>(lost) / static_cast<double>(runs) : 0};
}

TEST(LossPattern, BurstsLoseTheShareInRunsOfTheMeanLength) {
  struct Case {
    double p;
    double mean_burst;
  };
  for (const Case c : {Case{0.05, 4}, Case{0.2, 4}, Case{0.3, 2.5}, Case{0.8, 4}}) {
    const Runs r = measure(lark::LossPattern(c.p, 11, c.mean_burst), 400000);
    EXPECT_NEAR(r.share, c.p, 0.01) << "p " << c.p << " burst " << c.mean_burst;
    EXPECT_NEAR(r.mean_burst, c.mean_burst, 0.05 * c.mean_burst) << "p " << c.p << " burst " << c.mean_burst;
  }
}

TEST(LossPattern, MeanBurstOfOneIsTheIndependentSequence) {
  lark::LossPattern independent(0.25, 9);
  lark::LossPattern one(0.25, 9, 1.0);
  for (int f = 0; f < 10000; ++f) ASSERT_EQ(independent.drop(), one.drop()) << "frame " << f;
  const Runs r = measure(lark::LossPattern(0.25, 9), 400000);
  EXPECT_NEAR(r.mean_burst, 1 / 0.75, 0.03);
}

TEST(LossPattern, NoLossDrawsNothing) {
  for (const double burst : {1.0, 4.0}) {
    lark::LossPattern none(0.0, 3, burst);
    for (int f = 0; f < 1000; ++f) ASSERT_FALSE(none.drop());
  }
}

}  // namespace
