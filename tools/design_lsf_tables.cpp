// Designs the LSF codebooks and MA predictors of the 18-bit LSP quantizer from a
// speech corpus, and measures what they achieve.
//
//   design_lsf_tables design CORPUS_DIR OUTPUT_CPP [options]
//       trains on the corpus's "train" files, prints the figures of the fixed-point
//       quantizer with the new tables on the training and the held-out files, and
//       writes the tables as a C++ source (src/lpc/lsf_tables.cpp).
//   design_lsf_tables evaluate CORPUS_DIR [--per-file]
//       the same figures for the tables compiled into the library, measured with the
//       library's own quantize_lsp.
//   design_lsf_tables fixture CORPUS_DIR OUTPUT_TXT
//       writes the unquantized LSPs of the corpus's "fixture" files as a text fixture.
//
// Options of design: --threads N (default 6), --iterations N (default 35),
//   --real-weight W (weight of a recorded frame against a synthesized one, default 8),
//   --real-shifts N (analyse each recorded training file from N starting points),
//   --real-channels N (also analyse each recorded training file that is not already
//   band-limited through N band-limiting and tilting channels),
//   --validate NAME (keep the recorded training files whose names begin with NAME out
//   of training and report them as a validation set; repeatable; for comparing
//   options, never for the committed tables),
//   --mean-first-stage (first-stage rows as plain centroids of their targets),
//   --spectral-error (train on weights that follow the spectral distortion),
//   --redesign-at N (design the codebooks afresh on closed-loop targets after
//   iteration N, default 12; 0 never),
//   --speaker-balance B (0 .. 1: a recorded speaker's share of the recorded weight
//   goes as its frames to the power 1 - B; 1 weighs every speaker alike, default 0),
//   --tts-channels N (also analyse each synthesized training file that is not already
//   band-limited through N channels of the same set),
//   --prompt-weight W (weight of a recorded voice-prompt frame, default 1; 0 leaves the
//   voice prompts out),
//   --prompt-channels N (also analyse each voice-prompt file through N channels),
//   --error-power P (minimise the sum over frames of the squared error to the power P,
//   by reweighting; default 1, plain least squares; 0.5 follows the mean distortion),
//   --seed N (perturbations of the LBG splits; 0, the default, the plain ones),
//   --refit-full N (with --validate: report the validation figures of the design, then
//   return the validation files to training and refine the tables on all of it for N
//   iterations; the tables of a design chosen on the validation split, fitted to all
//   the recorded speech).
//
// CORPUS_DIR holds manifest.txt ("train|heldout|fixture PATH" lines, paths relative to
// the directory) and 8 kHz 16-bit mono little-endian files; tools/make_corpus.sh
// builds it. Every step is deterministic: the same corpus gives the same tables.
//
// Method. LSFs come from the codec's own fixed-point analysis (input high-pass,
// 240-sample window, lag window, order-10 recursion, root search). Training works in
// double precision on a model of the quantizer and alternates
//   (a) running the switched-predictor quantizer in closed loop over every training
//       file, the predictor memory fed with the quantized residuals as in the codec;
//   (b) re-estimating both codebooks from the closed-loop assignments: each row
//       becomes the weighted centroid of what it has to code (first-stage rows code the
//       target minus the chosen second-stage vectors, second-stage rows the target
//       minus the first-stage row), weighted like the final LSF error;
//   (c) re-estimating the predictor taps by weighted least squares on the same
//       assignments, each coefficient's four taps constrained to their fixed sum.
// The codebooks start from LBG designs (splitting, deterministic perturbations) on
// open-loop targets and are designed afresh once, on the closed-loop targets, when the
// predictors have settled. The values that are fixed from outside are held throughout.
// Rows are then permuted so that the rows which the comfort-noise quantizer can reach
// serve background-noise spectra best, and everything is rounded to the table
// formats and measured with the fixed-point quantizer.
//
// The figure of merit is the spectral distortion between the unquantized and the
// quantized order-10 envelopes (log power of 1/A on a 256-point FFT, 0 .. 4 kHz,
// rms dB difference), per frame, over frames within 40 dB of the file's loudest.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "excitation/preprocess.h"
#include "fixed_point/basic_ops.h"
#include "lpc/lp_analysis.h"
#include "lpc/lsf_tables.h"
#include "lpc/lsp.h"
#include "lpc/lsp_quantizer.h"

namespace {

using lark::LsfRow;
using lark::Word;

constexpr int kN = lark::kLpOrder;  // 10
constexpr int kRows1 = lark::kLsfCodebook1Rows;
constexpr int kRows2 = lark::kLsfCodebook2Rows;
constexpr int kTaps = lark::kMaPredictorTaps;
constexpr int kHalf = lark::kLsfHalf;

using lark::at;

using Vec = std::array<double, kN>;

// ---------------------------------------------------------------------------------
// Values fixed from outside the design.

constexpr LsfRow kCodebook1Row0 = {1486, 2168, 3751, 9074, 12134, 13944, 17983, 19173, 21190, 21820};
constexpr std::array<Word, 5> kCodebook1Row1Head = {1730, 2640, 3450, 4870, 6126};
constexpr LsfRow kCodebook2Row0 = {-435, -815, -742, 1033, -518, 582, -1201, 829, 86, 385};
constexpr std::array<std::array<Word, 4>, 2> kTap0Head = {{{8421, 9109, 9175, 8965},
                                                           {7733, 7880, 8188, 8175}}};
constexpr LsfRow kSum0 = {7798, 8447, 8205, 8293, 8126, 8477, 8447, 8703, 9043, 8604};
constexpr LsfRow kSumInverse0 = {17210, 15888, 16357, 16183, 16516,
                                 15833, 15888, 15421, 14840, 15597};
// One-minus-sums of the comfort-noise predictors' second table (0.6 of predictor 0
// plus 0.4 of predictor 1); predictor 1's own sums follow from it.
constexpr LsfRow kSidSum1 = {10514, 12402, 12833, 11914, 11447, 11670, 11132, 11311, 11844, 11447};
constexpr std::array<Word, 3> kSum1Head = {14585, 18333, 19772};
constexpr std::array<Word, 3> kSumInverse1Head = {9202, 7320, 6788};

// Rows that the comfort-noise quantizer reaches.
constexpr std::array<int, 32> kSidRows1 = {96, 52, 20, 54, 86, 114, 82, 68, 36, 121, 48,
                                           92, 18, 120, 94, 124, 50, 125, 4,  100, 28, 76,
                                           12, 117, 81, 22, 90, 116, 127, 21, 108, 66};
constexpr std::array<int, 16> kSidLower = {31, 21, 9, 3, 10, 2, 19, 26, 4, 3, 11, 29, 15, 27, 21, 12};
constexpr std::array<int, 16> kSidUpper = {16, 1, 0, 0, 8, 25, 22, 20, 19, 23, 20, 31, 4, 31, 20, 31};
constexpr std::array<Word, 2> kSidFirstStageFactor = {8644, 16572};

constexpr Vec kPredictorInit = {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396};

// predictor 1's one-minus-sums (Q15): quoted for the first three coefficients,
// implied by the comfort-noise table for the rest.
LsfRow predictor_1_sums() {
  LsfRow s{};
  for (int j = 0; j < kN; ++j) {
    s[at(j)] = j < 3 ? kSum1Head[at(j)]
                     : static_cast<Word>(std::lround((kSidSum1[at(j)] - 0.6 * kSum0[at(j)]) / 0.4));
  }
  return s;
}

// ---------------------------------------------------------------------------------
// Tables, in double precision (codebooks in Q13 units, taps and sums as fractions)
// and in the fixed-point formats.

struct FloatTables {
  std::array<Vec, kRows1> cb1{};
  std::array<Vec, kRows2> cb2{};
  std::array<std::array<Vec, kTaps>, 2> taps{};
  std::array<Vec, 2> sum{};  // one minus the sum of the taps: fixed
};

struct FixedTables {
  std::array<LsfRow, kRows1> cb1{};
  std::array<LsfRow, kRows2> cb2{};
  std::array<lark::MaPredictorTaps, 2> taps{};
  std::array<LsfRow, 2> sum{};
  std::array<LsfRow, 2> inverse{};

