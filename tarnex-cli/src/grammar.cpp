#include "tarnex/cli/grammar.h"

#include <string>
#include <utility>
#include <vector>

#include "help_texts.h"

namespace tarnex_cli {
namespace {

using tarnex_args::Arity;
using tarnex_args::CommandSpec;
using tarnex_args::OptionSpec;
using tarnex_args::PositionalSpec;
using tarnex_args::Presence;
using tarnex_args::ValueKind;

constexpr const char* kLocalDataDir = ".corvath";
constexpr const char* kServiceDataDir = "/var/lib/corvath-tarnex";

OptionSpec text(std::string name, std::string value_name, std::string help = {}) {
  return OptionSpec{.name = std::move(name), .value_name = std::move(value_name), .help = std::move(help)};
}

OptionSpec path(std::string name, std::string value_name, std::string help = {}) {
  OptionSpec option = text(std::move(name), std::move(value_name), std::move(help));
  option.kind = ValueKind::Path;
  return option;
}

OptionSpec with_default(OptionSpec option, std::string value) {
  option.default_value = std::move(value);
  return option;
}

OptionSpec required(OptionSpec option) {
  option.presence = Presence::Required;
  return option;
}

OptionSpec number(ValueKind kind, std::string name, std::string value_name, std::string help = {}) {
  OptionSpec option = text(std::move(name), std::move(value_name), std::move(help));
  option.kind = kind;
  return option;
}

OptionSpec flag(std::string name, std::string help = {}) {
  return OptionSpec{.name = std::move(name), .kind = ValueKind::Flag, .help = std::move(help)};
}

OptionSpec data_dir(const char* fallback, std::string help = {}) {
  return with_default(path("data-dir", "DATA_DIR", std::move(help)), fallback);
}

CommandSpec leaf(std::string word, std::vector<OptionSpec> options) {
  return CommandSpec{.word = std::move(word), .options = std::move(options)};
}

CommandSpec with_about(CommandSpec command, std::string about) {
  command.about = std::move(about);
  return command;
}

CommandSpec controller_group() {
  CommandSpec start = with_about(
      leaf("start",
           {with_default(text("host", "HOST"), "127.0.0.1"),
            with_default(number(ValueKind::U16, "port", "PORT"), "7700"),
            text("external-url", "EXTERNAL_URL",
                 "Public controller URL agents use; http:// is test-only and prints warnings"),
            text("db", "DB", "SQLite database URL, for example sqlite:///var/lib/corvath-tarnex/controller/tarnex.db"),
            path("tls-cert", "TLS_CERT", "PEM certificate chain for built-in HTTPS listener"),
            path("tls-key", "TLS_KEY", "PEM private key for built-in HTTPS listener"), data_dir(kLocalDataDir)}),
      "Start the Corvath Tarnex controller");
  start.long_about = help_texts::kControllerStartLong;
  start.examples = help_texts::kControllerStartExamples;
  return CommandSpec{
      .word = "controller",
      .subcommands = {leaf("init", {data_dir(kLocalDataDir)}), std::move(start),
                      leaf("install-service", {path("binary", "BINARY"), data_dir(kServiceDataDir),
                                               text("user", "USER"), text("group", "GROUP"), flag("dry-run")}),
                      leaf("start-service", {flag("dry-run")}), leaf("uninstall-service", {flag("dry-run")})}};
}

CommandSpec agent_group() {
  CommandSpec init = with_about(
      leaf("init",
           {required(text("url", "URL", "Controller URL to enroll against")),
            required(text("token", "TOKEN", "One-time enrollment token created by the controller")),
            required(text("name", "NAME", "Human-readable agent name shown in inventory")),
            with_default(text("labels", "LABELS",
                              "Comma-separated labels used for targeting, for example role=web,env=prod"),
                         ""),
            path("tls-ca-cert", "TLS_CA_CERT",
                 "Additional PEM CA certificate used to trust a private/self-signed controller TLS endpoint"),
            data_dir(kLocalDataDir, "Agent data directory")}),
      "Enroll this host as an agent");
  init.alias = "enroll";
  init.long_about = help_texts::kAgentInitLong;
  init.examples = help_texts::kAgentInitExamples;

  CommandSpec start = with_about(
      leaf("start",
           {data_dir(kLocalDataDir, "Directory containing agent/agent.conf and agent/agent_private.key"),
            flag("once", "Send one heartbeat, process pending signed tasks once, then exit"),
            with_default(number(ValueKind::U64, "heartbeat-interval-seconds", "HEARTBEAT_INTERVAL_SECONDS",
                                "Seconds between heartbeats in continuous mode"),
                         "30"),
            with_default(number(ValueKind::U32, "max-reconnect-attempts", "MAX_RECONNECT_ATTEMPTS",
                                "Maximum reconnect attempts before exit; 0 means retry indefinitely"),
                         "0")}),
      "Start the enrolled local agent");
  start.long_about = help_texts::kAgentStartLong;
  start.examples = help_texts::kAgentStartExamples;

  CommandSpec install = with_about(
      leaf("install-service",
           {path("binary", "BINARY", "Absolute corvath binary path to pin in the service unit"),
            data_dir(kServiceDataDir, "Persistent agent data directory used by the service"),
            text("user", "USER", "Linux service user"), text("group", "GROUP", "Linux service group"),
            flag("dry-run", "Print the unit file without writing system files")}),
      "Install the agent as a systemd service");
  install.long_about = help_texts::kAgentInstallServiceLong;

  return CommandSpec{
      .word = "agent",
      .about = "Manage the local Corvath Tarnex agent",
      .subcommands = {std::move(init), std::move(start), std::move(install),
                      with_about(leaf("start-service", {flag("dry-run", "Print the systemctl command without executing it")}),
                                 "Start the installed agent systemd service"),
                      with_about(leaf("uninstall-service",
                                      {flag("dry-run", "Print the uninstall commands without executing them")}),
                                 "Disable and remove the installed agent systemd service")}};
}

CommandSpec enroll_token_group() {
  return CommandSpec{
      .word = "enroll-token",
      .subcommands = {
          leaf("create", {with_default(text("labels", "LABELS"), ""),
                          with_default(number(ValueKind::U32, "max-uses", "MAX_USES"), "1"),
                          with_default(number(ValueKind::U64, "expires-in-seconds", "EXPIRES_IN_SECONDS"), "3600"),
                          text("controller-url", "CONTROLLER_URL"), text("name", "NAME"),
                          flag("print-init-command"), data_dir(kLocalDataDir)}),
          leaf("list", {data_dir(kLocalDataDir)}),
          CommandSpec{.word = "revoke",
                      .options = {data_dir(kLocalDataDir)},
                      .positionals = {PositionalSpec{.value_name = "ID", .presence = Presence::Required}}}}};
}

CommandSpec run_command() {
  CommandSpec run = leaf("run", {text("selector", "SELECTOR"), flag("confirm-risk"),
                                 text("controller-url", "CONTROLLER_URL"), text("admin-token", "ADMIN_TOKEN"),
                                 text("job-id", "JOB_ID"),
                                 with_default(number(ValueKind::U64, "timeout-seconds", "TIMEOUT_SECONDS"), "30")});
  run.usage = "corvath run [OPTIONS] [COMMAND]...";
  run.positionals = {PositionalSpec{.value_name = "COMMAND", .arity = Arity::Many}};
  return run;
}

CommandSpec with_positional(CommandSpec command, PositionalSpec positional) {
  command.positionals.push_back(std::move(positional));
  return command;
}

CommandSpec build_grammar() {
  return CommandSpec{
      .word = kProgramName,
      .about = "Corvath Tarnex command line interface",
      .usage = "corvath [--log-profile <LOG_PROFILE>] <COMMAND>",
      .version = kVersion,
      .options = {OptionSpec{.name = "log-profile",
                             .value_name = "LOG_PROFILE",
                             .kind = ValueKind::Choice,
                             .default_value = "product",
                             .choices = {"product", "field-debug", "development"}}},
      .subcommands = {
          controller_group(),
          agent_group(),
          CommandSpec{.word = "agents", .subcommands = {leaf("list", {data_dir(kLocalDataDir)})}},
          enroll_token_group(),
          run_command(),
          with_positional(leaf("facts", {}), {.value_name = "AGENT"}),
          with_positional(leaf("metrics", {}), {.value_name = "AGENT"}),
          with_positional(leaf("logs", {text("file", "FILE"), flag("follow"),
                                        number(ValueKind::U64, "max-duration-seconds", "MAX_DURATION_SECONDS")}),
                          {.value_name = "TARGET"}),
          CommandSpec{.word = "drift", .subcommands = {leaf("check", {text("policy", "POLICY")})}},
          with_positional(leaf("apply", {}),
                          {.value_name = "FILE", .kind = ValueKind::Path, .presence = Presence::Required}),
          CommandSpec{.word = "retention",
                      .subcommands = {leaf("cleanup",
                                           {data_dir(kLocalDataDir),
                                            with_default(number(ValueKind::U64, "older-than-days", "OLDER_THAN_DAYS"),
                                                         "30"),
                                            flag("dry-run")})}},
          leaf("demo", {flag("keep-temp"), number(ValueKind::U16, "port", "PORT")}),
      }};
}

}  // namespace

const tarnex_args::CommandSpec& command_grammar() {
  static const tarnex_args::CommandSpec grammar = build_grammar();
  return grammar;
}

}  // namespace tarnex_cli
