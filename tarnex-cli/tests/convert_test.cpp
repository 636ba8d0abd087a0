#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnex/cli/cli.h"

namespace tarnex_cli {
namespace {

Cli parsed(std::vector<std::string> words) {
  auto outcome = parse_cli(words);
  if (auto* exit = std::get_if<tarnex_args::Exit>(&outcome)) {
    ADD_FAILURE() << "parser answered " << exit->code << ":\n" << exit->text;
    return Cli{};
  }
  return std::get<Cli>(std::move(outcome));
}

template <class Record, class Outer>
Record leaf(const Cli& cli) {
  const Outer* outer = std::get_if<Outer>(&cli.command);
  if (outer == nullptr) {
    ADD_FAILURE() << "wrong command";
    return Record{};
  }
  if constexpr (std::is_same_v<Record, Outer>) {
    return *outer;
  } else {
    const Record* record = std::get_if<Record>(&outer->command.value);
    if (record == nullptr) {
      ADD_FAILURE() << "wrong subcommand";
      return Record{};
    }
    return *record;
  }
}

TEST(ParseCli, DefaultsOfEveryCommand) {
  const auto start = leaf<ControllerSubcommand::Start, ControllerCommand>(parsed({"controller", "start"}));
  EXPECT_EQ(start.host, "127.0.0.1");
  EXPECT_EQ(start.port, 7700);
  EXPECT_EQ(start.data_dir, ".corvath");
  EXPECT_FALSE(start.external_url || start.db || start.tls_cert || start.tls_key);

  EXPECT_EQ((leaf<ControllerSubcommand::InstallService, ControllerCommand>(parsed({"controller", "install-service"})).data_dir),
            "/var/lib/corvath-tarnex");
  EXPECT_EQ((leaf<AgentSubcommand::InstallService, AgentCommand>(parsed({"agent", "install-service"})).data_dir),
            "/var/lib/corvath-tarnex");
  EXPECT_EQ((leaf<ControllerSubcommand::Init, ControllerCommand>(parsed({"controller", "init"})).data_dir), ".corvath");

  const auto agent = leaf<AgentSubcommand::Start, AgentCommand>(parsed({"agent", "start"}));
  EXPECT_EQ(agent.heartbeat_interval_seconds, 30u);
  EXPECT_EQ(agent.max_reconnect_attempts, 0u);
  EXPECT_FALSE(agent.once);

  const auto token = leaf<EnrollTokenSubcommand::Create, EnrollTokenCommand>(parsed({"enroll-token", "create"}));
  EXPECT_EQ(token.max_uses, 1u);
  EXPECT_EQ(token.expires_in_seconds, 3600u);
  EXPECT_EQ(token.labels, "");

  EXPECT_EQ((leaf<RetentionSubcommand::Cleanup, RetentionCommand>(parsed({"retention", "cleanup"})).older_than_days),
            30u);
  EXPECT_EQ((leaf<RunCommand, RunCommand>(parsed({"run", "x"})).timeout_seconds), 30u);
  EXPECT_FALSE((leaf<DemoCommand, DemoCommand>(parsed({"demo"})).port));
  const auto logs = leaf<LogsCommand, LogsCommand>(parsed({"logs"}));
  EXPECT_FALSE(logs.target || logs.file || logs.max_duration_seconds || logs.follow);
  EXPECT_EQ(parsed({"facts"}).log_profile, LogProfile::Product);
}

TEST(ParseCli, GivenValuesReachTheRecords) {
  const Cli cli = parsed({"--log-profile", "field-debug", "agent", "enroll", "--url", "U", "--token", "T", "--name",
                          "N", "--tls-ca-cert", "/ca.pem"});
  EXPECT_EQ(cli.log_profile, LogProfile::FieldDebug);
  const auto init = leaf<AgentSubcommand::Init, AgentCommand>(cli);
  EXPECT_EQ(init.url, "U");
  EXPECT_EQ(init.token, "T");
  EXPECT_EQ(init.name, "N");
  EXPECT_EQ(init.labels, "");
  EXPECT_EQ(init.tls_ca_cert, std::filesystem::path("/ca.pem"));
  EXPECT_EQ(init.data_dir, ".corvath");

  const auto run = leaf<RunCommand, RunCommand>(
      parsed({"run", "echo", "hi", "--confirm-risk", "--selector=role=web", "--", "-n", "--job-id"}));
  EXPECT_TRUE(run.confirm_risk);
  EXPECT_EQ(run.selector, "role=web");
  EXPECT_EQ(run.command, (std::vector<std::string>{"echo", "hi", "-n", "--job-id"}));
  EXPECT_FALSE(run.job_id);

  EXPECT_EQ((leaf<FactsCommand, FactsCommand>(parsed({"facts", "help"})).agent), "help");
  EXPECT_EQ((leaf<RunCommand, RunCommand>(parsed({"run", "help"})).command), std::vector<std::string>{"help"});
  EXPECT_EQ((leaf<EnrollTokenSubcommand::Revoke, EnrollTokenCommand>(parsed({"enroll-token", "revoke", "et-1"})).id),
            "et-1");
  EXPECT_EQ((leaf<ApplyCommand, ApplyCommand>(parsed({"apply", "book.yml"})).file), "book.yml");
  EXPECT_EQ((leaf<DriftSubcommand::Check, DriftCommand>(parsed({"drift", "check", "--policy", "p.yml"})).policy),
            "p.yml");
  EXPECT_EQ((leaf<DemoCommand, DemoCommand>(parsed({"demo", "--port", "0", "--keep-temp"})).port), 0);
  const auto logs = leaf<LogsCommand, LogsCommand>(
      parsed({"logs", "--follow", "--max-duration-seconds", "18446744073709551615", "--file", "f", "svc"}));
  EXPECT_EQ(logs.max_duration_seconds, 18446744073709551615u);
  EXPECT_EQ(logs.target, "svc");
  const auto token = leaf<EnrollTokenSubcommand::Create, EnrollTokenCommand>(
      parsed({"enroll-token", "create", "--max-uses", "4294967295", "--labels=", "--print-init-command"}));
  EXPECT_EQ(token.max_uses, 4294967295u);
  EXPECT_TRUE(token.print_init_command);
}

TEST(ParseCli, PathsKeepTheirBytes) {
  const auto start = leaf<AgentSubcommand::Start, AgentCommand>(parsed({"agent", "start", "--data-dir", "/srv/\xff"}));
  EXPECT_EQ(start.data_dir.native(), "/srv/\xff");
}

}  // namespace
}  // namespace tarnex_cli
