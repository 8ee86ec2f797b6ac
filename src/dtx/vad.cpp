#include "dtx/vad.h"

#include <cstddef>

#include "fixed_point/extended_ops.h"

namespace lark {
namespace {

constexpr Word kStartupFrames = 32;
constexpr Word kMinBufferingFrames = 128;
constexpr Word kLowEnergy = 3072;  // below this a frame is inactive whatever its shape
constexpr Word kEnergyStep = 614;  // 0.3 decades
constexpr Word kSpectralDistanceLimit = 83;

// Weights of autocorrelation lags 0..12 that turn the frame energy into the
// energy below about 1 kHz.
constexpr std::array<Word, kVadAutocorrelationLags> kLowBandWeights = {
    7869, 7011, 4838, 2299, 321, -660, -782, -484, -164, 3, 39, 21, 4};

// Indexed by the number of quiet start-up frames q: mantissa (Q15) and left shift
// with mantissa * 2^shift / 32768 ~ 32 / (32 - q). The last entry (q = 32, no
// active start-up frame) turns the means into 0.
constexpr std::array<Word, kStartupFrames + 1> kInitMantissa = {
    32767, 16913, 17476, 18079, 18725, 19418, 20165, 20972, 21845, 22795, 23831,
    24966, 26214, 27594, 29127, 30840, 32767, 17476, 18725, 20165, 21845, 23831,
    26214, 29127, 32767, 18725, 21845, 26214, 32767, 21845, 32767, 32767, 0};
constexpr std::array<Word, kStartupFrames + 1> kInitShift = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                             1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                                             2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 0};

// Old and new weight (Q15) of a background-mean update.
struct UpdateSpeed {
  Word old_weight;
  Word new_weight;
};

struct UpdateSpeeds {
  UpdateSpeed energy;  // both energies
  UpdateSpeed zero_crossing;
  UpdateSpeed lsf;
};

// The means adapt fast right after a re-anchoring and slow down as updates accumulate.
UpdateSpeeds update_speeds(Word update_count) {
  if (update_count < 20) return {{24576, 8192}, {26214, 6554}, {19661, 13017}};
  if (update_count < 30) return {{31130, 1638}, {30147, 2621}, {21299, 11469}};
  if (update_count < 40) return {{31785, 983}, {30802, 1966}, {22938, 9830}};
  if (update_count < 50) return {{32440, 328}, {31457, 1311}, {24576, 8192}};
  if (update_count < 60) return {{32604, 164}, {32440, 328}, {24576, 8192}};
  return {{32604, 164}, {32702, 66}, {24576, 8192}};
}

Word blend(Word mean, Word value, UpdateSpeed speed) {
  return hi16(mac32(mul32(speed.old_weight, mean), speed.new_weight, value));
}

// Adds 1/32 of value to a start-up accumulator.
Word accumulate_32nd(Word mean, Word value) { return hi16(mac32(deposit_hi(mean), value, 1024)); }

Word scale_startup_mean(Word mean, Word mantissa, Word shift) {
  return hi16(shl32(mul32(mean, mantissa), shift));
}

struct Features {
  Word energy;
  Word low_energy;
  Word spectral_distance;
  Word zero_crossing;
};

Features compute_features(const VadState& st, const Word* lsf, const Word* r_hi, const Word* r_lo,
                          Word energy_exponent, const Word* speech) {
  Features f{};
  f.energy = log10_energy_q11(dpf_join(r_hi[0], r_lo[0]), energy_exponent);

  Long x = 0;
  for (std::size_t i = 1; i < kLowBandWeights.size(); ++i)
    x = mac32(x, r_hi[i], kLowBandWeights[i]);
  x = shl32(x, 1);
  x = mac32(x, r_hi[0], kLowBandWeights[0]);
  f.low_energy = log10_energy_q11(x, energy_exponent);

  Long d = 0;
  for (std::size_t i = 0; i < kLpOrder; ++i) {
    const Word t = sub16(lsf[i], st.mean_lsf[i]);
    d = mac32(d, t, t);
  }
  f.spectral_distance = hi16(d);

  // The 80 sample pairs ending in the coded frame and its first look-ahead sample.
  Word zc = 0;
  for (int i = 121; i <= 200; ++i) {
    if (mul16(speech[i - 1], speech[i]) < 0) zc = add16(zc, 410);
  }
  f.zero_crossing = zc;
  return f;
}

Word minimum_of_history(const VadState& st) {
  Word m = st.min_history[0];
  for (std::size_t i = 1; i < st.min_history.size(); ++i) {
    if (st.min_history[i] < m) m = st.min_history[i];
  }
  return m;
}

// Tracks the energy minimum: frames up to 128 fill min_history block by block,
// later frames slide it by one block every 8 frames.
void track_minimum(VadState& st, Word k, Word energy) {
  const bool block_end = k % 8 == 0;
  if (k <= kMinBufferingFrames) {
    if (energy < st.running_min) {
      st.running_min = energy;
      st.previous_min = energy;
    }
    if (block_end) {
      const Word slot = sub16(shr16(k, 3), 1);
      if (slot >= 0) st.min_history[static_cast<std::size_t>(slot)] = st.running_min;
      st.running_min = 32767;
    }
  }
  if (block_end) st.previous_min = minimum_of_history(st);
  if (k > kMinBufferingFrames) {
    if (k % 8 == 1) {
      st.block_min = 32767;
      st.running_min = st.previous_min;
    }
    if (energy < st.running_min) st.running_min = energy;
    if (energy < st.block_min) st.block_min = energy;
    if (block_end) {
      for (std::size_t i = 0; i + 1 < st.min_history.size(); ++i) {
        st.min_history[i] = st.min_history[i + 1];
      }
      st.min_history.back() = st.block_min;
      st.previous_min = minimum_of_history(st);
    }
  }
}

// Frames 1..32: energy-only decisions while the means accumulate; frame 32 turns
// the accumulated sums into averages over the active start-up frames.
Word learn_startup_means(VadState& st, Word k, const Features& f, const Word* lsf) {
  Word vad = 0;
  if (f.energy < kLowEnergy) {
    st.low_energy_count = add16(st.low_energy_count, 1);
  } else {
    vad = 1;
    st.init_energy = accumulate_32nd(st.init_energy, f.energy);
    st.mean_zero_crossing = accumulate_32nd(st.mean_zero_crossing, f.zero_crossing);
    for (std::size_t i = 0; i < kLpOrder; ++i) {
      st.mean_lsf[i] = accumulate_32nd(st.mean_lsf[i], lsf[i]);
    }
  }
  if (k == kStartupFrames) {
    // More than 32 quiet frames only arise from repeated indices; they scale like 32.
    const auto q = static_cast<std::size_t>(
        st.low_energy_count < kStartupFrames ? st.low_energy_count : kStartupFrames);
    const Word mantissa = kInitMantissa[q];
    const Word shift = kInitShift[q];
    st.init_energy = scale_startup_mean(st.init_energy, mantissa, shift);
    st.mean_zero_crossing = scale_startup_mean(st.mean_zero_crossing, mantissa, shift);
    for (Word& m : st.mean_lsf) m = scale_startup_mean(m, mantissa, shift);
    st.mean_energy = sub16(st.init_energy, 2048);
    st.mean_low_energy = sub16(st.init_energy, 2458);
  }
  return vad;
}

Word apply_hangovers(VadState& st, Word vad, Word d_energy, Word energy, Word previous_vad,
                     Word previous_previous_vad) {
  st.smoothing_flag = 0;

  // Keeps a frame active that is still clearly above the background.
  if (previous_vad == 1 && vad == 0 && add16(d_energy, 410) < 0 && energy > kLowEnergy) {
    vad = 1;
    st.smoothing_flag = 1;
  }

  // Extends activity over steady energy, at most five times before pausing a frame.
  if (st.extension_allowed == 1) {
    if (previous_previous_vad == 1 && previous_vad == 1 && vad == 0 &&
        abs16(sub16(st.previous_energy, energy)) <= kEnergyStep) {
      st.extension_count = add16(st.extension_count, 1);
      vad = 1;
      st.smoothing_flag = 1;
      if (st.extension_count > 4) {
        st.extension_count = 0;
        st.extension_allowed = 0;
      }
    }
  } else {
    st.extension_allowed = 1;
  }

  // After a long silence, a single frame without an energy rise stays inactive.
  if (vad == 0) {
    st.silence_count = add16(st.silence_count, 1);
  } else {
    if (st.silence_count > 10 && sub16(energy, st.previous_energy) <= kEnergyStep) {
      vad = 0;
      st.silence_count = 0;
    }
    if (vad == 1) st.silence_count = 0;
  }
  return vad;
}

void update_background(VadState& st, const Features& f, const Word* lsf) {
  st.update_count = add16(st.update_count, 1);
  const UpdateSpeeds s = update_speeds(st.update_count);
  st.mean_energy = blend(st.mean_energy, f.energy, s.energy);
  st.mean_low_energy = blend(st.mean_low_energy, f.low_energy, s.energy);
  st.mean_zero_crossing = blend(st.mean_zero_crossing, f.zero_crossing, s.zero_crossing);
  for (std::size_t i = 0; i < kLpOrder; ++i) {
    st.mean_lsf[i] = blend(st.mean_lsf[i], lsf[i], s.lsf);
  }
}

Word decide(VadState& st, Word k, Word rc1, const Features& f, const Word* lsf, Word previous_vad,
            Word previous_previous_vad) {
  const Word d_energy = sub16(st.mean_energy, f.energy);
  const Word d_low = sub16(st.mean_low_energy, f.low_energy);
  const Word d_zc = sub16(st.mean_zero_crossing, f.zero_crossing);

  Word vad = 0;
  if (f.energy >= kLowEnergy)
    vad = classify_vad_features(d_low, d_energy, f.spectral_distance, d_zc);
  vad = apply_hangovers(st, vad, d_energy, f.energy, previous_vad, previous_previous_vad);

  const bool below_background = sub16(sub16(f.energy, kEnergyStep), st.mean_energy) < 0;
  if (below_background && k > kMinBufferingFrames && st.smoothing_flag == 0 && rc1 < 19661) vad = 0;

  if (below_background && rc1 < 24576 && f.spectral_distance < kSpectralDistanceLimit) {
    update_background(st, f, lsf);
  }

  // The energy mean follows the tracked minimum when it falls below it with an
  // unchanged spectrum, or when it lies more than a decade above it.
  if (k > kMinBufferingFrames) {
    const bool under_min =
        sub16(st.mean_energy, st.running_min) < 0 && f.spectral_distance < kSpectralDistanceLimit;
    if (under_min || sub16(st.mean_energy, st.running_min) > 2048) {
      st.mean_energy = st.running_min;
      st.update_count = 0;
    }
  }
  return vad;
}

}  // namespace

