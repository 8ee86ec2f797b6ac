// lark_quality: codes a speech file through the encoder and decoder and reports
// the segmental SNR of the decoder's reconstruction before the postfilter
// against the encoder's pre-processed input.
//
//   lark_quality speech.raw [rate]      rate 1 (8.0 kbit/s, default) or 2
//
// Segments are 20 ms (160 samples); segments more than 40 dB below the loudest
// one count as silence and are left out. Each segment's SNR is limited to
// -10..60 dB so that a few perfect or hopeless segments do not dominate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "excitation/preprocess.h"
#include "lark/codec.h"

namespace {

constexpr int kSegment = 160;
constexpr int kDelay = 40;  // the encoder's look-ahead

bool read_file(const char* path, std::vector<std::int16_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::int16_t buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, sizeof buf[0], 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

struct Quality {
  double segmental_snr_db = 0;
  double overall_snr_db = 0;
  int segments = 0;
};

Quality measure(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& dec) {
  const std::size_t n = std::min(ref.size(), dec.size());
  std::vector<double> sig;
  std::vector<double> err;
  double max_sig = 0;
  for (std::size_t s = 0; s + kSegment <= n; s += kSegment) {
    double es = 0;
    double ee = 0;
    for (std::size_t k = s; k < s + kSegment; ++k) {
      const double r = ref[k];
      const double d = r - dec[k];
      es += r * r;
      ee += d * d;
    }
    sig.push_back(es);
    err.push_back(ee);
    max_sig = std::max(max_sig, es);
  }
  Quality q;
  double sum = 0;
  double total_sig = 0;
  double total_err = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] <= 0 || sig[i] < max_sig * 1e-4) continue;
    const double snr = 10.0 * std::log10(sig[i] / std::max(err[i], 1e-9));
    sum += std::clamp(snr, -10.0, 60.0);
    total_sig += sig[i];
    total_err += err[i];
    ++q.segments;
  }
  if (q.segments > 0) q.segmental_snr_db = sum / q.segments;
  if (total_err > 0) q.overall_snr_db = 10.0 * std::log10(total_sig / total_err);
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s speech.raw [rate]\n", argv[0]);
    return 1;
  }
  std::vector<std::int16_t> input;
  if (!read_file(argv[1], input)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  const int rate_arg = argc == 3 ? std::atoi(argv[2]) : 1;
  if (rate_arg != 1 && rate_arg != 2) {
    std::fprintf(stderr, "%s: rate must be 1 or 2\n", argv[0]);
    return 1;
  }
  const lark::Rate rate = rate_arg == 2 ? lark::Rate::k11800 : lark::Rate::k8000;
  const std::size_t frames = input.size() / lark::kFrameSamples;

  // The reference: the same input filter the encoder applies, delayed by the
  // look-ahead so that it lines up with the reconstruction.
  std::vector<std::int16_t> reference(kDelay, 0);
  lark::PreprocessState pre{};
  lark::reset_preprocess(pre);
  std::vector<std::int16_t> frame(lark::kFrameSamples);
  for (std::size_t f = 0; f < frames; ++f) {
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(f * lark::kFrameSamples), lark::kFrameSamples,
                frame.begin());
    lark::preprocess_speech(pre, frame.data(), lark::kFrameSamples);
    reference.insert(reference.end(), frame.begin(), frame.end());
  }

  lark::Encoder encoder(false);
  lark::Decoder decoder;
  std::vector<std::int16_t> reconstruction;
  std::uint8_t payload[lark::kMaxPayloadBytes];
  std::int16_t pcm[lark::kFrameSamples];
  std::size_t bits = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const lark::EncodeResult er =
        encoder.encode(std::span(input).subspan(f * lark::kFrameSamples, lark::kFrameSamples), rate, payload);
    if (!er.ok()) {
      std::fprintf(stderr, "%s: encoder: %s\n", argv[0], lark::to_string(er.status).data());
      return 2;
    }
    // The bits sent: an 11.8 kbit/s payload ends in two padding bits.
    bits += er.bytes == lark::max_payload_bytes(lark::Rate::k11800) ? 118 : 8 * er.bytes;
    lark::DecodeDiagnostics diagnostics;
    const lark::DecodeResult dr = decoder.decode(std::span(payload, er.bytes), pcm, &diagnostics);
    if (!dr.ok()) {
      std::fprintf(stderr, "%s: decoder: %s\n", argv[0], lark::to_string(dr.status).data());
      return 2;
    }
    reconstruction.insert(reconstruction.end(), diagnostics.synthesis.begin(), diagnostics.synthesis.end());
  }
  const Quality q = measure(reference, reconstruction);
  const double seconds = static_cast<double>(frames) / 100.0;
  std::printf("frames             : %zu (%.2f s)\n", frames, seconds);
  std::printf("bit rate           : %.2f kbit/s\n", seconds > 0 ? static_cast<double>(bits) / seconds / 1000.0 : 0.0);
  std::printf("segmental SNR      : %.2f dB over %d speech segments of 20 ms\n", q.segmental_snr_db, q.segments);
  std::printf("overall SNR        : %.2f dB\n", q.overall_snr_db);
  return 0;
}
