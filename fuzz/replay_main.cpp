// Runs fuzz entry points on files, without libFuzzer: for builds with any
// compiler (tools/coverage.sh measures what a corpus reaches with it) and for
// reproducing a saved input in a debugger.
//
//   lark_fuzz_replay TARGET PATH...
//
// Each PATH is an input file or a folder of them. Prints every broken invariant;
// exits 1 if there was one, 2 on a usage or read error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_targets.h"

namespace {

using EntryPoint = std::string (*)(const std::uint8_t*, std::size_t);

struct Target {
  std::string_view name;
  EntryPoint run;
};

constexpr Target kTargets[] = {
    {"decoder", lark::fuzz::run_decoder},
    {"decoder_frame", lark::fuzz::run_decoder_frame},
    {"encoder", lark::fuzz::run_encoder},
    {"encoder_frame", lark::fuzz::run_encoder_frame},
    {"parsers", lark::fuzz::run_parsers},
    {"file_reader", lark::fuzz::run_file_reader},
    {"rtp_depacketizer", lark::fuzz::run_rtp_depacketizer},
    {"kernels", lark::fuzz::run_kernels},
#if LARK_FUZZ_TOOL_TARGETS
    {"speech_input", lark::fuzz::run_speech_input},
    {"bitstream_input", lark::fuzz::run_bitstream_input},
#endif
};

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path& path) {
  if (!std::filesystem::is_directory(path)) return {path};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const Target* target = nullptr;
  for (const Target& t : kTargets) {
    if (argc > 1 && t.name == argv[1]) target = &t;
  }
  if (target == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET PATH...   (TARGET:", argv[0]);
    for (const Target& t : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
    std::fprintf(stderr, ")\n");
    return 2;
  }
  int inputs = 0;
  int failures = 0;
  for (int a = 2; a < argc; ++a) {
    std::error_code error;
    if (!std::filesystem::exists(argv[a], error)) {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[a]);
      return 2;
    }
    for (const auto& path : inputs_under(argv[a])) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (in.bad()) {
        std::fprintf(stderr, "%s: cannot read\n", path.c_str());
        return 2;
      }
      ++inputs;
      if (const std::string failure = target->run(bytes.data(), bytes.size()); !failure.empty()) {
        ++failures;
        std::printf("%s: %s\n", path.c_str(), failure.c_str());
      }
    }
  }
  std::printf("%.*s: %d inputs, %d broken invariants, %llu frames\n", static_cast<int>(target->name.size()),
              target->name.data(), inputs, failures, static_cast<unsigned long long>(lark::fuzz::frames_run()));
  return failures > 0 ? 1 : 0;
}
