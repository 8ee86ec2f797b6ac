#include "excitation/preprocess.h"

namespace lark {
namespace {

// Q12 coefficients: (b0 + b1 z^-1 + b2 z^-2) / (1 - a1 z^-1 - a2 z^-2).
constexpr Word kB0 = 1899;
constexpr Word kB1 = -3798;
constexpr Word kB2 = 1899;
constexpr Word kA1 = 7807;
constexpr Word kA2 = -3733;

}  // namespace

void reset_preprocess(PreprocessState& state) { state = PreprocessState{}; }

void preprocess_speech(PreprocessState& state, Word* signal, int length) {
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
    acc = shl32(acc, 3);  // Q12 coefficients: back to the scale of the input
    signal[i] = round16(acc);
    x2 = x1;
    x1 = x0;
    y2 = y1;
    y1 = dpf_split(acc);
  }
  state.x1 = x1;
  state.x2 = x2;
  state.y1 = y1;
  state.y2 = y2;
}

}  // namespace lark
