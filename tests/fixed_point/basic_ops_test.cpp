// The saturating operators against a plain 64-bit model of their definitions.
// Every operator runs twice per operand set, with the overflow flag preset to 0 and
// to 1, so that "set", "cleared" and "left alone" are told apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "fixed_point/basic_ops.h"
#include "fixed_point/fault_scope.h"

namespace lark {
namespace {

using I64 = std::int64_t;

// The Word range is -kW..kW-1. The model works in 64 bits, so the largest intermediate, 2 * kW *
// kW = 2^31, is still exact when it is compared with a limit.
constexpr I64 kW = 32768;         // 2^15
constexpr I64 k2p31 = 1LL << 31;  // 2^31
constexpr I64 k2p32 = 1LL << 32;

// ----- the model ------------------------------------------------------------------

enum class Flag { kUntouched, kSet, kCleared };

// The model's answer for one call. The value stays 64 bits wide, so a model result outside the
// operator's own type shows up as a mismatch and is not cut to fit.
struct Outcome {
  I64 value;
  Flag flag;
};

// The flag effect of two steps run one after the other.
Flag then(Flag first, Flag second) { return second == Flag::kUntouched ? first : second; }

// Floor division by 2^n for n >= 0 (independent of the >> of the operators).
I64 floor_div_pow2(I64 x, int n) {
  const I64 d = I64{1} << n;
  I64 q = x / d;
  // Division truncates toward zero, so a negative x with a remainder needs one step down: -3 / 2
  // gives -1 with remainder -1, and the floor is -2.
  if (x % d != 0 && x < 0) --q;
  return q;
}

// The low 32 bits of x as a signed value.
I64 wrap32(I64 x) {
  // The remainder takes the sign of x, so adding 2^32 and reducing again brings it into 0..2^32-1.
  // From there 2^31 maps to -2^31 and 2^32-1 to -1.
  x = ((x % k2p32) + k2p32) % k2p32;
  return x >= k2p31 ? x - k2p32 : x;
}

// A value that fits clears the flag here, so everything built on this function either sets or
// clears it and does not leave an earlier overflow standing.
Outcome m_sat16(I64 x) {
  if (x > kW - 1) return {kW - 1, Flag::kSet};
  if (x < -kW) return {-kW, Flag::kSet};
  return {x, Flag::kCleared};
}

// -32768 has no positive counterpart in a Word and becomes 32767. Even that clipping leaves the
// flag alone.
Outcome m_abs16(I64 a) { return {a == -kW ? kW - 1 : (a < 0 ? -a : a), Flag::kUntouched}; }
Outcome m_neg16(I64 a) { return {a == -kW ? kW - 1 : -a, Flag::kUntouched}; }

// Declared early because the two shifts hand negative counts to each other. The negated count is
// positive, so the hand-over happens at most once.
Outcome m_shr16(I64 a, int n);

Outcome m_shl16(I64 a, int n) {
  if (n < 0) return m_shr16(a, -n);
  if (a == 0) return {0, Flag::kUntouched};
  // The count is tested first, which keeps large counts away from the 64-bit shift. At 15, a = -1
  // gives -32768 and fits, while a = 1 gives 32768 and does not; from 16 on no non-zero word fits.
  const bool fits = n <= 15 && a * (I64{1} << n) >= -kW && a * (I64{1} << n) <= kW - 1;
  if (!fits) return {a > 0 ? kW - 1 : -kW, Flag::kSet};
  return {a * (I64{1} << n), Flag::kUntouched};
}

Outcome m_shr16(I64 a, int n) {
  if (n < 0) return m_shl16(a, -n);
  // From 15 on, the floor of any word is -1 or 0, so the answer needs no division, and a count of
  // 40 or more does not reach floor_div_pow2.
  if (n >= 15) return {a < 0 ? -1 : 0, Flag::kUntouched};
  return {floor_div_pow2(a, n), Flag::kUntouched};
}

// Rounding to nearest with halves upward for 1..15.
Outcome m_shr16_round(I64 a, int n) {
  // Past 15 the result is 0 even for negative a, unlike m_shr16: -1 by 16 gives 0 here and -1
  // there. At 15 the rounding formula still applies, and -32768 gives floor(-0.5) = -1.
  if (n > 15) return {0, Flag::kUntouched};
  if (n <= 0) return m_shr16(a, n);
  // Adding half the divisor before the floor rounds to nearest: 3 by 1 is (3 + 1) / 2 = 2, and -3
  // by 1 is (-3 + 1) / 2 = -1.
  return {floor_div_pow2(a + (I64{1} << (n - 1)), n), Flag::kUntouched};
}

// The floor makes -1 * 1 come out as -1, where the rounded form below gives 0. In both, -32768 *
// -32768 is the one product that saturates: 2^30 / 2^15 = 32768.
Outcome m_mul16(I64 a, I64 b) { return m_sat16(floor_div_pow2(a * b, 15)); }
Outcome m_mul16_round(I64 a, I64 b) { return m_sat16(floor_div_pow2(a * b + 16384, 15)); }

// The doubled product reaches 2^31 for this one pair of factors. Every other pair fits and leaves
// the flag alone, whereas m_mul16 clears it.
Outcome m_mul32(I64 a, I64 b) {
  if (a == -kW && b == -kW) return {k2p31 - 1, Flag::kSet};
  return {2 * a * b, Flag::kUntouched};
}

// Saturation to the sign of x, where a zero x counts as positive: 0 - (-2^31) is
// +2^31 and saturates upward.
I64 long_limit_of_sign(I64 x) { return x < 0 ? -k2p31 : k2p31 - 1; }

Outcome m_add32(I64 a, I64 b) {
  const I64 s = wrap32(a + b);
  // Overflow shows in the signs: equal signs going in and a different one in the wrapped sum.
  // -2^31 + -1 wraps to 2^31 - 1, so the result is pinned to -2^31.
  if ((a < 0) == (b < 0) && (s < 0) != (a < 0)) return {long_limit_of_sign(a), Flag::kSet};
  return {s, Flag::kUntouched};
}

Outcome m_sub32(I64 a, I64 b) {
  const I64 s = wrap32(a - b);
  // A difference can overflow only when the operands differ in sign; the wrapped result then has
  // the sign of b, not of a.
  if ((a < 0) != (b < 0) && (s < 0) != (a < 0)) return {long_limit_of_sign(a), Flag::kSet};
  return {s, Flag::kUntouched};
}

Outcome m_mac32(I64 acc, I64 a, I64 b) {
  const Outcome p = m_mul32(a, b);
  const Outcome s = m_add32(acc, p.value);
  // An overflow in the product survives a sum that fits. With acc = -1 and both factors -32768 the
  // product is clipped to 2^31 - 1, the sum 2^31 - 2 fits, and the flag still ends up set.
  return {s.value, then(p.flag, s.flag)};
}

Outcome m_msu32(I64 acc, I64 a, I64 b) {
  const Outcome p = m_mul32(a, b);
  // The product is clipped before it is subtracted: with acc = 0 and both factors -32768 the
  // result is -2147483647, not -2147483648.
  const Outcome s = m_sub32(acc, p.value);
  return {s.value, then(p.flag, s.flag)};
}

Outcome m_neg32(I64 x) { return {x == -k2p31 ? k2p31 - 1 : -x, Flag::kUntouched}; }
Outcome m_abs32(I64 x) { return {x == -k2p31 ? k2p31 - 1 : (x < 0 ? -x : x), Flag::kUntouched}; }

Outcome m_shr32(I64 x, int n);

// Doubling step by step, saturating as soon as the next doubling would leave the range.
Outcome m_shl32(I64 x, int n) {
  // A zero count goes to m_shr32 as well, which divides by 1 and returns x. It sends back negative
  // counts only, so the two cannot call each other forever.
  if (n <= 0) return m_shr32(x, -n);
  for (int i = 0; i < n; ++i) {
    // The limits are asymmetric because the range is: 1073741824 would double to 2^31 and
    // saturates, while -1073741824 doubles to exactly -2^31 and fits. Hence -1 survives 31
    // doublings unflagged and saturates on the 32nd.
    if (x > 1073741823) return {k2p31 - 1, Flag::kSet};
    if (x < -1073741824) return {-k2p31, Flag::kSet};
    x *= 2;
  }
  return {x, Flag::kUntouched};
}

Outcome m_shr32(I64 x, int n) {
  if (n < 0) return m_shl32(x, -n);
  if (n >= 31) return {x < 0 ? -1 : 0, Flag::kUntouched};
  return {floor_div_pow2(x, n), Flag::kUntouched};
}

Outcome m_shr32_round(I64 x, int n) {
  // A count of 31 still rounds: -2^31 gives floor(-0.5) = -1. One more drops to 0, although
  // m_shr32 would keep returning -1 for a negative x.
  if (n > 31) return {0, Flag::kUntouched};
  if (n <= 0) return m_shr32(x, n);
  return {floor_div_pow2(x + (I64{1} << (n - 1)), n), Flag::kUntouched};
}

I64 m_hi16(I64 x) { return floor_div_pow2(x, 16); }
I64 m_lo16(I64 x) {
  // The low half is first taken as 0..65535 and then read as signed: 98304 leaves 32768, which
  // becomes -32768.
  const I64 low = ((x % 65536) + 65536) % 65536;
  return low >= kW ? low - 65536 : low;
}

Outcome m_round16(I64 x) {
  // 32768 is half a unit of the high word. 2147450879 plus it is exactly 2^31 - 1 and gives 32767
  // without overflow; anything larger saturates to the same 32767 but sets the flag.
  const Outcome s = m_add32(x, 32768);
  return {m_hi16(s.value), s.flag};
}

// Doublings that bring v (a, or its complement for negative a) to the threshold.
I64 m_norm(I64 a, I64 threshold, I64 minus_one_count) {
  if (a == 0) return 0;
  // The complement of -1 is 0, which no doubling can raise to the threshold, so the loop below
  // would not end. Zero is answered early for the same reason.
  if (a == -1) return minus_one_count;
  // Using the complement gives negative powers of two one extra doubling: -16384 becomes 16383 and
  // counts 1, while 16384 counts 0.
  I64 v = a > 0 ? a : -a - 1;
  I64 count = 0;
  while (v < threshold) {
    v *= 2;
    ++count;
  }
  return count;
}

// 0 <= num <= den, den > 0.
Outcome m_div16(I64 num, I64 den) {
  if (num == 0) return {0, Flag::kUntouched};
  // Equal arguments would give 32768, one more than a Word holds. This clipped quotient leaves the
  // flag alone, as does a zero numerator; the ordinary quotient, truncated, clears it.
  if (num == den) return {kW - 1, Flag::kUntouched};
  return {kW * num / den, Flag::kCleared};
}

// ----- running an operator against the model ---------------------------------------

template <typename Op>
::testing::AssertionResult agrees(Op op, Outcome want) {
  for (const Word preset : {Word{0}, Word{1}}) {
    overflow_flag = preset;
    // The result is widened before it is compared, and the flag is read directly after the call.
    // The preset is written anew in each round because the first call may have changed it.
    const I64 got = op();
    const Word flag = overflow_flag;
    const Word want_flag =
        want.flag == Flag::kUntouched ? preset : (want.flag == Flag::kSet ? Word{1} : Word{0});
    if (got != want.value || flag != want_flag) {
      return ::testing::AssertionFailure() << "gives " << got << " with flag " << flag
                                           << ", model " << want.value << " with flag "
                                           << want_flag << " (flag preset to " << preset << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ----- operand samples -------------------------------------------------------------

const std::vector<Word>& boundary_words() {
  static const std::vector<Word> v = {-32768, -32767, -16385, -16384, -16383, -2, -1, 0,
                                      1,      2,      16383,  16384,  16385,  32766, 32767};
  return v;
}

const std::vector<Long>& boundary_longs() {
  // Besides the ends of the range, these surround the limits of the model: +-2^30 for one
  // doubling, -32768 and 32767 for sat16, and 2147450879, the last value round16 takes without
  // saturating.
  static const std::vector<Long> v = {
      kLongMin,    kLongMin + 1, -1073741825, -1073741824, -1073741823, -65536,
      -32769,      -32768,       -2,          -1,          0,           1,
      2,           32767,        32768,       65535,       1073741823,  1073741824,
      1073741825,  2147450879,   2147450880,  kLongMax - 1, kLongMax};
  return v;
}

std::mt19937_64& rng() {
  // One generator with a fixed seed serves every test here, so a test's samples depend on how many
  // draws earlier tests made. Running a test alone can give it other operands than a full run
  // does.
  static std::mt19937_64 r(0x1a2b3c4d5e6f7788ULL);
  return r;
}

Word random_word() { return static_cast<Word>(static_cast<std::uint16_t>(rng()())); }

// Longs of every magnitude, not only the mostly huge ones uniform bits give.
Long random_long() {
  const auto bits = static_cast<Long>(static_cast<std::uint32_t>(rng()()));
  // A shift by 0 to 31 spreads the values over all bit lengths; by 31 only 0 or -1 remains.
  return bits >> (rng()() % 32);
}

constexpr int kRandomSamples = 1 << 20;

std::vector<std::pair<Word, Word>> word_pairs() {
  std::vector<std::pair<Word, Word>> v;
  for (Word a : boundary_words())
    for (Word b : boundary_words()) v.emplace_back(a, b);
  // The two draws of a pair may be evaluated in either order, so compilers can disagree on which
  // operand comes first despite the fixed seed.
  for (int i = 0; i < kRandomSamples; ++i) v.emplace_back(random_word(), random_word());
  return v;
}

std::vector<Long> long_sample(int random_count) {
  // Starts from a copy, since the boundary list is shared by all callers.
  std::vector<Long> v = boundary_longs();
  for (Word a : boundary_words()) v.push_back(a);
  for (int i = 0; i < random_count; ++i) v.push_back(random_long());
  return v;
}

std::vector<std::pair<Long, Long>> long_pairs() {
  std::vector<std::pair<Long, Long>> v;
  for (Long a : boundary_longs())
    for (Long b : boundary_longs()) v.emplace_back(a, b);
  for (int i = 0; i < kRandomSamples; ++i) v.emplace_back(random_long(), random_long());
  return v;
}

// ----- tests -----------------------------------------------------------------------

struct EdgeCase {
  // The expression as written in the table, printed when the case fails.
  const char* expr;
  // A plain function pointer is enough because the lambdas made by EDGE capture nothing.
  I64 (*run)();
  I64 want;
  Flag flag;
};

// Builds a case from one expression, used both as text and as code. The commas inside a call are
// protected by its parentheses, so add16(32767, 1) counts as one macro argument. The braces of
// I64{} reject a narrowing conversion.
#define EDGE(expr, want, flag) {#expr, [] { return I64{expr}; }, want, Flag::flag}

TEST(BasicOps, EdgeValues) {
  // The expected values are literals rather than model results, so these cases also hold if the
  // model and an operator share a mistake.
  const EdgeCase cases[] = {
      EDGE(sat16(32768), 32767, kSet),
      EDGE(sat16(-32769), -32768, kSet),
      EDGE(sat16(5), 5, kCleared),
      EDGE(add16(32767, 1), 32767, kSet),
      EDGE(sub16(-32768, 1), -32768, kSet),
      EDGE(add16(100, -100), 0, kCleared),
      EDGE(abs16(-32768), 32767, kUntouched),
      EDGE(neg16(-32768), 32767, kUntouched),
      EDGE(mul16(-32768, -32768), 32767, kSet),
      EDGE(mul16(-1, 1), -1, kCleared),
      EDGE(mul16_round(-1, 1), 0, kCleared),
      EDGE(mul32(-32768, -32768), 2147483647, kSet),
      EDGE(mul32(-32768, 32767), -2147418112, kUntouched),
      EDGE(mac32(2147483647, 1, 1), 2147483647, kSet),
      EDGE(msu32(kLongMin, 1, 1), kLongMin, kSet),
      EDGE(shl16(1, 15), 32767, kSet),
      EDGE(shl16(-1, 15), -32768, kUntouched),
      EDGE(shl16(0, 20), 0, kUntouched),
      EDGE(shl16(3, 16), 32767, kSet),
      EDGE(shr16(-1, 20), -1, kUntouched),
      EDGE(shr16(5, -2), 20, kUntouched),
      EDGE(shr16_round(3, 1), 2, kUntouched),
      EDGE(shr16_round(-3, 1), -1, kUntouched),
      EDGE(shr16_round(-1, 16), 0, kUntouched),
      EDGE(shl32(1073741824, 1), 2147483647, kSet),
      EDGE(shl32(-1073741824, 1), kLongMin, kUntouched),
      EDGE(shl32(-1, 31), kLongMin, kUntouched),
      EDGE(shl32(-1, 32), kLongMin, kSet),
      EDGE(shr32(-5, 40), -1, kUntouched),
      EDGE(shr32_round(kLongMin, 32), 0, kUntouched),
      EDGE(shr32_round(kLongMin, 31), -1, kUntouched),
      EDGE(sub32(0, kLongMin), 2147483647, kSet),
      EDGE(add32(kLongMin, -1), kLongMin, kSet),
      EDGE(round16(2147483647), 32767, kSet),
      EDGE(round16(2147450879), 32767, kUntouched),
      EDGE(round16(-32769), -1, kUntouched),
      EDGE(round16(32767), 0, kUntouched),
      EDGE(lo16(98304), -32768, kUntouched),
      EDGE(norm16(0), 0, kUntouched),
      EDGE(norm16(-1), 15, kUntouched),
      EDGE(norm16(-32768), 0, kUntouched),
      EDGE(norm16(-16384), 1, kUntouched),
      EDGE(norm16(16384), 0, kUntouched),
      EDGE(norm16(1), 14, kUntouched),
      EDGE(norm32(-1), 31, kUntouched),
      EDGE(norm32(1), 30, kUntouched),
      EDGE(norm32(kLongMin), 0, kUntouched),
      EDGE(div16(1, 2), 16384, kCleared),
      EDGE(div16(5, 5), 32767, kUntouched),
      EDGE(div16(0, 7), 0, kUntouched),
      EDGE(div16(1, 32767), 1, kCleared),
      // -32768 is outside the counts' domain; it must still come back (as -32767).
      EDGE(shl16(5, -32768), 0, kUntouched),
      EDGE(shr16(5, -32768), 32767, kSet),
      EDGE(shl32(5, -32768), 0, kUntouched),
      EDGE(shr32(-5, -32768), kLongMin, kSet),
  };
  for (const EdgeCase& c : cases) {
    // Expectations let the whole table run and report each failing case; the sweeps below assert
    // instead and stop at the first mismatch.
    EXPECT_TRUE(agrees(c.run, {c.want, c.flag})) << c.expr;
  }
}

#undef EDGE

TEST(BasicOps, UnaryWordOperatorsMatchModelForEveryWord) {
  // The counter is an int because a Word cannot go past 32767, which would make the loop condition
  // true forever.
  for (int i = -32768; i <= 32767; ++i) {
    const auto a = static_cast<Word>(i);
    ASSERT_TRUE(agrees([&] { return abs16(a); }, m_abs16(a))) << "abs16(" << a << ")";
    ASSERT_TRUE(agrees([&] { return neg16(a); }, m_neg16(a))) << "neg16(" << a << ")";
    ASSERT_TRUE(agrees([&] { return norm16(a); }, {m_norm(a, 16384, 15), Flag::kUntouched}))
        << "norm16(" << a << ")";
    ASSERT_TRUE(agrees([&] { return deposit_hi(a); }, {I64{a} * 65536, Flag::kUntouched}))
        << "deposit_hi(" << a << ")";
    ASSERT_TRUE(agrees([&] { return deposit_lo(a); }, {I64{a}, Flag::kUntouched}))
        << "deposit_lo(" << a << ")";
  }
}

TEST(BasicOps, BinaryWordOperatorsMatchModel) {
  for (const auto& [first, second] : word_pairs()) {
    const Word a = first;  // plain copies: lambdas below capture them
    const Word b = second;
    // Widening one operand makes the sum exact before the model saturates it.
    ASSERT_TRUE(agrees([&] { return add16(a, b); }, m_sat16(I64{a} + b)))
        << "add16(" << a << ", " << b << ")";
    ASSERT_TRUE(agrees([&] { return sub16(a, b); }, m_sat16(I64{a} - b)))
        << "sub16(" << a << ", " << b << ")";
    ASSERT_TRUE(agrees([&] { return mul16(a, b); }, m_mul16(a, b)))
        << "mul16(" << a << ", " << b << ")";
    ASSERT_TRUE(agrees([&] { return mul16_round(a, b); }, m_mul16_round(a, b)))
        << "mul16_round(" << a << ", " << b << ")";
    ASSERT_TRUE(agrees([&] { return mul32(a, b); }, m_mul32(a, b)))
        << "mul32(" << a << ", " << b << ")";
  }
}

TEST(BasicOps, WordShiftsMatchModelForEveryWordAndCount) {
  for (int i = -32768; i <= 32767; ++i) {
    const auto a = static_cast<Word>(i);
    // Counts from -40 to 40 go beyond every cut-off of the shifts, in both directions, and reach
    // the hand-over from a negative count to the opposite shift.
    for (Word n = -40; n <= 40; ++n) {
      ASSERT_TRUE(agrees([&] { return shl16(a, n); }, m_shl16(a, n)))
          << "shl16(" << a << ", " << n << ")";
      ASSERT_TRUE(agrees([&] { return shr16(a, n); }, m_shr16(a, n)))
          << "shr16(" << a << ", " << n << ")";
      ASSERT_TRUE(agrees([&] { return shr16_round(a, n); }, m_shr16_round(a, n)))
          << "shr16_round(" << a << ", " << n << ")";
    }
  }
}

TEST(BasicOps, LongShiftsMatchModel) {
  // Every value meets all 81 counts, so a smaller sample of values suffices.
  for (const Long x : long_sample(kRandomSamples / 16)) {
    for (Word n = -40; n <= 40; ++n) {
      ASSERT_TRUE(agrees([&] { return shl32(x, n); }, m_shl32(x, n)))
          << "shl32(" << x << ", " << n << ")";
      ASSERT_TRUE(agrees([&] { return shr32(x, n); }, m_shr32(x, n)))
          << "shr32(" << x << ", " << n << ")";
      ASSERT_TRUE(agrees([&] { return shr32_round(x, n); }, m_shr32_round(x, n)))
          << "shr32_round(" << x << ", " << n << ")";
    }
  }
}

TEST(BasicOps, UnaryLongOperatorsMatchModel) {
  for (const Long x : long_sample(kRandomSamples)) {
    ASSERT_TRUE(agrees([&] { return sat16(x); }, m_sat16(x))) << "sat16(" << x << ")";
    ASSERT_TRUE(agrees([&] { return neg32(x); }, m_neg32(x))) << "neg32(" << x << ")";
    ASSERT_TRUE(agrees([&] { return abs32(x); }, m_abs32(x))) << "abs32(" << x << ")";
    ASSERT_TRUE(agrees([&] { return hi16(x); }, {m_hi16(x), Flag::kUntouched}))
        << "hi16(" << x << ")";
    ASSERT_TRUE(agrees([&] { return lo16(x); }, {m_lo16(x), Flag::kUntouched}))
        << "lo16(" << x << ")";
    ASSERT_TRUE(agrees([&] { return round16(x); }, m_round16(x))) << "round16(" << x << ")";
    // The threshold is 2^30 and the count for -1 is 31, against 2^14 and 15 for words.
    ASSERT_TRUE(agrees([&] { return norm32(x); }, {m_norm(x, 1073741824, 31), Flag::kUntouched}))
        << "norm32(" << x << ")";
  }
}

TEST(BasicOps, BinaryLongOperatorsMatchModel) {
  const std::vector<std::pair<Word, Word>> factors = word_pairs();
  std::size_t f = 0;
  for (const auto& [first, second] : long_pairs()) {
    const Long x = first;
    const Long y = second;
    ASSERT_TRUE(agrees([&] { return add32(x, y); }, m_add32(x, y)))
        << "add32(" << x << ", " << y << ")";
    ASSERT_TRUE(agrees([&] { return sub32(x, y); }, m_sub32(x, y)))
        << "sub32(" << x << ", " << y << ")";
    // Each long pair borrows one factor pair. The long list is slightly longer (23 * 23 against 15
    // * 15 boundary pairs, with equally many random ones), so the index has to wrap.
    const auto& factor = factors[f++ % factors.size()];
    const Word a = factor.first;
    const Word b = factor.second;
    ASSERT_TRUE(agrees([&] { return mac32(x, a, b); }, m_mac32(x, a, b)))
        << "mac32(" << x << ", " << a << ", " << b << ")";
    ASSERT_TRUE(agrees([&] { return msu32(x, a, b); }, m_msu32(x, a, b)))
        << "msu32(" << x << ", " << a << ", " << b << ")";
  }
}

TEST(BasicOps, Div16MatchesModel) {
  std::vector<std::pair<Word, Word>> cases;
  for (const Word den : {Word{1}, Word{2}, Word{3}, Word{255}, Word{16384}, Word{32766},
                         Word{32767}}) {
    // Small denominators produce repeated numerators, such as 0 three times for den = 1; that
    // costs a few runs and changes nothing.
    for (const Word num : {Word{0}, Word{1}, static_cast<Word>(den / 2),
                           static_cast<Word>(den - 1), den}) {
      cases.emplace_back(num, den);
    }
  }
  for (int i = 0; i < kRandomSamples; ++i) {
    const auto den = static_cast<Word>(1 + rng()() % 32767);
    // den + 1 makes num = den reachable. It is computed as an int, so den = 32767 does not
    // overflow.
    const auto num = static_cast<Word>(rng()() % static_cast<std::uint64_t>(den + 1));
    cases.emplace_back(num, den);
  }
  // A fault stays recorded until it is cleared, so one left by an earlier test would fail the
  // check after the loop.
  clear_arith_fault();
  for (const auto& [first, second] : cases) {
    const Word num = first;
    const Word den = second;
    ASSERT_TRUE(agrees([&] { return div16(num, den); }, m_div16(num, den)))
        << "div16(" << num << ", " << den << ")";
  }
  EXPECT_FALSE(has_arith_fault());
}

// Arguments outside 0 <= num <= den, den > 0 are recorded as a fault (the first one
// is kept until cleared) and give a bounded quotient instead of ending anything.
TEST(BasicOps, Div16RecordsArgumentFaults) {
  using Kind = ArithFault::Kind;
  struct Case {
    Word num, den;
    Kind kind;
    Word result;
  };
  // The kind does not follow from the denominator alone: 1 / 0 is recorded as a division error,
  // and only 0 / 0 as a division by zero. A numerator that is too large gives 32767, a negative
  // argument gives 0.
  const Case cases[] = {
      {3, 2, Kind::kDivisionError, 32767},  {1, 0, Kind::kDivisionError, 32767},
      {-1, 5, Kind::kDivisionError, 0},     {5, -1, Kind::kDivisionError, 0},
      {-7, -3, Kind::kDivisionError, 0},    {0, 0, Kind::kDivisionByZero, 0},
  };
  for (const Case& c : cases) {
    // Without this the first case's record would stay and hide those of all the others.
    clear_arith_fault();
    EXPECT_EQ(div16(c.num, c.den), c.result) << c.num << " / " << c.den;
    EXPECT_EQ(arith_fault.kind, c.kind) << c.num << " / " << c.den;
    EXPECT_EQ(arith_fault.num, c.num);
    EXPECT_EQ(arith_fault.den, c.den);
    // A later fault and a later valid division leave the first record as it is.
    static_cast<void>(div16(9, 4));
    static_cast<void>(div16(1, 2));
    EXPECT_EQ(arith_fault.kind, c.kind);
    EXPECT_EQ(arith_fault.num, c.num);
  }
  clear_arith_fault();
  EXPECT_FALSE(has_arith_fault());
}

// A frame's fault scope starts clean (a fault left by an earlier frame is not
// this frame's) and reports the first fault inside it as the frame's status.
TEST(FaultScope, TurnsTheFramesFirstFaultIntoItsStatus) {
  static_cast<void>(div16(0, 0));  // an earlier frame's fault
  {
    const FaultScope scope;
    EXPECT_FALSE(scope.faulted());
    EXPECT_EQ(scope.status(), Status::kOk);
    // The argument is the status to report when no fault occurred. Once there is one, the fault
    // takes precedence over it, as the check after the two divisions shows.
    EXPECT_EQ(scope.status(Status::kTruncatedRecord), Status::kTruncatedRecord);
    // 7 / 3 comes first and is the one kept; the 0 / 0 after it is of another kind, so a scope
    // reporting the latest fault would fail here.
    static_cast<void>(div16(7, 3));
    static_cast<void>(div16(0, 0));
    EXPECT_TRUE(scope.faulted());
    EXPECT_EQ(scope.status(Status::kTruncatedRecord), Status::kDivisionError);
    EXPECT_EQ(scope.fault().num, 7);
    EXPECT_EQ(scope.fault().den, 3);
  }
  // Had the 7 / 3 record survived into this scope, 0 / 0 would not be recorded and the status
  // would still be a division error.
  const FaultScope next;
  static_cast<void>(div16(0, 0));
  EXPECT_EQ(next.status(), Status::kDivisionByZero);
  clear_arith_fault();
}

// Channels on separate threads never see each other's flag or fault.
TEST(BasicOps, FlagAndFaultArePerThread) {
  // Both are reset on this thread first, so a value seen after the join could only come from the
  // other thread.
  overflow_flag = 0;
  clear_arith_fault();
  std::thread([] {
    static_cast<void>(add16(32767, 1));
    static_cast<void>(div16(1, 0));
  }).join();
  EXPECT_EQ(overflow_flag, 0);
  EXPECT_FALSE(has_arith_fault());
}

}  // namespace
}  // namespace lark
