#include "session/agent_session.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>

#include "session/violation_gate.h"
#include "store_parts/audit_writes.h"
#include "store_parts/target_sweep.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/bounded_log.h"
#include "tarnex/core/logging.h"
#include "tarnex/domain/job.h"
#include "tarnex/domain/policy.h"
#include "tarnex/protocol/codec.h"

namespace tarnex_controller {
namespace {

namespace wire = tarnex_protocol;
using wire::WireMessage;
using wire::WirePayload;

// The cap of the output that the agent may send for a delivered task, and one chunk beyond it.
// Runbooks and drift checks carry no cap of their own: they get the default cap of a command.
std::uint64_t output_limit(const wire::TaskWire& task) {
  const auto* command = std::get_if<wire::CommandTaskWire>(&task.value);
  const std::uint64_t cap = command != nullptr ? command->max_output_bytes : tarnex_domain::job::kDefaultMaxOutputBytes;
  return cap > std::numeric_limits<std::uint64_t>::max() - kOutputChunkAllowance ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : cap + kOutputChunkAllowance;
}

using SessionNumber = OpenAgentSessions::SessionNumber;

// ---- the claim's store steps; each runs on the store thread with the store lock held ----

// The delivered task of a session that no longer holds its claim, if its final message is not
// stored, is finished as failed: the agent cannot send its result in a later session.
tarnex::Result<void, ControllerError> finish_held_task(tarnex_store::SqliteStore& store,
                                                       const OpenAgentSessions::Holder& held,
                                                       std::string_view agent_id, tarnex_base::time::TimePoint now) {
  if (held.open_job) TARNEX_TRY(finish_open_target(store, *held.open_job, agent_id, TargetFailure::NoResult, now));
  return {};
}

// A finish that failed to write is logged and left to the sweep, which retries it once no open
// session holds the target: the claim that held it is gone already.
void log_unfinished(const tarnex::Result<void, ControllerError>& finished, const OpenAgentSessions::Holder& held,
                    std::string_view agent_id) {
  if (finished) return;
  tarnex_core::logging::warn("tarnex_controller", "controller_target_finish_failed",
                             {{"job_id", held.open_job.value_or("")},
                              {"agent_id", std::string(agent_id)},
                              {"error", finished.error().message()}});
}

// Gives session `number`'s claim back and finishes its delivered task (finish_held_task). Nothing
// happens for a session that no longer holds the claim: the newer session that replaced it, or
// the revocation of its key, has finished its target already.
tarnex::Result<void, ControllerError> give_claim_back(tarnex_store::SqliteStore& store, OpenAgentSessions& open,
                                                      std::string_view agent_id, SessionNumber number,
                                                      tarnex_base::time::TimePoint now) {
  auto held = open.release(agent_id, number);
  if (!held) return {};
  auto finished = finish_held_task(store, *held, agent_id, now);
  if (!finished) log_unfinished(finished, *held, agent_id);
  return finished;
}

// The same once the session has ended: a finish that failed is logged, not the session's failure.
void end_claim(tarnex_store::SqliteStore& store, OpenAgentSessions& open, std::string_view agent_id,
               SessionNumber number, tarnex_base::time::TimePoint now) {
  (void)give_claim_back(store, open, agent_id, number, now);
}

// Ends a session that lost its claim while its agent may still be talking to it: its connection
// is dropped without a close frame (the session then ends quietly and stores nothing more), and
// its delivered task is finished.
tarnex::Result<void, ControllerError> end_evicted(tarnex_store::SqliteStore& store, const OpenAgentSessions::Holder& held,
                                                  std::string_view agent_id, tarnex_base::time::TimePoint now) {
  if (held.drop) held.drop();
  return finish_held_task(store, held, agent_id, now);
}

// Makes `holder` the agent's session. An older session still open is dead (the agent runs one at
// a time) and is ended (end_evicted). Its end was recorded when the newer session authenticated.
tarnex::Result<void, ControllerError> take_claim(tarnex_store::SqliteStore& store, OpenAgentSessions& open,
                                                 std::string_view agent_id, OpenAgentSessions::Holder holder,
                                                 tarnex_base::time::TimePoint now) {
  auto older = open.claim(agent_id, std::move(holder));
  if (!older) return {};
  return end_evicted(store, *older, agent_id, now);
}

// Whether the budget of events of the authenticated agent `agent_id` has room for one more. What
// is not written is counted, and told by the controller's timer.
bool admit_agent_event(AgentSessionBounds& sessions, std::string_view agent_id, std::string_view action,
                       SecurityEventBudget::Clock::time_point now) {
  return sessions.events.admit_agent(agent_id, action, now);
}

// Whether a stored data message settled the delivered task's target: its result (also one that
// came after the target was finished), or the agent's own refusal of it.
bool settles_delivered(const wire::WireMessage& message, std::string_view agent_id,
                       const std::optional<DeliveredTask>& delivered) {
  if (!delivered) return false;
  if (const auto* result = message.payload.get_if<WirePayload::TaskResult>()) {
    return result->job_id == delivered->job_id && result->task_id == delivered->task_id;
  }
  const auto* event = message.payload.get_if<WirePayload::SecurityEvent>();
  return event != nullptr && event->agent_id == agent_id;
}

// A session's claim on its agent, from the heartbeat on. The claim itself lives in the claim set
// and changes only on the store thread; this owner makes sure that the step giving it back is
// posted on every path, exceptions included: when the session ends, or at the latest when the
// session is destroyed. Giving back a claim that the session never took, or that a newer
// session took over, changes nothing.
class ClaimOwner {
 public:
  ClaimOwner(std::shared_ptr<StoreRunner> runner, ControllerAppState state, std::string agent_id, SessionNumber number)
      : runner_(std::move(runner)), state_(std::move(state)), agent_id_(std::move(agent_id)), number_(number) {}
  ClaimOwner(const ClaimOwner&) = delete;
  ClaimOwner& operator=(const ClaimOwner&) = delete;
  ~ClaimOwner() { give_back(); }

