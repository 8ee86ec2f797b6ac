// Output filter of the decoder: a second-order high-pass (double zero at DC, 3 dB
// down near 60 Hz) that also doubles the level, restoring the halving of the
// encoder's input filter. Pass-band gain about 1.94.
#pragma once

#include "fixed_point/filters.h"

namespace lark {

// Filter memory (previous inputs, outputs before the doubling at 32-bit precision).
using PostprocessState = BiquadState;

void reset_postprocess(PostprocessState& state);

// Filters signal[0..length-1] in place; nothing for length <= 0.
void postprocess_speech(PostprocessState& state, Word* signal, int length);

}  // namespace lark