  // What the library's quantizer searches when it runs with these tables.
  [[nodiscard]] lark::LsfQuantizerTables quantizer() const { return {cb1, cb2, taps, sum, inverse}; }
};

FixedTables compiled_tables() {
  FixedTables t;
  t.cb1 = lark::lsf_codebook_1;
  t.cb2 = lark::lsf_codebook_2;
  t.taps = lark::ma_predictor;
  t.sum = lark::ma_predictor_sum;
  t.inverse = lark::ma_predictor_sum_inverse;
  return t;
}

Word round_word(double v) {
  return static_cast<Word>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Rounds to the table formats, holding every fixed value exactly and each
// coefficient's taps to a sum of exactly 32768 minus its one-minus-sum.
FixedTables round_tables(const FloatTables& f) {
  FixedTables t;
  for (int r = 0; r < kRows1; ++r)
    for (int j = 0; j < kN; ++j) t.cb1[at(r)][at(j)] = round_word(f.cb1[at(r)][at(j)]);
  for (int r = 0; r < kRows2; ++r)
    for (int j = 0; j < kN; ++j) t.cb2[at(r)][at(j)] = round_word(f.cb2[at(r)][at(j)]);
  t.cb1[0] = kCodebook1Row0;
  for (int j = 0; j < 5; ++j) t.cb1[1][at(j)] = kCodebook1Row1Head[at(j)];
  t.cb2[0] = kCodebook2Row0;
  t.sum[0] = kSum0;
  t.sum[1] = predictor_1_sums();
  t.inverse[0] = kSumInverse0;
  for (int j = 0; j < kN; ++j) {
    t.inverse[1][at(j)] = j < 3 ? kSumInverse1Head[at(j)]
                                : round_word(134217728.0 / t.sum[1][at(j)]);
  }
  for (int p = 0; p < 2; ++p) {
    for (int j = 0; j < kN; ++j) {
      int total = 0;
      for (int k = 0; k < kTaps; ++k) {
        Word v = round_word(f.taps[at(p)][at(k)][at(j)] * 32768.0);
        if (k == 0 && j < 4) v = kTap0Head[at(p)][at(j)];
        t.taps[at(p)][at(k)][at(j)] = v;
        total += v;
      }
      // The rounding error goes to the largest free tap.
      const int want = 32768 - t.sum[at(p)][at(j)];
      int k_fix = j < 4 ? 1 : 0;
      for (int k = k_fix; k < kTaps; ++k)
        if (t.taps[at(p)][at(k)][at(j)] > t.taps[at(p)][at(k_fix)][at(j)]) k_fix = k;
      t.taps[at(p)][at(k_fix)][at(j)] =
          static_cast<Word>(t.taps[at(p)][at(k_fix)][at(j)] + (want - total));
    }
  }
  return t;
}

FloatTables to_float(const FixedTables& t) {
  FloatTables f;
  for (int r = 0; r < kRows1; ++r)
    for (int j = 0; j < kN; ++j) f.cb1[at(r)][at(j)] = t.cb1[at(r)][at(j)];
  for (int r = 0; r < kRows2; ++r)
    for (int j = 0; j < kN; ++j) f.cb2[at(r)][at(j)] = t.cb2[at(r)][at(j)];
  for (int p = 0; p < 2; ++p)
    for (int j = 0; j < kN; ++j) {
      f.sum[at(p)][at(j)] = t.sum[at(p)][at(j)] / 32768.0;
      for (int k = 0; k < kTaps; ++k) f.taps[at(p)][at(k)][at(j)] = t.taps[at(p)][at(k)][at(j)] / 32768.0;
    }
  return f;
}

// ---------------------------------------------------------------------------------
// Corpus and analysis.

struct Frame {
  LsfRow lsp{};                    // unquantized LSPs, Q15
  std::array<Word, kN + 1> a{};    // unquantized LP filter, Q12
  Vec lsf{};                       // unquantized LSFs, Q13 units
  Vec w{};                         // LSF weights of the search (10 d^2 + 1 form, unnormalised)
  Vec ew{};                        // weights of the LSF error that training minimises
  bool counted = false;            // within 40 dB of the file's loudest frame
  double level_db = 0;             // frame energy relative to the file's loudest frame
};

struct Sequence {
  std::string name;
  std::string set;  // train, heldout, fixture or noise
  bool real = false;
  bool prompt = false;     // a recorded voice prompt (real/prompt_*), weighted on its own
  std::size_t offset = 0;  // samples skipped before the first frame
  int channel = -1;        // index into kChannels of the filter applied first, or -1
  double weight = 1;       // training weight of each frame, relative to the recorded-speech weight
  std::vector<Frame> frames;
};

std::vector<Word> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Word> out;
  unsigned char b[2];
  while (in.read(reinterpret_cast<char*>(b), 2)) {
    const auto u = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    out.push_back(static_cast<Word>(static_cast<std::int32_t>(u) - ((u & 0x8000U) ? 65536 : 0)));
  }
  return out;
}

Vec lsf_weights(const Vec& lsf) {
  std::array<double, kN> d{};
  d[0] = lsf[1] - 9221.0;
  for (int i = 1; i < kN - 1; ++i) d[at(i)] = lsf[at(i + 1)] - lsf[at(i - 1)] - 8192.0;
  d[at(kN - 1)] = 15485.0 - lsf[at(kN - 2)];
  Vec w{};
  for (int i = 0; i < kN; ++i) {
    const double di = d[at(i)] / 8192.0;
    w[at(i)] = di > 0 ? 1.0 : 10.0 * di * di + 1.0;
  }
  w[4] *= 1.2;
  w[5] *= 1.2;
  return w;
}

// Runs the codec's analysis over a whole signal: one frame per 80 new samples, each
// analysed over the 240 most recent high-passed samples.
std::vector<Frame> analyse(std::vector<Word> x, std::size_t offset = 0) {
  x.erase(x.begin(), x.begin() + static_cast<long>(std::min(offset, x.size())));
  lark::PreprocessState pre;
  lark::reset_preprocess(pre);
  const std::size_t frames = x.size() / 80;
  for (std::size_t f = 0; f < frames; ++f) lark::preprocess_speech(pre, &x[f * 80], 80);
  std::vector<Frame> out(frames);
  std::vector<double> energy(frames);
  lark::LpFallback fallback;
  LsfRow previous_lsp = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  std::array<Word, lark::kAnalysisWindowLength> window{};
  for (std::size_t f = 0; f < frames; ++f) {
    for (int n = 0; n < lark::kAnalysisWindowLength; ++n) {
      const long i = static_cast<long>(f * 80) + 80 - lark::kAnalysisWindowLength + n;
      window[at(n)] = i >= 0 ? x[static_cast<std::size_t>(i)] : Word{0};
    }
    std::array<Word, 13> r_hi{};
    std::array<Word, 13> r_lo{};
    Word exponent = 0;
    lark::autocorrelate_windowed(window.data(), 12, r_hi.data(), r_lo.data(), exponent);
    lark::apply_lag_window(12, r_hi.data(), r_lo.data());
    std::array<Word, kN> rc{};
    Word error = 0;
    Frame& fr = out[f];
    lark::levinson_durbin(kN, r_hi.data(), r_lo.data(), fr.a.data(), rc.data(), fallback, error);
    lark::lp_to_lsp(fr.a.data(), fr.lsp.data(), previous_lsp.data());
    previous_lsp = fr.lsp;
    LsfRow lsf{};
    lark::lsp_to_lsf(fr.lsp.data(), lsf.data(), kN);
    for (int j = 0; j < kN; ++j) fr.lsf[at(j)] = lsf[at(j)];
    fr.w = lsf_weights(fr.lsf);
    double e = 0;
    for (int n = 120; n < 200; ++n) e += static_cast<double>(window[at(n)]) * window[at(n)];
    energy[f] = e;
  }
  const double peak = frames ? *std::max_element(energy.begin(), energy.end()) : 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    out[f].counted = peak > 0 && energy[f] > 0 && energy[f] * 1e4 >= peak;
    out[f].level_db = 10 * std::log10((energy[f] + 1e-3) / (peak + 1e-3));
  }
  return out;
}

// Error weights that follow the spectral distortion more closely than the search
// weights: the inverse harmonic mean of the distances to both neighbours (0 and pi at
// the ends), scaled to an average of one.
Vec spectral_weights(const Vec& lsf) {
  Vec w{};
  double total = 0;
  for (int j = 0; j < kN; ++j) {
    const double below = lsf[at(j)] - (j ? lsf[at(j - 1)] : 0.0);
    const double above = (j + 1 < kN ? lsf[at(j + 1)] : 25736.0) - lsf[at(j)];
    w[at(j)] = 1.0 / std::max(below, 64.0) + 1.0 / std::max(above, 64.0);
    total += w[at(j)];
  }
  for (auto& v : w) v *= kN / total;
  return w;
}

void parallel_for(int count, int threads, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, threads); ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) body(i);
    });
  }
  for (auto& th : pool) th.join();
}

// ---------------------------------------------------------------------------------
// Channels: band limits and spectral tilts that narrowband recordings come with,
// applied to recorded training files as further copies (--real-channels).

struct Channel {
  double low_hz, high_hz;  // pass band edges of a linear-phase FIR (0: no high-pass)
  int taps;                // FIR length (odd); steeper edges with more taps
  double tilt;             // first-order tilt after the FIR: y = x - tilt x[-1], then normalised
};

constexpr std::array<Channel, 16> kChannels = {{
    {0, 3400, 121, 0.0},    {300, 3400, 121, 0.0},  {0, 3300, 201, 0.0},   {200, 3200, 101, 0.0},
    {0, 3000, 121, 0.0},    {100, 3600, 161, 0.0},  {0, 3500, 61, 0.3},    {250, 3300, 121, -0.4},
    {0, 3800, 81, -0.6},    {150, 3100, 81, 0.2},   {0, 2900, 161, -0.3},  {60, 3700, 121, 0.5},
    {350, 3450, 201, -0.2}, {0, 3250, 41, 0.0},     {120, 3350, 161, 0.4}, {0, 3650, 101, -0.5},
}};

// Blackman-windowed band-pass (low pass when low_hz is 0), unit gain in the pass band.
std::vector<double> channel_fir(const Channel& c) {
  const int n = c.taps;
  const int mid = n / 2;
  std::vector<double> h(at(n));
  auto sinc_lp = [](double fc, int k) {  // ideal low-pass of cutoff fc (fraction of fs)
    return k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
  };
  for (int i = 0; i < n; ++i) {
    const int k = i - mid;
    const double window = 0.42 - 0.5 * std::cos(2 * M_PI * i / (n - 1)) + 0.08 * std::cos(4 * M_PI * i / (n - 1));
    double v = sinc_lp(c.high_hz / 8000.0, k);
    if (c.low_hz > 0) v -= sinc_lp(c.low_hz / 8000.0, k);
    h[at(i)] = v * window;
  }
  return h;
}

// The signal through a channel, scaled back to its original peak.
std::vector<Word> apply_channel(const std::vector<Word>& x, const Channel& c) {
  const auto h = channel_fir(c);
  const long n = static_cast<long>(x.size());
  const long mid = static_cast<long>(h.size() / 2);
  std::vector<double> y(x.size());
  double previous = 0;
  double peak_in = 1;
  double peak_out = 1e-9;
  for (long i = 0; i < n; ++i) {
    double acc = 0;
    for (long k = 0; k < static_cast<long>(h.size()); ++k) {
      const long j = i + mid - k;
      if (j >= 0 && j < n) acc += h[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(j)];
    }
    y[static_cast<std::size_t>(i)] = acc - c.tilt * previous;
    previous = acc;
    peak_in = std::max(peak_in, std::abs(static_cast<double>(x[static_cast<std::size_t>(i)])));
    peak_out = std::max(peak_out, std::abs(y[static_cast<std::size_t>(i)]));
  }
  std::vector<Word> out(x.size());
  const double g = peak_in / peak_out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = round_word(y[i] * g);
  return out;
}

