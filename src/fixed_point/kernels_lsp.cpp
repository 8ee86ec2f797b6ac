// The kernels of the LSP analysis (root search) and of the LSP quantizer's
// codebook searches: literal forms, plain forms and their checking wrappers (the
// vector forms are in kernels_lsp_x86.cpp).
#include <algorithm>
#include <cstdlib>

#include "fixed_point/extended_ops.h"
#include "fixed_point/kernels.h"
#include "fixed_point/kernels_internal.h"
#include "fixed_point/kernels_lsp_search.h"

namespace lark::kernels {

// --- literal forms --------------------------------------------------------------

namespace {

// The first row whose error, by `error(row)`, is strictly below every earlier
// one and below kLongMax.
template <class Error>
Word first_smallest_chain(const Word* rows, int count, Error error) {
  Long best = kLongMax;
  Word best_index = 0;
  for (int r = 0; r < count; ++r) {
    const Long e = error(rows + 10 * r);
    if (sub32(e, best) < 0) {
      best = e;
      best_index = static_cast<Word>(r);
    }
  }
  return best_index;
}

}  // namespace

Word nearest_row_chain(const Word* t, const Word* rows, int count) {
  return first_smallest_chain(rows, count, [&](const Word* row) { return squared_error_chain(t, row); });
}

Word nearest_weighted_row_chain(const Word* b, const Word* w, const Word* rows, int count, int first) {
  return first_smallest_chain(rows, count,
                              [&](const Word* row) { return weighted_error_chain(b, w, row, first); });
}

void chebyshev_points_chain(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out) {
  for (int k = 0; k < n; ++k) out[k] = chebyshev_chain(x[k], f, one, final_shift);
}

namespace {

// Each value evaluated where the search needs it.
struct LiteralValues {
  const Word* grid;
  const Word* p;
  const Word* q;
  Word one;
  Word final_shift;

