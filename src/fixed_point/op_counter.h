// Checking twin of the operator layer. Configured with -DLARK_COUNT_OPS=ON, every
// basic operator counts its own execution (operators called from inside another
// operator are not counted again), which gives a machine-independent complexity
// figure per frame; and LARK_EXPECT_RANGE records values that leave the Q range a
// piece of code expects. Both compile to nothing in normal builds.
#pragma once

#include <array>
#include <cstdint>

namespace lark::opcount {

enum Op : int {
  kSat16, kAdd16, kSub16, kAbs16, kNeg16, kShl16, kShr16, kShr16Round, kMul16, kMul16Round,
  kMul32, kMac32, kMsu32, kAdd32, kSub32, kNeg32, kAbs32, kShl32, kShr32, kShr32Round,
  kHi16, kLo16, kRound16, kDepositHi, kDepositLo, kNorm16, kNorm32, kDiv16,
  kOpCount
};

inline constexpr std::array<const char*, kOpCount> kOpNames = {
    "sat16", "add16", "sub16", "abs16", "neg16", "shl16", "shr16", "shr16_round", "mul16",
    "mul16_round", "mul32", "mac32", "msu32", "add32", "sub32", "neg32", "abs32", "shl32",
    "shr32", "shr32_round", "hi16", "lo16", "round16", "deposit_hi", "deposit_lo", "norm16",
    "norm32", "div16"};
static_assert(kOpNames.back() != nullptr, "one name per operator");

struct Counts {
  std::array<std::uint64_t, kOpCount> per_op{};
  std::uint64_t range_violations = 0;
  const char* first_violation = nullptr;  // the expression text of the first violation

  [[nodiscard]] std::uint64_t total() const {
    std::uint64_t t = 0;
    for (auto c : per_op) t += c;
    return t;
  }
};

// True when this build counts operators.
inline constexpr bool kEnabled =
#if defined(LARK_COUNT_OPS) && LARK_COUNT_OPS
    true;
#else
    false;
#endif

inline thread_local constinit Counts counts{};
inline thread_local constinit int depth = 0;

inline void reset() { counts = Counts{}; }

struct Scope {
  explicit Scope(Op op) {
    if (depth++ == 0) ++counts.per_op[static_cast<std::size_t>(op)];
  }
  ~Scope() { --depth; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

inline void check_range(long long v, long long lo, long long hi, const char* what) {
  if (v < lo || v > hi) {
    if (counts.range_violations++ == 0) counts.first_violation = what;
  }
}

}  // namespace lark::opcount

#if defined(LARK_COUNT_OPS) && LARK_COUNT_OPS
#define LARK_COUNT_OP(op) const ::lark::opcount::Scope lark_op_scope_{::lark::opcount::op}
#define LARK_EXPECT_RANGE(v, lo, hi) ::lark::opcount::check_range((v), (lo), (hi), #v " in [" #lo ", " #hi "]")
#else
#define LARK_COUNT_OP(op) static_cast<void>(0)
#define LARK_EXPECT_RANGE(v, lo, hi) static_cast<void>(0)
#endif
