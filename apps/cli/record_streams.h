// Bitstreams as the tool reads and writes them: a stream of frame records in one
// of the on-disk forms. New forms plug in as further RecordSink/RecordSource
// implementations chosen by make_record_sink/make_record_source.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bitstream/serial_format.h"
#include "lark/codec.h"
#include "lark/serial.h"
#include "files.h"
#include "messages.h"

namespace lark::cli {

// serial: records of 16-bit words in the machine's byte order, as larksend
// writes them; packed: the compact transport bytes, one frame after another;
// lark: a .lark file; pcap: RTP packets in a pcap capture (container_streams.h).
enum class BitstreamForm { kSerial, kPacked, kLark, kRtpPcap };

[[nodiscard]] const char* form_name(BitstreamForm form);

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Writes one frame's record; false (reported) on failure.
  virtual bool write(const SerialFrame& record) = 0;
  // Completes the stream after its last record (nothing for headerless forms).
  virtual bool finish() { return true; }
};

class RecordSource {
 public:
  enum class Next { kRecord, kEnd, kError };
  virtual ~RecordSource() = default;
  // Reads the record of frame `frame` (counted from 1); kError has been reported.
  virtual Next next(SerialFrame& record, long frame) = 0;
  // What the stream's container says about it, for lark info (empty: nothing).
  [[nodiscard]] virtual std::string about() const { return {}; }
};

// The form of a bitstream by its first bytes (at least 1): true with `form`
// set, or false with `why` telling what they are not.
bool detect_form(const unsigned char* head, std::size_t n, BitstreamForm& form, const char*& why);

// How a container (.lark, pcap) is written.
struct ContainerSettings {
  bool dtx = false;           // recorded in a .lark header
  int frames_per_packet = 2;  // RTP: 20 ms packets
  double loss = 0.0;          // simulated loss: lost records, or missing packets
  std::uint64_t seed = 1;
};

std::unique_ptr<RecordSink> make_record_sink(BitstreamForm form, OutputFile& out, Messages& messages,
                                             const ContainerSettings& settings = {});
std::unique_ptr<RecordSource> make_record_source(BitstreamForm form, InputFile& in, Messages& messages);

}  // namespace lark::cli
