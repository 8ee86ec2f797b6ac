// Speech input from a file whose header lies on a grand scale: what one read
// takes must not follow the header. Regression: a 45-byte WAV file declaring
// 1 635 200 576 Hz and 256 channels made `lark encode` allocate 16 GB for its
// first read (found by the speech_input fuzz target).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/tool_run.h"

namespace {

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
  return s;
}

// Exits 0 if `lark encode in out`, in at most 1 GiB of address space, refuses
// the input as holding no speech.
[[noreturn]] void encode_in_a_gigabyte(const std::string& in, const std::string& out) {
  const rlim_t limit = rlim_t{1} << 30;
  const rlimit r{limit, limit};
  setrlimit(RLIMIT_AS, &r);
  const auto outcome = lark::testing::run_tool({"encode", in, out}, std::fopen("/dev/null", "rb"));
  std::exit(outcome.status == 2 && outcome.err.find("no speech in the input") != std::string::npos ? 0 : 1);
}

TEST(HostileHeadersDeathTest, AHugeRateAndChannelCountAreReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit below";
#endif
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lark-hostile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "huge.wav").string();
  const std::string out = (dir / "huge.lark").string();
  // PCM, 256 channels, 1 635 200 576 Hz, 16 bits; the data chunk claims 1 GB.
  std::ofstream(in, std::ios::binary) << "RIFF" << le(36 + 2, 4) << "WAVEfmt " << le(16, 4) << le(1, 2)
                                      << le(256, 2) << le(1635200576u, 4) << le(0, 4) << le(512, 2)
                                      << le(16, 2) << "data" << le(1u << 30, 4) << "\x01\x02";
  EXPECT_EXIT(encode_in_a_gigabyte(in, out), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
