#include "fixed_point/filters.h"

#include <cstdint>

#include "fixed_point/kernels_internal.h"

namespace lark {

namespace {

// The kernels' pad of readable words before the past outputs, then one block.
constexpr int kPad = kernels::kMaxOrder;
constexpr int kBlock = kernels::kMaxBlock;

}  // namespace

void synthesis_filter(int m, const Word* a, const Word* x, Word* y, int n, Word* memory,
                      bool update) {
  LARK_EXPECT_RANGE(m, 0, 40);
  if (n <= 0) return;
  // The pad (zeros), the memory, then the outputs of one block; blocks after the
  // first start from the 40 words before their first output. The kernels read
  // no output word before writing it.
  Word buf[kPad + kBlock];
  Word* const out = buf + kPad;
  zero_vec(buf, kPad - m);
  copy_vec(memory, out - m, m);
  // Coefficients in a local copy: the compiler then knows no output store, nor a
  // flag store, changes them.
  Word c[kernels::kMaxOrder + 1];
  copy_vec(a, c, m + 1);
  for (int done = 0;;) {
    const int len = n - done < kBlock ? n - done : kBlock;
    kernels::synthesis(m, c, x + done, out, len);
    copy_vec(out, y + done, len);
    done += len;
    if (done == n) {
      if (update) copy_vec(out + len - m, memory, m);
      return;
    }
    copy_vec(buf + len, buf, kPad);
  }
}

void residual_filter(int m, const Word* a, const Word* x, Word* y, int n) {
  for (int done = 0; done < n; done += kBlock) {
    kernels::residual(m, a, x + done, y + done, n - done < kBlock ? n - done : kBlock);
  }
}

void convolve_block(const Word* x, const Word* h, Word* y, int n) {
  if (n > kBlock) return kernels::convolve_chain(x, h, y, n);
  kernels::convolve(x, h, y, n);
}

void lpc_weight_powers(Word gamma, int m, Word* powers) {
  if (m < 1) return;
  powers[0] = gamma;
  for (int i = 1; i < m; ++i) powers[i] = round16(mul32(powers[i - 1], gamma));
}

void weight_lpc_by(const Word* a, const Word* powers, int m, Word* ap) {
  ap[0] = a[0];
  for (int i = 1; i <= m; ++i) ap[i] = round16(mul32(a[i], powers[i - 1]));
}

void weight_lpc(const Word* a, Word gamma, int m, Word* ap) {
  LARK_EXPECT_RANGE(m, 0, 40);
  Word powers[40];
  lpc_weight_powers(gamma, m, powers);
  weight_lpc_by(a, powers, m, ap);
}

}  // namespace lark
