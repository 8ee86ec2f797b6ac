// RTP over UDP in a pcap capture file: the few lines of framing the tool needs
// to write one stream of packets on 127.0.0.1 port 5004 and to read the UDP
// payloads of such a file back.
//
// Written: the classic pcap format (microsecond timestamps, little-endian
// header fields), link type Ethernet as loopback captures use it (zero MAC
// addresses), IPv4 without options, UDP from and to port 5004, checksums
// filled in. Read: either byte order, microsecond or nanosecond timestamps,
// link types Ethernet, raw IPv4 and Linux cooked; packets that are not IPv4
// UDP to the given port (other traffic, fragments) are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lark::cli::pcap {

inline constexpr std::uint16_t kRtpPort = 5004;
inline constexpr std::size_t kFileHeaderBytes = 24;

// True when the bytes start like a pcap file (either byte order, either
// timestamp resolution).
[[nodiscard]] bool is_pcap(const unsigned char* head, std::size_t n);

// The file header.
[[nodiscard]] std::vector<std::uint8_t> file_header();

// One captured packet carrying `payload` as UDP on 127.0.0.1:5004 at time
// `micros` (since the epoch); `ip_id` fills the IPv4 identification field.
[[nodiscard]] std::vector<std::uint8_t> udp_record(std::span<const std::uint8_t> payload, std::uint64_t micros,
                                                   std::uint16_t ip_id);

// Reads a pcap file's records one by one from bytes the caller supplies.
class Reader {
 public:
  // Takes the file header; an empty string, or what is wrong with it.
  std::string start(const std::uint8_t* header, std::size_t n);
  // Bytes of the record header that precedes each captured packet.
  [[nodiscard]] static constexpr std::size_t record_header_bytes() { return 16; }
  // The captured length a record header announces, or what is wrong with it.
  std::string captured_length(const std::uint8_t* record_header, std::size_t& length) const;
  // The UDP payload of a captured packet when it is IPv4 UDP to `port`;
  // false for other packets.
  bool udp_payload(std::span<const std::uint8_t> packet, std::uint16_t port,
                   std::span<const std::uint8_t>& payload) const;

 private:
  bool swapped_ = false;
  std::uint32_t link_type_ = 0;
};

}  // namespace lark::cli::pcap
