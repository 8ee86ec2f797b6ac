// The C interface's error codes for the library's status values.
#pragma once

#include "lark/lark.h"
#include "lark/status.h"

namespace lark {

// The LARK_ERR_... code of a failed status (LARK_OK for kOk).
[[nodiscard]] int c_error(Status s);

}  // namespace lark