// Recorded training files are analysed again from `shifts - 1` further starting points
// (spread over one frame), which multiplies their distinct frames; with `channels` > 0,
// each recorded training file that is not already band-limited is also analysed through
// that many channels of kChannels (chosen per file in turn, at their own shifts).
// Recorded training files whose names (under real/) begin with one of `validate` are
// moved to a "validate" set: kept out of training and measured beside the held-out set,
// so that design choices can be compared without looking at the held-out files.
std::vector<Sequence> load_corpus(const std::string& dir, int threads, int shifts = 1,
                                  int channels = 0, const std::vector<std::string>& validate = {},
                                  int tts_channels = 0, int prompt_channels = 0, bool with_prompts = true) {
  std::ifstream manifest(dir + "/manifest.txt");
  if (!manifest) {
    std::fprintf(stderr, "cannot read %s/manifest.txt\n", dir.c_str());
    std::exit(1);
  }
  std::vector<Sequence> seqs;
  std::string set;
  std::string path;
  int recorded = 0;
  int validated = 0;
  int synthesized = 0;
  int prompted = 0;
  // Copy k of the file numbered `index` among its kind goes through channel
  // (index * c_index + k * c_copy + c_start) of kChannels and skips
  // (index * o_index + k * o_copy + o_start) mod 80 samples; each kind has its own spread.
  struct Spread {
    int c_index, c_copy, c_start, o_index, o_copy, o_start;
  };
  auto add_channel_copies = [&seqs](const Sequence& base, int count, int index, const Spread& p) {
    for (int k = 0; k < count; ++k) {
      Sequence f = base;
      f.channel = (index * p.c_index + k * p.c_copy + p.c_start) % static_cast<int>(kChannels.size());
      f.offset = at((index * p.o_index + k * p.o_copy + p.o_start) % 80);
      seqs.push_back(f);
    }
  };
  while (manifest >> set >> path) {
    Sequence s;
    s.name = path;
    s.set = set;
    s.real = path.rfind("real/", 0) == 0;
    s.prompt = path.rfind("real/prompt_", 0) == 0;
    if (s.prompt && !with_prompts) continue;
    for (const auto& v : validate)
      if (s.real && set == "train" && path.rfind("real/" + v, 0) == 0) s.set = "validate";
    // A validation file's further copies wait in "validate_copy" for --refit-full.
    const bool real_train = s.real && !s.prompt && set == "train";
    const bool held = s.set == "validate";
    const int copies = real_train ? std::max(1, shifts) : 1;
    for (int c = 0; c < copies; ++c) {
      s.offset = at(c) * 80 / at(copies);
      seqs.push_back(s);
      if (held) s.set = "validate_copy";
    }
    if (real_train && path.find("_band") == std::string::npos) {
      int& counter = held ? validated : recorded;
      Sequence base = s;
      if (held) base.set = "validate_copy";
      add_channel_copies(base, channels, counter, {5, 1, held ? 3 : 0, 31, 17, 11});
      ++counter;
    }
    if (s.prompt && set == "train") {
      add_channel_copies(s, prompt_channels, prompted, {3, 5, 2, 23, 19, 7});
      ++prompted;
    }
    if (!s.real && set == "train" && path.find("_band") == std::string::npos) {
      add_channel_copies(s, tts_channels, synthesized, {7, 3, 1, 29, 13, 5});
      ++synthesized;
    }
  }
  parallel_for(static_cast<int>(seqs.size()), threads, [&](int i) {
    Sequence& s = seqs[at(i)];
    auto x = read_raw(dir + "/" + s.name);
    if (s.channel >= 0) x = apply_channel(x, kChannels[at(s.channel)]);
    s.frames = analyse(std::move(x), s.offset);
  });
  return seqs;
}

// The speaker of a recorded file: its name without the directory, the extension and
// the suffixes of its band-limited and re-timed versions.
std::string speaker_of(const std::string& name) {
  std::string k = name.substr(name.rfind('/') + 1);
  if (k.size() > 4 && k.compare(k.size() - 4, 4, ".raw") == 0) k.resize(k.size() - 4);
  for (const std::string suffix : {"_band", "_speed094", "_speed106"}) {
    const auto at_suffix = k.find(suffix);
    if (at_suffix != std::string::npos) k.erase(at_suffix, suffix.size());
  }
  return k;
}

// Re-weights the recorded training sequences so that a speaker's share of the recorded
// weight goes as (its frames)^(1 - balance): 0 leaves every frame alike, 1 gives every
// speaker the same total. The recorded weight as a whole stays the same.
void balance_speakers(std::vector<Sequence>& seqs, double balance) {
  std::vector<std::string> speakers;
  std::vector<double> frames;
  for (const auto& s : seqs) {
    if (!s.real || s.set != "train") continue;
    const std::string k = speaker_of(s.name);
    const auto it = std::find(speakers.begin(), speakers.end(), k);
    if (it == speakers.end()) {
      speakers.push_back(k);
      frames.push_back(static_cast<double>(s.frames.size()));
    } else {
      frames[at(static_cast<int>(it - speakers.begin()))] += static_cast<double>(s.frames.size());
    }
  }
  if (speakers.empty() || balance <= 0) return;
  double total = 0, weighted = 0;
  for (double n : frames) {
    total += n;
    weighted += n * std::pow(n, -balance);
  }
  for (auto& s : seqs) {
    if (!s.real || s.set != "train") continue;
    const auto it = std::find(speakers.begin(), speakers.end(), speaker_of(s.name));
    const double n = frames[at(static_cast<int>(it - speakers.begin()))];
    s.weight = std::pow(n, -balance) * total / weighted;
  }
  for (std::size_t i = 0; i < speakers.size(); ++i)
    std::printf("speaker %-18s %7.0f frames, weight %.3f\n", speakers[i].c_str(), frames[i],
                std::pow(frames[i], -balance) * total / weighted);
}

// Background noises for the comfort-noise rows: coloured Gaussian noises and a babble
// of overlaid training files, each a few seconds long.
std::vector<Sequence> make_noises(const std::string& dir, int threads) {
  struct Shape {
    double pole1, pole2, zero;  // y = x - zero x[-1] + pole1 y[-1] + pole2 y[-2]
    double level;
  };
  const std::vector<Shape> shapes = {
      {0.0, 0.0, 0.0, 800},   {0.5, 0.0, 0.0, 600},   {0.8, 0.0, 0.0, 400},
      {0.95, 0.0, 0.0, 150},  {0.0, 0.0, 0.9, 400},   {-0.5, 0.0, 0.0, 500},
      {1.6, -0.8, 0.0, 150},  {1.2, -0.7, 0.0, 200},  {0.6, -0.6, 0.0, 300},
      {-0.3, -0.6, 0.0, 300}, {1.85, -0.9, 0.0, 40},  {0.9, 0.05, 0.3, 100},
      {0.0, 0.0, -0.7, 500},  {1.0, -0.25, 0.0, 250}, {1.4, -0.5, 0.0, 120}};
  std::vector<std::vector<Word>> signals;
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto uniform = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return (static_cast<double>(seed >> 11) + 0.5) / 9007199254740992.0;
  };
  for (const Shape& s : shapes) {
    std::vector<Word> x(4 * 8000);
    double x1 = 0, y1 = 0, y2 = 0;
    for (auto& v : x) {
      const double g = std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
      const double y = g - s.zero * x1 + s.pole1 * y1 + s.pole2 * y2;
      x1 = g;
      y2 = y1;
      y1 = y;
      v = round_word(std::clamp(y * s.level, -32000.0, 32000.0));
    }
    signals.push_back(std::move(x));
  }
  // Babble: eight synthesized training files overlaid at a low level.
  {
    std::ifstream manifest(dir + "/manifest.txt");
    std::vector<std::string> tts;
    std::string set, path;
    while (manifest >> set >> path)
      if (set == "train" && path.rfind("tts/", 0) == 0) tts.push_back(path);
    for (int b = 0; b < 3 && tts.size() >= 8; ++b) {
      std::vector<double> acc(6 * 8000, 0.0);
      for (int k = 0; k < 8; ++k) {
        const auto x = read_raw(dir + "/" + tts[(at(b) * 8 + at(k)) * 5 % tts.size()]);
        for (std::size_t n = 0; n < acc.size() && n < x.size(); ++n) acc[n] += x[n] * 0.25;
      }
      std::vector<Word> x(acc.size());
      for (std::size_t n = 0; n < acc.size(); ++n) x[n] = round_word(acc[n]);
      signals.push_back(std::move(x));
    }
  }
  std::vector<Sequence> seqs(signals.size());
  parallel_for(static_cast<int>(signals.size()), threads, [&](int i) {
    seqs[at(i)].name = "noise" + std::to_string(i);
    seqs[at(i)].set = "noise";
    seqs[at(i)].frames = analyse(signals[at(i)]);
    for (auto& f : seqs[at(i)].frames) f.counted = true;
  });
  return seqs;
}

// ---------------------------------------------------------------------------------
// The quantizer modelled in double precision.

using Memory = std::array<Vec, kTaps>;

Memory reset_memory() { return {kPredictorInit, kPredictorInit, kPredictorInit, kPredictorInit}; }

void push_memory(Memory& m, const Vec& residual) {
  for (int k = kTaps - 1; k > 0; --k) m[at(k)] = m[at(k - 1)];
  m[0] = residual;
}

void rearrange(Vec& v, double gap, int first, int last) {  // pairs (j-1, j), j = first..last
  for (int j = first; j <= last; ++j) {
    const double d = (v[at(j - 1)] - v[at(j)] + gap) / 2;
    if (d > 0) {
      v[at(j - 1)] -= d;
      v[at(j)] += d;
    }
  }
}

void stabilize(Vec& v) {
  for (int j = 0; j < kN - 1; ++j)
    if (v[at(j + 1)] < v[at(j)]) std::swap(v[at(j)], v[at(j + 1)]);
  v[0] = std::max(v[0], 40.0);
  for (int j = 0; j < kN - 1; ++j) v[at(j + 1)] = std::max(v[at(j + 1)], v[at(j)] + 321);
  v[at(kN - 1)] = std::min(v[at(kN - 1)], 25681.0);
}

