// The library's version.
#pragma once

namespace lark {

// The library's version, "major.minor.patch".
[[nodiscard]] const char* version();

}  // namespace lark
