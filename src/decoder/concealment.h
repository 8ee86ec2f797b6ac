// Erasure concealment of the decoder: what a lost or damaged frame is decoded
// as, and the memory it is rebuilt from. A bad frame repeats the effective frame
// type and LP mode of the frame before, repeats (or walks) the last good pitch
// lag, draws random code words, attenuates the past gains and, at 11.8 kbit/s,
// blends the backward filter back in after the loss. Good frames feed the
// memory: their lags, gains and excitation energy.
#pragma once

#include <array>

#include "bitstream/rate_mode.h"
#include "excitation/gain.h"
#include "fixed_point/basic_ops.h"
#include "frame_layout.h"
#include "lpc/lp_mode.h"

namespace lark {

// The pitch-lag tracker: it remembers a stable lag so that a lost frame repeats
// the pitch rather than a momentary multiple of it.
struct PitchLagTracker {
  Word previous_lag = 30;
  Word stable_count = 0;
  Word stable_lag = 0;   // start value only
  Word stable_fraction = 0;
};

// Follows the lags of successive subframes; on a jump by a multiple or submultiple
// of a stable lag it restores the stable lag and fraction in lag/frac.
void track_pitch_lag(PitchLagTracker& tracker, Word& lag, Word& frac);

// Everything concealment keeps between frames; a default-constructed state is the
// state of a new stream.
struct ConcealmentState {
  Word previous_bad_frame = 0;  // 1 when the last frame was bad
  Word saved_voicing_hint = 0;  // the voicing hint the last frame was decoded with
  // The lag (and fraction) a lost subframe repeats.
  Word last_pitch_lag = 60;
  Word last_fraction = 0;
  PitchLagTracker lag_tracker{};
  // The gains of the last subframe, which a lost subframe attenuates.
  Word past_pitch_gain_q14 = 0;
  Word past_code_gain_q1 = 0;
  Word attenuation_q15 = 32767;  // 11.8 kbit/s: the fading of a run of losses
  Word erasure_count = 0;        // lost subframes since the last good frame
  Word backward_run_count = 0;   // backward-mode subframes in a row, up to 30
  Word seed = 21845;             // of the random code words
  // 11.8 kbit/s: the backward filter at the start of a loss, blended into the
  // new backward filters after it with a falling Q12 weight.
  BackwardFilter saved_filter = identity_backward_filter();
  Word filter_blend_weight_q12 = 0;
  // Excitation energy of the last good frame (mantissa, shift), for a SID that
  // is missing after speech.
  Word good_energy_mantissa = 0;
  Word good_energy_shift = 1;
};

// The frame type a bad frame is decoded as: the effective type of the frame
// before, except that a lost SID continues its silence untransmitted.
[[nodiscard]] FrameType concealed_frame_type(FrameType previous);

// The start of every frame: a good frame ends a run of losses.
void start_frame(ConcealmentState& c, bool bad);

// The voicing hint a frame of this rate is decoded with: an 11.8 kbit/s frame
// after a bad one keeps the hint of the first bad frame of the run.
[[nodiscard]] Word voicing_hint_for(const ConcealmentState& c, const RateMode* mode, Word hint);

// The new backward filter new_filter[0..30] of a backward-mode frame after a
// loss is blended with the filter saved at the loss; the first bad frame after a
// good 11.8 kbit/s frame saves it.
void blend_after_loss(ConcealmentState& c, bool bad, LpMode lp_mode, FrameType previous_type,
                      Word* new_filter);

// The lag a lost subframe (or one whose lag failed its parity check) uses.
void conceal_pitch_lag(ConcealmentState& c, const RateMode& mode, Word& t0, Word& frac);

// The lag of a good subframe, for the subframes that follow.
void remember_pitch_lag(ConcealmentState& c, Word t0, Word frac);

// Feeds the subframe's lag to the tracker (at 11.8 kbit/s the tracker may
// replace the remembered lag by a stable one).
void track_remembered_lag(ConcealmentState& c, const RateMode& mode);

// Random code words of a lost subframe: code_words[0 .. mode.code_words).
void draw_code_words(ConcealmentState& c, const RateMode& mode, std::array<Word, kMaxCodeWords>& words);

// Counts a subframe's fixed codebook (backward or not); 1 once 30 backward
// subframes came in a row, the long-backward flag of the gain concealment.
[[nodiscard]] Word count_backward_run(ConcealmentState& c, bool backward_codebook);

// The gains of a lost subframe from the past gains, and the predictor memory
// aged as the loss requires. 8.0 kbit/s: both gains decay by fixed factors;
// 11.8 kbit/s: the first two lost subframes hold a fixed pitch gain (higher in a
// long backward run) and the code gain, later ones fade through attenuation_q15.
void conceal_gains(ConcealmentState& c, const RateMode& mode, Word long_backward,
                   GainPredictorMemory& memory, Word& gp_q14, Word& gc_q1);

// The gains of the subframe just decoded (or concealed), for the next loss. A
// lost subframe then keeps only the part its voicing hint asks for: the
// periodic part when voiced, the noise-like part otherwise.
void remember_gains(ConcealmentState& c, bool bad, Word voicing_hint, Word& gp_q14, Word& gc_q1);

// A comfort-noise frame interrupts the backward run and the lag tracker's
// stable run.
void enter_comfort_noise(ConcealmentState& c);

// The end of every frame: the excitation energy of a good frame
// (excitation[0..79]), the frame's badness and voicing hint, and the filter
// blend weight (reset by a loss, falling through backward-mode frames after it,
// faster when the spectrum is not stationary).
void end_frame(ConcealmentState& c, bool bad, LpMode lp_mode, Word stationarity_flag,
               Word voicing_hint, const Word* excitation);

}  // namespace lark
