#include "tarnex/cli/main_entry.h"

int main(int argc, char** argv) { return tarnex_cli::main_entry(argc, argv); }
