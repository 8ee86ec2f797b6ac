/*
 * Converts frame records to and from two plain byte forms, 16-bit serial words and packed
 * transport bytes, and chooses the reader or writer for a requested form. The .lark and pcap forms
 * go to factories from container_streams.h. A sink turns each record into bytes for an OutputFile,
 * and a source rebuilds one record per next() call from an InputFile. Sources report kEnd only
 * between frames; a partial frame or a read error is reported through Messages and returned as
 * kError. detect_form() guesses the form from leading bytes alone and consumes no input.
 */
#include "record_streams.h"

#include <cstdarg>
#include <cstring>
#include <span>

#include "container_streams.h"
#include "lark/file_format.h"
#include "pcap.h"

namespace lark::cli {

// kSerial has no case of its own: it, and a value outside the enum, gives "serial".
const char* form_name(BitstreamForm form) {
  switch (form) {
    case BitstreamForm::kPacked: return "packed";
    case BitstreamForm::kLark: return ".lark";
    case BitstreamForm::kRtpPcap: return "RTP in pcap";
    default: return "serial";
  }
}

namespace {

class SerialSink final : public RecordSink {
 public:
  explicit SerialSink(OutputFile& out) : out_(out) {}
  bool write(const SerialFrame& record) override {
    // The words go out straight from memory, which is what gives the file the machine's own byte
    // order.
    return out_.write(record.words.data(), static_cast<std::size_t>(record.length()) * sizeof(Word));
  }

 private:
  OutputFile& out_;
};

class PackedSink final : public RecordSink {
 public:
  PackedSink(OutputFile& out, Messages& messages) : out_(out), messages_(messages) {}
  bool write(const SerialFrame& record) override {
    std::uint8_t bytes[kMaxTransportBytes];
    int written = 0;
    // Packing into a local buffer first means a record that cannot be packed adds no bytes, so the
    // output still ends on a frame boundary.
    if (const Status status = pack_transport(record, bytes, written); status != Status::kOk) {
      messages_.say("cannot pack a record: %s", to_string(status).data());
      return false;
    }
    return out_.write(bytes, static_cast<std::size_t>(written));
  }

 private:
  OutputFile& out_;
  Messages& messages_;
};

// Reports damage in frame `frame` of `in` (or the read error behind it).
class SourceBase : public RecordSource {
 public:
  SourceBase(InputFile& in, Messages& messages) : in_(in), messages_(messages) {}

 protected:
  // The format attribute counts the hidden this pointer as argument 1, hence 3 and 4. A read error
  // replaces the caller's text, because a failed read otherwise looks like a truncated frame.
  [[gnu::format(printf, 3, 4)]] Next fail(long frame, const char* format, ...) {
    if (in_.error()) {
      messages_.say("%s: read error in frame %ld: %s", in_.name().c_str(), frame, std::strerror(in_.errno_value()));
      return Next::kError;
    }
    // vsnprintf cuts a longer message to 199 characters and its terminator.
    char what[200];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    messages_.say("%s: frame %ld: %s", in_.name().c_str(), frame, what);
    return Next::kError;
  }

  InputFile& in_;
  Messages& messages_;
};

class SerialSource final : public SourceBase {
 public:
  using SourceBase::SourceBase;
  Next next(SerialFrame& record, long frame) override {
    // The record is filled in place: bytes 0 to 3 are the sync and size words, and the bit words
    // follow from byte 4.
    auto* bytes = reinterpret_cast<unsigned char*>(record.words.data());
    const std::size_t header = in_.read(bytes, 4);
    // Zero bytes without an error is the regular end; 1 to 3 bytes mean the stream broke off
    // inside a header.
    if (header == 0 && !in_.error()) return Next::kEnd;
    if (header < 4) return fail(frame, "truncated record header (%zu of 4 bytes)", header);
    // The size word decides how many bytes are read into record.words below, so it must pass this
    // check first.
    switch (check_record_header(record.sync(), record.size())) {
      case Status::kOk: break;
      case Status::kBadSyncWord:
        return fail(frame, "bad sync word 0x%04X%s", static_cast<unsigned>(record.sync()) & 0xFFFFu,
                    frame == 1 ? " (not a serial bitstream; a packed one needs --format packed)" : "");
      default: return fail(frame, "bad size word %d (0, 16, 80 or 118)", record.size());
    }
    const auto bits = static_cast<std::size_t>(record.size());
    // Each bit takes a 2-byte word: size 80 asks for 160 bytes. Dividing by 2 drops half a word,
    // so 101 bytes count as 50 of 80. Size 0 reads nothing and is a complete record.
    const std::size_t got = in_.read(bytes + 4, 2 * bits) / 2;
    if (got < bits) return fail(frame, "truncated record (%zu of %zu bit words)", got, bits);
    return Next::kRecord;
  }
};

class PackedSource final : public SourceBase {
 public:
  using SourceBase::SourceBase;
  Next next(SerialFrame& record, long frame) override {
    // Tops the buffer up behind the bytes left from the previous call. At the end of the input
    // this adds nothing, and the remaining frames are still unpacked until have_ reaches 0.
    have_ += in_.read(buf_ + have_, sizeof buf_ - have_);
    if (have_ == 0 && !in_.error()) return Next::kEnd;
    int consumed = 0;
    switch (unpack_transport(std::span<const std::uint8_t>(buf_, have_), record, consumed)) {
      case Status::kOk: break;
      case Status::kUnknownFrameType:
        return fail(frame, "unknown frame type byte 0x%02X%s", buf_[0],
                    frame == 1 ? " (not a packed bitstream; a serial one needs --format serial)" : "");
      default:
        return fail(frame, "truncated packed frame (%zu bytes left, frame type %u)", have_,
                    static_cast<unsigned>(buf_[0]));
    }
    const auto used = static_cast<std::size_t>(consumed);
    // Moves the start of the next frame to buf_[0], where the next call expects it. The two ranges
    // can overlap, which memcpy does not allow.
    std::memmove(buf_, buf_ + used, have_ - used);
    have_ -= used;
    return Next::kRecord;
  }

