// Status values returned by the library. The library never prints and never ends
// the process; the programs turn these into their messages and exit statuses.
#pragma once

#include <string_view>

namespace lark {

enum class Status {
  kOk = 0,
  kInvalidArgument,    // a null buffer, a wrong length, a value outside its domain
  kBufferTooSmall,     // the caller's output buffer cannot hold the result
  kUnknownFrameType,   // packing: a frame type other than 0, 1, 3 or 4
  kBadSerialSize,      // unpacking: a size word other than 0, 16, 80 or 118
  kBadSyncWord,        // a record with bits whose first word is not the sync word
  kTruncatedRecord,    // a record shorter than its size word says
  kBadRate,            // a bit rate other than 8.0 and 11.8 kbit/s
  kUnsupported,        // a feature this build does not provide yet
  kDivisionError,      // an internal division outside 0 <= num <= den
  kDivisionByZero,     // an internal division by zero
  kBadPayloadLength,   // a payload length other than 0, 2, 10 or 15 bytes
};

// A short English description, e.g. "unknown frame type".
[[nodiscard]] std::string_view to_string(Status s);

}  // namespace lark
