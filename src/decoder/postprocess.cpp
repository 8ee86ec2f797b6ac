#include "decoder/postprocess.h"

namespace lark {

void reset_postprocess(PostprocessState& state) { state = PostprocessState{}; }

void postprocess_speech(PostprocessState& state, Word* signal, int length) {
  // Q13 coefficients: 2 * (0.93982 - 1.87964 z^-1 + 0.93982 z^-2) /
  // (1 - 1.93311 z^-1 + 0.93591 z^-2), the doubling applied at the output.
  constexpr Word kB0 = 7699;
  constexpr Word kB1 = -15398;
  constexpr Word kB2 = 7699;
  constexpr Word kA1 = 15836;
  constexpr Word kA2 = -7667;
  Word x1 = state.x1;
  Word x2 = state.x2;
  DpfValue y1 = state.y1;
  DpfValue y2 = state.y2;
  for (int i = 0; i < length; ++i) {
    const Word x0 = signal[i];
    Long acc = dpf_mul16(y1.hi, y1.lo, kA1);
    acc = add32(acc, dpf_mul16(y2.hi, y2.lo, kA2));
    acc = mac32(acc, x0, kB0);
    acc = mac32(acc, x1, kB1);
    acc = mac32(acc, x2, kB2);
    acc = shl32(acc, 2);
    signal[i] = round16(shl32(acc, 1));
    y2 = y1;
    y1 = dpf_split(acc);
    x2 = x1;
    x1 = x0;
  }
  state.x1 = x1;
  state.x2 = x2;
  state.y1 = y1;
  state.y2 = y2;
}

}  // namespace lark
