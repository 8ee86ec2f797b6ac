#include "lpc/lp_mode.h"

#include <cstdint>

#include "fixed_point/filters.h"

namespace lark {
namespace {

constexpr std::array<Word, 17> kLogEnergyTable = {2466, 2520, 2571, 2619, 2665, 2708,
                                                  2749, 2789, 2827, 2863, 2898, 2931,
                                                  2964, 2995, 3025, 3054, 3083};

// log_energy(speech) - log_energy(residual of speech through the two subframe
// filters a[0..m] and a[m+1..2m+1]), a plain 16-bit difference.
Word prediction_gain(const Word* speech, const Word* set, int m, bool same_filter_twice) {
  Word residual[kFrameLength];
  const Word* second = same_filter_twice ? set : set + m + 1;
  residual_filter(m, set, speech, residual, kSubframeLength);
  residual_filter(m, second, speech + kSubframeLength, residual + kSubframeLength, kSubframeLength);
  return static_cast<Word>(log_energy(speech, kFrameLength) - log_energy(residual, kFrameLength));
}

// Confidence adaptation after a decision; g and h are the backward and forward gains.
void adapt_backward_confidence(Word g, Word h, LpMode mode, LpMode previous_mode, LpModeState& s) {
  Word t = s.backward_confidence;
  if (mode == LpMode::kBackward) {
    s.backward_run_count = add16(s.backward_run_count, 1);
    s.backward_run_credit = add16(s.backward_run_credit, 250);
    if (s.backward_run_count == 20) {
      t = add16(t, 2500);
    } else if (s.backward_run_count > 20) {
      t = add16(t, 500);
    }
  } else if (previous_mode == LpMode::kBackward) {
    if (s.backward_run_count < 20) t = sub16(t, sub16(5000, s.backward_run_credit));
    s.backward_run_count = 0;
    s.backward_run_credit = 0;
  }
  // Plain integer steps: with t in 0..32000 none of them overflows a long.
  Long v = t;
  const Long gl = g;
  const Long hl = h;
  if (v < 13000 && gl > hl) {
    if (gl > hl + 819) v += 3200;
    else if (gl > hl + 614) v += 2400;
    else if (gl > hl + 410) v += 1600;
    else if (gl > hl + 205) v += 800;
    else v += 400;
  }
  if (gl < hl - 955) v -= 6400;
  else if (gl < hl - 819) v -= 3200;
  else if (gl < hl - 614) v -= 1600;
  else if (gl < hl - 410) v -= 800;
  else if (gl < hl - 205) v -= 400;
  if (v > 32000) v = 32000;
  if (v < 0) v = 0;
  s.backward_confidence = static_cast<Word>(v);
}

}  // namespace

BackwardFilter identity_backward_filter() {
  BackwardFilter f{};
  f[0] = 4096;
  return f;
}

void reset_lp_mode_state(LpModeState& s) {
  const LpModeCounts counts = s.counts;
  s = LpModeState{};
  s.counts = counts;
}

Word log_energy(const Word* x, int n) {
  Long e = 1;
  if constexpr (opcount::kEnabled) {
    for (int i = 0; i < n; ++i) e = mac32(e, x[i], x[i]);
  } else {
    // A chain of non-negative terms from 1 ends at the plain sum clamped to the
    // long range (mul32's saturating square already exceeds it with the 1); the
    // flag it might raise is cleared by the sub16 below before anything reads it.
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += std::int32_t{x[i]} * x[i];
    const std::int64_t total = 1 + 2 * sum;
    e = total > kLongMax ? kLongMax : static_cast<Long>(total);
  }
  e = shr32(e, 1);
  Word k = 0;
  while (e > 32) {
    e = shr32(e, 1);
    ++k;
  }
  Word c = 617;
  for (Word i = 1; i < k; ++i) c = add16(c, 617);
  const Word j = sub16(lo16(e), 16);
  if (j < 0) return 1;
  return add16(kLogEnergyTable[static_cast<std::size_t>(j)], c);
}

Word update_lp_mode_statistics(LpMode mode, LpModeCounts& counts) {
  if (mode != LpMode::kForward) {
    counts.backward_frame_count = static_cast<Word>(counts.backward_frame_count + 1);
  } else {
    counts.forward_frame_count = static_cast<Word>(counts.forward_frame_count + 1);
  }
  Word total = add16(counts.backward_frame_count, counts.forward_frame_count);
  if (total == 100) {
    total = 50;
    counts.backward_frame_count = shr16(counts.backward_frame_count, 1);
    counts.forward_frame_count = shr16(counts.forward_frame_count, 1);
  }
  return (total >= 10 && counts.backward_frame_count > shl16(counts.forward_frame_count, 2)) ? 1 : 0;
}

void mix_backward_filter(Word* filter, const Word* other, Word weight_q12) {
  const Word keep_q12 = sub16(4096, weight_q12);
  for (int i = 0; i < kBackwardFilterWords; ++i) {
    filter[i] = add16(lo16(shr32(mul32(filter[i], keep_q12), 13)), lo16(shr32(mul32(other[i], weight_q12), 13)));
  }
}

void remember_forward_filter(BackwardFilter& previous_frame_filter, const Word* a) {
  previous_frame_filter.fill(0);
  copy_vec(a, previous_frame_filter.data(), kLpFilterWords);
}

void blend_backward_filters(Word* set, const Word* prev, Word& weight) {
  Word b = sub16(weight, 410);
  if (b < 0) b = 0;
  mix_backward_filter(set + kBackwardFilterWords, prev, b);
  for (int i = 0; i < kBackwardFilterWords; ++i) {
    set[i] = add16(shr16(set[kBackwardFilterWords + i], 1), shr16(prev[i], 1));
  }
  weight = b;
}

LpMode keep_forward_lp_mode(LpModeState& s) {
  if (s.backward_confidence > 10000) {
    s.backward_confidence = sub16(s.backward_confidence, 2621);
    if (s.backward_confidence < 10000) s.backward_confidence = 10000;
  }
  s.backward_dominance_flag = 0;
  s.backward_blend_weight_q12 = kBackwardBlendStartQ12;
  return LpMode::kForward;
}

LpMode select_lp_mode(const Word* speech, const Word* forward_set, Word* backward_set,
                    const Word* lsp, const Word* previous_lsp, LpModeState& s) {
  const Word g_bwd = prediction_gain(speech, backward_set + kBackwardFilterWords, kBackwardOrder, true);
  blend_backward_filters(backward_set, s.previous_frame_filter.data(), s.backward_blend_weight_q12);
  const Word g_blend = prediction_gain(speech, backward_set, kBackwardOrder, false);
  const Word g_fwd = prediction_gain(speech, forward_set, kLpOrder, false);

  const Word margin = add16(lo16(shr32(mul32(shr16(s.backward_confidence, 7), 3), 1)), 205);
  const Long threshold = Long{g_fwd} - Long{margin};
  LpMode mode = (g_blend > threshold && g_bwd > threshold && g_bwd > 0 && g_blend > 0) ? LpMode::kBackward
                                                                                       : LpMode::kForward;
  if (s.backward_confidence < 13000) mode = LpMode::kForward;

  // Sum of the squared LSP changes since the previous frame (Q31, Q15 squared and
  // doubled by mac32): below 0.03 the spectrum is steady.
  Long lsp_change_q31 = 0;
  for (int i = 0; i < kLpOrder; ++i) {
    const Word delta = sub16(previous_lsp[i], lsp[i]);
    lsp_change_q31 = mac32(lsp_change_q31, delta, delta);
  }
  constexpr Long kSteadyLspChangeQ31 = 64424509;  // 0.03 * 2^31
  if (s.backward_confidence >= 32000 && lsp_change_q31 < kSteadyLspChangeQ31 && mode == LpMode::kForward &&
      s.previous_lp_mode == LpMode::kBackward && g_bwd > 0 && g_blend > 0) {
    mode = LpMode::kBackward;
  }

  if (log_energy(speech, kFrameLength) < 8192) {
    mode = LpMode::kForward;
    if (s.backward_confidence > 13000) s.backward_confidence = 13000;
  } else {
    s.backward_dominance_flag = update_lp_mode_statistics(mode, s.counts);
    adapt_backward_confidence(g_bwd, g_fwd, mode, s.previous_lp_mode, s);
  }
  if (mode == LpMode::kForward) s.backward_blend_weight_q12 = kBackwardBlendStartQ12;
  return mode;
}

}  // namespace lark
