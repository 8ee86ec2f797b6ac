// Writes seed corpora for the fuzz targets from the encoder's own output.
//
//   lark_fuzz_seeds OUT_DIR [--small] CLIP.raw...
//
// Each clip (headerless 16-bit PCM, 8 kHz) is encoded at 8.0 kbit/s, with and
// without DTX; its records become decoder inputs (clean, with losses, with DTX,
// through every frame-kind transition) and parser inputs, and a stretch of its
// PCM becomes encoder inputs (one looped to some 600 frames) and, from deep
// starting states, frame-target inputs. Files go to OUT_DIR/TARGET/ (decoder,
// decoder_frame, encoder, encoder_frame, parsers, file_reader, rtp_depacketizer,
// and speech_input when built with the programs).
// --small keeps each seed short, as for the corpus committed with the replay test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <span>
#include <vector>

#include "fuzz_targets.h"
#if LARK_FUZZ_TOOL_TARGETS
#include "cli/speech_output.h"
#endif
#include "lark/codec.h"
#include "lark/serial.h"

namespace {

std::vector<std::int16_t> read_clip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
  }
  return pcm;
}

// Records of the first `frames` frames of pcm, from a fresh encoder; they stop
// at the first frame the encoder turns down.
std::vector<std::int16_t> encode(const std::vector<std::int16_t>& pcm, int frames, bool dtx) {
  lark::Encoder encoder(dtx);
  std::vector<std::int16_t> records;
  std::uint8_t payload[lark::kMaxPayloadBytes];
  std::int16_t record[lark::kMaxRecordWords];
  for (int f = 0; f < frames; ++f) {
    const auto speech = std::span(pcm).subspan(static_cast<std::size_t>(f) * lark::kFrameSamples, lark::kFrameSamples);
    const lark::EncodeResult r = encoder.encode(speech, lark::Rate::k8000, payload);
    if (!r.ok()) break;
    const lark::PayloadRecord converted = lark::payload_to_record(std::span(payload, r.bytes), record);
    if (!converted.ok()) break;
    records.insert(records.end(), record, record + converted.words);
  }
  return records;
}

bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR [--small] CLIP.raw...\n", argv[0]);
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  bool small = false;
  bool ok = true;
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--small") {
      small = true;
      continue;
    }
    const std::vector<std::int16_t> pcm = read_clip(arg);
    const int total = static_cast<int>(pcm.size()) / lark::kFrameSamples;
    const int frames = std::min(total, small ? 60 : 150);
    const int pcm_frames = std::min(total, small ? 6 : 45);
    if (frames == 0) {
      std::fprintf(stderr, "%s: no complete frame\n", arg.c_str());
      return 2;
    }
    const std::string stem = std::filesystem::path(arg).stem().string();
    const std::vector<std::int16_t> records = encode(pcm, frames, false);
    namespace fz = lark::fuzz;
    ok = write(dir / "decoder" / (stem + "-dtx"), fz::decoder_input_from_records(encode(pcm, frames, true), 0)) && ok;
    ok = write(dir / "decoder" / (stem + "-clean"), fz::decoder_input_from_records(records, 0)) && ok;
    ok = write(dir / "decoder" / (stem + "-lossy"), fz::decoder_input_from_records(records, small ? 4 : 7)) && ok;
    ok = write(dir / "decoder" / (stem + "-transitions"), fz::decoder_transitions_input(records)) && ok;
    ok = write(dir / "parsers" / (stem + "-frames"), fz::parsers_input_from_records(records, small ? 3 : 20)) && ok;
    ok = write(dir / "file_reader" / (stem + "-dtx"), fz::file_input_from_records(encode(pcm, frames, true), 0)) && ok;
    ok = write(dir / "file_reader" / (stem + "-lossy"), fz::file_input_from_records(records, small ? 4 : 7)) && ok;
    ok = write(dir / "rtp_depacketizer" / (stem + "-dtx-3"), fz::rtp_input_from_records(encode(pcm, frames, true), 3)) && ok;
    ok = write(dir / "rtp_depacketizer" / (stem + "-1"), fz::rtp_input_from_records(records, 1)) && ok;
    // A stretch from the middle of the clip, where there is speech.
    const int middle = (total - pcm_frames) / 2;
    const std::int16_t* stretch = pcm.data() + middle * lark::kFrameSamples;
    ok = write(dir / "encoder" / (stem + "-speech"), fz::encoder_input_from_pcm(stretch, pcm_frames, false)) && ok;
    ok = write(dir / "encoder" / (stem + "-speech-dtx"), fz::encoder_input_from_pcm(stretch, pcm_frames, true)) && ok;
    ok = write(dir / "encoder" / (stem + "-speech-looped"), fz::looped_encoder_input(stretch, std::min(pcm_frames, 6))) && ok;
#if LARK_FUZZ_TOOL_TARGETS
    // Speech-input targets: the stretch as a WAV file and as headerless PCM.
    {
      std::vector<std::uint8_t> pcm_bytes;
      for (int i = 0; i < std::min(pcm_frames, 3) * lark::kFrameSamples; ++i) {
        const auto v = static_cast<std::uint16_t>(stretch[i]);
        pcm_bytes.push_back(static_cast<std::uint8_t>(v & 0xFFu));
        pcm_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      }
      const auto header = lark::cli::wav_header(8000, static_cast<std::uint32_t>(pcm_bytes.size()));
      std::vector<std::uint8_t> wav{0};
      wav.insert(wav.end(), header.begin(), header.end());
      wav.insert(wav.end(), pcm_bytes.begin(), pcm_bytes.end());
      ok = write(dir / "speech_input" / (stem + "-wav"), wav) && ok;
      std::vector<std::uint8_t> raw{1};  // headerless 8 kHz mono 16-bit
      raw.insert(raw.end(), pcm_bytes.begin(), pcm_bytes.end());
      ok = write(dir / "speech_input" / (stem + "-raw"), raw) && ok;
      raw[0] = 1 | 3 << 1 | 1 << 3 | 2 << 4;  // read as 48 kHz stereo 24-bit
      ok = write(dir / "speech_input" / (stem + "-raw-48k-stereo-24"), raw) && ok;
    }
#endif
    // Frame targets: a few frames of the same material from deep starting states.
    for (const int start : {2, 7, 13, 19}) {
      std::vector<std::uint8_t> calls = fz::decoder_input_from_records(records, 0);
      calls.resize(std::min<std::size_t>(calls.size(), 1 + 4 * 11));
      calls[0] = static_cast<std::uint8_t>(start | (start == 7 ? 2 << 5 : 0));  // two losses first
      ok = write(dir / "decoder_frame" / (stem + "-" + std::to_string(start)), calls) && ok;
      std::vector<std::uint8_t> pcm_in = fz::encoder_input_from_pcm(stretch, std::min(pcm_frames, 2), false);
      pcm_in[0] = static_cast<std::uint8_t>(start);
      ok = write(dir / "encoder_frame" / (stem + "-" + std::to_string(start)), pcm_in) && ok;
    }
  }
  ok = write(dir / "encoder" / "signals", lark::fuzz::encoder_signals_input()) && ok;
  if (!ok) {
    std::fprintf(stderr, "cannot write under %s\n", dir.string().c_str());
    return 2;
  }
  return 0;
}
