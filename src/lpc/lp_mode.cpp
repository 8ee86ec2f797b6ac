#include "lpc/lp_mode.h"

#include <cstdint>

#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {
namespace {

constexpr std::array<Word, 17> kLogEnergyTable = {2466, 2520, 2571, 2619, 2665, 2708,
                                                  2749, 2789, 2827, 2863, 2898, 2931,
                                                  2964, 2995, 3025, 3054, 3083};

// speech_energy (the log_energy of speech[0..79]) - log_energy(residual of speech
// through the two subframe filters a[0..m] and a[m+1..2m+1]), a plain 16-bit
// difference. One filter for both subframes filters the frame in one pass.
Word prediction_gain(const Word* speech, Word speech_energy, const Word* set, int m, bool same_filter_twice) {
  Word residual[kFrameLength];
  if (same_filter_twice) {
    residual_filter(m, set, speech, residual, kFrameLength);
  } else {
    residual_filter(m, set, speech, residual, kSubframeLength);
    residual_filter(m, set + m + 1, speech + kSubframeLength, residual + kSubframeLength, kSubframeLength);
  }
  return static_cast<Word>(speech_energy - log_energy(residual, kFrameLength));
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
  // A chain of non-negative terms from 1: exact while 1 + twice their plain sum
  // fits the long range.
  Long e = 1 + 2 * kernels::energy(x, n) <= kLongMax ? kernels::dot_from_bounded(1, x, x, n)
                                                      : kernels::dot_from_chain(1, x, x, n);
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
  // A quiet frame is forward whatever the gains, and below 13000 confidence the
  // first decision is forward and the steady-spectrum rule (which needs 32000)
  // cannot apply, so only the adaptation reads gains: the backward and forward
  // ones. The gains no decision reads are not formed; the blend always is.
  const Word speech_energy = log_energy(speech, kFrameLength);
  const bool quiet = speech_energy < 8192;
  const bool confident = s.backward_confidence >= 13000;
  Word g_bwd = 0;
  Word g_fwd = 0;
  Word g_blend = 0;
  if (!quiet) {
    g_bwd = prediction_gain(speech, speech_energy, backward_set + kBackwardFilterWords, kBackwardOrder, true);
  }
  blend_backward_filters(backward_set, s.previous_frame_filter.data(), s.backward_blend_weight_q12);
  if (!quiet && confident) g_blend = prediction_gain(speech, speech_energy, backward_set, kBackwardOrder, false);
  if (!quiet) g_fwd = prediction_gain(speech, speech_energy, forward_set, kLpOrder, false);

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

  if (quiet) {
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
