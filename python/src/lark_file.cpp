// larkcodec.write_lark / read_lark: frames to and from the .lark file format.
#include "lark_file.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lark/file_format.h"

namespace larkcodec {

namespace {

// The frames of a .lark file; `error` (a LARK_FILE_ERR_ code) and `at` say where
// reading stopped when it did not reach a clean end.
struct ReadFrames {
  // Runs parallel to lost: both get one entry per record, so payloads[i] and lost[i] describe the
  // same frame. A lost frame still takes a slot, which keeps the timeline.
  std::vector<Payload> payloads;
  std::vector<bool> lost;
  int error = 0;
  std::size_t at = 0;
};

// Walks the records from offset until the library returns 0 (clean end) or a negative code. It
// touches no Python object, so read_lark can run it without the GIL and raise the error
// afterwards.
ReadFrames read_frames(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  ReadFrames r;
  r.at = offset;
  for (;;) {
    LarkFileFrame frame{};
    const int used = lark_file_read_frame(data + r.at, size - r.at, 1, &frame);
    if (used == 0) return r;
    // r.at has not moved past the failing record, so it is the byte offset that read_lark puts in
    // its message.
    if (used < 0) {
      r.error = used;
      return r;
    }
    Payload p;
    std::copy_n(frame.payload, frame.len, p.bytes.begin());
    p.size = static_cast<std::size_t>(frame.len);
    r.payloads.push_back(p);
    r.lost.push_back(frame.lost != 0);
    r.at += static_cast<std::size_t>(used);
  }
}

}  // namespace

py::bytes write_lark(const py::iterable& frames, bool dtx) {
  std::string out(LARK_FILE_HEADER_BYTES, '\0');
  auto* header = reinterpret_cast<std::uint8_t*>(out.data());
  lark_file_write_header(dtx ? LARK_FILE_FLAG_DTX : 0, header, out.size());
  std::size_t index = 0;
  for (const py::handle f : frames) {
    ++index;
    const bool lost = f.is_none();
    const std::string payload = lost ? std::string() : frame_bytes(f, index);
    std::uint8_t record[LARK_FILE_MAX_RECORD_BYTES];
    // A size above the limit goes in as -1 instead of being cast, because a huge length could wrap
    // to a valid one: 2^32 + 10 would become 10.
    const int len = payload.size() > LARK_FILE_MAX_PAYLOAD_BYTES ? -1 : static_cast<int>(payload.size());
    // A null pointer marks a lost frame. An empty payload has length 0 too, but data() of an empty
    // string is not null, which keeps b"" apart from None.
    const int n = lark_file_write_frame(lost ? nullptr : reinterpret_cast<const std::uint8_t*>(payload.data()),
                                        len, record, sizeof record);
    if (n < 0) {
      throw CodecError("frame " + std::to_string(index) + ": " + lark_file_strerror(n) + " (" +
                       std::to_string(payload.size()) + " bytes; a payload has 0, 2, 10 or 15)");
    }
    out.append(reinterpret_cast<const char*>(record), static_cast<std::size_t>(n));
  }
  return py::bytes(out);
}

py::list read_lark(const py::bytes& data) {
  const auto view = data.cast<std::string_view>();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data());
  LarkFileInfo info{};
  const int header = lark_file_read_header(bytes, view.size(), &info);
  if (header < 0) throw CodecError(std::string("not a readable .lark file: ") + lark_file_strerror(header));
  ReadFrames r;
  {
    // The view stays valid without the GIL, since the caller's reference keeps the immutable bytes
    // object alive. The Python list is built after this block, with the GIL held again.
    py::gil_scoped_release nogil;
    r = read_frames(bytes, view.size(), static_cast<std::size_t>(header));
  }
  if (r.error != 0) {
    throw CodecError(std::string(lark_file_strerror(r.error)) + " at byte " + std::to_string(r.at) + ", after " +
                     std::to_string(r.payloads.size()) + " whole frames");
  }
  py::list frames(r.payloads.size());
  for (std::size_t i = 0; i < r.payloads.size(); ++i) {
    if (r.lost[i]) {
      frames[i] = py::none();
    } else {
      frames[i] = py::bytes(reinterpret_cast<const char*>(r.payloads[i].bytes.data()), r.payloads[i].size);
    }
  }
  return frames;
}

}  // namespace larkcodec