void reset_vad(VadState& st) {
  st.mean_energy = 0;
  st.mean_low_energy = 0;
  st.mean_zero_crossing = 0;
  st.mean_lsf.fill(0);
  st.init_energy = 0;
  st.running_min = 32767;
  st.update_count = 0;
  st.low_energy_count = 0;
  st.extension_count = 0;
  st.extension_allowed = 1;
  st.silence_count = 0;
}

Word log10_energy_q11(Long energy, Word energy_exponent) {
  const Log2Result l = log2_q(energy);
  Long x = dpf_mul16(l.exponent, l.fraction, 9864);  // 9864 = log10(2) in Q15
  x = mac32(x, 9864, sub16(sub16(energy_exponent, 1), 1));
  return sub16(hi16(shl32(x, 11)), 4875);  // 4875 = 2048 log10(240)
}

Word classify_vad_features(Word d_low, Word d_energy, Word sd, Word d_zc) {
  if (add32(shr32(mac32(mul32(d_zc, -14680), 8192, -28521), 8), deposit_hi(sd)) > 0) return 1;
  if (add32(shr32(mac32(mul32(d_zc, 19065), 8192, -19446), 7), deposit_hi(sd)) > 0) return 1;
  if (add32(shr32(mac32(mul32(d_zc, 20480), 8192, 16384), 2), deposit_hi(d_energy)) < 0) return 1;
  if (add32(shr32(mac32(mul32(d_zc, -16384), 8192, 19660), 2), deposit_hi(d_energy)) < 0) return 1;
  if (mac32(mul32(d_energy, 32767), 1024, 30802) < 0) return 1;
  if (mac32(mac32(mul32(sd, -28160), 64, 19988), d_energy, 512) < 0) return 1;
  if (mac32(mul32(sd, 32767), 32, -30199) > 0) return 1;
  if (add32(shr32(mac32(mul32(d_zc, -20480), 8192, 22938), 2), deposit_hi(d_energy)) < 0) return 1;
  if (add32(shr32(mac32(mul32(d_zc, 23831), 4096, 31576), 2), deposit_hi(d_energy)) < 0) return 1;
  if (mac32(mac32(mul32(sd, -22400), 32, 25395), d_low, 256) < 0) return 1;
  if (add32(mac32(mul32(d_energy, -30427), 256, -29959), deposit_hi(d_low)) > 0) return 1;
  if (add32(mac32(mul32(d_energy, -23406), 512, 28087), deposit_hi(d_low)) < 0) return 1;
  return mac32(mac32(mul32(d_energy, 24576), 1024, 29491), d_low, 16384) < 0 ? 1 : 0;
}

ActivityDecision detect_voice_activity(VadState& st, const ActivityInputs& in) {
  const Features f = compute_features(st, in.lsf, in.r_hi, in.r_lo, in.energy_exponent, in.speech);
  ActivityDecision out;
  out.frame_energy = f.energy;
  const Word k = in.frame_index;

  track_minimum(st, k, f.energy);

  if (k <= kStartupFrames) {
    out.vad = learn_startup_means(st, k, f, in.lsf);
    if (k < kStartupFrames) {
      st.previous_energy = f.energy;
      return out;
    }
  }

  out.vad = decide(st, k, in.rc[1], f, in.lsf, in.previous_vad, in.previous_previous_vad);
  st.previous_energy = f.energy;
  return out;
}

}  // namespace lark
