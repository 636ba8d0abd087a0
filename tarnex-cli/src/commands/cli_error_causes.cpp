#include "tarnex/cli/cli_error_causes.h"

#include <any>
#include <string>
#include <utility>

namespace tarnex_cli {

namespace {

template <typename Inner>
const Inner* cause_of(const CliError& error, CliError::Kind kind) {
  if (error.kind() != kind || error.cause() == nullptr) return nullptr;
  return std::any_cast<Inner>(error.cause());
}

}  // namespace

CliError wrap_controller_error(tarnex_controller::ControllerError inner) {
  std::string message = inner.message();
  return CliError::controller(std::move(message), std::move(inner));
}

CliError wrap_store_error(tarnex_store::StoreError inner) {
  std::string debug = inner.debug();
  return CliError::store(std::move(debug), std::move(inner));
}

const tarnex_controller::ControllerError* controller_cause(const CliError& error) {
  return cause_of<tarnex_controller::ControllerError>(error, CliError::Kind::Controller);
}

const tarnex_store::StoreError* store_cause(const CliError& error) {
  return cause_of<tarnex_store::StoreError>(error, CliError::Kind::Store);
}

}  // namespace tarnex_cli
