// Helpers shared by larksend and larkhear, whose command lines, texts and
// statuses are fixed.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace lark::cli {

// Exit status of every fatal run-time error (bad data, unopenable or unwritable
// files, internal faults).
inline constexpr int kFatalStatus = -1;

// Decimal conversion of an argument: leading white space skipped, an optional
// sign, digits up to the first non-digit, no digits giving 0. Wraps instead of
// overflowing; callers only look at the low 16 bits.
inline std::int32_t parse_decimal(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  std::uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10u + static_cast<std::uint32_t>(*s - '0');
  if (negative) v = 0u - v;
  return static_cast<std::int32_t>(v);
}

inline std::int16_t low16(std::int32_t v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v)));
}

// The twelve banner lines; `role` is "CODER" or "DECODER", `version_line` the
// program's version line.
inline void print_banner(std::FILE* out, const char* role, const char* version_line) {
  const std::string stars(73, '*');
  const std::string title = std::string("LARK 8.0 AND 11.8 KBIT/S SPEECH ") + role;
  const std::size_t inner = 65;  // between the four asterisks at each end
  const std::size_t left = (inner - title.size()) / 2;
  const std::string framed =
      "****" + std::string(left, ' ') + title + std::string(inner - left - title.size(), ' ') + "****";
  std::fprintf(out, "\n");
  std::fprintf(out, "%s\n", stars.c_str());
  std::fprintf(out, "%s\n", framed.c_str());
  std::fprintf(out, "****         INCLUDING OPTIONAL VAD/DTX/CNG                          ****\n");
  std::fprintf(out, "%s\n", stars.c_str());
  std::fprintf(out, "\n");
  std::fprintf(out, "------------------    FIXED-POINT ARITHMETIC SIMULATION    ------------------\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "%s", version_line);
  std::fprintf(out, "\n");
  std::fprintf(out, "                 Bit rates : 8.0, or 11.8 kb/s \n");
  std::fprintf(out, "\n");
}

// Opens an input file for reading. A directory is refused here, as a file that
// cannot be opened, rather than failing at its first read.
inline std::FILE* open_input(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  struct stat st {};
  if (f != nullptr && ::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

inline void print_open_error(std::FILE* out, const char* program, const char* path) {
  std::fprintf(out, "%s - Error opening file  %s !!\n", program, path);
}

// Prints the message of an internal division fault, as the operator reports it.
inline void print_division_fault(std::FILE* out, bool by_zero, int num, int den) {
  if (by_zero) {
    std::fprintf(out, "Division by 0, Fatal error \n");
  } else {
    std::fprintf(out, "Division Error var1=%d  var2=%d\n", num, den);
  }
}

}  // namespace lark::cli
