// The arithmetic fault scope of one frame. The operators record the first
// division fault of a thread in `arith_fault`; a frame driver opens one scope per
// frame, which clears that record on entry and turns a fault recorded since into
// the frame's Status, so no stage polls the thread-local record itself.
#pragma once

#include "fixed_point/basic_ops.h"
#include "lark/status.h"

namespace lark {

class FaultScope {
 public:
  FaultScope() { clear_arith_fault(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

  [[nodiscard]] bool faulted() const { return has_arith_fault(); }
  // The operands of the fault (0, 0 without one).
  [[nodiscard]] const ArithFault& fault() const { return arith_fault; }
  // kDivisionByZero or kDivisionError after a fault, else `otherwise`.
  [[nodiscard]] Status status(Status otherwise = Status::kOk) const {
    switch (arith_fault.kind) {
      case ArithFault::Kind::kDivisionByZero: return Status::kDivisionByZero;
      case ArithFault::Kind::kDivisionError: return Status::kDivisionError;
      case ArithFault::Kind::kNone: break;
    }
    return otherwise;
  }
};

}  // namespace lark
