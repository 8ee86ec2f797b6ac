// Pieces shared by the fast forms of the kernels (kernels.cpp, kernels_x86.cpp):
// the bounds that decide when plain integers equal the operator chains.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fixed_point/filters.h"
#include "fixed_point/kernels.h"

namespace lark::kernels {

inline constexpr int kMaxOrder = 40;  // filter orders the kernels take
inline constexpr int kMaxBlock = 80;  // block lengths the checking build copies

[[nodiscard]] inline std::int32_t magnitude(Word v) { return v < 0 ? -std::int32_t{v} : v; }

// Sum of |v[i]| over v[0..n-1] (n <= 80, so no int32 overflow).
[[nodiscard]] inline std::int64_t sum_of_magnitudes(const Word* v, int n) {
  std::int32_t s = 0;
  for (int i = 0; i < n; ++i) s += magnitude(v[i]);
  return s;
}

// One synthesis output from the plain sum s = sum_{i=1..m} a[i] y[k - i] of a
// sample whose chain fits_exact_chain: round16(shl32(2 (x a0 - s), 3)). Neither
// operator saturates (nor touches the flag) while 16 (x a0 - s) + 32768 stays
// within the long range; otherwise they run.
[[nodiscard]] inline Word finish_synthesis_sample(Word x, Word a0, std::int32_t s) {
  const std::int64_t t = 16 * (std::int64_t{x} * a0 - s);
  if (t >= kLongMin && t <= kLongMax - 32768) return static_cast<Word>((t + 32768) >> 16);
  return round16(shl32(2 * (std::int32_t{x} * a0 - s), 3));
}

// The bound under which a synthesis sample's chain fits_exact_chain: its terms
// add up to at most max|x| |a0| + max|y| sum|a1..am|, with max|y| over the past
// outputs and those computed so far. Returns the largest output magnitude that
// keeps every further sample within the bound (max|y| only grows, so after an
// output above it every later sample runs the chain), or -1 when the past
// outputs already exceed it.
[[nodiscard]] inline std::int64_t synthesis_output_limit(int m, const Word* a, const Word* x, const Word* out, int n) {
  const std::int64_t budget = kExactChainLimit - std::int64_t{largest_magnitude(x, n)} * magnitude(a[0]);
  if (budget < 0) return -1;
  const std::int64_t rest = sum_of_magnitudes(a + 1, m);
  const std::int64_t y_limit = rest == 0 ? std::int64_t{kWordMax} + 1 : budget / rest;
  return largest_magnitude(out - m, m) > y_limit ? -1 : y_limit;
}

// The plain sum of a[i] b[i], i < n, in sum; returns whether the terms'
// magnitudes fit_exact_chain.
[[nodiscard]] bool exact_dot_sum(const Word* a, const Word* b, int n, std::int64_t& sum);
// dot_chain from the exact sum and magnitude sum when they fit, else the chain.
[[nodiscard]] Long dot_exact_or_chain(const Word* a, const Word* b, int n);
// Whether every output of residual_chain / convolve_chain fits_exact_chain.
[[nodiscard]] bool residual_fits(int m, const Word* a, const Word* x, int n);
[[nodiscard]] bool convolve_fits(const Word* x, const Word* h, int n);
[[nodiscard]] bool fir_fits(const Word* t, int taps, const Word* x, int n);
// The bound of lag_interpolation: every sample's terms add up to at most
// sum(|taps|) max|p| over the words it reads, p[-9 .. n + 9] as they stand before
// the call and the outputs made so far. Returns the largest output magnitude that
// keeps the bound for every further sample, or -1 when the words read before any
// output already break it.
[[nodiscard]] std::int64_t lag_interpolation_read_limit(const Word* p, const Word* left, const Word* right, int n);

// mul16(a, b) for the signs of signed_gather, as a plain product: (a b) >> 15,
// 32767 for the one product that saturates, (-32768)^2 (which also sets the
// flag, but the outer mul16 clears it again).
[[nodiscard]] inline std::int32_t sign_product(Word a, Word b) {
  const std::int32_t p = (std::int32_t{a} * b) >> 15;
  return p > kWordMax ? std::int32_t{kWordMax} : p;
}


[[nodiscard]] constexpr std::int32_t clamp_to_word(std::int32_t s) {
  return s > kWordMax ? kWordMax : (s < kWordMin ? kWordMin : s);
}

// shift_words in plain shifts: right shifts never saturate, left shifts do not
// when the largest magnitude (32768 for -32768) shifted stays at most 32767.
[[nodiscard]] inline bool shift_words_fit(const Word* x, int n, Word shift) {
  if (shift >= 0) return true;
  if (shift < -15) return false;
  return (std::int64_t{largest_magnitude(x, n)} << -shift) <= kWordMax;
}
[[nodiscard]] inline Word shifted_word(Word x, Word shift) {
  if (shift >= 15) return x < 0 ? Word{-1} : Word{0};
  return static_cast<Word>(shift >= 0 ? x >> shift : x * (1 << -shift));
}

// tilt_compensation in plain integers: r << 15 (at most 2^30) plus 2 b2 r[i-1]
// (|b2| <= 16384: at most 2^30) plus 16384 stays below 2^31 when |b2| < 16384, so
// the first chain is exact; 2 y d + k with 0 <= d <= 32767 and |k| <= 2^16 stays
// within 2^31 - 2^17 + 2^16: the second is exact up to its final sat16, which
// clears the flag or sets it.
[[nodiscard]] inline bool tilt_compensation_fits(Word b2, Word d, Long k, Word a) {
  return b2 > -16384 && b2 < 16384 && d >= 0 && k >= -65536 && k <= 65536 && a >= 0 && a < 31;
}
[[nodiscard]] inline std::int32_t tilt_sum(Word r, Word r1, Word b2, Word d, Long k, Word a) {
  const std::int32_t acc = (std::int32_t{r} << 15) + 2 * std::int32_t{b2} * r1 + 16384;
  const auto y = static_cast<Word>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(acc >> 15)));
  return (2 * std::int32_t{y} * d + k) >> a;
}
[[nodiscard]] inline Word tilt_compensated(Word r, Word r1, Word b2, Word d, Long k, Word a) {
  return static_cast<Word>(std::clamp(tilt_sum(r, r1, b2, d, k, a), std::int32_t{kWordMin}, std::int32_t{kWordMax}));
}
[[nodiscard]] inline Word tilt_flag(Word r, Word r1, Word b2, Word d, Long k, Word a) {
  const std::int32_t v = tilt_sum(r, r1, b2, d, k, a);
  return v > kWordMax || v < kWordMin ? Word{1} : Word{0};
}

