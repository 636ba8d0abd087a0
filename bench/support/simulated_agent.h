#pragma once

// A simulated agent for the load and fault tools: it enrolls through the controller's API and
// runs sessions over a raw socket exactly as the real agent orders them (identity fetch and pin
// check, hello, signed challenge, heartbeat, facts, metrics, then one read that may bring a
// task), but it runs nothing: a task is checked like the real agent checks it and answered with
// made-up output chunks and a result. Every read is bounded by the connection's time-out.
//
// Users link corvath_bench_support.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnex/base/time.h"
#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/domain/job.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/writer.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/runner/envelope.h"
#include "tarnex/testing/net_client.h"

namespace corvath_bench {

namespace wire = tarnex_protocol;

struct SimulatedAgent {
  std::string id;
  tarnex_core::identity::AgentKeyPair keys;
  // The controller fingerprint given at enrollment; empty skips the identity fetch and pin
  // check (and with it the task signature check), for controllers run without real keys.
  std::string pinned_controller;
};

// One JSON string literal of `text`, quotes included.
inline std::string json_quote(std::string_view text) {
  std::string out;
  tarnex_json::append_string(out, text);
  return out;
}

// Where the controller serves on 127.0.0.1: its port, and the client TLS context to speak to it
// with when it serves TLS (owned by whoever started the controller; it checks no certificate:
// the agent's own check is its pinned controller key). A port alone is a plain controller, so
// that the many benches of plain controllers pass their port as they always did.
struct Endpoint {
  Endpoint(std::uint16_t port_number, SSL_CTX* client_tls = nullptr) : port(port_number), tls(client_tls) {}
  std::uint16_t port;
  SSL_CTX* tls;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1; nothing when the connection fails or
// no whole answer comes back before the time-out.
inline std::optional<tarnex_testing::HttpAnswer> http_request(Endpoint to, const std::string& method,
                                                              const std::string& path, const std::string& bearer = "",
                                                              const std::string& body = "", long timeout_seconds = 10) {
  tarnex_testing::Connection c(to.port, to.tls, timeout_seconds);
  if (!c.connected()) return std::nullopt;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!c.send(request)) return std::nullopt;
  return c.read_response();
}

// The text member `key` of a JSON object text, or nothing.
inline std::optional<std::string> json_text_member(const std::string& body, std::string_view key) {
  auto document = tarnex_json::parse(body);
  if (!document) return std::nullopt;
  const tarnex_json::Value* value = document->find(key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

// A token for `max_uses` enrollments made through the API with the admin token.
inline std::optional<std::string> create_enrollment_token(Endpoint to, const std::string& admin_token,
                                                          std::uint32_t max_uses, const std::string& labels) {
  const std::string body = "{\"default_labels\":" + json_quote(labels) + ",\"max_uses\":" + std::to_string(max_uses) +
                           ",\"expires_in_seconds\":3600}";
  auto answer = http_request(to, "POST", "/api/enrollment-tokens", admin_token, body);
  if (!answer || answer->status != 201) return std::nullopt;
  return json_text_member(answer->body, "token");
}

// Enrolls a new agent with a fresh key pair, as `agent init` does; nothing when the controller
// does not answer 201.
inline std::optional<SimulatedAgent> enroll_agent(Endpoint to, const std::string& enrollment_token,
                                                  const std::string& agent_id, const std::string& name) {
  auto keys = tarnex_core::identity::generate_agent_key_pair();
  if (!keys) return std::nullopt;
  const std::string body = "{\"token\":" + json_quote(enrollment_token) + ",\"agent_id\":" + json_quote(agent_id) +
                           ",\"name\":" + json_quote(name) + ",\"public_key\":" + json_quote(keys->public_key_hex) +
                           ",\"fingerprint\":" + json_quote(keys->fingerprint) + ",\"labels\":[]}";
  auto answer = http_request(to, "POST", "/api/agents/enroll", "", body);
  if (!answer || answer->status != 201) return std::nullopt;
  auto pinned = json_text_member(answer->body, "controller_fingerprint");
  if (!pinned) return std::nullopt;
  return SimulatedAgent{agent_id, std::move(*keys), std::move(*pinned)};
}

// Where a session stopped. `Completed` is the only success.
enum class SessionStage {
  Connect,    // no TCP connection
  Identity,   // identity document missing, unreadable or not the pinned controller
  Refused,    // the upgrade answered 503 with Retry-After: the controller's admission under load
  Upgrade,    // no WebSocket upgrade for any other reason
  Challenge,  // no auth_challenge after the hello: a refusal when the controller is up
  Accepted,   // no auth_accepted after the answer: the read timed out or brought something else
  // The controller dropped the connection (an end of stream or a reset, no close frame) right
  // after the signed answer, with no auth_accepted: a controller whose store can serve no more
  // sessions turns a proven agent away there, and the agent comes back after its back-off.
  RefusedAfterProof,
  Data,       // snapshots not sent or the final read failed
  Task,       // the task's answer could not be sent, or the close after the result never came
  Completed,
};

inline const char* stage_name(SessionStage stage) {
  switch (stage) {
    case SessionStage::Connect: return "connect";
    case SessionStage::Identity: return "identity";
    case SessionStage::Refused: return "upgrade refused with 503";
    case SessionStage::Upgrade: return "upgrade";
    case SessionStage::Challenge: return "challenge";
    case SessionStage::Accepted: return "accepted";
    case SessionStage::RefusedAfterProof: return "refused right after the proof";
    case SessionStage::Data: return "data";
    case SessionStage::Task: return "task";
    case SessionStage::Completed: return "completed";
  }
  return "?";
}

struct SentChunk {
  std::uint64_t sequence = 0;
  std::string data;
};

// A task that reached the agent in a session and what the agent did with it.
struct TaskSeen {
  std::string job_id;
  std::string task_id;
  // Empty when the envelope passed; otherwise the check's text, sent as a security event.
  std::string refused;
  std::vector<SentChunk> chunks;  // all on stdout
  bool result_sent = false;
  // The controller closed the session after the result: it has stored the chunks and the result.
  bool result_acknowledged = false;
};

struct SessionOutcome {
  SessionStage stage = SessionStage::Connect;
  // A session that stopped at Data because its last read waited out its time-out, rather than
  // because the controller ended the connection.
  bool timed_out = false;
  // For a session that stopped at the identity fetch or in its handshake or data stage without a
  // read that timed out: what became of it ("answered 503", "the controller ended the
  // connection"), or empty when nothing more is known.
  std::string why;
  std::optional<TaskSeen> task;
};

struct SessionOptions {
  // How long one read of the session may wait (the real agent gives up a WebSocket read after
  // 60 s), and how long the identity fetch may take (its HTTP requests: 30 s).
  long timeout_seconds = 30;
  long identity_timeout_seconds = 10;
  int chunks_per_task = 2;
  std::int32_t exit_code = 0;
  // Read the controller's close after the second snapshot or the result, as proof that it stored
  // them. The real agent drops the connection without waiting.
  bool wait_for_close = true;
};

// One message as the agent sends it: a fresh message id, the session's correlation id, the
// agent id and the time now.
inline std::string encode_agent_message(wire::WirePayload payload, const std::string& agent_id,
                                        const std::string& correlation) {
  wire::WireMessage m;
  auto id = tarnex_core::id::generate_prefixed_ulid("msg");
  m.message_id = id ? *id : "msg-sim";
  m.correlation_id = correlation;
  m.agent_id = agent_id;
  m.timestamp_ms = tarnex_base::time::epoch_millis(std::chrono::system_clock::now());
  m.payload = std::move(payload);
  auto text = wire::encode_message(m);
  return text ? *text : std::string();
}

// A message of a flood, with fixed ids and time: building it costs nothing beside the flood.
inline std::string encode_flood_message(wire::WirePayload payload) {
  wire::WireMessage message;
  message.message_id = "msg-flood";
  message.correlation_id = "corr-flood";
  message.timestamp_ms = 1;
  message.payload = std::move(payload);
  return wire::encode_message(message).value();
}

namespace detail {

inline std::optional<wire::WireMessage> read_message(tarnex_testing::Connection& c) {
  auto frame = c.read_frame();
  if (!frame || frame->opcode == 0x8) return std::nullopt;
  auto message = wire::decode_message(frame->payload);
  if (!message) return std::nullopt;
  return std::move(*message);
}

// The controller's verification key when it is the pinned controller: the signing key when the
// document has one, else the public key, as the agent chooses it. Nothing when it is not, and
// `why` then tells what came instead.
inline std::optional<std::string> pinned_verification_key(Endpoint to, const std::string& pinned,
                                                          long timeout_seconds, std::string& why) {
  auto answer = http_request(to, "GET", "/api/controller/identity", "", "", timeout_seconds);
  if (!answer || answer->status != 200) {
    why = answer ? "answered " + std::to_string(answer->status) : "no whole answer";
    return std::nullopt;
  }
  auto signing = json_text_member(answer->body, "controller_signing_public_key");
  auto key = signing && !signing->empty() ? signing : json_text_member(answer->body, "controller_public_key");
  if (key) {
    auto fingerprint = tarnex_core::identity::fingerprint_public_key(*key);
    if (fingerprint && *fingerprint == pinned) return key;
  }
  why = "not the pinned controller's document";
  return std::nullopt;
}

// The agent's envelope check; empty when the task may run, else the refusal's text.
inline std::string check_envelope(const wire::SignedTaskEnvelopeWire& w, const wire::TaskWire& task,
                                  const SimulatedAgent& agent, const std::string& key,
                                  tarnex_runner::NonceReplayGuard& guard) {
  auto target = tarnex_domain::agent::AgentId::new_(w.target_agent_id);
  auto me = tarnex_domain::agent::AgentId::new_(agent.id);
  if (!target || !me) return "blank agent id";
  const tarnex_domain::job::TaskEnvelope envelope{w.job_id,
                                                  w.task_id,
                                                  std::move(*target),
                                                  w.nonce,
                                                  w.payload_hash,
                                                  w.signature,
                                                  tarnex_base::time::from_epoch_millis(w.issued_at_ms),
                                                  tarnex_base::time::from_epoch_millis(w.expires_at_ms)};
  auto checked =
      tarnex_runner::verify_signed_envelope_once(envelope, task, *me, std::chrono::system_clock::now(), key, guard);
  return checked ? std::string() : checked.error().message();
}

// Answers a delivered task: chunks and a result when it passed the check, a security event
// when it did not. The stage reached is Completed when every message went out (and, when asked
// for, the controller's close came back).
inline SessionStage answer_task(tarnex_testing::Connection& c, const SimulatedAgent& agent,
                                const std::string& correlation, const SessionOptions& options, TaskSeen& seen) {
  if (!seen.refused.empty()) {
    const bool sent = c.send_text(encode_agent_message(
        wire::WirePayload::SecurityEvent{agent.id, "task_verification_failed", seen.refused}, agent.id, correlation));
    return sent ? SessionStage::Completed : SessionStage::Task;
  }
  for (int i = 0; i < options.chunks_per_task; ++i) {
    SentChunk chunk{static_cast<std::uint64_t>(i), seen.job_id + " " + agent.id + " line " + std::to_string(i) + "\n"};
    if (!c.send_text(
            encode_agent_message(wire::WirePayload::OutputChunk{seen.job_id, seen.task_id, wire::OutputStream::Stdout,
                                                                chunk.sequence, chunk.data},
                                 agent.id, correlation))) {
      return SessionStage::Task;
    }
    seen.chunks.push_back(std::move(chunk));
  }
  if (!c.send_text(encode_agent_message(wire::WirePayload::TaskResult{seen.job_id, seen.task_id, options.exit_code},
                                        agent.id, correlation))) {
    return SessionStage::Task;
  }
  seen.result_sent = true;
  if (!options.wait_for_close) return SessionStage::Completed;
  auto close = c.read_frame();
  seen.result_acknowledged = close && close->opcode == 0x8;
  return seen.result_acknowledged ? SessionStage::Completed : SessionStage::Task;
}

}  // namespace detail

// The upgrade's answer, read as far as its status: Data once upgraded, Refused for a 503 (a
// controller that admits no more sessions), Upgrade otherwise. The connection's own upgrade
// helper answers only yes or no, and a refusal must be told from a failure.
inline SessionStage upgrade(tarnex_testing::Connection& c) {
  const auto answer = c.websocket_upgrade_answer();
  if (answer && answer->status == 101) return SessionStage::Data;
  // A loaded controller turns a new session away before accepting it and asks the agent to come
  // back later: an answer by design, unlike a dropped or otherwise refused upgrade.
  const bool refused = answer && answer->status == 503 &&
                       tarnex_testing::Connection::header("retry-after", answer->head).has_value();
  return refused ? SessionStage::Refused : SessionStage::Upgrade;
}

// The first half of the session's handshake on a connected socket: the upgrade and the hello, up
// to the controller's challenge, whose nonce goes to `nonce`. The stage reached: Accepted when
// the challenge came.
inline SessionStage hello_and_challenge(tarnex_testing::Connection& c, const SimulatedAgent& agent,
                                        const std::string& correlation, std::string& nonce) {
  if (const SessionStage upgraded = upgrade(c); upgraded != SessionStage::Data) return upgraded;
  if (!c.send_text(encode_agent_message(wire::WirePayload::AgentHello{agent.id, agent.keys.fingerprint}, agent.id,
                                        correlation))) {
    return SessionStage::Challenge;
  }
  auto challenge = detail::read_message(c);
  const auto* asked = challenge ? challenge->payload.get_if<wire::WirePayload::AuthChallenge>() : nullptr;
  if (asked == nullptr) return SessionStage::Challenge;
  nonce = asked->nonce;
  return SessionStage::Accepted;
}

// The second half: the signed challenge, up to the controller's auth_accepted. Data when the
// session was accepted; RefusedAfterProof when the controller dropped the connection (an end of
// stream or a reset) instead of accepting it. The controller turns an agent away by dropping its
// connection, never with a close frame, so a close frame is something else (Accepted).
inline SessionStage prove_key(tarnex_testing::Connection& c, const SimulatedAgent& agent,
                              const std::string& correlation, const std::string& nonce) {
  auto signature = tarnex_core::identity::sign_challenge(agent.keys.private_key_hex, nonce);
  if (!signature || !c.send_text(encode_agent_message(wire::WirePayload::AuthResponse{nonce, *signature}, agent.id,
                                                      correlation))) {
    return SessionStage::Accepted;
  }
  auto frame = c.read_frame();
  if (!frame) return c.ended_by_peer() ? SessionStage::RefusedAfterProof : SessionStage::Accepted;
  if (frame->opcode == 0x8) return SessionStage::Accepted;
  auto accepted = wire::decode_message(frame->payload);
  if (!accepted || accepted->payload.get_if<wire::WirePayload::AuthAccepted>() == nullptr) {
    return SessionStage::Accepted;
  }
  return SessionStage::Data;
}

// The whole handshake: upgrade, hello, signed challenge, up to the controller's auth_accepted.
// The stage reached: Data when the session was accepted.
inline SessionStage authenticate(tarnex_testing::Connection& c, const SimulatedAgent& agent,
                                 const std::string& correlation) {
  std::string nonce;
  const SessionStage asked = hello_and_challenge(c, agent, correlation, nonce);
  return asked == SessionStage::Accepted ? prove_key(c, agent, correlation, nonce) : asked;
}

// One whole session of `agent` against the controller at `to`. `guard` is the
// agent process's set of accepted task nonces, kept across its sessions.
inline SessionOutcome run_agent_session(Endpoint to, const SimulatedAgent& agent,
                                        tarnex_runner::NonceReplayGuard& guard, const SessionOptions& options = {}) {
  SessionOutcome outcome;
  std::string key;
  if (!agent.pinned_controller.empty()) {
    auto found =
        detail::pinned_verification_key(to, agent.pinned_controller, options.identity_timeout_seconds, outcome.why);
    if (!found) {
      // A controller that is down fails here first; tell that apart from a wrong document.
      tarnex_testing::Connection probe(to.port, to.tls, options.timeout_seconds);
      outcome.stage = probe.connected() ? SessionStage::Identity : SessionStage::Connect;
      return outcome;
    }
    key = std::move(*found);
  }
  tarnex_testing::Connection c(to.port, to.tls, options.timeout_seconds);
  if (!c.connected()) return outcome;
  auto correlation_id = tarnex_core::id::generate_prefixed_ulid("corr");
  const std::string correlation = correlation_id ? *correlation_id : "corr-sim";
  outcome.stage = authenticate(c, agent, correlation);
  if (outcome.stage != SessionStage::Data) {
    const bool dropped = outcome.stage != SessionStage::Refused && outcome.stage != SessionStage::RefusedAfterProof &&
                         c.ended_by_peer();
    if (dropped) outcome.why = "the controller ended the connection";
    return outcome;
  }
  if (!c.send_text(encode_agent_message(wire::WirePayload::Heartbeat{agent.id, "online"}, agent.id, correlation)) ||
      !c.send_text(encode_agent_message(
          wire::WirePayload::FactsSnapshot{agent.id, R"({"hostname":")" + agent.id + "\"}"}, agent.id, correlation)) ||
      !c.send_text(encode_agent_message(wire::WirePayload::MetricsSnapshot{agent.id, R"({"load":0.1})"}, agent.id,
                                        correlation))) {
    return outcome;
  }
  auto frame = c.read_frame();
  if (!frame) {
    outcome.timed_out = !c.ended_by_peer();
    if (!outcome.timed_out) outcome.why = "the controller ended the connection";
    return outcome;
  }
  if (frame->opcode == 0x8) {
    outcome.stage = SessionStage::Completed;
    return outcome;
  }
  auto message = wire::decode_message(frame->payload);
  if (!message) return outcome;
  const auto* assignment = message->payload.get_if<wire::WirePayload::TaskAssignment>();
  if (assignment == nullptr) {
    outcome.stage = SessionStage::Completed;
    return outcome;
  }
  TaskSeen seen{assignment->envelope.job_id, assignment->envelope.task_id, {}, {}, false, false};
  if (!key.empty()) seen.refused = detail::check_envelope(assignment->envelope, assignment->task, agent, key, guard);
  outcome.stage = detail::answer_task(c, agent, correlation, options, seen);
  outcome.task = std::move(seen);
  return outcome;
}

}  // namespace corvath_bench
