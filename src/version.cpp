#include "lark/version.h"

namespace lark {

const char* version() { return "0.1.0"; }

}  // namespace lark
