#include "decoder/postfilter.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "fixed_point/extended_ops.h"
#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark {
namespace {

constexpr int kN = kSubframeLength;
constexpr int kHist = kPostfilterHistory;
constexpr int kPhases = kernels::kCandidatePhases;  // fractional phases 1/8 .. 7/8
static_assert(kernels::kCandidateLength == kSubframeLength + 1);

// 4-tap interpolation, [phase - 1][tap]; taps weigh the samples at delays D - 1,
// D, D + 1, D + 2, and phase j gives the signal at delay D + 1 - j/8.
constexpr Word kShortTaps[kPhases][4] = {{-188, 2873, 31650, -1597},  {-484, 7041, 28469, -2147},
                                         {-933, 12266, 23705, -1992}, {-1492, 18050, 18050, -1492},
                                         {-1992, 23705, 12266, -933}, {-2147, 28469, 7041, -484},
                                         {-1597, 31650, 2873, -188}};

// 16-tap interpolation, [phase - 1][tap]; taps weigh the samples at delays D - 8 ..
// D + 7, and phase j gives the signal at delay D - j/8. Phase 8 - j is phase j
// with its taps reversed, so phases 1..4 define the table.
constexpr Word kLongTapsHalf[4][16] = {
    {-40, 72, -156, 315, -579, 1023, -1874, 4439, 31915, -3390, 1595, -887, 501, -266, 130, -59},
    {-77, 147, -317, 631, -1150, 2030, -3773, 9639, 29436, -5579, 2727, -1527, 859, -453, 218,
     -101},
    {-106, 212, -455, 892, -1614, 2850, -5392, 15206, 25569, -6549, 3303, -1860, 1041, -543, 258,
     -122},
    {-123, 253, -538, 1044, -1876, 3319, -6414, 20676, 20676, -6414, 3319, -1876, 1044, -538, 253,
     -123}};

struct LongTaps {
  Word t[kPhases][16];
};

constexpr LongTaps make_long_taps() {
  LongTaps taps{};
  for (int p = 0; p < 4; ++p) {
    for (int k = 0; k < 16; ++k) {
      taps.t[p][k] = kLongTapsHalf[p][k];
      taps.t[kPhases - 1 - p][15 - k] = kLongTapsHalf[p][k];
    }
  }
  return taps;
}

constexpr LongTaps kLongTaps = make_long_taps();
static_assert(kLongTaps.t[6][0] == -59 && kLongTaps.t[6][7] == 31915 && kLongTaps.t[4][8] == 15206);

// out[n] = round(sum_k taps[k] * x[n - k]), the sum started at 0 in tap order.
template <int kTaps>
void interpolate(const Word* x, const Word* taps, Word* out, int n) {
  kernels::fir(taps, kTaps, x, out, n);
}

// The mac32 chain of a[i] b[i] from 0.
Long dot(const Word* a, const Word* b, int n) { return kernels::dot(a, b, n); }

// Shift that brings x below 2^15, at least 0.
Word mantissa_shift(Long x) {
  const Word shift = sub16(16, norm32(x));
  return shift > 0 ? shift : Word{0};
}

// a^2 * b for a mantissa a and a Q15 word b.
Long square_times(Word a, Word b) {
  const DpfValue sq = dpf_split(mul32(a, a));
  return dpf_mul16(sq.hi, sq.lo, b);
}

// Long-term postfilter of the current residual x[0..39] (x[-152..-1] the past) into
// r[0..39]; returns the voicing value.
Word long_term_postfilter(const Word* x, Word t0, Word gamma_ltp_q15, Word* r) {
  // Delays are read back to x[-t0 - 9]: keep t0 where the buffer covers it.
  t0 = std::clamp(t0, kPostfilterMinLag, kPostfilterMaxLag);

  const Word peak = kernels::peak_bits(x - kHist, kHist + kN);
  const Word scale = sub16(3, norm16(peak));
  Word scaled[kHist + kN];
  Word* s = scaled + kHist;
  kernels::shift_words(x - kHist, scaled, kHist + kN, scale);

  Word short_candidate[kN];
  const LongTermChoice choice = search_long_term_delay(s, t0, short_candidate);
  if (choice.num == 0) {
    std::copy(x, x + kN, r);
    return choice.delay;
  }

  Word num = choice.num;
  Word num_shift = choice.num_shift;
  Word den = choice.den;
  Word den_shift = choice.den_shift;
  Word delayed[kN];
  if (choice.phase == 0) {
    std::copy(x - choice.delay, x - choice.delay + kN, delayed);
  } else {
    const int p = choice.phase - 1;
    Word long_candidate[kN];
    interpolate<16>(s - choice.delay + 8, kLongTaps.t[p], long_candidate, kN);
    const Long corr = dot(s, long_candidate, kN);
    Word num2 = 0;
    Word num2_shift = 0;
    if (corr >= 0) {
      num2_shift = mantissa_shift(corr);
      num2 = lo16(shr32(corr, num2_shift));
    }
    const Long energy = dot(long_candidate, long_candidate, kN);
    const Word den2_shift = mantissa_shift(energy);
    const Word den2 = lo16(shr32(energy, den2_shift));

    bool take_long = false;
    if (den2 != 0) {
      Long a = square_times(num, den2);
      Long b = square_times(num2, den);
      const Word t1 = add16(shl16(num_shift, 1), den2_shift);
      const Word t2 = add16(shl16(num2_shift, 1), den_shift);
      if (sub16(t2, t1) > 0) {
        a = shr32(a, sub16(t2, t1));
      } else if (sub16(t1, t2) > 0) {
        b = shr32(b, sub16(t1, t2));
      }
      take_long = sub32(b, a) > 0;
    }
    if (take_long) {
      num = num2;
      num_shift = num2_shift;
      den = den2;
      den_shift = den2_shift;
      std::copy(long_candidate, long_candidate + kN, delayed);
    } else {
      // The winning short-filter window, as the search made it.
      std::copy(short_candidate, short_candidate + kN, delayed);
    }
    for (int n = 0; n < kN; ++n) delayed[n] = shl16(delayed[n], scale);
  }

  const Word g = long_term_weight(num, num_shift, den, den_shift, gamma_ltp_q15);
  const Word g_delayed = add16(sub16(32767, g), 1);
  for (int n = 0; n < kN; ++n) r[n] = round16(mac32(mul32(g, x[n]), g_delayed, delayed[n]));
  return choice.delay;
}

// Tilt coefficient mu (Q15) from the impulse response of the short-term
// postfilter; scales r[0..39] down when that response's absolute sum exceeds 1.
Word estimate_tilt(const Word* numerator, const Word* den_coeffs, int order, int impulse_len,
                   Word* r) {
  // The synthesis kernel straight on a buffer whose words before h are the
  // filter's zero memory (and the pad it may read).
  Word h_buffer[40 + 32] = {};
  Word* const h = h_buffer + 40;
  kernels::synthesis(order, den_coeffs, numerator, h, impulse_len);

  const Long energy = dot(h, h, impulse_len);
  const Long lag1 = dot(h, h + 1, impulse_len - 1);
  const Word e = norm32(energy);
  const Word energy_norm = hi16(shl32(energy, e));
  const Word lag1_norm = hi16(shl32(lag1, e));
  Word mu = 0;
  if (sub16(energy_norm, abs16(lag1_norm)) >= 0) {
    mu = div16(abs16(lag1_norm), energy_norm);
    if (lag1_norm > 0) mu = neg16(mu);
  }

  Long abs_sum = 0;
  for (int n = 0; n < impulse_len; ++n) abs_sum = add32(abs_sum, deposit_lo(abs16(h[n])));
  const Word abs_sum_q10 = hi16(shl32(abs_sum, 14));
  if (sub16(abs_sum_q10, 1024) > 0) {
    const Word d = div16(1024, abs_sum_q10);
    for (int n = 0; n < kN; ++n) r[n] = mul16_round(r[n], d);
  }
  return mu;
}

// out[n] = (r[n] + b r[n-1]) / (1 - |b|), b = 0.2 mu for mu > 0, else 0.9 mu;
// reads r[-1..39].
void compensate_tilt(const Word* r, Word mu, Word* out) {
  Word b;
  Word k;
  Word a;
  if (mu > 0) {
    b = mul16_round(mu, 6554);
    k = 16384;
    a = 15;
  } else {
    b = mul16_round(mu, 29491);
    k = 2048;
    a = 12;
  }
  const Word d = div16(k, add16(32767, sub16(1, abs16(b))));
  const Word b2 = shr16(b, 1);
  kernels::tilt_compensation(r, b2, d, k, a, out, kN);
}

Long abs_sum(const Word* x) { return kernels::magnitude_sum(x, kN); }

// Scales out[0..39] towards the level of synth[0..39] with a smoothed gain.
void control_gain(const Word* synth, Word* out, Word& agc_gain) {
  Word g0 = 0;
  const Long sum_in = abs_sum(synth);
  if (sum_in != 0) {
    const Word e_in = norm32(sum_in);
    const Word gain_in = hi16(shl32(sum_in, e_in));
    const Long sum_out = abs_sum(out);
    if (sum_out == 0) {
      agc_gain = 0;
      return;
    }
    const Word e_out = norm32(sum_out);
    const Word gain_out = hi16(shl32(sum_out, e_out));
    Word shift = sub16(add16(e_in, 1), e_out);
    if (sub16(gain_in, gain_out) < 0) {
      g0 = div16(gain_in, gain_out);
    } else {
      g0 = add16(shr16(div16(sub16(gain_in, gain_out), gain_out), 1), 16384);
      shift = sub16(shift, 1);
    }
    g0 = mul16_round(shr16(g0, shift), 410);  // 0.0125 of the level ratio, Q14
  }
  for (int n = 0; n < kN; ++n) {
    agc_gain = add16(mul16_round(32358, agc_gain), g0);
    out[n] = round16(shl32(mul32(agc_gain, out[n]), 1));
  }
}

// The powers of gamma up to the order, made anew only when the factor or a
// higher order asks for it (the factors stay for many frames).
const Word* weight_powers(PostfilterState::WeightPowers& cache, Word gamma, int order) {
  if (cache.gamma != gamma || cache.count < order) {
    lpc_weight_powers(gamma, order, cache.powers.data());
    cache.gamma = gamma;
    cache.count = order;
  }
  return cache.powers.data();
}

}  // namespace