Vec target_of(const FloatTables& t, int p, const Vec& lsf, const Memory& m) {
  Vec x{};
  for (int j = 0; j < kN; ++j) {
    double pred = 0;
    for (int k = 0; k < kTaps; ++k) pred += t.taps[at(p)][at(k)][at(j)] * m[at(k)][at(j)];
    x[at(j)] = (lsf[at(j)] - pred) / t.sum[at(p)][at(j)];
  }
  return x;
}

int nearest_first_stage(const FloatTables& t, const Vec& x) {
  int best = 0;
  double best_d = 1e300;
  for (int r = 0; r < kRows1; ++r) {
    double d = 0;
    for (int j = 0; j < kN; ++j) {
      const double e = x[at(j)] - t.cb1[at(r)][at(j)];
      d += e * e;
    }
    if (d < best_d) {
      best_d = d;
      best = r;
    }
  }
  return best;
}

int nearest_second_stage(const FloatTables& t, const Vec& b, const Vec& w, int first) {
  int best = 0;
  double best_d = 1e300;
  for (int r = 0; r < kRows2; ++r) {
    double d = 0;
    for (int j = first; j < first + kHalf; ++j) {
      const double e = b[at(j)] - t.cb2[at(r)][at(j)];
      d += w[at(j)] * e * e;
    }
    if (d < best_d) {
      best_d = d;
      best = r;
    }
  }
  return best;
}

struct Choice {
  int p = 0, i1 = 0, i2 = 0, i3 = 0;
  Vec target{};
  Vec residual{};
  Vec quantized{};
  Memory memory{};  // the memory the frame was quantized against
  double emphasis = 1;  // the frame's share of the updates (see Trainer::emphasise)
};

