#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "tarnex/base/result.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/identity.h"
#include "tarnex/protocol/session_timing.h"
#include "tarnex/store/sqlite_store.h"

// The controller as a running service: start-up, the listener (plain TCP or TLS), the HTTP
// sessions and the agent WebSocket gateway, until a stop condition holds.
namespace tarnex_controller {

// Evaluated every 20 ms on a worker thread; true ends serving gracefully.
using StopCondition = std::function<bool()>;

// Bounds on what a peer that has not proven anything can hold. Tests shorten them.
struct ServerLimits {
  std::chrono::milliseconds tls_handshake{30'000};
  std::chrono::milliseconds request_head{30'000};
  std::chrono::milliseconds request_body{60'000};
  std::chrono::milliseconds keep_alive_idle{60'000};
  // Each read of an agent session before its data phase (hello, auth response, heartbeat).
  std::chrono::milliseconds websocket_handshake_read{30'000};
  // The whole data phase of a session that was sent no task (its two snapshots).
  std::chrono::milliseconds websocket_snapshots_read{60'000};
  // Added to what a delivered task may legitimately stay silent for (its time-out, a runbook
  // step's, a drift check's probes) to bound each read of its data phase: room for the task's
  // start, its output and a slow link.
  std::chrono::milliseconds websocket_silence_grace{60'000};
  std::chrono::milliseconds websocket_close{5'000};
  // How long a graceful stop waits for open HTTP connections before closing them.
  std::chrono::milliseconds drain{5'000};
  // The request head, and with it a chunked body's chunk extensions and trailer section.
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  // Request body bytes of requests with a valid admin token buffered at once across every
  // connection, each body counted at its announced length (a chunked one at the body limit)
  // from the moment its reading starts until its request is answered. A request whose body
  // finds no room is answered 503 and its body is not read.
  std::size_t body_budget = 64 * 1024 * 1024;
  // The same for the routes that read a body without a token (enrollment, whose request is a
  // few KiB): a body limit of their own, and a budget of their own that counts the bytes as they
  // arrive, so that a body announced and never sent holds nothing. A body that finds no room
  // for what arrived is answered 503 and its connection closed. Such a body must also arrive at
  // a pace: whole within this time plus one second per 64 KiB (and within request_body), else
  // the connection is closed.
  std::size_t public_body_limit = 64 * 1024;
  std::size_t public_body_budget = 16 * 1024 * 1024;
  // What the public bodies of one group of source addresses (an IPv4 /24, an IPv6 /64) may hold
  // of that budget at once: an outsider's bodies from one address, or from many of one block,
  // leave the rest to enrollments from elsewhere. A body that would go beyond it is answered
  // like one that finds no room in the budget.
  std::size_t public_body_share = 1024 * 1024;
  std::chrono::milliseconds public_body_time{10'000};
  std::size_t websocket_handshake_message_max = 64 * 1024;
  std::size_t websocket_message_max = 64 * 1024 * 1024;
  // Open connections (HTTP and agent sessions alike). 0: the open-file limit less a reserve for
  // the store, logs and accepting. A connection holds its place while the controller works for
  // it (its request has arrived and the answer is being made) and while it carries proven work
  // (an agent session whose key has proven itself, a request whose admin token was verified
  // until its answer is written). Whenever the controller waits on the peer instead (for its
  // first or next head, its handshake messages, the rest of its body, the reading of an answer)
  // it can be displaced: when every place is taken, a new connection displaces the one that the
  // controller has waited on longest; when none can be displaced, the new connection is
  // answered 503 and closed. A displaced connection counts until its socket is closed.
  std::size_t max_connections = 0;
  // Connections from one source address that the controller waits on; one more displaces the
  // one of them that has waited longest, once that one has kept the controller waiting
  // `per_address_displaced_after`: a crowd of genuine clients behind one address (a fleet behind
  // one gateway reconnecting at once) that merely lag is not cut for its numbers, while
  // connections held idle give way. The cap displaces whatever has waited longest, at once.
  std::size_t connections_waited_on_per_address = 256;
  std::chrono::milliseconds per_address_displaced_after{10'000};
  // What the connections the controller waits on (those that have proven nothing, as above) may
  // cost in memory together, whatever the open-file limit: when a newcomer finds it spent, or a
  // connection grows beyond it, the one waited on longest gives way, as at the cap. Each counts
  // at the most such a connection was measured to take here: its task, parser and a whole
  // request head; over TLS, once its client has sent its first bytes, the TLS engine and its
  // record buffers besides (a TLS connection that has sent nothing has none); once upgraded,
  // room for a whole handshake message.
  std::size_t unproven_memory_budget = 256 * 1024 * 1024;
  std::size_t unproven_connection_cost = 32 * 1024;
  std::size_t unproven_tls_cost = 80 * 1024;
  std::size_t unproven_websocket_cost = 64 * 1024;
  // API requests waiting for the store beyond which a new one is answered 503 ("store_busy",
  // with Retry-After) and nothing is queued.
  std::size_t store_requests_waiting_max = 1024;
  // Agent sessions admitted at once (counted from the proof of their agent's key to their end)
  // beyond which a new one is turned away, whatever the store's pace: a hard cap behind
  // `store_session_wait_max`. An upgrade is answered 503 before it is accepted when no session
  // could be admitted now; a session whose key proves itself when none can be is dropped at
  // once. A session that has been admitted always goes on.
  std::size_t agent_sessions_admitted_max = 8192;
  // A new agent session is admitted only while the sessions already admitted, at the store time
  // a session has recently taken, are served within this; otherwise it is turned away (as
  // above) and the agent comes back later instead of waiting to time out. Half the agent's read
  // limit: the rest is for the new session's own steps, requests taking turns with them, and a
  // slower stretch of the disk.
  std::chrono::milliseconds store_session_wait_max = tarnex_protocol::kSessionStoreWaitMax;
  // How long an agent waits for the controller's answer before it gives up (its WebSocket read
  // limit). A session step whose agent's last message came longer ago than this, or whose
  // connection has closed, is dropped without store work.
  std::chrono::milliseconds agent_read_limit{60'000};
};

struct ServerOptions {
  ServerLimits limits;
  // Called once the listener is bound, with its port (useful with port 0).
  std::function<void(std::uint16_t port)> on_listening;
  // Worker threads; 0 means one per processor.
  unsigned workers = 0;
  // Called on the connection's thread each time an agent session has ended, however it ended.
  std::function<void()> on_agent_session_end;
};

// The start-up of `controller start`: checks, store, identity, start-up lines and events, then
// serves until the process ends. Returns only with an error.
tarnex::Result<void, ControllerError> start_controller_server(ControllerServerConfig config);

// The same start-up, serving until `stop` holds; success after a graceful stop.
tarnex::Result<void, ControllerError> start_controller_server_until(ControllerServerConfig config, StopCondition stop,
                                                                    ServerOptions options = {});

// Serves with an opened store and a loaded identity until `stop` holds. Blocks the calling
// thread, which takes part in the runtime.
tarnex::Result<void, ControllerError> run_controller_server(ControllerServerConfig config,
                                                            tarnex_store::SqliteStore store,
                                                            ControllerIdentity identity, StopCondition stop,
                                                            ServerOptions options = {});

}  // namespace tarnex_controller
