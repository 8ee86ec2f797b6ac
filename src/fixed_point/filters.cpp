#include "fixed_point/filters.h"

namespace lark {

namespace {

// Working buffer of synthesis_filter: the filter memory followed by the outputs.
constexpr int kSynthesisBuffer = 80;

}  // namespace

void synthesis_filter(int m, const Word* a, const Word* x, Word* y, int n, Word* memory,
                      bool update) {
  LARK_EXPECT_RANGE(m, 0, 40);
  Word buf[kSynthesisBuffer];
  copy_vec(memory, buf, m);
  Word* const out = buf + m;
  // One pass for the usual block (m + n <= 80); longer blocks run in chunks, each
  // starting from the last m outputs of the one before.
  const int chunk = kSynthesisBuffer - m;
  for (int done = 0; done < n; done += chunk) {
    const int len = n - done < chunk ? n - done : chunk;
    for (int k = 0; k < len; ++k) {
      Long s = mul32(x[done + k], a[0]);
      for (int i = 1; i <= m; ++i) s = msu32(s, a[i], out[k - i]);
      s = shl32(s, 3);
      out[k] = round16(s);
    }
    copy_vec(out, y + done, len);
    // The last m samples of memory and outputs seed the next chunk.
    for (int j = 0; j < m; ++j) buf[j] = buf[len + j];
  }
  if (update) copy_vec(buf, memory, m);
}

void residual_filter(int m, const Word* a, const Word* x, Word* y, int n) {
  for (int k = 0; k < n; ++k) {
    Long s = mul32(x[k], a[0]);
    for (int i = 1; i <= m; ++i) s = mac32(s, a[i], x[k - i]);
    y[k] = round16(shl32(s, 3));
  }
}

void convolve_block(const Word* x, const Word* h, Word* y, int n) {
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