Choice quantize_model(const FloatTables& t, const Frame& f, const Memory& m) {
  Choice best;
  double best_d = 1e300;
  for (int p = 0; p < 2; ++p) {
    Choice c;
    c.p = p;
    c.target = target_of(t, p, f.lsf, m);
    c.i1 = nearest_first_stage(t, c.target);
    Vec b{};
    for (int j = 0; j < kN; ++j) b[at(j)] = c.target[at(j)] - t.cb1[at(c.i1)][at(j)];
    c.i2 = nearest_second_stage(t, b, f.w, 0);
    c.i3 = nearest_second_stage(t, b, f.w, kHalf);
    for (int j = 0; j < kN; ++j)
      c.residual[at(j)] = t.cb1[at(c.i1)][at(j)] + t.cb2[at(j < kHalf ? c.i2 : c.i3)][at(j)];
    rearrange(c.residual, 10, 1, 4);
    rearrange(c.residual, 10, 5, 9);
    rearrange(c.residual, 5, 1, 9);
    double d = 0;
    for (int j = 0; j < kN; ++j) {
      const double e = (c.residual[at(j)] - c.target[at(j)]) * t.sum[at(p)][at(j)];
      d += f.w[at(j)] * e * e;
    }
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  for (int j = 0; j < kN; ++j) {
    double v = best.residual[at(j)] * t.sum[at(best.p)][at(j)];
    for (int k = 0; k < kTaps; ++k) v += t.taps[at(best.p)][at(k)][at(j)] * m[at(k)][at(j)];
    best.quantized[at(j)] = v;
  }
  stabilize(best.quantized);
  best.memory = m;
  return best;
}

std::vector<Choice> closed_loop_model(const FloatTables& t, const Sequence& s) {
  std::vector<Choice> out;
  out.reserve(s.frames.size());
  Memory m = reset_memory();
  for (const Frame& f : s.frames) {
    out.push_back(quantize_model(t, f, m));
    push_memory(m, out.back().residual);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Spectral distortion.

// Log power (dB) of 1/A on bins 0 .. 128 of a 256-point FFT.
std::array<double, 129> envelope_db(const std::array<double, kN + 1>& a) {
  std::array<double, 129> out{};
  for (int k = 0; k <= 128; ++k) {
    std::complex<double> s = 0;
    for (int i = 0; i <= kN; ++i) s += a[at(i)] * std::polar(1.0, -2 * M_PI * k * i / 256.0);
    out[at(k)] = -10 * std::log10(std::norm(s));
  }
  return out;
}

std::array<double, kN + 1> to_double(const std::array<Word, kN + 1>& a) {
  std::array<double, kN + 1> d{};
  for (int i = 0; i <= kN; ++i) d[at(i)] = a[at(i)] / 4096.0;
  return d;
}

double spectral_distortion(const std::array<Word, kN + 1>& reference, const LsfRow& quantized_lsp) {
  std::array<Word, kN + 1> aq{};
  lark::lsp_to_lp(quantized_lsp.data(), aq.data());
  const auto e1 = envelope_db(to_double(reference));
  const auto e2 = envelope_db(to_double(aq));
  double s = 0;
  for (int k = 0; k <= 128; ++k) s += (e1[at(k)] - e2[at(k)]) * (e1[at(k)] - e2[at(k)]);
  return std::sqrt(s / 129);
}

struct Figures {
  long frames = 0;
  double sum = 0;
  long mid = 0;   // 2 .. 4 dB
  long high = 0;  // above 4 dB
  void add(double sd) {
    ++frames;
    sum += sd;
    if (sd > 4) ++high;
    else if (sd >= 2) ++mid;
  }
  void add(const Figures& o) {
    frames += o.frames;
    sum += o.sum;
    mid += o.mid;
    high += o.high;
  }
  [[nodiscard]] double mean() const { return frames ? sum / static_cast<double>(frames) : 0; }
  void print(const char* label) const {
    std::printf("%-28s %7ld frames  mean %.4f dB  2-4 dB %.3f %%  >4 dB %.3f %%\n", label, frames,
                mean(), frames ? 100.0 * static_cast<double>(mid) / static_cast<double>(frames) : 0.0,
                frames ? 100.0 * static_cast<double>(high) / static_cast<double>(frames) : 0.0);
  }
};

// Closed-loop figures of one sequence, measured with the library's quantizer
// running on the candidate tables.
Figures evaluate_sequence(const FixedTables& t, const Sequence& s) {
  Figures fig;
  const lark::LsfQuantizerTables tables = t.quantizer();
  lark::LspPredictorMemory m;
  lark::reset_lsp_predictor(m);
  for (const Frame& f : s.frames) {
    LsfRow quantized_lsp{};
    LsfRow residual{};
    std::array<Word, 2> indices{};
    (void)lark::quantize_lsp(f.lsp.data(), quantized_lsp.data(), indices.data(), m, residual.data(),
                             tables);
    lark::update_lsp_predictor(residual.data(), m);
    if (f.counted) fig.add(spectral_distortion(f.a, quantized_lsp));
  }
  return fig;
}

bool per_file_figures = false;  // --per-file: figures of every recorded file too

struct SetFigures {
  Figures train, train_real, heldout, validate;
};

SetFigures evaluate_all(const FixedTables& t, const std::vector<Sequence>& seqs, int threads) {
  std::vector<Figures> per(seqs.size());
  parallel_for(static_cast<int>(seqs.size()), threads, [&](int i) {
    if (seqs[at(i)].set == "train" || seqs[at(i)].set == "heldout" || seqs[at(i)].set == "validate")
      per[at(i)] = evaluate_sequence(t, seqs[at(i)]);
  });
  SetFigures out;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (per_file_figures && (seqs[i].real || seqs[i].set == "heldout")) {
      char label[96];
      std::snprintf(label, sizeof label, "  %s %s", seqs[i].set.c_str(), seqs[i].name.c_str());
      per[i].print(label);
    }
    if (seqs[i].set == "train") {
      out.train.add(per[i]);
      if (seqs[i].real) out.train_real.add(per[i]);
    } else if (seqs[i].set == "heldout") {
      out.heldout.add(per[i]);
    } else if (seqs[i].set == "validate") {
      out.validate.add(per[i]);
    }
  }
  return out;
}

void print_figures(const SetFigures& f) {
  f.train.print("training set");
  f.train_real.print("  of it recorded speech");
  if (f.validate.frames) f.validate.print("validation recorded speech");
  f.heldout.print("held-out recorded speech");
}

// ---------------------------------------------------------------------------------
// Training.

struct Sample {
  Vec x{};       // target
  Vec w{};       // weight of each coefficient of the target's error
  double weight = 1;
};

// Seed of the splitting perturbations of the LBG designs (--seed); 0 keeps the plain
// alternating perturbations.
std::uint64_t lbg_seed = 0;

// LBG design with splitting over samples (weighted squared distance when `weighted`),
// deterministic perturbations; dims [first, first + dims).
std::vector<Vec> lbg(const std::vector<Sample>& samples, int size, int first, int dims,
                     bool weighted, int threads) {
  auto dist = [&](const Sample& s, const Vec& c) {
    double d = 0;
    for (int j = first; j < first + dims; ++j) {
      const double e = s.x[at(j)] - c[at(j)];
      d += (weighted ? s.w[at(j)] : 1.0) * e * e;
    }
    return d;
  };
  std::vector<Vec> cb(1, Vec{});
  {
    Vec num{}, den{};
    for (const auto& s : samples)
      for (int j = first; j < first + dims; ++j) {
        const double ww = s.weight * (weighted ? s.w[at(j)] : 1.0);
        num[at(j)] += ww * s.x[at(j)];
        den[at(j)] += ww;
      }
    for (int j = first; j < first + dims; ++j) cb[0][at(j)] = num[at(j)] / std::max(den[at(j)], 1e-12);
  }
  std::vector<int> assign(samples.size());
  // The partial sums run over a fixed number of chunks (at most `threads` at a time),
  // so that the rounding of the sums, and with it the design, does not depend on the
  // number of threads.
  constexpr int chunks = 6;
  while (true) {
    // k-means at the current size
    double previous = 1e300;
    for (int it = 0; it < 40; ++it) {
      const int n = static_cast<int>(cb.size());
      std::vector<std::vector<Vec>> num(at(chunks), std::vector<Vec>(at(n), Vec{}));
      std::vector<std::vector<Vec>> den(at(chunks), std::vector<Vec>(at(n), Vec{}));
      std::vector<std::vector<double>> cell(at(chunks), std::vector<double>(at(n), 0.0));
      std::vector<double> total(at(chunks), 0.0);
      parallel_for(chunks, threads, [&](int c) {
        const std::size_t lo = samples.size() * at(c) / at(chunks);
        const std::size_t hi = samples.size() * at(c + 1) / at(chunks);
        for (std::size_t i = lo; i < hi; ++i) {
          int best = 0;
          double bd = 1e300;
          for (int r = 0; r < n; ++r) {
            const double d = dist(samples[i], cb[at(r)]);
            if (d < bd) {
              bd = d;
              best = r;
            }
          }
          assign[i] = best;
          total[at(c)] += samples[i].weight * bd;
          cell[at(c)][at(best)] += samples[i].weight * bd;
          for (int j = first; j < first + dims; ++j) {
            const double ww = samples[i].weight * (weighted ? samples[i].w[at(j)] : 1.0);
            num[at(c)][at(best)][at(j)] += ww * samples[i].x[at(j)];
            den[at(c)][at(best)][at(j)] += ww;
          }
        }
      });
      double tot = 0;
      std::vector<double> cells(at(n), 0.0);
      for (int c = 0; c < chunks; ++c) {
        tot += total[at(c)];
        for (int r = 0; r < n; ++r) cells[at(r)] += cell[at(c)][at(r)];
      }
      for (int r = 0; r < n; ++r) {
        Vec nu{}, de{};
        for (int c = 0; c < chunks; ++c)
          for (int j = first; j < first + dims; ++j) {
            nu[at(j)] += num[at(c)][at(r)][at(j)];
            de[at(j)] += den[at(c)][at(r)][at(j)];
          }
        if (de[at(first)] > 0) {
          for (int j = first; j < first + dims; ++j) cb[at(r)][at(j)] = nu[at(j)] / de[at(j)];
        } else {
          // An empty cell restarts beside the cell with the largest distortion.
          const auto worst = static_cast<std::size_t>(
              std::max_element(cells.begin(), cells.end()) - cells.begin());
          cb[at(r)] = cb[worst];
          for (int j = first; j < first + dims; ++j) cb[at(r)][at(j)] += (j % 2 ? 7.0 : -7.0);
          cells[worst] /= 2;
        }
      }
      if (previous - tot < 1e-5 * tot) break;
      previous = tot;
    }
    if (static_cast<int>(cb.size()) >= size) break;
    // Split every centroid (or as many as the size allows).
    const std::size_t n = cb.size();
    std::uint64_t state = lbg_seed * 0x9E3779B97F4A7C15ULL + n;
    for (std::size_t r = 0; r < n && static_cast<int>(cb.size()) < size; ++r) {
      Vec a = cb[r], b = cb[r];
      for (int j = first; j < first + dims; ++j) {
        double delta = (j % 2 ? 1.0 : -1.0) * (8.0 + 4.0 * (j - first));
        if (lbg_seed != 0) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          delta *= 0.25 + 1.5 * static_cast<double>(state >> 11) / 9007199254740992.0;
          if ((state >> 7) & 1U) delta = -delta;
        }
        a[at(j)] += delta;
        b[at(j)] -= delta;
      }
      cb[r] = a;
      cb.push_back(b);
    }
  }
  return cb;
}

// Moves the trained rows that lie nearest to the fixed rows onto them.
void pin_fixed_rows(FloatTables& t) {
  auto place = [](auto& cb, int slot, const Vec& fixed, int dims_first, int dims) {
    int best = slot;
    double bd = 1e300;
    for (int r = slot; r < static_cast<int>(cb.size()); ++r) {
      double d = 0;
      for (int j = dims_first; j < dims_first + dims; ++j)
        d += (cb[at(r)][at(j)] - fixed[at(j)]) * (cb[at(r)][at(j)] - fixed[at(j)]);
      if (d < bd) {
        bd = d;
        best = r;
      }
    }
    std::swap(cb[at(slot)], cb[at(best)]);
  };
  Vec row0{}, row1{}, cb2row0{};
  for (int j = 0; j < kN; ++j) {
    row0[at(j)] = kCodebook1Row0[at(j)];
    row1[at(j)] = j < 5 ? kCodebook1Row1Head[at(j)] : 0;
    cb2row0[at(j)] = kCodebook2Row0[at(j)];
  }
  place(t.cb1, 0, row0, 0, kN);
  place(t.cb1, 1, row1, 0, 5);
  // The two halves of the second stage are independent codebooks.
  {
    std::vector<Vec> lower(t.cb2.begin(), t.cb2.end());
    place(lower, 0, cb2row0, 0, kHalf);
    std::vector<Vec> upper(t.cb2.begin(), t.cb2.end());
    place(upper, 0, cb2row0, kHalf, kHalf);
    for (int r = 0; r < kRows2; ++r)
      for (int j = 0; j < kN; ++j) t.cb2[at(r)][at(j)] = j < kHalf ? lower[at(r)][at(j)] : upper[at(r)][at(j)];
  }
  t.cb1[0] = row0;
  for (int j = 0; j < 5; ++j) t.cb1[1][at(j)] = row1[at(j)];
  t.cb2[0] = cb2row0;
}

struct Trainer {
  const std::vector<Sequence>& seqs;
  int threads;
  double real_weight;
  double prompt_weight;    // weight of a voice-prompt frame
  bool joint_first_stage;  // first-stage rows: centroid of target minus second stage, or of target
  double error_power = 1;  // training minimises the sum of (frame error)^error_power

  [[nodiscard]] std::vector<int> train_ids() const {
    std::vector<int> ids;
    for (int i = 0; i < static_cast<int>(seqs.size()); ++i)
      if (seqs[at(i)].set == "train") ids.push_back(i);
    return ids;
  }

  [[nodiscard]] double frame_weight(const Sequence& s) const {
    if (!s.real) return 1.0;
    return (s.prompt ? prompt_weight : real_weight) * s.weight;
  }

  // Open-loop targets of both predictors (memory = the unquantized past LSFs).
  [[nodiscard]] std::vector<Sample> open_loop_samples(const FloatTables& t) const {
    std::vector<Sample> out;
    for (int id : train_ids()) {
      const Sequence& s = seqs[at(id)];
      Memory m = reset_memory();
      for (const Frame& f : s.frames) {
        if (f.counted)
          for (int p = 0; p < 2; ++p) {
            Sample smp;
            smp.x = target_of(t, p, f.lsf, m);
            for (int j = 0; j < kN; ++j) smp.w[at(j)] = f.w[at(j)] * t.sum[at(p)][at(j)] * t.sum[at(p)][at(j)];
            smp.weight = frame_weight(s);
            out.push_back(smp);
          }
        push_memory(m, f.lsf);
      }
    }
    return out;
  }

  // Closed-loop targets of the chosen predictors, for a fresh LBG design.
  [[nodiscard]] std::vector<Sample> closed_loop_samples(const FloatTables& t,
                                                        const std::vector<std::vector<Choice>>& runs) const {
    std::vector<Sample> out;
    for (int id : train_ids()) {
      const Sequence& s = seqs[at(id)];
      for (std::size_t i = 0; i < s.frames.size(); ++i) {
        if (!s.frames[i].counted) continue;
        const Choice& c = runs[at(id)][i];
        Sample smp;
        smp.x = c.target;
        for (int j = 0; j < kN; ++j)
          smp.w[at(j)] = s.frames[i].w[at(j)] * t.sum[at(c.p)][at(j)] * t.sum[at(c.p)][at(j)];
        smp.weight = frame_weight(s) * c.emphasis;
        out.push_back(smp);
      }
    }
    return out;
  }

  void design_codebooks(FloatTables& t, const std::vector<Sample>& samples) const {
    const auto cb1 = lbg(samples, kRows1, 0, kN, false, threads);
    for (int r = 0; r < kRows1; ++r) t.cb1[at(r)] = cb1[at(r)];
    // Second-stage samples: what remains after the nearest first-stage row.
    std::vector<Sample> rest(samples.size());
    parallel_for(threads, threads, [&](int c) {
      for (std::size_t i = samples.size() * at(c) / at(threads); i < samples.size() * at(c + 1) / at(threads); ++i) {
        const int r = nearest_first_stage(t, samples[i].x);
        rest[i] = samples[i];
        for (int j = 0; j < kN; ++j) rest[i].x[at(j)] -= t.cb1[at(r)][at(j)];
      }
    });
    const auto lower = lbg(rest, kRows2, 0, kHalf, true, threads);
    const auto upper = lbg(rest, kRows2, kHalf, kHalf, true, threads);
    for (int r = 0; r < kRows2; ++r)
      for (int j = 0; j < kN; ++j) t.cb2[at(r)][at(j)] = j < kHalf ? lower[at(r)][at(j)] : upper[at(r)][at(j)];
    pin_fixed_rows(t);
  }

  [[nodiscard]] std::vector<std::vector<Choice>> run(const FloatTables& t) const {
    std::vector<std::vector<Choice>> out(seqs.size());
    const auto ids = train_ids();
    parallel_for(static_cast<int>(ids.size()), threads,
                 [&](int i) { out[at(ids[at(i)])] = closed_loop_model(t, seqs[at(ids[at(i)])]); });
    if (error_power != 1) emphasise(out);
    return out;
  }

  // Weighted squared LSF error of one frame's model choice.
  [[nodiscard]] static double frame_error(const Frame& f, const Choice& c) {
    double e = 0;
    for (int j = 0; j < kN; ++j) {
      const double d = c.quantized[at(j)] - f.lsf[at(j)];
      e += f.ew[at(j)] * d * d;
    }
    return e;
  }

  // Iteratively reweighted least squares for an error power P below 1: the weighted
  // centroids and tap fits minimise the squared error, so each frame is weighted by
  // (e + e0)^(P - 1), the slope of e^P at its current error e (e0, a tenth of the
  // mean error, keeps near-perfect frames from taking over). P = 0.5 follows the
  // mean spectral distortion, which grows like the root of the squared LSF error,
  // rather than its square, which the outlying frames dominate.
  void emphasise(std::vector<std::vector<Choice>>& runs) const {
    double total = 0, count = 0;
    for (int id : train_ids())
      for (std::size_t i = 0; i < seqs[at(id)].frames.size(); ++i)
        if (seqs[at(id)].frames[i].counted) {
          total += frame_error(seqs[at(id)].frames[i], runs[at(id)][i]);
          count += 1;
        }
    const double e0 = 0.1 * total / std::max(count, 1.0);
    double sum = 0;
    for (int id : train_ids())
      for (std::size_t i = 0; i < seqs[at(id)].frames.size(); ++i) {
        Choice& c = runs[at(id)][i];
        c.emphasis = std::pow(frame_error(seqs[at(id)].frames[i], c) + e0, error_power - 1);
        if (seqs[at(id)].frames[i].counted) sum += c.emphasis;
      }
    const double scale = count / std::max(sum, 1e-300);
    for (int id : train_ids())
      for (auto& c : runs[at(id)]) c.emphasis *= scale;
  }

  // Weighted LSF-domain error of the model over the counted training frames (each
  // frame's squared error to the error power).
  [[nodiscard]] double model_error(const std::vector<std::vector<Choice>>& runs) const {
    double e = 0;
    for (int id : train_ids()) {
      const Sequence& s = seqs[at(id)];
      for (std::size_t i = 0; i < s.frames.size(); ++i) {
        if (!s.frames[i].counted) continue;
        const double fe = frame_error(s.frames[i], runs[at(id)][i]);
        e += frame_weight(s) * (error_power == 1 ? fe : std::pow(fe, error_power));
      }
    }
    return e;
  }

  // Codebook rows as weighted centroids of what they code, on fixed closed-loop
  // targets: each pass re-searches both stages, then moves the first-stage rows and,
  // against the moved rows, the second-stage rows.
  void update_codebooks(FloatTables& t, std::vector<std::vector<Choice>>& runs) const {
    struct Item {
      const Frame* frame;
      Choice* choice;
      double weight;
    };
    std::vector<Item> items;
    for (int id : train_ids()) {
      const Sequence& s = seqs[at(id)];
      for (std::size_t i = 0; i < s.frames.size(); ++i)
        if (s.frames[i].counted)
          items.push_back({&s.frames[i], &runs[at(id)][i], frame_weight(s) * runs[at(id)][i].emphasis});
    }
    const int chunks = std::max(1, threads);
    for (int pass = 0; pass < 3; ++pass) {
      if (pass > 0) {
        parallel_for(chunks, chunks, [&](int c) {
          for (std::size_t i = items.size() * at(c) / at(chunks); i < items.size() * at(c + 1) / at(chunks); ++i) {
            Choice& ch = *items[i].choice;
            ch.i1 = nearest_first_stage(t, ch.target);
            Vec b{};
            for (int j = 0; j < kN; ++j) b[at(j)] = ch.target[at(j)] - t.cb1[at(ch.i1)][at(j)];
            ch.i2 = nearest_second_stage(t, b, items[i].frame->w, 0);
            ch.i3 = nearest_second_stage(t, b, items[i].frame->w, kHalf);
          }
        });
      }
      std::array<Vec, kRows1> n1{}, d1{};
      for (const Item& it : items) {
        const Choice& c = *it.choice;
        for (int j = 0; j < kN; ++j) {
          const double sj = t.sum[at(c.p)][at(j)];
          const int r2 = j < kHalf ? c.i2 : c.i3;
          if (joint_first_stage) {
            const double ww = it.weight * it.frame->ew[at(j)] * sj * sj;
            n1[at(c.i1)][at(j)] += ww * (c.target[at(j)] - t.cb2[at(r2)][at(j)]);
            d1[at(c.i1)][at(j)] += ww;
          } else {
            n1[at(c.i1)][at(j)] += it.weight * c.target[at(j)];
            d1[at(c.i1)][at(j)] += it.weight;
          }
        }
      }
      for (int r = 0; r < kRows1; ++r)
        for (int j = 0; j < kN; ++j) {
          const bool fixed = r == 0 || (r == 1 && j < 5);
          if (!fixed && d1[at(r)][at(j)] > 0) t.cb1[at(r)][at(j)] = n1[at(r)][at(j)] / d1[at(r)][at(j)];
        }
      std::array<Vec, kRows2> n2{}, d2{};
      for (const Item& it : items) {
        const Choice& c = *it.choice;
        for (int j = 0; j < kN; ++j) {
          const double sj = t.sum[at(c.p)][at(j)];
          const double ww = it.weight * it.frame->ew[at(j)] * sj * sj;
          const int r2 = j < kHalf ? c.i2 : c.i3;
          n2[at(r2)][at(j)] += ww * (c.target[at(j)] - t.cb1[at(c.i1)][at(j)]);
          d2[at(r2)][at(j)] += ww;
        }
      }
      for (int r = 1; r < kRows2; ++r)
        for (int j = 0; j < kN; ++j)
          if (d2[at(r)][at(j)] > 0) t.cb2[at(r)][at(j)] = n2[at(r)][at(j)] / d2[at(r)][at(j)];
    }
  }

  // Taps by weighted least squares: for each predictor and coefficient, minimise the
  // error of the reconstruction S r + sum of taps times memory with the chosen
  // residuals r held, under the fixed sum of the taps.
  void update_predictors(FloatTables& t, const std::vector<std::vector<Choice>>& runs) const {
    // One task per predictor and coefficient; each writes only its own taps.
    parallel_for(2 * kN, threads, [&](int task) {
      const int p = task / kN;
      const int j = task % kN;
      {
        const double total = 1.0 - t.sum[at(p)][at(j)];
        const bool tap0_fixed = j < 4;
        const double a0 = tap0_fixed ? kTap0Head[at(p)][at(j)] / 32768.0 : 0.0;
        // Free taps: 1..3 (or 0..3); the last free tap takes the remainder of the sum.
        const int first_free = tap0_fixed ? 1 : 0;
        const int unknowns = kTaps - 1 - first_free;  // taps solved directly
        std::array<std::array<double, 4>, 4> ata{};
        std::array<double, 4> atb{};
        for (int id : train_ids()) {
          const Sequence& s = seqs[at(id)];
          for (std::size_t i = 0; i < s.frames.size(); ++i) {
            const Choice& c = runs[at(id)][i];
            if (!s.frames[i].counted || c.p != p) continue;
            const double ww = frame_weight(s) * c.emphasis * s.frames[i].ew[at(j)];
            const double mlast = c.memory[at(kTaps - 1)][at(j)];
            double y = s.frames[i].lsf[at(j)] - t.sum[at(p)][at(j)] * c.residual[at(j)] -
                       (total - a0) * mlast;
            if (tap0_fixed) y -= a0 * c.memory[0][at(j)];
            std::array<double, 4> g{};
            for (int u = 0; u < unknowns; ++u) g[at(u)] = c.memory[at(first_free + u)][at(j)] - mlast;
            for (int u = 0; u < unknowns; ++u) {
              atb[at(u)] += ww * g[at(u)] * y;
              for (int v = 0; v < unknowns; ++v) ata[at(u)][at(v)] += ww * g[at(u)] * g[at(v)];
            }
          }
        }
        // Solve with a small ridge toward the current taps (Gaussian elimination).
        std::array<double, 4> cur{};
        double scale = 0;
        for (int u = 0; u < unknowns; ++u) scale += ata[at(u)][at(u)];
        const double ridge = 1e-6 * scale + 1e-9;
        for (int u = 0; u < unknowns; ++u) {
          cur[at(u)] = t.taps[at(p)][at(first_free + u)][at(j)];
          ata[at(u)][at(u)] += ridge;
          atb[at(u)] += ridge * cur[at(u)];
        }
        std::array<double, 4> sol = atb;
        for (int u = 0; u < unknowns; ++u) {
          for (int v = u + 1; v < unknowns; ++v) {
            const double f = ata[at(v)][at(u)] / ata[at(u)][at(u)];
            for (int q = u; q < unknowns; ++q) ata[at(v)][at(q)] -= f * ata[at(u)][at(q)];
            sol[at(v)] -= f * sol[at(u)];
          }
        }
        for (int u = unknowns - 1; u >= 0; --u) {
          for (int q = u + 1; q < unknowns; ++q) sol[at(u)] -= ata[at(u)][at(q)] * sol[at(q)];
          sol[at(u)] /= ata[at(u)][at(u)];
        }
        double used = tap0_fixed ? a0 : 0.0;
        if (tap0_fixed) t.taps[at(p)][0][at(j)] = a0;
        for (int u = 0; u < unknowns; ++u) {
          const double v = std::clamp(sol[at(u)], -0.9, 0.9);
          t.taps[at(p)][at(first_free + u)][at(j)] = v;
          used += v;
        }
        t.taps[at(p)][at(kTaps - 1)][at(j)] = total - used;
      }
    });
  }
};

FloatTables initial_tables() {
  FloatTables t;
  t.sum[0] = {};
  const LsfRow s1 = predictor_1_sums();
  for (int j = 0; j < kN; ++j) {
    t.sum[0][at(j)] = kSum0[at(j)] / 32768.0;
    t.sum[1][at(j)] = s1[at(j)] / 32768.0;
    for (int p = 0; p < 2; ++p) {
      const double total = 1.0 - t.sum[at(p)][at(j)];
      const double a0 = j < 4 ? kTap0Head[at(p)][at(j)] / 32768.0 : total * (p == 0 ? 0.34 : 0.45);
      const std::array<double, 3> shape = p == 0 ? std::array<double, 3>{0.4, 0.33, 0.27}
                                                 : std::array<double, 3>{0.5, 0.3, 0.2};
      t.taps[at(p)][0][at(j)] = a0;
      for (int k = 1; k < kTaps; ++k) t.taps[at(p)][at(k)][at(j)] = (total - a0) * shape[at(k - 1)];
    }
  }
  return t;
}

// ---------------------------------------------------------------------------------
// Rows for the comfort-noise quantizer.

struct SidModel {
  std::array<std::array<Vec, kTaps>, 2> taps{};
  std::array<Vec, 2> sum{};
};

SidModel sid_model(const FixedTables& t) {
  SidModel m;
  for (int j = 0; j < kN; ++j)
    for (int k = 0; k < kTaps; ++k) {
      m.taps[0][at(k)][at(j)] = t.taps[0][at(k)][at(j)] / 32768.0;
      m.taps[1][at(k)][at(j)] = 0.6 * t.taps[0][at(k)][at(j)] / 32768.0 + 0.4 * t.taps[1][at(k)][at(j)] / 32768.0;
    }
  for (int j = 0; j < kN; ++j) {
    m.sum[0][at(j)] = kSum0[at(j)] / 32768.0;
    m.sum[1][at(j)] = kSidSum1[at(j)] / 32768.0;
  }
  return m;
}

// Closed-loop comfort-noise quantization of a noise sequence (a descriptor every
// frame) with the rows cb1[rows1[j]], lower halves of cb2[lower[k]], upper halves of
// cb2[upper[k]]; returns the summed weighted LSF error.
double sid_error(const SidModel& sm, const FloatTables& t, const std::array<int, 32>& rows1,
                 const std::array<int, 16>& lower, const std::array<int, 16>& upper,
                 const Sequence& s) {
  Memory m = reset_memory();
  double total = 0;
  for (const Frame& f : s.frames) {
    Vec lsf = f.lsf;
    lsf[0] = std::max(lsf[0], 40.0);
    for (int i = 1; i < kN; ++i) lsf[at(i)] = std::max(lsf[at(i)], lsf[at(i - 1)] + 642);
    lsf[at(kN - 1)] = std::min(lsf[at(kN - 1)], 25681.0);
    const Vec w = lsf_weights(lsf);
    std::array<Vec, 2> target{};
    for (int p = 0; p < 2; ++p)
      for (int j = 0; j < kN; ++j) {
        double pred = 0;
        for (int k = 0; k < kTaps; ++k) pred += sm.taps[at(p)][at(k)][at(j)] * m[at(k)][at(j)];
        target[at(p)][at(j)] = (lsf[at(j)] - pred) / sm.sum[at(p)][at(j)];
      }
    // First stage: four survivors over both predictors.
    std::array<std::array<double, 32>, 2> d{};
    for (int p = 0; p < 2; ++p)
      for (int r = 0; r < 32; ++r) {
        double e = 0;
        for (int j = 0; j < kN; ++j) {
          const double v = target[at(p)][at(j)] - t.cb1[at(rows1[at(r)])][at(j)];
          e += v * v;
        }
        d[at(p)][at(r)] = e * kSidFirstStageFactor[at(p)];
      }
    double best = 1e300;
    Vec best_res{};
    int best_p = 0;
    for (int sv = 0; sv < 4; ++sv) {
      int bp = 0, br = 0;
      double bd = 1e301;
      for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 32; ++r)
          if (d[at(p)][at(r)] < bd) {
            bd = d[at(p)][at(r)];
            bp = p;
            br = r;
          }
      d[at(bp)][at(br)] = 1e302;
      for (int k = 0; k < 16; ++k) {
        double e = 0;
        Vec res{};
        for (int j = 0; j < kN; ++j) {
          res[at(j)] = t.cb1[at(rows1[at(br)])][at(j)] +
                       t.cb2[at(j < kHalf ? lower[at(k)] : upper[at(k)])][at(j)];
          const double v = target[at(bp)][at(j)] - res[at(j)];
          const double sj = sm.sum[at(bp)][at(j)];
          e += w[at(j)] * sj * sj * v * v;
        }
        if (e < best) {
          best = e;
          best_res = res;
          best_p = bp;
        }
      }
    }
    rearrange(best_res, 10, 1, 9);
    Vec q{};
    for (int j = 0; j < kN; ++j) {
      double v = best_res[at(j)] * sm.sum[at(best_p)][at(j)];
      for (int k = 0; k < kTaps; ++k) v += sm.taps[at(best_p)][at(k)][at(j)] * m[at(k)][at(j)];
      q[at(j)] = v;
    }
    push_memory(m, best_res);
    for (int j = 0; j < kN; ++j) total += w[at(j)] * (q[at(j)] - lsf[at(j)]) * (q[at(j)] - lsf[at(j)]);
  }
  return total;
}

