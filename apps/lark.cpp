// lark: the program; its whole behaviour lives in the tested lark_cli library.
#include "cli/console.h"

int main(int argc, char** argv) {
  return lark::cli::run_lark(argc, argv, lark::cli::Console::standard());
}
