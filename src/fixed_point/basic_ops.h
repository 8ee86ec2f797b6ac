// Saturating 16/32-bit operators. Every signal-processing step of the codec goes
// through these; their edge behaviour (saturation values, the -32768 cases,
// out-of-range shift counts, rounding) and their effect on `overflow_flag` are part
// of the bit-exact contract.
//
// All operators are inline and free of undefined behaviour: products and sums are
// formed in a wider type, and no shift ever exceeds the width of its operand.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fixed_point/op_counter.h"

namespace lark {

using Word = std::int16_t;
using Long = std::int32_t;

// An array index from an int or a word known to be non-negative.
[[nodiscard]] constexpr std::size_t at(int i) { return static_cast<std::size_t>(i); }

inline constexpr Word kWordMax = 32767;
inline constexpr Word kWordMin = -32768;
inline constexpr Long kLongMax = 2147483647;
inline constexpr Long kLongMin = -2147483647 - 1;

// One flag per thread: saturating operators set it, `sat16` (and all operators
// built on it) clears it when it does not saturate, the 32-bit operators only
// ever set it. Independent codec instances on separate threads never share it.
inline thread_local constinit Word overflow_flag = 0;

namespace detail {

// The opposite shift count. -32768 lies outside the counts' domain; it is taken as
// -32767 so that a shift in one direction never hands the same count back.
[[nodiscard]] inline Word negate_count(Word n) {
  return n == kWordMin ? kWordMax : static_cast<Word>(-n);
}

[[nodiscard]] inline Long saturate_long(std::int64_t x) {
  if (x > kLongMax) {
    overflow_flag = 1;
    return kLongMax;
  }
  if (x < kLongMin) {
    overflow_flag = 1;
    return kLongMin;
  }
  return static_cast<Long>(x);
}

}  // namespace detail

// --- 16-bit results -------------------------------------------------------------

// x clamped to the 16-bit range; sets overflow_flag when clamped, clears it otherwise.
[[nodiscard]] inline Word sat16(Long x) {
  LARK_COUNT_OP(kSat16);
  if (x > kWordMax) {
    overflow_flag = 1;
    return kWordMax;
  }
  if (x < kWordMin) {
    overflow_flag = 1;
    return kWordMin;
  }
  overflow_flag = 0;
  return static_cast<Word>(x);
}

// sat16(a + b).
[[nodiscard]] inline Word add16(Word a, Word b) {
  LARK_COUNT_OP(kAdd16);
  return sat16(Long{a} + Long{b});
}

// sat16(a - b).
[[nodiscard]] inline Word sub16(Word a, Word b) {
  LARK_COUNT_OP(kSub16);
  return sat16(Long{a} - Long{b});
}

// |a|, with |-32768| = 32767.
[[nodiscard]] inline Word abs16(Word a) {
  LARK_COUNT_OP(kAbs16);
  if (a == kWordMin) return kWordMax;
  return a < 0 ? static_cast<Word>(-a) : a;
}

// -a, with -(-32768) = 32767.
[[nodiscard]] inline Word neg16(Word a) {
  LARK_COUNT_OP(kNeg16);
  return a == kWordMin ? kWordMax : static_cast<Word>(-a);
}

[[nodiscard]] Word shr16(Word a, Word n);

// Left shift saturating to the sign of a; a negative count shifts right.
[[nodiscard]] inline Word shl16(Word a, Word n) {
  LARK_COUNT_OP(kShl16);
  if (n < 0) return shr16(a, detail::negate_count(n));
  if (a == 0) return 0;
  if (n <= 15) {
    const Long r = Long{a} * (Long{1} << n);  // |a| * 2^15 < 2^31
    if (r >= kWordMin && r <= kWordMax) return static_cast<Word>(r);
  }
  overflow_flag = 1;
  return a > 0 ? kWordMax : kWordMin;
}

// Arithmetic right shift (toward -infinity); a negative count shifts left.
[[nodiscard]] inline Word shr16(Word a, Word n) {
  LARK_COUNT_OP(kShr16);
  if (n < 0) return shl16(a, detail::negate_count(n));
  if (n >= 15) return a < 0 ? Word{-1} : Word{0};
  return static_cast<Word>(a >> n);
}

// Right shift rounding halves upward; counts above 15 give 0.
[[nodiscard]] inline Word shr16_round(Word a, Word n) {
  LARK_COUNT_OP(kShr16Round);
  if (n > 15) return 0;
  Word r = shr16(a, n);
  if (n > 0 && ((a >> (n - 1)) & 1) != 0) r = static_cast<Word>(r + 1);
  return r;
}

// sat16((a b) >> 15): the Q15 product, truncated toward -infinity.
[[nodiscard]] inline Word mul16(Word a, Word b) {
  LARK_COUNT_OP(kMul16);
  return sat16((Long{a} * Long{b}) >> 15);
}

// sat16((a b + 2^14) >> 15): the Q15 product, rounded.
[[nodiscard]] inline Word mul16_round(Word a, Word b) {
  LARK_COUNT_OP(kMul16Round);
  return sat16((Long{a} * Long{b} + 16384) >> 15);
}

// --- 32-bit results -------------------------------------------------------------

// The doubled product 2 a b, saturated: only (-32768)(-32768) saturates (to kLongMax).
[[nodiscard]] inline Long mul32(Word a, Word b) {
  LARK_COUNT_OP(kMul32);
  const Long p = Long{a} * Long{b};  // at most 2^30
  if (p == 0x40000000) {
    overflow_flag = 1;
    return kLongMax;
  }
  return p * 2;
}

// a + b, saturated to the 32-bit range.
[[nodiscard]] inline Long add32(Long a, Long b) {
  LARK_COUNT_OP(kAdd32);
  return detail::saturate_long(std::int64_t{a} + std::int64_t{b});
}

// a - b, saturated to the 32-bit range.
[[nodiscard]] inline Long sub32(Long a, Long b) {
  LARK_COUNT_OP(kSub32);
  return detail::saturate_long(std::int64_t{a} - std::int64_t{b});
}

// add32(acc, mul32(a, b)): acc + 2 a b, each step saturated.
[[nodiscard]] inline Long mac32(Long acc, Word a, Word b) {
  LARK_COUNT_OP(kMac32);
  return add32(acc, mul32(a, b));
}

// sub32(acc, mul32(a, b)): acc - 2 a b, each step saturated.
[[nodiscard]] inline Long msu32(Long acc, Word a, Word b) {
  LARK_COUNT_OP(kMsu32);
  return sub32(acc, mul32(a, b));
}

// -x, with -kLongMin = kLongMax.
[[nodiscard]] inline Long neg32(Long x) {
  LARK_COUNT_OP(kNeg32);
  return x == kLongMin ? kLongMax : -x;
}

// |x|, with |kLongMin| = kLongMax.
[[nodiscard]] inline Long abs32(Long x) {
  LARK_COUNT_OP(kAbs32);
  if (x == kLongMin) return kLongMax;
  return x < 0 ? -x : x;
}

[[nodiscard]] Long shr32(Long x, Word n);

// Left shift saturating to the sign of x; a negative count shifts right. Doubling
// step by step saturates exactly when the exact product leaves the long range.
[[nodiscard]] inline Long shl32(Long x, Word n) {
  LARK_COUNT_OP(kShl32);
  if (n <= 0) return shr32(x, detail::negate_count(n));
  if (x == 0) return 0;
  if (n > 31) {
    overflow_flag = 1;
    return x > 0 ? kLongMax : kLongMin;
  }
  return detail::saturate_long(std::int64_t{x} * (std::int64_t{1} << n));
}

// Arithmetic right shift (toward -infinity); a negative count shifts left.
[[nodiscard]] inline Long shr32(Long x, Word n) {
  LARK_COUNT_OP(kShr32);
  if (n < 0) return shl32(x, detail::negate_count(n));
  if (n >= 31) return x < 0 ? Long{-1} : Long{0};
  return x >> n;
}

// Right shift rounding halves upward; counts above 31 give 0.
[[nodiscard]] inline Long shr32_round(Long x, Word n) {
  LARK_COUNT_OP(kShr32Round);
  if (n > 31) return 0;
  Long r = shr32(x, n);
  if (n > 0 && ((x >> (n - 1)) & 1) != 0) r += 1;
  return r;
}

// --- conversions ----------------------------------------------------------------

// The upper 16 bits, x >> 16 (truncated toward -infinity).
[[nodiscard]] inline Word hi16(Long x) {
  LARK_COUNT_OP(kHi16);
  return static_cast<Word>(x >> 16);
}

// The lower 16 bits reinterpreted as signed (wraps, never saturates).
[[nodiscard]] inline Word lo16(Long x) {
  LARK_COUNT_OP(kLo16);
  return static_cast<Word>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(x)));
}