// Whether a Chebyshev step (chebyshev_chain) from the accumulator s, with the one
// before it under the same bound (or the starting 1.0 <= 256 << 16), is exact: for
// |s| < 2^29 the doubled dpf_mul16 stays within 2^30 + 2^17 and the three terms
// added to it within 2^29 + 2^16 + 2^28, so no partial sum leaves the long range
// and no product is (-32768)^2.
[[nodiscard]] constexpr bool chebyshev_step_fits(std::int64_t s) {
  return s > -(std::int64_t{1} << 29) && s < (std::int64_t{1} << 29);
}

// The coefficients under which the plain biquad holds: no product of a memory or
// input word with a coefficient is (-32768)^2, and the shifts are 0..15 (their
// 64-bit products then stay exact). Every partial sum is checked with fits_long.
[[nodiscard]] constexpr bool biquad_fits(const BiquadCoefficients& c) {
  return c.a1 != kWordMin && c.a2 != kWordMin && c.b0 != kWordMin && c.b1 != kWordMin && c.b2 != kWordMin &&
         c.state_shift >= 0 && c.state_shift <= 15 && c.output_shift >= 0 && c.output_shift <= 15;
}

// One row's error in the codebook searches (nearest_row_chain,
// nearest_weighted_row_chain).
[[nodiscard]] Long squared_error_chain(const Word* t, const Word* row);
[[nodiscard]] Long weighted_error_chain(const Word* b, const Word* w, const Word* row, int first);

