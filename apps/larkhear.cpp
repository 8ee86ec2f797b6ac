// larkhear: decodes a serial bitstream file into 16-bit PCM speech at 8 kHz.
#include <cstdint>
#include <cstdio>

#include "cli_common.h"
#include "lark/codec.h"

namespace {

using lark::cli::kFatalStatus;

void print_usage() {
  std::printf("Usage : larkhear bitstream_file  output_file  \n");
  std::printf("\n");
  std::printf("Format for bitstream_file:\n");
  std::printf("  One (2-byte) synchronization word,\n");
  std::printf("  One (2-byte) bit-rate word,\n");
  std::printf("\n");
  std::printf("Format for outputspeech_file:\n");
  std::printf("  Output is written to a binary file of 16 bits data.\n");
}

// Closes whatever is still open on each return path of run(). A stream that run() closes itself
// must be set to null first.
struct Files {
  std::FILE* bits = nullptr;
  std::FILE* speech = nullptr;
  ~Files() {
    for (std::FILE* f : {bits, speech}) {
      if (f != nullptr) std::fclose(f);
    }
  }
};

// Returns 1 for a wrong argument count, kFatalStatus for a failure and 0 once the whole bitstream
// is decoded and the output closed.
int run(int argc, char** argv) {
  lark::cli::print_banner("DECODER", "-----------------          Version 1.1        ----------------\n");
  if (argc != 3) {
    print_usage();
    return 1;
  }
  Files files;
  // The input is opened first, so a mistyped bitstream path does not truncate an existing output
  // file.
  files.bits = std::fopen(argv[1], "rb");
  if (files.bits == nullptr) {
    lark::cli::print_open_error(argv[0], argv[1]);
    return kFatalStatus;
  }
  files.speech = std::fopen(argv[2], "wb");
  if (files.speech == nullptr) {
    lark::cli::print_open_error(argv[0], argv[2]);
    return kFatalStatus;
  }
  std::printf("Input bitstream file    :   %s\n\n", argv[1]);
  std::printf("Synthesis speech file   :   %s\n\n", argv[2]);

  // One decoder serves the whole file, as its state carries over from frame to frame.
  lark::Decoder decoder;
  std::int16_t record[lark::kMaxRecordWords];
  std::int16_t pcm[lark::kFrameSamples];
  long frames = 0;
  // A record starts with a sync word and a size word. Finding fewer than two words counts as the
  // end of the file, even if one stray word is left.
  while (std::fread(record, sizeof(std::int16_t), 2, files.bits) == 2) {
    const std::int16_t size = record[1];
    // The size is checked before it serves as the read length into the fixed record buffer.
    switch (lark::check_record_header(record[0], size)) {
      case lark::Status::kOk: break;
      case lark::Status::kBadSyncWord:
        // The counter has not moved on yet, so a bad header in the very first record is reported
        // as frame 0, while messages after the increment count from 1.
        std::printf("error reading synchro word file %s frame %ld\n", argv[1], frames);
        return kFatalStatus;
      default:
        std::printf("error uncorrect value of serial_size (%hd) in %s frame %ld\n", size, argv[1], frames);
        return kFatalStatus;
    }
    const auto bits = static_cast<std::size_t>(size);
    // The size counts 16-bit words, not bytes: a size of 80 reads 80 words behind the header, and
    // decode() is then given 82.
    if (std::fread(record + 2, sizeof(std::int16_t), bits, files.bits) != bits) {
      std::printf("error reading file %s frame %ld\n", argv[1], frames);
      return kFatalStatus;
    }
    ++frames;
    std::printf(" Frame: %ld\r", frames);

    lark::DecodeReport report;
    const lark::Status status = decoder.decode(record, 2 + size, pcm, &report);
    // The report is printed before the status is examined, so the warnings of a frame that fails
    // are shown too.
    if (report.erased) std::printf("Frame Erased : %ld\n", frames);
    if (report.lsp_warning_low) std::printf("lsp_stability warning Low \n");
    if (report.lsp_warning_high) std::printf("lsp_stability warning High \n");
    if (report.parity_error) std::printf(" ! Wrong Pitch 1st subfr. !   ");
    if (status == lark::Status::kDivisionError || status == lark::Status::kDivisionByZero) {
      lark::cli::print_division_fault(status == lark::Status::kDivisionByZero, report.fault_num,
                                      report.fault_den);
      return kFatalStatus;
    }
    if (status != lark::Status::kOk) {
      std::printf("Decoder error in frame %ld: %s\n", frames, lark::to_string(status).data());
      return kFatalStatus;
    }
    // Unlike a short read, a failed write loses speech: report it and stop.
    if (std::fwrite(pcm, sizeof(std::int16_t), lark::kFrameSamples, files.speech) !=
        static_cast<std::size_t>(lark::kFrameSamples)) {
      std::printf("error writing file %s frame %ld\n", argv[2], frames);
      return kFatalStatus;
    }
  }
  // Buffered samples may fail to reach the disk only at this point, so the flush, the stream's
  // error flag and the close all count towards success.
  const bool flushed = std::fflush(files.speech) == 0 && std::ferror(files.speech) == 0;
  const int closed = std::fclose(files.speech);
  // Keeps the destructor of Files from closing the stream a second time.
  files.speech = nullptr;
  if (!flushed || closed != 0) {
    std::printf("\nerror writing file %s frame %ld\n", argv[2], frames);
    return kFatalStatus;
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