// hi16(add32(x, 2^15)): the upper 16 bits, rounded, saturating near kLongMax.
[[nodiscard]] inline Word round16(Long x) {
  LARK_COUNT_OP(kRound16);
  return hi16(add32(x, 32768));
}

// a 2^16: a in the upper half, zeros below.
[[nodiscard]] inline Long deposit_hi(Word a) {
  LARK_COUNT_OP(kDepositHi);
  return Long{a} * 65536;
}

// a sign-extended to 32 bits.
[[nodiscard]] inline Long deposit_lo(Word a) {
  LARK_COUNT_OP(kDepositLo);
  return Long{a};
}

// Left shifts that bring a into 16384..32767 (or -32768..-16385).
[[nodiscard]] inline Word norm16(Word a) {
  LARK_COUNT_OP(kNorm16);
  if (a == 0) return 0;
  if (a == -1) return 15;
  const auto v = static_cast<std::uint16_t>(a < 0 ? ~a : a);
  return static_cast<Word>(std::countl_zero(v) - 1);
}

// Left shifts that bring x into 2^30..2^31-1 (or -2^31..-2^30-1).
[[nodiscard]] inline Word norm32(Long x) {
  LARK_COUNT_OP(kNorm32);
  if (x == 0) return 0;
  if (x == -1) return 31;
  const auto v = static_cast<std::uint32_t>(x < 0 ? ~x : x);
  return static_cast<Word>(std::countl_zero(v) - 1);
}

