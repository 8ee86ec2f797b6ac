// The LSP root search of lsp_roots, written once for its literal and fast forms:
// they differ only in where the polynomials' values come from (`Values`), the
// literal form evaluating each where the search needs it, the fast forms taking
// whole sets of points from chebyshev_points. The values are the same words, so
// the forms find the same roots.
#pragma once

#include "fixed_point/basic_ops.h"
#include "fixed_point/kernels_internal.h"

namespace lark::kernels::lsp_search {

// Values: Word on_grid(int j, bool on_p), the polynomial at grid[j];
// void bisect(Word xa, Word xb, bool on_p), before the four bisections of the
// interval from xa to xb; Word at_midpoint(int node, Word x, bool on_p), the
// polynomial at the bisection's midpoint x, node 1 the first, node n's midpoint
// (hi + lo) / 2 of its interval, node 2n the half towards xb and 2n + 1 the half
// towards xa; Word at(Word x, bool on_p), the polynomial anywhere else.

// A sign change of f between xa (fa) and xb (fb), refined by four bisections and
// a linear interpolation: the root.
template <class Values>
Word locate_root(Values& values, bool on_p, Word xa, Word fa, Word xb, Word fb) {
  values.bisect(xa, xb, on_p);
  int node = 1;
  for (int b = 0; b < 4; ++b) {
    const Word xc = add16(shr16(xb, 1), shr16(xa, 1));
    const Word fc = values.at_midpoint(node, xc, on_p);
    if (mul32(fb, fc) <= 0) {
      xa = xc;
      fa = fc;
      node = 2 * node;
    } else {
      xb = xc;
      fb = fc;
      node = 2 * node + 1;
    }
  }
  const Word dx = sub16(xa, xb);
  const Word dy = sub16(fa, fb);
  if (dy == 0) return xb;
  Word y = abs16(dy);
  const Word e = norm16(y);
  y = shl16(y, e);
  y = div16(16383, y);
  Long t = shr32(mul32(dx, y), sub16(20, e));
  y = lo16(t);
  if (dy < 0) y = neg16(y);
  t = shr32(mul32(fb, y), 11);
  return sub16(xb, lo16(t));
}

// The roots of P and Q interlace, so after each root the search continues from it
// on the other polynomial.
template <class Values>
int find_roots(const Word* grid, int points, Word* roots, int wanted, Values& values) {
  bool on_p = true;
  int found = 0;
  Word xb = grid[0];
  Word fb = values.on_grid(0, on_p);
  for (int j = 1; j < points && found < wanted; ++j) {
    const Word xa = xb;
    const Word fa = fb;
    xb = grid[j];
    fb = values.on_grid(j, on_p);
    if (mul32(fb, fa) <= 0) {
      const Word root = locate_root(values, on_p, xa, fa, xb, fb);
      roots[found] = root;
      found = add16(static_cast<Word>(found), 1);
      on_p = !on_p;
      xb = root;
      fb = values.at(xb, on_p);
    }
  }
  return found;
}

// The 15 bisection midpoints of the interval from xa to xb in the order of
// at_midpoint's nodes, mid[node - 1]. The sum of two halved words lies within
// -32768 .. 32766: add16 never saturates there, and plain words give the same.
inline void bisection_midpoints(Word xa, Word xb, Word* mid) {
  Word a[16];  // the interval of node n: from a[n] (the xa side) to b[n]
  Word b[16];
  a[1] = xa;
  b[1] = xb;
  for (int node = 1; node < 16; ++node) {
    const Word m = static_cast<Word>((b[node] >> 1) + (a[node] >> 1));
    mid[node - 1] = m;
    if (node < 8) {
      a[2 * node] = m;
      b[2 * node] = b[node];
      a[2 * node + 1] = a[node];
      b[2 * node + 1] = m;
    }
  }
}

// The fast forms' values: the polynomials on the whole grid, and at the 15
// midpoints of each bisection, each set from one call of points(...), a
// chebyshev_points form; single points from plain::chebyshev. The value at the
// last grid point is a single evaluation too: it leaves the flag as the literal
// form's does there, where the search may end on its sign test (every other
// ending follows a single evaluation at a root).
template <void (*points)(const Word*, int, const Word*, Word, Word, Word*)>
class PrecomputedValues {
 public:
  static constexpr int kMaxPoints = 64;

  PrecomputedValues(const Word* grid, int count, const Word* p, const Word* q, Word one, Word final_shift)
      : grid_(grid), count_(count), p_(p), q_(q), one_(one), final_shift_(final_shift) {
    points(grid, count, p, one, final_shift, on_p_);
    points(grid, count, q, one, final_shift, on_q_);
  }

  Word on_grid(int j, bool on_p) {
    if (j == count_ - 1) return at(grid_[j], on_p);
    return on_p ? on_p_[j] : on_q_[j];
  }
  void bisect(Word xa, Word xb, bool on_p) {
    Word mid[15];
    bisection_midpoints(xa, xb, mid);
    points(mid, 15, on_p ? p_ : q_, one_, final_shift_, tree_ + 1);
  }
  Word at_midpoint(int node, Word /*x*/, bool /*on_p*/) const { return tree_[node]; }
  Word at(Word x, bool on_p) const { return plain::chebyshev(x, on_p ? p_ : q_, one_, final_shift_); }

 private:
  const Word* grid_;
  int count_;
  const Word* p_;
  const Word* q_;
  Word one_;
  Word final_shift_;
  Word on_p_[kMaxPoints];
  Word on_q_[kMaxPoints];
  Word tree_[16];
};

// A fast form of lsp_roots with the values of points(...).
template <void (*points)(const Word*, int, const Word*, Word, Word, Word*)>
int precomputed_roots(const Word* grid, int count, const Word* p, const Word* q, Word one, Word final_shift,
                      Word* roots, int wanted) {
  if (count > PrecomputedValues<points>::kMaxPoints) {
    return lsp_roots_chain(grid, count, p, q, one, final_shift, roots, wanted);
  }
  PrecomputedValues<points> values(grid, count, p, q, one, final_shift);
  return find_roots(grid, count, roots, wanted, values);
}

}  // namespace lark::kernels::lsp_search