 private:
  std::uint8_t buf_[kMaxTransportBytes] = {};
  std::size_t have_ = 0;
};

}  // namespace

namespace {

// Bytes of a packed frame by its frame-type byte; 0 for a byte that is none.
std::size_t packed_frame_bytes(unsigned type) {
  // Type 2 has no packed form here and gets 0 like other unknown values. detect_form() needs that
  // 0 to stop its walk, since a step of 0 would never advance.
  switch (type) {
    case 0: return static_cast<std::size_t>(transport_bytes(kSerialSizeUntransmitted));
    case 1: return static_cast<std::size_t>(transport_bytes(kSerialSizeSid));
    case 3: return static_cast<std::size_t>(transport_bytes(kSerialSize8k));
    case 4: return static_cast<std::size_t>(transport_bytes(kSerialSize11k8));
    default: return 0;
  }
}

}  // namespace

bool detect_form(const unsigned char* head, std::size_t n, BitstreamForm& form, const char*& why) {
  // The tests run from strict to loose. The packed test comes last because it asks only for
  // plausible type bytes, which other forms could contain by chance.
  if (lark_file_probe(head, n) != 0) {
    form = BitstreamForm::kLark;
    return true;
  }
  if (pcap::is_pcap(head, n)) {
    form = BitstreamForm::kRtpPcap;
    return true;
  }
  // memcpy is used because head need not be aligned for a Word. With a single byte, first stays 0.
  Word first = 0;
  if (n >= 2) std::memcpy(&first, head, 2);
  if (first == SYNC_WORD) {
    form = BitstreamForm::kSerial;
    return true;
  }
  // Swaps the two bytes, 0x1234 becoming 0x3412. The unsigned casts keep the right shift from
  // dragging in sign bits.
  if (static_cast<Word>(static_cast<std::uint16_t>(first) >> 8 | static_cast<std::uint16_t>(first) << 8) ==
      SYNC_WORD) {
    why = "serial records in the other byte order (written on a machine of the other endianness)";
    return false;
  }
  // Packed frames: each a frame-type byte and its bits; as far as the bytes
  // reach, every frame must start with a frame type.
  std::size_t at = 0;
  while (at < n && packed_frame_bytes(head[at]) > 0) at += packed_frame_bytes(head[at]);
  // The last step may land beyond n when the head cuts a frame short, and that still counts as
  // packed. A head of the single byte 3 that gets this far is accepted; the single byte 2 stops
  // the walk at 0 and is refused.
  if (at >= n) {
    form = BitstreamForm::kPacked;
    return true;
  }
  why = "neither a .lark file, an RTP capture, serial records nor packed frames";
  return false;
}

std::unique_ptr<RecordSink> make_record_sink(BitstreamForm form, OutputFile& out, Messages& messages,
                                             const ContainerSettings& settings) {
  // Only the container forms use the settings; serial is the fallback for what the tests above it
  // do not catch.
  if (form == BitstreamForm::kLark) return make_lark_file_sink(out, messages, settings);
  if (form == BitstreamForm::kRtpPcap) return make_rtp_pcap_sink(out, messages, settings);
  if (form == BitstreamForm::kPacked) return std::make_unique<PackedSink>(out, messages);
  return std::make_unique<SerialSink>(out);
}

std::unique_ptr<RecordSource> make_record_source(BitstreamForm form, InputFile& in, Messages& messages) {
  if (form == BitstreamForm::kLark) return make_lark_file_source(in, messages);
  if (form == BitstreamForm::kRtpPcap) return make_rtp_pcap_source(in, messages);
  // The packed and serial sources keep references to in and messages, so both must outlive the
  // returned source.
  if (form == BitstreamForm::kPacked) return std::make_unique<PackedSource>(in, messages);
  return std::make_unique<SerialSource>(in, messages);
}

}  // namespace lark::cli
