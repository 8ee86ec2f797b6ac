// larkhear: decodes a serial bitstream file into 16-bit PCM speech at 8 kHz.
#include <cstdint>
#include <cstdio>
#include <span>

#include "console.h"
#include "fixed_programs.h"
#include "lark/codec.h"
#include "lark/serial.h"

namespace lark::cli {
namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out, "Usage : larkhear bitstream_file  output_file  \n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Format for bitstream_file:\n");
  std::fprintf(out, "  One (2-byte) synchronization word,\n");
  std::fprintf(out, "  One (2-byte) bit-rate word,\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Format for outputspeech_file:\n");
  std::fprintf(out, "  Output is written to a binary file of 16 bits data.\n");
}

// Owns both handles, so the many early returns in run_larkhear need no cleanup of their own. A
// null member was never opened or has already been closed by hand, and is skipped.
struct Files {
  std::FILE* bits = nullptr;
  std::FILE* speech = nullptr;
  ~Files() {
    for (std::FILE* f : {bits, speech}) {
      if (f != nullptr) std::fclose(f);
    }
  }
};

}  // namespace

// Reads one record, decodes it and writes one frame of speech, until the input ends exactly
// between two records. Returns 1 for a wrong argument count, kFatalStatus for every later failure
// and 0 otherwise. All messages, errors included, go to console.out. A fatal return does not
// remove the output file, so speech written before the failure stays in it.
int run_larkhear(int argc, char** argv, const Console& console) {
  std::FILE* out = console.out;
  print_banner(out, "DECODER", "-----------------          Version 1.1        ----------------\n");
  if (argc != 3) {
    print_usage(out);
    return 1;
  }
  Files files;
  files.bits = open_input(argv[1]);
  if (files.bits == nullptr) {
    print_open_error(out, argv[0], argv[1]);
    return kFatalStatus;
  }
  // Opening with "wb" empties an existing file, so this waits until the input is known to open.
  files.speech = std::fopen(argv[2], "wb");
  if (files.speech == nullptr) {
    print_open_error(out, argv[0], argv[2]);
    return kFatalStatus;
  }
  std::fprintf(out, "Input bitstream file    :   %s\n\n", argv[1]);
  std::fprintf(out, "Synthesis speech file   :   %s\n\n", argv[2]);

  // Built once, outside the loop, so that the same decoder sees all records in file order.
  lark::Decoder decoder;
  std::int16_t record[lark::kMaxRecordWords];
  std::int16_t pcm[lark::kFrameSamples];
  // Counts the records read in full. Read and header errors are reported before the increment, so
  // damage in the first record is reported as frame 0, while a decoder or write error there says
  // frame 1.
  long frames = 0;
  for (;;) {
    // The end of the file may only fall between records: a record header cut
    // short, like a read error, is a damaged file.
    const std::size_t header = std::fread(record, 1, 2 * sizeof(std::int16_t), files.bits);
    // The header is read in bytes, not words, to tell a clean end from a cut one: 0 bytes without
    // an error ends the loop, while 3 leftover bytes fail the next test.
    if (header == 0 && std::ferror(files.bits) == 0) break;
    if (header < 2 * sizeof(std::int16_t)) {
      std::fprintf(out, "error reading file %s frame %ld\n", argv[1], frames);
      return kFatalStatus;
    }
    const std::int16_t size = record[1];
    // The size must be checked before it becomes a read length: a negative value converted to
    // size_t would ask for an enormous read into record.
    switch (lark::check_record_header(record[0], size)) {
      case lark::Status::kOk: break;
      case lark::Status::kBadSyncWord:
        std::fprintf(out, "error reading synchro word file %s frame %ld\n", argv[1], frames);
        return kFatalStatus;
      default:
        std::fprintf(out, "error uncorrect value of serial_size (%hd) in %s frame %ld\n", size, argv[1], frames);
        return kFatalStatus;
    }
    const auto bits = static_cast<std::size_t>(size);
    // This read counts whole words, so a file ending in half a word also comes up short.
    if (std::fread(record + 2, sizeof(std::int16_t), bits, files.bits) != bits) {
      std::fprintf(out, "error reading file %s frame %ld\n", argv[1], frames);
      return kFatalStatus;
    }
    ++frames;
    std::fprintf(out, " Frame: %ld\r", frames);

    lark::DecodeDiagnostics diagnostics;
    // The span covers the two header words as well as the bits: a size of 80 passes 82 words.
    const lark::DecodeResult result =
        lark::decode_record(decoder, std::span(record, 2 + bits), pcm, &diagnostics);
    // A concealed frame is a successful decode. It is only noted here, and its samples are written
    // like those of other frames, which keeps the output in step with the input.
    if (result.ok() && result.kind == lark::FrameKind::kConcealed) std::fprintf(out, "Frame Erased : %ld\n", frames);
    if (diagnostics.lsp_warning_low) std::fprintf(out, "lsp_stability warning Low \n");
    if (diagnostics.lsp_warning_high) std::fprintf(out, "lsp_stability warning High \n");
    if (result.parity_error) std::fprintf(out, " ! Wrong Pitch 1st subfr. !   ");
    const lark::Status status = result.status;
    if (status == lark::Status::kDivisionError || status == lark::Status::kDivisionByZero) {
      print_division_fault(out, status == lark::Status::kDivisionByZero, diagnostics.fault_num,
                           diagnostics.fault_den);
      return kFatalStatus;
    }
    if (status != lark::Status::kOk) {
      std::fprintf(out, "Decoder error in frame %ld: %s\n", frames, lark::to_string(status).data());
      return kFatalStatus;
    }
    // Unlike a short read, a failed write loses speech: report it and stop.
    if (std::fwrite(pcm, sizeof(std::int16_t), lark::kFrameSamples, files.speech) !=
        static_cast<std::size_t>(lark::kFrameSamples)) {
      std::fprintf(out, "error writing file %s frame %ld\n", argv[2], frames);
      return kFatalStatus;
    }
  }
  const bool flushed = std::fflush(files.speech) == 0 && std::ferror(files.speech) == 0;
  const int closed = std::fclose(files.speech);
  // Cleared so that the destructor of Files does not close the same handle again.
  files.speech = nullptr;
  if (!flushed || closed != 0) {
    std::fprintf(out, "\nerror writing file %s frame %ld\n", argv[2], frames);
    return kFatalStatus;
  }
  std::fprintf(out, "\n");
  return 0;
}

}  // namespace lark::cli
