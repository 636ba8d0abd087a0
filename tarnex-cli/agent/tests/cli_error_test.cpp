#include "tarnex/cli/cli_error.h"

#include <gtest/gtest.h>

namespace tarnex_cli {
namespace {

TEST(CliError, Messages) {
  struct Case {
    CliError error;
    std::string message;
  };
  const Case cases[] = {
      {CliError::io("agent is not enrolled"), "agent is not enrolled"},
      {CliError::controller("tls error: bad pair", {}), "tls error: bad pair"},
      {CliError::store("Domain(\"expired\")", {}), "store error: Domain(\"expired\")"},
      {CliError::identity(tarnex_core::identity::IdentityError::invalid_hex()),
       "identity error: invalid hex encoded identity material"},
      {CliError::http("request failed"), "http error: request failed"},
      {CliError::high_risk_not_confirmed(), "high-risk command requires --confirm-risk"},
      {CliError::empty_command(), "command cannot be empty"},
      {CliError::drift_policy_missing(), "drift check requires --policy"},
      {CliError::service_install_requires_root(),
       "service install writes system files and requires Linux root; use --dry-run to inspect the unit first"},
      {CliError::systemd_requires_linux(), "systemd service operations require Linux"},
      {CliError::systemd_requires_root(), "systemd service operations require root; rerun with sudo"},
      {CliError::service_binary_not_absolute("bin/corvath"), "service binary path must be absolute: bin/corvath"},
      {CliError::invalid_service_account("root:root"), "invalid service user/group value: root:root"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CliError, IoFromTheOperatingSystemUsesItsText) {
  const auto code = std::make_error_code(std::errc::permission_denied);
  const CliError error = CliError::io(code);
  EXPECT_EQ(error.kind(), CliError::Kind::Io);
  EXPECT_EQ(error.message(), code.message());
  EXPECT_EQ(error.io_code(), code);
}

TEST(CliError, ControllerNotInitializedQuotesTheDirectory) {
  EXPECT_EQ(CliError::controller_not_initialized("/srv/my data").message(),
            "controller is not initialized for data dir: /srv/my data\n"
            "\n"
            "Initialize it once before starting the controller:\n"
            "\n"
            "  corvath controller init --data-dir \"/srv/my data\"\n"
            "  corvath controller start --host 127.0.0.1 --port 7700 --data-dir \"/srv/my data\" --external-url "
            "http://127.0.0.1:7700\n"
            "\n"
            "If you use local scripts:\n"
            "\n"
            "  ./scripts/run_controller.sh --host 127.0.0.1 --port 7700 --data-dir \"/srv/my data\" --external-url "
            "http://127.0.0.1:7700");
}

}  // namespace
}  // namespace tarnex_cli
