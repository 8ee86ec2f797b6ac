// The lark tool's messages on stderr: one line each, "lark: " first.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace lark::cli {

class Messages {
 public:
  explicit Messages(std::FILE* err) : err_(err) {}

  [[gnu::format(printf, 2, 3)]] void say(const char* format, ...);
  [[gnu::format(printf, 2, 0)]] void vsay(const char* format, std::va_list args);
  // "lark: warning: ...": something the run put right or worked around.
  [[gnu::format(printf, 2, 3)]] void warn(const char* format, ...);

  [[nodiscard]] std::FILE* stream() const { return err_; }

 private:
  std::FILE* err_;
};

}  // namespace lark::cli
