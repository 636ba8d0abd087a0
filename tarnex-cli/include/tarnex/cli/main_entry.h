#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"

namespace tarnex_cli {

// The process entry: parses the arguments (argv[0] is the program path), answers help,
// version and usage errors, sets up logging, runs the command and returns the exit status:
// 0 on success, help and version; 2 on a usage error or a failed command.
int main_entry(int argc, char** argv);

// The same without the process: `args` are the words after the program name.
int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Flushes `out` and reports whether everything written to it so far reached its file: a full
// disk or a closed descriptor is CliError::Io with the system's text (the errno kept by an
// FdOutputBuffer), so that no command reports success over output that was lost.
tarnex::Result<void, CliError> flush_output(std::ostream& out);

// Runs `body` and returns its exit status; an exception escaping it becomes one line
// "ERROR: {}" on `err` (its what() text, or "unexpected failure") and exit status 2.
int run_guarded(const std::function<int()>& body, std::ostream& err);

}  // namespace tarnex_cli
