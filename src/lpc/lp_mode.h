// Choice between the forward (transmitted order-10) and the backward (order-30,
// computed from past synthesis) LP filter at 11.8 kbit/s, and the blending of
// backward filters that both encoder and decoder repeat identically.
#pragma once

#include <array>

#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

inline constexpr int kBackwardSetWords = 2 * kBackwardFilterWords;  // 62

using BackwardFilter = std::array<Word, kBackwardFilterWords>;

// A filter 4096, 0, ..., 0: the identity, the start value of every filter memory.
[[nodiscard]] BackwardFilter identity_backward_filter();

// Frame statistics of the LP mode. Each program keeps its own pair; they start at
// zero with the instance and no reset touches them.
struct LpModeCounts {
  Word backward_frame_count = 0;
  Word forward_frame_count = 0;
};

// The encoder's mode-switching memories.
//
// backward_confidence is a plain integer score (no Q format), 0..32000, of how
// far the backward filter has earned trust. It takes effect through the margin by
// which the backward prediction gains must beat the forward one: 205 + 3/128 of
// the score, in the units of `log_energy` (2048 per decade of energy, so about
// 205 per dB). The margin is thus 1 dB plus about 1 dB per 8700 points: 2.5 dB
// at 13000, the least score that allows backward mode at all, and 4.7 dB at the
// ceiling 32000, the only score at which a steady spectrum keeps backward mode.
// Forward frames pull the score back to 10000; the steps of
// `adapt_backward_confidence` add or remove 400..6400 points by how many dB
// (1, 2, 3, 4, 4.7) one gain beats the other.
struct LpModeState {
  Word backward_confidence = 10000;   // score 0..32000, see above
  Word backward_blend_weight_q12 = kBackwardBlendStartQ12;  // weight of the previous frame's filter
  Word backward_run_count = 0;
  Word backward_run_credit = 0;
  Word backward_dominance_flag = 0;
  LpModeCounts counts;                // not reset
  LpMode previous_lp_mode = LpMode::kForward;
  BackwardFilter previous_frame_filter = identity_backward_filter();
};

// Resets every field but the frame counts.
void reset_lp_mode_state(LpModeState& s);

// About 2048 * log10 of the energy of x[0..n-1]; 1 for (near) silence.
[[nodiscard]] Word log_energy(const Word* x, int n);

// Counts one frame of the given mode; returns 1 when backward frames clearly dominate.
[[nodiscard]] Word update_lp_mode_statistics(LpMode mode, LpModeCounts& counts);

// Rewrites both halves of the 62-word backward set: subframe 2 moves from the
// previous frame's filter towards the new filter as the weight falls; subframe 1
// averages subframe 2 with the previous frame's filter.
void blend_backward_filters(Word* backward_set, const Word* previous_frame_filter,
                            Word& backward_blend_weight_q12);

// filter[0..30] := (1 - w) filter + w other, for a Q12 weight w in 0..4096.
void mix_backward_filter(Word* filter, const Word* other, Word weight_q12);

// The previous frame's filter becomes the order-10 filter a[0..10], padded with
// zeros to order 30 (the memory of the backward-filter blend after a forward or
// inactive frame).
void remember_forward_filter(BackwardFilter& previous_frame_filter, const Word* a);

// Bookkeeping of every frame that is not an active 11.8 kbit/s frame; returns
// the forward mode.
[[nodiscard]] LpMode keep_forward_lp_mode(LpModeState& s);

// Encoder decision for an active 11.8 kbit/s frame. speech[-30..79] readable;
// forward_set: 22-word quantized forward set; backward_set: the new backward filter
// in words 31..61 on entry, both blended halves on return.
[[nodiscard]] LpMode select_lp_mode(const Word* speech, const Word* forward_set, Word* backward_set,
                                  const Word* lsp, const Word* previous_lsp, LpModeState& s);

}  // namespace lark
