/*
 * Captures a shell command's output through a pipe; if the pipe cannot open, the result is empty
 * and have_program reports false.
 */
#include "support/commands.h"

#include <cstdio>

namespace lark::testing {

std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

bool have_program(const std::string& program) { return !command_output("command -v " + program).empty(); }

}  // namespace lark::testing
