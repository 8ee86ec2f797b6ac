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
  Word* memory = st.synthesis_memory.data() + kFilterMemory - m;
  overflow_flag = 0;
  synthesis_filter(m, a, exc, out, kSubframeLength, memory, false);
  if (overflow_flag != 0) {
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
    copy_vec(set, set + kLpFilterWords, kLpFilterWords);
  }
  st.previous_lsp = lsp;
  st.backward_blend_weight = kBackwardBlendStartQ12;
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
  std::array<Word, kMaxCodeWords> words = sf.code;
  if (four_pulses) words[1] = sf.sign;
  if (fc.bad != 0) {
    for (int k = 0; k < fc.mode->code_words; ++k) {
      words[static_cast<std::size_t>(k)] = next_random(st.concealment_seed);
    }
  }
  if (four_pulses) {
    decode_fixed_codebook_8k(words[1], words[0], code);
  } else if (fc.lp_mode == LpMode::kForward) {
    decode_fixed_codebook_11k_forward(words.data(), code);
  } else {
    decode_fixed_codebook_11k_backward(words.data(), code);
    st.backward_run_counter = add16(st.backward_run_counter, 1);
    if (st.backward_run_counter >= 30) {
      st.backward_run_counter = 30;
      return 1;
    }
    return 0;
  }
  st.backward_run_counter = 0;
  return 0;
}

// True when subframe 1's lag index fails its parity check. At 11.8 kbit/s the
// parity travels exclusive-or'ed with bit 1 of the index.
bool parity_fails(const SpeechParams& params, bool mixed) {
  const Word index = params.subframes[0].lag_index;
  Word parity = params.parity;
  if (mixed) parity = add16(parity, static_cast<Word>(shr16(index, 1) & 1));
  return check_pitch_parity(index, parity) != 0;
}

void decode_speech(DecoderState& st, const SpeechParams& params, const FrameContext& fc,
                   Word* backward_set, Word* synthesis, Word* lp_filters, DecodedFrame& out) {
  st.comfort_noise_seed = kComfortNoiseSeed;
  int m = kLpOrder;
  if (fc.lp_mode == LpMode::kForward) {
    decode_forward_filters(st, params.lsp_indices.data(), fc.bad, lp_filters, out);
  } else {
    blend_backward_filters(backward_set, st.previous_frame_filter.data(), st.backward_blend_weight);
    m = kBackwardOrder;
    copy_vec(backward_set + kBackwardFilterWords, st.previous_frame_filter.data(), kBackwardFilterWords);
    copy_vec(backward_set, lp_filters, kBackwardSetWords);
  }
  const Word* a = lp_filters;

  Word t0 = 0;
  Word frac = 0;
  for (int s = 0; s < 2; ++s) {
    const int i = s * kSubframeLength;
    const SubframeParams& sf = params.subframes[static_cast<std::size_t>(s)];
    const Word lag_index = sf.lag_index;
    Word parity_result = 0;
    if (s == 0) parity_result = parity_fails(params, fc.mode->parity_mixed) ? 1 : 0;
    if ((s == 0 && add16(fc.bad, parity_result) == 0) || (s == 1 && fc.bad == 0)) {
      decode_pitch_lag(lag_index, kPitchLagMin, kPitchLagMax, i, t0, frac);
      st.last_pitch_lag = t0;
      st.last_fraction = frac;
    } else {
      if (fc.bad == 0) out.parity_error = true;
      t0 = st.last_pitch_lag;
      if (fc.mode->concealment == Concealment::kHold) {
        frac = st.last_fraction;
      } else {
        frac = 0;
        st.last_pitch_lag = std::min<Word>(add16(st.last_pitch_lag, 1), kPitchLagMax);
      }
    }
    LARK_EXPECT_RANGE(t0, 19, 144);
    if (s == 0) out.pitch_lag = t0;

    Word* exc = st.excitation.data() + kAdaptiveCodebookHistory + i;
    predict_adaptive_excitation(exc, t0, frac, kSubframeLength);
    if (fc.mode->concealment == Concealment::kHold) {
      track_pitch_lag(st.lag_tracker, st.last_pitch_lag, st.last_fraction);
    } else {
      Word lag = st.last_pitch_lag;
      Word fr = st.last_fraction;
      track_pitch_lag(st.lag_tracker, lag, fr);
    }

    std::array<Word, kSubframeLength> code{};
    const Word long_backward = decode_code_vector(st, sf, fc, code.data());
    sharpen_with_pitch(code.data(), t0, shl16(st.pitch_sharpening, 1));

    const Word gain_index = sf.gain_index;
    decode_gains(st.gain_memory, gain_index, code.data(), kSubframeLength, fc.bad,
                 st.decoded_pitch_gain, st.decoded_code_gain, fc.mode->concealment == Concealment::kHold ? Word{1} : Word{0},
                 st.past_pitch_gain, st.past_code_gain, st.erasure_attenuation, st.erasure_count,
                 long_backward);
    Word gp_q14 = st.decoded_pitch_gain;
    Word gc_q1 = st.decoded_code_gain;
    st.past_pitch_gain = gp_q14;
    st.past_code_gain = gc_q1;
    st.pitch_sharpening = pitch_sharpening_after(gp_q14);
    if (fc.bad != 0) {
      st.erasure_count = add16(st.erasure_count, 1);
      // A lost frame keeps either its periodic or its noise-like part.
      if (fc.voicing_hint == 0) {
        gp_q14 = 0;
      } else {
        gc_q1 = 0;
      }
    }
    combine_excitation(exc, code.data(), gp_q14, gc_q1, kSubframeLength);
    synthesize_subframe(st, a, m, exc, synthesis + kSynthesisHistory + i);
    a += m + 1;
  }
}

