// Input conditioning of the encoder: a second-order pole/zero high-pass filter
// with a double zero at DC and a pass-band gain of about one half, applied in
// place to every block of raw input samples before anything else sees them.
#pragma once

#include "fixed_point/filters.h"

namespace lark {

// Filter memory (previous inputs, outputs at 32-bit precision).
using PreprocessState = BiquadState;

// Clears the filter memory (the fresh state).
void reset_preprocess(PreprocessState& state);

// Filters signal[0..length-1] in place; a length of zero or less does nothing.
// Consecutive calls continue one another: filtering a signal in pieces gives
// the same samples as filtering it in one call.
void preprocess_speech(PreprocessState& state, Word* signal, int length);

}  // namespace lark