  Word on_grid(int j, bool on_p) const { return at(grid[j], on_p); }
  void bisect(Word /*xa*/, Word /*xb*/, bool /*on_p*/) const {}
  Word at_midpoint(int /*node*/, Word x, bool on_p) const { return at(x, on_p); }
  Word at(Word x, bool on_p) const { return chebyshev_chain(x, on_p ? p : q, one, final_shift); }
};

}  // namespace

int lsp_roots_chain(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift,
                    Word* roots, int wanted) {
  LiteralValues values{grid, p, q, one, final_shift};
  return lsp_search::find_roots(grid, points, roots, wanted, values);
}

namespace {

constexpr int kHalfOrder = 5;

// Five LSPs q[0], q[2], .., q[8] (stride 2) to the six Q24 coefficients of
// prod (1 - 2 q z^-1 + z^-2), the symmetric half F[0 .. 5].
void lsp_polynomial_chain(const Word* q, Long* f) {
  f[0] = mul32(4096, 2048);
  f[1] = msu32(0, q[0], 512);
  for (int i = 2; i <= kHalfOrder; ++i) {
    const Word qi = q[2 * (i - 1)];
    f[i] = f[i - 2];
    for (int j = i; j >= 2; --j) {
      const DpfValue d = dpf_split(f[j - 1]);
      const Long t = shl32(dpf_mul16(d.hi, d.lo, qi), 1);
      f[j] = sub32(add32(f[j], f[j - 2]), t);
    }
    f[1] = msu32(f[1], qi, 512);
  }
}

}  // namespace

void lsp_to_lp_chain(const Word* lsp, Word* a) {
  Long u[kHalfOrder + 1];
  Long v[kHalfOrder + 1];
  lsp_polynomial_chain(lsp, u);
  lsp_polynomial_chain(lsp + 1, v);
  // Multiply by (1 + z^-1) and (1 - z^-1).
  for (int i = kHalfOrder; i >= 1; --i) {
    u[i] = add32(u[i], u[i - 1]);
    v[i] = sub32(v[i], v[i - 1]);
  }
  a[0] = 4096;
  for (int i = 1; i <= kHalfOrder; ++i) {
    a[i] = lo16(shr32_round(add32(u[i], v[i]), 13));
    a[2 * kHalfOrder + 1 - i] = lo16(shr32_round(sub32(u[i], v[i]), 13));
  }
}

void normalised_lsf_chain(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  // The search position carries over from one coefficient to the next; cosines[0]
  // = 32767 is never below an LSP, so it needs no lower bound.
  Word k = 63;
  for (int i = m - 1; i >= 0; --i) {
    while (sub16(cosines[k], lsp[i]) < 0) k = sub16(k, 1);
    const Long offset = mul32(sub16(lsp[i], cosines[k]), inverse_slopes[k]);
    lsf[i] = add16(round16(shl32(offset, 3)), shl16(k, 8));
  }
}

void lsp_to_lsf_chain(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  int k = 63;
  for (int i = m - 1; i >= 0; --i) {
    // The downward search stops at interval 0.
    while (sub16(cosines[k], lsp[i]) < 0) {
      --k;
      if (k == 0) break;
    }
    const Long offset = mul32(inverse_slopes[k], sub16(lsp[i], cosines[k]));
    const Word position = add16(shl16(static_cast<Word>(k), 9), lo16(shr32(offset, 12)));
    lsf[i] = mul16(position, 25736);
  }
}

void ma_residual_chain(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse) {
  for (int i = 0; i < 10; ++i) {
    Long acc = deposit_hi(lsf[i]);
    for (int k = 0; k < 4; ++k) acc = msu32(acc, memory[10 * k + i], taps[10 * k + i]);
    const Word t = hi16(acc);
    target[i] = hi16(shl32(mul32(t, sum_inverse[i]), 3));
  }
}

void ma_compose_chain(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum) {
  for (int i = 0; i < 10; ++i) {
    Long acc = mul32(residual[i], sum[i]);
    for (int k = 0; k < 4; ++k) acc = mac32(acc, memory[10 * k + i], taps[10 * k + i]);
    lsf[i] = hi16(acc);
  }
}

// --- plain forms ----------------------------------------------------------------

Word squared_error_flag(const Word* t, const Word* row) {
  std::int64_t before_last = 0;
  for (int j = 0; j < 9; ++j) {
    const std::int64_t e = clamp_to_word(std::int32_t{t[j]} - row[j]);
    before_last += 2 * e * e;
  }
  const std::int32_t difference = std::int32_t{t[9]} - row[9];
  const std::int64_t e = clamp_to_word(difference);
  return difference != e || std::min<std::int64_t>(before_last, kLongMax) + 2 * e * e > kLongMax ? 1 : 0;
}

Word weighted_error_flag(const Word* b, const Word* w, const Word* row, int first) {
  std::int64_t before_last = 0;
  for (int j = first; j < first + 4; ++j) {
    const std::int32_t e = clamp_to_word(std::int32_t{b[j]} - row[j]);
    before_last += 2 * std::int64_t{(std::int32_t{w[j]} * e) >> 15} * e;
  }
  const int last = first + 4;
  const std::int32_t e = clamp_to_word(std::int32_t{b[last]} - row[last]);
  const std::int64_t term = 2 * std::int64_t{(std::int32_t{w[last]} * e) >> 15} * e;
  return std::min<std::int64_t>(before_last, kLongMax) + term > kLongMax ? 1 : 0;
}

namespace plain {

namespace {

// The first row with the strictly smallest key below kErrorKeyCeiling.
template <class Key>
Word first_smallest_key(int count, Key key) {
  std::int64_t best = kErrorKeyCeiling;
  Word best_index = 0;
  for (int r = 0; r < count; ++r) {
    const std::int64_t k = key(r);
    if (k < best) {
      best = k;
      best_index = static_cast<Word>(r);
    }
  }
  return best_index;
}

}  // namespace

Word nearest_row(const Word* t, const Word* rows, int count) {
  if (count <= 0) return 0;
  const Word index = first_smallest_key(count, [&](int r) {
    const Word* row = rows + 10 * r;
    std::int64_t s = 0;
    for (int j = 0; j < 10; ++j) {
      const std::int64_t e = clamp_to_word(std::int32_t{t[j]} - row[j]);
      s += e * e;
    }
    return s;
  });
  overflow_flag = squared_error_flag(t, rows + 10 * (count - 1));
  return index;
}

Word nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first) {
  if (!positive_weights(w, first)) return nearest_weighted_row_chain(b, w, rows, count, first);
  if (count <= 0) return 0;
  const Word index = first_smallest_key(count, [&](int r) {
    const Word* row = rows + 10 * r;
    std::int64_t s = 0;
    for (int j = first; j < first + 5; ++j) {
      const std::int32_t e = clamp_to_word(std::int32_t{b[j]} - row[j]);
      s += std::int64_t{(std::int32_t{w[j]} * e) >> 15} * e;
    }
    return s;
  });
  overflow_flag = weighted_error_flag(b, w, rows + 10 * (count - 1), first);
  return index;
}

void chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out) {
  for (int k = 0; k < n; ++k) out[k] = chebyshev(x[k], f, one, final_shift);
}

