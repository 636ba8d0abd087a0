#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

namespace tarnex_cli {

// The process entry: parses the arguments (argv[0] is the program path), answers help,
// version and usage errors, sets up logging, runs the command and returns the exit status:
// 0 on success, help and version; 2 on a usage error or a failed command.
int main_entry(int argc, char** argv);

// The same without the process: `args` are the words after the program name.
int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Runs `body` and returns its exit status; an exception escaping it becomes one line
// "ERROR: {}" on `err` (its what() text, or "unexpected failure") and exit status 2.
int run_guarded(const std::function<int()>& body, std::ostream& err);

}  // namespace tarnex_cli
