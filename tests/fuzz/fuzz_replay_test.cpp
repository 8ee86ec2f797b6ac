// The fuzz entry points on the committed seed corpus (which holds a regression
// input for every fault the fuzzers have found), on mutants of it and on
// deterministic pseudo-random inputs, so that every build checks what the
// fuzzers check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// The entry points themselves: the fuzz build compiles this file into its targets.
#include "../../fuzz/fuzz_targets.cpp"
#include "../../fuzz/format_targets.cpp"
#if LARK_FUZZ_TOOL_TARGETS
#include "../../fuzz/tool_targets.cpp"
#endif

namespace lark::fuzz {
namespace {

using EntryPoint = std::string (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;  // also the corpus folder under tests/data/fuzz/
  EntryPoint run;
  int random_inputs;
  std::size_t max_random_length;
  // Bits of a random input's first byte that may be set: the encoder's looping
  // options stay off, so random inputs run as many frames as they hold (the
  // corpus covers the looped runs).
  std::uint8_t first_byte_mask = 0xFF;
};

// Test output names a target, not the bytes of its struct (which hold addresses).
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

const Target kTargets[] = {
    {"decoder", run_decoder, 1000, 300},
    {"decoder_frame", run_decoder_frame, 3000, 120},
    {"encoder", run_encoder, 300, 600, 0x01},
    {"encoder_frame", run_encoder_frame, 1000, 200},
    {"parsers", run_parsers, 20000, 400},
    {"file_reader", run_file_reader, 5000, 400},
    {"rtp_depacketizer", run_rtp_depacketizer, 5000, 400},
    {"kernels", run_kernels, 20000, 600},
#if LARK_FUZZ_TOOL_TARGETS
    {"speech_input", run_speech_input, 3000, 400},
    {"bitstream_input", run_bitstream_input, 3000, 400},
#endif
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::filesystem::path> corpus(const Target& target) {
  const std::filesystem::path dir = std::filesystem::path(LARK_SOURCE_DIR) / "tests/data/fuzz" / target.name;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs one input; on a failure, the message carries the input in hex.
::testing::AssertionResult holds(const Target& target, const std::vector<std::uint8_t>& input) {
  const std::string failure = target.run(input.data(), input.size());
  if (failure.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failure << "\n  input: " << hex(input);
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CorpusAndMutantsHoldEveryInvariant) {
  const Target& target = GetParam();
  const auto files = corpus(target);
  ASSERT_FALSE(files.empty()) << "no seed corpus for " << target.name;
  std::mt19937 gen(12345);
  for (const auto& path : files) {
    const std::vector<std::uint8_t> seed = read_file(path);
    ASSERT_TRUE(holds(target, seed)) << path;
    // Mutants: a few bytes changed, the first (options) byte included.
    for (int m = 0; m < 12 && !seed.empty(); ++m) {
      std::vector<std::uint8_t> mutant = seed;
      const int changes = 1 + static_cast<int>(gen() % 4);
      for (int c = 0; c < changes; ++c) mutant[gen() % mutant.size()] = static_cast<std::uint8_t>(gen());
      ASSERT_TRUE(holds(target, mutant)) << path << ", mutant " << m;
    }
  }
}

TEST_P(FuzzReplay, RandomInputsHoldEveryInvariant) {
  const Target& target = GetParam();
  std::mt19937 gen(2024);
  for (int i = 0; i < target.random_inputs; ++i) {
    std::vector<std::uint8_t> input(gen() % (target.max_random_length + 1));
    for (std::uint8_t& b : input) b = static_cast<std::uint8_t>(gen());
    if (!input.empty()) input[0] &= target.first_byte_mask;
    ASSERT_TRUE(holds(target, input)) << "random input " << i;
  }
}

// Cut inputs are complete inputs: nothing reads past the end.
TEST(FuzzEntryPoints, EmptyInputsHoldEveryInvariant) {
  for (const Target& target : kTargets) {
    EXPECT_TRUE(holds(target, {})) << target.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lark::fuzz
