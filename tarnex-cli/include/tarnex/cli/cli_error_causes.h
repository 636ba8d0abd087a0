#pragma once

#include "tarnex/cli/cli_error.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/store_error.h"

// The command line's error made from the controller's and the store's, and those inner errors
// read back. They live with the operator's commands, the only callers, so that the error type
// the agent links names neither library.
namespace tarnex_cli {

// A Controller error shown by the inner error's message().
CliError wrap_controller_error(tarnex_controller::ControllerError error);
// A Store error shown after "store error: " by the inner error's debug() form.
CliError wrap_store_error(tarnex_store::StoreError error);

// The inner error of a Controller or Store error; null for every other kind.
const tarnex_controller::ControllerError* controller_cause(const CliError& error);
const tarnex_store::StoreError* store_cause(const CliError& error);

}  // namespace tarnex_cli