  SessionNumber number() const { return number_; }

  // The session's last store step gave the claim back itself.
  void given_back() { given_back_ = true; }

  // False when the step that gives the claim back could not be posted; the claim then stays
  // with the session until a newer session of the agent replaces it.
  bool give_back() noexcept {
    if (std::exchange(given_back_, true)) return true;
    try {
      runner_->run(
          [state = state_, agent = agent_id_, number = number_] {
            auto ended = state.store->with_locked([&](tarnex_store::SqliteStore& store) {
              end_claim(store, state.sessions->open, agent, number, state.clock->now());
            });
            // A poisoned store finishes nothing, but the agent must still be able to come back.
            if (!ended) state.sessions->open.release(agent, number);
          },
          [] {});
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::shared_ptr<StoreRunner> runner_;
  ControllerAppState state_;
  std::string agent_id_;
  SessionNumber number_;
  bool given_back_ = false;
};

// One session. Every read, send and store step continues in a completion that holds the
// session alive; there is never more than one of them pending.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(std::shared_ptr<WireSocket> socket, std::shared_ptr<StoreRunner> runner, ControllerAppState state,
               std::function<void(SessionResult)> done)
      : socket_(std::move(socket)),
        runner_(std::move(runner)),
        state_(std::move(state)),
        done_(std::move(done)),
        peer_address_(socket_->peer_address()) {}

  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;
  // Also on the way out of an exception: an agent's next session must not find this one newest.
  ~AgentSession() { forget_newest(); }

  void start() { read(ReadPhase::Handshake, &AgentSession::on_hello); }

 private:
  using Handler = void (AgentSession::*)(WireMessage);

