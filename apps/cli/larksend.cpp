// larksend: encodes 16-bit PCM speech at 8 kHz into a serial bitstream file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "console.h"
#include "fixed_programs.h"
#include "lark/codec.h"
#include "lark/serial.h"

namespace lark::cli {
namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out, "Usage : larksend speech_file bitstream_file DTX_flag [bitrate or file_bit_rate]\n");
  std::fprintf(out, "Format for speech_file:\n");
  std::fprintf(out, "  Speech is read from a binary file of 16 bits PCM data.\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Format for bitstream_file:\n");
  std::fprintf(out, "  One (2-byte) synchronization word \n");
  std::fprintf(out, "  One (2-byte) bit-rate word \n");
  std::fprintf(out, "\n");
  std::fprintf(out, "bitrate = 1 (8 kb/s)  or 2 (11.8 kb/s)  (default : 8 kb/s)\n");
  std::fprintf(out, "Format for bitrate_file:\n");
  std::fprintf(out, "  1 16bit-Word per frame , =1 bit rate 8 kb/s, or =2 bit rate 11.8 kb/s \n");
  std::fprintf(out, "Forward / Backward structure at 11.8 kb/s \n");
  std::fprintf(out, "DTX flag:\n");
  std::fprintf(out, "  0 to disable the DTX\n");
  std::fprintf(out, "  1 to enable the DTX\n");
  std::fprintf(out, "\n");
}

// Closes whatever is still open on every return path. A non-null rates also serves as the switch
// that makes the main loop read a rate for each frame.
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

}  // namespace

