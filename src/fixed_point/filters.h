// Filter and vector primitives shared by every signal-processing stage. LP
// coefficient vectors are a[0..m] in Q12 with a[0] = 4096; signals are Q0 words
// unless a caller says otherwise. Nothing here allocates.
#pragma once

#include <cstdint>

#include "fixed_point/basic_ops.h"
#include "fixed_point/extended_ops.h"

namespace lark {

// All-pole filter 1/A(z): y[k] = x[k] - sum a[i] y[k-i], for orders 0 <= m <= 40.
// memory[0..m-1] holds the last m outputs in time order (memory[m-1] the newest);
// it is replaced by the last m outputs only when update is true. y may equal x.
void synthesis_filter(int m, const Word* a, const Word* x, Word* y, int n, Word* memory,
                      bool update);

// FIR filter A(z). Reads x[-m..n-1]: the m samples before the block must be valid.
// y must not overlap the input words it reads.
void residual_filter(int m, const Word* a, const Word* x, Word* y, int n);

// y = x * h truncated to the Q format of x, for an impulse response h in Q12.
// y must not overlap x or h.
void convolve_block(const Word* x, const Word* h, Word* y, int n);

// Bandwidth expansion ap[i] = a[i] * gamma^i (gamma in Q15), the power rounded to a
// word at each step (m <= 40). ap may equal a.
void weight_lpc(const Word* a, Word gamma, int m, Word* ap);

// The powers weight_lpc weighs by: powers[i - 1] = gamma^i, i = 1..m (m <= 40),
// each rounded from the one before.
void lpc_weight_powers(Word gamma, int m, Word* powers);
// weight_lpc from those powers (for a caller that keeps them): ap[0] = a[0],
// ap[i] = round16(mul32(a[i], powers[i - 1])). ap may equal a.
void weight_lpc_by(const Word* a, const Word* powers, int m, Word* ap);

// Exact shortcut for operator chains: a mac32/msu32 chain whose term magnitudes
// (the plain |a * b|, not doubled) add up to at most kExactChainLimit can neither
// saturate in a partial sum nor meet mul32's single saturating product
// (-32768)^2 = 2^30. It then equals twice the plain integer sum, which fits an
// int32, and leaves the overflow flag untouched.
inline constexpr std::int64_t kExactChainLimit = kLongMax / 2;

// Largest |v[i]| over v[0..n-1] (32768 for -32768); 0 for n <= 0.
[[nodiscard]] inline std::int32_t largest_magnitude(const Word* v, int n) {
  std::int32_t m = 0;
  for (int i = 0; i < n; ++i) {
    const std::int32_t a = v[i] < 0 ? -std::int32_t{v[i]} : std::int32_t{v[i]};
    m = a > m ? a : m;
  }
  return m;
}

// Word-by-word copy in increasing index order; nothing for n <= 0.
inline void copy_vec(const Word* src, Word* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}
// Clears x[0..n-1]; nothing for n <= 0.
inline void zero_vec(Word* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = 0;
}

// seed <- (31821 * seed + 13849) mod 65536, read as a signed word; returns it.
inline Word next_random(Word& seed) {
  seed = lo16(add32(shr32(mul32(seed, 31821), 1), 13849));
  return seed;
}

// Memory of a second-order pole/zero section. The outputs are kept at 32-bit
// precision: the high part of y1 is the last output before rounding.
struct BiquadState {
  Word x1 = 0;    // previous input sample
  Word x2 = 0;    // input sample before x1
  DpfValue y1{};  // previous output
  DpfValue y2{};  // output before y1
  friend bool operator==(const BiquadState& a, const BiquadState& b) {
    return a.x1 == b.x1 && a.x2 == b.x2 && a.y1.hi == b.y1.hi && a.y1.lo == b.y1.lo &&
           a.y2.hi == b.y2.hi && a.y2.lo == b.y2.lo;
  }
};

// (b0 + b1 z^-1 + b2 z^-2) / (1 - a1 z^-1 - a2 z^-2). The accumulator is shifted
// left by state_shift to the scale the output memory keeps, and by output_shift
// more before it is rounded to the output sample.
struct BiquadCoefficients {
  Word b0, b1, b2, a1, a2;
  Word state_shift;
  Word output_shift;
};

}  // namespace lark
