// Checks every fast table of a kernel against its literal form.
#pragma once

#include <gtest/gtest.h>

#include "fixed_point/kernels.h"

namespace lark::kernels {

// Calls fast(table) for each fast table and the literal form from the same flag;
// expects equal results and flags.
template <class Result, class Fast, class Literal>
void expect_all_forms_equal(const char* what, Fast fast, Literal literal) {
  for (const Word flag_in : {Word{0}, Word{1}}) {
    overflow_flag = flag_in;
    const Result expected = literal();
    const Word expected_flag = overflow_flag;
    for (const KernelTable* table : available_kernels()) {
      overflow_flag = flag_in;
      EXPECT_EQ(fast(*table), expected) << what << ", " << table->name << " form, flag in " << flag_in;
      EXPECT_EQ(overflow_flag, expected_flag) << what << ", " << table->name << " form, flag in " << flag_in;
    }
  }
}

}  // namespace lark::kernels
