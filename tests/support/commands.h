// Test helper: running a program of the system (file, tshark) on files the
// test wrote.
#pragma once

#include <string>

namespace lark::testing {

// What `command` (run by the shell; the tests build it from fixed words and
// their own paths only) writes on its standard output.
std::string command_output(const std::string& command);

// True if `program` is on PATH.
bool have_program(const std::string& program);

}  // namespace lark::testing
