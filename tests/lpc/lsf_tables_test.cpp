// The trained LSF quantizer tables: the values fixed from outside the design, the
// relations between taps, sums and inverses, and the quality the design reached,
// measured in closed loop on a fixture of synthesized speech that training never saw.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lpc/lsf_tables.h"
#include "lpc/lsp.h"
#include "lpc/lsp_quantizer.h"

namespace lark {
namespace {

constexpr std::size_t kN = kLpOrder;

TEST(LsfTables, HoldTheFixedValues) {
  EXPECT_EQ(lsf_codebook_1[0],
            (LsfRow{1486, 2168, 3751, 9074, 12134, 13944, 17983, 19173, 21190, 21820}));
  const std::array<Word, 5> row1 = {1730, 2640, 3450, 4870, 6126};
  for (std::size_t j = 0; j < row1.size(); ++j) EXPECT_EQ(lsf_codebook_1[1][j], row1[j]) << j;
  EXPECT_EQ(lsf_codebook_2[0], (LsfRow{-435, -815, -742, 1033, -518, 582, -1201, 829, 86, 385}));

  const std::array<std::array<Word, 4>, 2> tap0 = {{{8421, 9109, 9175, 8965}, {7733, 7880, 8188, 8175}}};
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(ma_predictor[p][0][j], tap0[p][j]) << p << " " << j;

  EXPECT_EQ(ma_predictor_sum[0], (LsfRow{7798, 8447, 8205, 8293, 8126, 8477, 8447, 8703, 9043, 8604}));
  EXPECT_EQ(ma_predictor_sum_inverse[0],
            (LsfRow{17210, 15888, 16357, 16183, 16516, 15833, 15888, 15421, 14840, 15597}));
  const std::array<Word, 3> sum1 = {14585, 18333, 19772};
  const std::array<Word, 3> inverse1 = {9202, 7320, 6788};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(ma_predictor_sum[1][j], sum1[j]) << j;
    EXPECT_EQ(ma_predictor_sum_inverse[1][j], inverse1[j]) << j;
  }
}

TEST(LsfTables, SumsInversesAndTapsAgree) {
  // The comfort-noise quantizer mixes 0.6 of predictor 0 with 0.4 of predictor 1 and
  // uses these one-minus-sums for the mix; predictor 1's sums must imply them.
  const LsfRow mixed = {10514, 12402, 12833, 11914, 11447, 11670, 11132, 11311, 11844, 11447};
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t j = 0; j < kN; ++j) {
      int taps = 0;
      for (std::size_t k = 0; k < kMaPredictorTaps; ++k) taps += ma_predictor[p][k][j];
      EXPECT_NEAR(taps, 32768 - ma_predictor_sum[p][j], 1) << p << " " << j;
      // Q12 reciprocal of a Q15 value; the fixed inverses run up to 0.02 % low.
      EXPECT_NEAR(ma_predictor_sum_inverse[p][j] * ma_predictor_sum[p][j] / 134217728.0, 1.0, 3e-4)
          << p << " " << j;
    }
  }
  for (std::size_t j = 0; j < kN; ++j)
    EXPECT_NEAR(0.6 * ma_predictor_sum[0][j] + 0.4 * ma_predictor_sum[1][j], mixed[j], 2.0) << j;
}

// Log power (dB) of 1/A on bins 0 .. 128 of a 256-point FFT.
std::array<double, 129> envelope_db(const std::array<Word, kN + 1>& a) {
  std::array<double, 129> out{};
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::complex<double> s = 0;
    for (std::size_t i = 0; i <= kN; ++i)
      s += a[i] / 4096.0 * std::polar(1.0, -2 * M_PI * static_cast<double>(k * i) / 256.0);
    out[k] = -10 * std::log10(std::norm(s));
  }
  return out;
}

double spectral_distortion(const LsfRow& lsp, const LsfRow& quantized) {
  std::array<Word, kN + 1> a{};
  std::array<Word, kN + 1> aq{};
  lsp_to_lp(lsp.data(), a.data());
  lsp_to_lp(quantized.data(), aq.data());
  const auto e = envelope_db(a);
  const auto eq = envelope_db(aq);
  double s = 0;
  for (std::size_t k = 0; k < e.size(); ++k) s += (e[k] - eq[k]) * (e[k] - eq[k]);
  return std::sqrt(s / static_cast<double>(e.size()));
}

TEST(LsfTables, ClosedLoopDistortionOnTheFixtureStaysLow) {
  std::ifstream in(std::string(LARK_SOURCE_DIR) + "/tests/data/lsp_fixture.txt");
  ASSERT_TRUE(in) << "missing tests/data/lsp_fixture.txt";
  LspPredictorMemory memory;
  double total = 0;
  int counted = 0;
  int above_2 = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '-') {
      reset_lsp_predictor(memory);
      continue;
    }
    std::istringstream fields(line);
    LsfRow lsp{};
    int counts = 0;
    for (auto& v : lsp) fields >> v;
    fields >> counts;
    ASSERT_TRUE(fields) << line;
    LsfRow quantized{};
    LsfRow residual{};
    std::array<Word, 2> indices{};
    (void)quantize_lsp(lsp.data(), quantized.data(), indices.data(), memory, residual.data());
    update_lsp_predictor(residual.data(), memory);
    if (counts) {
      const double sd = spectral_distortion(lsp, quantized);
      total += sd;
      ++counted;
      if (sd > 2) ++above_2;
    }
  }
  ASSERT_GT(counted, 500);
  // The committed tables reach 1.156 dB here; a table that regresses shows at once.
  EXPECT_LT(total / counted, 1.16);
  EXPECT_LT(above_2, counted * 8 / 100);
}

}  // namespace
}  // namespace lark
