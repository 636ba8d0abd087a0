#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tarnex/core/identity.h"

// The controller's and the store's errors are only named here: the agent shares this error type
// but links neither library.
namespace tarnex_controller {
class ControllerError;
}
namespace tarnex_store {
class StoreError;
}

namespace tarnex_cli {

// The error of every command and of the agent runtime. The process entry prints its message
// after "ERROR: " and exits with status 2.
class CliError {
 public:
  enum class Kind {
    Io,
    Controller,
    Identity,
    Store,
    Http,
    ControllerNotInitialized,
    HighRiskNotConfirmed,
    EmptyCommand,
    DriftPolicyMissing,
    ServiceInstallRequiresRoot,
    SystemdRequiresLinux,
    SystemdRequiresRoot,
    ServiceBinaryNotAbsolute,
    InvalidServiceAccount,
  };

  // An operating-system failure, shown by the error code's own text.
  static CliError io(std::error_code code);
  // A failure this system detects itself, shown by the given text ("agent is not enrolled").
  static CliError io(std::string text);
  // Defined with the operator's commands, which link the controller and the store; they keep
  // the text the inner error renders, so that message() needs neither library.
  static CliError controller(tarnex_controller::ControllerError error);
  static CliError store(tarnex_store::StoreError error);
  static CliError identity(tarnex_core::identity::IdentityError error);
  static CliError http(std::string text);
  static CliError controller_not_initialized(std::filesystem::path data_dir);
  static CliError high_risk_not_confirmed();
  static CliError empty_command();
  static CliError drift_policy_missing();
  static CliError service_install_requires_root();
  static CliError systemd_requires_linux();
  static CliError systemd_requires_root();
  static CliError service_binary_not_absolute(std::filesystem::path binary);
  static CliError invalid_service_account(std::string value);

  Kind kind() const { return kind_; }
  // The error code of an Io error made from one; empty otherwise.
  std::error_code io_code() const { return code_; }
  // The text, path display or OS message carried by Io, Http, ControllerNotInitialized,
  // ServiceBinaryNotAbsolute and InvalidServiceAccount; the inner error's message of Controller
  // and its debug() form of Store.
  const std::string& text() const { return text_; }
  const tarnex_controller::ControllerError* controller_error() const { return controller_.get(); }
  const std::optional<tarnex_core::identity::IdentityError>& identity_error() const { return identity_; }
  const tarnex_store::StoreError* store_error() const { return store_.get(); }

  std::string message() const;

 private:
  explicit CliError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
  // Shared so that the error stays cheap to copy; nobody mutates it after creation.
  std::shared_ptr<const tarnex_controller::ControllerError> controller_;
  std::shared_ptr<const tarnex_store::StoreError> store_;
  std::optional<tarnex_core::identity::IdentityError> identity_;
};

// A path as shown to the user: its bytes, with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace tarnex_cli