  void read(ReadPhase phase, Handler next) {
    socket_->read_text(phase, silence_, [self = shared_from_this(), phase, next](WireRead got) {
      // A newer session of the agent has taken over and recorded it; whatever this one reads is
      // no longer its own, and it ends quietly.
      if (self->replaced_->load()) return self->end();
      switch (got.kind) {
        case WireRead::Kind::Text: {
          auto decoded = wire::decode_message(got.text);
          if (!decoded) return self->fail(ControllerError::protocol(std::move(decoded).error()));
          return ((*self).*next)(std::move(*decoded));
        }
        case WireRead::Kind::Closed:
          // The agent ends a complete session by closing; before the data phase it is an error.
          if (phase == ReadPhase::Handshake) return self->fail(ControllerError::json("websocket closed"));
          // A close frame confirms a stored result: a task's session that closes before its
          // final message just ends.
          if (self->delivered_) return self->end();
          return self->close();
        case WireRead::Kind::Error:
          return self->fail(ControllerError::json(std::move(got.text)));
      }
    });
  }

  void send(const WireMessage& message, void (AgentSession::*next)()) {
    auto text = wire::encode_message(message);
    if (!text) return fail(ControllerError::protocol(std::move(text).error()));
    socket_->send_text(std::move(*text), [self = shared_from_this(), next](std::optional<std::string> error) {
      if (error) return self->fail(ControllerError::json(std::move(*error)));
      ((*self).*next)();
    });
  }

  // Whether a step still runs once the agent has gone (its connection closed, or it has waited
  // longer than it waits for an answer): a step whose only use is the answer the agent waits for
  // is skipped, one that records what the agent said or did is not.
  enum class IfAgentLeft { Skip, Run };

  // Runs `work` on the store runner; `then` continues on the session's own thread. A skipped
  // step ends the session without store work; its claim goes back as on every end.
  template <class Work, class Then>
  void store_step(Work work, Then then, IfAgentLeft if_left = IfAgentLeft::Run) {
    auto self = shared_from_this();
    auto slot = std::make_shared<std::optional<decltype(state_.store->with_locked(work))>>();
    auto left = std::make_shared<bool>(false);
    auto ran = std::make_shared<bool>(false);
    runner_->run(
        [self, slot, left, ran, if_left, work = std::move(work)]() mutable {
          *ran = true;
          if (if_left == IfAgentLeft::Skip && !self->socket_->peer_waiting()) {
            *left = true;
            return;
          }
          slot->emplace(self->state_.store->with_locked(work));
        },
        [self, slot, left, ran, then = std::move(then)]() mutable {
          // Work of a peer that has proven nothing may be dropped unrun when the store is that far
          // behind; the peer then only sees its connection drop.
          if (!*ran) return self->end();
          if (*left) {
            // An admitted session that the store came to too late: its agent has given up.
            if (self->number_ != 0) self->runner_->stranded();
            return self->end();
          }
          // Work that ended by an exception left the lock poisoned and no result.
          if (!*slot) return self->fail(store_lock_poisoned());
          then(std::move(**slot));
        });
  }

  // Who a refusal is recorded for, and under which budget. Anyone with a TCP connection can be a
  // peer whose key has not proven itself, and name any agent: such events share the controller's
  // budget of unauthenticated events. A stranger (no hello, or a hello naming no enrolled agent)
  // is also bounded with all strangers together and per source address, and its agent id is
  // written only when it is harmless; a peer that names an enrolled agent is bounded per agent
  // named instead, so that its address's junk cannot hide the attempt. An authenticated agent's
  // events are bounded per agent alone.
  enum class Peer { Stranger, Named, Authenticated };

  // Whether the event may be written; what is not is counted for the timer's report.
  bool admit_event(Peer peer, std::string_view action, std::string_view target) {
    const auto now = state_.clock->steady_now();
    if (peer == Peer::Authenticated) return admit_agent_event(*state_.sessions, target, action, now);
    const std::string_view named = peer == Peer::Named ? target : std::string_view();
    return state_.sessions->events.admit_unauthenticated(peer_address_, named, action, now);
  }

  // Hands the event's write to the store as upkeep, which holds neither the session nor its
  // connection; a write that fails is logged as `failure`.
  void write_unwaited(std::string action, std::string target, std::string_view failure) {
    runner_->run_upkeep([state = state_, action = std::move(action), target = std::move(target),
                         failure = std::string(failure)] {
      auto written = state.store->with_locked([&](tarnex_store::SqliteStore& store) {
        return audit_security(store, action, target, state.clock->now());
      });
      if (written) return;
      if (failure == "controller_websocket_failed") {
        tarnex_core::logging::warn_bounded("tarnex_controller", failure, {{"error", written.error().message()}});
      } else {
        tarnex_core::logging::warn_bounded(
            "tarnex_controller", failure,
            {{"action", action}, {"agent_id", target}, {"error", written.error().message()}});
      }
    });
  }