// --- division -------------------------------------------------------------------

// An argument fault of `div16`. The library never ends the process: the first
// fault since the last `clear_arith_fault` is kept here (per thread), and the
// frame drivers' FaultScope (fault_scope.h) turns it into a status.
struct ArithFault {
  enum class Kind : std::uint8_t { kNone, kDivisionError, kDivisionByZero };
  Kind kind = Kind::kNone;
  Word num = 0;
  Word den = 0;
};
inline thread_local constinit ArithFault arith_fault{};

inline void clear_arith_fault() { arith_fault = ArithFault{}; }
[[nodiscard]] inline bool has_arith_fault() { return arith_fault.kind != ArithFault::Kind::kNone; }

// The restoring division of div16 for 0 < num < den: its literal form.
[[nodiscard]] inline Word div16_chain(Word num, Word den) {
  Long r = num;
  const Long d = den;
  Word q = 0;
  for (int i = 0; i < 15; ++i) {
    r <<= 1;  // r < 2 * den < 2^16: no overflow
    q = static_cast<Word>(q << 1);
    if (r >= d) {
      r = sub32(r, d);
      q = add16(q, 1);
    }
  }
  return q;
}

// div16_chain in plain integers, for 0 < num < den: the loop yields floor(num
// 2^15 / den). Its quotient has a set bit (num 2^15 >= 2^15 > den), and every
// add16 that sets one stays below 32768 and so clears the flag; its sub32 steps
// never saturate.
[[nodiscard]] inline Word div16_plain(Word num, Word den) {
  overflow_flag = 0;
  return static_cast<Word>((Long{num} << 15) / den);
}

// num / den in Q15 for 0 <= num <= den, den > 0, by restoring division (truncated).
// Out-of-domain arguments record a fault and give the nearest sound quotient:
// 0 for a negative operand or 0/0, 32767 for num > den. The checking build
// (LARK_CHECK_FAST) runs both forms and stops at a difference.
[[nodiscard]] inline Word div16(Word num, Word den) {
  LARK_COUNT_OP(kDiv16);
  if (num > den || num < 0 || den < 0 || den == 0) {
    if (arith_fault.kind == ArithFault::Kind::kNone) {
      const bool by_zero = !(num > den || num < 0 || den < 0);
      arith_fault = {by_zero ? ArithFault::Kind::kDivisionByZero : ArithFault::Kind::kDivisionError,
                     num, den};
    }
    return (num > 0 && den >= 0) ? kWordMax : Word{0};
  }
  if (num == 0) return 0;
  if (num == den) return kWordMax;
  if constexpr (opcount::kEnabled) return div16_chain(num, den);
#if defined(LARK_CHECK_FAST) && LARK_CHECK_FAST
  const Word flag_in = overflow_flag;
  const Word fast = div16_plain(num, den);
  const Word flag_fast = overflow_flag;
  overflow_flag = flag_in;
  const Word literal = div16_chain(num, den);
  if (fast != literal || flag_fast != overflow_flag) std::abort();  // the checking build only
  return literal;
#else
  return div16_plain(num, den);
#endif
}

}  // namespace lark
