/*
 * Converts between serial frame records and two containers, .lark files and RTP packets in pcap
 * captures. The sinks write the file header with the first record, pack each record into a payload
 * and let a loss pattern drop frames or whole packets. The sources parse the header on the first
 * next() and then hand out one record per call, with lost and untransmitted frames as records of
 * their own, so the frame count keeps the timing. The RTP sink may still hold frames after the
 * last write(), so finish() must follow it. Callers reach the classes only through the factory
 * functions at the end.
 */
#include "container_streams.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bitstream/payload.h"
#include "lark/file_format.h"
#include "lark/rtp_payload.h"
#include "loss_pattern.h"
#include "pcap.h"

namespace lark::cli {
namespace {

// Used by the sink alone: the source takes payload type and SSRC from the packets it reads.
constexpr int kPayloadType = 96;
constexpr std::uint32_t kSsrc = 0x4C61726Bu;
constexpr std::uint16_t kFirstSequence = 1;
constexpr std::uint32_t kFirstTimestamp = 0;

// A record for a lost frame: size 0 behind a word that is not the sync word.
SerialFrame lost_record() {
  SerialFrame r;
  r.words[0] = 0;
  r.words[1] = 0;
  return r;
}

// The payload of a record, into out; its length, or -1 (reported) if the record
// has none.
int payload_of(const SerialFrame& record, std::uint8_t* out, Messages& messages) {
  // Checked before packing, so a record of an unsupported size is reported here and never reaches
  // pack_payload_bits().
  if (!is_serial_size(record.size())) {
    messages.say("cannot store a record of size %d", record.size());
    return -1;
  }
  return pack_payload_bits(record, std::span<std::uint8_t>(out, kMaxPayloadBytes));
}

// The reverse of payload_of(); false if the payload cannot be unpacked. The .lark source then
// stops with an error, while the RTP source puts a lost frame in its place.
bool record_of(const std::uint8_t* payload, int len, SerialFrame& record) {
  return unpack_payload_bits(std::span<const std::uint8_t>(payload, static_cast<std::size_t>(len)), record) ==
         Status::kOk;
}

// Writes one file record per frame. Simulated loss does not shorten the file: a dropped frame
// still gets a record, only without its payload.
class LarkFileSink final : public RecordSink {
 public:
  LarkFileSink(OutputFile& out, Messages& messages, const ContainerSettings& s)
      : out_(out), messages_(messages), dtx_(s.dtx), loss_(s.loss, s.seed) {}
  bool write(const SerialFrame& record) override {
    if (!started_) {
      std::uint8_t header[LARK_FILE_HEADER_BYTES];
      lark_file_write_header(dtx_ ? LARK_FILE_FLAG_DTX : 0, header, sizeof header);
      if (!out_.write(header, sizeof header)) return false;
      started_ = true;
    }
    std::uint8_t payload[kMaxPayloadBytes];
    // Packed before the loss pattern is asked, so a record that cannot be stored fails the run
    // even if it would have been dropped.
    const int len = payload_of(record, payload, messages_);
    if (len < 0) return false;
    std::uint8_t bytes[LARK_FILE_MAX_RECORD_BYTES];
    // drop() is called exactly once per frame, which keeps the pattern in step with the frames.
    const int n = loss_.drop() ? lark_file_write_frame(nullptr, 0, bytes, sizeof bytes)
                               : lark_file_write_frame(payload, len, bytes, sizeof bytes);
    return n > 0 && out_.write(bytes, static_cast<std::size_t>(n));
  }

 private:
  OutputFile& out_;
  Messages& messages_;
  bool dtx_;
  LossPattern loss_;
  bool started_ = false;
};

// Here the loss pattern works on packets, not frames: with two frames per packet, one drop loses
// both.
class RtpPcapSink final : public RecordSink {
 public:
  RtpPcapSink(OutputFile& out, Messages& messages, const ContainerSettings& s)
      : out_(out),
        messages_(messages),
        packetizer_(kPayloadType, kSsrc, kFirstSequence, kFirstTimestamp, s.frames_per_packet),
        loss_(s.loss, s.seed) {}
  bool write(const SerialFrame& record) override {
    if (!started_) {
      const auto header = pcap::file_header();
      if (!out_.write(header.data(), header.size())) return false;
      started_ = true;
    }
    std::uint8_t payload[kMaxPayloadBytes];
    const int len = payload_of(record, payload, messages_);
    if (len < 0) return false;
    // The packetizer returns 0 while a packet is still filling, and emit() then writes nothing.
    return emit(packetizer_.packetize(std::span<const std::uint8_t>(payload, static_cast<std::size_t>(len)), packet_));
  }
  // Sends the last packet even if it holds fewer frames than the others.
  bool finish() override { return emit(packetizer_.flush(packet_)); }

