// Entry points of the WebAssembly module beyond the C API: whole-buffer sample-rate
// conversion and the seeded frame-loss pattern, both the native tool's own code,
// so that the browser hears what `lark roundtrip` writes.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lark/file_format.h"
#include "lark/lark.h"
#include "loss_pattern.h"
#include "resampler.h"

// The JavaScript wrapper reads these structs from the module's memory.
static_assert(offsetof(LarkFileInfo, flags) == 24 && sizeof(LarkFileInfo) == 28);
static_assert(offsetof(LarkFileFrame, lost) == 0 && offsetof(LarkFileFrame, damaged) == 4 &&
              offsetof(LarkFileFrame, len) == 8 && offsetof(LarkFileFrame, payload) == 12 &&
              sizeof(LarkFileFrame) == 28);

namespace {

// The loss shapes the page offers. Bursty loss is a two-state channel whose
// lost state lasts kBurstFrames frames on average.
constexpr int kRandomLoss = 0;
constexpr int kBurstyLoss = 1;
constexpr double kBurstFrames = 4.0;

bool valid_rates(double in_rate, double out_rate) { return in_rate > 0.0 && out_rate > 0.0; }

}  // namespace

extern "C" {

// Samples that lark_web_resample writes for `n` input samples.
EMSCRIPTEN_KEEPALIVE int lark_web_resampled_length(int n, double in_rate, double out_rate) {
  if (n < 0 || !valid_rates(in_rate, out_rate)) return LARK_ERR_BAD_ARG;
  return static_cast<int>(static_cast<double>(n) * out_rate / in_rate + 0.5);
}

// Converts in[0..n) from in_rate to out_rate into out[0..capacity). Returns the
// samples written (lark_web_resampled_length) or a negative error.
EMSCRIPTEN_KEEPALIVE int lark_web_resample(const float* in, int n, double in_rate, double out_rate,
                                           float* out, int capacity) {
  const int want = lark_web_resampled_length(n, in_rate, out_rate);
  if (want < 0 || (n > 0 && in == nullptr) || out == nullptr || capacity < want) return LARK_ERR_BAD_ARG;
  const std::vector<float> converted =
      lark::resample(std::span<const float>(in, static_cast<std::size_t>(n)), in_rate, out_rate);
  const auto written = std::min(converted.size(), static_cast<std::size_t>(want));
  std::copy_n(converted.begin(), written, out);
  std::fill(out + written, out + want, 0.0f);
  return want;
}

// Writes mask[f] = 1 for each of `frames` frames that the channel loses, 0 else:
// `shape` kRandomLoss drops frames independently with probability p (below 1),
// kBurstyLoss loses the same share in bursts (p at most kBurstFrames / (kBurstFrames
// + 1), the most such bursts can lose). The same arguments always give the same mask.
EMSCRIPTEN_KEEPALIVE int lark_web_loss_mask(double p, std::uint32_t seed, int shape, std::uint8_t* mask,
                                            int frames) {
  const double most = shape == kBurstyLoss ? kBurstFrames / (kBurstFrames + 1.0) : 1.0;
  const bool p_ok = p >= 0.0 && (shape == kBurstyLoss ? p <= most : p < most);
  if (!p_ok || frames < 0 || (frames > 0 && mask == nullptr) || (shape != kRandomLoss && shape != kBurstyLoss)) {
    return LARK_ERR_BAD_ARG;
  }
  lark::LossPattern pattern(p, seed, shape == kBurstyLoss ? kBurstFrames : 1.0);
  for (int f = 0; f < frames; ++f) mask[f] = pattern.drop() ? 1 : 0;
  return LARK_OK;
}

}  // extern "C"