// The codebook searches in plain integers. With weights w[first .. first + 4] all
// positive, mul16(w, e) has the sign of e and never saturates (|mul16(w, e)| <=
// 32767, so mul32's saturating case (-32768)^2 cannot occur either): every term,
// like every square, is non-negative, the partial sums only grow, and a row's
// chain is min(2 s, kLongMax) for the plain sum s of its terms' halves. A row then
// beats another exactly when its s, clamped to kErrorKeyCeiling, is smaller
// (2 s <= 2^31 - 2 below the ceiling, kLongMax from it on).
inline constexpr std::int64_t kErrorKeyCeiling = std::int64_t{1} << 30;
[[nodiscard]] inline bool positive_weights(const Word* w, int first) {
  for (int j = first; j < first + 5; ++j) {
    if (w[j] <= 0) return false;
  }
  return true;
}
// The flag as one row's squared_error_chain / weighted_error_chain (positive
// weights) leaves it: the chain starts afresh at its last sub16 (and mul16), which
// clear or set it, and only the last mac32 may set it after that.
[[nodiscard]] Word squared_error_flag(const Word* t, const Word* row);
[[nodiscard]] Word weighted_error_flag(const Word* b, const Word* w, const Word* row, int first);

// The memories the plain biquad takes: both outputs' low halves in 0..32767 (as
// dpf_split leaves them), so that each output memory is half the long it stands
// for as s = hi 2^15 + lo, and splits back to the same words.
[[nodiscard]] constexpr bool biquad_memory_fits(const BiquadState& s) { return s.y1.lo >= 0 && s.y2.lo >= 0; }

// The plain table, which a vector table copies before replacing some entries.
[[nodiscard]] const KernelTable& plain_kernels();

namespace plain {
// Plain forms the vector table shares or falls back to.
bool shift_in(std::int32_t f, const Word* h, Word* w, int n);
Long magnitude_sum(const Word* x, int n);
Word peak_bits(const Word* x, int n);
void shift_words(const Word* x, Word* y, int n, Word shift);
std::int32_t dpf_dot(const Word* a_hi, const Word* a_lo, const Word* b_hi, const Word* b_lo, int n);
Word chebyshev(Word x, const Word* f, Word one, Word final_shift);
void biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length);
Word nearest_row(const Word* t, const Word* rows, int count);
Word nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first);
void chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out);
int lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift, Word* roots,
              int wanted);
void lsp_to_lp(const Word* lsp, Word* a);
void normalised_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);
void lsp_to_lsf(const Word* lsp, Word* lsf, int m, const Word* cosines, const Word* inverse_slopes);
void ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory, const Word* sum_inverse);
void ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum);
// biquad for inputs and input memory of magnitude at most largest_input.
void biquad_with_input_bound(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length,
                             std::int32_t largest_input);
// Coefficient i of ma_residual / ma_compose; saturated is set if an operator of
// its chain would saturate.
Word ma_residual_at(int i, const Word* lsf, const Word* taps, const Word* memory, const Word* sum_inverse,
                    bool& saturated);
Word ma_compose_at(int i, const Word* residual, const Word* taps, const Word* memory, const Word* sum,
                   bool& saturated);
}  // namespace plain

// --- 11.8 kbit/s pulse search (kernels_codebook_11k.cpp, kernels_codebook_11k_x86.cpp)

// The flag pulse_pair_chain ends with, from its last candidate's num and den and
// the best that candidate met: its mul16 saturates (num = 32767: only cs2 = -32768
// gets there) or clears the flag, and of its msu32 only the sub32 may set it
// (num >= 0 and best_num >= -1 keep both mul32 from their saturating case).
[[nodiscard]] constexpr Word pulse_pair_flag(std::int32_t num, std::int32_t den, std::int32_t num_before,
                                             std::int32_t den_before) {
  const std::int64_t difference = 2 * std::int64_t{den_before} * num - 2 * std::int64_t{num_before} * den;
  return num == kWordMax || !fits_long(difference) ? 1 : 0;
}

