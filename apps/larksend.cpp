// larksend: encodes 16-bit PCM speech at 8 kHz into a serial bitstream file.
#include <cstdint>
#include <cstdio>

#include "cli_common.h"
#include "lark/codec.h"

namespace {

using lark::cli::kFatalStatus;

void print_usage() {
  std::printf("Usage : larksend speech_file bitstream_file DTX_flag [bitrate or file_bit_rate]\n");
  std::printf("Format for speech_file:\n");
  std::printf("  Speech is read from a binary file of 16 bits PCM data.\n");
  std::printf("\n");
  std::printf("Format for bitstream_file:\n");
  std::printf("  One (2-byte) synchronization word \n");
  std::printf("  One (2-byte) bit-rate word \n");
  std::printf("\n");
  std::printf("bitrate = 1 (8 kb/s)  or 2 (11.8 kb/s)  (default : 8 kb/s)\n");
  std::printf("Format for bitrate_file:\n");
  std::printf("  1 16bit-Word per frame , =1 bit rate 8 kb/s, or =2 bit rate 11.8 kb/s \n");
  std::printf("Forward / Backward structure at 11.8 kb/s \n");
  std::printf("DTX flag:\n");
  std::printf("  0 to disable the DTX\n");
  std::printf("  1 to enable the DTX\n");
  std::printf("\n");
}

// Closes whatever is still open on each return path of run(); rates stays null unless the fifth
// argument opened as a file.
struct Files {
  std::FILE* speech = nullptr;
  std::FILE* bits = nullptr;
  std::FILE* rates = nullptr;
  ~Files() {
    for (std::FILE* f : {speech, bits, rates}) {
      if (f != nullptr) std::fclose(f);
    }
  }
};

// Returns 1 for a wrong argument count, kFatalStatus for a failure and 0 when the speech has been
// coded and the bitstream closed.
int run(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("argument %d : %s\n", i, argv[i]);
  lark::cli::print_banner("CODER", "-----------------          Version 1.1       ----------------\n");
  if (argc != 4 && argc != 5) {
    print_usage();
    return 1;
  }

  Files files;
  // Opened before the output, so a mistyped speech path does not truncate an existing bitstream
  // file.
  files.speech = std::fopen(argv[1], "rb");
  if (files.speech == nullptr) {
    lark::cli::print_open_error(argv[0], argv[1]);
    return kFatalStatus;
  }
  std::printf(" Input speech file     :  %s\n", argv[1]);
  files.bits = std::fopen(argv[2], "wb");
  if (files.bits == nullptr) {
    lark::cli::print_open_error(argv[0], argv[2]);
    return kFatalStatus;
  }
  std::printf(" Output bitstream file :  %s\n", argv[2]);

  // DTX is on only if the converted argument equals 1; other values leave it off without an error.
  const bool dtx = lark::cli::low16(lark::cli::parse_decimal(argv[3])) == 1;
  std::printf(dtx ? " DTX enabled\n" : " DTX disabled\n");

  lark::Rate rate = lark::Rate::k8000;
  const char* rate_path = nullptr;
  if (argc == 5) {
    // The argument is tried as a file name first and read as a number only if it cannot be opened.
    // A file named "1" in the working directory therefore wins over the rate 1.
    files.rates = std::fopen(argv[4], "rb");
    if (files.rates != nullptr) {
      rate_path = argv[4];
      std::printf(" Selected Bitrate  read in file :  %s kb/s\n", rate_path);
    } else {
      const std::int16_t r = lark::cli::low16(lark::cli::parse_decimal(argv[4]));
      if (r != 1 && r != 2) {
        std::printf(" error bit rate indication\n");
        std::printf(" argv[4] = 1 for bit rate 8 kb/s \n");
        std::printf(" argv[4] = 2 for bit rate 11.8 kb/s\n");
        return kFatalStatus;
      }
      rate = static_cast<lark::Rate>(r);
      std::printf(r == 2 ? " Selected Bitrate      :  11.8 kb/s\n" : " Selected Bitrate      :  8.0 kb/s\n");
    }
  } else {
    std::printf(" Selected Bitrate      :  8 kb/s\n");
  }

  // One encoder serves the whole file, as its state carries over from frame to frame; creating it
  // inside the loop would change the bitstream.
  lark::Encoder encoder(dtx);
  std::int16_t pcm[lark::kFrameSamples];
  std::int16_t record[lark::kMaxRecordWords];
  long frames = 0;
  // Only whole frames are coded, and a shorter rest at the end is dropped: with 80 samples to a 10
  // ms frame, 200 samples give two frames and leave 40 uncoded.
  while (std::fread(pcm, sizeof(std::int16_t), lark::kFrameSamples, files.speech) ==
         static_cast<std::size_t>(lark::kFrameSamples)) {
    // The rate file is read in step with the speech, one word per frame. Running out of words
    // while speech remains is an error, whereas surplus words are not looked at. Without such a
    // file the rate chosen above holds throughout.
    if (files.rates != nullptr) {
      std::int16_t word = 0;
      if (std::fread(&word, sizeof word, 1, files.rates) != 1) {
        std::printf("error reading bit_rate in file %s for frame %hd\n", rate_path,
                    static_cast<short>(encoder.frame_index()));
        return kFatalStatus;
      }
      if (word < 1 || word > 2) {
        // The counter is raised only after the rate is accepted, so a bad first word is reported
        // as frame 0.
        std::printf("error bit_rate in file %s for frame %ld bit rate non avalaible\n", rate_path, frames);
        return kFatalStatus;
      }
      rate = static_cast<lark::Rate>(word);
    }
    ++frames;
    // The carriage return without a newline lets the next count overwrite this one on a terminal.
    std::printf(" Frame: %ld\r", frames);

    lark::EncodeReport report;
    const lark::Status status =
        encoder.encode(pcm, lark::kFrameSamples, rate, record, lark::kMaxRecordWords, &report);
    // Warnings are printed before the status is examined, so those of a frame that fails are shown
    // too.
    if (report.lsp_warning_low) std::printf("lsp_stability warning Low \n");
    if (report.lsp_warning_high) std::printf("lsp_stability warning High \n");
    switch (status) {
      case lark::Status::kOk: break;
      case lark::Status::kUnknownFrameType: std::printf("Unrecognized frame type\n"); return kFatalStatus;
      case lark::Status::kBadRate: std::printf("Unrecognized bit rate\n"); return kFatalStatus;
      case lark::Status::kDivisionError:
      case lark::Status::kDivisionByZero:
        // The report carries the two operands of the failed division, and the flag tells a zero
        // divisor from the other division error.
        lark::cli::print_division_fault(status == lark::Status::kDivisionByZero, report.fault_num,
                                        report.fault_den);
        return kFatalStatus;
      default:
        std::printf("Encoder error: %s\n", lark::to_string(status).data());
        return kFatalStatus;
    }
    // A record that cannot be written would leave a gap the decoder cannot detect:
    // stop there rather than carry on with a corrupt file.
    const auto words = static_cast<std::size_t>(report.record_words);
    // Just the words the report counts are written, not the whole buffer, so records may differ in
    // length.
    if (std::fwrite(record, sizeof(std::int16_t), words, files.bits) != words) {
      std::printf("Write Error for frame %ld\n", frames);
      return kFatalStatus;
    }
  }
  // Buffered records may fail to reach the disk only at this point, so the flush, the stream's
  // error flag and the close all count towards success.
  const bool flushed = std::fflush(files.bits) == 0 && std::ferror(files.bits) == 0;
  const int closed = std::fclose(files.bits);
  // Keeps the destructor of Files from closing the stream a second time.
  files.bits = nullptr;
  if (!flushed || closed != 0) {
    std::printf("\nWrite Error for frame %ld\n", frames);
    return kFatalStatus;
  }
  std::printf("\n");
  std::printf("%ld frames processed\n", frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
