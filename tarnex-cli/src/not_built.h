#pragma once

#include <string>

#include "tarnex/cli/cli_error.h"

namespace tarnex_cli {

// The answer of a command whose routine is not in this build yet.
inline CliError not_built_yet(const std::string& command) {
  return CliError::io("the '" + command + "' command is not built yet");
}

}  // namespace tarnex_cli