  // Writes the security event of a refused message, then ends without a close frame. A peer that
  // has not authenticated is cut at once: its event is written later, as upkeep, and a write that
  // fails there is this ended session's failure. An authenticated session's write that fails makes
  // the session fail; a session that a newer one replaced, or whose key was revoked, writes
  // nothing more.
  void record(Peer peer, std::string action, std::string target) {
    if (!admit_event(peer, action, target)) return end();
    if (peer == Peer::Stranger) target = recorded_agent_id(target);
    if (peer != Peer::Authenticated) {
      write_unwaited(std::move(action), std::move(target), "controller_websocket_failed");
      return end();
    }
    const auto then = [self = shared_from_this()](SessionResult written) {
      if (!written) return self->fail(std::move(written).error());
      self->end();
    };
    store_step(
        [action = std::move(action), target = std::move(target), clock = state_.clock,
         ended = replaced_](tarnex_store::SqliteStore& store) -> SessionResult {
          if (ended->load()) return {};
          return audit_security(store, action, target, clock->now());
        },
        then);
  }

  void on_hello(WireMessage message) {
    const auto* hello = message.payload.get_if<WirePayload::AgentHello>();
    if (hello == nullptr) return record(Peer::Stranger, "websocket_expected_agent_hello", "unknown");
    agent_id_ = hello->agent_id;
    hello_correlation_ = message.correlation_id;
    using Standing = AgentDirectory::Standing;
    auto known = state_.sessions->directory.check(agent_id_, hello->fingerprint);
    switch (known.standing) {
      case Standing::NotLoaded:
        return hello_from_store(hello->fingerprint);
      case Standing::Unknown:
        return record(Peer::Stranger, "websocket_unknown_agent", agent_id_);
      case Standing::Revoked:
        return record(Peer::Named, "websocket_unknown_agent", agent_id_);
      case Standing::FingerprintMismatch:
        return record(Peer::Named, "websocket_fingerprint_mismatch", agent_id_);
      case Standing::Known:
        public_key_ = std::move(known.public_key);
        return challenge();
    }
  }

  // The hello's check when the directory could not be loaded at start: the store answers it.
  void hello_from_store(std::string fingerprint) {
    store_step(
        [agent = agent_id_, fingerprint = std::move(fingerprint)](tarnex_store::SqliteStore& store) {
          return validate_agent_ws_hello(store, agent, fingerprint);
        },
        [self = shared_from_this()](tarnex::Result<HelloVerdict, ControllerError> verdict) {
          if (!verdict) return self->fail(std::move(verdict).error());
          if (!verdict->public_key) {
            const Peer peer = verdict->refusal == "websocket_unknown_agent" ? Peer::Stranger : Peer::Named;
            return self->record(peer, std::string(verdict->refusal), self->agent_id_);
          }
          self->public_key_ = std::move(*verdict->public_key);
          self->challenge();
        },
        IfAgentLeft::Skip);
  }

  WireMessage outgoing(std::string correlation_id, WirePayload payload, std::string message_id) const {
    WireMessage message;
    message.message_id = std::move(message_id);
    message.correlation_id = std::move(correlation_id);
    message.agent_id = agent_id_;
    message.timestamp_ms = tarnex_base::time::epoch_millis(state_.clock->now());
    message.payload = std::move(payload);
    return message;
  }

  // The hello named an enrolled agent with its fingerprint, which proves nothing: anyone can know
  // both. Only the answer to the challenge does.
  void challenge() {
    auto nonce = generate_token("challenge");
    if (!nonce) return fail(std::move(nonce).error());
    auto id = generate_token("msg");
    if (!id) return fail(std::move(id).error());
    nonce_ = std::move(*nonce);
    send(outgoing(hello_correlation_, WirePayload::AuthChallenge{nonce_}, std::move(*id)), &AgentSession::await_auth);
  }