namespace plain {
Long dot(const Word* a, const Word* b, int n);
int pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey, const Word* adjacent,
               Word& best_den);
bool add_pair(Word* v, const Word* a, const Word* b, int n);
void accumulate(Word* y, const Word* x, int n, bool subtract);
void impulse_correlations(const Word* h, std::int32_t* c);
void add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                     bool negative_y);
void pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal, Word* adjacent);
void pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track, const Word* sign,
                               const Word* diagonal, Word* cor);
void pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score);
// The per-track part of pulse_signs from the scores abs32(s) of every position.
void best_of_tracks(const Long* score, Word* best_position, Long* best_score);
void round_shifted(const Long* x, Word shift, Word* y, int n);
}  // namespace plain

namespace avx2 {
// Defined only where kernels_x86.cpp builds its AVX2 table.
int pulse_pair(Word cs, Word es, const Word* dx, const Word* dy, const Word* ex, const Word* ey, const Word* adjacent,
               Word& best_den);
bool add_pair(Word* v, const Word* a, const Word* b, int n);
void accumulate(Word* y, const Word* x, int n, bool subtract);
void impulse_correlations(const Word* h, std::int32_t* c);
void add_signed_rows(std::int32_t* sums, const std::int32_t* row_x, bool negative_x, const std::int32_t* row_y,
                     bool negative_y);
void pulse_tables_11k(const Word* hp, const Word* sign, const std::int32_t* c, Word* diagonal, Word* adjacent);
void pulse_vector_correlations(const Word* hp, const Word* v, const std::int32_t* sums, int track, const Word* sign,
                               const Word* diagonal, Word* cor);
void pulse_signs(Word kr, const Word* r, Word kd, Word* d, Word* sign, Word* best_position, Long* best_score);
void round_shifted(const Long* x, Word shift, Word* y, int n);
}  // namespace avx2

// --- the postfilter's kernels (kernels_post.cpp; AVX2 forms in kernels_post_x86.cpp) ---

// fractional_candidates in plain integers, for T the largest sum of a phase's
// |taps| and M the largest |x[-3..40]|: T M <= 2^30 - 2^14 - 1 keeps every fir
// chain exact and its round16 from saturating, so |y| <= (2 T M + 2^15) / 2^16 + 1
// = Y; 40 Y^2 within the exact-chain bound keeps both energies' chains exact. No
// step then touches the flag.
[[nodiscard]] constexpr bool fractional_candidates_fit(std::int64_t tap_sum, std::int64_t largest) {
  const std::int64_t reach = tap_sum * largest;
  if (reach > (std::int64_t{1} << 30) - (1 << 14) - 1) return false;
  const std::int64_t y = ((2 * reach + 32768) >> 16) + 1;
  return fits_exact_chain((kCandidateLength - 1) * y * y);
}
// choose_fractional in plain integers, for shifts of 0..30 and a best whose split
// square has both halves non-negative (as every split of a mul32 square has):
// every c_sq then splits the same way (mul32(c, c) >= 0, kLongMax for c = -32768),
// so neither dpf_mul16 meets mul32's saturating product, their mul16 never
// saturates, and 2 hi n + 2 mul16(lo, n) stays within the long range. Each
// candidate's mul16 clears the flag; of the rest only the comparison's sub32 can
// set it: the flag ends as the last candidate's difference leaves it.
[[nodiscard]] constexpr bool choose_fractional_fits(Word corr_shift, Word peak_shift, const DelayChoice& best) {
  return corr_shift >= 0 && corr_shift <= 30 && peak_shift >= 0 && peak_shift <= 30 && best.num_sq.hi >= 0 &&
         best.num_sq.lo >= 0;
}

