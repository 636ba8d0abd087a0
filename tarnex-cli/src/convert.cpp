#include <cstdint>
#include <string>

#include "tarnex/cli/cli.h"
#include "tarnex/cli/grammar.h"

namespace tarnex_cli {
namespace {

using tarnex_args::CommandMatch;

// The parser has checked every value against its kind, and every option with a default holds
// one, so the readers below only narrow what is known to fit.
std::string text(const CommandMatch& m, const char* name) { return m.text(name).value_or(std::string()); }

std::filesystem::path path(const CommandMatch& m, const char* name) { return text(m, name); }

std::optional<std::filesystem::path> optional_path(const CommandMatch& m, const char* name) {
  if (auto value = m.text(name)) return std::filesystem::path(*value);
  return std::nullopt;
}

std::uint64_t u64(const CommandMatch& m, const char* name) { return m.number(name).value_or(0); }
std::uint32_t u32(const CommandMatch& m, const char* name) { return static_cast<std::uint32_t>(u64(m, name)); }
std::uint16_t u16(const CommandMatch& m, const char* name) { return static_cast<std::uint16_t>(u64(m, name)); }

ControllerSubcommand::InstallService install_service(const CommandMatch& m) {
  return {optional_path(m, "binary"), path(m, "data-dir"), m.text("user"), m.text("group"), m.flag("dry-run")};
}

ControllerSubcommand controller(const CommandMatch& m) {
  const std::string& word = m.word();
  if (word == "init") return {ControllerSubcommand::Init{path(m, "data-dir")}};
  if (word == "start") {
    return {ControllerSubcommand::Start{text(m, "host"), u16(m, "port"), m.text("external-url"), m.text("db"),
                                        optional_path(m, "tls-cert"), optional_path(m, "tls-key"),
                                        path(m, "data-dir")}};
  }
  if (word == "install-service") return {install_service(m)};
  if (word == "start-service") return {ControllerSubcommand::StartService{m.flag("dry-run")}};
  return {ControllerSubcommand::UninstallService{m.flag("dry-run")}};
}

AgentSubcommand agent(const CommandMatch& m) {
  const std::string& word = m.word();
  if (word == "init") {
    return {AgentSubcommand::Init{text(m, "url"), text(m, "token"), text(m, "name"), text(m, "labels"),
                                  optional_path(m, "tls-ca-cert"), path(m, "data-dir")}};
  }
  if (word == "start") {
    return {AgentSubcommand::Start{path(m, "data-dir"), m.flag("once"), u64(m, "heartbeat-interval-seconds"),
                                   u32(m, "max-reconnect-attempts")}};
  }
  if (word == "install-service") return {install_service(m)};
  if (word == "start-service") return {AgentSubcommand::StartService{m.flag("dry-run")}};
  return {AgentSubcommand::UninstallService{m.flag("dry-run")}};
}

EnrollTokenSubcommand enroll_token(const CommandMatch& m) {
  const std::string& word = m.word();
  if (word == "create") {
    return {EnrollTokenSubcommand::Create{text(m, "labels"), u32(m, "max-uses"), u64(m, "expires-in-seconds"),
                                          m.text("controller-url"), m.text("name"), m.flag("print-init-command"),
                                          path(m, "data-dir")}};
  }
  if (word == "list") return {EnrollTokenSubcommand::List{path(m, "data-dir")}};
  return {EnrollTokenSubcommand::Revoke{m.positional("ID").value_or(std::string()), path(m, "data-dir")}};
}

Command leaf_command(const CommandMatch& m) {
  const std::string& word = m.word();
  if (word == "run") {
    return RunCommand{m.text("selector"), m.flag("confirm-risk"), m.text("controller-url"), m.text("admin-token"),
                      m.text("job-id"), u64(m, "timeout-seconds"), m.positionals("COMMAND")};
  }
  if (word == "facts") return FactsCommand{m.positional("AGENT")};
  if (word == "metrics") return MetricsCommand{m.positional("AGENT")};
  if (word == "logs") {
    return LogsCommand{m.positional("TARGET"), m.text("file"), m.flag("follow"), m.number("max-duration-seconds")};
  }
  if (word == "apply") return ApplyCommand{m.positional("FILE").value_or(std::string())};
  std::optional<std::uint16_t> port;
  if (auto value = m.number("port")) port = static_cast<std::uint16_t>(*value);
  return DemoCommand{m.flag("keep-temp"), port};
}

Command group_command(const CommandMatch& group, const CommandMatch& m) {
  const std::string& word = group.word();
  if (word == "controller") return ControllerCommand{controller(m)};
  if (word == "agent") return AgentCommand{agent(m)};
  if (word == "agents") return AgentsCommand{{AgentsSubcommand::List{path(m, "data-dir")}}};
  if (word == "enroll-token") return EnrollTokenCommand{enroll_token(m)};
  if (word == "drift") return DriftCommand{{DriftSubcommand::Check{m.text("policy")}}};
  return RetentionCommand{
      {RetentionSubcommand::Cleanup{path(m, "data-dir"), u64(m, "older-than-days"), m.flag("dry-run")}}};
}

}  // namespace

std::variant<Cli, tarnex_args::Exit> parse_cli(std::span<const std::string> args) {
  tarnex_args::ParseOutcome outcome = tarnex_args::parse(command_grammar(), args);
  if (auto* exit = std::get_if<tarnex_args::Exit>(&outcome)) return std::move(*exit);
  const tarnex_args::Matches& matches = std::get<tarnex_args::Matches>(outcome);
  const auto& chain = matches.chain;
  Cli cli;
  cli.log_profile =
      tarnex_core::logging::parse_log_profile(chain[0].text("log-profile").value_or("product")).value_or(LogProfile::Product);
  cli.command = chain.size() == 2 ? leaf_command(chain[1]) : group_command(chain[1], chain[2]);
  return cli;
}

}  // namespace tarnex_cli
