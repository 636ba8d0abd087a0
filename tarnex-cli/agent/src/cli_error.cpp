#include "tarnex/cli/cli_error.h"

#include "tarnex/base/text.h"

namespace tarnex_cli {

std::string display_path(const std::filesystem::path& path) {
  return tarnex_base::text::repair_utf8(path.native());
}

CliError CliError::io(std::error_code code) {
  CliError error(Kind::Io, code.message());
  error.code_ = code;
  return error;
}

CliError CliError::io(std::string text) { return CliError(Kind::Io, std::move(text)); }

CliError CliError::controller(std::string message, std::any cause) {
  CliError error(Kind::Controller, std::move(message));
  error.cause_ = std::make_shared<const std::any>(std::move(cause));
  return error;
}

CliError CliError::store(std::string debug, std::any cause) {
  CliError error(Kind::Store, std::move(debug));
  error.cause_ = std::make_shared<const std::any>(std::move(cause));
  return error;
}

CliError CliError::identity(tarnex_core::identity::IdentityError inner) {
  CliError error(Kind::Identity);
  error.identity_ = inner;
  return error;
}

CliError CliError::http(std::string text) { return CliError(Kind::Http, std::move(text)); }

CliError CliError::controller_not_initialized(std::filesystem::path data_dir) {
  return CliError(Kind::ControllerNotInitialized, display_path(data_dir));
}

CliError CliError::high_risk_not_confirmed() { return CliError(Kind::HighRiskNotConfirmed); }
CliError CliError::empty_command() { return CliError(Kind::EmptyCommand); }
CliError CliError::drift_policy_missing() { return CliError(Kind::DriftPolicyMissing); }
CliError CliError::service_install_requires_root() { return CliError(Kind::ServiceInstallRequiresRoot); }
CliError CliError::systemd_requires_linux() { return CliError(Kind::SystemdRequiresLinux); }
CliError CliError::systemd_requires_root() { return CliError(Kind::SystemdRequiresRoot); }

CliError CliError::service_binary_not_absolute(std::filesystem::path binary) {
  return CliError(Kind::ServiceBinaryNotAbsolute, display_path(binary));
}

CliError CliError::invalid_service_account(std::string value) {
  return CliError(Kind::InvalidServiceAccount, std::move(value));
}

namespace {

std::string not_initialized_message(const std::string& dir) {
  const std::string quoted = "\"" + dir + "\"";
  return "controller is not initialized for data dir: " + dir +
         "\n"
         "\n"
         "Initialize it once before starting the controller:\n"
         "\n"
         "  corvath controller init --data-dir " +
         quoted +
         "\n"
         "  corvath controller start --host 127.0.0.1 --port 7700 --data-dir " +
         quoted +
         " --external-url http://127.0.0.1:7700\n"
         "\n"
         "If you use local scripts:\n"
         "\n"
         "  ./scripts/run_controller.sh --host 127.0.0.1 --port 7700 --data-dir " +
         quoted + " --external-url http://127.0.0.1:7700";
}

}  // namespace

std::string CliError::message() const {
  switch (kind_) {
    case Kind::Io: return text_;
    case Kind::Controller: return text_;
    case Kind::Identity: return "identity error: " + identity_->message();
    case Kind::Store: return "store error: " + text_;
    case Kind::Http: return "http error: " + text_;
    case Kind::ControllerNotInitialized: return not_initialized_message(text_);
    case Kind::HighRiskNotConfirmed: return "high-risk command requires --confirm-risk";
    case Kind::EmptyCommand: return "command cannot be empty";
    case Kind::DriftPolicyMissing: return "drift check requires --policy";
    case Kind::ServiceInstallRequiresRoot:
      return "service install writes system files and requires Linux root; use --dry-run to inspect the unit "
             "first";
    case Kind::SystemdRequiresLinux: return "systemd service operations require Linux";
    case Kind::SystemdRequiresRoot: return "systemd service operations require root; rerun with sudo";
    case Kind::ServiceBinaryNotAbsolute: return "service binary path must be absolute: " + text_;
    case Kind::InvalidServiceAccount: return "invalid service user/group value: " + text_;
  }
  return {};
}

}  // namespace tarnex_cli