  void await_auth() { read(ReadPhase::Handshake, &AgentSession::on_auth_response); }

  void on_auth_response(WireMessage message) {
    const auto* response = message.payload.get_if<WirePayload::AuthResponse>();
    if (response == nullptr) return record(Peer::Named, "websocket_expected_auth_response", agent_id_);
    if (!verify_agent_auth_response(public_key_, nonce_, response->nonce, response->signature)) {
      return record(Peer::Named, "websocket_invalid_signature", agent_id_);
    }
    // Only now does the session take a share of the store's time; when the store cannot serve
    // one more before its agent gives up, the agent is turned away at once and comes back later.
    auto admitted = runner_->admit();
    if (!admitted) return end();
    number_ = *admitted;
    socket_->key_proven();
    displace_older();
    auto id = generate_token("msg");
    if (!id) return fail(std::move(id).error());
    send(outgoing(message.correlation_id, WirePayload::AuthAccepted{}, std::move(*id)), &AgentSession::await_heartbeat);
  }

  // The key has proven itself: this is now the agent's newest session, and an older one still
  // open (waiting for the store or holding its claim) is dropped at once and its end recorded.
  // It does no more store work than giving back its claim.
  void displace_older() {
    auto displaced = state_.sessions->newest.authenticated(agent_id_, number_, drop_handle());
    if (!displaced) return;
    displaced();
    if (!admit_event(Peer::Authenticated, "websocket_session_replaced", agent_id_)) return;
    // The record belongs to the older session, which has ended; this one goes on whatever
    // becomes of it, so a failed write is not this session's failure.
    write_unwaited("websocket_session_replaced", agent_id_, "controller_audit_write_failed");
  }

  void await_heartbeat() { read(ReadPhase::Handshake, &AgentSession::on_heartbeat); }

  // What the heartbeat's store step decided.
  enum class Admission { Revoked, Replaced, Admitted };
  using Delivery = tarnex::Result<std::pair<Admission, std::optional<WireMessage>>, ControllerError>;

  // How a newer session of the agent ends this session's connection, from its own thread when it
  // authenticates or from the store's when it takes the claim, and how a revocation of the
  // agent's key ends it, from the store's. It holds the socket weakly: a session that has gone
  // meanwhile needs no drop.
  std::function<void()> drop_handle() const {
    return [socket = std::weak_ptr<WireSocket>(socket_), replaced = replaced_] {
      replaced->store(true);
      if (auto open = socket.lock()) open->drop_soon();
    };
  }

  void on_heartbeat(WireMessage message) {
    const auto* heartbeat = message.payload.get_if<WirePayload::Heartbeat>();
    if (heartbeat == nullptr || heartbeat->agent_id != agent_id_) {
      return record(Peer::Authenticated, "websocket_invalid_heartbeat", agent_id_);
    }
    // Owned before the step that takes the claim, so that it is given back on every path.
    claim_.emplace(runner_, state_, agent_id_, number_);
    store_step(
        [self = shared_from_this(), agent = agent_id_, number = claim_->number(),
         drop = drop_handle()](tarnex_store::SqliteStore& store) -> Delivery {
          // A session displaced while its step waited costs the store nothing more.
          if (self->replaced_->load()) return std::pair{Admission::Replaced, std::optional<WireMessage>()};
          const auto now = self->state_.clock->now();
          auto marked = store.mark_agent_online(agent, now);
          if (!marked) return tarnex::Err(ControllerError::store(std::move(marked).error()));
          // A key revoked after the hello, by this process or another, must not receive a signed
          // task, and a session of it still open ends now.
          if (!*marked) {
            end_revoked_session(store, self->state_.sessions->open, agent, now);
            if (admit_agent_event(*self->state_.sessions, agent, "websocket_unknown_agent",
                                  self->state_.clock->steady_now())) {
              TARNEX_TRY(audit_security(store, "websocket_unknown_agent", agent, now));
            }
            return std::pair{Admission::Revoked, std::optional<WireMessage>()};
          }
          // The claim is taken only once the key has proven itself (a stranger who knows an
          // agent's id and fingerprint must not end its session), in the store's order of
          // steps. The session's thread waits for this step and touches nothing meanwhile.
          auto& open = self->state_.sessions->open;
          TARNEX_TRY(take_claim(store, open, agent, OpenAgentSessions::Holder{number, drop, {}}, now));
          auto task = TARNEX_TRY(pending_task_assignment_message(store, agent, now));
          if (task) {
            open.held(agent, number)->open_job = task->payload.get_if<WirePayload::TaskAssignment>()->envelope.job_id;
          }
          return std::pair{Admission::Admitted, std::move(task)};
        },
        [self = shared_from_this()](Delivery delivery) {
          if (!delivery) return self->fail(std::move(delivery).error());
          if (delivery->first != Admission::Admitted) return self->end();
          if (!delivery->second) return self->await_data();
          const auto& assignment = *delivery->second->payload.get_if<WirePayload::TaskAssignment>();
          self->delivered_ =
              DeliveredTask{assignment.envelope.job_id, assignment.envelope.task_id, output_limit(assignment.task)};
          self->silence_ = task_silence(assignment.task);
          self->send(*delivery->second, &AgentSession::await_data);
        },
        IfAgentLeft::Skip);
  }