void reset_postfilter(PostfilterState& state) { state = PostfilterState{}; }

void reset_postfilter_control(PostfilterControl& control) { control = PostfilterControl{}; }

void adapt_postfilter_control(PostfilterControl& control, Word effective_size, LpMode lp_mode,
                              Word stationarity_flag) {
  if (effective_size != 118) {
    control.gamma_den_q15 = 22938;
    control.gamma_num_q15 = 18022;
    control.gamma_ltp_q15 = 16384;
    control.impulse_len = 20;
    return;
  }
  const PostfilterControl ceiling{};
  auto ramp = [lower = lp_mode == LpMode::kBackward && stationarity_flag == 1](Word& factor, Word step, Word top) {
    if (lower) {
      factor = sub16(factor, step);
      if (factor < 0) factor = 0;
    } else {
      factor = add16(factor, step);
      if (factor > top) factor = top;
    }
  };
  ramp(control.gamma_ltp_q15, 410, ceiling.gamma_ltp_q15);
  ramp(control.gamma_den_q15, 1147, ceiling.gamma_den_q15);
  ramp(control.gamma_num_q15, 1065, ceiling.gamma_num_q15);
  control.impulse_len = 32;
}

LongTermChoice search_long_term_delay(const Word* s, Word t0, Word* fractional_window) {
  const LongTermChoice off{};

  const Long base_energy = dot(s, s, kN);
  if (base_energy == 0) return off;
  Word base_shift = sub16(16, norm32(base_energy));
  Word base_norm;
  if (base_shift > 0) {
    base_norm = lo16(shr32(base_energy, base_shift));
  } else {
    base_shift = 0;
    base_norm = lo16(base_energy);
  }

  // Integer delays t0 - 1 .. t0 + 1; the smallest wins ties.
  const Word first = sub16(t0, 1);
  Long int_corr[3];
  kernels::dot_rows(s, s - first, -1, 3, kN, int_corr);
  Long best_corr = -1;
  Word best_i = 0;
  for (Word i = 0; i < 3; ++i) {
    Long corr = int_corr[i];
    if (corr < 0) corr = 0;
    if (sub32(corr, best_corr) > 0) {
      best_corr = corr;
      best_i = i;
    }
  }
  if (best_corr == 0) return off;
  const Word lt_delay = add16(first, best_i);
  const Long int_energy = dot(s - lt_delay, s - lt_delay, kN);
  if (int_energy == 0) return off;

  // Fractional candidates y_j[0..40], 1/8 to 7/8 of a sample around lt_delay + 1/2.
  Word y[kPhases][kN + 1];
  Long energy_a[kPhases];  // of y_j[0..39]
  Long energy_b[kPhases];  // of y_j[1..40]
  kernels::fractional_candidates(s - lt_delay + 1, kShortTaps, y, energy_a, energy_b);
  Long peak_energy = int_energy;
  for (int j = 0; j < kPhases; ++j) {
    const Long candidate = abs16(y[j][0]) > abs16(y[j][kN]) ? energy_a[j] : energy_b[j];
    if (sub32(candidate, peak_energy) > 0) peak_energy = candidate;
  }

  const Word peak_shift = sub16(16, norm32(peak_energy));
  if (peak_shift <= 0) return off;
  const Word corr_shift = sub16(peak_shift, base_shift) < 0 ? base_shift : peak_shift;

  // The integer delay is the first candidate; a later one must be strictly better.
  Long corr[2][kPhases];  // of s with y_j[o..o + 39]
  kernels::dot_rows(s, y[0], kN + 1, kPhases, kN, corr[0]);
  kernels::dot_rows(s, y[0] + 1, kN + 1, kPhases, kN, corr[1]);
  const Word num0 = lo16(shr32(best_corr, corr_shift));
  kernels::DelayChoice best{num0, dpf_split(mul32(num0, num0)), lo16(shr32(int_energy, peak_shift)), 1, 0};
  kernels::choose_fractional(corr, energy_a, energy_b, corr_shift, peak_shift, best);
  const Word num = best.num;
  const Word den = best.den;
  if (num == 0 || sub16(den, 1) <= 0) return off;

  // Normalised correlation squared of at least 0.5.
  Long p = dpf_join(best.num_sq.hi, best.num_sq.lo);
  Long e = mul32(den, base_norm);
  const Word d = add16(sub16(sub16(shl16(corr_shift, 1), peak_shift), base_shift), 1);
  if (d < 0) p = shr32(p, neg16(d));
  if (d > 0) e = shr32(e, d);
  if (sub32(p, e) < 0) return off;

  if (fractional_window != nullptr && best.phase != 0) {
    const Word* window = y[best.phase - 1] + best.offset;
    std::copy(window, window + kN, fractional_window);
  }
  return {sub16(add16(lt_delay, 1), best.offset), best.phase, best.offset, num, corr_shift, den, peak_shift};
}

