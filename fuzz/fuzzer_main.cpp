// libFuzzer target around one entry point of fuzz_targets.h, chosen at build time
// (LARK_FUZZ_ENTRY, e.g. run_decoder); it prints the frames per second at exit.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lark::fuzz::report_frames_at_exit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lark::fuzz::abort_on_failure(lark::fuzz::LARK_FUZZ_ENTRY(data, size), size);
  return 0;
}
