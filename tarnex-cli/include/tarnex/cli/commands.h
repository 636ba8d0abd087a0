#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The typed records of a parsed command line. Every record owns its values; an option with a
// default always holds a value, an optional one is absent unless it was given.
//
// Counts of seconds or days may be anything up to 2^64-1. Wherever one becomes a sleep or a
// deadline it goes through the saturating helpers of tarnex_base::time, so that a huge value
// waits "for ever" instead of wrapping around into a busy loop.
namespace tarnex_cli {

struct ControllerSubcommand {
  struct Init {
    std::filesystem::path data_dir;
  };
  struct Start {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> external_url;
    std::optional<std::string> db;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::filesystem::path data_dir;
  };
  struct InstallService {
    std::optional<std::filesystem::path> binary;
    std::filesystem::path data_dir;
    std::optional<std::string> user;
    std::optional<std::string> group;
    bool dry_run = false;
  };
  struct StartService {
    bool dry_run = false;
  };
  struct UninstallService {
    bool dry_run = false;
  };
  std::variant<Init, Start, InstallService, StartService, UninstallService> value;
};

struct AgentSubcommand {
  struct Init {
    std::string url;
    std::string token;
    std::string name;
    std::string labels;
    std::optional<std::filesystem::path> tls_ca_cert;
    std::filesystem::path data_dir;
  };
  struct Start {
    std::filesystem::path data_dir;
    bool once = false;
    std::uint64_t heartbeat_interval_seconds = 0;
    std::uint32_t max_reconnect_attempts = 0;
  };
  using InstallService = ControllerSubcommand::InstallService;
  using StartService = ControllerSubcommand::StartService;
  using UninstallService = ControllerSubcommand::UninstallService;
  std::variant<Init, Start, InstallService, StartService, UninstallService> value;
};

struct AgentsSubcommand {
  struct List {
    std::filesystem::path data_dir;
  };
  std::variant<List> value;
};

struct EnrollTokenSubcommand {
  struct Create {
    std::string labels;
    std::uint32_t max_uses = 0;
    std::uint64_t expires_in_seconds = 0;
    std::optional<std::string> controller_url;
    std::optional<std::string> name;
    bool print_init_command = false;
    std::filesystem::path data_dir;
  };
  struct List {
    std::filesystem::path data_dir;
  };
  struct Revoke {
    std::string id;
    std::filesystem::path data_dir;
  };
  std::variant<Create, List, Revoke> value;
};

struct DriftSubcommand {
  struct Check {
    std::optional<std::string> policy;
  };
  std::variant<Check> value;
};

struct RetentionSubcommand {
  struct Cleanup {
    std::filesystem::path data_dir;
    std::uint64_t older_than_days = 0;
    bool dry_run = false;
  };
  std::variant<Cleanup> value;
};

struct ControllerCommand {
  ControllerSubcommand command;
};
struct AgentCommand {
  AgentSubcommand command;
};
struct AgentsCommand {
  AgentsSubcommand command;
};
struct EnrollTokenCommand {
  EnrollTokenSubcommand command;
};
struct DriftCommand {
  DriftSubcommand command;
};
struct RetentionCommand {
  RetentionSubcommand command;
};

struct RunCommand {
  std::optional<std::string> selector;
  bool confirm_risk = false;
  std::optional<std::string> controller_url;
  std::optional<std::string> admin_token;
  std::optional<std::string> job_id;
  std::uint64_t timeout_seconds = 0;
  std::vector<std::string> command;  // program first, then its arguments; may be empty
};

struct FactsCommand {
  std::optional<std::string> agent;
};

struct MetricsCommand {
  std::optional<std::string> agent;
};

struct LogsCommand {
  std::optional<std::string> target;
  std::optional<std::string> file;
  bool follow = false;
  std::optional<std::uint64_t> max_duration_seconds;
};

struct ApplyCommand {
  std::filesystem::path file;
};

struct DemoCommand {
  bool keep_temp = false;
  std::optional<std::uint16_t> port;
};

// One alternative per top-level command word, in the grammar's order.
using Command = std::variant<ControllerCommand, AgentCommand, AgentsCommand, EnrollTokenCommand, RunCommand,
                             FactsCommand, MetricsCommand, LogsCommand, DriftCommand, ApplyCommand,
                             RetentionCommand, DemoCommand>;

}  // namespace tarnex_cli