// Settles the files, the DTX flag and the rate first, then turns each whole frame of speech into a
// payload, the payload into a serial record, and writes that. Returns 1 for a wrong argument
// count, kFatalStatus for every later failure and 0 once the output has been flushed and closed.
// Records written before a failure stay in the file.
int run_larksend(int argc, char** argv, const Console& console) {
  std::FILE* out = console.out;
  // Comes before the count is checked, so the arguments are echoed even when the usage text
  // follows.
  for (int i = 0; i < argc; ++i) std::fprintf(out, "argument %d : %s\n", i, argv[i]);
  print_banner(out, "CODER", "-----------------          Version 1.1       ----------------\n");
  // argc includes the program name: three arguments, or four with a rate.
  if (argc != 4 && argc != 5) {
    print_usage(out);
    return 1;
  }

  Files files;
  files.speech = open_input(argv[1]);
  if (files.speech == nullptr) {
    print_open_error(out, argv[0], argv[1]);
    return kFatalStatus;
  }
  std::fprintf(out, " Input speech file     :  %s\n", argv[1]);
  // Empties an existing file, so it must follow the successful opening of the speech file.
  files.bits = std::fopen(argv[2], "wb");
  if (files.bits == nullptr) {
    print_open_error(out, argv[0], argv[2]);
    return kFatalStatus;
  }
  std::fprintf(out, " Output bitstream file :  %s\n", argv[2]);

  // Only a value whose low 16 bits equal 1 enables DTX. "2" and "abc" (read as 0) disable it
  // without an error, while "65537" wraps to 1 and enables it.
  const bool dtx = low16(parse_decimal(argv[3])) == 1;
  std::fprintf(out, dtx ? " DTX enabled\n" : " DTX disabled\n");

  lark::Rate rate = lark::Rate::k8000;
  const char* rate_path = nullptr;
  if (argc == 5) {
    // The argument is tried as a file name first and read as a number only if that fails. A file
    // named "2" in the working directory therefore takes precedence over the rate 2.
    files.rates = std::fopen(argv[4], "rb");
    if (files.rates != nullptr) {
      rate_path = argv[4];
      std::fprintf(out, " Selected Bitrate  read in file :  %s kb/s\n", rate_path);
    } else {
      // Digits are read up to the first other character, so "2x" selects 11.8 kb/s, while "8" and
      // "abc" are rejected.
      const std::int16_t r = low16(parse_decimal(argv[4]));
      if (r != 1 && r != 2) {
        std::fprintf(out, " error bit rate indication\n");
        std::fprintf(out, " argv[4] = 1 for bit rate 8 kb/s \n");
        std::fprintf(out, " argv[4] = 2 for bit rate 11.8 kb/s\n");
        return kFatalStatus;
      }
      rate = r == 2 ? lark::Rate::k11800 : lark::Rate::k8000;
      std::fprintf(out, r == 2 ? " Selected Bitrate      :  11.8 kb/s\n" : " Selected Bitrate      :  8.0 kb/s\n");
    }
  } else {
    std::fprintf(out, " Selected Bitrate      :  8 kb/s\n");
  }

  lark::Encoder encoder(dtx);
  std::int16_t pcm[lark::kFrameSamples];
  std::uint8_t payload[lark::kMaxPayloadBytes];
  std::int16_t record[lark::kMaxRecordWords];
  // Used only to number the frame in the message about a missing rate word; the other messages use
  // frames.
  int frame_index = 0;  // the encoder's counter of the last frame coded
  long frames = 0;
  // Only whole frames are coded: samples left over at the end are dropped without a message. A
  // read error also ends this loop, which is why the stream is tested after it.
  while (std::fread(pcm, sizeof(std::int16_t), lark::kFrameSamples, files.speech) ==
         static_cast<std::size_t>(lark::kFrameSamples)) {
    // One rate word is consumed per frame, and only after its speech has been read. A rate file
    // that is too short is thus fatal, while surplus words are ignored.
    if (files.rates != nullptr) {
      std::int16_t word = 0;
      if (std::fread(&word, sizeof word, 1, files.rates) != 1) {
        std::fprintf(out, "error reading bit_rate in file %s for frame %hd\n", rate_path,
                    static_cast<short>(frame_index));
        return kFatalStatus;
      }
      if (word < 1 || word > 2) {
        // frames has not been incremented yet, so a bad word for the first frame is reported as
        // frame 0.
        std::fprintf(out, "error bit_rate in file %s for frame %ld bit rate non avalaible\n", rate_path, frames);
        return kFatalStatus;
      }
      rate = word == 2 ? lark::Rate::k11800 : lark::Rate::k8000;
    }
    ++frames;
    std::fprintf(out, " Frame: %ld\r", frames);

    lark::EncodeDiagnostics diagnostics;
    const lark::EncodeResult result = encoder.encode(pcm, rate, payload, &diagnostics);
    // Diagnostics are taken and warnings printed before the status is examined, so they also
    // appear for a frame that then fails.
    frame_index = diagnostics.frame_index;
    if (diagnostics.lsp_warning_low) std::fprintf(out, "lsp_stability warning Low \n");
    if (diagnostics.lsp_warning_high) std::fprintf(out, "lsp_stability warning High \n");
    // Every failure returns before this frame's record is written, so the output still ends after
    // the previous frame's record.
    switch (result.status) {
      case lark::Status::kOk: break;
      case lark::Status::kUnknownFrameType: std::fprintf(out, "Unrecognized frame type\n"); return kFatalStatus;
      case lark::Status::kBadRate: std::fprintf(out, "Unrecognized bit rate\n"); return kFatalStatus;
      case lark::Status::kDivisionError:
      case lark::Status::kDivisionByZero:
        print_division_fault(out, result.status == lark::Status::kDivisionByZero, diagnostics.fault_num,
                             diagnostics.fault_den);
        return kFatalStatus;
      default:
        std::fprintf(out, "Encoder error: %s\n", lark::to_string(result.status).data());
        return kFatalStatus;
    }
    // Only the first result.bytes bytes of payload belong to this frame. The record's length
    // varies too, so the write below uses converted.words rather than the size of the array.
    const lark::PayloadRecord converted = lark::payload_to_record(std::span(payload, result.bytes), record);
    if (!converted.ok()) {
      std::fprintf(out, "Encoder error: %s\n", lark::to_string(converted.status).data());
      return kFatalStatus;
    }
    // A record that cannot be written would leave a gap the decoder cannot detect:
    // stop there rather than carry on with a corrupt file.
    if (std::fwrite(record, sizeof(std::int16_t), converted.words, files.bits) != converted.words) {
      std::fprintf(out, "Write Error for frame %ld\n", frames);
      return kFatalStatus;
    }
  }
  // A read error is not the end of the speech: the frames after it would be lost.
  if (std::ferror(files.speech) != 0) {
    std::fprintf(out, "\nerror reading file %s frame %ld: %s\n", argv[1], frames, std::strerror(errno));
    return kFatalStatus;
  }
  // Writes are buffered, so a full disk may show up only at the flush or the close. Both results
  // are kept, and the file is closed even if the flush failed.
  const bool flushed = std::fflush(files.bits) == 0 && std::ferror(files.bits) == 0;
  const int closed = std::fclose(files.bits);
  // Keeps the destructor of Files from closing the handle twice.
  files.bits = nullptr;
  if (!flushed || closed != 0) {
    std::fprintf(out, "\nWrite Error for frame %ld\n", frames);
    return kFatalStatus;
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "%ld frames processed\n", frames);
  return 0;
}

}  // namespace lark::cli
