#include "excitation/adaptive_codebook.h"

#include <cstdint>

#include "fixed_point/extended_ops.h"
#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {

const Word excitation_interpolation_filter[31] = {
    29443, 25207, 14701, 3143,  -4402, -5850, -2783, 1211, 3130, 2259, 0,
    -1652, -1666, -464,  756,   1099,  550,   -245,  -634, -451, 0,    308,
    296,   78,    -120,  -165,  -79,   34,    91,    70,   0};

namespace {

// Delay zone of each delay 0..152: zone k covers delays 40k..40k+39, the last
// zone everything from 120 up.
constexpr int kTamingZoneCount = 153;
constexpr std::array<Word, kTamingZoneCount> make_taming_zone() {
  std::array<Word, kTamingZoneCount> zone{};
  for (int i = 0; i < kTamingZoneCount; ++i) zone[static_cast<unsigned>(i)] = static_cast<Word>(i < 120 ? i / 40 : 3);
  return zone;
}
constexpr std::array<Word, kTamingZoneCount> taming_zone = make_taming_zone();

Word zone_of(int delay) { return taming_zone[static_cast<unsigned>(delay)]; }

constexpr Long kTamingThreshold = 983040000;  // 60000 in Q14

// The error bound after one more pass through the long-term predictor with
// gain g: 1 + g * previous, in Q14.
Long propagate_error(Long previous, Word gain) {
  const DpfValue v = dpf_split(previous);
  return add32(16384, shl32(dpf_mul16(v.hi, v.lo, gain), 1));
}

}  // namespace

void predict_adaptive_excitation(Word* exc, Word T0, Word frac, int n) {
  LARK_EXPECT_RANGE(T0, 19, 144);
  LARK_EXPECT_RANGE(frac, -1, 1);
  LARK_EXPECT_RANGE(n, 1, 40);
  const Word* p = exc - T0;
  Word f = neg16(frac);
  if (f < 0) {
    f = add16(f, 3);
    --p;
  }
  // Taps for the samples at and before p[0], and for those after it.
  const Word* left = &excitation_interpolation_filter[f];
  const Word* right = &excitation_interpolation_filter[sub16(3, f)];
  kernels::lag_interpolation(exc, p, left, right, n);
}

Word test_excitation_error(const ExcitationErrorMemory& memory, Word T0, Word frac) {
  const Word t = frac > 0 ? add16(T0, 1) : T0;
  Word i = sub16(t, 50);
  if (i < 0) i = 0;
  const Word z1 = zone_of(i);
  const Word z2 = zone_of(add16(t, 8));
  Long m = -1;
  for (int k = z2; k >= z1; --k) {
    const Long e = memory.error[static_cast<unsigned>(k)];
    if (sub32(e, m) > 0) m = e;
  }
  return sub32(m, kTamingThreshold) > 0 ? Word{1} : Word{0};
}

void update_excitation_error(ExcitationErrorMemory& memory, Word gain, Word T0) {
  Long worst = -1;
  if (T0 < 40) {
    // The lag repeats within the subframe: the newest zone passes twice.
    Long v = memory.error[0];
    for (int pass = 0; pass < 2; ++pass) {
      v = propagate_error(v, gain);
      if (sub32(v, worst) > 0) worst = v;
    }
  } else {
    const Word z1 = zone_of(sub16(T0, 40));
    const Word z2 = zone_of(sub16(T0, 1));
    for (int k = z1; k <= z2; ++k) {
      const Long v = propagate_error(memory.error[static_cast<unsigned>(k)], gain);
      if (sub32(v, worst) > 0) worst = v;
    }
  }
  memory.error[3] = memory.error[2];
  memory.error[2] = memory.error[1];
  memory.error[1] = memory.error[0];
  memory.error[0] = worst;
}

}  // namespace lark
