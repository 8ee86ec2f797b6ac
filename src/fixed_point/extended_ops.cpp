#include "fixed_point/extended_ops.h"

#include <cstddef>

namespace lark {

const std::array<Word, 33> pow2_table = {
    16384, 16743, 17109, 17484, 17867, 18258, 18658, 19066, 19484, 19911, 20347,
    20792, 21247, 21713, 22188, 22674, 23170, 23678, 24196, 24726, 25268, 25821,
    26386, 26964, 27554, 28158, 28774, 29405, 30048, 30706, 31379, 32066, 32767};

const std::array<Word, 33> log2_table = {
    0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};

const std::array<Word, 49> inv_sqrt_table = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214, 25705, 25225,
    24770, 24339, 23930, 23541, 23170, 22817, 22479, 22155, 21845, 21548, 21263, 20988,
    20724, 20470, 20225, 19988, 19760, 19539, 19326, 19119, 18919, 18725, 18536, 18354,
    18176, 18004, 17837, 17674, 17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514,
    16384};

namespace {

// Linear interpolation between t[i] and t[i+1] with a Q15 weight a, in Q31 scaled
// by 2: t[i] * 65536 - (t[i] - t[i+1]) * a * 2.
template <std::size_t N>
Long interpolate(const std::array<Word, N>& t, Word i, Word a) {
  // Valid arguments keep i in 0..N-2; the mask only keeps a caller's
  // out-of-domain value inside the table.
  const auto k = static_cast<std::size_t>(static_cast<std::uint16_t>(i)) % (N - 1);
  const Long y = deposit_hi(t[k]);
  const Word d = sub16(t[k], t[k + 1]);
  return msu32(y, d, a);
}

// The low 15 bits of x, as a Q15 interpolation weight.
Word low15(Long x) { return static_cast<Word>(lo16(x) & 0x7fff); }

}  // namespace

Long dpf_div(Long num, Word den_hi, Word den_lo) {
  // First estimate of 1/den in Q14, then one Newton step: y = y0 * (2 - den * y0).
  const Word y0 = div16(16383, den_hi);
  Long s = sub32(kLongMax, dpf_mul16(den_hi, den_lo, y0));
  DpfValue r = dpf_split(s);
  s = dpf_mul16(r.hi, r.lo, y0);
  r = dpf_split(s);
  const DpfValue n = dpf_split(num);
  s = dpf_mul(n.hi, n.lo, r.hi, r.lo);
  return shl32(s, 2);
}

Log2Result log2_q(Long x) {
  if (x <= 0) return {};
  const Word e = norm32(x);
  x = shl32(x, e);
  const Word exponent = sub16(30, e);
  x = shr32(x, 9);
  const Word i = hi16(x);  // 32..63
  x = shr32(x, 1);
  const Word a = low15(x);
  const Long y = interpolate(log2_table, sub16(i, 32), a);
  return {exponent, hi16(y)};
}

Long pow2_q(Word exponent, Word fraction) {
  Long x = mul32(fraction, 32);
  const Word i = hi16(x);  // the top 5 bits of the fraction
  x = shr32(x, 1);
  const Word a = low15(x);  // the remaining 10 bits, in Q15
  const Long y = interpolate(pow2_table, i, a);  // 2^fraction in Q30
  return shr32_round(y, sub16(30, exponent));
}

Long inv_sqrt_q(Long x) {
  if (x <= 0) return 1073741823;
  Word e = norm32(x);
  x = shl32(x, e);
  e = sub16(30, e);
  if ((e & 1) == 0) x = shr32(x, 1);
  e = add16(shr16(e, 1), 1);
  x = shr32(x, 9);
  const Word i = hi16(x);  // 16..63
  x = shr32(x, 1);
  const Word a = low15(x);
  const Long y = interpolate(inv_sqrt_table, sub16(i, 16), a);
  return shr32(y, e);
}

}  // namespace lark
