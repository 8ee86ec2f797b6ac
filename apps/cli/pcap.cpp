/*
 * Builds and reads pcap captures of UDP packets in memory, leaving file access to its callers. For
 * writing, file_header() comes once and udp_record() once per packet. For reading, Reader::start()
 * must succeed first, because it sets the byte order and link type that captured_length() and
 * udp_payload() depend on.
 */
#include "pcap.h"

namespace lark::cli::pcap {
namespace {

// The two magics tell microsecond from nanosecond timestamps, and the order of their bytes tells
// the byte order of the file's headers.
constexpr std::uint32_t kMagicMicros = 0xA1B2C3D4u;
constexpr std::uint32_t kMagicNanos = 0xA1B23C4Du;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::uint32_t kLinkRawIp = 101;
constexpr std::uint32_t kLinkLinuxCooked = 113;
constexpr std::uint32_t kSnapLength = 65535;
// The longest captured packet a reader takes, whatever a file's header claims
// (the largest snapshot length capture tools use).
constexpr std::uint32_t kMaxCaptured = 262144;
constexpr std::size_t kEthernetBytes = 14;
constexpr std::size_t kIpBytes = 20;
constexpr std::size_t kUdpBytes = 8;
constexpr std::uint32_t kLoopback = 0x7F000001u;

// File and record headers are written little-endian whatever the host; the network headers inside
// a packet use the big-endian helpers.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_be16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFFu);
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
unsigned be16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// The ones'-complement sum of 16-bit big-endian words, folded.
std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Starting from sum lets a checksum span separate pieces, as the UDP one does.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  // An odd last byte counts as the high half of a word padded with zero, so 0xAB adds 0xAB00.
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (sum > 0xFFFFu) sum = (sum & 0xFFFFu) + (sum >> 16);
  return sum;
}

// Stores the complement of a folded sum: 0x1234 is written as 0xEDCB. Zero and 0xFFFF are equal in
// ones'-complement arithmetic, so the substitution doesn't upset verification.
void put_checksum(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t sum) {
  unsigned c = ~sum & 0xFFFFu;
  if (c == 0) c = 0xFFFF;  // UDP: zero means "no checksum"
  out[at] = static_cast<std::uint8_t>(c >> 8);
  out[at + 1] = static_cast<std::uint8_t>(c);
}

}  // namespace

bool is_pcap(const unsigned char* head, std::size_t n) {
  if (n < 4) return false;
  const std::uint32_t m = le32(head);
  // Swapped magics are accepted too, for captures written in the opposite byte order.
  return m == kMagicMicros || m == kMagicNanos || swap32(m) == kMagicMicros || swap32(m) == kMagicNanos;
}

std::vector<std::uint8_t> file_header() {
  std::vector<std::uint8_t> h;
  put_le32(h, kMagicMicros);
  put_le16(h, 2);  // version 2.4
  put_le16(h, 4);
  put_le32(h, 0);  // time zone offset
  put_le32(h, 0);  // timestamp accuracy
  put_le32(h, kSnapLength);
  put_le32(h, kLinkEthernet);
  return h;
}

std::vector<std::uint8_t> udp_record(std::span<const std::uint8_t> payload, std::uint64_t micros,
                                     std::uint16_t ip_id) {
  // Each length includes the layers inside it: a 160-byte payload gives 168 for UDP, 188 for IP
  // and 202 for the frame. IP and UDP lengths are 16-bit fields, so a payload may have at most
  // 65507 bytes.
  const std::size_t udp_length = kUdpBytes + payload.size();
  const std::size_t ip_length = kIpBytes + udp_length;
  const std::size_t frame_length = kEthernetBytes + ip_length;
  std::vector<std::uint8_t> r;
  put_le32(r, static_cast<std::uint32_t>(micros / 1000000u));
  put_le32(r, static_cast<std::uint32_t>(micros % 1000000u));
  // Captured length, then original length; they are equal because nothing is cut off.
  put_le32(r, static_cast<std::uint32_t>(frame_length));
  put_le32(r, static_cast<std::uint32_t>(frame_length));
  r.insert(r.end(), 12, 0);  // destination and source MAC: loopback
  put_be16(r, 0x0800);       // IPv4
  // Kept as an offset, not a pointer, since later appends may move the vector's storage.
  const std::size_t ip = r.size();
  r.push_back(0x45);  // version 4, 20-byte header
  r.push_back(0xB8);  // DSCP expedited forwarding, as voice is marked
  put_be16(r, static_cast<unsigned>(ip_length));
  put_be16(r, ip_id);
  put_be16(r, 0x4000);  // don't fragment
  r.push_back(64);      // TTL
  r.push_back(17);      // UDP
  put_be16(r, 0);       // checksum, below
  put_be32(r, kLoopback);
  put_be32(r, kLoopback);
  // Summed while the checksum field is still zero and after both addresses are in place; an
  // earlier call would miss them.
  put_checksum(r, ip + 10, ones_sum(r.data() + ip, kIpBytes));
  const std::size_t udp = r.size();
  put_be16(r, kRtpPort);
  put_be16(r, kRtpPort);
  put_be16(r, static_cast<unsigned>(udp_length));
  put_be16(r, 0);  // checksum, below
  r.insert(r.end(), payload.begin(), payload.end());
  // The UDP checksum covers a pseudo-header: addresses, protocol, UDP length.
  std::uint32_t pseudo = ones_sum(r.data() + ip + 12, 8) + 17 + static_cast<std::uint32_t>(udp_length);
  put_checksum(r, udp + 6, ones_sum(r.data() + udp, udp_length, pseudo));
  return r;
}

