/*
 * Synthesises the noise that fills inactive frames and, on the decoder side, turns a SID or
 * untransmitted frame into it. decode_comfort_noise settles the SID gain and LSPs;
 * produce_comfort_noise_frame then smooths the gain, generates the excitation and moves the
 * filters to those LSPs. All randomness comes from one seed passed by reference, so the order and
 * number of draws are part of the result. A subframe also reads the excitation written before it,
 * so subframes must run in time order.
 */
#include "dtx/comfort_noise.h"

#include <cstddef>

#include "fixed_point/extended_ops.h"
#include "fixed_point/filters.h"
#include "lpc/lsp.h"

namespace lark {

namespace {

Word bits(Word r, int mask) { return static_cast<Word>(r & mask); }

// 5 x, as the generator forms it.
Word times5(Word x) { return add16(shl16(x, 2), x); }

// c plus the pulse values v[pos[k]] >> shift with their signs.
Word signed_pulse_sum(const ComfortNoiseDraw& draw, const Word* v, Word shift) {
  Word c = 0;
  for (int k = 0; k < kComfortPulses; ++k) {
    const Word x = shr16(v[draw.pos[at(k)]], shift);
    c = draw.sign[at(k)] == 1 ? add16(c, x) : sub16(c, x);
  }
  return c;
}

// One subframe of comfort noise into exc[0..39]; returns the gain the taming
// memory sees (the pitch gain, or 0 when the adaptive part had to be dropped).
Word generate_subframe(Word gain, Word* exc, Word& seed, Word& T0) {
  const ComfortNoiseDraw draw = draw_comfort_noise_parameters(seed);
  T0 = draw.T0;
  const Word Gp = shl16(draw.u, 1);  // Q15, below 0.5

  // Gaussian vector scaled to energy 40 (gain / 8)^2 / 4 over the subframe.
  std::array<Word, kSubframeLength> g{};
  Long E = 0;
  for (Word& v : g) {
    v = gaussian_sample(seed);
    E = mac32(E, v, v);
  }
  Long L = inv_sqrt_q(shr32(E, 1));
  // 19043 / 32768 is 0.5811, so t is sqrt(2.5) gain. A quarter of it times the unit-length vector
  // has energy 2.5 gain^2 / 16, the same as 40 (gain / 8)^2 / 4.
  const Word t = add16(gain, mul16_round(gain, 19043));
  const DpfValue lv = dpf_split(L);
  L = dpf_mul16(lv.hi, lv.lo, t);
  const Word z = norm32(L);
  const Word m = hi16(shl32(L, z));
  const Word k = sub16(z, 14);
  for (Word& v : g) v = shr16_round(mul16_round(v, m), k);

  predict_adaptive_excitation(exc, draw.T0, draw.frac, kSubframeLength);
  Word mx = 0;
  for (int n = 0; n < kSubframeLength; ++n) {
    exc[n] = add16(mul16_round(exc[n], Gp), g[at(n)]);
    const Word a = abs16(exc[n]);
    if (sub16(a, mx) > 0) mx = a;
  }

  // Brings the peak down to 12 bits so that 40 doubled squares fit in 32 bits: a peak of 20000
  // gives sh = 3 and becomes 2500.
  Word sh = 0;
  if (mx != 0) {
    sh = sub16(3, norm16(mx));
    if (sh <= 0) sh = 0;
  }
  std::array<Word, kSubframeLength> s{};
  Long E2 = 0;
  for (int n = 0; n < kSubframeLength; ++n) {
    s[at(n)] = shr16(exc[n], sh);
    E2 = mac32(E2, s[at(n)], s[at(n)]);
  }
  const Word c = signed_pulse_sum(draw, s.data(), 0);

  // Pulse amplitude a: the root of the subframe energy equation nearest zero.
  const Word t1 = lo16(shr32(mul32(gain, 40), 6));
  // Lk is four times the target energy: gain 800 gives t1 = 64000 >> 6 = 1000 and Lk = 1600000,
  // against 40 * 100^2 = 400000.
  const Long Lk = mul32(gain, t1);
  // The four positions lie on disjoint tracks, so pulses of amplitude a add 4 a^2 + 2 a c to the
  // energy. With b = c / 2 the roots are (-b +- sqrt(delta / 2)) / 2, and sqrt_q supplies the
  // halving under the root. The target is shifted by 2 sh more because energy scales with the
  // square of the samples.
  Word b = shr16(c, 1);
  Long delta = mac32(sub32(shr32(Lk, add16(1, shl16(sh, 1))), E2), b, b);
  Word K = add16(sh, 1);
  Word taming_gain = draw.u;

  if (delta < 0) {
    // No real root: drop the adaptive part and let the pulses carry the rest.
    copy_vec(g.data(), exc, kSubframeLength);
    Word any = 0;
    for (int i = 0; i < kComfortPulses; ++i)
      any = static_cast<Word>(any | abs16(g[at(draw.pos[at(i)])]));
    K = (any & 16384) != 0 ? Word{2} : Word{1};
    b = signed_pulse_sum(draw, g.data(), K);
    const DpfValue kv = dpf_split(Lk);
    // g was scaled to a quarter of the target, so 24576 / 32768 = 3/4 of it is left for the
    // pulses. Both terms are now non-negative, so a root exists.
    delta = mac32(shr32(dpf_mul16(kv.hi, kv.lo, 24576), sub16(shl16(K, 1), 1)), b, b);
    taming_gain = 0;
  }

  const Word x = sqrt_q(delta);
  const Word r1 = sub16(x, b);
  const Word r2 = neg16(add16(b, x));
  Word a = r1;
  if (sub16(abs16(r2), abs16(r1)) < 0) a = r2;
  a = shr16_round(a, sub16(2, K));
  if (a >= 0) {
    if (sub16(a, kComfortPulseLimit) > 0) a = kComfortPulseLimit;
  } else {
    if (add16(a, kComfortPulseLimit) < 0) a = -kComfortPulseLimit;
  }

  for (int i = 0; i < kComfortPulses; ++i) {
    Word& e = exc[draw.pos[at(i)]];
    e = draw.sign[at(i)] == 1 ? add16(e, a) : sub16(e, a);
  }
  return taming_gain;
}

}  // namespace

void reset_comfort_noise(ComfortNoiseState& state) {
  state.sid_lsp = kComfortNoiseResetLsp;
  state.last_sid_gain = sid_gain_table[0];
}

ComfortNoiseDraw draw_comfort_noise_parameters(Word& seed) {
  ComfortNoiseDraw d;
  Word r = next_random(seed);
  d.frac = sub16(bits(r, 3), 1);
  if (d.frac == 2) d.frac = 0;
  // The first number is used up completely: 2 + 6 + 3 + 1 + 3 + 1 = 16 bits.
  r = shr16(r, 2);
  d.T0 = add16(bits(r, 63), 40);
  r = shr16(r, 6);
  d.pos[0] = times5(bits(r, 7));
  r = shr16(r, 3);
  d.sign[0] = bits(r, 1);
  r = shr16(r, 1);
  d.pos[1] = add16(times5(bits(r, 7)), 1);
  r = shr16(r, 3);
  d.sign[1] = bits(r, 1);

  r = next_random(seed);
  d.pos[2] = add16(times5(bits(r, 7)), 2);
  r = shr16(r, 3);
  d.sign[2] = bits(r, 1);
  const Word q = shr16(r, 1);
  // Four bits select one of 16 positions: b = 13 has low bit 1 and upper bits 6, giving 1 + 3 + 30
  // = 34.
  const Word b = bits(q, 15);
  d.pos[3] = add16(add16(bits(b, 1), 3), times5(bits(shr16(b, 1), 7)));
  d.sign[3] = bits(shr16(q, 4), 1);

  d.u = bits(next_random(seed), 8191);
  return d;
}

Word gaussian_sample(Word& seed) {
  Long s = 0;
  for (int i = 0; i < 12; ++i) s = add32(s, deposit_lo(next_random(seed)));
  return lo16(shr32(s, 7));
}

Word sqrt_q(Long L) {
  Word c = 0;
  // Trial steps run from 16384 down to 2, so bit 0 is never set. For L = 100, 4 is kept (32 <=
  // 100), then 6 (72 <= 100).
  Word step = 16384;
  for (int i = 0; i < 14; ++i) {
    const Word trial = add16(c, step);
    if (sub32(L, mul32(trial, trial)) >= 0) c = trial;
    step = shr16(step, 1);
  }
  return c;
}

void generate_comfort_excitation(Word gain, Word* excitation, Word& seed,
                                 ExcitationErrorMemory* taming_memory) {
  for (int i = 0; i < kFrameLength; i += kSubframeLength) {
    Word T0 = 0;
    const Word taming_gain = generate_subframe(gain, excitation + i, seed, T0);
    if (taming_memory != nullptr) update_excitation_error(*taming_memory, taming_gain, T0);
  }
}

Word smooth_comfort_noise_gain(Word cng_gain, Word last_sid_gain, bool restart) {
  if (restart) return last_sid_gain;
  // The weights are Q15: a previous gain of 800 and a SID gain of 80 give 700 + 10 = 710.
  return add16(mul16_round(cng_gain, 28672), mul16_round(last_sid_gain, 4096));
}

void produce_comfort_noise_frame(bool restart, Word last_sid_gain, Word& cng_gain,
                                 const Word* sid_lsp, const ComfortNoiseFrame& frame) {
  cng_gain = smooth_comfort_noise_gain(cng_gain, last_sid_gain, restart);
  generate_comfort_excitation(cng_gain, frame.excitation, *frame.seed, frame.taming_memory);
  // Interpolation needs the old LSPs, so the copy that replaces them has to come last.
  interpolate_quantized_lp(frame.previous_lsp, sid_lsp, frame.filters);
  copy_vec(sid_lsp, frame.previous_lsp, kLpOrder);
}

LspStabilityWarnings decode_comfort_noise(ComfortNoiseState& state, const SidPredictors& predictors,
                                          const ComfortNoiseHistory& history, FrameType type,
                                          const SidParams& sid, const ComfortNoiseFrame& frame,
                                          LspPredictorMemory& lsp_memory) {
  const Word p = sub16(history.previous_type, 1);  // positive after a speech frame
  LspStabilityWarnings warnings;
  if (type == FrameType::kSid) {
    state.last_sid_gain = sid_gain_table[at(static_cast<Word>(sid.energy_index & (kSidGainCount - 1)))];
    warnings = decode_sid_lsf(sid.lsf_indices.data(), state.sid_lsp.data(), lsp_memory, predictors);
  } else if (p > 0) {
    // The SID that should open this silence is missing: estimate its level from
    // the excitation of the last good speech frame.
    Word energy_mantissa = history.energy_mantissa;
    Word energy_shift = history.energy_shift;
    // n = 0 selects the mantissa and shift reading of the energy. Only the gain is estimated;
    // sid_lsp keeps its earlier value.
    const SidGain q = quantize_sid_gain(&energy_mantissa, &energy_shift, 0);
    state.last_sid_gain = sid_gain_table[at(q.index)];
  }
  produce_comfort_noise_frame(p > 0, state.last_sid_gain, state.cng_gain, state.sid_lsp.data(), frame);
  return warnings;
}

}  // namespace lark
