/*
 * Rebuilds one frame of synthesis from received parameters or, for a bad frame, from DecoderState.
 * decode_frame settles the effective type, LP mode and hint in a FrameContext, runs the backward
 * analysis, and hands over to decode_speech or decode_comfort. Both write excitation behind its
 * history in st.excitation and filter it through synthesize_subframe, so speech and noise share
 * one excitation and one filter memory. finish_frame comes last: until then the previous_ fields
 * for type and LP mode still describe the frame before, which concealment, interpolation and
 * comfort noise rely on.
 */
#include "decoder/decode_frame.h"

#include <algorithm>

#include "excitation/fixed_codebook.h"
#include "excitation/fixed_codebook_11k.h"
#include "excitation/pitch.h"
#include "fixed_point/filters.h"
#include "lpc/lsp.h"

namespace lark {
namespace {


// Synthesizes one subframe of excitation through 1/A(z) into out. When the filter
// overflows, the whole excitation history is scaled down by 4 and the subframe
// synthesized again. The memory then takes the subframe's last 30 samples.
void synthesize_subframe(DecoderState& st, const Word* a, int m, const Word* exc, Word* out) {
  // The pointer is set so that the m words end at the end of the array, where the newest samples
  // are. Filters of order 10 and order 30 can therefore follow each other on the same memory.
  Word* memory = st.synthesis_memory.data() + kFilterMemory - m;
  // The flag is shared by the fixed-point arithmetic, so it is cleared first to make the test
  // below reflect this filter run alone.
  overflow_flag = 0;
  synthesis_filter(m, a, exc, out, kSubframeLength, memory, false);
  if (overflow_flag != 0) {
    // exc must point into st.excitation, as it does for both callers, or the second run would
    // filter unscaled input. Scaling the history too keeps later pitch prediction at the same
    // level as this subframe.
    for (Word& x : st.excitation) x = shr16(x, 2);
    synthesis_filter(m, a, exc, out, kSubframeLength, memory, false);
  }
  copy_vec(out + kSubframeLength - kFilterMemory, st.synthesis_memory.data(), kFilterMemory);
}

// The forward filter set of a speech frame from its LSP words (or, when erased,
// from the last good LSFs).
void decode_forward_filters(DecoderState& st, const Word* lsp_words, Word bad, Word* set,
                            DecodedFrame& out) {
  LpVector lsp{};
  const LspStabilityWarnings warnings = decode_lsp(lsp_words, lsp.data(), bad, st.lsp_memory,
                                                  st.previous_lsf.data(), st.previous_predictor);
  out.lsp_warning_low = out.lsp_warning_low || warnings.low;
  out.lsp_warning_high = out.lsp_warning_high || warnings.high;
  if (st.previous_lp_mode == LpMode::kForward) {
    interpolate_quantized_lp(st.previous_lsp.data(), lsp.data(), set);
  } else {
    lsp_to_lp(lsp.data(), set);
    // Backward frames do not update previous_lsp, so after one it is out of date and there is
    // nothing sensible to interpolate from. Both subframes then use the new filter.
    copy_vec(set, set + kLpFilterWords, kLpFilterWords);
  }
  st.previous_lsp = lsp;
  st.backward_blend_weight_q12 = kBackwardBlendStartQ12;
  // The second subframe's filter is the most recent one, and a backward frame that follows is
  // blended with it.
  remember_forward_filter(st.previous_frame_filter, set + kLpFilterWords);
}

struct FrameContext {
  Word bad = 0;  // 1 for a lost or damaged frame
  FrameType type = FrameType::kUntransmitted;  // effective type
  const RateMode* mode = nullptr;  // of a speech frame
  LpMode lp_mode = LpMode::kForward;
  Word voicing_hint = 0;
};

// Decodes the fixed-codebook words of one subframe (random words for a lost
// frame) into code; returns the long-backward flag of the gain decoder.
Word decode_code_vector(DecoderState& st, const SubframeParams& sf, const FrameContext& fc, Word* code) {
  // 8.0 kbit/s: positions, signs; 11.8 kbit/s: the five code words.
  const bool four_pulses = fc.mode->codebook == Codebook::kFourPulses;
  // A copy, so that the sign word and the random words can be put in without touching the received
  // parameters.
  std::array<Word, kMaxCodeWords> words = sf.code;
  if (four_pulses) words[1] = sf.sign;
  if (fc.bad != 0) draw_code_words(st.concealment, *fc.mode, words);
  const bool backward = !four_pulses && fc.lp_mode == LpMode::kBackward;
  if (four_pulses) {
    decode_fixed_codebook_8k(words[1], words[0], code);
  } else if (!backward) {
    decode_fixed_codebook_11k_forward(words.data(), code);
  } else {
    decode_fixed_codebook_11k_backward(words.data(), code);
  }
  // Called for good and lost subframes of either rate, since any subframe without the backward
  // codebook has to end the run.
  return count_backward_run(st.concealment, backward);
}

// True when subframe 1's lag index fails its parity check. At 11.8 kbit/s the
// parity travels exclusive-or'ed with bit 1 of the index.
bool parity_fails(const SpeechParams& params, bool mixed) {
  const Word index = params.subframes[0].lag_index;
  Word parity = params.parity;
  // The low bit of the sum is the exclusive-or: parity 1 plus index bit 1 gives 2, whose low bit
  // is 0.
  if (mixed) parity = add16(parity, static_cast<Word>(shr16(index, 1) & 1));
  return check_pitch_parity(index, parity) != 0;
}

void decode_speech(DecoderState& st, const SpeechParams& params, const FrameContext& fc,
                   Word* backward_set, Word* synthesis, Word* lp_filters, DecodedFrame& out) {
  // Every speech frame restarts the noise generator, so each stretch of comfort noise after speech
  // begins from the same seed.
  st.comfort_noise_seed = kComfortNoiseSeed;
  int m = kLpOrder;
  if (fc.lp_mode == LpMode::kForward) {
    decode_forward_filters(st, params.lsp_indices.data(), fc.bad, lp_filters, out);
  } else {
    // On entry only the second half of backward_set holds a filter, the new one. This call
    // receives the whole set with the previous frame's filter and the blend weight; afterwards the
    // second half is kept for the next frame.
    blend_backward_filters(backward_set, st.previous_frame_filter.data(), st.backward_blend_weight_q12);
    m = kBackwardOrder;
    copy_vec(backward_set + kBackwardFilterWords, st.previous_frame_filter.data(), kBackwardFilterWords);
    copy_vec(backward_set, lp_filters, kBackwardSetWords);
  }
  const Word* a = lp_filters;

  // Declared outside the loop because decoding the second subframe's lag is handed the first one's
  // values, even when those were concealed.
  Word t0 = 0;
  Word frac = 0;
  for (int s = 0; s < 2; ++s) {
    const int i = s * kSubframeLength;
    const SubframeParams& sf = params.subframes[static_cast<std::size_t>(s)];
    const Word lag_index = sf.lag_index;
    Word parity_result = 0;
    if (s == 0) parity_result = parity_fails(params, fc.mode->parity_mixed) ? 1 : 0;
    // The parity bit covers the first lag index only. If it fails in a good frame, just that lag
    // is concealed; the code vector and gains are still decoded, and the second subframe decodes
    // its own lag.
    if ((s == 0 && add16(fc.bad, parity_result) == 0) || (s == 1 && fc.bad == 0)) {
      decode_pitch_lag(lag_index, kPitchLagMin, kPitchLagMax, i, t0, frac);
      remember_pitch_lag(st.concealment, t0, frac);
    } else {
      if (fc.bad == 0) out.parity_error = true;
      conceal_pitch_lag(st.concealment, *fc.mode, t0, frac);
    }
    LARK_EXPECT_RANGE(t0, 19, 144);
    if (s == 0) out.pitch_lag = t0;

    Word* exc = st.excitation.data() + kAdaptiveCodebookHistory + i;
    predict_adaptive_excitation(exc, t0, frac, kSubframeLength);
    // Runs after the prediction, so a lag the tracker replaces matters only to later lost
    // subframes; t0 of this one stays as it is.
    track_remembered_lag(st.concealment, *fc.mode);

    std::array<Word, kSubframeLength> code{};
    const Word long_backward = decode_code_vector(st, sf, fc, code.data());
    // Uses the factor left by the previous subframe, shifted from Q14 to Q15. The code must be
    // sharpened before the gains are decoded, because decode_gains works on this vector.
    sharpen_with_pitch(code.data(), t0, shl16(st.pitch_sharpening_q14, 1));

    Word gp_q14 = 0;
    Word gc_q1 = 0;
    if (fc.bad == 0) {
      decode_gains(st.gain_memory, sf.gain_index, code.data(), kSubframeLength, gp_q14, gc_q1);
    } else {
      conceal_gains(st.concealment, *fc.mode, long_backward, st.gain_memory, gp_q14, gc_q1);
    }
    // Has to precede remember_gains, which may set gp_q14 to 0 in a lost subframe; the sharpening
    // should follow the gain before that muting.
    st.pitch_sharpening_q14 = pitch_sharpening_after(gp_q14);
    remember_gains(st.concealment, fc.bad != 0, fc.voicing_hint, gp_q14, gc_q1);
    combine_excitation(exc, code.data(), gp_q14, gc_q1, kSubframeLength);
    synthesize_subframe(st, a, m, exc, synthesis + kSynthesisHistory + i);
    // The two filters lie back to back, m + 1 words each: 11 for order 10, 31 for order 30.
    a += m + 1;
  }
}

// Comfort noise for SID and untransmitted frames (and frames lost after them).
void decode_comfort(DecoderState& st, FrameType type, const SidParams& sid, Word* synthesis,
                    Word* lp_filters, DecodedFrame& out) {
  Word* exc = st.excitation.data() + kAdaptiveCodebookHistory;
  // The energy of the last good frame lets the noise level be set when a SID is missing after
  // speech.
  const ComfortNoiseHistory history = {.previous_type = to_word(st.previous_frame_type),
                                       .energy_mantissa = st.concealment.good_energy_mantissa,
                                       .energy_shift = st.concealment.good_energy_shift};
  const LspStabilityWarnings warnings = decode_comfort_noise(
      st.comfort, st.sid_predictors, history, type, sid,
      {.excitation = exc,
       .previous_lsp = st.previous_lsp.data(),
       .filters = lp_filters,
       .seed = &st.comfort_noise_seed},
      st.lsp_memory);
  out.lsp_warning_low = warnings.low;
  out.lsp_warning_high = warnings.high;
  for (int s = 0; s < 2; ++s) {
    synthesize_subframe(st, lp_filters + s * kLpFilterWords, kLpOrder, exc + s * kSubframeLength,
                        synthesis + kSynthesisHistory + s * kSubframeLength);
  }
  out.pitch_lag = st.concealment.last_pitch_lag;
  // No pitch gain exists for noise, so the next speech frame starts with the minimum sharpening
  // and a fresh backward blend.
  st.pitch_sharpening_q14 = kSharpeningMinQ14;
  st.backward_blend_weight_q12 = kBackwardBlendStartQ12;
  enter_comfort_noise(st.concealment);
  remember_forward_filter(st.previous_frame_filter, lp_filters + kLpFilterWords);
}

void finish_frame(DecoderState& st, const FrameContext& fc, const Word* synthesis,
                  Word& stationarity_flag) {
  st.previous_frame_type = fc.type;
  // Quieter frames leave both the mode counts and the caller's stationarity_flag as they were.
  if (log_energy(synthesis + kSynthesisHistory, kFrameLength) >= 8192) {
    stationarity_flag = update_lp_mode_statistics(fc.lp_mode, st.counts);
  }
  end_frame(st.concealment, fc.bad != 0, fc.lp_mode, stationarity_flag, fc.voicing_hint,
            st.excitation.data() + kAdaptiveCodebookHistory);
  // Drops the oldest 80 samples, so it must follow end_frame, which reads this frame's excitation
  // at its old place. The ranges overlap, but copying forwards to a lower address is valid.
  std::copy(st.excitation.begin() + kFrameLength, st.excitation.end(), st.excitation.begin());
  st.previous_lp_mode = fc.lp_mode;
}

}  // namespace

// Copies out the members that survive a reset, replaces the whole state by a default one and puts
// them back. A new member is therefore cleared unless it is added to the copies here.
void reset_decoder(DecoderState& st) {
  const LpModeCounts counts = st.counts;
  const PitchLagTracker tracker = st.concealment.lag_tracker;
  const auto previous_lsp = st.previous_lsp;
  const BackwardLpState backward = st.backward;
  const ComfortNoiseState comfort = st.comfort;
  st = DecoderState{};
  st.comfort = comfort;
  // Memories that only the start of a stream sets.
  st.counts = counts;
  st.concealment.lag_tracker.stable_lag = tracker.stable_lag;
  st.concealment.lag_tracker.stable_fraction = tracker.stable_fraction;
  st.previous_lsp = previous_lsp;
  st.backward = backward;
  // Must follow the assignment above, or the restored copy would undo it.
  reset_backward_filters(st.backward);
  init_sid_predictors(st.sid_predictors);
  reset_lsp_decoder(st.lsp_memory, st.previous_lsf.data(), st.previous_predictor);
}


Status decode_frame(DecoderState& st, const ReceivedFrame& frame, Word* synthesis, Word* lp_filters,
                    Word& stationarity_flag, DecodedFrame& out) {
  const FrameParams& params = frame.params;
  out = DecodedFrame{};
  FrameContext fc;
  fc.bad = frame.bad ? 1 : 0;
  fc.type = params.type;
  // In a fresh state the previous type is kSpeech8k, so a stream that begins with a loss is
  // concealed as 8.0 kbit/s speech.
  if (fc.bad == 1) fc.type = concealed_frame_type(st.previous_frame_type);
  out.frame_type = fc.type;
  fc.mode = rate_mode_of(fc.type);
  if (fc.mode != nullptr && fc.mode->backward_lp) {
    // A bad frame keeps the LP mode of the frame before.
    fc.lp_mode = fc.bad == 0 ? params.speech.lp_mode : st.previous_lp_mode;
  }
  fc.voicing_hint = voicing_hint_for(st.concealment, fc.mode, frame.voicing_hint);
  start_frame(st.concealment, fc.bad != 0);

  std::array<Word, kBackwardSetWords> backward_set{};
  Word* new_backward = backward_set.data() + kBackwardFilterWords;
  // Reads the synthesis of earlier frames, so it must run before the shift below discards the
  // oldest 80 samples. It also runs for forward-mode and lost frames of this rate, and
  // blend_after_loss may save its result.
  if (fc.mode != nullptr && fc.mode->backward_lp) analyze_backward_lp(synthesis, st.backward, new_backward);
  std::copy(synthesis + kFrameLength, synthesis + kSynthesisBufferLength, synthesis);
  blend_after_loss(st.concealment, fc.bad != 0, fc.lp_mode, st.previous_frame_type, new_backward);

  if (fc.mode == nullptr) {
    decode_comfort(st, fc.type, params.sid, synthesis, lp_filters, out);
  } else {
    decode_speech(st, params.speech, fc, backward_set.data(), synthesis, lp_filters, out);
  }
  out.lp_mode = fc.lp_mode;
  out.lp_order = fc.lp_mode == LpMode::kBackward ? kBackwardOrder : kLpOrder;
  finish_frame(st, fc, synthesis, stationarity_flag);
  return Status::kOk;
}

}  // namespace lark