// Comfort noise for SID and untransmitted frames (and frames lost after them).
void decode_comfort(DecoderState& st, FrameType type, const SidParams& sid, Word* synthesis,
                    Word* lp_filters, DecodedFrame& out) {
  Word* exc = st.excitation.data() + kAdaptiveCodebookHistory;
  const LspStabilityWarnings warnings = decode_comfort_noise(
      st.comfort, st.sid_predictors, to_word(st.previous_frame_type), st.good_frame_energy_mantissa,
      st.good_frame_energy_shift, type, sid, exc, st.previous_lsp.data(), lp_filters,
      st.comfort_noise_seed, st.lsp_memory);
  out.lsp_warning_low = warnings.low;
  out.lsp_warning_high = warnings.high;
  for (int s = 0; s < 2; ++s) {
    synthesize_subframe(st, lp_filters + s * kLpFilterWords, kLpOrder, exc + s * kSubframeLength,
                        synthesis + kSynthesisHistory + s * kSubframeLength);
  }
  out.pitch_lag = st.last_pitch_lag;
  st.pitch_sharpening = kSharpeningMinQ14;
  st.backward_blend_weight = kBackwardBlendStartQ12;
  st.backward_run_counter = 0;
  st.lag_tracker.stable_count = 0;
  remember_forward_filter(st.previous_frame_filter, lp_filters + kLpFilterWords);
}

void finish_frame(DecoderState& st, const FrameContext& fc, const Word* synthesis,
                  Word& stationarity_flag) {
  if (fc.bad == 0) {
    Long e = 0;
    for (int n = 0; n < kFrameLength; ++n) {
      const Word x = st.excitation[static_cast<std::size_t>(kAdaptiveCodebookHistory + n)];
      e = mac32(e, x, x);
    }
    const Word k = norm32(e);
    st.good_frame_energy_mantissa = round16(shl32(e, k));
    st.good_frame_energy_shift = sub16(16, k);
  }
  st.previous_frame_type = fc.type;
  if (log_energy(synthesis + kSynthesisHistory, kFrameLength) >= 8192) {
    stationarity_flag = update_lp_mode_statistics(fc.lp_mode, st.counts);
  }
  std::copy(st.excitation.begin() + kFrameLength, st.excitation.end(), st.excitation.begin());
  st.previous_bad_frame = fc.bad;
  st.previous_lp_mode = fc.lp_mode;
  st.saved_voicing_hint = fc.voicing_hint;
  if (fc.bad != 0) {
    st.erasure_blend_weight = 4096;
  } else if (fc.lp_mode == LpMode::kBackward) {
    Word w = sub16(st.erasure_blend_weight, stationarity_flag == 1 ? Word{410} : Word{2048});
    st.erasure_blend_weight = w < 0 ? Word{0} : w;
  } else {
    st.erasure_blend_weight = 0;
  }
}

}  // namespace

