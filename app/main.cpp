#if defined(CORVATH_HAVE_CLI)
#include "tarnex/cli/main_entry.h"

int main(int argc, char** argv) { return tarnex_cli::main_entry(argc, argv); }
#else
#include <cstdio>

int main() {
  std::puts("corvath 0.1.10");
  return 0;
}
#endif
