/*
 * Builds the process's own console, asking whether stderr is a terminal.
 */
#include "console.h"

#include <unistd.h>

namespace lark::cli {

Console Console::standard() {
  Console c;
  c.err_is_terminal = ::isatty(STDERR_FILENO) != 0;
  return c;
}

}  // namespace lark::cli
