#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"
#include "tarnex/api/records.h"

// Enrolling this machine with a controller and running the agent's sessions.
namespace tarnex_cli {

// "k=v,k=v" as typed: blank pieces are skipped, key and value split at the first "=" and kept
// untrimmed (the controller validates them). A piece without "=" fails the whole text.
tarnex::Result<std::vector<tarnex_api::EnrollAgentLabel>, CliError> parse_enroll_labels(std::string_view text);

// Warnings (an enrollment register that could not be appended to) go to `err`.
tarnex::Result<void, CliError> execute_agent_init(const AgentSubcommand::Init& command, std::ostream& out,
                                                  std::ostream& err);
tarnex::Result<void, CliError> execute_agent_start(const AgentSubcommand::Start& command, std::ostream& out,
                                                   std::ostream& err);

// The agent's reconnect loop over any session: after a success it waits the interval (none for
// 0), after the n-th failure in a row it warns and waits 2^min(n,5) seconds, and when a limit is
// set it gives up with the error of failure limit+1. Sleeps go through `sleep`, so a test can
// count them instead of waiting.
struct AgentLoop {
  std::function<tarnex::Result<void, CliError>()> session;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::uint64_t heartbeat_interval_seconds = 30;
  std::uint32_t max_reconnect_attempts = 0;
};
tarnex::Result<void, CliError> run_agent_loop(const AgentLoop& loop, std::ostream& out, std::ostream& err);

}  // namespace tarnex_cli
