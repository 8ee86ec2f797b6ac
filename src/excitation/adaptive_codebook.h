// The adaptive codebook: past excitation repeated at a fractional lag, and the
// excitation-error ("taming") memory that limits the pitch gain when the
// periodic part of the excitation would keep growing through the long-term
// prediction loop.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"

namespace lark {

// Past excitation the adaptive codebook reads in front of a subframe: the
// longest lag 143 plus the interpolation taps.
inline constexpr int kAdaptiveCodebookHistory = 154;

// Q15 taps of the 1/3-resolution interpolation filter of the excitation.
extern const Word excitation_interpolation_filter[31];

// Writes the adaptive vector exc[0..n-1]: the excitation delayed by T0 + frac/3,
// interpolated. exc[-kAdaptiveCodebookHistory..-1] is the past excitation. The
// samples are produced in increasing order and read back, so a lag shorter
// than the block repeats the period. Requires 19 <= T0 <= 144, frac in -1..1.
void predict_adaptive_excitation(Word* exc, Word T0, Word frac, int n);

// Upper bounds of the excitation error per zone of 40 samples of delay, newest
// zone first. All zero at program start; no reset touches it, so the start
// state is ExcitationErrorMemory{}.
struct ExcitationErrorMemory {
  std::array<Long, 4> error{};
};

// 1 when the error over the delays that a lag of T0 + frac/3 draws from exceeds
// 60000 (Q14): the pitch gain must then be limited.
[[nodiscard]] Word test_excitation_error(const ExcitationErrorMemory& memory, Word T0, Word frac);

// Pushes the error bound of the subframe just coded with the quantized pitch gain
// (Q14) at integer lag T0 (0..144).
void update_excitation_error(ExcitationErrorMemory& memory, Word gain, Word T0);

}  // namespace lark
