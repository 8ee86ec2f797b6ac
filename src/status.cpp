/*
 * Puts the library's status codes into words, folds them into a smaller set of C error codes, and
 * puts those into words too. A C caller therefore gets less detail: kTruncatedRecord reads
 * "truncated record" through to_string, but "internal arithmetic fault" after c_error and
 * lark_strerror.
 */
#include "lark/status.h"

#include "c_status.h"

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
    case Status::kBadPayloadLength: return "bad payload length";
  }
  // Reached only by a value outside the cases above. With no default label, a compiler can warn
  // when a new enumerator lacks its case.
  return "unknown status";
}

int c_error(Status s) {
  switch (s) {
    case Status::kOk: return LARK_OK;
    case Status::kInvalidArgument: return LARK_ERR_BAD_ARG;
    case Status::kBufferTooSmall: return LARK_ERR_BUFFER_TOO_SMALL;
    case Status::kBadRate: return LARK_ERR_BAD_BITRATE;
    case Status::kBadPayloadLength: return LARK_ERR_BAD_PAYLOAD_LENGTH;
    // A new status lands here until it gets a case of its own.
    default: return LARK_ERR_INTERNAL;
  }
}

}  // namespace lark

extern "C" const char* lark_strerror(int error) {
  switch (error) {
    case LARK_OK: return "success";
    case LARK_ERR_BAD_ARG: return "invalid argument";
    case LARK_ERR_BUFFER_TOO_SMALL: return "buffer too small";
    case LARK_ERR_BAD_BITRATE: return "unsupported bit rate";
    case LARK_ERR_BAD_PAYLOAD_LENGTH: return "bad payload length";
    case LARK_ERR_INTERNAL: return "internal arithmetic fault";
    case LARK_ERR_ALLOC_FAILED: return "memory allocation failed";
    default: return "unknown error";
  }
}
