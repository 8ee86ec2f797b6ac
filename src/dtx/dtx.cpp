/*
 * Decides whether an inactive frame is sent as a SID, fills in the SID's parameters and runs the
 * shared comfort noise so that the encoder's memories advance like the decoder's. update_dtx_state
 * must have pushed the current frame's autocorrelation before encode_dtx_frame runs, because the
 * frame's spectrum is read back from that history. Sums over pairs of frames feed the long-term
 * average filter. The filter chosen for a SID is kept as a coefficient autocorrelation, against
 * which later frames are compared.
 */
#include "dtx/dtx.h"

#include <cstddef>

#include "dtx/comfort_noise.h"
#include "fixed_point/filters.h"
#include "lpc/lsp.h"

namespace lark {

namespace {

constexpr AcfRow kZeroLowWords{};

// Moves every row of a history one place older; row 0 is left for the caller.
template <std::size_t N>
void age_rows(std::array<AcfRow, N>& rows, std::array<Word, N>& exponents) {
  // Copying starts at the oldest row; the other direction would spread row 0 over the whole
  // history.
  for (std::size_t k = N - 1; k > 0; --k) {
    rows[k] = rows[k - 1];
    exponents[k] = exponents[k - 1];
  }
}

// The 32-bit correlation of a[0..10-lag] with a[lag..10].
Long coefficient_correlation(const Word* a, int lag) {
  Long s = 0;
  for (int j = 0; j <= kLpOrder - lag; ++j) s = mac32(s, a[j], a[j + lag]);
  return s;
}

}  // namespace

ScaledAcf sum_autocorrelations(const AcfRow* rows, const Word* exponents, int n) {
  Word emin = exponents[0];
  for (int k = 1; k < n; ++k) {
    if (sub16(exponents[k], emin) < 0) emin = exponents[k];
  }
  // The row with the smallest exponent has the largest scale and is shifted left by 14, the others
  // by no more: exponents -3 and -1 give shifts 14 and 12. Three full-scale words shifted by 14
  // stay below 2^31, which is why n stops at 3.
  const Word base = add16(emin, 14);

  std::array<Long, kDtxAcfLength> sum{};
  for (int k = 0; k < n; ++k) {
    const Word s = sub16(base, exponents[k]);
    for (int i = 0; i < kDtxAcfLength; ++i) {
      sum[at(i)] = add32(sum[at(i)], shl32(deposit_lo(rows[k][at(i)]), s));
    }
  }

  ScaledAcf out;
  const Word z = norm32(sum[0]);
  for (int i = 0; i < kDtxAcfLength; ++i) out.r[at(i)] = hi16(shl32(sum[at(i)], z));
  out.exponent = add16(base, sub16(z, 16));
  return out;
}

void update_acf_sums(DtxState& state) {
  age_rows(state.acf_sums, state.sum_exponent);
  const ScaledAcf s = sum_autocorrelations(state.acf_history.data(), state.acf_exponent.data(), 2);
  state.acf_sums[0] = s.r;
  state.sum_exponent[0] = s.exponent;
}

void update_dtx_state(DtxState& state, const Word* r_hi_copy, Word energy_exponent, Word vad) {
  age_rows(state.acf_history, state.acf_exponent);
  state.acf_exponent[0] = neg16(add16(16, energy_exponent));
  copy_vec(r_hi_copy, state.acf_history[0].data(), kDtxAcfLength);

  state.pair_count = add16(state.pair_count, 1);
  if (state.pair_count == 2) {
    state.pair_count = 0;
    // An active frame enters the sums here. For an inactive one encode_dtx_frame does it at its
    // end, so the average filter of a SID leaves out the pair just completed.
    if (vad == 1) update_acf_sums(state);
  }
}

void average_past_filter(const DtxState& state, LpFallback& fallback, Word* a) {
  const ScaledAcf s = sum_autocorrelations(state.acf_sums.data(), state.sum_exponent.data(), 3);
  if (s.r[0] != 0) {
    std::array<Word, kLpOrder> rc{};
    Word scratch = 0;
    levinson_durbin(kLpOrder, s.r.data(), kZeroLowWords.data(), a, rc.data(), fallback, scratch);
  } else {
    a[0] = 4096;
    zero_vec(a + 1, kLpOrder);
  }
}

Word filter_autocorrelation(const Word* a, Word* c) {
  const Long s = coefficient_correlation(a, 0);
  const Word shift = norm32(s);
  c[0] = round16(shl32(s, shift));
  for (int lag = 1; lag <= kLpOrder; ++lag)
    c[lag] = round16(shl32(coefficient_correlation(a, lag), shift));
  return shift;
}

bool filters_differ(const Word* c, Word shift, const Word* r, Word energy, Word threshold) {
  // The correlation sum of c and r, right-shifting r and c in turn until it no
  // longer saturates.
  std::array<Word, 2> counts{};  // [0] shifts c, [1] shifts r
  Word k = 1;
  Long d = 0;
  for (;;) {
    // The flag is cleared before each attempt and read before the threshold arithmetic can touch
    // it. Three saturating attempts leave counts at {1, 2}: r, c and r again were shifted.
    overflow_flag = 0;
    // The halving undoes the doubling in mul32, so lag 0 counts once and the other lags twice.
    d = shr32(mul32(shr16(c[0], counts[0]), shr16(r[0], counts[1])), 1);
    for (int i = 1; i < kDtxAcfLength; ++i)
      d = mac32(d, shr16(c[i], counts[0]), shr16(r[i], counts[1]));
    if (overflow_flag == 0) break;
    counts[at(k)] = add16(counts[at(k)], 1);
    k = sub16(1, k);
  }

  Long t = add32(deposit_lo(energy), deposit_lo(mul16_round(energy, threshold)));
  // The 9 follows from Q12 coefficients, 2 * 2^24 / 2^16. The flat filter gives c[0] = 16384 and
  // shift 5, so d is 2^14 r[0] and the energy is shifted by 5 + 9 = 14 to match.
  t = shl32(t, sub16(add16(shift, 9), add16(counts[0], counts[1])));
  return sub32(d, t) > 0;
}

LspStabilityWarnings encode_dtx_frame(EncoderDtxState& dtx, const ComfortNoiseFrame& frame,
                                      LpFallback& fallback, FrameParams& params,
                                      LspPredictorMemory& lsp_memory) {
  DtxState& state = dtx.sid;
  const SidPredictors& predictors = dtx.sid_predictors;
  const Word previous_vad = dtx.previous_vad;
  const Word* previous_quantized_lsp = frame.previous_lsp;
  // The frame's own spectrum: the last two frames' autocorrelations.
  state.energy[1] = state.energy[0];
  state.energy_exponent_dtx[1] = state.energy_exponent_dtx[0];
  const ScaledAcf frame_acf =
      sum_autocorrelations(state.acf_history.data(), state.acf_exponent.data(), 2);
  state.energy_exponent_dtx[0] = frame_acf.exponent;
  std::array<Word, kLpOrder + 1> cur_filter{};
  std::array<Word, kLpOrder> rc{};
  // The error energy lands in energy[0] in the scale of frame_acf, hence the exponent stored with
  // it; the previous value had to move to entry 1 first.
  levinson_durbin(kLpOrder, frame_acf.r.data(), kZeroLowWords.data(), cur_filter.data(), rc.data(),
                  fallback, state.energy[0]);

  // SID or nothing.
  SidGain gain;
  FrameType& frame_type = params.type;
  if (previous_vad != 0) {
    frame_type = FrameType::kSid;
    state.frames_since_sid = 0;
    // energy[1] may date from an earlier silence, so only the newest energy counts.
    state.energy_count = 1;
    gain = quantize_sid_gain(state.energy.data(), state.energy_exponent_dtx.data(), 1);
  } else {
    state.energy_count = add16(state.energy_count, 1);
    if (state.energy_count > 2) state.energy_count = 2;
    gain = quantize_sid_gain(state.energy.data(), state.energy_exponent_dtx.data(),
                             state.energy_count);
    if (filters_differ(state.past_filter_acf.data(), state.past_filter_shift, frame_acf.r.data(),
                       state.energy[0], kSidChangeThreshold)) {
      state.change_flag = 1;
    }
    // In the upper range of sid_gain_index neighbouring levels differ by 2, so one index step is
    // tolerated and two are not; lower steps are at least 4 and count at once. The flag stays set
    // until a SID goes out, even while the spacing holds it back.
    if (sub16(abs16(sub16(state.last_sid_level, gain.level)), 2) > 0) state.change_flag = 1;
    state.frames_since_sid = add16(state.frames_since_sid, 1);
    // The two frames after a SID read 1 and 2 here and stay untransmitted; the third may carry a
    // new one.
    if (state.frames_since_sid < kSidMinimumSpacing) {
      frame_type = FrameType::kUntransmitted;
    } else {
      frame_type = state.change_flag != 0 ? FrameType::kSid : FrameType::kUntransmitted;
      state.frames_since_sid = kSidMinimumSpacing;
    }
  }

  LspStabilityWarnings warnings;
  if (frame_type == FrameType::kSid) {
    state.frames_since_sid = 0;
    state.change_flag = 0;

    // Describe the long-term average filter unless the frame's own filter
    // predicts the frame clearly better.
    std::array<Word, kLpOrder + 1> avg_filter{};
    average_past_filter(state, fallback, avg_filter.data());
    state.past_filter_shift =
        filter_autocorrelation(avg_filter.data(), state.past_filter_acf.data());
    const Word* described = avg_filter.data();
    if (filters_differ(state.past_filter_acf.data(), state.past_filter_shift, frame_acf.r.data(),
                       state.energy[0], kSidFilterThreshold)) {
      described = cur_filter.data();
      state.past_filter_shift =
          filter_autocorrelation(cur_filter.data(), state.past_filter_acf.data());
    }

    std::array<Word, kLpOrder> lsp{};
    // previous_quantized_lsp points at the LSPs that produce_comfort_noise_frame replaces, so it
    // has to be used before that call.
    lp_to_lsp(described, lsp.data(), previous_quantized_lsp);
    warnings = quantize_sid_lsf(lsp.data(), state.sid_lsp.data(), params.sid.lsf_indices.data(), lsp_memory,
                                predictors);

    state.last_sid_level = gain.level;
    params.sid.energy_index = gain.index;
    state.last_sid_gain = sid_gain_table[at(gain.index)];
  }

  // Without a SID this reuses the gain and LSPs of the last one, as the decoder does.
  produce_comfort_noise_frame(previous_vad != 0, state.last_sid_gain, state.cng_gain, state.sid_lsp.data(),
                              frame);

  // The second frame of a pair enters the sums once it has been coded.
  if (state.pair_count == 0) update_acf_sums(state);
  return warnings;
}

}  // namespace lark
