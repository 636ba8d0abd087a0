#include "tarnex/controller/agent_session.h"

#include <chrono>
#include <exception>
#include <limits>
#include <mutex>

#include "tarnex/base/time.h"
#include "tarnex/controller/audit_writes.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/logging.h"
#include "tarnex/domain/job.h"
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

  void start() { read(ReadPhase::Handshake, &AgentSession::on_hello); }

 private:
  using Handler = void (AgentSession::*)(WireMessage);

  void read(ReadPhase phase, Handler next) {
    socket_->read_text(phase, [self = shared_from_this(), phase, next](WireRead got) {
      switch (got.kind) {
        case WireRead::Kind::Text: {
          auto decoded = wire::decode_message(got.text);
          if (!decoded) return self->fail(ControllerError::protocol(std::move(decoded).error()));
          return ((*self).*next)(std::move(*decoded));
        }
        case WireRead::Kind::Closed:
          // The agent ends a complete session by closing; before the data phase it is an error.
          if (phase != ReadPhase::Handshake) return self->close();
          return self->fail(ControllerError::json("websocket closed"));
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

  // Runs `work` on the store runner; `then` continues on the session's own thread.
  template <class Work, class Then>
  void store_step(Work work, Then then) {
    auto self = shared_from_this();
    auto slot = std::make_shared<std::optional<decltype(state_.store->with_locked(work))>>();
    runner_->run([self, slot, work = std::move(work)]() mutable { slot->emplace(self->state_.store->with_locked(work)); },
                 [self, slot, then = std::move(then)]() mutable {
                   // Work that ended by an exception left the lock poisoned and no result.
                   if (!*slot) return self->fail(store_lock_poisoned());
                   then(std::move(**slot));
                 });
  }

  // Who a refusal is recorded for. A peer that has not authenticated yet may be anyone with a
  // TCP connection: its events are bounded per source address and its agent id is written only
  // when it is harmless. An authenticated agent's events are always written.
  enum class Peer { Unauthenticated, Authenticated };

  // Writes the security event of a refused message, then ends without a close frame.
  void record(Peer peer, std::string action, std::string target) {
    if (peer == Peer::Unauthenticated) {
      const auto decision = state_.sessions->unauthenticated_events.admit(
          peer_address_, state_.clock->steady_now());
      if (decision.report_dropped) {
        tarnex_core::logging::warn("tarnex_controller", "controller_security_events_dropped",
                                   {{"dropped", *decision.report_dropped},
                                    {"limit_per_address_per_minute", UnauthenticatedEventBudget::kPerMinute}});
      }
      if (!decision.record) return end();
      target = recorded_agent_id(target);
    }
    store_step(
        [action = std::move(action), target = std::move(target),
         clock = state_.clock](tarnex_store::SqliteStore& store) {
          return audit_security(store, action, target, clock->now());
        },
        [self = shared_from_this()](tarnex::Result<void, ControllerError> written) {
          if (!written) return self->fail(std::move(written).error());
          self->end();
        });
  }

  void on_hello(WireMessage message) {
    const auto* hello = message.payload.get_if<WirePayload::AgentHello>();
    if (hello == nullptr) return record(Peer::Unauthenticated, "websocket_expected_agent_hello", "unknown");
    agent_id_ = hello->agent_id;
    hello_correlation_ = message.correlation_id;
    store_step(
        [agent = hello->agent_id, fingerprint = hello->fingerprint](tarnex_store::SqliteStore& store) {
          return validate_agent_ws_hello(store, agent, fingerprint);
        },
        [self = shared_from_this()](tarnex::Result<HelloVerdict, ControllerError> verdict) {
          if (!verdict) return self->fail(std::move(verdict).error());
          if (!verdict->public_key) {
            return self->record(Peer::Unauthenticated, std::string(verdict->refusal), self->agent_id_);
          }
          self->public_key_ = std::move(*verdict->public_key);
          self->challenge();
        });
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
    if (response == nullptr) return record(Peer::Unauthenticated, "websocket_expected_auth_response", agent_id_);
    if (!verify_agent_auth_response(public_key_, nonce_, response->nonce, response->signature)) {
      return record(Peer::Unauthenticated, "websocket_invalid_signature", agent_id_);
    }
    auto id = generate_token("msg");
    if (!id) return fail(std::move(id).error());
    send(outgoing(message.correlation_id, WirePayload::AuthAccepted{}, std::move(*id)), &AgentSession::await_heartbeat);
  }

  void await_heartbeat() { read(ReadPhase::Handshake, &AgentSession::on_heartbeat); }

  // What the heartbeat's store step decided.
  enum class Admission { AlreadyOpen, Revoked, Admitted };
  using Delivery = tarnex::Result<std::pair<Admission, std::optional<WireMessage>>, ControllerError>;

  void on_heartbeat(WireMessage message) {
    const auto* heartbeat = message.payload.get_if<WirePayload::Heartbeat>();
    if (heartbeat == nullptr || heartbeat->agent_id != agent_id_) {
      return record(Peer::Authenticated, "websocket_invalid_heartbeat", agent_id_);
    }
    store_step(
        [self = shared_from_this(), agent = agent_id_](tarnex_store::SqliteStore& store) -> Delivery {
          // The agent's one open session is claimed only once its key has proven itself: a
          // stranger who knows an agent's id and fingerprint must not be able to lock it out.
          // The claim is taken, like its release at the last message of a session, in the
          // store's order of steps, so an agent that starts its next session as soon as it has
          // sent its last message finds its claim given back. The session's thread waits for
          // this step and touches nothing meanwhile.
          if (!self->state_.sessions->open.claim(agent)) {
            TARNEX_TRY(audit_security(store, "websocket_session_already_open", agent, self->state_.clock->now()));
            return std::pair{Admission::AlreadyOpen, std::optional<WireMessage>()};
          }
          self->claimed_ = true;
          auto marked = store.mark_agent_online(agent, self->state_.clock->now());
          if (!marked) return tarnex::Err(ControllerError::store(std::move(marked).error()));
          // A key revoked after the hello must not receive a signed task.
          if (!*marked) {
            TARNEX_TRY(audit_security(store, "websocket_unknown_agent", agent, self->state_.clock->now()));
            return std::pair{Admission::Revoked, std::optional<WireMessage>()};
          }
          auto task = TARNEX_TRY(pending_task_assignment_message(store, agent, self->state_.clock->now()));
          return std::pair{Admission::Admitted, std::move(task)};
        },
        [self = shared_from_this()](Delivery delivery) {
          if (!delivery) return self->fail(std::move(delivery).error());
          // The older session keeps the agent; this one ends without a task.
          if (delivery->first != Admission::Admitted) return self->end();
          if (!delivery->second) return self->await_data();
          const auto& assignment = *delivery->second->payload.get_if<WirePayload::TaskAssignment>();
          self->delivered_ =
              DeliveredTask{assignment.envelope.job_id, assignment.envelope.task_id, output_limit(assignment.task)};
          self->send(*delivery->second, &AgentSession::await_data);
        });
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

  void on_data(WireMessage message) {
    if (!within_output_limit(message)) {
      return record(Peer::Authenticated, "websocket_output_limit_exceeded", agent_id_);
    }
    ++handled_;
    // Sizes, the snapshot's form and the agent's budget are checked here, off the store's thread.
    const DataCheck checked = check_agent_data(message, agent_id_, state_.sessions->data, state_.clock->steady_now());
    store_step(
        [self = shared_from_this(), agent = agent_id_, delivered = delivered_, checked,
         message = std::move(message)](tarnex_store::SqliteStore& store) {
          auto final_message =
              handle_agent_task_data_message(store, agent, delivered, message, checked, self->state_.clock->now());
          // The agent starts its next session as soon as it has sent the last message of this
          // one, so the claim goes back in the store's order of steps, ahead of that hello.
          // The session's thread is waiting for this step and touches nothing meanwhile.
          if (final_message && self->ends_with(*final_message)) self->release_claim();
          return final_message;
        },
        [self = shared_from_this()](tarnex::Result<bool, ControllerError> final_message) {
          if (!final_message) return self->fail(std::move(final_message).error());
          if (self->ends_with(*final_message)) return self->close();
          self->await_data();
        });
  }

  // Whether the data message just handled ends the session: the delivered task's final
  // message, or the second snapshot of a session without a task.
  bool ends_with(bool final_message) const { return final_message || (!delivered_ && handled_ >= 2); }

  void close() {
    // The agent may start its next session as soon as it sees the close frame.
    release_claim();
    socket_->close([self = shared_from_this()] { self->finish({}); });
  }

  void release_claim() {
    if (std::exchange(claimed_, false)) state_.sessions->open.release(agent_id_);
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
    release_claim();
    if (!result) {
      tarnex_core::logging::warn("tarnex_controller", "controller_websocket_failed",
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
  // Whether this session holds the agent's one open session.
  bool claimed_ = false;
  std::string hello_correlation_;
  std::string public_key_;
  std::string nonce_;
  std::optional<DeliveredTask> delivered_;
  unsigned handled_ = 0;
  std::uint64_t output_stored_ = 0;
};

}  // namespace

void run_agent_session(std::shared_ptr<WireSocket> socket, std::shared_ptr<StoreRunner> runner,
                       ControllerAppState state, std::function<void(SessionResult)> done) {
  std::make_shared<AgentSession>(std::move(socket), std::move(runner), std::move(state), std::move(done))->start();
}

}  // namespace tarnex_controller
