#include "tarnex/cli/service.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnex_cli {
namespace {

TEST(SystemdArg, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"/var/lib/corvath-tarnex", "/var/lib/corvath-tarnex"},
      {"/opt/a_b.c:d", "/opt/a_b.c:d"},
      {"/srv/corvath data", "\"/srv/corvath data\""},
      {"/srv/a\"b\\c", "\"/srv/a\\\"b\\\\c\""},
      {"/srv/caf\xc3\xa9", "\"/srv/caf\xc3\xa9\""},
      {"/srv/a%h", "\"/srv/a%%h\""},
      {"/srv/$HOME", "\"/srv/$$HOME\""},
      {"/srv/\xff", "\"/srv/\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto quoted = systemd_arg(c.path);
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ(*quoted, c.quoted);
  }
}

TEST(SystemdArg, RefusesControlCharacters) {
  auto refused = systemd_arg("/srv/a\nExecStartPre=/bin/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CliError::Kind::Io);
  EXPECT_EQ(refused.error().message(),
            "service unit path must not contain control characters: /srv/a\\nExecStartPre=/bin/x");
  EXPECT_FALSE(systemd_arg("/srv/\x7f").has_value());
  EXPECT_FALSE(systemd_arg("/srv/\xc2\x85").has_value());
}

TEST(ShellArg, Quoting) {
  EXPECT_EQ(shell_arg(""), "''");
  EXPECT_EQ(shell_arg("role=web,env=dev"), "role=web,env=dev");
  EXPECT_EQ(shell_arg("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_arg("a b"), "'a b'");
  EXPECT_EQ(shell_arg("$(x)"), "'$(x)'");
}

TEST(ServiceAccount, AllowedCharacters) {
  EXPECT_TRUE(validate_service_account(std::nullopt).has_value());
  EXPECT_TRUE(validate_service_account("svc-user.1").has_value());
  for (const std::string bad : {"", "svc user", "root:root", "caf\xc3\xa9"}) {
    auto refused = validate_service_account(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid service user/group value: " + bad);
  }
}

TEST(ServiceUnit, AgentUnitWithUserAndGroup) {
  auto unit = render_service_unit(ServiceRole::Agent, "/usr/local/bin/corvath", "/var/lib/corvath-tarnex", "svc", "svc");
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit,
            "[Unit]\nDescription=Corvath Tarnex Agent\nAfter=network-online.target\n\n[Service]\nType=simple\n"
            "ExecStart=/usr/local/bin/corvath agent start --data-dir /var/lib/corvath-tarnex\n"
            "Restart=on-failure\nUser=svc\nGroup=svc\n\n[Install]\nWantedBy=multi-user.target\n");
}

TEST(ServiceUnit, ChecksBinaryThenUserThenGroup) {
  struct Case {
    std::string binary;
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::string message;
  };
  const Case cases[] = {
      {"bin/corvath", "bad user", "bad group", "service binary path must be absolute: bin/corvath"},
      {"/bin/corvath", "", "bad group", "invalid service user/group value: "},
      {"/bin/corvath", "svc", "bad group", "invalid service user/group value: bad group"},
  };
  for (const Case& c : cases) {
    auto unit = render_service_unit(ServiceRole::Controller, c.binary, "/d", c.user, c.group);
    ASSERT_FALSE(unit.has_value());
    EXPECT_EQ(unit.error().message(), c.message);
  }
}

TEST(ServiceCommands, NothingIsPrintedWithoutDryRun) {
  std::ostringstream out;
  for (ServiceRole role : {ServiceRole::Agent, ServiceRole::Controller}) {
    EXPECT_EQ(start_systemd_service(role, DryRun::No, out).error().kind(), CliError::Kind::SystemdRequiresLinux);
    EXPECT_EQ(uninstall_systemd_service(role, DryRun::No, out).error().kind(), CliError::Kind::SystemdRequiresLinux);
    ControllerSubcommand::InstallService install{"/bin/corvath", "/d", std::nullopt, std::nullopt, false};
    EXPECT_EQ(install_systemd_service(role, install, out).error().kind(), CliError::Kind::SystemdRequiresLinux);
  }
  EXPECT_EQ(out.str(), "");
}

TEST(ServiceCommands, InstallWithoutBinaryUsesTheRunningExecutable) {
  std::ostringstream out;
  ControllerSubcommand::InstallService install{std::nullopt, "/d", std::nullopt, std::nullopt, true};
  ASSERT_TRUE(install_systemd_service(ServiceRole::Agent, install, out).has_value());
  EXPECT_NE(out.str().find("ExecStart=/"), std::string::npos);
}

}  // namespace
}  // namespace tarnex_cli