  // A session with a task may stay silent while the task runs; one without owes its two
  // snapshots within the snapshots phase's deadline.
  void await_data() { read(delivered_ ? ReadPhase::Data : ReadPhase::Snapshots, &AgentSession::on_data); }

  // Counts the output of the delivered task that is about to be stored; false when it would go
  // past the task's limit, which the agent never does.
  bool within_output_limit(const WireMessage& message) {
    const auto* chunk = message.payload.get_if<WirePayload::OutputChunk>();
    if (chunk == nullptr || !delivered_ || chunk->job_id != delivered_->job_id ||
        chunk->task_id != delivered_->task_id) {
      return true;
    }
    if (chunk->data.size() > delivered_->output_limit - output_stored_) return false;
    output_stored_ += chunk->data.size();
    return true;
  }

  // What a data message's store step found.
  enum class DataStep { More, Final, Replaced };

  void on_data(WireMessage message) {
    if (!within_output_limit(message)) {
      return record(Peer::Authenticated, "websocket_output_limit_exceeded", agent_id_);
    }
    ++handled_;
    // Sizes, the snapshot's form and the agent's budget are checked here, off the store's thread.
    const DataCheck checked = check_agent_data(message, agent_id_, state_.sessions->data, state_.clock->steady_now());
    store_step(
        [self = shared_from_this(), agent = agent_id_, number = claim_->number(), delivered = delivered_, checked,
         message = std::move(message)](tarnex_store::SqliteStore& store) -> tarnex::Result<DataStep, ControllerError> {
          auto& open = self->state_.sessions->open;
          OpenAgentSessions::Holder* holder = open.held(agent, number);
          if (holder == nullptr) return DataStep::Replaced;
          const auto now = self->state_.clock->now();
          const ViolationGate admit = [&](std::string_view action) {
            return admit_agent_event(*self->state_.sessions, agent, action, self->state_.clock->steady_now());
          };
          const bool final_message =
              TARNEX_TRY(handle_agent_task_data_message(store, agent, delivered, message, checked, admit, now));
          if (settles_delivered(message, agent, delivered)) holder->open_job.reset();
          if (!self->ends_with(final_message)) return DataStep::More;
          // The agent starts its next session as soon as it has its close frame, so the claim
          // goes back in this step, ahead of that session's heartbeat. The close frame confirms
          // the task's finish too: one that fails to write fails the session.
          TARNEX_TRY(give_claim_back(store, open, agent, number, now));
          return DataStep::Final;
        },
        [self = shared_from_this()](tarnex::Result<DataStep, ControllerError> step) {
          if (!step) return self->fail(std::move(step).error());
          switch (*step) {
            case DataStep::Replaced:
              return self->end();
            case DataStep::Final:
              // Its next session may start as soon as the close frame is sent: it replaces nothing.
              self->claim_->given_back();
              self->forget_newest();
              return self->close();
            case DataStep::More:
              return self->await_data();
          }
        },
        // A delivered task's output and result are kept however late: they say what ran.
        delivered_ ? IfAgentLeft::Run : IfAgentLeft::Skip);
  }

