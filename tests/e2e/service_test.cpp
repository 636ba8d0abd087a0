#include <string>
#include <vector>

#include "harness.h"

namespace corvath_e2e {
namespace {

std::string unit(const std::string& description, const std::string& exec, const std::string& accounts = "") {
  return "[Unit]\nDescription=" + description + "\nAfter=network-online.target\n\n[Service]\nType=simple\nExecStart=" +
         exec + "\nRestart=on-failure\n" + accounts + "\n[Install]\nWantedBy=multi-user.target\n";
}

TEST(ServiceCommands, DryRuns) {
  const std::string kAgent = "Corvath Tarnex Agent";
  const std::string kController = "Corvath Tarnex Controller";
  const Case cases[] = {
      {.name = "agent start-service", .args = {"agent", "start-service", "--dry-run"},
       .out = "systemctl start corvath-tarnex-agent.service\n", .err = ""},
      {.name = "controller start-service", .args = {"controller", "start-service", "--dry-run"},
       .out = "systemctl start corvath-tarnex-controller.service\n", .err = ""},
      {.name = "controller uninstall-service", .args = {"controller", "uninstall-service", "--dry-run"},
       .out = "systemctl disable --now corvath-tarnex-controller.service\n"
              "rm /etc/systemd/system/corvath-tarnex-controller.service\nsystemctl daemon-reload\n",
       .err = ""},
      {.name = "agent uninstall-service", .args = {"agent", "uninstall-service", "--dry-run"},
       .out = "systemctl disable --now corvath-tarnex-agent.service\n"
              "rm /etc/systemd/system/corvath-tarnex-agent.service\nsystemctl daemon-reload\n",
       .err = ""},
      {.name = "agent install defaults", .args = {"agent", "install-service", "--dry-run", "--binary", "/opt/corvath/corvath"},
       .out = unit(kAgent, "/opt/corvath/corvath agent start --data-dir /var/lib/corvath-tarnex"), .err = ""},
      {.name = "agent install with accounts",
       .args = {"agent", "install-service", "--dry-run", "--binary=/usr/local/bin/corvath", "--user", "svc", "--group",
                "svc"},
       .out = unit(kAgent, "/usr/local/bin/corvath agent start --data-dir /var/lib/corvath-tarnex",
                   "User=svc\nGroup=svc\n"),
       .err = ""},
      {.name = "controller install quotes paths",
       .args = {"controller", "install-service", "--dry-run", "--binary", "/opt/my corvath/corvath", "--data-dir",
                "/srv/corvath \"data\"\\x", "--user", "svc-user.1"},
       .out = unit(kController,
                   "\"/opt/my corvath/corvath\" controller start --data-dir \"/srv/corvath \\\"data\\\"\\\\x\"",
                   "User=svc-user.1\n"),
       .err = ""},
      {.name = "percent and dollar are doubled",
       .args = {"agent", "install-service", "--dry-run", "--binary", "/bin/corvath", "--data-dir", "/srv/a%h$x"},
       .out = unit(kAgent, "/bin/corvath agent start --data-dir \"/srv/a%%h$$x\""), .err = ""},
  };
  expect_cases(cases);
}

TEST(ServiceCommands, Refusals) {
  const std::string kLinux = "ERROR: systemd service operations require Linux\n";
  const Case cases[] = {
      {.name = "agent start-service", .args = {"agent", "start-service"}, .exit_code = 2, .out = "", .err = kLinux},
      {.name = "controller uninstall-service", .args = {"controller", "uninstall-service"}, .exit_code = 2, .out = "",
       .err = kLinux},
      {.name = "install after its checks", .args = {"agent", "install-service", "--binary", "/bin/corvath"},
       .exit_code = 2, .out = "", .err = kLinux},
      {.name = "relative binary before a bad user",
       .args = {"controller", "install-service", "--dry-run", "--binary", "bin/corvath", "--user", "a b"},
       .exit_code = 2, .out = "", .err = "ERROR: service binary path must be absolute: bin/corvath\n"},
      {.name = "user before group",
       .args = {"agent", "install-service", "--dry-run", "--binary", "/b", "--user", "root:root", "--group", ""},
       .exit_code = 2, .out = "", .err = "ERROR: invalid service user/group value: root:root\n"},
      {.name = "empty group", .args = {"agent", "install-service", "--dry-run", "--binary", "/b", "--group", ""},
       .exit_code = 2, .out = "", .err = "ERROR: invalid service user/group value: \n"},
      {.name = "bad user without dry run", .args = {"agent", "install-service", "--binary", "/b", "--user", "a b"},
       .exit_code = 2, .out = "", .err = "ERROR: invalid service user/group value: a b\n"},
      {.name = "line feed in the data directory",
       .args = {"agent", "install-service", "--dry-run", "--binary", "/b", "--data-dir", "/srv/x\nUser=root"},
       .exit_code = 2, .out = "",
       .err = "ERROR: service unit path must not contain control characters: /srv/x\\nUser=root\n"},
  };
  expect_cases(cases);
}

TEST(ServiceCommands, InstallWithoutBinaryPinsTheRunningExecutable) {
  TempDir dir;
  const RunResult result = run_corvath({"agent", "install-service", "--dry-run"}, RunOptions{.cwd = dir.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string binary = std::filesystem::canonical(binary_path()).string();
  // The build directory decides whether the path needs quoting; either way it is the binary's.
  EXPECT_NE(result.out.find("ExecStart="), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(binary), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" agent start --data-dir /var/lib/corvath-tarnex\n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace corvath_e2e