Word long_term_weight(Word num, Word num_shift, Word den, Word den_shift, Word gamma_ltp_q15) {
  const Word t = sub16(num_shift, den_shift);
  if (t >= 0) {
    den = shr16(den, t);
  } else {
    num = shl16(num, t);
  }
  const Word h = shr16(den, 1);
  Word divisor;
  if (sub16(num, den) >= 0) {
    if (gamma_ltp_q15 == 16384) return 21845;
    divisor = add16(h, shr16(mul16_round(den, gamma_ltp_q15), 1));
    // An aligned denominator of 0 or 1 leaves 0 / 0. The gain is at least 1 here,
    // so the weight is the one for a gain of exactly 1: 1 / (1 + gamma_ltp_q15), formed
    // with a denominator of one half in Q15. It equals 21845 for gamma_ltp_q15 = 0.5
    // (the exact path above) and 32767 for gamma_ltp_q15 = 0.
    if (divisor == 0) return div16(16384, add16(16384, shr16(gamma_ltp_q15, 1)));
  } else {
    const Word p = gamma_ltp_q15 == 16384 ? shr16(num, 2) : shr16(mul16_round(num, gamma_ltp_q15), 1);
    divisor = add16(h, p);
    // 0 / 0 here means a zero numerator: no long-term gain, the current sample
    // keeps its full weight.
    if (divisor == 0) return 32767;
  }
  return div16(h, divisor);
}