// Chooses which trained rows sit in the positions that the comfort-noise quantizer
// reaches, by local search on its error over the noise sequences, and permutes the
// codebooks accordingly. Speech quantization does not depend on row order.
void place_noise_rows(FixedTables& fixed, const std::vector<Sequence>& noises, int threads) {
  const FloatTables t = to_float(fixed);
  const SidModel sm = sid_model(fixed);
  // Slots over trained rows: cb1 rows 2..127 can move; cb2 halves rows 1..31.
  std::vector<int> distinct_lower, distinct_upper;
  for (int r : kSidLower)
    if (std::find(distinct_lower.begin(), distinct_lower.end(), r) == distinct_lower.end()) distinct_lower.push_back(r);
  for (int r : kSidUpper)
    if (r != 0 && std::find(distinct_upper.begin(), distinct_upper.end(), r) == distinct_upper.end())
      distinct_upper.push_back(r);
  // Current choice: rows of the trained tables standing in each slot.
  std::array<int, 32> rows1 = kSidRows1;
  std::vector<int> lower_of(distinct_lower), upper_of(distinct_upper);  // trained row per distinct slot
  auto expand = [&](const std::vector<int>& distinct, const std::vector<int>& chosen,
                    const std::array<int, 16>& list) {
    std::array<int, 16> out{};
    for (int k = 0; k < 16; ++k) {
      const int slot = list[at(k)];
      const auto it = std::find(distinct.begin(), distinct.end(), slot);
      out[at(k)] = it == distinct.end() ? slot : chosen[at(static_cast<int>(it - distinct.begin()))];
    }
    return out;
  };
  auto cost = [&](const std::array<int, 32>& r1, const std::vector<int>& lo, const std::vector<int>& up) {
    const auto l16 = expand(distinct_lower, lo, kSidLower);
    const auto u16 = expand(distinct_upper, up, kSidUpper);
    std::vector<double> per(noises.size());
    parallel_for(static_cast<int>(noises.size()), threads,
                 [&](int i) { per[at(i)] = sid_error(sm, t, r1, l16, u16, noises[at(i)]); });
    return std::accumulate(per.begin(), per.end(), 0.0);
  };
  double best = cost(rows1, lower_of, upper_of);
  std::printf("comfort-noise rows: initial error %.4g\n", best);
  std::uint64_t seed = 12345;
  auto next = [&seed](int n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  for (int trial = 0; trial < 3000; ++trial) {
    auto r1 = rows1;
    auto lo = lower_of;
    auto up = upper_of;
    const int kind = next(4);
    if (kind <= 1) {  // a first-stage slot takes another movable row
      const int slot = next(32);
      const int row = 2 + next(kRows1 - 2);
      const auto it = std::find(r1.begin(), r1.end(), row);
      if (it != r1.end()) std::swap(*it, r1[at(slot)]);
      else r1[at(slot)] = row;
    } else if (kind == 2) {
      const int slot = next(static_cast<int>(lo.size()));
      const int row = 1 + next(kRows2 - 1);
      const auto it = std::find(lo.begin(), lo.end(), row);
      if (it != lo.end()) std::swap(*it, lo[at(slot)]);
      else lo[at(slot)] = row;
    } else {
      const int slot = next(static_cast<int>(up.size()));
      const int row = 1 + next(kRows2 - 1);
      const auto it = std::find(up.begin(), up.end(), row);
      if (it != up.end()) std::swap(*it, up[at(slot)]);
      else up[at(slot)] = row;
    }
    const double c = cost(r1, lo, up);
    if (c < best) {
      best = c;
      rows1 = r1;
      lower_of = lo;
      upper_of = up;
    }
  }
  std::printf("comfort-noise rows: final error %.4g\n", best);
  // Permute: the chosen trained row goes to its slot, the displaced row to where the
  // chosen one was (a sequence of swaps keeps every row exactly once).
  auto apply = [](auto& rows, const std::vector<int>& slots, const std::vector<int>& chosen, int first, int count) {
    std::vector<int> where(rows.size());
    std::iota(where.begin(), where.end(), 0);  // where[trained row] = current position
    std::vector<int> holder(rows.size());
    std::iota(holder.begin(), holder.end(), 0);  // holder[position] = trained row
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const int slot = slots[s];
      const int row = chosen[s];
      const int from = where[at(row)];
      if (from == slot) continue;
      const int displaced = holder[at(slot)];
      for (int j = first; j < first + count; ++j) std::swap(rows[at(slot)][at(j)], rows[at(from)][at(j)]);
      holder[at(slot)] = row;
      holder[at(from)] = displaced;
      where[at(row)] = slot;
      where[at(displaced)] = from;
    }
  };
  apply(fixed.cb1, std::vector<int>(kSidRows1.begin(), kSidRows1.end()),
        std::vector<int>(rows1.begin(), rows1.end()), 0, kN);
  apply(fixed.cb2, distinct_lower, lower_of, 0, kHalf);
  apply(fixed.cb2, distinct_upper, upper_of, kHalf, kHalf);
}

