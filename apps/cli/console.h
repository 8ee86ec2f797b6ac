// The standard streams a program runs with. The programs' code takes them as a
// value instead of using stdin, stdout and stderr directly, so tests can run it
// in-process with files of their own.
#pragma once

#include <cstdio>

namespace lark::cli {

struct Console {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool err_is_terminal = false;  // progress lines are drawn only on a terminal

  // The process's own streams.
  static Console standard();
};

// Each program's whole run: argv as main receives it; returns the exit status.
int run_lark(int argc, char** argv, const Console& console);
int run_larksend(int argc, char** argv, const Console& console);
int run_larkhear(int argc, char** argv, const Console& console);

}  // namespace lark::cli
