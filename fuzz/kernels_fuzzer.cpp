// libFuzzer target: see run_kernels in fuzz_targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lark::fuzz::abort_on_failure(lark::fuzz::run_kernels(data, size), size);
  return 0;
}
