#include "lark/lark.h"
#include "lark/version.h"

// LARK_VERSION comes from the build: the project's version, set once.
#ifndef LARK_VERSION
#error "LARK_VERSION must be defined by the build"
#endif

namespace lark {

const char* version() { return LARK_VERSION; }

}  // namespace lark

extern "C" const char* lark_version_string(void) { return LARK_VERSION; }
