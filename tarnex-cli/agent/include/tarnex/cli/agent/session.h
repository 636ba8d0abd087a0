#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/agent/ws_connection.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/host_facts.h"
#include "tarnex/domain/job.h"
#include "tarnex/protocol/message.h"
#include "tarnex/protocol/session_timing.h"
#include "tarnex/runner/command.h"
#include "tarnex/runner/envelope.h"

// One session of an enrolled agent with its controller, the messages it sends, and the
// handlers of the signed tasks it runs.
namespace tarnex_cli {

// Limits and sources of a session; the defaults are those of a running agent, tests shorten
// the waits and point the facts at a fake machine. The wait for the confirmation is at least as
// long as the controller may keep a session waiting for its store.
inline constexpr std::chrono::milliseconds kTaskConfirmationTimeout = tarnex_protocol::kTaskConfirmationWait;
static_assert(kTaskConfirmationTimeout >= tarnex_protocol::kSessionStoreWaitMax);

struct AgentSessionOptions {
  std::chrono::milliseconds http_timeout = kHttpRequestTimeout;
  WsConnectOptions websocket;
  HostSources host;
  // How long the agent waits, after a task's last message, for the controller to confirm it.
  std::chrono::milliseconds task_confirmation_timeout = kTaskConfirmationTimeout;
};

// Fetches the controller's identity and checks the pinned fingerprint, opens the WebSocket,
// authenticates, sends a heartbeat and the facts and metrics snapshots, then reads one more
// message and runs it when it is a task. A session that answered a task succeeds only once the
// controller confirmed the answer (await_task_confirmation); the connection is then dropped.
tarnex::Result<void, CliError> run_agent_heartbeat_once(const LocalAgentConfig& config,
                                                        const AgentSessionOptions& options = {});

// The task nonces accepted by this process, shared by all its sessions.
tarnex_runner::NonceReplayGuard& process_nonce_guard();

// The controller's identity document as the agent reads it.
struct ControllerIdentityDocument {
  std::string controller_public_key;
  std::string controller_fingerprint;
  std::string controller_signing_public_key;
  std::string controller_signing_fingerprint;
  std::optional<std::string> external_url;
  bool tls_enabled = false;
};
tarnex::Result<ControllerIdentityDocument, CliError> read_controller_identity(std::string_view body);

// The next message: a data frame's text or a close frame's reason, decoded.
tarnex::Result<tarnex_protocol::WireMessage, CliError> read_ws_message(AgentWsConnection& connection);

// Senders: each builds a message with a new "msg" id, the session's correlation id, the agent
// id and the time, and sends it as one text frame.
tarnex::Result<void, CliError> send_agent_message(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                  std::string_view correlation_id,
                                                  tarnex_protocol::WirePayload payload);
tarnex::Result<void, CliError> send_facts_snapshot(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                   std::string_view correlation_id, const HostSources& host = {});
tarnex::Result<void, CliError> send_metrics_snapshot(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                     std::string_view correlation_id, const HostSources& host = {});
tarnex::Result<void, CliError> send_agent_output_chunk(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                       std::string_view correlation_id,
                                                       const tarnex_domain::job::TaskEnvelope& envelope,
                                                       tarnex_runner::CommandOutputChunk chunk);
tarnex::Result<void, CliError> send_agent_task_result(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                      std::string_view correlation_id,
                                                      const tarnex_domain::job::TaskEnvelope& envelope,
                                                      std::int32_t exit_code);
tarnex::Result<void, CliError> send_agent_security_event(AgentWsConnection& connection,
                                                         const LocalAgentConfig& config,
                                                         std::string_view correlation_id, std::string detail);

// What the final read left for the controller to confirm.
enum class FinalReadOutcome {
  NoTask,        // a close, or a message of another kind: nothing was sent
  TaskAnswered,  // the task's result, or the security event that refused it, was sent
};

// The one read after the snapshots: a close ends the session well, another kind of message is
// dropped, and a task assignment is checked and run (a failed check is reported as a security
// event and runs nothing).
tarnex::Result<FinalReadOutcome, CliError> read_and_handle_task_assignment(AgentWsConnection& connection,
                                                               const LocalAgentConfig& config,
                                                               std::string_view correlation_id,
                                                               std::string_view verification_key,
                                                               tarnex_runner::NonceReplayGuard& guard);

// The controller closes the session once it has stored a task's last message, so its close
// frame within `limit` is the only proof that the answer was kept. Anything else (an end of
// stream, a TLS stream truncated without close_notify, a reset, another message, silence)
// fails with "controller did not confirm the task result".
tarnex::Result<void, CliError> await_task_confirmation(AgentWsConnection& connection,
                                                       std::chrono::milliseconds limit);

tarnex::Result<void, CliError> run_signed_command_task(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                       std::string_view correlation_id,
                                                       const tarnex_domain::job::TaskEnvelope& envelope,
                                                       const tarnex_protocol::CommandTaskWire& task);
tarnex::Result<void, CliError> run_signed_runbook_task(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                       std::string_view correlation_id,
                                                       const tarnex_domain::job::TaskEnvelope& envelope,
                                                       const tarnex_protocol::RunbookExecutionTaskWire& task);
tarnex::Result<void, CliError> run_signed_drift_check_task(AgentWsConnection& connection,
                                                           const LocalAgentConfig& config,
                                                           std::string_view correlation_id,
                                                           const tarnex_domain::job::TaskEnvelope& envelope,
                                                           const tarnex_protocol::DriftCheckTaskWire& task);

}  // namespace tarnex_cli
