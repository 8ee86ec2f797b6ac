// Adaptive postfilter of the decoder, one 40-sample subframe at a time:
//   1. long-term (harmonic) postfilter: a 1/8-sample delay search near the decoded
//      pitch lag, mixing the residual with its delayed copy;
//   2. short-term (formant) postfilter A(z/gamma_num_q15) / A(z/gamma_den_q15);
//   3. first-order tilt compensation derived from the short-term impulse response;
//   4. adaptive gain control that keeps the output level near the input level.
// Everything is composed of the saturating operators; nothing allocates.
#pragma once

#include <array>

#include "excitation/pitch.h"
#include "fixed_point/basic_ops.h"
#include "frame_layout.h"

namespace lark {

// Past residual samples kept: the longest delay the search reaches (145) plus the
// 7 samples the 16-tap interpolation reads beyond it.
inline constexpr int kPostfilterHistory = 152;
// Integer pitch lags a first subframe decodes to, the range of `t0` (a lag of
// 19 1/3 decodes as 19).
inline constexpr Word kPostfilterMinLag = kPitchLagMin - 1;
inline constexpr Word kPostfilterMaxLag = kPitchLagMax;

// Everything the postfilter carries from subframe to subframe. Plain data:
// copying it forks the filter, `reset_postfilter` restores the fresh state.
struct PostfilterState {
  // Residual of the numerator filter: kPostfilterHistory past samples, then the
  // current subframe.
  std::array<Word, kPostfilterHistory + kSubframeLength> residual_buffer{};
  // A(z/gamma_num_q15) of the current subframe, Q12. Entries past the order are 0
  // (entry 31 always), so the first 32 entries can drive an impulse response.
  std::array<Word, 32> numerator_coeffs{};
  // The last 30 outputs of the short-term synthesis filter, newest last.
  std::array<Word, 30> synthesis_memory{};
  Word agc_gain = 16384;  // Q14, smoothed gain of the gain control
  // The powers gamma^1 .. gamma^count of the two bandwidth factors last used
  // (lpc_weight_powers), kept while the factors stay (gamma -1: none yet).
  struct WeightPowers {
    Word gamma = -1;
    int count = 0;
    std::array<Word, kBackwardOrder> powers{};
    bool operator==(const WeightPowers&) const = default;
  };
  WeightPowers numerator_powers;
  WeightPowers denominator_powers;

  bool operator==(const PostfilterState&) const = default;
};

// The per-frame factors that steer the postfilter (Q15), adapted by the decoder's
// frame loop with `adapt_postfilter_control`. The defaults are the start values.
struct PostfilterControl {
  Word gamma_den_q15 = 22938;  // bandwidth expansion of the denominator, 0.70
  Word gamma_num_q15 = 21300;  // ... of the numerator, 0.65
  Word gamma_ltp_q15 = 8192;   // weight of the long-term postfilter, 0.25
  Word impulse_len = 20;   // impulse-response samples of the tilt estimate (1..32)

  bool operator==(const PostfilterControl&) const = default;
};

void reset_postfilter(PostfilterState& state);
void reset_postfilter_control(PostfilterControl& control);

// Per-frame update from the frame's effective record size (118 for 11.8 kbit/s
// frames and erasures following one), its LP mode and the decoder's
// stationarity flag. 11.8 kbit/s frames ramp the factors (down in stationary
// backward-mode stretches, never below 0; up otherwise, never above the start
// values); every other size sets the 8.0 kbit/s values.
void adapt_postfilter_control(PostfilterControl& control, Word effective_size, LpMode lp_mode,
                              Word stationarity_flag);

// What the postfilter takes of one decoded subframe.
struct PostfilterInput {
  // Integer pitch lag of the frame's first subframe (19..143; values outside are
  // brought into that range).
  Word t0 = 0;
  // The 40 decoded samples, preceded in memory by at least `order` earlier ones.
  const Word* synth = nullptr;
  // order + 1 LP coefficients of the subframe, Q12, lp[0] = 4096.
  const Word* lp = nullptr;
  int order = kLpOrder;  // 10 or 30
  // Effective frame type; the long-term part runs for types above 1.
  Word frame_type = 0;
};

// Postfilters one subframe into out[0..39] (which must not overlap in.synth) and
// returns the voicing value: the integer delay of the long-term postfilter, or 0
// when it was off.
Word postfilter_subframe(PostfilterState& state, const PostfilterInput& in,
                         const PostfilterControl& control, Word* out);

// --- building blocks of the long-term postfilter ---------------------------------

// Outcome of the delay search. The delayed signal sits `delay - phase/8` samples
// back; `offset` tells which of the two short-filter windows won (the search's
// best integer delay is delay - 1 + offset). The gain is (num * 2^num_shift) /
// (den * 2^den_shift). A search that finds nothing gives the default values.
struct LongTermChoice {
  Word delay = 0;
  Word phase = 0;   // 0..7
  Word offset = 1;  // 0 or 1
  Word num = 0;
  Word num_shift = 0;
  Word den = 1;
  Word den_shift = 0;

  bool operator==(const LongTermChoice&) const = default;
};

// Searches the delay on a scaled residual s[-152..39] (|s| <= 4096) around t0
// (19..143): the best of the integer delays t0 - 1 .. t0 + 1, then refined by the
// 4-tap interpolation to 1/8 sample; switched off when the energies are too small
// or the normalised correlation squared is below 0.5. A chosen fractional delay's
// 40 interpolated samples go to fractional_window when it is given.
[[nodiscard]] LongTermChoice search_long_term_delay(const Word* s, Word t0, Word* fractional_window = nullptr);

// Weight of the current sample, 1 / (1 + gamma_ltp_q15 * min(gain, 1)) in Q15, for a
// long-term gain (num * 2^num_shift) / (den * 2^den_shift) with num >= 0, den >= 0.
[[nodiscard]] Word long_term_weight(Word num, Word num_shift, Word den, Word den_shift,
                                    Word gamma_ltp_q15);

}  // namespace lark
