// The CliError factories that wrap the controller's and the store's errors. They live with the
// operator's commands, the only callers, so that cli_error.cpp, which the agent links too, needs
// neither library.

#include "tarnex/cli/cli_error.h"

#include <utility>

#include "tarnex/controller/controller_error.h"
#include "tarnex/store/store_error.h"

namespace tarnex_cli {

CliError CliError::controller(tarnex_controller::ControllerError inner) {
  CliError error(Kind::Controller, inner.message());
  error.controller_ = std::make_shared<const tarnex_controller::ControllerError>(std::move(inner));
  return error;
}

CliError CliError::store(tarnex_store::StoreError inner) {
  CliError error(Kind::Store, inner.debug());
  error.store_ = std::make_shared<const tarnex_store::StoreError>(std::move(inner));
  return error;
}

}  // namespace tarnex_cli