 private:
  // Writes a packet the packetizer made (n > 0), unless the simulated channel
  // loses it: its sequence number is then missing from the capture.
  bool emit(int n) {
    if (n < 0) {
      messages_.say("cannot packetize: %s", rtp::strerror(n));
      return false;
    }
    if (n == 0) return true;
    const std::uint8_t* p = packet_;
    // The RTP timestamp is big-endian in bytes 4 to 7 of the header: 00 00 01 40 is 320. Taking
    // off the first timestamp gives the time since the stream began.
    const std::uint32_t ts = static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]) - kFirstTimestamp;
    // Counted before the loss check, so a lost packet uses up its number in the capture as well.
    ++sent_;
    if (loss_.drop()) return true;
    // Sent when its last frame is ready.
    LarkRtpPacketInfo info{};
    LarkRtpFrame frames[LARK_RTP_MAX_FRAMES];
    // The packet is parsed again only to learn how many frames it holds, which its capture time
    // depends on.
    const int frames_in = lark_rtp_depacketize(p, static_cast<std::size_t>(n), kPayloadType, &info, frames,
                                               LARK_RTP_MAX_FRAMES);
    // A frame is 80 ticks of 125 microseconds. Timestamp 160 with two frames gives (160 + 160) *
    // 125 = 40000, the end of the second frame. Widened to 64 bits first, as the product can
    // exceed 32.
    const std::uint64_t micros = (static_cast<std::uint64_t>(ts) + 80u * static_cast<unsigned>(frames_in)) * 125u;
    const auto rec = pcap::udp_record(std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)), micros,
                                      static_cast<std::uint16_t>(sent_));
    return out_.write(rec.data(), rec.size());
  }

  OutputFile& out_;
  Messages& messages_;
  rtp::Packetizer packetizer_;
  LossPattern loss_;
  // The packetizer builds each packet here and emit() reads it from here, so it has to be written
  // out before the next packetize().
  std::uint8_t packet_[LARK_RTP_MAX_PACKET_BYTES] = {};
  bool started_ = false;
  std::uint32_t sent_ = 0;
};

// Parses records out of a read-ahead buffer. Between calls buf_[0] is the first byte of the next
// record and offset_ is that byte's place in the file.
class LarkFileSource final : public RecordSource {
 public:
  LarkFileSource(InputFile& in, Messages& messages) : in_(in), messages_(messages) {}

  Next next(SerialFrame& record, long frame) override {
    if (!started_ && !start()) return Next::kError;
    fill();
    // Tested before parsing, because a failed read also sets ended_ and would otherwise pass for
    // the normal end of the file.
    if (in_.error()) return fail(frame, std::string("read error: ") + std::strerror(in_.errno_value()));
    LarkFileFrame f{};
    // The third argument tells the parser whether more bytes can still follow those in the buffer.
    const int n = lark_file_read_frame(buf_, have_, ended_ ? 1 : 0, &f);
    if (n == 0) return Next::kEnd;
    if (n < 0) {
      return fail(frame, std::string(lark_file_strerror(n)) + " at byte " + std::to_string(offset_) +
                             (n == LARK_FILE_ERR_CORRUPT ? "; reading stops" : ""));
    }
    // Damage confined to one record is a warning only; reading goes on with the next record.
    if (f.damaged != 0) {
      messages_.warn("%s: frame %ld: damaged record at byte %llu (check failed): concealed as lost",
                     in_.name().c_str(), frame, static_cast<unsigned long long>(offset_));
    }
    record = f.lost != 0 ? lost_record() : SerialFrame{};
    if (f.lost == 0 && !record_of(f.payload, f.len, record)) return fail(frame, "bad payload length");
    // Done last, as consume() overwrites the bytes just parsed; by now nothing more is needed from
    // f.
    consume(static_cast<std::size_t>(n));
    return Next::kRecord;
  }

