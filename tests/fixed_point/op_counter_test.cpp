// The counting build (-DLARK_COUNT_OPS=ON): each operator executed counts once, the
// operators it is built from do not count again.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "fixed_point/extended_ops.h"
#include "fixed_point/filters.h"
#include "fixed_point/op_counter.h"

namespace lark {
namespace {

using opcount::Op;

// One table row. run is a plain function pointer, so the lambdas in the table cannot capture
// anything, and want needs only the operators with a non-zero count.
struct CountCase {
  const char* what;
  void (*run)();
  std::vector<std::pair<Op, std::uint64_t>> want;  // every other operator counts 0
};

TEST(OpCounter, CountsEachOperatorOnce) {
  // Skipped at run time, not compiled out, so the body must still compile in an ordinary build.
  if (!opcount::kEnabled) GTEST_SKIP() << "only the operator-counting build (bash .ci/test.sh count) counts operators and checks ranges";
  const CountCase cases[] = {
      {"one mac32", [] { static_cast<void>(mac32(1, 2, 3)); }, {{opcount::kMac32, 1}}},
      {"100 add16",
       [] {
         Word s = 0;
         for (int i = 0; i < 100; ++i) s = add16(s, 1);
       },
       {{opcount::kAdd16, 100}}},
      {"round16 over add32", [] { static_cast<void>(round16(5)); }, {{opcount::kRound16, 1}}},
      {"div16 with its 15 steps", [] { static_cast<void>(div16(1, 3)); }, {{opcount::kDiv16, 1}}},
      {"shl16 turning into a right shift",
       [] { static_cast<void>(shl16(64, -3)); },
       {{opcount::kShl16, 1}}},
      {"an operator in an argument counts",
       [] { static_cast<void>(mac32(0, mul16(3, 4), 1)); },
       {{opcount::kMul16, 1}, {opcount::kMac32, 1}}},
      {"dpf_mul",
       [] { static_cast<void>(dpf_mul(1, 2, 3, 4)); },
       {{opcount::kMul32, 1}, {opcount::kMul16, 2}, {opcount::kMac32, 2}}},
      {"order-10 synthesis of 40 samples",
       [] {
         // Most coefficients and all of the input are zero, yet nothing is left out of the count:
         // 40 samples times 10 taps give 400 msu32, and each sample adds one mul32, one shl32 and
         // one round16.
         std::array<Word, 11> a{4096, 100};
         std::array<Word, 10> memory{};
         std::array<Word, 40> x{}, y{};
         synthesis_filter(10, a.data(), x.data(), y.data(), 40, memory.data(), true);
       },
       {{opcount::kMul32, 40}, {opcount::kMsu32, 400}, {opcount::kShl32, 40},
        {opcount::kRound16, 40}}},
  };
  for (const CountCase& c : cases) {
    // Counts add up until they are reset, so each case needs its own fresh start.
    opcount::reset();
    c.run();
    std::array<std::uint64_t, opcount::kOpCount> want{};
    // Operators not listed stay at 0 and are compared too. If round16 also counted the add32
    // inside it, its case would fail on add32.
    for (const auto& [op, n] : c.want) want[static_cast<std::size_t>(op)] = n;
    for (std::size_t op = 0; op < want.size(); ++op) {
      EXPECT_EQ(opcount::counts.per_op[op], want[op]) << c.what << ": " << opcount::kOpNames[op];
    }
  }
}

TEST(OpCounter, RecordsRangeViolations) {
  if (!opcount::kEnabled) GTEST_SKIP() << "only the operator-counting build (bash .ci/test.sh count) counts operators and checks ranges";
  opcount::reset();
  // These names are part of the test: the violation text checked below spells out the variable and
  // its bounds.
  [[maybe_unused]] const int inside = 5;
  [[maybe_unused]] const int outside = 50;
  LARK_EXPECT_RANGE(inside, 0, 40);
  EXPECT_EQ(opcount::counts.range_violations, 0U);
  LARK_EXPECT_RANGE(outside, 0, 40);
  // Here 5 lies below 10, while 50 above lies over 40, so both ends of a range are tried.
  LARK_EXPECT_RANGE(inside, 10, 40);
  EXPECT_EQ(opcount::counts.range_violations, 2U);
  ASSERT_NE(opcount::counts.first_violation, nullptr);
  EXPECT_STREQ(opcount::counts.first_violation, "outside in [0, 40]");
  opcount::reset();
  EXPECT_EQ(opcount::counts.range_violations, 0U);
  EXPECT_EQ(opcount::counts.total(), 0U);
}

// Channels counted on separate threads keep separate figures.
TEST(OpCounter, CountsPerThread) {
  if (!opcount::kEnabled) GTEST_SKIP() << "only the operator-counting build (bash .ci/test.sh count) counts operators and checks ranges";
  opcount::reset();
  static_cast<void>(add16(1, 2));
  std::uint64_t other = 0;
  // The new thread never resets its counters, yet must read 7, not 8 with the add16 made outside.
  // It takes its own total, and join makes other ready to read.
  std::thread([&other] {
    for (int i = 0; i < 7; ++i) static_cast<void>(sub16(1, 2));
    other = opcount::counts.total();
  }).join();
  EXPECT_EQ(other, 7U);
  EXPECT_EQ(opcount::counts.total(), 1U);
}

}  // namespace
}  // namespace lark
