#include "fixed_point/filters.h"

#include <cstdint>

namespace lark {

namespace {

// Working buffer of synthesis_filter: the filter memory followed by the outputs.
constexpr int kSynthesisBuffer = 80;
// Longest block convolve_block sums in plain integers.
constexpr int kFastConvolution = 80;

[[nodiscard]] inline std::int32_t magnitude(Word v) { return v < 0 ? -std::int32_t{v} : v; }

// Sum of |v[i]| over v[0..n-1]; at most a few hundred words, so no int32 overflow.
[[nodiscard]] std::int64_t sum_of_magnitudes(const Word* v, int n) {
  std::int32_t s = 0;
  for (int i = 0; i < n; ++i) s += magnitude(v[i]);
  return s;
}

// One output of synthesis_filter as the literal operator chain.
[[nodiscard]] Word synthesis_sample(int m, const Word* a, Word x, const Word* out_k) {
  Long s = mul32(x, a[0]);
  for (int i = 1; i <= m; ++i) s = msu32(s, a[i], out_k[-i]);
  s = shl32(s, 3);
  return round16(s);
}

}  // namespace

void synthesis_filter(int m, const Word* a, const Word* x, Word* y, int n, Word* memory,
                      bool update) {
  LARK_EXPECT_RANGE(m, 0, 40);
  Word buf[kSynthesisBuffer];
  copy_vec(memory, buf, m);
  Word* const out = buf + m;
  // Coefficients in a local copy (the compiler then knows no output store, nor a
  // flag store, changes them), and a1..am reversed so that the plain sum runs
  // forward over the past outputs: r[j] = a[m - j].
  Word c[41] = {};
  copy_vec(a, c, m + 1);
  Word r[40] = {};
  for (int j = 0; j < m; ++j) r[j] = c[m - j];
  // A sample whose terms provably add up within kExactChainLimit (|x| |a0| plus the
  // largest output magnitude so far times the sum of |a1..am|) is summed in plain
  // integers; any other sample runs the operator chain.
  const std::int64_t a0 = magnitude(c[0]);
  const std::int64_t rest = sum_of_magnitudes(c + 1, m);
  std::int64_t y_max = largest_magnitude(buf, m);
  // One pass for the usual block (m + n <= 80); longer blocks run in chunks, each
  // starting from the last m outputs of the one before.
  const int chunk = kSynthesisBuffer - m;
  for (int done = 0; done < n; done += chunk) {
    const int len = n - done < chunk ? n - done : chunk;
    for (int k = 0; k < len; ++k) {
      const Word xk = x[done + k];
      Word v;
      if (!opcount::kEnabled && magnitude(xk) * a0 + y_max * rest <= kExactChainLimit) {
        const Word* past = out + k - m;
        std::int32_t dot = 0;
        for (int j = 0; j < m; ++j) dot += std::int32_t{r[j]} * past[j];
        v = round16(shl32(2 * (std::int32_t{xk} * c[0] - dot), 3));
      } else {
        v = synthesis_sample(m, c, xk, out + k);
      }
      out[k] = v;
      const std::int64_t mv = magnitude(v);
      y_max = mv > y_max ? mv : y_max;
    }
    copy_vec(out, y + done, len);
    // The last m samples of memory and outputs seed the next chunk.
    for (int j = 0; j < m; ++j) buf[j] = buf[len + j];
  }
  if (update) copy_vec(buf, memory, m);
}

void residual_filter(int m, const Word* a, const Word* x, Word* y, int n) {
  // Plain integer sums when the magnitudes of every output's terms provably add
  // up within kExactChainLimit.
  if (!opcount::kEnabled && m <= 40 && n > 0 &&
      sum_of_magnitudes(a, m + 1) * largest_magnitude(x - m, m + n) <= kExactChainLimit) {
    // Reversed coefficients r[j] = a[m - j], so that the sum runs forward over x.
    Word r[41] = {};
    for (int j = 0; j <= m; ++j) r[j] = a[m - j];
    for (int k = 0; k < n; ++k) {
      const Word* past = x + k - m;
      std::int32_t acc = 0;
      for (int j = 0; j <= m; ++j) acc += std::int32_t{r[j]} * past[j];
      y[k] = round16(shl32(2 * acc, 3));
    }
    return;
  }
  for (int k = 0; k < n; ++k) {
    Long s = mul32(x[k], a[0]);
    for (int i = 1; i <= m; ++i) s = mac32(s, a[i], x[k - i]);
    y[k] = round16(shl32(s, 3));
  }
}

void convolve_block(const Word* x, const Word* h, Word* y, int n) {
  // Plain integer sums when the magnitudes of every output's terms provably add
  // up within kExactChainLimit.
  if (!opcount::kEnabled && n > 0 && n <= kFastConvolution &&
      sum_of_magnitudes(h, n) * largest_magnitude(x, n) <= kExactChainLimit) {
    // The response reversed, hr[n - 1 - j] = h[j], so that the sum runs forward
    // over both vectors.
    Word hr[kFastConvolution];
    for (int j = 0; j < n; ++j) hr[n - 1 - j] = h[j];
    for (int k = 0; k < n; ++k) {
      const Word* hk = hr + n - 1 - k;
      std::int32_t acc = 0;
      for (int i = 0; i <= k; ++i) acc += std::int32_t{x[i]} * hk[i];
      y[k] = hi16(shl32(2 * acc, 3));
    }
    return;
  }
  for (int k = 0; k < n; ++k) {
    Long s = 0;
    for (int i = 0; i <= k; ++i) s = mac32(s, x[i], h[k - i]);
    y[k] = hi16(shl32(s, 3));
  }
}

void weight_lpc(const Word* a, Word gamma, int m, Word* ap) {
  ap[0] = a[0];
  if (m < 1) return;
  Word f = gamma;
  for (int i = 1; i < m; ++i) {
    ap[i] = round16(mul32(a[i], f));
    f = round16(mul32(f, gamma));
  }
  ap[m] = round16(mul32(a[m], f));
}

}  // namespace lark
