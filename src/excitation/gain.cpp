/*
 * Turns a subframe's correlations into a pair of quantized gains, and an index back into the same
 * gains. On the encoder side, set_pitch_gain_terms and correlate_gain_terms must both have filled
 * the GainTerms before quantize_gains solves for the unquantized gains, narrows the codebooks and
 * searches them. Encoder and decoder share predict_gain and apply_gain_pair, so both rebuild the
 * gains with the same arithmetic. The caller's GainPredictorMemory links successive subframes: it
 * is read for the prediction first and advanced afterwards.
 */
#include "excitation/gain.h"

#include <algorithm>

#include "fixed_point/extended_ops.h"

namespace lark {

// Entry order matters, because preselect_gain_candidates returns only start positions. The second
// numbers ascend here (1516 to 27162), the first numbers in gain_codebook_b (826 to 18973).
const std::array<GainCodebookEntry, kGainCodebookASize> gain_codebook_a = {{
    {1, 1516}, {1551, 2425}, {1831, 5022}, {57, 5404},
    {1921, 9291}, {3242, 9949}, {356, 14756}, {2678, 27162},
}};

const std::array<GainCodebookEntry, kGainCodebookBSize> gain_codebook_b = {{
    {826, 2005}, {1994, 0}, {5142, 592}, {6160, 2395},
    {8091, 4861}, {9120, 525}, {10573, 2966}, {11569, 1196},
    {13260, 3256}, {14194, 1630}, {15132, 4914}, {15161, 14276},
    {15434, 237}, {16112, 3392}, {17299, 1861}, {18973, 5935},
}};

// Each unmap table is the inverse of its map, so they must change together: position 2 of stage A
// is coded as 4, and gain_index_unmap_a[4] is 2.
const std::array<Word, kGainCodebookASize> gain_index_map_a = {5, 1, 4, 7, 3, 0, 6, 2};
const std::array<Word, kGainCodebookBSize> gain_index_map_b = {4, 6, 0, 2, 12, 14, 8, 10,
                                                               15, 11, 9, 13, 7, 3, 1, 5};
const std::array<Word, kGainCodebookASize> gain_index_unmap_a = {5, 1, 7, 4, 2, 0, 6, 3};
const std::array<Word, kGainCodebookBSize> gain_index_unmap_b = {2, 14, 3, 13, 0, 15, 1, 12,
                                                                 6, 10, 7, 9, 4, 11, 5, 8};

namespace {

// MA prediction coefficients (Q13) for memory elements 0..3.
constexpr std::array<Word, kGainPredictorOrder> kPredictionCoefficients = {5571, 4751, 2785, 1556};

// Both tables must ascend, since the preselection stops at the first threshold not passed. Their
// sizes cap the start positions at 4 and 8, so windows of 4 and 8 entries still end inside the
// codebooks.
constexpr std::array<Word, 4> kThresholdA = {10808, 12374, 19778, 32567};
constexpr std::array<Word, 8> kThresholdB = {14087, 16188, 20274, 21321,
                                             23525, 25232, 27873, 30542};

// Copies from the oldest end so that no value is overwritten before it moves. Element 0 keeps its
// old value until the caller replaces it.
void shift_memory(GainPredictorMemory& memory) {
  auto& m = memory.past_corrections_q10;
  m[3] = m[2];
  m[2] = m[1];
  m[1] = m[0];
}

// A long normalised with its high word truncated: the 16-bit mantissa
// hi16(x << k) and the shift k. (The pitch search's correlations round theirs.)
struct TruncatedNorm {
  Word mantissa;
  Word shift;
};
TruncatedNorm normalise_truncated(Long x) {
  const Word k = norm32(x);
  return {hi16(shl32(x, k)), k};
}

// One unquantized gain: (a * 2^-ea - b * 2^-eb) / 2, normalised, times the
// inverse determinant r * 2^-er, brought to the result scale by final_offset.
Word estimate_gain(Long a, Word ea, Long b, Word eb, Word r, Word er, Word final_offset) {
  Long num;
  Word e_num;
  // Both products move to one less than the smaller exponent; the extra bit keeps the difference
  // from overflowing. With ea = 10 and eb = 7, a shifts by 4, b by 1, and e_num is 6.
  if (sub16(ea, eb) > 0) {
    num = sub32(shr32(a, add16(sub16(ea, eb), 1)), shr32(b, 1));
    e_num = sub16(eb, 1);
  } else {
    num = sub32(shr32(a, 1), shr32(b, add16(sub16(eb, ea), 1)));
    e_num = sub16(ea, 1);
  }
  const TruncatedNorm m = normalise_truncated(num);
  e_num = sub16(add16(e_num, m.shift), 16);
  return hi16(shr32(mul32(m.mantissa, r), sub16(add16(e_num, er), final_offset)));
}

// Gains of the codebook pair (a, b) for the predicted gain pg * 2^-pe; advances
// the memory with the pair's correction.
void apply_gain_pair(GainPredictorMemory& memory, int a, int b, const PredictedGain& pred,
                     Word& pitch_gain, Word& code_gain) {
  const auto& ea = gain_codebook_a[static_cast<std::size_t>(a)];
  const auto& eb = gain_codebook_b[static_cast<std::size_t>(b)];
  pitch_gain = add16(ea.pitch_q14, eb.pitch_q14);
  // The sum needs a Long: the code parts can reach 27162 + 14276 = 41438, while half of that,
  // 20719, fits a Word.
  const Long correction = add32(deposit_lo(ea.code_q13), deposit_lo(eb.code_q13));
  const Word t = lo16(shr32(correction, 1));
  // The count 4 - exponent yields Q1 and goes negative for exponents above 4, where shl32 has to
  // shift right. With t = 4096 (a factor of 1), mantissa 16384 and exponent 4, the gain is 1024
  // and the result 2048.
  code_gain = hi16(shl32(mul32(t, pred.mantissa), add16(neg16(pred.exponent), 4)));
  update_gain_predictor(memory, correction);
}

}  // namespace

void reset_gain_predictor(GainPredictorMemory& memory) { memory = GainPredictorMemory{}; }

void set_pitch_gain_terms(const Word* coeff, GainTerms& terms) {
  terms.g[0] = coeff[0];
  terms.e[0] = neg16(coeff[1]);
  terms.g[1] = neg16(coeff[2]);
  // The exponent is one lower than the correlation's own, which doubles the term: the squared
  // error contains -2 times this correlation.
  terms.e[1] = neg16(add16(coeff[3], 1));
}

void correlate_gain_terms(const Word* target, const Word* filtered_adaptive,
                          const Word* filtered_code, GainTerms& terms) {
  constexpr int kL = 40;
  Word s[kL];
  // Dividing by 8 gives the sums headroom; the constants added to the exponents below account for
  // it.
  for (int i = 0; i < kL; ++i) s[i] = shr16(filtered_code[i], 3);

  Long l = kernels::correlation_from_one(s, s);
  Word k = norm32(l);
  terms.g[2] = round16(shl32(l, k));
  terms.e[2] = add16(k, 3);

  l = kernels::correlation_from_one(target, s);
  k = norm32(l);
  terms.g[3] = neg16(round16(shl32(l, k)));
  // The final -1 doubles the term, as the cross terms of the squared error require; term 4 does
  // the same.
  terms.e[3] = sub16(add16(k, -6), 1);

  l = kernels::correlation_from_one(filtered_adaptive, s);
  k = norm32(l);
  terms.g[4] = round16(shl32(l, k));
  terms.e[4] = sub16(add16(k, -6), 1);
}

PredictedGain predict_gain(const GainPredictorMemory& memory, const Word* code, int n) {
  const Log2Result lg = log2_q(kernels::dot(code, code, n));

  // As Q13, -24660 is -3.0103, or -10 log10(2), so the log2 energy becomes negative decibels in
  // Q14. The shift by 10 then reaches Q24, the scale of the Q13 by Q10 products added in the loop.
  Long l = dpf_mul16(lg.exponent, lg.fraction, -24660);
  l = mac32(l, 32588, 32);
  l = shl32(l, 10);
  for (int k = 0; k < kGainPredictorOrder; ++k) {
    const auto i = static_cast<std::size_t>(k);
    l = mac32(l, kPredictionCoefficients[i], memory.past_corrections_q10[i]);
  }
  const Word predicted_energy = hi16(l);

  // Converts decibels (Q8) to a power of two, 5439 being 0.166 in Q15. For 20 dB, 5120 gives
  // 217560 in Q16: integer part 3, fraction 0.32, hence exponent 11 and a gain of about 9.98.
  l = shr32(mul32(predicted_energy, 5439), 8);
  const DpfValue v = dpf_split(l);
  return {lo16(pow2_q(14, v.lo)), sub16(14, v.hi)};
}

void update_gain_predictor(GainPredictorMemory& memory, Long correction) {
  shift_memory(memory);
  const Log2Result lg = log2_q(correction);
  // Subtracting 13 removes the Q13 scale, so 8192 means no correction. The shift by 13 has room
  // only for logarithms within -4..4; codebook sums of 1516..41438 stay within -2.44..2.34.
  const Long l = shl32(dpf_join(sub16(lg.exponent, 13), lg.fraction), 13);
  memory.past_corrections_q10[0] = mul16(hi16(l), 24660);
}

void update_gain_predictor_erasure(GainPredictorMemory& memory) {
  // The mean is taken before the shift so that the oldest element still counts. A Long is needed
  // because four elements at the floor sum to -57344.
  Long sum = 0;
  for (const Word m : memory.past_corrections_q10) sum = add32(sum, deposit_lo(m));
  Word v = sub16(lo16(shr32(sum, 2)), 4096);
  if (v < kGainPredictorFloor) v = kGainPredictorFloor;
  shift_memory(memory);
  memory.past_corrections_q10[0] = v;
}

GainCandidates preselect_gain_candidates(const std::array<Word, 2>& est, Word q) {
  const Long c = mul32(31881, est[0]);

  // Line for stage B.
  Long l = add32(c, shr32(1822990272, 15));
  Word h = hi16(l);
  const Long p = mul32(h, q);
  l = sub32(shl32(deposit_lo(est[1]), 7), p);
  const Long x = mul32(hi16(shl32(l, 2)), -17103);

  // Line for stage A.
  l = sub32(c, shr32(1731217536, 10));
  h = mul16(hi16(l), q);
  const Long t = mul32(h, 31548);
  l = sub32(t, shr32(mul32(31881, est[1]), 3));
  const Long y = mul32(hi16(shl32(l, 2)), -17103);

  // Moves past every threshold the line lies beyond; "beyond" flips with the sign
  // of q.
  const auto beyond = [q](Long v) { return q > 0 ? v > 0 : v < 0; };
  GainCandidates first;
  // The size test must come first, as it guards the table access. Thresholds are multiplied by q
  // rather than the line divided by it, which is why the comparison depends on q's sign.
  while (first.first_a < static_cast<Word>(kThresholdA.size()) &&
         beyond(sub32(y, shr32(mul32(kThresholdA[static_cast<std::size_t>(first.first_a)], q), 3)))) {
    first.first_a = add16(first.first_a, 1);
  }
  while (first.first_b < static_cast<Word>(kThresholdB.size()) &&
         beyond(sub32(x, shr32(mul32(kThresholdB[static_cast<std::size_t>(first.first_b)], q), 5)))) {
    first.first_b = add16(first.first_b, 1);
  }
  return first;
}

Word quantize_gains(GainPredictorMemory& memory, const Word* code, const GainTerms& terms, int n,
                    Word taming, Word& pitch_gain, Word& code_gain) {
  const PredictedGain pred = predict_gain(memory, code, n);
  const Word pg = pred.mantissa;
  const Word pe = pred.exponent;
  const auto& g = terms.g;
  const auto& e = terms.e;

  // Determinant of the 2x2 system and its inverse r * 2^-er.
  const Long a = mul32(g[0], g[2]);
  const Word ea = add16(add16(e[0], e[2]), -1);
  const Long b = mul32(g[4], g[4]);
  const Word eb = add16(add16(e[4], e[4]), 1);
  Long det;
  Word e_det;
  if (sub16(ea, eb) > 0) {
    det = sub32(shr32(a, sub16(ea, eb)), b);
    e_det = eb;
  } else {
    det = sub32(a, shr32(b, sub16(eb, ea)));
    e_det = ea;
  }
  const TruncatedNorm d = normalise_truncated(det);
  e_det = sub16(add16(e_det, d.shift), 16);
  // The quotient is 2^29 / mantissa, hence the 29 in er. The minus sign belongs to the solution:
  // the numerators below are the negated ones.
  const Word r = neg16(div16(16384, d.mantissa));
  const Word er = sub16(29, e_det);

  // Unquantized gains.
  std::array<Word, 2> est;
  // The offsets fix the result scales: 24 gives the pitch gain in Q9, 17 the code gain in Q2.
  est[0] = estimate_gain(mul32(g[2], g[1]), add16(e[2], e[1]), mul32(g[3], g[4]),
                         add16(add16(e[3], e[4]), 1), r, er, 24);
  // In Q9, 481 is about 0.94, so the preselection also centres on a pitch gain below 1.
  if (taming == 1 && est[0] > 481) est[0] = 481;
  est[1] = estimate_gain(mul32(g[0], g[3]), add16(e[0], e[3]), mul32(g[1], g[4]),
                         add16(add16(e[1], e[4]), 1), r, er, 17);

  // Predicted gain in Q4.
  Word q;
  // The mantissa is at least 16384, so below exponent 4 the Q4 value would exceed a Word, and q
  // relies on shl32 saturating.
  if (pe >= 4) {
    q = shr16(pg, sub16(pe, 4));
  } else {
    q = hi16(shl32(deposit_lo(pg), sub16(20, pe)));
  }

  const GainCandidates first = preselect_gain_candidates(est, q);

  // Error terms aligned to the smallest exponent.
  const std::array<Word, 5> aligned = {
      add16(e[0], 13), add16(e[1], 14), add16(e[2], sub16(shl16(pe, 1), 21)),
      add16(e[3], sub16(pe, 3)), add16(e[4], sub16(pe, 4))};
  // The smallest exponent marks the coarsest scale. Aligning to it needs right shifts only: a term
  // at 5 with a minimum of 2 shifts by 3.
  Word e_min = aligned[0];
  for (std::size_t k = 1; k < aligned.size(); ++k) {
    if (aligned[k] < e_min) e_min = aligned[k];
  }
  kernels::GainErrorTerms t{};
  for (std::size_t k = 0; k < aligned.size(); ++k) {
    const DpfValue v = dpf_split(shr32(deposit_hi(g[k]), sub16(aligned[k], e_min)));
    t.hi[k] = v.hi;
    t.lo[k] = v.lo;
  }

  const kernels::GainChoice chosen = kernels::gain_search(t, gain_codebook_a.data(), gain_codebook_b.data(),
                                                          first.first_a, first.first_b, pg, taming);
  const Word chosen_a = chosen.a;
  const Word chosen_b = chosen.b;

  // The search result is a pair of codebook positions; only the returned index uses the mapped
  // numbers. Positions 2 and 5 give 4 * 16 + 14 = 78.
  apply_gain_pair(memory, chosen_a, chosen_b, pred, pitch_gain, code_gain);
  return add16(shl16(gain_index_map_a[static_cast<std::size_t>(chosen_a)], 4),
               gain_index_map_b[static_cast<std::size_t>(chosen_b)]);
}

void decode_gains(GainPredictorMemory& memory, Word index, const Word* code, int n,
                  Word& pitch_gain, Word& code_gain) {
  // The masks keep both lookups inside their tables for any index; bits above the lowest seven are
  // ignored.
  const int a = gain_index_unmap_a[static_cast<std::size_t>(shr16(index, 4) & 7)];
  const int b = gain_index_unmap_b[static_cast<std::size_t>(index & 15)];
  // The prediction must precede apply_gain_pair, which shifts the memory it reads.
  const PredictedGain pred = predict_gain(memory, code, n);
  apply_gain_pair(memory, a, b, pred, pitch_gain, code_gain);
}

// Q14 times Q0 and Q1 times Q13 are both Q14, so the two products add without alignment.
void combine_excitation(Word* exc, const Word* code, Word gp_q14, Word gc_q1, int n) {
  kernels::combine_excitation(exc, code, gp_q14, gc_q1, n);
}

Word pitch_sharpening_after(Word gp_q14) {
  return std::max<Word>(std::min<Word>(gp_q14, kSharpeningMaxQ14), kSharpeningMinQ14);
}

}  // namespace lark
