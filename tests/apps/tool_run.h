// Runs the lark tool in-process, as the programs' tests do: argv from words,
// stdout and stderr caught in temporary files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/console.h"

namespace lark::testing {

struct Outcome {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

// Everything in f, from its start.
inline std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

// `lark WORDS...` with stdin read from `in`, which is closed once the run ends.
inline Outcome run_tool(std::vector<std::string> words, std::FILE* in) {
  words.insert(words.begin(), "lark");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  lark::cli::Console console;
  console.in = in;
  console.out = std::tmpfile();
  console.err = std::tmpfile();
  Outcome r;
  r.status = lark::cli::run_lark(static_cast<int>(words.size()), argv.data(), console);
  std::fclose(console.in);
  r.out = slurp(console.out);
  r.err = slurp(console.err);
  std::fclose(console.out);
  std::fclose(console.err);
  return r;
}

}  // namespace lark::testing
