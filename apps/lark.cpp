// lark: the program; its whole behaviour lives in the tested lark_cli library.
#include "cli/console.h"
#include "cli/files.h"

int main(int argc, char** argv) {
  lark::cli::remove_temporaries_on_signals();
  return lark::cli::run_lark(argc, argv, lark::cli::Console::standard());
}