  bool start() {
    started_ = true;
    // The header's own length field (bytes 6-7) says how much of it there is.
    std::vector<std::uint8_t> header(8);
    // Cut to what was really read, so a file shorter than 8 bytes reaches the header parser with
    // its true length.
    header.resize(in_.read(header.data(), header.size()));
    if (header.size() == 8) {
      // At least 8, or length - 8 below would wrap around. Bytes 00 10 mean 16, so 8 more are
      // read.
      const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(header[6] << 8 | header[7]), 8);
      header.resize(length);
      header.resize(8 + in_.read(header.data() + 8, length - 8));
    }
    const int n = lark_file_read_header(header.data(), header.size(), &info_);
    if (n < 0) {
      fail(1, lark_file_strerror(n));
      return false;
    }
    // Records begin after the header, and byte numbers in messages count from the start of the
    // file.
    offset_ = static_cast<std::uint64_t>(n);
    return true;
  }
  // info_ is filled by start(), so this is meaningful only after the first next().
  [[nodiscard]] std::string about() const override {
    char s[96];
    std::snprintf(s, sizeof s, ".lark version %d.%d%s", info_.version_major, info_.version_minor,
                  (info_.flags & LARK_FILE_FLAG_DTX) != 0 ? ", coded with DTX" : "");
    return s;
  }

 private:
  // Tops the buffer up until it is full or a read brings nothing, so the parser sees as much of a
  // record as the file has, up to the buffer's size.
  void fill() {
    while (!ended_ && have_ < sizeof buf_) {
      const std::size_t got = in_.read(buf_ + have_, sizeof buf_ - have_);
      have_ += got;
      if (got == 0) ended_ = true;
    }
  }
  // Moves the unread bytes to the front. n must not exceed have_, or the subtraction wraps.
  void consume(std::size_t n) {
    std::memmove(buf_, buf_ + n, have_ - n);
    have_ -= n;
    offset_ += n;
  }
  // Reports damage in frame `frame`; always kError.
  Next fail(long frame, const std::string& what) {
    messages_.say("%s: frame %ld: %s", in_.name().c_str(), frame, what.c_str());
    return Next::kError;
  }

  InputFile& in_;
  Messages& messages_;
  LarkFileInfo info_{};
  bool started_ = false;
  bool ended_ = false;
  std::uint8_t buf_[LARK_FILE_READ_AHEAD] = {};
  std::size_t have_ = 0;
  std::uint64_t offset_ = 0;
};

// Turns packets into an even run of frames. The timeline tells how many frames are missing before
// each packet, and these are queued ahead of the packet's own.
class RtpPcapSource final : public RecordSource {
 public:
  RtpPcapSource(InputFile& in, Messages& messages) : in_(in), messages_(messages) {
    lark_rtp_timeline_init(&timeline_);
  }

  Next next(SerialFrame& record, long frame) override {
    if (!started_ && !start()) return Next::kError;
    // A packet may add no frames (other traffic, rejected, duplicate), so kRecord from
    // read_packet() only means that reading can go on.
    while (queue_.empty()) {
      const Next n = read_packet(frame);
      if (n != Next::kRecord) return n;
    }
    record = queue_.front();
    queue_.pop_front();
    return Next::kRecord;
  }

  [[nodiscard]] std::string about() const override {
    char s[160];
    std::snprintf(s, sizeof s, "RTP in pcap: %ld packets (payload type %d, SSRC 0x%08X), %ld rejected, %ld missing",
                  packets_, payload_type_, static_cast<unsigned>(timeline_.ssrc), rejected_, missing_packets_);
    return s;
  }

 private:
  bool start() {
    started_ = true;
    std::uint8_t header[pcap::kFileHeaderBytes];
    const std::size_t got = in_.read(header, sizeof header);
    const std::string problem = reader_.start(header, got);
    if (!problem.empty()) messages_.say("%s: %s", in_.name().c_str(), problem.c_str());
    return problem.empty();
  }

  // Reads captured packets until one yields frames (queued), or the end.
  Next read_packet(long frame) {
    std::uint8_t rh[pcap::Reader::record_header_bytes()];
    const std::size_t got = in_.read(rh, sizeof rh);
    // No bytes at a record boundary is the regular end; a partly read header is an error.
    if (got == 0 && !in_.error()) return Next::kEnd;
    std::size_t length = 0;
    std::string problem = got < sizeof rh ? "truncated pcap record header" : reader_.captured_length(rh, length);
    if (problem.empty()) {
      packet_.resize(length);
      if (in_.read(packet_.data(), length) < length) problem = "truncated captured packet";
    }
    // Replaces a "truncated" message, since a failed read comes back short too.
    if (in_.error()) problem = std::string("read error: ") + std::strerror(in_.errno_value());
    if (!problem.empty()) {
      // Counts the failing record itself; the good path does so below, so numbers in messages
      // start at 1.
      messages_.say("%s: capture record %ld: %s", in_.name().c_str(), ++records_, problem.c_str());
      return Next::kError;
    }
    ++records_;
    std::span<const std::uint8_t> udp;
    if (!reader_.udp_payload(packet_, pcap::kRtpPort, udp)) return Next::kRecord;  // other traffic
    take(udp, frame);
    return Next::kRecord;
  }

