#include "lark/status.h"

namespace lark {

std::string_view to_string(Status s) {
  switch (s) {
    case Status::kOk: return "ok";
    case Status::kInvalidArgument: return "invalid argument";
    case Status::kBufferTooSmall: return "buffer too small";
    case Status::kUnknownFrameType: return "unknown frame type";
    case Status::kBadSerialSize: return "bad serial frame size";
    case Status::kBadSyncWord: return "bad sync word";
    case Status::kTruncatedRecord: return "truncated record";
    case Status::kBadRate: return "bad bit rate";
    case Status::kUnsupported: return "not supported";
    case Status::kDivisionError: return "division outside its domain";
    case Status::kDivisionByZero: return "division by zero";
  }
  return "unknown status";
}

}  // namespace lark
