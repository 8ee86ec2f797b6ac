/*
 * Checks the split 32-bit arithmetic and the table-driven logarithm, power and inverse square root
 * against double-precision references. The tables are compared with their formulas entry by entry,
 * since the interpolating functions depend on them; fixed edge results and tolerance checks over
 * random values follow. sample_longs reseeds its generator on each call, so the tests that use it
 * see the same values whatever ran before. Tolerances are in units of the integer result, except
 * for the logarithm and for the relative bounds on the power and inverse square root.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fixed_point/extended_ops.h"

namespace lark {
namespace {

int round_half_up(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// Each table against the rule that defines it, entry by entry.
TEST(ExtendedOps, TablesFollowTheirRules) {
  for (std::size_t i = 0; i < pow2_table.size(); ++i) {
    // At i = 32 the rule gives 16384 * 2 = 32768, one more than a Word holds, so that entry is
    // clipped.
    const int want = i == 32 ? 32767 : round_half_up(16384.0 * std::exp2(static_cast<double>(i) / 32));
    EXPECT_EQ(pow2_table[i], want) << "pow2_table[" << i << "]";
  }
  for (std::size_t i = 0; i < log2_table.size(); ++i) {
    // The scale is 32767 here, so a logarithm of 1 at i = 32 fits without a special case.
    const int want = round_half_up(32767.0 * std::log2(1.0 + static_cast<double>(i) / 32));
    EXPECT_EQ(log2_table[i], want) << "log2_table[" << i << "]";
  }
  for (std::size_t i = 0; i < inv_sqrt_table.size(); ++i) {
    const int want =
        i == 0 ? 32767 : round_half_up(32768.0 / std::sqrt(1.0 + static_cast<double>(i) / 16));
    EXPECT_EQ(inv_sqrt_table[i], want) << "inv_sqrt_table[" << i << "]";
  }
}

TEST(ExtendedOps, EdgeValues) {
  // 305419897 is 4660 * 65536 + 22137. The low part keeps 22137 / 2 = 11068 and loses the odd bit,
  // so joining gives one less than the input.
  const DpfValue d = dpf_split(305419897);
  EXPECT_EQ(d.hi, 4660);
  EXPECT_EQ(d.lo, 11068);
  EXPECT_EQ(dpf_join(d.hi, d.lo), 305419896);
  const DpfValue m = dpf_split(-1);
  EXPECT_EQ(m.hi, -1);
  EXPECT_EQ(m.lo, 32767);
  const DpfValue half = dpf_split(1073741824);
  // 2^29 over 2^30 is one half, or 1073741824 in Q31. The expected result is 8 lower and pins the
  // exact truncation of the division.
  EXPECT_EQ(dpf_div(536870912, half.hi, half.lo), 1073741816);

  struct LogCase {
    Long x;
    Word exponent, fraction;
  };
  for (const LogCase& c : {LogCase{1, 0, 0}, LogCase{3, 1, 19167}, LogCase{1073741824, 30, 0},
                           LogCase{0, 0, 0}, LogCase{-1, 0, 0}, LogCase{kLongMin, 0, 0}}) {
    const Log2Result r = log2_q(c.x);
    EXPECT_EQ(r.exponent, c.exponent) << "log2_q(" << c.x << ")";
    EXPECT_EQ(r.fraction, c.fraction) << "log2_q(" << c.x << ")";
  }

  EXPECT_EQ(pow2_q(0, 0), 1);
  EXPECT_EQ(pow2_q(14, 0), 16384);
  EXPECT_EQ(pow2_q(30, 32767), 2147373248);

  struct SqrtCase {
    Long x, want;
  };
  // The result approximates 2^30 / sqrt(x). For x = 1 the clipped table entry gives 32767 * 32768
  // = 1073709056 instead of 2^30; zero and negative inputs return 1073741823.
  for (const SqrtCase& c : {SqrtCase{1, 1073709056}, SqrtCase{4, 536854528},
                            SqrtCase{1073741824, 32767}, SqrtCase{0, 1073741823},
                            SqrtCase{-5, 1073741823}}) {
    EXPECT_EQ(inv_sqrt_q(c.x), c.want) << "inv_sqrt_q(" << c.x << ")";
  }
}

std::vector<Long> sample_longs() {
  std::vector<Long> v = {kLongMin, kLongMin + 1, -65536, -2, -1, 0, 1, 2, 65535, kLongMax};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const auto bits = static_cast<Long>(static_cast<std::uint32_t>(rng()));
    v.push_back(bits >> (rng() % 32));
  }
  return v;
}

// Splitting keeps everything but bit 0; the low part is always 0..32767.
TEST(ExtendedOps, SplitAndJoinRoundTrip) {
  for (const Long x : sample_longs()) {
    const DpfValue d = dpf_split(x);
    ASSERT_GE(d.lo, 0) << x;
    ASSERT_EQ(dpf_join(d.hi, d.lo), static_cast<Long>(x & ~Long{1})) << x;
  }
}

// Products against the exact product of the represented values. The bounds come
// from the truncations: two 16x16 partial products (2 units each), the omitted
// lo*lo term (2) and the dropped bit 0 of each operand (1 each).
TEST(ExtendedOps, ProductsAreCloseToExact) {
  const std::vector<Long> xs = sample_longs();
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const Long x = xs[i];
    // The stride shares no factor with the sample size of 200010, so every sample serves as y
    // exactly once.
    const Long y = xs[(i * 7919 + 13) % xs.size()];
    if (x == kLongMin && y == kLongMin) continue;  // -1 * -1 saturates
    const DpfValue a = dpf_split(x);
    const DpfValue b = dpf_split(y);
    const double exact = static_cast<double>(x) * static_cast<double>(y) / 2147483648.0;
    ASSERT_LE(std::fabs(dpf_mul(a.hi, a.lo, b.hi, b.lo) - exact), 8.0) << x << " * " << y;

    const auto n = static_cast<Word>(static_cast<std::uint16_t>(rng()));
    // The word product has the same -1 * -1 case, whose exact value 2^31 lies outside the range
    // and would break the tolerance.
    if (x == kLongMin && n == kWordMin) continue;
    const double exact16 = static_cast<double>(x) * n / 32768.0;
    ASSERT_LE(std::fabs(dpf_mul16(a.hi, a.lo, n) - exact16), 3.0) << x << " * " << n;
  }
  const DpfValue minus_one = dpf_split(kLongMin);
  EXPECT_EQ(dpf_mul(minus_one.hi, minus_one.lo, minus_one.hi, minus_one.lo), kLongMax);
}

// num / den in Q31 for normalised denominators, within a few units in 2^24.
TEST(ExtendedOps, DivisionIsCloseToExact) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // Setting bit 30 after the shift puts den in 2^30..2^31-1, the normalised range. num is drawn
    // below den, so the quotient stays under 1 and fits Q31.
    const auto den = static_cast<Long>((static_cast<std::uint32_t>(rng()) >> 1) | 0x40000000U);
    const auto num = static_cast<Long>(rng() % static_cast<std::uint64_t>(den));
    const DpfValue d = dpf_split(den);
    const double exact = static_cast<double>(num) / den * 2147483648.0;
    // 128 units of 2^-31 are 2^-24.
    ASSERT_LE(std::fabs(dpf_div(num, d.hi, d.lo) - exact), 128.0) << num << " / " << den;
  }
}

// The interpolated tables against the functions they sample. Linear interpolation
// over steps of 1/32 (1/16 for the inverse square root) bounds the error.
TEST(ExtendedOps, TranscendentalsAreCloseToExact) {
  for (const Long x : sample_longs()) {
    // The references are undefined or infinite here; the fixed results for such inputs are in
    // EdgeValues.
    if (x <= 0) continue;
    const Log2Result lg = log2_q(x);
    ASSERT_LE(std::fabs(lg.exponent + lg.fraction / 32768.0 - std::log2(static_cast<double>(x))),
              2.5e-4)
        << "log2_q(" << x << ")";
    const double s = 1073741824.0 / std::sqrt(static_cast<double>(x));
    ASSERT_LE(std::fabs(inv_sqrt_q(x) - s), 4e-4 * s) << "inv_sqrt_q(" << x << ")";
  }
  // Powers of two fall on a table entry, so no interpolation error is allowed: the fraction must
  // be 0 and the power exact.
  for (Word e = 0; e <= 30; ++e) {
    EXPECT_EQ(log2_q(Long{1} << e).exponent, e);
    EXPECT_EQ(log2_q(Long{1} << e).fraction, 0);
    EXPECT_EQ(pow2_q(e, 0), Long{1} << e);
    for (int f = 0; f < 32768; f += 97) {
      const double p = std::exp2(e + f / 32768.0);
      // The extra 0.5 allows for rounding to an integer, which outweighs the relative part for
      // small e: at e = 0 the true value lies between 1 and 2.
      ASSERT_LE(std::fabs(pow2_q(e, static_cast<Word>(f)) - p), 1e-4 * p + 0.5)
          << "pow2_q(" << e << ", " << f << ")";
    }
  }
}

}  // namespace
}  // namespace lark