  // Depacketizes one RTP packet and queues the frames of its slots.
  void take(std::span<const std::uint8_t> udp, long frame) {
    LarkRtpPacketInfo info{};
    LarkRtpFrame frames[LARK_RTP_MAX_FRAMES];
    const int n = lark_rtp_depacketize(udp.data(), udp.size(), payload_type_, &info, frames, LARK_RTP_MAX_FRAMES);
    if (n < 0) {
      // The timeline is left untouched, so the gap is found when the next accepted packet is
      // placed.
      ++rejected_;
      messages_.warn("%s: capture record %ld (frame %ld): packet rejected: %s; its frames are concealed",
                     in_.name().c_str(), records_, frame, lark_rtp_strerror(n));
      return;
    }
    payload_type_ = info.payload_type;  // the stream's from its first packet on
    if (timeline_.started != 0 && info.ssrc != timeline_.ssrc) {
      messages_.warn("%s: capture record %ld: a new RTP source (SSRC 0x%08X) continues the stream",
                     in_.name().c_str(), records_, static_cast<unsigned>(info.ssrc));
    }
    long lost = 0;
    long untransmitted = 0;
    // Both values are taken before lark_rtp_timeline_next(), which gets the timeline to update.
    const std::uint16_t expected = timeline_.next_sequence;
    const bool continues = timeline_.started != 0 && info.ssrc == timeline_.ssrc;
    const int placed = lark_rtp_timeline_next(&timeline_, &info, &lost, &untransmitted);
    if (placed < 0) {
      messages_.warn("%s: capture record %ld: duplicate or late packet (sequence number %u) dropped",
                     in_.name().c_str(), records_, static_cast<unsigned>(info.sequence));
      return;
    }
    if (placed == LARK_RTP_RESYNC) {
      messages_.warn("%s: capture record %ld: a timestamp jump of more than %d frames: the stream continues "
                     "from this packet, nothing filled in",
                     in_.name().c_str(), records_, LARK_RTP_MAX_GAP_FRAMES);
    }
    ++packets_;
    // The 16-bit cast handles the sequence number's wrap: with 65535 expected and 1 received, it
    // gives 2 missing packets (65535 and 0). A change of source is not counted.
    if (continues) missing_packets_ += static_cast<std::uint16_t>(info.sequence - expected);
    SerialFrame untransmitted_record;
    untransmitted_record.words[0] = SYNC_WORD;
    untransmitted_record.words[1] = kSerialSizeUntransmitted;
    // Order matters: untransmitted frames, then lost ones, then the packet's own. Counts of 3 and
    // 2 before a one-frame packet queue six records.
    queue_.insert(queue_.end(), static_cast<std::size_t>(untransmitted), untransmitted_record);
    queue_.insert(queue_.end(), static_cast<std::size_t>(lost), lost_record());
    for (int i = 0; i < n; ++i) {
      SerialFrame r;
      // An unreadable payload becomes a lost frame, so the packet still fills all its slots.
      if (frames[i].lost != 0 || !record_of(frames[i].payload, frames[i].len, r)) r = lost_record();
      queue_.push_back(r);
    }
  }

  InputFile& in_;
  Messages& messages_;
  pcap::Reader reader_;
  LarkRtpTimeline timeline_{};
  // -1 until the first accepted packet sets it; later packets are then parsed with that type.
  int payload_type_ = -1;
  bool started_ = false;
  long records_ = 0;
  long packets_ = 0;
  long rejected_ = 0;
  long missing_packets_ = 0;
  std::vector<std::uint8_t> packet_;
  std::deque<SerialFrame> queue_;
};

}  // namespace

// The object keeps references to the file and the messages, so both must outlive it; the same
// holds for the three functions below.
std::unique_ptr<RecordSink> make_lark_file_sink(OutputFile& out, Messages& messages, const ContainerSettings& s) {
  return std::make_unique<LarkFileSink>(out, messages, s);
}
std::unique_ptr<RecordSink> make_rtp_pcap_sink(OutputFile& out, Messages& messages, const ContainerSettings& s) {
  return std::make_unique<RtpPcapSink>(out, messages, s);
}
std::unique_ptr<RecordSource> make_lark_file_source(InputFile& in, Messages& messages) {
  return std::make_unique<LarkFileSource>(in, messages);
}
std::unique_ptr<RecordSource> make_rtp_pcap_source(InputFile& in, Messages& messages) {
  return std::make_unique<RtpPcapSource>(in, messages);
}

}  // namespace lark::cli