void reset_decoder(DecoderState& st) {
  const LpModeCounts counts = st.counts;
  const PitchLagTracker tracker = st.lag_tracker;
  const auto previous_lsp = st.previous_lsp;
  const BackwardLpState backward = st.backward;
  const ComfortNoiseState comfort = st.comfort;
  st = DecoderState{};
  st.comfort = comfort;
  // Memories that only the start of a stream sets.
  st.counts = counts;
  st.lag_tracker.stable_lag = tracker.stable_lag;
  st.lag_tracker.stable_fraction = tracker.stable_fraction;
  st.previous_lsp = previous_lsp;
  st.backward = backward;
  reset_backward_filters(st.backward);
  init_sid_predictors(st.sid_predictors);
  reset_lsp_decoder(st.lsp_memory, st.previous_lsf.data(), st.previous_predictor);
}

void track_pitch_lag(PitchLagTracker& t, Word& lag, Word& frac) {
  Word d = sub16(lag, t.previous_lag);
  bool up = true;
  if (d < 0) {
    up = false;
    d = neg16(d);
  }
  if (d < 5) {
    t.stable_count = std::min<Word>(static_cast<Word>(t.stable_count + 1), 7);
    t.stable_lag = lag;
    t.stable_fraction = frac;
    t.previous_lag = lag;
    return;
  }
  // A jump to a multiple or submultiple of the previous lag?
  const Word base = up ? t.previous_lag : lag;
  const Word other = up ? lag : t.previous_lag;
  Word multiple = base;
  for (int k = 2; k <= 4; ++k) {
    multiple = add16(multiple, base);
    const Word dist = abs16(sub16(multiple, other));
    if (dist <= d) d = dist;
  }
  if (d < 5) {
    if (t.stable_count > 0) {
      lag = t.stable_lag;
      frac = t.stable_fraction;
    }
    t.stable_count = std::max<Word>(static_cast<Word>(t.stable_count - 1), 0);
    t.previous_lag = lag;
    return;
  }
  t.stable_count = 0;
  t.stable_lag = lag;
  t.stable_fraction = frac;
  t.previous_lag = lag;
}

Status decode_frame(DecoderState& st, const FrameParams& params, bool bad_frame, Word voicing_hint,
                    Word* synthesis, Word* lp_filters, Word& stationarity_flag, DecodedFrame& out) {
  out = DecodedFrame{};
  FrameContext fc;
  fc.bad = bad_frame ? 1 : 0;
  fc.type = params.type;
  if (fc.bad == 1) {
    // A lost frame continues what came before; a lost SID continues its silence.
    fc.type = st.previous_frame_type == FrameType::kSid ? FrameType::kUntransmitted : st.previous_frame_type;
  }
  out.frame_type = fc.type;
  fc.mode = rate_mode_of(fc.type);
  fc.voicing_hint = voicing_hint;
  if (fc.mode != nullptr && fc.mode->backward_lp) {
    if (fc.bad == 0) {
      fc.lp_mode = params.speech.lp_mode;
    } else {
      fc.lp_mode = st.previous_lp_mode;
    }
    if (st.previous_bad_frame != 0) fc.voicing_hint = st.saved_voicing_hint;
  }
  if (fc.bad == 0) {
    st.erasure_attenuation = 32767;
    st.erasure_count = 0;
  }

  std::array<Word, kBackwardSetWords> backward_set{};
  Word* new_backward = backward_set.data() + kBackwardFilterWords;
  if (fc.mode != nullptr && fc.mode->backward_lp) analyze_backward_lp(synthesis, st.backward, new_backward);
  std::copy(synthesis + kFrameLength, synthesis + kSynthesisBufferLength, synthesis);
  if (fc.lp_mode == LpMode::kBackward && st.erasure_blend_weight != 0) {
    mix_backward_filter(new_backward, st.erasure_saved_filter.data(), st.erasure_blend_weight);
  }
  if (fc.bad == 1 && st.previous_bad_frame == 0 && st.previous_frame_type == FrameType::kSpeech11k8) {
    copy_vec(new_backward, st.erasure_saved_filter.data(), kBackwardFilterWords);
  }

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