Word postfilter_subframe(PostfilterState& state, const PostfilterInput& in,
                         const PostfilterControl& control, Word* out) {
  const Word t0 = in.t0;
  const Word* synth = in.synth;
  const Word* lp = in.lp;
  const int order = in.order;
  const Word frame_type = in.frame_type;
  Word den_coeffs[31];
  weight_lpc_by(lp, weight_powers(state.denominator_powers, control.gamma_den_q15, order), order, den_coeffs);
  Word* numerator = state.numerator_coeffs.data();
  weight_lpc_by(lp, weight_powers(state.numerator_powers, control.gamma_num_q15, order), order, numerator);
  std::fill(numerator + order + 1, numerator + 31, Word{0});

  Word* residual = state.residual_buffer.data() + kHist;
  residual_filter(order, numerator, synth, residual, kN);

  // r[-30..-1] are the last short-term outputs of the previous subframe (the
  // synthesis memory, r[-1] the newest), after the pad the synthesis kernel may
  // read; r[0..39] the long-term output, then the short-term one in place.
  constexpr int kMemory = std::tuple_size_v<decltype(state.synthesis_memory)>;
  Word r_buffer[40 + kN] = {};
  Word* r = r_buffer + 40;
  std::copy(state.synthesis_memory.begin(), state.synthesis_memory.end(), r - kMemory);
  Word voicing = 0;
  if (sub16(frame_type, 1) > 0) {
    voicing = long_term_postfilter(residual, t0, control.gamma_ltp_q15, r);
  } else {
    std::copy(residual, residual + kN, r);
  }

  const Word mu = estimate_tilt(numerator, den_coeffs, order, control.impulse_len, r);

  kernels::synthesis(order, den_coeffs, r, r, kN);
  std::copy(r + kN - kMemory, r + kN, state.synthesis_memory.begin());

  compensate_tilt(r, mu, out);
  control_gain(synth, out, state.agc_gain);

  std::copy(state.residual_buffer.begin() + kN, state.residual_buffer.end(),
            state.residual_buffer.begin());
  return voicing;
}

}  // namespace lark