  // Whether the data message just handled ends the session: the delivered task's final
  // message, or the second snapshot of a session without a task.
  bool ends_with(bool final_message) const { return final_message || (!delivered_ && handled_ >= 2); }

  void forget_newest() noexcept {
    const SessionNumber number = std::exchange(number_, 0);
    if (number == 0) return;
    try {
      state_.sessions->newest.ended(agent_id_, number);
    } catch (...) {
    }
  }

  // Sent only once the final message is stored: the agent counts its result as confirmed by it.
  // Every other end drops the connection without one.
  void close() {
    socket_->close([self = shared_from_this()] { self->finish({}); });
  }

  void end() {
    socket_->drop();
    finish({});
  }

  void fail(ControllerError error) {
    socket_->drop();
    finish(tarnex::Err(std::move(error)));
  }

  void finish(SessionResult result) {
    if (claim_ && !claim_->give_back() && result) {
      result = tarnex::Err(ControllerError::io("the session's claim could not be given back"));
    }
    forget_newest();
    if (!result) {
      tarnex_core::logging::warn_bounded("tarnex_controller", "controller_websocket_failed",
                                         {{"error", result.error().message()}});
    }
    if (done_) std::exchange(done_, nullptr)(std::move(result));
  }

  std::shared_ptr<WireSocket> socket_;
  std::shared_ptr<StoreRunner> runner_;
  ControllerAppState state_;
  std::function<void(SessionResult)> done_;
  // Read once: the socket may no longer know it once the peer has gone.
  std::string peer_address_;

  std::string agent_id_;
  // From authentication on: the session's number, from its admission to the store.
  SessionNumber number_ = 0;
  // From the heartbeat on: this session's claim on the agent.
  std::optional<ClaimOwner> claim_;
  // Set, from any thread, when a newer session of the agent replaced this one, and on the
  // store's thread when the agent's key was revoked.
  std::shared_ptr<std::atomic<bool>> replaced_ = std::make_shared<std::atomic<bool>>(false);
  // How long the delivered task may legitimately send nothing.
  std::chrono::milliseconds silence_{0};
  std::string hello_correlation_;
  std::string public_key_;
  std::string nonce_;
  std::optional<DeliveredTask> delivered_;
  unsigned handled_ = 0;
  std::uint64_t output_stored_ = 0;
};

}  // namespace

std::chrono::milliseconds task_silence(const wire::TaskWire& task) {
  if (const auto* command = std::get_if<wire::CommandTaskWire>(&task.value)) {
    return tarnex_base::time::millis_saturating(command->timeout_ms);
  }
  if (const auto* runbook = std::get_if<wire::RunbookExecutionTaskWire>(&task.value)) {
    return tarnex_base::time::millis_saturating(runbook->timeout_ms);
  }
  // A policy the agent cannot read is answered at once.
  const auto& drift = std::get<wire::DriftCheckTaskWire>(task.value);
  auto policy = tarnex_domain::policy::parse_policy_document(drift.policy_document);
  const auto checks = static_cast<std::chrono::milliseconds::rep>(policy ? policy->checks.size() : 0);
  return tarnex_domain::policy::kDriftProbeTimeout * checks;
}

void end_revoked_session(tarnex_store::SqliteStore& store, OpenAgentSessions& open, std::string_view agent_id,
                         tarnex_base::time::TimePoint now) {
  auto held = open.evict(agent_id);
  if (held) log_unfinished(end_evicted(store, *held, agent_id, now), *held, agent_id);
}

void run_agent_session(std::shared_ptr<WireSocket> socket, std::shared_ptr<StoreRunner> runner,
                       ControllerAppState state, std::function<void(SessionResult)> done) {
  std::make_shared<AgentSession>(std::move(socket), std::move(runner), std::move(state), std::move(done))->start();
}

}  // namespace tarnex_controller
