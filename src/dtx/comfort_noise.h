// Comfort noise: the excitation that fills inactive frames, and the decoder's
// handling of SID and untransmitted frames. The encoder runs the same generator on
// its inactive frames, so both sides keep identical excitation histories, seeds,
// gains and filters, and speech resumes from the same state.
#pragma once

#include <array>

#include "dtx/sid.h"
#include "excitation/adaptive_codebook.h"
#include "fixed_point/basic_ops.h"
#include "frame_layout.h"
#include "lpc/lsp_quantizer.h"

namespace lark {

inline constexpr int kComfortPulses = 4;
// Random numbers the generator draws per subframe: three for the parameters and
// twelve for each of the 40 Gaussian samples.
inline constexpr int kComfortDrawsPerSubframe = 3 + 40 * 12;
// Largest magnitude of a comfort-noise pulse.
inline constexpr Word kComfortPulseLimit = 5000;

// The decoder's SID LSPs before its first SID.
inline constexpr LpVector kComfortNoiseResetLsp = {
    31441, 27566, 21458, 13612, 4663, -4663, -13612, -21458, -27566, -31441};

// The decoder's comfort-noise memories. A default-constructed state is the state
// of a new run; `reset_comfort_noise` restarts sid_lsp and last_sid_gain only.
struct ComfortNoiseState {
  // Q15, LSPs of the last SID.
  LpVector sid_lsp = kComfortNoiseResetLsp;
  // sid_gain_table entry of the last SID.
  Word last_sid_gain = 2;
  // Smoothed gain applied to the generator; never reset.
  Word cng_gain = 0;
};

void reset_comfort_noise(ComfortNoiseState& state);

// The random parameters of one subframe: lag T0 (40..103) with fraction frac
// (-1, 0, 1; 0 twice as likely), four pulse positions on the tracks {0, 5, .., 35},
// {1, 6, .., 36}, {2, 7, .., 37} and {3, 4, 8, 9, .., 38, 39} with their signs
// (1 adds, 0 subtracts), and u (0..8191), the pitch gain in Q14.
struct ComfortNoiseDraw {
  Word T0 = 0;
  Word frac = 0;
  std::array<Word, kComfortPulses> pos{};
  std::array<Word, kComfortPulses> sign{};
  Word u = 0;
};
// Draws them from seed (three numbers).
[[nodiscard]] ComfortNoiseDraw draw_comfort_noise_parameters(Word& seed);

// A roughly Gaussian sample (sum of twelve draws / 128).
[[nodiscard]] Word gaussian_sample(Word& seed);

// Largest even c <= 32766 with 2 c^2 <= L (the integer part of sqrt(L / 2) with
// bit 0 cleared); 0 for L < 8.
[[nodiscard]] Word sqrt_q(Long L);

// Writes the 80 comfort-noise samples excitation[0..79] at gain (1..15962; about
// eight times the RMS produced): per subframe a random adaptive-codebook part,
// a scaled Gaussian vector and four pulses whose amplitude brings the subframe's
// energy to 40 (gain / 8)^2. excitation[-154..-1] must hold the past excitation.
// The encoder passes its taming memory, updated once per subframe; the decoder
// passes nullptr.
void generate_comfort_excitation(Word gain, Word* excitation, Word& seed,
                                 ExcitationErrorMemory* taming_memory);

// The gain of the next inactive frame: the SID gain itself after speech
// (restart), otherwise 7/8 of the previous gain plus 1/8 of the SID gain.
[[nodiscard]] Word smooth_comfort_noise_gain(Word cng_gain, Word last_sid_gain, bool restart);

// Where an inactive frame's comfort noise goes, and the memories of its side
// (encoder or decoder) that the frame advances.
struct ComfortNoiseFrame {
  Word* excitation = nullptr;    // as for `generate_comfort_excitation`
  Word* previous_lsp = nullptr;  // read, then replaced by the SID LSPs
  Word* filters = nullptr;       // receives the two subframe filters (22 words, order 10, Q12)
  Word* seed = nullptr;          // the side's comfort-noise seed
  ExcitationErrorMemory* taming_memory = nullptr;  // the encoder's; nullptr in the decoder
};

// The part of an inactive frame that both sides run once the frame's SID gain and
// LSPs are known: cng_gain follows last_sid_gain, the excitation is generated, the
// two subframe filters are interpolated from the previous LSPs to sid_lsp, and the
// previous LSPs become sid_lsp.
void produce_comfort_noise_frame(bool restart, Word last_sid_gain, Word& cng_gain,
                                 const Word* sid_lsp, const ComfortNoiseFrame& frame);

// What the decoder knows of the frames before an inactive one: the FrameType of
// the previous frame and the excitation energy (mantissa, shift) of the last good
// speech frame, used when an untransmitted frame follows speech.
struct ComfortNoiseHistory {
  Word previous_type = 0;
  Word energy_mantissa = 0;
  Word energy_shift = 0;
};

// Decodes a SID or untransmitted frame (also an erased frame that follows one).
// type: kSid or kUntransmitted; sid is read only for a SID. lsp_memory is the LSP
// decoder's predictor memory, which a SID advances.
[[nodiscard]] LspStabilityWarnings decode_comfort_noise(
    ComfortNoiseState& state, const SidPredictors& predictors, const ComfortNoiseHistory& history,
    FrameType type, const SidParams& sid, const ComfortNoiseFrame& frame,
    LspPredictorMemory& lsp_memory);

}  // namespace lark
