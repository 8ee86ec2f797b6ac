// Output filter of the decoder: a second-order high-pass (double zero at DC, 3 dB
// down near 60 Hz) that also doubles the level, restoring the halving of the
// encoder's input filter. Pass-band gain about 1.94.
#pragma once

#include "fixed_point/basic_ops.h"
#include "fixed_point/extended_ops.h"

namespace lark {

// Filter memory; plain data, copyable. `reset_postprocess` restores the fresh state.
struct PostprocessState {
  Word x1 = 0;    // previous input sample
  Word x2 = 0;    // input sample before x1
  DpfValue y1{};  // previous output before the doubling, 32-bit
  DpfValue y2{};  // output before y1

  bool operator==(const PostprocessState& o) const {
    return x1 == o.x1 && x2 == o.x2 && y1.hi == o.y1.hi && y1.lo == o.y1.lo && y2.hi == o.y2.hi &&
           y2.lo == o.y2.lo;
  }
};

void reset_postprocess(PostprocessState& state);

// Filters signal[0..length-1] in place; nothing for length <= 0.
void postprocess_speech(PostprocessState& state, Word* signal, int length);

}  // namespace lark
