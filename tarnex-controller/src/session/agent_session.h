#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/wire_socket.h"
#include "session/session_bounds.h"
#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/controller_error.h"
#include "session/data_limits.h"
#include "tarnex/protocol/message.h"
#include "tarnex/store/sqlite_store.h"

// The controller's side of one agent WebSocket session: challenge authentication, the
// heartbeat with at most one task delivered, then the agent's data until its final message.
namespace tarnex_controller {

using SessionResult = tarnex::Result<void, ControllerError>;

// Runs one session to its end and then calls `done` with its result. A failed session has
// already logged "controller_websocket_failed" by then.
void run_agent_session(std::shared_ptr<WireSocket> socket, std::shared_ptr<StoreRunner> runner,
                       ControllerAppState state, std::function<void(SessionResult)> done);

// The largest facts or metrics snapshot body that is stored; a larger one is refused.
inline constexpr std::size_t kMaxSnapshotBytes = 1024 * 1024;

// What the controller stores of one task's output beyond the task's own cap: the agent cuts
// its output at a chunk's end, so the last chunk may go past the cap by up to one chunk.
inline constexpr std::uint64_t kOutputChunkAllowance = 16384;

// The agent id as a security event of a peer that has not authenticated records it: ids longer
// than any enrollment registers (kMaxEnrolledAgentIdBytes) or with a control character become
// "invalid agent id", so that a stranger's hello can neither bloat the audit table nor forge its
// lines.
std::string recorded_agent_id(std::string_view agent_id);

// Ends the open session of an agent whose key is no longer valid (revoked, or found disabled by
// a heartbeat), at once: its connection is dropped without a close frame, nothing more of it is
// stored, and its delivered task whose final message is not stored is finished as failed
// ("no_result"; a finish that fails to write is logged and left to the sweep). Nothing happens
// when the agent has no session open. Runs on the store thread with the store lock held.
void end_revoked_session(tarnex_store::SqliteStore& store, OpenAgentSessions& open, std::string_view agent_id,
                         tarnex_base::time::TimePoint now);

// ---- the store steps of a session; each runs with the store lock held ----

// What the store says to an agent's hello.
struct HelloVerdict {
  // The agent's stored public key when an enabled agent with exactly this fingerprint exists.
  std::optional<std::string> public_key;
  // Otherwise the action of the security event that refuses the hello; the session records it.
  std::string_view refusal;
};

tarnex::Result<HelloVerdict, ControllerError> validate_agent_ws_hello(tarnex_store::SqliteStore& store,
                                                                      std::string_view agent_id,
                                                                      std::string_view fingerprint);

// True only for the sent nonce signed by the agent's key; every decoding failure is false.
bool verify_agent_auth_response(std::string_view public_key, std::string_view sent_nonce,
                                std::string_view nonce, std::string_view signature);

// How long a delivered task may legitimately send nothing: a command's time-out; a runbook
// step's time-out (each step sends its output when it ends); for a drift check, the probe time-out
// of each of its checks. The session's data phase ends when the agent is silent for longer than
// this plus a grace.
std::chrono::milliseconds task_silence(const tarnex_protocol::TaskWire& task);

// The task delivered in a session, which alone may receive output and a result.
struct DeliveredTask {
  std::string job_id;
  std::string task_id;
  // The most output bytes stored for it: the task's cap and one chunk.
  std::uint64_t output_limit = 0;
};

// The agent's next pending task (commands before runbooks before drift checks), marked as
// delivered to this agent with its start recorded; none when nothing is pending. Assignments
// whose envelope has expired at `now` are not sent: their targets are finished as failed.
tarnex::Result<std::optional<tarnex_protocol::WireMessage>, ControllerError> pending_task_assignment_message(
    tarnex_store::SqliteStore& store, std::string_view agent_id, tarnex_base::time::TimePoint now);

}  // namespace tarnex_controller