// The largest sum of |taps[j][0..3]| over the phases.
[[nodiscard]] std::int64_t largest_tap_sum(const Word (*taps)[4]);

namespace plain {
void fractional_candidates(const Word* x, const Word (*taps)[4], Word (*y)[kCandidateLength], Long* energy_a,
                           Long* energy_b);
void dot_rows(const Word* a, const Word* rows, int stride, int count, int n, Long* out);
void choose_fractional(const Long (*corr)[kCandidatePhases], const Long* energy_a, const Long* energy_b,
                       Word corr_shift, Word peak_shift, DelayChoice& best);
}  // namespace plain

#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
namespace avx2 {
__attribute__((target("avx2"))) void fractional_candidates(const Word* x, const Word (*taps)[4],
                                                           Word (*y)[kCandidateLength], Long* energy_a,
                                                           Long* energy_b);
__attribute__((target("avx2"))) void dot_rows(const Word* a, const Word* rows, int stride, int count, int n,
                                              Long* out);
__attribute__((target("avx2"))) Long magnitude_sum(const Word* x, int n);
__attribute__((target("avx2"))) Word peak_bits(const Word* x, int n);
__attribute__((target("avx2"))) void shift_words(const Word* x, Word* y, int n, Word shift);
__attribute__((target("avx2"))) void biquad(BiquadState& state, const BiquadCoefficients& c, Word* signal, int length);
}  // namespace avx2
#endif

// The vector forms of the LSP quantizer's kernels (kernels_lsp_x86.cpp), for the
// AVX2 table.
#if defined(LARK_SIMD) && LARK_SIMD && defined(__x86_64__)
#define LARK_KERNELS_AVX2_LSP 1
#define LARK_TARGET_AVX2 __attribute__((target("avx2")))
namespace avx2 {
LARK_TARGET_AVX2 Word nearest_row(const Word* t, const Word* rows, int count);
LARK_TARGET_AVX2 Word nearest_weighted_row(const Word* b, const Word* w, const Word* rows, int count, int first);
LARK_TARGET_AVX2 void chebyshev_points(const Word* x, int n, const Word* f, Word one, Word final_shift, Word* out);
LARK_TARGET_AVX2 void ma_residual(const Word* lsf, Word* target, const Word* taps, const Word* memory,
                                  const Word* sum_inverse);
LARK_TARGET_AVX2 void ma_compose(const Word* residual, Word* lsf, const Word* taps, const Word* memory, const Word* sum);
LARK_TARGET_AVX2 void lsp_to_lp(const Word* lsp, Word* a);
int lsp_roots(const Word* grid, int points, const Word* p, const Word* q, Word one, Word final_shift, Word* roots,
              int wanted);
}  // namespace avx2
#else
#define LARK_KERNELS_AVX2_LSP 0
#endif

// --- 8.0 kbit/s fixed-codebook search and gain quantization (kernels_codebook_8k.cpp,
// kernels_codebook_8k_x86.cpp) -----------------------------------------------------

// Whether the search's plain forms hold: the magnitudes d[0..39] and the
// threshold are never negative. Proof: every add16 sum c then lies in
// 0..32767 (it saturates only upwards, to 32767), num = c^2 >> 15 <= 32766, and
// sub16(c, threshold) never saturates (so it clears the flag); the energies
// (2 times at most 4 diagonal words and 4 times at most 6 cross words) stay below
// 2^21, so no mac32 saturates and den is their shifted low word; num and best_num
// are never negative, so both products of a comparison stay below 2^30 in
// magnitude and msu32, saturating only towards the sign of the exact difference,
// has the sign of num * best_den - best_num * den.
[[nodiscard]] bool pulse_search_8k_fits(const Word* d, Word threshold);
// The 40 outputs of backward_correlation fit_exact_chain when the energies of x
// and h, ex and eh, have ex eh <= kExactChainLimit^2: every partial sum of
// |x[j] h[j - i]| is at most sqrt(ex eh) (Cauchy-Schwarz).
[[nodiscard]] bool backward_correlation_fits(std::int64_t ex, std::int64_t eh);

