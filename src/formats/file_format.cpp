// The .lark file: header and records (docs/file-format.md).
#include "lark/file_format.h"

#include <algorithm>
#include <cstring>

#include "formats/check_codes.h"
#include "formats/frame_kind.h"

namespace lark::formats {
namespace {

constexpr std::uint8_t kMagic[4] = {'L', 'A', 'R', 'K'};
constexpr int kSampleRate = 8000;
constexpr int kFrameSamples = 80;
constexpr int kChannels = 1;

// Header byte offsets.
constexpr int kOffMajor = 4;
// The minor version is written and reported, but lark_file_read_header does not compare it; a
// different major version is refused.
constexpr int kOffMinor = 5;
// Big-endian 16-bit field in bytes 6 and 7. The reader finds the header's check byte from it, and
// returns it as the distance to the first record.
constexpr int kOffHeaderBytes = 6;
constexpr int kOffSampleRate = 8;
constexpr int kOffFrameSamples = 10;
constexpr int kOffChannels = 12;
constexpr int kOffFlags = 13;

// lark_file_read_frame judges a failed check by the record that follows, so before the end of the
// data it needs two records of the largest size in view. With less, the second could read as
// incomplete and a damaged record would be reported as corrupt.
static_assert(LARK_FILE_READ_AHEAD >= 2 * LARK_FILE_MAX_RECORD_BYTES);

int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
void put_be16(std::uint8_t* p, int v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// The table-of-contents byte of a record: kind in bits 7-5, and in bits 4-0 the
// check over the kind (the byte with its check bits zero) and the payload.
std::uint8_t toc_byte(Kind kind, const std::uint8_t* payload, int len) {
  // Holds the kind byte and the longest payload, so len must lie in 0 to kMaxPayloadBytes. Both
  // callers pass a length that matches a kind.
  std::uint8_t buf[1 + kMaxPayloadBytes];
  buf[0] = static_cast<std::uint8_t>(static_cast<unsigned>(kind) << 5);
  if (len > 0) std::memcpy(buf + 1, payload, static_cast<std::size_t>(len));
  // The low five bits of buf[0] are still zero, so the check can be ORed in. An untransmitted
  // record is thus the single byte 0x0F, and a lost one 0x81.
  return static_cast<std::uint8_t>(buf[0] | check5(buf, static_cast<std::size_t>(1 + len)));
}

// How the record at data[0..size) reads.
enum class Record { kClean, kBadCheck, kReservedKind, kIncomplete };

// The defaults describe empty input: incomplete, with length 0. A reserved kind also leaves length
// at 0, because its payload size is unknown.
struct Scan {
  Record what = Record::kIncomplete;
  Kind kind = Kind::kUntransmitted;
  int length = 0;  // 1 + payload bytes, when the kind is known
};

// Classifies one record without reading beyond size. Callers may use length to step forward only
// for kClean and kBadCheck, where the whole record is known to be present.
Scan scan_record(const std::uint8_t* data, std::size_t size) {
  Scan s;
  if (size == 0) return s;
  // The shift leaves a code from 0 to 7; 5 to 7 are reserved, so a first byte of 0xA0 or more ends
  // the scan here.
  const std::optional<Kind> kind = kind_of_code(data[0] >> 5);
  if (!kind) {
    s.what = Record::kReservedKind;
    return s;
  }
  s.kind = *kind;
  s.length = 1 + payload_bytes(*kind);
  if (size < static_cast<std::size_t>(s.length)) return s;
  // Rebuilds the whole byte from the kind just read. The kind bits agree by construction, so a
  // difference lies in the five check bits.
  s.what = toc_byte(*kind, data + 1, s.length - 1) == data[0] ? Record::kClean : Record::kBadCheck;
  return s;
}

// A damaged record becomes a lost frame with len 0: its payload bytes are not handed on, and the
// decoder side sees both flags set.
void fill_frame(const Scan& s, const std::uint8_t* data, bool damaged, LarkFileFrame& frame) {
  frame = LarkFileFrame{};
  frame.damaged = damaged ? 1 : 0;
  frame.lost = damaged || s.kind == Kind::kLost ? 1 : 0;
  if (frame.lost == 0) {
    frame.len = s.length - 1;
    std::memcpy(frame.payload, data + 1, static_cast<std::size_t>(frame.len));
  }
}

}  // namespace
}  // namespace lark::formats

using namespace lark::formats;

extern "C" {

int lark_file_write_header(int flags, uint8_t* out, size_t capacity) {
  if (out == nullptr || flags < 0 || flags > 0xFF) return LARK_FILE_ERR_BAD_ARG;
  if (capacity < LARK_FILE_HEADER_BYTES) return LARK_FILE_ERR_BUFFER_SMALL;
  // Built locally, so out is untouched on an error and bytes without a field below go out as zero.
  std::uint8_t h[LARK_FILE_HEADER_BYTES] = {};
  std::memcpy(h, kMagic, sizeof kMagic);
  h[kOffMajor] = LARK_FILE_VERSION_MAJOR;
  h[kOffMinor] = LARK_FILE_VERSION_MINOR;
  put_be16(h + kOffHeaderBytes, LARK_FILE_HEADER_BYTES);
  put_be16(h + kOffSampleRate, kSampleRate);
  put_be16(h + kOffFrameSamples, kFrameSamples);
  h[kOffChannels] = kChannels;
  h[kOffFlags] = static_cast<std::uint8_t>(flags);
  // Has to come after all fields are set, since it covers every byte before it.
  h[LARK_FILE_HEADER_BYTES - 1] = check8(h, LARK_FILE_HEADER_BYTES - 1);
  std::memcpy(out, h, sizeof h);
  return LARK_FILE_HEADER_BYTES;
}

// A null payload with len 0 writes a lost record, while a non-null pointer with len 0 writes an
// untransmitted one.
int lark_file_write_frame(const uint8_t* payload, int len, uint8_t* out, size_t capacity) {
  const std::optional<Kind> kind = kind_of_payload(payload, len);
  if (out == nullptr || !kind) return LARK_FILE_ERR_BAD_ARG;
  if (capacity < static_cast<std::size_t>(1 + len)) return LARK_FILE_ERR_BUFFER_SMALL;
  out[0] = toc_byte(*kind, payload, len);
  if (len > 0) std::memmove(out + 1, payload, static_cast<std::size_t>(len));
  return 1 + len;
}

// A quick test on the first 8 bytes: it does not verify the version, the check byte or the audio
// parameters.
int lark_file_probe(const uint8_t* data, size_t size) {
  return data != nullptr && size >= 8 && std::memcmp(data, kMagic, sizeof kMagic) == 0 &&
                 be16(data + kOffHeaderBytes) >= LARK_FILE_HEADER_BYTES
             ? 1
             : 0;
}

int lark_file_read_header(const uint8_t* data, size_t size, LarkFileInfo* info) {
  if (info == nullptr || (data == nullptr && size > 0)) return LARK_FILE_ERR_BAD_ARG;
  // Compares as many magic bytes as are present, so the input "LA" is reported as truncated but
  // "RI" as a wrong magic.
  const std::size_t magic = std::min(size, sizeof kMagic);
  if (magic > 0 && std::memcmp(data, kMagic, magic) != 0) return LARK_FILE_ERR_MAGIC;
  if (size < kOffHeaderBytes + 2) return LARK_FILE_ERR_TRUNCATED;
  // Tested before the length and the check, so an unknown major version is reported as such
  // whatever the rest of its header looks like.
  if (data[kOffMajor] != LARK_FILE_VERSION_MAJOR) return LARK_FILE_ERR_VERSION;
  const int header_bytes = be16(data + kOffHeaderBytes);
  if (header_bytes < LARK_FILE_HEADER_BYTES) return LARK_FILE_ERR_HEADER;
  if (size < static_cast<std::size_t>(header_bytes)) return LARK_FILE_ERR_TRUNCATED;
  // The check byte sits at the end of the declared length. A header longer than
  // LARK_FILE_HEADER_BYTES is therefore accepted, and its extra bytes are covered by the check and
  // skipped through the return value.
  const auto last = static_cast<std::size_t>(header_bytes - 1);
  if (check8(data, last) != data[last]) return LARK_FILE_ERR_HEADER;
  LarkFileInfo i{};
  i.version_major = data[kOffMajor];
  i.version_minor = data[kOffMinor];
  i.header_bytes = header_bytes;
  i.sample_rate = be16(data + kOffSampleRate);
  i.frame_samples = be16(data + kOffFrameSamples);
  i.channels = data[kOffChannels];
  i.flags = data[kOffFlags];
  if (i.sample_rate != kSampleRate || i.frame_samples != kFrameSamples || i.channels != kChannels) {
    return LARK_FILE_ERR_UNSUPPORTED;
  }
  *info = i;
  return header_bytes;
}

// Returns the bytes to advance by, 0 at the end of the data, or an error. The frame is written
// only when a positive length is returned.
int lark_file_read_frame(const uint8_t* data, size_t size, int final, LarkFileFrame* frame) {
  if (frame == nullptr || (data == nullptr && size > 0)) return LARK_FILE_ERR_BAD_ARG;
  const bool at_end = final != 0;
  if (!at_end && size < LARK_FILE_READ_AHEAD) return LARK_FILE_ERR_NEED_DATA;
  if (size == 0) return 0;
  const Scan s = scan_record(data, size);
  switch (s.what) {
    case Record::kReservedKind: return LARK_FILE_ERR_CORRUPT;
    case Record::kIncomplete: return LARK_FILE_ERR_TRUNCATED;  // only reached when final
    case Record::kClean: fill_frame(s, data, false, *frame); return s.length;
    case Record::kBadCheck: break;
  }
  // The check failed: trust the length only if the next record reads cleanly or
  // the data ends before it is complete.
  const auto length = static_cast<std::size_t>(s.length);
  // The subtraction cannot wrap, because kBadCheck implies that size covers the record. A damaged
  // last record leaves 0 bytes, which scan as incomplete and are accepted when final is set. An
  // 11-byte damaged record followed by 0x0F is also accepted and returns 11.
  const Scan next = scan_record(data + length, size - length);
  if (next.what == Record::kClean || (at_end && next.what == Record::kIncomplete)) {
    fill_frame(s, data, true, *frame);
    return s.length;
  }
  return LARK_FILE_ERR_CORRUPT;
}

const char* lark_file_strerror(int error) {
  switch (error) {
    case 0: return "ok";
    case LARK_FILE_ERR_BAD_ARG: return "invalid argument";
    case LARK_FILE_ERR_BUFFER_SMALL: return "buffer too small";
    case LARK_FILE_ERR_MAGIC: return "not a .lark file (wrong magic)";
    case LARK_FILE_ERR_VERSION: return "unknown major version of the .lark format";
    case LARK_FILE_ERR_HEADER: return "damaged .lark header";
    case LARK_FILE_ERR_UNSUPPORTED: return "unsupported sample rate, frame length or channel count";
    case LARK_FILE_ERR_TRUNCATED: return "truncated .lark file";
    case LARK_FILE_ERR_CORRUPT: return "corrupt record";
    case LARK_FILE_ERR_NEED_DATA: return "more data needed";
    default: return "unknown error";
  }
}

}  // extern "C"
