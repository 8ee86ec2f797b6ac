/*
 * Puts each message out as a prefix, printf-style text and a newline, then flushes, so it shows
 * before the run goes on. say() only forwards its arguments to vsay().
 */
#include "messages.h"

namespace lark::cli {

void Messages::vsay(const char* format, std::va_list args) {
  std::fputs("lark: ", err_);
  std::vfprintf(err_, format, args);
  std::fputc('\n', err_);
  std::fflush(err_);
}

void Messages::say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vsay(format, args);
  va_end(args);
}

void Messages::warn(const char* format, ...) {
  std::fputs("lark: warning: ", err_);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(err_, format, args);
  va_end(args);
  std::fputc('\n', err_);
  std::fflush(err_);
}

}  // namespace lark::cli
