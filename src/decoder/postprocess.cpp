#include "decoder/postprocess.h"

#include "fixed_point/kernels.h"

namespace lark {
namespace {

// Q13 coefficients of 0.93982 - 1.87964 z^-1 + 0.93982 z^-2 over
// 1 - 1.93311 z^-1 + 0.93591 z^-2; the memory keeps the output at the input's
// scale (shift 2) and the output sample is doubled (one more shift).
constexpr BiquadCoefficients kHighPass = {7699, -15398, 7699, 15836, -7667, 2, 1};

}  // namespace

void reset_postprocess(PostprocessState& state) { state = PostprocessState{}; }

void postprocess_speech(PostprocessState& state, Word* signal, int length) {
  kernels::biquad(state, kHighPass, signal, length);
}

}  // namespace lark