// Returns an empty string on success, otherwise the reason for refusal. The size test comes first
// so that the link type at offset 20 can be read.
std::string Reader::start(const std::uint8_t* header, std::size_t n) {
  if (n < kFileHeaderBytes || !is_pcap(header, n)) return "not a pcap file";
  const std::uint32_t m = le32(header);
  // is_pcap() has already accepted the magic, so if it isn't one of the two as read, it must be
  // byte-swapped.
  swapped_ = m != kMagicMicros && m != kMagicNanos;
  auto field = [&](std::size_t at) { return swapped_ ? swap32(le32(header + at)) : le32(header + at); };
  link_type_ = field(20);
  if (link_type_ != kLinkEthernet && link_type_ != kLinkRawIp && link_type_ != kLinkLinuxCooked) {
    return "pcap link type " + std::to_string(link_type_) + " (Ethernet, raw IP or Linux cooked)";
  }
  return {};
}

// Takes the captured length, not the original one, as that many bytes follow in the file. On
// refusal length is left untouched.
std::string Reader::captured_length(const std::uint8_t* record_header, std::size_t& length) const {
  std::uint32_t captured = le32(record_header + 8);
  if (swapped_) captured = swap32(captured);
  if (captured > kMaxCaptured) return "captured packet of " + std::to_string(captured) + " bytes";
  length = captured;
  return {};
}

// Finds the UDP data sent to port and returns false for other packets. payload is a view into
// packet, valid only as long as those bytes are.
bool Reader::udp_payload(std::span<const std::uint8_t> packet, std::uint16_t port,
                         std::span<const std::uint8_t>& payload) const {
  // Stays 0 for raw IP, where the packet starts with the IP header.
  std::size_t ip = 0;
  if (link_type_ == kLinkEthernet) {
    if (packet.size() < kEthernetBytes || be16(packet.data() + 12) != 0x0800) return false;
    ip = kEthernetBytes;
  } else if (link_type_ == kLinkLinuxCooked) {
    if (packet.size() < 16 || be16(packet.data() + 14) != 0x0800) return false;
    ip = 16;
  }
  if (packet.size() < ip + kIpBytes) return false;
  const std::uint8_t* h = packet.data() + ip;
  // The low four bits count 32-bit words, so 5 means 20 bytes and larger values mean options
  // follow.
  const std::size_t header = static_cast<std::size_t>(h[0] & 0x0F) * 4;
  const std::size_t total = be16(h + 2);
  // The mask covers the more-fragments bit and the offset but not the don't-fragment bit, which
  // udp_record() sets.
  const bool fragment = (be16(h + 6) & 0x3FFFu) != 0;
  // The IP total may be smaller than the packet, since short Ethernet frames are padded; a packet
  // cut off in capture fails the last test.
  if ((h[0] >> 4) != 4 || header < kIpBytes || h[9] != 17 || fragment || total < header + kUdpBytes ||
      ip + total > packet.size()) {
    return false;
  }
  const std::uint8_t* u = h + header;
  const std::size_t udp_length = be16(u + 4);
  // Bounding the UDP length by the IP total keeps the span below inside the packet and leaves
  // padding out.
  if (be16(u + 2) != port || udp_length < kUdpBytes || udp_length > total - header) return false;
  payload = packet.subspan(ip + header + kUdpBytes, udp_length - kUdpBytes);
  return true;
}

}  // namespace lark::cli::pcap
