/*
 * Encodes one frame: it analyses the speech, decides activity and LP mode, then codes either two
 * speech subframes or comfort noise. FrameAnalysis carries the filters, decisions and weighting
 * choice between the steps, while EncoderState carries signal histories and filter memories from
 * frame to frame. The order matters, because several steps read last frame's values before a later
 * step replaces them. Both coding paths run the local synthesis and leave the error and target
 * memories ready for the next subframe, and the buffers are shifted at the end.
 */
#include "encoder/encode_frame.h"

#include <algorithm>

#include "dtx/comfort_noise.h"
#include "excitation/fixed_codebook.h"
#include "excitation/fixed_codebook_11k.h"
#include "excitation/pitch.h"
#include "fixed_point/fault_scope.h"
#include "fixed_point/filters.h"
#include "fixed_point/kernels_pitch.h"
#include "lpc/lsp.h"

namespace lark {
namespace {

constexpr int kForwardSetWords = 2 * kLpFilterWords;
// Two lags more than the order-10 recursion needs, because the activity detector's low-band energy
// reads lags up to 12.
constexpr int kAutocorrelationLags = 12;
// About 0.95 in Q14, the ceiling on the pitch gain while taming is active.
constexpr Word kTamingGainLimit = 15564;

// Per-frame results of the analysis that the subframe loop reads.
struct FrameAnalysis {
  // Two filters back to back, subframe 1 first. The LP analysis writes the second one directly and
  // the first is derived from the LSPs.
  std::array<Word, kForwardSetWords> unquantized_set{};
  std::array<Word, kForwardSetWords> quantized_set{};
  // Stays zero unless the frame is active and the rate uses backward LP.
  std::array<Word, kBackwardSetWords> backward_set{};
  LpVector rc{};
  LpVector lsp{};
  LpVector quantized_lsp{};
  std::array<Word, 2> lsp_indices{};
  // Held here until the LP mode is known, since just the forward speech frames enter it into the
  // predictor memory.
  LpVector lsp_residual{};
  Word vad = 1;  // 1 for an active frame
  LpMode frame_lp_mode = LpMode::kForward;
  // Points into one of the sets of this same object, so a copied FrameAnalysis would still refer
  // to the original. The order beside it also gives the stride between the two subframe filters,
  // order + 1 words.
  const Word* weighting_set = nullptr;
  int weighting_order = kLpOrder;
  const Word* synthesis_set = nullptr;
  int synthesis_order = kLpOrder;
  // The weighting filter's numerator and denominator per subframe (weight_speech
  // forms them, the subframes' target and impulse response use them again).
  std::array<std::array<Word, kBackwardFilterWords>, 2> weighting_numerator{};
  std::array<std::array<Word, kBackwardFilterWords>, 2> weighting_denominator{};
};

// Voice activity of the frame, which the tonal and stationarity override may
// raise to active.
void detect_activity(EncoderState& st, FrameAnalysis& fa, Word frame_index, const RateMode& mode, const Word* r_hi,
                     const Word* r_lo, Word energy_exponent) {
  LpVector lsf{};
  lsp_to_normalised_lsf(fa.lsp.data(), lsf.data(), kLpOrder);
  ActivityInputs in;
  in.rc = fa.rc.data();
  in.lsf = lsf.data();
  in.r_hi = r_hi;
  in.r_lo = r_lo;
  in.energy_exponent = energy_exponent;
  in.speech = st.speech.data();
  in.frame_index = frame_index;
  // These are final decisions, stored after the override, so a frame raised to active there counts
  // as active in the hangover rules of the next ones.
  in.previous_vad = st.dtx.previous_vad;
  in.previous_previous_vad = st.dtx.previous_previous_vad;
  in.lag_history = st.lag_history.data();
  in.pitch_gain_history = st.pitch_gain_history.data();
  in.previous_lp_mode = st.lp_mode.previous_lp_mode;
  const ActivityDecision decision = detect_voice_activity(st.dtx.vad, in);
  fa.vad = decision.vad;
  // Works on fa.vad in place and can only raise it. It has to follow the detector, whose decision
  // and frame energy it takes as input.
  detect_tonal_stationarity(st.dtx.tonal, mode.tonal_override, in, decision.frame_energy, fa.vad);
}

// Frame analysis: the forward LP filter (subframe 2 of the unquantized set), its
// LSPs, the voice activity, the backward filter of an active 11.8 kbit/s frame,
// the interpolated subframe-1 filter and the LSFs for the weighting adaptation.
void analyse_frame(EncoderState& st, FrameAnalysis& fa, Word frame_index, const RateMode& mode,
                        Word* lsf_sf0, Word* lsf_sf1) {
  std::array<Word, kAutocorrelationLags + 1> r_hi{};
  std::array<Word, kAutocorrelationLags + 1> r_lo{};
  Word energy_exponent = 0;
  autocorrelate_windowed(st.speech.data(), kAutocorrelationLags, r_hi.data(), r_lo.data(),
                         energy_exponent);
  // The comfort-noise statistics take the autocorrelation as it is before the lag window, which
  // works in place, so the high words are copied first.
  AcfRow unwindowed{};
  std::copy_n(r_hi.begin(), kDtxAcfLength, unwindowed.begin());
  apply_lag_window(kAutocorrelationLags, r_hi.data(), r_lo.data());
  // rc[2..9] must be defined even when the recursion gives up early.
  fa.rc.fill(0);
  Word error_energy = 0;
  // The recursion's filter belongs to subframe 2 and goes straight into the second half of the
  // set.
  Word* frame_filter = fa.unquantized_set.data() + kLpFilterWords;
  static_cast<void>(levinson_durbin(kLpOrder, r_hi.data(), r_lo.data(), frame_filter,
                                    fa.rc.data(), st.forward_fallback, error_energy));
  // previous_lsp still holds last frame's LSPs here and must do so until the mode selection has
  // read it too.
  lp_to_lsp(frame_filter, fa.lsp.data(), st.previous_lsp.data());

  // Without DTX this block is skipped and fa.vad keeps its initial 1, so the frame is coded as
  // speech.
  if (st.dtx.enabled) {
    detect_activity(st, fa, frame_index, mode, r_hi.data(), r_lo.data(), energy_exponent);
    // Comes after the override so that the noise statistics get the final decision.
    update_dtx_state(st.dtx.sid, unwindowed.data(), energy_exponent, fa.vad);
  }

  // The backward filter comes from the synthesis of the frames before this one.
  if (fa.vad == 1 && mode.backward_lp) {
    // Needs the final activity decision, and needs the synthesis buffer before the shift below
    // moves its samples.
    analyze_backward_lp(st.synthesis.data(), st.backward, fa.backward_set.data() + kBackwardFilterWords);
  }

  // Shift the synthesis history: the last 65 samples become the past.
  std::copy(st.synthesis.begin() + kFrameLength, st.synthesis.end(), st.synthesis.begin());

  // Interpolation with the previous LSPs is used just after a forward frame. After a backward
  // frame both subframes take this frame's LSPs, and both LSF rows are made equal to match.
  if (st.lp_mode.previous_lp_mode == LpMode::kForward) {
    interpolate_unquantized_lp(st.previous_lsp.data(), fa.lsp.data(), lsf_sf0, lsf_sf1,
                               fa.unquantized_set.data());
  } else {
    lsp_to_lp(fa.lsp.data(), fa.unquantized_set.data());
    lsp_to_normalised_lsf(fa.lsp.data(), lsf_sf1, 10);
    copy_vec(lsf_sf1, lsf_sf0, 10);
  }
}

// Quantizes before the LP mode is chosen, because the selection compares the quantized forward
// filters with the backward ones. The residual stays in fa.lsp_residual, and code_speech_frame
// commits it if the forward mode wins.
void quantize_forward_lp(EncoderState& st, FrameAnalysis& fa, EncodeNotes& notes) {
  const LspStabilityWarnings warnings =
      quantize_lsp(fa.lsp.data(), fa.quantized_lsp.data(), fa.lsp_indices.data(), st.lsp_memory,
                   fa.lsp_residual.data());
  notes.lsp_warning_low = warnings.low;
  notes.lsp_warning_high = warnings.high;
  // Backward frames do not refresh previous_quantized_lsp, so after one it is older than a frame.
  // The new filter is then copied to both subframes instead of being interpolated.
  if (st.lp_mode.previous_lp_mode == LpMode::kForward) {
    interpolate_quantized_lp(st.previous_quantized_lsp.data(), fa.quantized_lsp.data(),
                             fa.quantized_set.data());
  } else {
    lsp_to_lp(fa.quantized_lsp.data(), fa.quantized_set.data() + kLpFilterWords);
    copy_vec(fa.quantized_set.data() + kLpFilterWords, fa.quantized_set.data(),
             kLpFilterWords);
  }
}

// The weighting filter set and its factors. In backward mode the order-30 filter
// weights only when backward frames dominate; otherwise the unquantized forward
// filter does, or the quantized one when backward frames dominate.
void choose_weighting(EncoderState& st, FrameAnalysis& fa, Word* lsf_sf0, Word* lsf_sf1) {
  // The flag is read after the mode selection has updated the LP mode state, so this must not move
  // ahead of it.
  const bool dominant = st.lp_mode.backward_dominance_flag != 0;
  if (fa.frame_lp_mode == LpMode::kForward) {
    fa.weighting_set = dominant ? fa.quantized_set.data() : fa.unquantized_set.data();
    fa.weighting_order = kLpOrder;
    adapt_weighting_factors(st.weighting, st.gamma1.data(), st.gamma2.data(), lsf_sf0, lsf_sf1,
                            fa.rc.data());
  } else {
    // Set and order have to change together: a backward set read with the forward order would put
    // subframe 2 at the wrong offset.
    fa.weighting_set = dominant ? fa.backward_set.data() : fa.unquantized_set.data();
    fa.weighting_order = dominant ? kBackwardOrder : kLpOrder;
    set_backward_weighting_factors(st.gamma1.data(), st.gamma2.data(),
                                   st.lp_mode.backward_dominance_flag);
  }
}

// Weighted speech of the frame's two subframes, into weighted_speech[143..222],
// and the weighting filters that give it.
void weight_speech(EncoderState& st, FrameAnalysis& fa) {
  // Filters the speech by numerator and then, in place, by denominator. It also runs for inactive
  // frames, which keeps the weighted history continuous for the next open-loop pitch search.
  const int m = fa.weighting_order;
  for (int s = 0; s < 2; ++s) {
    const Word* a = fa.weighting_set + s * (m + 1);
    auto& ap1 = fa.weighting_numerator[static_cast<std::size_t>(s)];
    auto& ap2 = fa.weighting_denominator[static_cast<std::size_t>(s)];
    weight_lpc(a, st.gamma1[static_cast<std::size_t>(s)], m, ap1.data());
    weight_lpc(a, st.gamma2[static_cast<std::size_t>(s)], m, ap2.data());
    Word* wsp = st.weighted_speech.data() + kWeightedHistory + s * kSubframeLength;
    residual_filter(m, ap1.data(), st.speech.data() + kSpeechFrameOffset + s * kSubframeLength, wsp,
                    kSubframeLength);
    // The memory block keeps its newest sample last, so an order-m filter starts m words before
    // its end. This lets the order change between frames without converting the memory.
    synthesis_filter(m, ap2.data(), wsp, wsp, kSubframeLength,
                     st.weighting_memory.data() + kFilterMemory - m, false);
    // Saves the full kFilterMemory samples whatever the current order, because the next frame may
    // use the longer filter.
    copy_vec(wsp + kSubframeLength - kFilterMemory, st.weighting_memory.data(), kFilterMemory);
  }
}

// Shifts the lag history and enters the open-loop lag, halved or divided by three
// when it looks like a multiple of the recent mean.
void update_lag_history(EncoderState& st, Word t_op) {
  // This history feeds the activity detectors; the closed-loop search works from the uncorrected
  // lag. The correction keeps pitch doubling from looking like an unsteady pitch.
  auto& h = st.lag_history;
  std::copy(h.begin() + 1, h.end(), h.begin());
  // After the shift h[0..3] are the four previous entries, and 8192 is a quarter in Q15. With 40,
  // 40, 41, 39 the mean is 40, so a lag of 81 is stored as 40 (within 3 of 80) and 122 as 40
  // (within 5 of 120).
  const Word mean = mul16_round(add16(add16(add16(h[0], h[1]), h[2]), h[3]), 8192);
  if (sub16(abs16(sub16(t_op, shl16(mean, 1))), 4) < 0) {
    h[4] = shr16(t_op, 1);
  } else if (sub16(abs16(sub16(t_op, add16(shl16(mean, 1), mean))), 6) < 0) {
    h[4] = mul16(t_op, 10923);
  } else {
    h[4] = t_op;
  }
}

// g*v[n] in the Q0 of v, for a Q14 gain g.
Word scale_by_pitch_gain(Word v, Word g) { return hi16(shl32(mul32(v, g), 1)); }

// Builds a window of seven lags around the open-loop lag, for example 57 to 63 for 60. At either
// limit the window slides instead of shrinking, so its width stays at seven.
PitchRange open_loop_range(Word t_op) {
  PitchRange r;
  r.t0_min = sub16(t_op, 3);
  if (r.t0_min < kPitchLagMin) r.t0_min = kPitchLagMin;
  r.t0_max = add16(r.t0_min, 6);
  if (r.t0_max > kPitchLagMax) {
    r.t0_max = kPitchLagMax;
    r.t0_min = static_cast<Word>(kPitchLagMax - 6);
  }
  return r;
}

// Codes one subframe: pitch, fixed codebook, gains, excitation and the local
// synthesis with its error memories, into the subframe's parameters (and, for
// subframe 1, the lag's parity).
void code_subframe(EncoderState& st, const FrameAnalysis& fa, int s, const Word* aq, int mq,
                   PitchRange& range, const RateMode& mode, SpeechParams& params) {
  // Runs once per subframe and in order: the second call continues from the excitation, filter
  // memories, sharpening and range object that the first one leaves behind.
  SubframeParams& coded = params.subframes[static_cast<std::size_t>(s)];
  const int i = s * kSubframeLength;
  const int mw = fa.weighting_order;
  const auto& ap1 = fa.weighting_numerator[static_cast<std::size_t>(s)];
  const auto& ap2 = fa.weighting_denominator[static_cast<std::size_t>(s)];

  // Impulse response of the weighted synthesis filter.
  Word* zero_memory = st.impulse_input.data() + kBackwardFilterWords;
  // The numerator coefficients followed by zeros are its impulse response, so filtering them gives
  // the whole response without an impulse. The words behind them must already be zero;
  // code_speech_frame clears those a longer numerator may have left.
  copy_vec(ap1.data(), st.impulse_input.data(), mw + 1);
  std::array<Word, kSubframeLength> h{};
  // Passes the numerator through the quantized synthesis filter and then the weighting
  // denominator, both from zero memory, as an impulse response requires.
  synthesis_filter(mq, aq, st.impulse_input.data(), h.data(), kSubframeLength, zero_memory, false);
  synthesis_filter(mw, ap2.data(), h.data(), h.data(), kSubframeLength, zero_memory, false);

  // LP residual (temporarily in the excitation slot) and the target.
  Word* exc = st.excitation.data() + kAdaptiveCodebookHistory + i;
  const Word* speech = st.speech.data() + kSpeechFrameOffset + i;
  // A lag shorter than the subframe reaches into the current excitation slot, which is why the
  // residual stands there during the pitch search.
  residual_filter(mq, aq, speech, exc, kSubframeLength);
  std::array<Word, kSubframeLength> residual{};
  // The adaptive excitation soon overwrites the slot, while the 11.8 kbit/s search still needs the
  // residual.
  copy_vec(exc, residual.data(), kSubframeLength);
  Word* error_block = st.error.data() + kFilterMemory;
  // Starting from the remembered speech-minus-synthesis error, rather than from zero, puts the
  // ringing of earlier subframes into the target.
  synthesis_filter(mq, aq, exc, error_block, kSubframeLength,
                   st.error.data() + kFilterMemory - mq, false);
  std::array<Word, kSubframeLength> x{};
  // The numerator reads samples in front of error_block, which are the stored error memory, so
  // that memory must stay directly before the block.
  residual_filter(mw, ap1.data(), error_block, x.data(), kSubframeLength);
  synthesis_filter(mw, ap2.data(), x.data(), x.data(), kSubframeLength,
                   st.target_memory.data() + kFilterMemory - mw, false);

  // Adaptive codebook.
  Word frac = 0;
  // On entry exc still holds the residual; x is the weighted target and h the response that
  // candidates are filtered with.
  const Word t0 = search_closed_loop_pitch(exc, x.data(), h.data(), kSubframeLength, range, i, frac);
  const Word lag_index =
      encode_pitch_lag(t0, frac, range.t0_min, range.t0_max, kPitchLagMin, kPitchLagMax, i);
  coded.lag_index = lag_index;
  // The parity covers the lag of the first subframe alone.
  if (s == 0) {
    Word parity = pitch_parity(lag_index);
    // Folds bit 1 of the index in once more: for index 6 (binary 110) that bit is 1 and the parity
    // flips, for index 4 (100) it stays.
    if (mode.parity_mixed) parity = static_cast<Word>(parity ^ (shr16(lag_index, 1) & 1));
    params.parity = parity;
  }
  // Replaces the residual in the slot with the past excitation at the chosen lag and fraction.
  predict_adaptive_excitation(exc, t0, frac, kSubframeLength);
  std::array<Word, kSubframeLength> y1{};
  // Has to precede the sharpening of h further down, since y1 is the adaptive part filtered by the
  // plain response.
  convolve_block(exc, h.data(), y1.data(), kSubframeLength);
  std::array<Word, 4> coeff{};
  Word gp_q14 = compute_pitch_gain(x.data(), y1.data(), coeff.data(), kSubframeLength);
  // Tests the error memory as the previous subframe left it; the memory is updated after the gains
  // are final.
  const Word taming = test_excitation_error(st.excitation_error_memory, t0, frac);
  // Limits the gain used for the fixed-codebook target, for example 18000 to 15564. The flag is
  // also handed to the gain quantizer, which settles the final value.
  if (taming == 1 && gp_q14 > kTamingGainLimit) gp_q14 = kTamingGainLimit;
  std::array<Word, kSubframeLength> x2{};
  // Removes the adaptive contribution, still with the unquantized gain, so that the fixed codebook
  // models what is left.
  kernels::subtract_scaled(x.data(), y1.data(), gp_q14, x2.data(), kSubframeLength);

  // Fixed codebook.
  std::array<Word, kSubframeLength> code{};
  std::array<Word, kSubframeLength> y2{};
  // The four-pulse search receives lag and sharpening as arguments, whereas for the other codebook
  // the sharpening is applied around the search.
  if (mode.codebook == Codebook::kFourPulses) {
    coded.code[0] = search_fixed_codebook_8k(x2.data(), h.data(), t0, st.pitch_sharpening_q14, i,
                                             st.search_budget_carry, code.data(), y2.data(),
                                             coded.sign);
  } else {
    // Q14 to Q15, so 8192 (0.5) becomes 16384.
    const Word sharpening_q15 = shl16(st.pitch_sharpening_q14, 1);
    sharpen_with_pitch(h.data(), t0, sharpening_q15);
    // Takes the adaptive part out of the LP residual too, so both signals given to the search
    // describe the same remainder.
    kernels::subtract_scaled(residual.data(), exc, gp_q14, residual.data(), kSubframeLength);
    Word* words = coded.code.data();
    if (fa.frame_lp_mode == LpMode::kForward) {
      search_fixed_codebook_11k_forward(x2.data(), residual.data(), h.data(), code.data(), y2.data(), words);
    } else {
      search_fixed_codebook_11k_backward(x2.data(), residual.data(), h.data(), code.data(), y2.data(), words);
    }
    // The search saw a sharpened response and returned plain pulses, so the code vector gets the
    // same sharpening before it enters the excitation.
    sharpen_with_pitch(code.data(), t0, sharpening_q15);
  }

  // Gains.
  GainTerms terms;
  // Reuses the products from the pitch gain computation; the correlations with y2 can be added
  // only now that the fixed codebook has been searched.
  set_pitch_gain_terms(coeff.data(), terms);
  correlate_gain_terms(x.data(), y1.data(), y2.data(), terms);
  Word gc_q1 = 0;
  // From here on gp_q14 and gc_q1 are the quantized gains, and the histories, excitation and
  // memories below must use these.
  coded.gain_index = quantize_gains(st.gain_memory, code.data(), terms, kSubframeLength, taming, gp_q14, gc_q1);

  auto& gh = st.pitch_gain_history;
  std::copy(gh.begin() + 1, gh.end(), gh.begin());
  gh[4] = gp_q14;
  // Sets the sharpening for the next subframe; the search above used the value from the one
  // before.
  st.pitch_sharpening_q14 = pitch_sharpening_after(gp_q14);
  LARK_EXPECT_RANGE(gp_q14, 0, 22215);  // the largest pitch gain the two gain stages can add up to, Q14

  // exc enters as the adaptive part and leaves as the total excitation, which later subframes use
  // as their past.
  combine_excitation(exc, code.data(), gp_q14, gc_q1, kSubframeLength);
  update_excitation_error(st.excitation_error_memory, gp_q14, t0);

  // Local synthesis and the memories of the error and target filters.
  Word* synth = st.synthesis.data() + kSynthesisHistory + i;
  synthesis_filter(mq, aq, exc, synth, kSubframeLength, st.synthesis_memory.data() + kFilterMemory - mq,
                   false);
  copy_vec(synth + kSubframeLength - kFilterMemory, st.synthesis_memory.data(), kFilterMemory);
  // Just the last kFilterMemory samples are needed as memory. The target memory comes from x, y1
  // and y2 that already exist, which saves filtering the error again.
  for (int n = kSubframeLength - kFilterMemory; n < kSubframeLength; ++n) {
    const auto j = static_cast<std::size_t>(n - (kSubframeLength - kFilterMemory));
    const auto k = static_cast<std::size_t>(n);
    st.error[j] = sub16(speech[n], synth[n]);
    // What remains of the target after both scaled contributions. The second term is y2 * gc_q1 /
    // 8192: y2 = 4096 with gc_q1 = 200 (100.0) gives 100.
    st.target_memory[j] =
        sub16(x[k], add16(scale_by_pitch_gain(y1[k], gp_q14), hi16(shl32(mul32(y2[k], gc_q1), 2))));
  }
}

void code_speech_frame(EncoderState& st, FrameAnalysis& fa, const RateMode& mode, FrameParams& params) {
  params.type = mode.frame_type;
  SpeechParams& speech = params.speech;
  auto& prev_filter = st.lp_mode.previous_frame_filter;
  // Picks the synthesis filters and records the second subframe's filter, the most recent one, for
  // the LP mode logic of later frames.
  if (fa.frame_lp_mode == LpMode::kForward) {
    fa.synthesis_set = fa.quantized_set.data();
    fa.synthesis_order = kLpOrder;
    remember_forward_filter(prev_filter, fa.quantized_set.data() + kLpFilterWords);
    // An order-10 numerator fills the first kLpFilterWords words, so coefficients left by an
    // earlier backward-weighted frame would otherwise corrupt the impulse response.
    zero_vec(st.impulse_input.data() + kLpFilterWords, kBackwardFilterWords - kLpFilterWords);
  } else {
    fa.synthesis_set = fa.backward_set.data();
    fa.synthesis_order = kBackwardOrder;
    // Without dominance a backward frame is still weighted with the order-10 filter, so the same
    // tail has to be cleared.
    if (st.lp_mode.backward_dominance_flag == 0) {
      zero_vec(st.impulse_input.data() + kLpFilterWords, kBackwardFilterWords - kLpFilterWords);
    }
    copy_vec(fa.backward_set.data() + kBackwardFilterWords, prev_filter.data(), kBackwardFilterWords);
  }

  if (st.dtx.enabled) {
    // Restarting the seed in speech frames makes the noise after a talk spurt begin from the same
    // point.
    st.dtx.comfort_noise_seed = kComfortNoiseSeed;
    // The older decision is saved first, or both entries would hold the current one.
    st.dtx.previous_previous_vad = st.dtx.previous_vad;
    st.dtx.previous_vad = fa.vad;
  }

  speech.lp_mode = fa.frame_lp_mode;
  if (fa.frame_lp_mode == LpMode::kForward) {
    // A backward frame carries no LSP indices, so it leaves the quantized LSPs and the predictor
    // memory as they were.
    st.previous_quantized_lsp = fa.quantized_lsp;
    update_lsp_predictor(fa.lsp_residual.data(), st.lsp_memory);
    speech.lsp_indices = fa.lsp_indices;
  }

  const Word t_op = search_open_loop_pitch(st.weighted_speech.data() + kWeightedHistory, kPitchLagMin,
                                           kPitchLagMax, kFrameLength);
  LARK_EXPECT_RANGE(t_op, kPitchLagMin, kPitchLagMax);
  // Needs the plain lag, as does the search range below; the halved or divided lag goes into the
  // history alone.
  update_lag_history(st, t_op);
  PitchRange range = open_loop_range(t_op);
  const int mq = fa.synthesis_order;
  for (int s = 0; s < 2; ++s) {
    // Subframe filters lie mq + 1 words apart, so the stride follows the chosen LP mode.
    code_subframe(st, fa, s, fa.synthesis_set + s * (mq + 1), mq, range, mode, speech);
  }
}

// An inactive frame: a SID or nothing is sent, and comfort noise drives the local
// synthesis so that the memories follow what the decoder will produce.
void code_inactive_frame(EncoderState& st, FrameAnalysis& fa, FrameParams& params, EncodeNotes& notes) {
  Word* exc = st.excitation.data() + kAdaptiveCodebookHistory;
  // The frame hands out pointers into the encoder state and fa. The forward quantizer does not run
  // for inactive frames, so the quantized set used below has to come from this call, as does the
  // excitation.
  const ComfortNoiseFrame frame = {.excitation = exc,
                                   .previous_lsp = st.previous_quantized_lsp.data(),
                                   .filters = fa.quantized_set.data(),
                                   .seed = &st.dtx.comfort_noise_seed,
                                   .taming_memory = &st.excitation_error_memory};
  const LspStabilityWarnings warnings =
      encode_dtx_frame(st.dtx, frame, st.forward_fallback, params, st.lsp_memory);
  notes.lsp_warning_low = notes.lsp_warning_low || warnings.low;
  notes.lsp_warning_high = notes.lsp_warning_high || warnings.high;
  st.dtx.previous_previous_vad = st.dtx.previous_vad;
  st.dtx.previous_vad = 0;

  for (int s = 0; s < 2; ++s) {
    const int i = s * kSubframeLength;
    const Word* a = fa.unquantized_set.data() + s * kLpFilterWords;
    const Word* aq = fa.quantized_set.data() + s * kLpFilterWords;
    std::array<Word, kLpFilterWords> ap1{};
    std::array<Word, kLpFilterWords> ap2{};
    // Weights with the unquantized order-10 filters here, whichever set the frame's weighted
    // speech used.
    weight_lpc(a, st.gamma1[static_cast<std::size_t>(s)], kLpOrder, ap1.data());
    weight_lpc(a, st.gamma2[static_cast<std::size_t>(s)], kLpOrder, ap2.data());
    Word* synth = st.synthesis.data() + kSynthesisHistory + i;
    synthesis_filter(kLpOrder, aq, exc + i, synth, kSubframeLength,
                     st.synthesis_memory.data() + kFilterMemory - kLpOrder, false);
    copy_vec(synth + kSubframeLength - kFilterMemory, st.synthesis_memory.data(), kFilterMemory);
    Word* error_block = st.error.data() + kFilterMemory;
    const Word* speech = st.speech.data() + kSpeechFrameOffset + i;
    // There are no filtered codebook vectors to derive the target memory from, so the whole error
    // block is formed and run through the weighting filter.
    for (int n = 0; n < kSubframeLength; ++n) {
      // A plain 16-bit difference: it wraps.
      error_block[n] = static_cast<Word>(speech[n] - synth[n]);
    }
    std::array<Word, kSubframeLength> x{};
    residual_filter(kLpOrder, ap1.data(), error_block, x.data(), kSubframeLength);
    synthesis_filter(kLpOrder, ap2.data(), x.data(), x.data(), kSubframeLength,
                     st.target_memory.data() + kFilterMemory - kLpOrder, false);
    copy_vec(x.data() + kSubframeLength - kFilterMemory, st.target_memory.data(), kFilterMemory);
    // Must follow the weighting, whose numerator still reads the previous error memory in front of
    // the block.
    copy_vec(error_block + kSubframeLength - kFilterMemory, st.error.data(), kFilterMemory);
    auto& gh = st.pitch_gain_history;
    std::copy(gh.begin() + 1, gh.end(), gh.begin());
    // Enters 0.5 in Q14 for both subframes, which pushes older speech gains out of the history.
    // The lag history is left alone.
    gh[4] = 8192;
  }
  remember_forward_filter(st.lp_mode.previous_frame_filter, fa.quantized_set.data() + kLpFilterWords);
  st.pitch_sharpening_q14 = kSharpeningMinQ14;
}

// Moves three buffers back by one frame. The synthesis buffer is not among them, because the next
// analysis needs it unshifted for the backward filter and shifts it there.
void end_frame(EncoderState& st, LpMode frame_lp_mode) {
  std::copy(st.speech.begin() + kFrameLength, st.speech.end(), st.speech.begin());
  std::copy(st.weighted_speech.begin() + kFrameLength, st.weighted_speech.end(),
            st.weighted_speech.begin());
  std::copy(st.excitation.begin() + kFrameLength, st.excitation.end(), st.excitation.begin());
  st.lp_mode.previous_lp_mode = frame_lp_mode;
}

}  // namespace

void reset_encoder(EncoderState& st, bool dtx) {
  st.speech.fill(0);
  st.excitation.fill(0);
  st.weighted_speech.fill(0);
  st.synthesis_memory.fill(0);
  st.weighting_memory.fill(0);
  st.target_memory.fill(0);
  st.error.fill(0);
  st.impulse_input.fill(0);
  st.pitch_sharpening_q14 = kSharpeningMinQ14;
  // Reads previous_lsp without setting it, so that field must hold its start value before the
  // reset.
  st.previous_quantized_lsp = st.previous_lsp;
  reset_lsp_predictor(st.lsp_memory);
  st.synthesis.fill(0);
  reset_backward_lp(st.backward);
  reset_lp_mode_state(st.lp_mode);
  reset_lp_fallback(st.forward_fallback);
  st.dtx.enabled = dtx;
  // DTX memories are reset just when DTX is on. Both past decisions start as active, which the
  // hangover rules then see on the first frame.
  if (dtx) {
    st.dtx.previous_vad = 1;
    st.dtx.previous_previous_vad = 1;
    st.dtx.comfort_noise_seed = kComfortNoiseSeed;
    reset_vad(st.dtx.vad);
    init_sid_predictors(st.dtx.sid_predictors);
  }
}

Status encode_frame(EncoderState& st, FrameParams& params, Word frame_index, const RateMode& mode,
                    EncodeNotes& notes) {
  notes = EncodeNotes{};
  // Must exist before the first computation, as the status and the fault numbers copied into the
  // notes are read from it.
  const FaultScope faults;
  const auto fault_status = [&] {
    notes.fault_num = faults.fault().num;
    notes.fault_den = faults.fault().den;
    return faults.status();
  };

  FrameAnalysis fa;
  LpVector lsf_sf0{};
  LpVector lsf_sf1{};
  analyse_frame(st, fa, frame_index, mode, lsf_sf0.data(), lsf_sf1.data());
  // A fault in the analysis ends the frame here, as nothing after it is sound.
  if (faults.faulted()) return fault_status();
  // The forward filters are quantized before the mode is selected, since the selection takes them
  // as input. An inactive frame skips both and stays in forward mode.
  if (fa.vad == 1) {
    quantize_forward_lp(st, fa, notes);
    if (mode.backward_lp) {
      fa.frame_lp_mode = select_lp_mode(st.speech.data() + kSpeechFrameOffset, fa.quantized_set.data(),
                                        fa.backward_set.data(), fa.lsp.data(), st.previous_lsp.data(),
                                        st.lp_mode);
    } else {
      fa.frame_lp_mode = keep_forward_lp_mode(st.lp_mode);
    }
  } else {
    fa.frame_lp_mode = keep_forward_lp_mode(st.lp_mode);
  }
  // The analysis and the mode selection both needed last frame's LSPs, so the replacement waits
  // until here. It applies to backward and inactive frames too.
  st.previous_lsp = fa.lsp;

  // The weighting depends on the chosen mode, and the weighted speech must be ready before the
  // open-loop search of a speech frame.
  choose_weighting(st, fa, lsf_sf0.data(), lsf_sf1.data());
  weight_speech(st, fa);

  if (fa.vad == 1) {
    code_speech_frame(st, fa, mode, params);
  } else {
    code_inactive_frame(st, fa, params, notes);
  }
  end_frame(st, fa.frame_lp_mode);
  // A fault raised after the analysis does not cut the frame short: the parameters are written and
  // the buffers shifted, and the status then reports it.
  return fault_status();
}

}  // namespace lark
