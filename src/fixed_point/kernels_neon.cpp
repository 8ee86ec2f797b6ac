// The kernels' vector forms for AArch64 (NEON, always present there): the plain
// table with the sums of dot, dot_bounded, energy, residual and convolve formed
// eight products at a time. Each takes the same bound as its plain form and runs
// the literal form (or the same plain fallback) where that bound fails; under the
// bound no 32-bit partial sum, in whatever order, can overflow.
#include "fixed_point/kernels_internal.h"

#if defined(LARK_SIMD) && LARK_SIMD && defined(__aarch64__)
#include <arm_neon.h>

namespace lark::kernels {

namespace {

// Plain sum of a[i] b[i], i < n, for a caller that has bounded the terms.
std::int32_t dot_sum_neon(const Word* a, const Word* b, int n) {
  int32x4_t acc = vdupq_n_s32(0);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const int16x8_t va = vld1q_s16(a + i);
    const int16x8_t vb = vld1q_s16(b + i);
    acc = vmlal_s16(acc, vget_low_s16(va), vget_low_s16(vb));
    acc = vmlal_high_s16(acc, va, vb);
  }
  std::int32_t s = vaddvq_s32(acc);
  for (; i < n; ++i) s += std::int32_t{a[i]} * b[i];
  return s;
}

std::int64_t energy_neon(const Word* v, int n) {
  // Each square is at most 2^30; pairs are widened to 64 bits as they are added.
  int64x2_t acc = vdupq_n_s64(0);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const int16x8_t x = vld1q_s16(v + i);
    acc = vpadalq_s32(acc, vmull_s16(vget_low_s16(x), vget_low_s16(x)));
    acc = vpadalq_s32(acc, vmull_high_s16(x, x));
  }
  std::int64_t e = vaddvq_s64(acc);
  for (; i < n; ++i) e += std::int32_t{v[i]} * v[i];
  return e;
}

// The largest magnitude of v[0..n-1] (32768 for -32768), as largest_magnitude.
std::int32_t largest_magnitude_neon(const Word* v, int n) {
  uint16x8_t peak = vdupq_n_u16(0);
  int i = 0;
  // vabsq_s16 leaves -32768 as 0x8000: its magnitude read as unsigned.
  for (; i + 8 <= n; i += 8) peak = vmaxq_u16(peak, vreinterpretq_u16_s16(vabsq_s16(vld1q_s16(v + i))));
  std::int32_t m = vmaxvq_u16(peak);
  for (; i < n; ++i) m = std::max(m, magnitude(v[i]));
  return m;
}

Long dot_neon(const Word* a, const Word* b, int n) {
  if (a == b) {
    const std::int64_t e = energy_neon(a, n);
    return fits_exact_chain(e) ? static_cast<Long>(2 * e) : dot_chain(a, b, n);
  }
  if (fits_exact_chain(std::int64_t{n} * largest_magnitude_neon(a, n) * largest_magnitude_neon(b, n))) {
    return 2 * dot_sum_neon(a, b, n);
  }
  return dot_exact_or_chain(a, b, n);
}

Long dot_bounded_neon(const Word* a, const Word* b, int n) { return 2 * dot_sum_neon(a, b, n); }

// s[k] = sum_{j=0..m} c[j] x[k + j] for k < n, eight outputs at a time (c a
// coefficient per lag, broadcast against eight neighbouring words), the rest
// one by one. The caller has bounded every output's terms.
void lagged_sums_neon(const Word* c, int m, const Word* x, std::int32_t* s, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    int32x4_t lo = vdupq_n_s32(0);
    int32x4_t hi = vdupq_n_s32(0);
    for (int j = 0; j <= m; ++j) {
      const int16x8_t v = vld1q_s16(x + k + j);
      lo = vmlal_n_s16(lo, vget_low_s16(v), c[j]);
      hi = vmlal_high_n_s16(hi, v, c[j]);
    }
    vst1q_s32(s + k, lo);
    vst1q_s32(s + k + 4, hi);
  }
  for (; k < n; ++k) {
    std::int32_t t = 0;
    for (int j = 0; j <= m; ++j) t += std::int32_t{c[j]} * x[k + j];
    s[k] = t;
  }
}

void residual_neon(int m, const Word* a, const Word* x, Word* y, int n) {
  if (!residual_fits(m, a, x, n)) return residual_chain(m, a, x, y, n);
  Word r[kMaxOrder + 1] = {};  // r[j] = a[m - j]: the sum runs forward over x
  for (int j = 0; j <= m; ++j) r[j] = a[m - j];
  std::int32_t s[kMaxBlock];
  for (int k0 = 0; k0 < n; k0 += kMaxBlock) {  // in blocks, for n of any length
    const int len = std::min(kMaxBlock, n - k0);
    lagged_sums_neon(r, m, x + k0 - m, s, len);
    for (int k = 0; k < len; ++k) y[k0 + k] = round16(shl32(2 * s[k], 3));
  }
}

void convolve_neon(const Word* x, const Word* h, Word* y, int n) {
  if (!convolve_fits(x, h, n)) return convolve_chain(x, h, y, n);
  Word hr[kMaxBlock];  // hr[n - 1 - j] = h[j]: the sum runs forward over both
  for (int j = 0; j < n; ++j) hr[n - 1 - j] = h[j];
  for (int k = 0; k < n; ++k) y[k] = hi16(shl32(2 * dot_sum_neon(x, hr + n - 1 - k, k + 1), 3));
}

}  // namespace

const KernelTable* simd_kernels() {
  static const KernelTable table = [] {
    KernelTable t = plain_kernels();
    t.name = "neon";
    t.dot = dot_neon;
    t.dot_bounded = dot_bounded_neon;
    t.energy = energy_neon;
    t.residual = residual_neon;
    t.convolve = convolve_neon;
    return t;
  }();
  return &table;
}

}  // namespace lark::kernels

#endif
