/*
 * Checks that add16 saturates and sets overflow_flag, and that an in-range sat16 clears it.
 */
#include <gtest/gtest.h>

#include "fixed_point/basic_ops.h"

namespace lark {
namespace {

TEST(BasicOpsSmoke, SaturatesAndFlags) {
  overflow_flag = 0;
  EXPECT_EQ(add16(32767, 1), 32767);
  EXPECT_EQ(overflow_flag, 1);
  EXPECT_EQ(sat16(5), 5);
  EXPECT_EQ(overflow_flag, 0);
}

}  // namespace
}  // namespace lark