// Whether the gain search's plain forms hold: the pitch and code parts of the
// entries searched are never negative and no two pitch parts add up to more than
// 32767. Proof: gp then lies in 0..32767 (no add16 saturates and each clears the
// flag), the code parts' half sum in 0..32767, so |gc| <= 32767, and none of the
// factors n is -32768; each dpf_mul16 is then exact and within the long range
// (2 |hi n| + 2 ((lo n) >> 15) < 2^31 for |n| <= 32767), and only the add32 steps
// of err and the sub32 saturate, each towards the sign of its exact result.
[[nodiscard]] bool gain_search_fits(const GainEntry* a, const GainEntry* b, Word first_a, Word first_b);

inline constexpr int kGainCandidatesA = 4;
inline constexpr int kGainCandidatesB = 8;
inline constexpr int kGainPairs = kGainCandidatesA * kGainCandidatesB;
// The errors of the 32 pairs in search order (kLongMax for a skipped one), with
// what the flag needs of the last pair: whether it was skipped, and whether the
// last add32 of its error saturated.
struct GainErrors {
  std::int32_t err[kGainPairs];
  bool skipped_last = false;
  bool saturated_last = false;
};
// The choice gain_search_chain makes from the pairs' errors, leaving its flag.
[[nodiscard]] GainChoice choose_gain_pair(const GainErrors& errors, Word first_a, Word first_b);

// Whether combine_excitation's sample with the plain sum s = exc gp + code gc is
// exact: no product is (-32768)^2 (then none saturates) and 4 s + 32768 lies
// within the long range (then neither the mac32, the shl32 nor round16's add32
// saturates, and the output is (4 s + 32768) >> 16, the flag untouched).
[[nodiscard]] constexpr bool combined_sample_fits(std::int64_t s) {
  return s >= kLongMin / 4 && s <= (kLongMax - 32768) / 4;
}
[[nodiscard]] Word combine_excitation_sample_chain(Word exc, Word code, Word gp, Word gc);

// The shift of target_magnitudes for the largest magnitude: 18 - min(norm32, 16).
// Every output then lies within -8192..8191 (the largest magnitude is below
// 2^(31 - j), shifted by at least 18 - j), so lo16 never wraps and neg16 never
// meets -32768: the plain forms need no bound, and no step touches the flag.
[[nodiscard]] inline int target_shift(Long largest) { return 18 - std::min<int>(norm32(largest), 16); }

namespace plain {
void scale_response(const Word* h, Long energy, Word* hs);
void target_magnitudes(const Long* cx, Word* d, Word* sign);
Long correlation_from_one(const Word* a, const Word* b);
void combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n);
GainChoice gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a, Word first_b,
                       Word pg, Word taming);
void diagonal_sums(const Word* hs, Word* sums);
PulsePositions4 pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget);
void backward_correlation(const Word* x, const Word* h, Long* cx);
}  // namespace plain

namespace avx2 {
// The vector forms of kernels_codebook_8k_x86.cpp (for CPUs with AVX2 only).
void diagonal_sums(const Word* hs, Word* sums);
PulsePositions4 pulse_search_8k(const Word* d, const PulseCorrelations8k& rr, Word threshold, Word& budget);
void backward_correlation(const Word* x, const Word* h, Long* cx);
GainChoice gain_search(const GainErrorTerms& t, const GainEntry* a, const GainEntry* b, Word first_a, Word first_b,
                       Word pg, Word taming);
Long correlation_from_one(const Word* a, const Word* b);
void combine_excitation(Word* exc, const Word* code, Word gp, Word gc, int n);
void scale_response(const Word* h, Long energy, Word* hs);
void target_magnitudes(const Long* cx, Word* d, Word* sign);
}  // namespace avx2

// The vector forms this CPU runs, or nullptr (other CPUs, -DLARK_SIMD=OFF).
[[nodiscard]] const KernelTable* simd_kernels();

}  // namespace lark::kernels