// ---------------------------------------------------------------------------------
// Output.

void write_row(std::FILE* f, const LsfRow& r) {
  std::fprintf(f, "    {{");
  for (int j = 0; j < kN; ++j) std::fprintf(f, "%s%d", j ? ", " : "", r[at(j)]);
  std::fprintf(f, "}},\n");
}

bool write_tables(const FixedTables& t, const std::string& path, const std::string& provenance) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "// Generated by tools/design_lsf_tables from the corpus of tools/make_corpus.sh; do\n"
               "// not edit by hand. lsf_tables.h holds the declarations.\n"
               "// %s\n"
               "#include \"lpc/lsf_tables.h\"\n\nnamespace lark {\n\n",
               provenance.c_str());
  std::fprintf(f, "const std::array<LsfRow, kLsfCodebook1Rows> lsf_codebook_1 = {{\n");
  for (const auto& r : t.cb1) write_row(f, r);
  std::fprintf(f, "}};\n\nconst std::array<LsfRow, kLsfCodebook2Rows> lsf_codebook_2 = {{\n");
  for (const auto& r : t.cb2) write_row(f, r);
  std::fprintf(f, "}};\n\nconst std::array<MaPredictorTaps, kMaPredictorCount> ma_predictor = {{\n");
  for (const auto& p : t.taps) {
    std::fprintf(f, "    {{\n");
    for (const auto& r : p) {
      std::fprintf(f, "    ");
      write_row(f, r);
    }
    std::fprintf(f, "    }},\n");
  }
  std::fprintf(f, "}};\n\nconst std::array<LsfRow, kMaPredictorCount> ma_predictor_sum = {{\n");
  for (const auto& r : t.sum) write_row(f, r);
  std::fprintf(f, "}};\n\nconst std::array<LsfRow, kMaPredictorCount> ma_predictor_sum_inverse = {{\n");
  for (const auto& r : t.inverse) write_row(f, r);
  std::fprintf(f, "}};\n\n}  // namespace lark\n");
  return std::fclose(f) == 0;
}