namespace {

// lsp_polynomial_chain in plain integers, exact while every coefficient it forms
// stays below 2^28 in magnitude (returns false otherwise): a step from such
// coefficients adds up at most 2^28 + 2^28 + 2 (2^28 + 2^16) < 2^31, so no
// operator saturates (mul32's (-32768)^2 needs |f| >= 2^31 - 2^16). Splits as
// plain::chebyshev forms them; mul16(lo, q) never saturates for lo in 0 .. 32767.
constexpr std::int64_t kLspPolynomialBound = std::int64_t{1} << 28;
bool lsp_polynomial(const Word* q, std::int64_t* f) {
  f[0] = std::int64_t{1} << 24;
  f[1] = -1024 * std::int64_t{q[0]};
  std::int64_t magnitudes = f[1] < 0 ? -f[1] : f[1];
  // Unrolled whole (ten steps), so that the coefficients stay in registers.
#pragma GCC unroll 4
  for (int i = 2; i <= kHalfOrder; ++i) {
    const std::int64_t qi = q[2 * (i - 1)];
    f[i] = f[i - 2];
#pragma GCC unroll 4
    for (int j = i; j >= 2; --j) {
      const std::int64_t product = 2 * (f[j - 1] >> 16) * qi + 2 * ((((f[j - 1] >> 1) & 0x7fff) * qi) >> 15);
      f[j] += f[j - 2] - 2 * product;
      magnitudes |= f[j] < 0 ? -f[j] : f[j];
    }
    f[1] -= 1024 * qi;
    magnitudes |= f[1] < 0 ? -f[1] : f[1];
  }
  // The OR of the magnitudes lies below the bound exactly when each does.
  return magnitudes < kLspPolynomialBound;
}

}  // namespace

void lsp_to_lp(const Word* lsp, Word* a) {
  std::int64_t u[kHalfOrder + 1];
  std::int64_t v[kHalfOrder + 1];
  if (!lsp_polynomial(lsp, u) || !lsp_polynomial(lsp + 1, v)) return lsp_to_lp_chain(lsp, a);
  // Below 2^28 each, their sums and differences stay below 2^30.
  for (int i = kHalfOrder; i >= 1; --i) {
    u[i] += u[i - 1];
    v[i] -= v[i - 1];
  }
  a[0] = 4096;
  for (int i = 1; i <= kHalfOrder; ++i) {
    a[i] = static_cast<Word>((u[i] + v[i] + 4096) >> 13);
    a[2 * kHalfOrder + 1 - i] = static_cast<Word>((u[i] - v[i] + 4096) >> 13);
  }
  // The last mul16 of the chain cleared the flag, and no exact step sets it.
  overflow_flag = 0;
}

void normalised_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  // sub16 keeps the sign of the difference, so the search compares plainly.
  int k = 63;
  for (int i = m - 1; i >= 0; --i) {
    while (cosines[k] < lsp[i]) --k;
    const std::int64_t offset = 2 * std::int64_t{clamp_to_word(std::int32_t{lsp[i]} - cosines[k])} * inverse_slopes[k];
    const std::int64_t shifted = std::clamp<std::int64_t>(8 * std::min<std::int64_t>(offset, kLongMax), kLongMin, kLongMax);
    const std::int64_t rounded = std::min<std::int64_t>(shifted + 32768, kLongMax) >> 16;
    const std::int32_t sum = static_cast<std::int32_t>(rounded) + 256 * k;
    lsf[i] = static_cast<Word>(clamp_to_word(sum));
    // The chain's last operator, add16, leaves the flag.
    if (i == 0) overflow_flag = sum != clamp_to_word(sum) ? 1 : 0;
  }
}

int lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift, Word* roots,
              int wanted) {
  return lsp_search::precomputed_roots<chebyshev_points>(grid, points, p, q, one, final_shift, roots, wanted);
}

void lsp_to_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  int k = 63;
  for (int i = m - 1; i >= 0; --i) {
    while (cosines[k] < lsp[i]) {
      --k;
      if (k == 0) break;
    }
    const std::int64_t d = clamp_to_word(std::int32_t{lsp[i]} - cosines[k]);
    const std::int64_t offset = std::min<std::int64_t>(2 * d * inverse_slopes[k], kLongMax);
    const auto low = static_cast<Word>(offset >> 12);  // lo16 keeps the low word
    const std::int32_t position = clamp_to_word(512 * k + low);
    // |25736 position| < 2^30: the mul16 never saturates, and clears the flag.
    lsf[i] = static_cast<Word>((position * 25736) >> 15);
  }
  if (m > 0) overflow_flag = 0;
}

namespace {

// The 32-bit operators of the MA prediction, which only ever set the flag: their
// results saturated as the operators do, with `saturated` recording whether any
// did.
struct SaturatingLong {
  bool saturated = false;

  std::int64_t clamp(std::int64_t v) {
    if (fits_long(v)) return v;
    saturated = true;
    return v > 0 ? kLongMax : kLongMin;
  }
  std::int64_t product(Word a, Word b) { return clamp(2 * std::int64_t{a} * b); }
};

// A coefficient's four products of the memory and the taps, their plain sum and
// the sum of their magnitudes (each at most 2^30).
struct PredictionTerms {
  std::int64_t sum = 0;
  std::int64_t magnitudes = 0;
};
PredictionTerms prediction_terms(const Word* taps, const Word* memory, int i) {
  PredictionTerms terms;
  for (int k = 0; k < 4; ++k) {
    const std::int64_t p = std::int64_t{memory[10 * k + i]} * taps[10 * k + i];
    terms.sum += p;
    terms.magnitudes += p < 0 ? -p : p;
  }
  return terms;
}

}  // namespace

Word ma_residual_at(int i, const Word* lsf, const Word* taps, const Word* memory, const Word* sum_inverse,
                    bool& saturated) {
  SaturatingLong op;
  // Every partial sum of the chain lies within |lsf| 2^16 + 2 magnitudes: where
  // that fits the long range no step saturates.
  const PredictionTerms terms = prediction_terms(taps, memory, i);
  std::int64_t acc = std::int64_t{lsf[i]} * 65536;
  if (fits_long((lsf[i] < 0 ? -acc : acc) + 2 * terms.magnitudes)) {
    acc -= 2 * terms.sum;
  } else {
    for (int k = 0; k < 4; ++k) acc = op.clamp(acc - op.product(memory[10 * k + i], taps[10 * k + i]));
  }
  const auto t = static_cast<Word>(acc >> 16);
  const auto result = static_cast<Word>(op.clamp(8 * op.product(t, sum_inverse[i])) >> 16);
  saturated = saturated || op.saturated;
  return result;
}

Word ma_compose_at(int i, const Word* residual, const Word* taps, const Word* memory, const Word* sum,
                   bool& saturated) {
  SaturatingLong op;
  // The same bound, the first term mul32(residual, sum) among the magnitudes.
  const PredictionTerms terms = prediction_terms(taps, memory, i);
  const std::int64_t first = std::int64_t{residual[i]} * sum[i];
  std::int64_t acc = 0;
  if (fits_long(2 * ((first < 0 ? -first : first) + terms.magnitudes))) {
    acc = 2 * (first + terms.sum);
  } else {
    acc = op.product(residual[i], sum[i]);
    for (int k = 0; k < 4; ++k) acc = op.clamp(acc + op.product(memory[10 * k + i], taps[10 * k + i]));
  }
  saturated = saturated || op.saturated;
  return static_cast<Word>(acc >> 16);
}

void ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse) {
  bool saturated = false;
  for (int i = 0; i < 10; ++i) target[i] = ma_residual_at(i, lsf, taps, memory, sum_inverse, saturated);
  if (saturated) overflow_flag = 1;
}

void ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum) {
  bool saturated = false;
  for (int i = 0; i < 10; ++i) lsf[i] = ma_compose_at(i, residual, taps, memory, sum, saturated);
  if (saturated) overflow_flag = 1;
}

}  // namespace plain

// --- checking -------------------------------------------------------------------

namespace detail {

Word checked_nearest_row(const Word* t, const Word* rows, int count) {
  Word fast = 0;
  Word literal = 0;
  compare("nearest_row", [&] { fast = active_kernels().nearest_row(t, rows, count); },
          [&] { literal = nearest_row_chain(t, rows, count); }, [&] { return fast == literal; });
  return literal;
}

Word checked_nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first) {
  Word fast = 0;
  Word literal = 0;
  compare("nearest_weighted_row", [&] { fast = active_kernels().nearest_weighted_row(b, w, rows, count, first); },
          [&] { literal = nearest_weighted_row_chain(b, w, rows, count, first); }, [&] { return fast == literal; });
  return literal;
}

void checked_chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out) {
  constexpr int kMaxPoints = 64;
  Word fast[kMaxPoints];
  if (n > kMaxPoints) std::abort();
  compare("chebyshev_points", [&] { active_kernels().chebyshev_points(x, n, f, one, final_shift, fast); },
          [&] { chebyshev_points_chain(x, n, f, one, final_shift, out); },
          [&] { return std::equal(fast, fast + n, out); });
}

int checked_lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift,
                      Word* roots, int wanted) {
  constexpr int kMaxRoots = 16;
  Word fast_roots[kMaxRoots];
  if (wanted > kMaxRoots) std::abort();
  int fast = 0;
  int literal = 0;
  compare("lsp_roots", [&] { fast = active_kernels().lsp_roots(grid, points, p, q, one, final_shift, fast_roots, wanted); },
          [&] { literal = lsp_roots_chain(grid, points, p, q, one, final_shift, roots, wanted); },
          [&] { return fast == literal && std::equal(roots, roots + literal, fast_roots); });
  return literal;
}

void checked_lsp_to_lp(const Word* lsp, Word* a) {
  Word fast[11];
  compare("lsp_to_lp", [&] { active_kernels().lsp_to_lp(lsp, fast); }, [&] { lsp_to_lp_chain(lsp, a); },
          [&] { return std::equal(fast, fast + 11, a); });
}

// The longest LSP vector the checked conversions copy (the codec's are 10).
constexpr int kMaxCheckedLsps = 16;

void checked_normalised_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  Word fast[kMaxCheckedLsps];
  if (m > kMaxCheckedLsps) std::abort();
  compare("normalised_lsf", [&] { active_kernels().normalised_lsf(lsp, fast, m, cosines, inverse_slopes); },
          [&] { normalised_lsf_chain(lsp, lsf, m, cosines, inverse_slopes); },
          [&] { return std::equal(fast, fast + m, lsf); });
}

void checked_lsp_to_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes) {
  Word fast[kMaxCheckedLsps];
  if (m > kMaxCheckedLsps) std::abort();
  compare("lsp_to_lsf", [&] { active_kernels().lsp_to_lsf(lsp, fast, m, cosines, inverse_slopes); },
          [&] { lsp_to_lsf_chain(lsp, lsf, m, cosines, inverse_slopes); },
          [&] { return std::equal(fast, fast + m, lsf); });
}

void checked_ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse) {
  Word fast[10];
  compare("ma_residual", [&] { active_kernels().ma_residual(lsf, fast, taps, memory, sum_inverse); },
          [&] { ma_residual_chain(lsf, target, taps, memory, sum_inverse); },
          [&] { return std::equal(fast, fast + 10, target); });
}

void checked_ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum) {
  Word fast[10];
  compare("ma_compose", [&] { active_kernels().ma_compose(residual, fast, taps, memory, sum); },
          [&] { ma_compose_chain(residual, lsf, taps, memory, sum); }, [&] { return std::equal(fast, fast + 10, lsf); });
}

}  // namespace detail

}  // namespace lark::kernels
