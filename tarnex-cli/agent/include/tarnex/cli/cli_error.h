#pragma once

#include <any>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tarnex/core/identity.h"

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
  // An error of the controller or of the store, which the agent links neither of: the text the
  // inner error renders (its debug() form for the store) and the inner error itself, kept whole
  // for a caller that looks into it. The operator's commands make them from the typed errors
  // (cli_error_causes.h), so that this header and message() need neither library.
  static CliError controller(std::string message, std::any cause);
  static CliError store(std::string debug, std::any cause);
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
  // The inner error of Controller and Store as it was given; null for the other kinds. Copies
  // share it.
  const std::any* cause() const { return cause_.get(); }
  const std::optional<tarnex_core::identity::IdentityError>& identity_error() const { return identity_; }

  std::string message() const;

 private:
  explicit CliError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
  // Shared so that the error stays cheap to copy; nobody mutates it after creation.
  std::shared_ptr<const std::any> cause_;
  std::optional<tarnex_core::identity::IdentityError> identity_;
};

// A path as shown to the user: its bytes, with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace tarnex_cli