long count_frames(const std::vector<Sequence>& seqs, const std::string& set, int real) {
  long n = 0;
  for (const auto& s : seqs)
    if (s.set == set && (real < 0 || s.real == (real == 1))) n += static_cast<long>(s.frames.size());
  return n;
}

struct DesignOptions {
  int threads = 6;
  int iterations = 35;
  double real_weight = 8;
  int real_shifts = 1;
  int real_channels = 0;  // filtered copies of each recorded training file
  std::vector<std::string> validate;  // recorded training files kept out for validation
  bool joint_first_stage = true;
  bool spectral_error = false;  // train on spectral_weights instead of the search weights
  int redesign_at = 12;         // iteration after which the codebooks are designed afresh
  double speaker_balance = 0;   // 0 .. 1: how far recorded speakers are evened out
  int tts_channels = 0;         // channel copies of each synthesized training file
  std::uint64_t seed = 0;       // perturbations of the LBG splits
  int refit_full = 0;           // iterations on the whole training set after a validated design
  double prompt_weight = 1;     // weight of a recorded voice-prompt frame
  int prompt_channels = 0;      // channel copies of each voice-prompt file
  double error_power = 1;       // training minimises the sum of (frame error)^P
};

int design(const std::string& corpus, const std::string& output, const DesignOptions& o) {
  const int threads = o.threads;
  const int iterations = o.iterations;
  const double real_weight = o.real_weight;
  lbg_seed = o.seed;
  auto seqs = load_corpus(corpus, threads, o.real_shifts, o.real_channels, o.validate, o.tts_channels,
                          o.prompt_channels, o.prompt_weight > 0);
  balance_speakers(seqs, o.speaker_balance);
  for (auto& s : seqs)
    for (auto& f : s.frames) f.ew = o.spectral_error ? spectral_weights(f.lsf) : f.w;
  std::printf("corpus: %ld training frames (%ld recorded), %ld held-out frames\n",
              count_frames(seqs, "train", -1), count_frames(seqs, "train", 1),
              count_frames(seqs, "heldout", -1));
  std::fflush(stdout);
  Trainer tr{seqs, threads, real_weight, o.prompt_weight, o.joint_first_stage, o.error_power};
  FloatTables t = initial_tables();
  tr.design_codebooks(t, tr.open_loop_samples(t));
  FloatTables best_t = t;
  double best_e = 1e300;
  // One step of a descent: runs the closed loop on t, prints its model error and
  // keeps t when that is the lowest of the descent so far.
  const auto measure = [&](const char* step, int it) {
    auto runs = tr.run(t);
    const double e = tr.model_error(runs);
    std::printf("%s %2d: model error %.6g\n", step, it, e);
    std::fflush(stdout);
    if (e < best_e) {
      best_e = e;
      best_t = t;
    }
    return runs;
  };
  for (int it = 0; it < iterations; ++it) {
    auto runs = measure("iteration", it);
    tr.update_predictors(t, runs);
    if (it + 1 == o.redesign_at) {
      // A fresh LBG design on the closed-loop targets of the re-estimated predictors.
      tr.design_codebooks(t, tr.closed_loop_samples(t, tr.run(t)));
      best_e = 1e300;  // the redesign starts a new descent
    } else {
      tr.update_codebooks(t, runs);
    }
  }
  {
    auto runs = tr.run(t);
    const double e = tr.model_error(runs);
    std::printf("final: model error %.6g\n", e);
    if (e < best_e) best_t = t;
  }
  if (o.refit_full > 0 && !o.validate.empty()) {
    // Measures the design on the validation files, then gives them (and their copies)
    // back to training and refines the tables from there for a few iterations.
    print_figures(evaluate_all(round_tables(best_t), seqs, threads));
    for (auto& s : seqs)
      if (s.set == "validate" || s.set == "validate_copy") s.set = "train";
    t = best_t;
    best_e = 1e300;
    for (int it = 0; it <= o.refit_full; ++it) {
      auto runs = measure("refit", it);
      if (it == o.refit_full) break;
      tr.update_predictors(t, runs);
      tr.update_codebooks(t, runs);
    }
  }
  FixedTables fixed = round_tables(best_t);
  const auto noises = make_noises(corpus, threads);
  place_noise_rows(fixed, noises, threads);
  const SetFigures fig = evaluate_all(fixed, seqs, threads);
  print_figures(fig);
  char provenance[512];
  std::snprintf(provenance, sizeof provenance,
                "%d iterations, recorded-speech weight %g, %d analysis shifts, %d channels, %s first-stage update,\n"
                "// speaker balance %g, %d synthesized-speech channels, seed %llu, %d full-set refit iterations,\n"
                "// voice-prompt weight %g, %d voice-prompt channels, error power %g;\n"
                "// closed-loop spectral distortion: training %.3f dB, held-out recorded speech %.3f dB.",
                iterations, real_weight, o.real_shifts, o.real_channels, o.joint_first_stage ? "joint" : "mean",
                o.speaker_balance, o.tts_channels, static_cast<unsigned long long>(o.seed), o.refit_full,
                o.prompt_weight, o.prompt_channels, o.error_power,
                fig.train.mean(), fig.heldout.mean());
  if (!write_tables(fixed, output, provenance)) {
    std::fprintf(stderr, "cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("wrote %s\n", output.c_str());
  return 0;
}

int evaluate(const std::string& corpus, int threads) {
  const auto seqs = load_corpus(corpus, threads);
  print_figures(evaluate_all(compiled_tables(), seqs, threads));
  return 0;
}

int fixture(const std::string& corpus, const std::string& output, int threads) {
  const auto seqs = load_corpus(corpus, threads);
  std::FILE* f = std::fopen(output.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "# Unquantized LSPs (Q15) of synthesized speech, one frame a line, then 1 when the\n"
                  "# frame counts for the distortion figures. A line '-' restarts the predictor.\n");
  Figures fig;
  for (const auto& s : seqs) {
    if (s.set != "fixture") continue;
    std::fprintf(f, "-\n");
    for (const auto& fr : s.frames) {
      for (int j = 0; j < kN; ++j) std::fprintf(f, "%d ", fr.lsp[at(j)]);
      std::fprintf(f, "%d\n", fr.counted ? 1 : 0);
    }
    fig.add(evaluate_sequence(compiled_tables(), s));
  }
  fig.print("fixture, compiled tables");
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  DesignOptions o;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--threads" && has_value) o.threads = std::atoi(args[++i].c_str());
    else if (args[i] == "--iterations" && has_value) o.iterations = std::atoi(args[++i].c_str());
    else if (args[i] == "--real-weight" && has_value) o.real_weight = std::atof(args[++i].c_str());
    else if (args[i] == "--real-shifts" && has_value) o.real_shifts = std::atoi(args[++i].c_str());
    else if (args[i] == "--real-channels" && has_value) o.real_channels = std::atoi(args[++i].c_str());
    else if (args[i] == "--validate" && has_value) o.validate.push_back(args[++i]);
    else if (args[i] == "--mean-first-stage") o.joint_first_stage = false;
    else if (args[i] == "--spectral-error") o.spectral_error = true;
    else if (args[i] == "--per-file") per_file_figures = true;
    else if (args[i] == "--redesign-at" && has_value) o.redesign_at = std::atoi(args[++i].c_str());
    else if (args[i] == "--speaker-balance" && has_value) o.speaker_balance = std::atof(args[++i].c_str());
    else if (args[i] == "--tts-channels" && has_value) o.tts_channels = std::atoi(args[++i].c_str());
    else if (args[i] == "--refit-full" && has_value) o.refit_full = std::atoi(args[++i].c_str());
    else if (args[i] == "--prompt-weight" && has_value) o.prompt_weight = std::atof(args[++i].c_str());
    else if (args[i] == "--prompt-channels" && has_value) o.prompt_channels = std::atoi(args[++i].c_str());
    else if (args[i] == "--error-power" && has_value) o.error_power = std::atof(args[++i].c_str());
    else if (args[i] == "--seed" && has_value) o.seed = std::strtoull(args[++i].c_str(), nullptr, 10);
    else positional.push_back(args[i]);
  }
  const int threads = o.threads;
  if (positional.size() == 3 && positional[0] == "design") return design(positional[1], positional[2], o);
  if (positional.size() == 2 && positional[0] == "evaluate") return evaluate(positional[1], threads);
  if (positional.size() == 3 && positional[0] == "fixture") return fixture(positional[1], positional[2], threads);
  std::fprintf(stderr,
               "usage: design_lsf_tables design CORPUS_DIR OUTPUT_CPP [--threads N] [--iterations N]\n"
               "         [--real-weight W] [--real-shifts N] [--real-channels N] [--mean-first-stage]\n"
               "         [--spectral-error] [--redesign-at N] [--validate NAME]...\n"
               "         [--speaker-balance B] [--tts-channels N] [--seed N] [--refit-full N]\n"
               "         [--prompt-weight W] [--prompt-channels N] [--error-power P]\n"
               "       design_lsf_tables evaluate CORPUS_DIR [--per-file]\n"
               "       design_lsf_tables fixture CORPUS_DIR OUTPUT_TXT\n");
  return 2;
}
