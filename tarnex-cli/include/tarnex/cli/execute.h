#pragma once

#include <ostream>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"

namespace tarnex_cli {

// Runs the command to completion on the calling thread: result lines to `out`, warnings to
// `err`. Stops at the first failure; what was already written stays.
tarnex::Result<void, CliError> execute(Command command, std::ostream& out, std::ostream& err);

// The same on the process's standard streams.
tarnex::Result<void, CliError> execute(Command command);

}  // namespace tarnex_cli
