// The agent side of the agent benchmarks as a process of its own, so that its wall time and
// peak resident set are the agent's alone:
//   agent_probe session <agent.conf>                  one session with the controller
//   agent_probe stream <port> <program> [<arg>...]    one command task whose output goes to
//                                                     the WebSocket sink on 127.0.0.1:<port>
#include <cstdio>
#include <string>
#include <vector>

#include "tarnex/cli/agent/session.h"

namespace {

int fail(const tarnex_cli::CliError& error) {
  std::fprintf(stderr, "agent_probe: %s\n", error.message().c_str());
  return 1;
}

int stream(int argc, char** argv) {
  const auto port = tarnex_cli::parse_controller_port(argv[2]);
  if (!port) return fail(port.error());
  auto connection = tarnex_cli::connect_agent_websocket({"127.0.0.1", *port, false}, std::nullopt);
  if (!connection) return fail(connection.error());
  const tarnex_cli::LocalAgentConfig config{"", std::nullopt, "agent-bench", "", "", ""};
  const tarnex_domain::job::TaskEnvelope envelope{"job-bench",
                                                  "task-bench",
                                                  *tarnex_domain::agent::AgentId::new_("agent-bench"),
                                                  "nonce",
                                                  "",
                                                  std::nullopt,
                                                  {},
                                                  {}};
  tarnex_protocol::CommandTaskWire task{argv[3], std::vector<std::string>(argv + 4, argv + argc), 600'000,
                                        std::uint64_t{1} << 34};
  auto done = tarnex_cli::run_signed_command_task(**connection, config, "corr-bench", envelope, task);
  return done ? 0 : fail(done.error());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "session" && argc == 3) {
    auto config = tarnex_cli::read_agent_config(argv[2]);
    if (!config) return fail(config.error());
    auto done = tarnex_cli::run_agent_heartbeat_once(*config);
    return done ? 0 : fail(done.error());
  }
  if (mode == "stream" && argc >= 4) return stream(argc, argv);
  std::fprintf(stderr, "usage: agent_probe session <agent.conf> | stream <port> <program> [<arg>...]\n");
  return 2;
}
