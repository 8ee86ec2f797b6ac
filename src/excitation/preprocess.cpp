#include "excitation/preprocess.h"

#include "fixed_point/kernels.h"

namespace lark {
namespace {

// Q12 coefficients: (b0 + b1 z^-1 + b2 z^-2) / (1 - a1 z^-1 - a2 z^-2); the
// shift by 3 brings the accumulator back to the scale of the input.
constexpr BiquadCoefficients kHighPass = {1899, -3798, 1899, 7807, -3733, 3, 0};

}  // namespace

void reset_preprocess(PreprocessState& state) { state = PreprocessState{}; }

void preprocess_speech(PreprocessState& state, Word* signal, int length) {
  kernels::biquad(state, kHighPass, signal, length);
}

}  // namespace lark
