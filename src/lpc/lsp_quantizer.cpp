/*
 * Quantizes a frame's LSPs to two index words by predicting the LSFs from past residuals and
 * coding the remainder with a two-stage codebook. Each of the two predictors gets a full search,
 * the one with the smaller weighted error wins, and its indices are decoded again to obtain the
 * quantized LSFs. That reconstruction is separate so that the decoder can run the same steps.
 * Neither quantization nor reconstruction advances the predictor memory: the caller passes the
 * returned residual to update_lsp_predictor once the frame is done.
 */
#include "lpc/lsp_quantizer.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "fixed_point/kernels.h"
#include "lpc/lsp.h"

namespace lark {

namespace {

// The pairs (j - 1, j) for j = first .. last.
void rearrange_pairs(Word* v, Word gap, int first, int last) {
  for (int j = first; j <= last; ++j) {
    // Half of the missing distance goes to each side. With gap 10, the pair 1000, 1004 gives d = 3
    // and becomes 997, 1007. Lowering v[j - 1] can narrow the pair before it, which this single
    // pass does not revisit.
    const Word d = shr16(add16(sub16(v[j - 1], v[j]), gap), 1);
    if (d > 0) {
      v[j - 1] = sub16(v[j - 1], d);
      v[j] = add16(v[j], d);
    }
  }
}

// Entries first .. first + 4 of a candidate residual: a first-stage row plus a
// second-stage row.
void add_stage_rows(const LsfRow& stage_1, const LsfRow& stage_2, int first, Word* out) {
  for (int j = first; j < first + kLsfHalf; ++j) out[j] = add16(stage_1[at(j)], stage_2[at(j)]);
}

// The first row with the strictly smallest unweighted squared error to target.
static_assert(sizeof(LsfRow) == kLpOrder * sizeof(Word), "the table's rows lie back to back");
Word search_first_stage(std::span<const LsfRow, kLsfCodebook1Rows> codebook_1, const Word* target) {
  return kernels::nearest_row(target, codebook_1[0].data(), kLsfCodebook1Rows);
}

// The first second-stage row whose entries first .. first + 4 have the strictly
// smallest weighted squared error to what the first stage left (b).
Word search_second_stage(std::span<const LsfRow, kLsfCodebook2Rows> codebook_2, const Word* b,
                         const Word* weights, int first) {
  return kernels::nearest_weighted_row(b, weights, codebook_2[0].data(), kLsfCodebook2Rows, first);
}

// The result of one predictor's search. The distortions of the two predictors are comparable
// because both are measured on the LSF scale with the same weights.
struct PredictorCandidate {
  LsfCodebookIndices indices;
  Long distortion = 0;
};

// Searches the codebooks for the target of predictor p and measures how far the
// rearranged candidate lies from the target, weighted and scaled by the predictor's
// one-minus-sum.
PredictorCandidate search_predictor(const LsfQuantizerTables& tables, const Word* lsf,
                                    const Word* weights, const LspPredictorMemory& memory,
                                    Word p) {
  // The target is the residual that would reproduce lsf exactly under predictor p and the present
  // memory.
  std::array<Word, kLpOrder> target{};
  extract_lsf_residual(lsf, target.data(), tables.predictor[at(p)], memory,
                       tables.predictor_sum_inverse[at(p)]);

  PredictorCandidate c;
  LsfCodebookIndices& i = c.indices;
  i.predictor = p;
  i.first = search_first_stage(tables.codebook_1, target.data());
  const LsfRow& row_1 = tables.codebook_1[at(i.first)];

  std::array<Word, kLpOrder> b{};
  for (int j = 0; j < kLpOrder; ++j) b[at(j)] = sub16(target[at(j)], row_1[at(j)]);

  std::array<Word, kLpOrder> candidate{};
  i.lower = search_second_stage(tables.codebook_2, b.data(), weights, 0);
  add_stage_rows(row_1, tables.codebook_2[at(i.lower)], 0, candidate.data());
  // Only the lower half may be rearranged yet, because entries 5..9 of the candidate are still
  // zero.
  rearrange_lsf_lower(candidate.data(), 10);

  i.upper = search_second_stage(tables.codebook_2, b.data(), weights, kLsfHalf);
  add_stage_rows(row_1, tables.codebook_2[at(i.upper)], kLsfHalf, candidate.data());
  // This pass begins with the pair (4, 5), so it also spaces the two halves against each other and
  // may move entry 4.
  rearrange_lsf_upper(candidate.data(), 10);
  rearrange_lsf(candidate.data(), 5);

  const LsfRow& sum = tables.predictor_sum[at(p)];
  Long d = 0;
  for (int j = 0; j < kLpOrder; ++j) {
    // Scaling by one minus the tap sum turns a residual error into the LSF error it causes. Each
    // term then adds weight * t * t / 1024, apart from truncation: weight 16384 and t = 100 give h
    // = 800 and add 160000.
    const Word t = mul16(sub16(candidate[at(j)], target[at(j)]), sum[at(j)]);
    const Word h = hi16(shl32(mul32(weights[j], t), 4));
    d = mac32(d, h, t);
  }
  c.distortion = d;
  return c;
}

}  // namespace

void reset_lsp_predictor(LspPredictorMemory& memory) { memory = LspPredictorMemory{}; }

void update_lsp_predictor(const Word* residual, LspPredictorMemory& memory) {
  // Copying from the oldest row down drops row 3 and keeps the others; the opposite direction
  // would spread row 0 over the whole memory.
  for (int k = kMaPredictorTaps - 1; k > 0; --k) memory.rows[at(k)] = memory.rows[at(k - 1)];
  for (int j = 0; j < kLpOrder; ++j) memory.rows[0][at(j)] = residual[j];
}

void compute_lsf_weights(const Word* lsf, Word* weights) {
  std::array<Word, kLpOrder> d{};
  // d is positive where the neighbours of an LSF lie far apart, for inner entries more than 8192,
  // one radian in Q13. The outermost entries have one neighbour only and compare it with a fixed
  // bound.
  d[0] = sub16(lsf[1], 9221);
  for (int i = 1; i < kLpOrder - 1; ++i) d[at(i)] = sub16(sub16(lsf[i + 1], lsf[i - 1]), 8192);
  d[kLpOrder - 1] = sub16(15485, lsf[kLpOrder - 2]);

  for (int i = 0; i < kLpOrder; ++i) {
    const Word di = d[at(i)];
    if (di > 0) {
      weights[i] = 2048;
    } else {
      // Crowded LSFs get a weight of 1 + 10 d^2 in Q11, with d in radians. For di = -4096 the
      // first line gives 2048, the second 5120, and the weight is 7168, or 3.5.
      Word t = hi16(shl32(mul32(di, di), 2));
      t = hi16(shl32(mul32(t, 20480), 2));
      weights[i] = add16(t, 2048);
    }
  }
  // Raises the two middle weights by a factor of 1.2, so 2048 becomes 2457.
  for (int i : {4, 5}) weights[i] = hi16(shl32(mul32(weights[i], 19661), 1));

  Word largest = 0;
  for (int i = 0; i < kLpOrder; ++i) {
    if (weights[i] > largest) largest = weights[i];
  }
  // One common shift uses the full word length and preserves the ratios: with a largest weight of
  // 7168 the shift is 2, giving 28672, and 2048 becomes 8192. Every weight is at least 2048 here,
  // so `largest` is never zero.
  const Word s = norm16(largest);
  for (int i = 0; i < kLpOrder; ++i) weights[i] = shl16(weights[i], s);
}

// The kernels read the four rows of the taps and of the memory as 40 words.
static_assert(sizeof(MaPredictorTaps) == kMaPredictorTaps * kLpOrder * sizeof(Word));
static_assert(sizeof(LspPredictorMemory) == kMaPredictorTaps * kLpOrder * sizeof(Word));

// The inverse of compose_lsf for the same taps and memory. It takes the reciprocal row where
// compose_lsf takes the sum, so taps and row must belong to the same predictor.
void extract_lsf_residual(const Word* lsf, Word* target, const MaPredictorTaps& taps,
                          const LspPredictorMemory& memory, const LsfRow& sum_inverse) {
  kernels::ma_residual(lsf, target, taps[0].data(), memory.rows[0].data(), sum_inverse.data());
}

void compose_lsf(const Word* residual, Word* lsf, const MaPredictorTaps& taps,
                 const LspPredictorMemory& memory, const LsfRow& sum) {
  kernels::ma_compose(residual, lsf, taps[0].data(), memory.rows[0].data(), sum.data());
}

void rearrange_lsf(Word* v, Word gap) { rearrange_pairs(v, gap, 1, kLpOrder - 1); }
void rearrange_lsf_lower(Word* v, Word gap) { rearrange_pairs(v, gap, 1, kLsfHalf - 1); }
void rearrange_lsf_upper(Word* v, Word gap) { rearrange_pairs(v, gap, kLsfHalf, kLpOrder - 1); }

LspStabilityWarnings stabilize_lsf(Word* v) {
  constexpr Word kFloor = 40;
  constexpr Word kMinimumDistance = 321;
  constexpr Word kCeiling = 25681;

  // A single pass of swaps, not a full sort: 3, 2, 1 becomes 2, 1, 3. An inversion that remains is
  // removed by the spacing loop below.
  for (int j = 0; j < kLpOrder - 1; ++j) {
    if (sub32(v[j + 1], v[j]) < 0) {
      const Word t = v[j + 1];
      v[j + 1] = v[j];
      v[j] = t;
    }
  }

  LspStabilityWarnings warnings;
  if (v[0] < kFloor) {
    v[0] = kFloor;
    warnings.low = true;
  }
  for (int j = 0; j < kLpOrder - 1; ++j) {
    // Each entry is compared with its already raised lower neighbour, so a push carries upwards:
    // 40, 200, 500 becomes 40, 361, 682.
    if (sub32(sub32(v[j + 1], v[j]), kMinimumDistance) < 0) v[j + 1] = add16(v[j], kMinimumDistance);
  }
  // Tested after the spacing loop, since that loop can push the last entry past the limit.
  if (v[kLpOrder - 1] > kCeiling) {
    v[kLpOrder - 1] = kCeiling;
    warnings.high = true;
  }
  return warnings;
}

LspStabilityWarnings reconstruct_lsf(const LsfQuantizerTables& tables,
                                     const LsfCodebookIndices& indices,
                                     const LspPredictorMemory& memory, Word* quantized_lsf,
                                     Word* residual) {
  const LsfRow& row_1 = tables.codebook_1[at(indices.first)];
  add_stage_rows(row_1, tables.codebook_2[at(indices.lower)], 0, residual);
  add_stage_rows(row_1, tables.codebook_2[at(indices.upper)], kLsfHalf, residual);
  // Passes with gap 10 and then 5 visit the pairs in the same order as search_predictor, so the
  // residual equals the candidate whose distortion was measured.
  rearrange_lsf(residual, 10);
  rearrange_lsf(residual, 5);
  const Word p = indices.predictor;
  compose_lsf(residual, quantized_lsf, tables.predictor[at(p)], memory, tables.predictor_sum[at(p)]);
  return stabilize_lsf(quantized_lsf);
}

LspStabilityWarnings quantize_lsp(const Word* lsp, Word* quantized_lsp, Word* indices,
                                  const LspPredictorMemory& memory, Word* residual,
                                  const LsfQuantizerTables& tables) {
  std::array<Word, kLpOrder> lsf{};
  std::array<Word, kLpOrder> weights{};
  lsp_to_lsf(lsp, lsf.data(), kLpOrder);
  compute_lsf_weights(lsf.data(), weights.data());

  const PredictorCandidate c0 = search_predictor(tables, lsf.data(), weights.data(), memory, 0);
  const PredictorCandidate c1 = search_predictor(tables, lsf.data(), weights.data(), memory, 1);
  // A tie keeps predictor 0.
  const LsfCodebookIndices& c = sub32(c1.distortion, c0.distortion) < 0 ? c1.indices : c0.indices;

  // Predictor 1 with row 5 packs to 133, and lower row 3 with upper row 17 to 113.
  indices[0] = static_cast<Word>(shl16(c.predictor, 7) | c.first);
  indices[1] = static_cast<Word>(shl16(c.lower, 5) | c.upper);

  // Decoding the chosen indices, rather than keeping the search's candidate, gives the encoder the
  // LSFs that the decoder derives from equal memory.
  std::array<Word, kLpOrder> quantized_lsf{};
  const LspStabilityWarnings warnings =
      reconstruct_lsf(tables, c, memory, quantized_lsf.data(), residual);
  lsf_to_lsp(quantized_lsf.data(), quantized_lsp, kLpOrder);
  return warnings;
}

}  // namespace lark
