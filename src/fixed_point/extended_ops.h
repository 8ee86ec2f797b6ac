// Two-word extended precision (DpfValue) and the table-driven logarithm, power of
// two and inverse square root, all composed of the saturating operators.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"

namespace lark {

// A long held as hi * 65536 + lo * 2: hi is the signed upper half, lo holds bits
// 1..15 and is always in 0..32767 (bit 0 of the split long is dropped).
struct DpfValue {
  Word hi = 0;
  Word lo = 0;
};

// x as (hi, lo): hi = x >> 16, lo = bits 1..15 of x.
[[nodiscard]] inline DpfValue dpf_split(Long x) {
  const Word hi = hi16(x);
  // Removing hi * 32768 from x / 2 leaves bits 1..15 of x.
  const Word lo = lo16(msu32(shr32(x, 1), hi, 16384));
  return {hi, lo};
}

// hi 2^16 + 2 lo, the long a DpfValue stands for (bit 0 clear).
[[nodiscard]] inline Long dpf_join(Word hi, Word lo) { return mac32(deposit_hi(hi), lo, 1); }

// Product of two Q31 values in Q31; the lo*lo term is omitted.
[[nodiscard]] inline Long dpf_mul(Word hi1, Word lo1, Word hi2, Word lo2) {
  Long s = mul32(hi1, hi2);
  s = mac32(s, mul16(hi1, lo2), 1);
  s = mac32(s, mul16(lo1, hi2), 1);
  return s;
}

// Product of a Q31 value and a Q15 word, in Q31.
[[nodiscard]] inline Long dpf_mul16(Word hi, Word lo, Word n) {
  Long s = mul32(hi, n);
  s = mac32(s, mul16(lo, n), 1);
  return s;
}

// num / den in Q31 for 0 <= num < den, den normalised (den_hi >= 16383).
[[nodiscard]] Long dpf_div(Long num, Word den_hi, Word den_lo);

struct Log2Result {
  Word exponent = 0;
  Word fraction = 0;  // Q15
};
// log2(x) ~ exponent + fraction / 32768; x <= 0 gives (0, 0).
[[nodiscard]] Log2Result log2_q(Long x);
// 2^(exponent + fraction / 32768) for exponent 0..30, fraction 0..32767.
[[nodiscard]] Long pow2_q(Word exponent, Word fraction);
// 2^30 / sqrt(x); x <= 0 gives 1073741823.
[[nodiscard]] Long inv_sqrt_q(Long x);

// Q14 values of 2^(i/32), the last one clipped to 32767.
extern const std::array<Word, 33> pow2_table;
// Q15 values of log2(1 + i/32) on the scale 32767.
extern const std::array<Word, 33> log2_table;
// Q15 values of 1/sqrt(1 + i/16), entry 0 clipped to 32767.
extern const std::array<Word, 49> inv_sqrt_table;

}  // namespace lark
