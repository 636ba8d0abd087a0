#include "session/agent_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <stdexcept>

#include "session_fixture.h"
#include "store_parts/target_sweep.h"
#include "tarnex/core/logging.h"

namespace tarnex_controller::testing {
namespace {

using tarnex_core::logging::LogProfile;
using tarnex_core::logging::ScopedLogCapture;

class ScriptedSocket;
// One scripted read: what the agent sends next, possibly depending on what it was sent.
using Step = std::function<WireRead(ScriptedSocket&)>;

// Plays a script of reads and keeps everything the session sends. Completions run at once, so a
// whole session runs inside run_agent_session; with `park` set, a read past the end of the script
// waits until the test resumes it, as a session waits for a silent agent.
class ScriptedSocket : public WireSocket {
 public:
  enum class Ending { Open, Closed, Dropped };

  void read_text(ReadPhase phase, std::chrono::milliseconds task_silence, std::function<void(WireRead)> done) override {
    phases.push_back(phase);
    silences.push_back(task_silence);
    if (script.empty() && park) {
      parked = std::move(done);
      return;
    }
    if (script.empty()) return done(WireRead{WireRead::Kind::Closed, {}});
    Step step = std::move(script.front());
    script.pop_front();
    done(step(*this));
  }
  void send_text(std::string text, std::function<void(std::optional<std::string>)> done) override {
    sent.push_back(wire::decode_message(text).value());
    if (fail_sends_from && sent.size() >= *fail_sends_from) return done("broken pipe");
    done(std::nullopt);
  }
  void close(std::function<void()> done) override {
    ending = Ending::Closed;
    done();
  }
  void drop() override { ending = Ending::Dropped; }
  void drop_soon() override {
    dropped_soon = true;
    ending = Ending::Dropped;
  }
  std::string peer_address() const override { return address; }
  bool peer_waiting() const override { return !gone; }
  void key_proven() override { place.push_back("proven"); }

  // Completes the parked read.
  void resume(WireRead read) { std::exchange(parked, nullptr)(std::move(read)); }

  std::string last_nonce() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (const auto* c = it->payload.get_if<wire::WirePayload::AuthChallenge>()) return c->nonce;
    }
    return "no-challenge";
  }
  std::vector<std::string> sent_tags() const {
    std::vector<std::string> tags;
    for (const auto& m : sent) tags.emplace_back(m.payload.tag());
    return tags;
  }

  std::deque<Step> script;
  std::vector<wire::WireMessage> sent;
  std::vector<ReadPhase> phases;
  std::vector<std::chrono::milliseconds> silences;
  bool park = false;
  std::function<void(WireRead)> parked;
  bool dropped_soon = false;
  // The agent has closed its connection, or waited past its read limit.
  bool gone = false;
  std::optional<std::size_t> fail_sends_from;
  Ending ending = Ending::Open;
  std::string address = "127.0.0.1";
  // What the connection's place was told, in turn.
  std::vector<std::string> place;
};

class InlineRunner : public StoreRunner {
 public:
  void run(std::function<void()> work, std::function<void()> then) override {
    work();
    then();
  }
};

// The store cannot serve one more session: every proven key is turned away.
class FullRunner : public InlineRunner {
 public:
  std::optional<SessionNumber> admit() override {
    ++refused;
    return std::nullopt;
  }
  unsigned refused = 0;
};

// Runs everything at once and counts the session's own steps apart from its upkeep.
class CountingRunner : public InlineRunner {
 public:
  void run(std::function<void()> work, std::function<void()> then) override {
    ++steps;
    InlineRunner::run(std::move(work), std::move(then));
  }
  void run_upkeep(std::function<void()> work) override {
    ++upkeep;
    work();
  }
  unsigned steps = 0;
  unsigned upkeep = 0;
};

// Keeps the store work until the test runs it, as steps wait behind other sessions' steps.
class DeferredRunner : public StoreRunner {
 public:
  void run(std::function<void()> work, std::function<void()> then) override {
    waiting.emplace_back(std::move(work), std::move(then));
  }
  void run_one() {
    auto [work, then] = std::move(waiting.front());
    waiting.pop_front();
    work();
    then();
  }
  void run_all() {
    while (!waiting.empty()) run_one();
  }
  std::deque<std::pair<std::function<void()>, std::function<void()>>> waiting;
};

Step text(wire::WireMessage m) {
  return [m = std::move(m)](ScriptedSocket&) { return WireRead{WireRead::Kind::Text, encode(m)}; };
}
Step raw_text(std::string t) {
  return [t = std::move(t)](ScriptedSocket&) { return WireRead{WireRead::Kind::Text, t}; };
}
Step closed() {
  return [](ScriptedSocket&) { return WireRead{WireRead::Kind::Closed, {}}; };
}
Step transport_error(std::string t) {
  return [t = std::move(t)](ScriptedSocket&) { return WireRead{WireRead::Kind::Error, t}; };
}
// Signs whatever challenge the session sent last.
Step signed_response(const TestAgent& a) {
  return [a](ScriptedSocket& s) { return WireRead{WireRead::Kind::Text, encode(auth_response(a, s.last_nonce()))}; };
}

struct Outcome {
  std::string error;  // empty for a session that ended without one
  ScriptedSocket::Ending ending;
  std::vector<std::string> logs;
};

class SessionTest : public ::testing::Test, public StoreFixture {
 protected:
  SessionTest() : web_(add_agent("agent-web")) {}

  Outcome run(std::deque<Step> script, std::string address = "127.0.0.1",
             std::shared_ptr<StoreRunner> runner = std::make_shared<InlineRunner>()) {
    ScopedLogCapture capture(LogProfile::Development);
    socket_ = std::make_shared<ScriptedSocket>();
    socket_->script = std::move(script);
    socket_->address = std::move(address);
    std::optional<SessionResult> got;
    run_agent_session(socket_, std::move(runner), state(), [&](SessionResult r) { got = std::move(r); });
    EXPECT_TRUE(got.has_value()) << "the session did not finish";
    Outcome outcome{got && !*got ? got->error().message() : "", socket_->ending, capture.lines()};
    return outcome;
  }

  std::deque<Step> handshake(const TestAgent& a) { return {text(hello(a)), signed_response(a), text(heartbeat(a.id))}; }
  std::deque<Step> handshake_then(std::initializer_list<Step> data) {
    auto script = handshake(web_);
    script.insert(script.end(), data);
    return script;
  }

  std::vector<std::string> security_actions() {
    std::vector<std::string> out;
    for (const auto& row : raw().rows("SELECT action, target FROM audit_events WHERE category = 'security' ORDER BY id")) {
      out.push_back(row);
    }
    return out;
  }

  TestAgent web_;
  std::shared_ptr<ScriptedSocket> socket_;
};

TEST_F(SessionTest, HandshakeRefusalsAreRecordedAndDropTheConnectionQuietly) {
  TestAgent stranger{"agent-stranger", tarnex_core::identity::generate_agent_key_pair().value()};
  TestAgent disabled = add_agent("agent-off", agent::AgentStatus::Disabled);
  TestAgent shouting = web_;
  for (auto& c : shouting.keys.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TestAgent impostor{web_.id, tarnex_core::identity::generate_agent_key_pair().value()};
  impostor.keys.fingerprint = web_.keys.fingerprint;
  auto bad_hex = [&](ScriptedSocket&) {
    return WireRead{WireRead::Kind::Text,
                    encode(message(wire::WirePayload::AuthResponse{socket_->last_nonce(), "zz-not-hex"}))};
  };
  // Naming an agent with its fingerprint proves nothing: the connection holds its place only once
  // the key has proven itself.
  const std::vector<std::string> none;
  const std::vector<std::string> named = none;
  const std::vector<std::string> proven{"proven"};
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::string recorded;
    const std::vector<std::string>& place;
  };
  const Case cases[] = {
      {"heartbeat first", {text(heartbeat(web_.id))}, "websocket_expected_agent_hello|unknown", none},
      {"unknown agent", {text(hello(stranger))}, "websocket_unknown_agent|agent-stranger", none},
      {"disabled agent", {text(hello(disabled))}, "websocket_unknown_agent|agent-off", none},
      {"fingerprint in capitals", {text(hello(shouting))}, "websocket_fingerprint_mismatch|agent-web", none},
      {"no auth response", {text(hello(web_)), text(heartbeat(web_.id))}, "websocket_expected_auth_response|agent-web",
       named},
      {"another key's signature", {text(hello(web_)), signed_response(impostor)}, "websocket_invalid_signature|agent-web",
       named},
      {"right key, other nonce", {text(hello(web_)), text(auth_response(web_, "challenge-other"))},
       "websocket_invalid_signature|agent-web", named},
      {"signature not hex", {text(hello(web_)), bad_hex}, "websocket_invalid_signature|agent-web", named},
      {"heartbeat of another agent", {text(hello(web_)), signed_response(web_), text(heartbeat("agent-off"))},
       "websocket_invalid_heartbeat|agent-web", proven},
      {"hello again instead of a heartbeat", {text(hello(web_)), signed_response(web_), text(hello(web_))},
       "websocket_invalid_heartbeat|agent-web", proven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM audit_events");
    const Outcome outcome = run(c.script);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    EXPECT_TRUE(outcome.logs.empty());
    EXPECT_EQ(security_actions(), std::vector<std::string>{c.recorded});
    EXPECT_EQ(agent_status("agent-web"), "pending");
    EXPECT_EQ(socket_->place, c.place);
  }
}

// A session asks for its share of the store only once its key has proven itself: refusals
// before that never ask, and a proven key that the store cannot serve in time is turned away at
// once, quietly, before it is accepted or marks the agent online.
TEST_F(SessionTest, OnlyAProvenKeyAsksTheStoreForItsShare) {
  struct Case {
    const char* name;
    std::deque<Step> script;
    unsigned asked;
  };
  const Case cases[] = {
      {"no hello", {text(heartbeat(web_.id))}, 0},
      {"a hello left unanswered", {text(hello(web_)), closed()}, 0},
      {"a wrong signature", {text(hello(web_)), text(auth_response(web_, "challenge-other"))}, 0},
      {"a proven key", handshake(web_), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FullRunner>();
    const Outcome outcome = run(c.script, "127.0.0.1", runner);
    EXPECT_EQ(runner->refused, c.asked);
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    EXPECT_EQ(agent_status("agent-web"), "pending");
    EXPECT_TRUE(socket_->place.empty()) << "a key turned away holds no place";
    for (const auto& tag : socket_->sent_tags()) EXPECT_NE(tag, "auth_accepted");
  }
}

TEST_F(SessionTest, ReadAndDecodeFailuresEndWithTheWarnEvent) {
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::string error;
  };
  // A payload before its type is held until the type is known: one of many small values, and one
  // nested deeper than the reader allows.
  const std::string head =
      R"({"protocol_version":1,"message_id":"m","correlation_id":"c","agent_id":"agent-web","timestamp_ms":1,)"
      R"("payload":{"payload":)";
  std::string rows = "[";
  for (int i = 0; i < 20000; ++i) rows += i == 0 ? "[0,0,0]" : ",[0,0,0]";
  rows += "]";
  const std::string wide = head + rows + R"(,"type":"facts_snapshot"}})";
  const std::string deep = head + std::string(200, '[') + std::string(200, ']') + R"(,"type":"facts_snapshot"}})";
  const Case cases[] = {
      {"many small values before the payload's type", handshake_then({raw_text(wide)}),
       "protocol json error: invalid type: sequence, expected struct variant WirePayload::FactsSnapshot at line 1 "
       "column " + std::to_string(wide.size() - 1)},
      {"nesting too deep before the payload's type", handshake_then({raw_text(deep)}),
       "protocol json error: recursion limit exceeded at line 1 column " + std::to_string(head.size() + 126)},
      {"closed before the hello", {closed()}, "json error: websocket closed"},
      {"closed right after auth_accepted", {text(hello(web_)), signed_response(web_), closed()},
       "json error: websocket closed"},
      {"transport error", {text(hello(web_)), transport_error("connection reset")}, "json error: connection reset"},
      {"read timed out", {transport_error("websocket read timed out")}, "json error: websocket read timed out"},
      {"another protocol version",
       {raw_text(R"({"protocol_version":2,"message_id":"m","correlation_id":"c","timestamp_ms":1,"payload":{"type":"heartbeat","payload":{"agent_id":"a","status":"s"}}})")},
       "protocol version mismatch: expected 1, actual 2"},
      {"not JSON in the data loop", handshake_then({text(facts(web_.id)), raw_text("{oops")}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.script);
    ASSERT_FALSE(outcome.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.error, c.error);
    }
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    ASSERT_EQ(outcome.logs.size(), 1u);
    EXPECT_NE(outcome.logs[0].find("WARN tarnex_controller: controller_websocket_failed error=" + outcome.error),
              std::string::npos)
        << outcome.logs[0];
    EXPECT_TRUE(security_actions().empty());
  }
  // What came before the broken frame stays stored.
  EXPECT_EQ(raw().scalar("SELECT body FROM facts_snapshots"), R"({"hostname":"web-1"})");
}

TEST_F(SessionTest, WithoutATaskTheSessionClosesAfterTwoDataMessages) {
  const Outcome outcome = run(handshake_then({text(facts(web_.id)), text(metrics(web_.id)), text(facts(web_.id))}));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Closed);
  EXPECT_TRUE(outcome.logs.empty());
  EXPECT_EQ(socket_->script.size(), 1u) << "the third message was read";
  EXPECT_EQ(socket_->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
  EXPECT_EQ(socket_->phases, (std::vector<ReadPhase>{ReadPhase::Handshake, ReadPhase::Handshake, ReadPhase::Handshake,
                                                     ReadPhase::Snapshots, ReadPhase::Snapshots}));
  EXPECT_EQ(agent_status("agent-web"), "online");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM facts_snapshots"), "1");
  EXPECT_EQ(raw().scalar("SELECT body FROM metrics_snapshots"), R"({"load":0.5})");

  // The envelope of what the controller sends.
  const auto& challenge = socket_->sent[0];
  EXPECT_EQ(challenge.correlation_id, "corr-hello");
  EXPECT_EQ(challenge.agent_id, "agent-web");
  EXPECT_TRUE(challenge.message_id.starts_with("msg-"));
  EXPECT_TRUE(socket_->last_nonce().starts_with("challenge-"));
  EXPECT_GT(challenge.timestamp_ms, 1'600'000'000'000u);
  EXPECT_EQ(socket_->sent[1].correlation_id, "corr-auth");
}

// Enrollment bounds new agent ids only: an agent registered before the bound still connects.
TEST_F(SessionTest, AnAgentStoredWithAnIdBeyondTheEnrollmentBoundIsAccepted) {
  const TestAgent old = add_agent(std::string(tarnex_domain::agent::kMaxEnrolledAgentIdBytes + 1, 'x'));
  auto script = handshake(old);
  script.insert(script.end(), {text(facts(old.id)), text(metrics(old.id))});
  const Outcome outcome = run(std::move(script));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(socket_->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
  EXPECT_EQ(agent_status(old.id), "online");
  EXPECT_TRUE(security_actions().empty());
}

TEST_F(SessionTest, DataMessagesWithoutATask) {
  struct Case {
    const char* name;
    std::deque<Step> data;
    std::vector<std::string> recorded;
    ScriptedSocket::Ending ending;
  };
  const Case cases[] = {
      {"security event ends at once",
       {text(message(wire::WirePayload::SecurityEvent{"agent-web", "task_verification_failed", "bad sig"}))},
       {"security|task_verification_failed|agent|agent-web|plain|detail=bad sig"},
       ScriptedSocket::Ending::Closed},
      {"security event of another agent ends too",
       {text(message(wire::WirePayload::SecurityEvent{"agent-x", "a", "d"}))},
       {"security|websocket_security_event_agent_mismatch|system|agent-web|redacted|"},
       ScriptedSocket::Ending::Closed},
      {"unexpected kinds count as messages",
       {text(chunk("job-1", "job-1-task-0", 0)), text(message(wire::WirePayload::LogChunk{"agent-web", "l"}))},
       {"security|websocket_unexpected_task_data|system|agent-web|redacted|",
        "security|websocket_unexpected_task_data|system|agent-web|redacted|"},
       ScriptedSocket::Ending::Closed},
      {"snapshots of another agent",
       {text(facts("agent-x")), text(metrics("agent-x"))},
       {"security|websocket_facts_agent_mismatch|system|agent-web|redacted|",
        "security|websocket_metrics_agent_mismatch|system|agent-web|redacted|"},
       ScriptedSocket::Ending::Closed},
      {"drift report of another agent, then the agent closes",
       {text(message(wire::WirePayload::DriftReport{"agent-x", "drifted", "e", "a"})), closed()},
       {"security|websocket_drift_agent_mismatch|system|agent-web|redacted|"},
       ScriptedSocket::Ending::Closed},
      {"drift status in capitals is unknown",
       {text(message(wire::WirePayload::DriftReport{"agent-web", "DRIFTED", "e", "a"})), closed()},
       {},
       ScriptedSocket::Ending::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM audit_events");
    auto script = handshake(web_);
    script.insert(script.end(), c.data.begin(), c.data.end());
    const Outcome outcome = run(script);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, c.ending);
    EXPECT_EQ(raw().rows("SELECT category, action, actor, target, value_kind, value_text FROM audit_events "
                         "WHERE category != 'drift' ORDER BY id"),
              c.recorded);
  }
  EXPECT_EQ(raw().rows("SELECT policy_name, status, expected, actual FROM drift_reports"),
            std::vector<std::string>{"agent-reported|unknown|e|a"});
  EXPECT_EQ(raw().rows("SELECT action, actor, target, value_text FROM audit_events WHERE category = 'drift'"),
            std::vector<std::string>{"drift_report_received|agent|agent-web|policy_name=agent-reported,status=unknown"});
}

// An enrolled agent that keeps sending what the store refuses (here output for a task it was not
// sent) writes its events under its own budget, not one row for every message.
TEST_F(SessionTest, RefusedDataOfAnAgentIsRecordedWithinItsBudget) {
  command_job("job-cmd", {"agent-web"});
  auto script = handshake(web_);
  script.push_back(text(facts(web_.id)));
  script.push_back(text(metrics(web_.id)));
  for (std::uint64_t i = 0; i < 3 * SecurityEventBudget::kPerAgentPerMinute; ++i) {
    script.push_back(text(chunk("job-other", "job-other-task-0", i)));
  }
  script.push_back(text(result("job-cmd", "job-cmd-task-0", 0)));
  const Outcome outcome = run(script);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Closed);
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audit_events WHERE action = 'websocket_unexpected_task_data'"),
            std::to_string(SecurityEventBudget::kPerAgentPerMinute));
  EXPECT_EQ(raw().scalar("SELECT status FROM jobs WHERE id = 'job-cmd'"), "success");
}

TEST_F(SessionTest, DegradedFactsMarkTheAgentOnlyForAJsonTrue) {
  struct Case {
    std::string body;
    std::string status;
    std::string stored;  // the newest facts body afterwards
  };
  const Case cases[] = {
      {R"({"degraded":{"status":true}})", "degraded", R"({"degraded":{"status":true}})"},
      {R"({"degraded":{"status":"true"}})", "online", R"({"degraded":{"status":"true"}})"},
      {R"({"degraded":{"status":false},"degraded":{"status":true}})", "online",
       R"({"degraded":{"status":false},"degraded":{"status":true}})"},
      {R"({"degraded":[1],"x":{"status":true}})", "online", R"({"degraded":[1],"x":{"status":true}})"},
      {R"({"degraded":{"status" : true , "status":false}})", "degraded",
       R"({"degraded":{"status" : true , "status":false}})"},
      // Not JSON: refused, and the status stays as the heartbeat left it.
      {"not json at all", "online", R"({"degraded":{"status" : true , "status":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    run(handshake_then({text(facts(web_.id, c.body)), text(metrics(web_.id))}));
    EXPECT_EQ(agent_status("agent-web"), c.status);
    EXPECT_EQ(raw().scalar("SELECT body FROM facts_snapshots ORDER BY id DESC LIMIT 1"), c.stored);
  }
}

TEST_F(SessionTest, ATaskIsDeliveredOnceAndItsResultSetsTheJob) {
  drift_job("job-drift", {"agent-web"});
  command_job("job-cmd", {"agent-web"});
  const Outcome outcome = run(handshake_then({
      text(facts(web_.id)),
      text(metrics(web_.id)),
      text(chunk("job-cmd", "job-cmd-task-0", 0, "demo-")),
      text(chunk("job-other", "job-other-task-0", 1)),
      text(result("job-cmd", "job-cmd-task-9", 0)),
      text(chunk("job-cmd", "job-cmd-task-0", 1, "ok")),
      text(result("job-cmd", "job-cmd-task-0", 0)),
  }));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Closed);
  ASSERT_EQ(socket_->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted", "task_assignment"}));

  // The newer command goes out before the older drift check.
  const auto& sent = socket_->sent[2];
  EXPECT_EQ(sent.correlation_id, "job-cmd-task-0");
  const auto& assignment = *sent.payload.get_if<wire::WirePayload::TaskAssignment>();
  EXPECT_EQ(assignment.envelope.target_agent_id, "agent-web");
  EXPECT_EQ(assignment.envelope.nonce, "job-cmd-0");
  EXPECT_EQ(assignment.envelope.signature, std::string(128, 'a'));
  EXPECT_EQ(assignment.task, wire::TaskWire(wire::CommandTaskWire{"printf", {"demo-ok"}, 30'000, 1'048'576}));

  EXPECT_EQ(job_status("job-cmd"), "success");
  EXPECT_EQ(job_status("job-drift"), "queued");
  EXPECT_EQ(raw().rows("SELECT chunk_index, body FROM job_output_chunks ORDER BY chunk_index"),
            (std::vector<std::string>{"0|demo-", "1|ok"}));
  EXPECT_EQ(raw().rows("SELECT category, action, actor, target, value_text FROM audit_events ORDER BY id"),
            (std::vector<std::string>{"job|job_started|controller|job-cmd|agent_id=agent-web",
                                      "security|websocket_unexpected_task_data|system|agent-web|",
                                      "security|websocket_unexpected_task_data|system|agent-web|",
                                      "job|job_completed|controller|job-cmd|agent_id=agent-web,exit_code=0"}));

  // The next session gets the drift check; the command is never offered again.
  run(handshake_then({text(result("job-drift", "job-drift-task-0", -1))}));
  ASSERT_EQ(socket_->sent.size(), 3u);
  EXPECT_EQ(socket_->sent[2].correlation_id, "job-drift-task-0");
  EXPECT_EQ(job_status("job-drift"), "failed");
  EXPECT_EQ(audit().back(), "job|job_failed|controller|job-drift|plain|agent_id=agent-web,exit_code=-1");
  run(handshake_then({}));
  EXPECT_EQ(socket_->sent.size(), 2u);
}

TEST_F(SessionTest, EveryTargetOfAJobGetsItsOwnAssignment) {
  TestAgent db = add_agent("agent-db");
  command_job("job-2", {"agent-web", "agent-db"});
  run(handshake_then({text(result("job-2", "job-2-task-0", 0))}));
  EXPECT_EQ(job_status("job-2"), "running") << "one target has not reported";
  auto script = handshake(db);
  script.push_back(text(result("job-2", "job-2-task-1", 3)));
  run(script);
  ASSERT_EQ(socket_->sent.size(), 3u);
  EXPECT_EQ(socket_->sent[2].correlation_id, "job-2-task-1");
  EXPECT_EQ(job_status("job-2"), "failed");
}

// The agent cannot send a result in a later session: a session that ends before its task's final
// message is stored fails the target at once, and confirms nothing with a close frame.
TEST_F(SessionTest, AnAgentThatLeavesBeforeItsResultFailsItsTargetAtOnce) {
  command_job("job-1", {"agent-web"});
  const Outcome outcome = run(handshake_then({text(chunk("job-1", "job-1-task-0", 0)), closed()}));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
  EXPECT_EQ(job_status("job-1"), "failed");
  EXPECT_EQ(raw().rows("SELECT action, value_text FROM audit_events WHERE category = 'job' ORDER BY id"),
            (std::vector<std::string>{"job_started|agent_id=agent-web",
                                      "job_failed|agent_id=agent-web,reason=no_result"}));
  EXPECT_EQ(raw().scalar("SELECT body FROM job_output_chunks"), "out") << "what came before stays stored";
}

// A target that can no longer answer is finished as failed, with the reason in its audit value,
// and its job reads "failed" once every target has finished. Each case runs one session of
// agent-web and then the sweep just past the delivered task's deadline (expiry + 30 s time-out +
// 60 s grace); "agent-db" never connects.
TEST_F(SessionTest, TargetsThatCanNoLongerAnswerAreFinishedAsFailed) {
  add_agent("agent-db");
  const auto past_deadline = [this](const std::string& job_id) {
    const auto expires = std::stoll(raw().scalar("SELECT max(expires_at) FROM task_assignments WHERE job_id = '" +
                                                 job_id + "'"));
    return std::chrono::system_clock::time_point(std::chrono::seconds(expires)) + std::chrono::seconds(90) +
           std::chrono::milliseconds(1);
  };
  const auto sweep_at = [this](std::chrono::system_clock::time_point now) {
    with_store([&](tarnex_store::SqliteStore& store) { ASSERT_TRUE(sweep_all_overdue_targets(store, now)); });
  };
  const auto refusal = message(wire::WirePayload::SecurityEvent{"agent-web", "task_signature_invalid", "bad"});
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    const char* expired_target;  // whose assignment expired before the session, if any
    std::function<std::deque<Step>(const std::string& job_id)> data;
    const char* status_after_session;
    std::vector<std::string> job_events;  // "action|value" of the job's audit events
    std::vector<std::string> security;    // security actions written in the case
  };
  const Case cases[] = {
      {"expired before delivery", {"agent-web"}, "agent-web", [](const std::string&) { return std::deque<Step>{}; },
       "failed", {"job_failed|agent_id=agent-web,reason=expired"}, {}},
      {"delivered, no result by the deadline", {"agent-web"}, nullptr,
       [](const std::string& id) { return std::deque<Step>{text(chunk(id, id + "-task-0", 0)), closed()}; },
       "failed",
       {"job_started|agent_id=agent-web", "job_failed|agent_id=agent-web,reason=no_result"}, {}},
      {"refused with a security event", {"agent-web"}, nullptr,
       [&](const std::string&) { return std::deque<Step>{text(refusal)}; }, "failed",
       {"job_started|agent_id=agent-web", "job_failed|agent_id=agent-web,reason=refused"},
       {"task_signature_invalid"}},
      {"a late result after the deadline finished the target", {"agent-web"}, nullptr,
       [&](const std::string& id) {
         return std::deque<Step>{[&, id](ScriptedSocket&) {
           sweep_at(past_deadline(id));
           return WireRead{WireRead::Kind::Text, encode(result(id, id + "-task-0", 0))};
         }};
       },
       "failed", {"job_started|agent_id=agent-web", "job_failed|agent_id=agent-web,reason=no_result"},
       {"websocket_unexpected_task_data"}},
      {"one success, one expired: failed only once both finished", {"agent-web", "agent-db"}, "agent-db",
       [](const std::string& id) { return std::deque<Step>{text(result(id, id + "-task-0", 0))}; }, "running",
       {"job_started|agent_id=agent-web", "job_completed|agent_id=agent-web,exit_code=0",
        "job_failed|agent_id=agent-db,reason=expired"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-" + std::to_string(++n);
    command_job(id, c.targets);
    if (c.expired_target != nullptr) {
      raw().exec("UPDATE task_assignments SET expires_at = unixepoch() - 1 WHERE job_id = '" + id +
                 "' AND agent_id = '" + c.expired_target + "'");
    }
    const auto last_event = raw().scalar("SELECT coalesce(max(id), 0) FROM audit_events");
    auto script = handshake(web_);
    for (auto& step : c.data(id)) script.push_back(std::move(step));
    EXPECT_EQ(run(std::move(script)).error, "");
    // An expired envelope is never sent.
    const bool web_expired = c.expired_target != nullptr && std::string(c.expired_target) == "agent-web";
    EXPECT_EQ(socket_->sent_tags().size(), web_expired ? 2u : 3u);
    EXPECT_EQ(job_status(id), c.status_after_session);
    sweep_at(past_deadline(id));
    EXPECT_EQ(job_status(id), "failed");
    EXPECT_EQ(raw().rows("SELECT action, value_text FROM audit_events WHERE category = 'job' AND target = '" + id +
                         "' ORDER BY id"),
              c.job_events);
    EXPECT_EQ(raw().rows("SELECT action FROM audit_events WHERE category = 'security' AND id > " + last_event +
                         " ORDER BY id"),
              c.security);
  }
}

TEST_F(SessionTest, StoreAndSendFailuresEndTheSessionAndKeepWhatWasWritten) {
  command_job("job-1", {"agent-web"});
  Outcome repeated = run(handshake_then({text(chunk("job-1", "job-1-task-0", 0, "first")),
                                         text(chunk("job-1", "job-1-task-0", 0, "again"))}));
  EXPECT_TRUE(repeated.error.starts_with("store error: ConstraintViolation(")) << repeated.error;
  EXPECT_EQ(repeated.ending, ScriptedSocket::Ending::Dropped);
  EXPECT_EQ(repeated.logs.size(), 1u);
  EXPECT_EQ(raw().rows("SELECT body FROM job_output_chunks"), std::vector<std::string>{"first"});

  command_job("job-2", {"agent-web"});
  auto script = handshake(web_);
  socket_.reset();
  ScopedLogCapture capture(LogProfile::Development);
  auto failing = std::make_shared<ScriptedSocket>();
  failing->script = std::move(script);
  failing->fail_sends_from = 3;
  std::optional<SessionResult> got;
  run_agent_session(failing, std::make_shared<InlineRunner>(), state(), [&](SessionResult r) { got = std::move(r); });
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "json error: broken pipe");
  EXPECT_EQ(job_status("job-2"), "failed") << "a task that could not be sent is finished, never offered again";
}

TEST_F(SessionTest, AKeyRevokedAfterTheHelloReceivesNoTask) {
  command_job("job-1", {"agent-web"});
  auto revoke_then_heartbeat = [&](ScriptedSocket&) {
    raw().exec("UPDATE agents SET status = 'disabled' WHERE id = 'agent-web'");
    return WireRead{WireRead::Kind::Text, encode(heartbeat(web_.id))};
  };
  const Outcome outcome = run({text(hello(web_)), signed_response(web_), revoke_then_heartbeat});
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
  EXPECT_EQ(socket_->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
  EXPECT_EQ(security_actions(), std::vector<std::string>{"websocket_unknown_agent|agent-web"});
  EXPECT_EQ(job_status("job-1"), "queued");
}

}  // namespace
}  // namespace tarnex_controller::testing

namespace tarnex_controller::testing {
namespace {

TEST_F(SessionTest, APoisonedStoreLockFailsTheSession) {
  try {
    (void)state().store->with_locked([](tarnex_store::SqliteStore&) -> int { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
  }
  // The hello and the challenge need no store; the heartbeat's step finds the lock poisoned.
  const Outcome outcome = run(handshake(web_));
  EXPECT_EQ(outcome.error, store_lock_poisoned().message());
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
  EXPECT_EQ(outcome.logs.size(), 1u);
}

}  // namespace
}  // namespace tarnex_controller::testing

namespace tarnex_controller::testing {
namespace {

using Budget = SecurityEventBudget;

// Bursts of refusals before authentication, one after the other: each address, each agent named
// and all strangers have their own budgets within the controller's, and naming a new agent from a
// new address for every hello writes no more than the controller's budget.
TEST(SecurityEventBudgetTest, RefusalsBeforeAuthenticationShareTheControllersBudget) {
  Budget budget;
  const Budget::Clock::time_point t0{};
  using std::chrono::seconds;
  struct Burst {
    const char* name;
    unsigned hellos;
    std::function<std::string(unsigned)> address;
    std::function<std::string(unsigned)> agent;  // none for a stranger
    seconds at;
    unsigned written;
  };
  auto numbered = [](std::string prefix) { return [prefix](unsigned i) { return prefix + std::to_string(i); }; };
  auto fixed = [](std::string text) { return [text](unsigned) { return text; }; };
  const Burst bursts[] = {
      {"one address's strangers: its ten", 15, fixed("a"), {}, seconds(0), 10},
      {"the same address naming enrolled agents: each one, its junk does not count", 15, fixed("a"),
       numbered("agent-"), seconds(0), 15},
      {"one agent named from many addresses: its ten, one of them above", 15, numbered("b-"), fixed("agent-0"),
       seconds(1), 9},
      {"strangers from many addresses: sixty together, the first address's ten among them", 100, numbered("c-"), {},
       seconds(2), 50},
      {"new agents from new addresses: the rest of the controller's 600", 1000, numbered("d-"), numbered("named-"),
       seconds(3), Budget::kUnauthenticatedPerMinute - 10 - 15 - 9 - 50},
      {"nothing more within the minute", 5, numbered("e-"), numbered("other-"), seconds(59), 0},
      {"a minute after the first, the controller's budget is free again", 5, numbered("f-"), numbered("fresh-"),
       seconds(60), 5},
      {"and the first address's, for its strangers", 15, fixed("a"), {}, seconds(60), 10},
  };
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(burst.name);
    unsigned written = 0;
    for (unsigned i = 0; i < burst.hellos; ++i) {
      const std::string agent = burst.agent ? burst.agent(i) : "";
      written += budget.admit_unauthenticated(burst.address(i), agent, "websocket_fingerprint_mismatch", t0 + burst.at);
    }
    EXPECT_EQ(written, burst.written);
  }
  // An authenticated agent keeps its own budget, whatever was named before authentication.
  for (unsigned i = 0; i < Budget::kPerAgentPerMinute; ++i) {
    EXPECT_TRUE(budget.admit_agent("agent-0", "websocket_session_replaced", t0 + seconds(61)));
  }
  EXPECT_FALSE(budget.admit_agent("agent-0", "websocket_session_replaced", t0 + seconds(61)));
  EXPECT_TRUE(budget.admit_agent("agent-1", "websocket_session_replaced", t0 + seconds(61)));
}

// What is not written is told when the controller's timer asks: the first drop at once, later
// ones a minute after the last report, also when no event follows them.
TEST(SecurityEventBudgetTest, DroppedEventsAreReportedOnTheTimersTickOnceAMinute) {
  Budget budget;
  const Budget::Clock::time_point t0{};
  using std::chrono::seconds;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.admit_unauthenticated("10.0.0.1", "", "websocket_unknown_agent", t0));
  struct Tick {
    const char* name;
    seconds at;
    unsigned dropped_before;  // refusals from the full address just before the tick
    bool authenticated_drop;  // one more event of agent-a beyond its budget before the tick
    std::optional<std::uint64_t> reported;
    std::string by_action;
  };
  const Tick ticks[] = {
      {"nothing dropped, nothing told", seconds(0), 0, false, {}, ""},
      {"the first drop is told at the next tick", seconds(1), 1, false, 1, "websocket_unknown_agent=1"},
      {"later drops wait for the minute", seconds(30), 2, true, {}, ""},
      {"told a minute after the last report, with no event since", seconds(61), 0, false, 3,
       "websocket_invalid_heartbeat/agent-a=1,websocket_unknown_agent=2"},
      {"told once", seconds(200), 0, false, {}, ""},
  };
  for (unsigned i = 0; i < Budget::kPerAgentPerMinute; ++i) {
    EXPECT_TRUE(budget.admit_agent("agent-a", "websocket_invalid_heartbeat", t0 + seconds(30)));
  }
  for (const Tick& step : ticks) {
    SCOPED_TRACE(step.name);
    for (unsigned i = 0; i < step.dropped_before; ++i) {
      EXPECT_FALSE(budget.admit_unauthenticated("10.0.0.1", "", "websocket_unknown_agent", t0 + step.at));
    }
    if (step.authenticated_drop) {
      EXPECT_FALSE(budget.admit_agent("agent-a", "websocket_invalid_heartbeat", t0 + step.at));
    }
    const auto report = budget.take_report(t0 + step.at);
    EXPECT_EQ(report ? std::optional<std::uint64_t>(report->dropped) : std::nullopt, step.reported);
    EXPECT_EQ(report ? report->by_action : "", step.by_action);
  }
}

// A table that is full evicts the window that started first: a newcomer is never refused for
// want of a place, and a renewed window counts as new.
TEST(SecurityEventBudgetTest, EventWindowsEvictTheOldestWindow) {
  const EventWindows::Clock::time_point t0{};
  EventWindows windows(3, 1);
  EXPECT_TRUE(windows.take("a", t0));
  EXPECT_TRUE(windows.take("b", t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(windows.take("c", t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(windows.take("d", t0 + std::chrono::seconds(3))) << "the newcomer is never refused";
  EXPECT_EQ(windows.size(), 3u);
  EXPECT_FALSE(windows.take("b", t0 + std::chrono::seconds(4))) << "b kept its window";
  EXPECT_TRUE(windows.take("a", t0 + std::chrono::seconds(5))) << "a, the oldest, was evicted";
  // b's window is renewed, so c is now the oldest and goes first.
  EXPECT_TRUE(windows.take("b", t0 + std::chrono::seconds(62)));
  EXPECT_TRUE(windows.take("e", t0 + std::chrono::seconds(63)));
  EXPECT_FALSE(windows.take("b", t0 + std::chrono::seconds(64)));
  EXPECT_TRUE(windows.take("c", t0 + std::chrono::seconds(64)));
}

TEST(AgentDirectoryTest, AnswersAHelloAsTheStoreWouldAndFollowsEnrollmentAndRevocation) {
  using Standing = AgentDirectory::Standing;
  AgentDirectory directory;
  EXPECT_EQ(directory.check("agent-1", "fp-1").standing, Standing::NotLoaded) << "before its load";
  StoreFixture fixture;
  fixture.with_store([&](tarnex_store::SqliteStore& store) {
    must(store.insert_agent(tarnex_store::testing::make_agent("agent-1", "one", "fp-one-0123456789")));
    must(store.insert_agent(tarnex_store::testing::make_agent("agent-2", "two", "fp-two-0123456789")));
    must(store.revoke_agent_key(std::string_view("agent-2")));
    ASSERT_TRUE(directory.load(store));
  });
  const auto known = directory.check("agent-1", "fp-one-0123456789");
  EXPECT_EQ(known.standing, Standing::Known);
  EXPECT_FALSE(known.public_key.empty());
  EXPECT_EQ(directory.check("agent-1", "fp-two-0123456789").standing, Standing::FingerprintMismatch);
  EXPECT_EQ(directory.check("agent-2", "fp-two-0123456789").standing, Standing::Revoked);
  EXPECT_EQ(directory.check("agent-3", "fp-three").standing, Standing::Unknown);
  directory.enrolled("agent-3", "key-3", "fp-three");
  EXPECT_EQ(directory.check("agent-3", "fp-three").public_key, "key-3");
  directory.revoked("agent-1");
  EXPECT_EQ(directory.check("agent-1", "fp-one-0123456789").standing, Standing::Revoked);
  EXPECT_TRUE(directory.names_agent("agent-1"));
}

TEST(NewestSessionsTest, TheNewestAuthenticatedSessionDisplacesTheOlder) {
  NewestSessions newest;
  std::vector<std::string> dropped;
  auto drop = [&](std::string name) { return [&dropped, name] { dropped.push_back(name); }; };
  EXPECT_FALSE(newest.authenticated("agent-a", 1, drop("1")));
  EXPECT_FALSE(newest.authenticated("agent-b", 2, drop("2")));
  auto displaced = newest.authenticated("agent-a", 3, drop("3"));
  ASSERT_TRUE(displaced);
  displaced();
  // One that finished authenticating after a newer one is itself the one to go.
  auto late = newest.authenticated("agent-a", 2, drop("late"));
  ASSERT_TRUE(late);
  late();
  EXPECT_EQ(dropped, (std::vector<std::string>{"1", "late"}));
  newest.ended("agent-a", 1);
  EXPECT_TRUE(newest.authenticated("agent-a", 4, drop("4"))) << "session 1's end left 3 in place";
  newest.ended("agent-a", 4);
  EXPECT_FALSE(newest.authenticated("agent-a", 5, drop("5")));
}

TEST(OpenAgentSessionsTest, ANewerClaimReplacesTheOlderAndOnlyTheHolderGivesItBack) {
  using Holder = OpenAgentSessions::Holder;
  OpenAgentSessions open;
  const OpenAgentSessions::SessionNumber first = 1;
  const OpenAgentSessions::SessionNumber second = 2;
  const OpenAgentSessions::SessionNumber third = 3;
  EXPECT_FALSE(open.claim("agent-a", Holder{first, {}, "job-1"}));
  EXPECT_FALSE(open.claim("agent-b", Holder{third, {}, {}}));
  const auto replaced = open.claim("agent-a", Holder{second, {}, {}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->session, first);
  EXPECT_EQ(replaced->open_job, "job-1");
  EXPECT_EQ(open.held("agent-a", first), nullptr);
  EXPECT_FALSE(open.release("agent-a", first)) << "the replaced session gives back nothing";
  EXPECT_TRUE(open.is_open("agent-a"));
  EXPECT_FALSE(open.release("agent-never", first));
  ASSERT_NE(open.held("agent-a", second), nullptr);
  EXPECT_TRUE(open.release("agent-a", second));
  EXPECT_FALSE(open.release("agent-a", second)) << "given back once";
  EXPECT_FALSE(open.is_open("agent-a"));
  EXPECT_TRUE(open.is_open("agent-b"));
}

TEST_F(SessionTest, AStrangersAgentIdIsRecordedOnlyWhenItIsShortAndPrintable) {
  struct Case {
    const char* name;
    std::string id;
    std::string recorded;
  };
  const Case cases[] = {
      {"128 bytes", std::string(128, 'a'), std::string(128, 'a')},
      {"129 bytes", std::string(129, 'a'), "invalid agent id"},
      {"64 KiB", std::string(60000, 'a'), "invalid agent id"},
      {"line feed", "agent-x\nforged line", "invalid agent id"},
      {"escape", "agent-\x1b[31m", "invalid agent id"},
      {"delete", "agent-\x7f", "invalid agent id"},
      {"C1 control", "agent-\xc2\x85", "invalid agent id"},
      {"letters beyond ASCII", "agent-\xc3\xa9t\xc3\xa9", "agent-\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM audit_events");
    TestAgent stranger{c.id, web_.keys};
    // Each case from its own address, so that the budget of one address is not what is tested.
    const Outcome outcome = run({text(hello(stranger))}, std::string("192.0.2.") + c.name);
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    EXPECT_EQ(security_actions(), std::vector<std::string>{"websocket_unknown_agent|" + c.recorded});
  }
  EXPECT_EQ(recorded_agent_id(""), "");
}

// A stranger's refusals (no hello, or a hello naming no enrolled agent) count against its
// address; a refusal that names an enrolled agent counts under that agent instead, so that an
// address's own junk cannot hide its attempt on a real agent. An authenticated agent's events are
// not held back by the address either.
TEST_F(SessionTest, AnAddresssJunkIsBoundedAndHidesNoImpersonationFromIt) {
  TestAgent stranger{"agent-stranger", web_.keys};
  TestAgent impostor{web_.id, tarnex_core::identity::generate_agent_key_pair().value()};
  impostor.keys.fingerprint = web_.keys.fingerprint;
  std::vector<std::string> warnings;
  for (int i = 0; i < 25; ++i) {
    const Outcome outcome = run({text(hello(stranger))});
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    warnings.insert(warnings.end(), outcome.logs.begin(), outcome.logs.end());
  }
  run({text(heartbeat(web_.id))});
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audit_events"), "10") << "the address's junk has its ten";

  // The same address then tries the real agent: with another key, and with its key unproven.
  run({text(hello(web_)), signed_response(impostor)});
  run({text(hello(web_)), text(heartbeat(web_.id))});
  EXPECT_EQ(raw().rows("SELECT action, target FROM audit_events ORDER BY id DESC LIMIT 2"),
            (std::vector<std::string>{"websocket_expected_auth_response|agent-web",
                                      "websocket_invalid_signature|agent-web"}));
  EXPECT_EQ(warnings, std::vector<std::string>{}) << "what is dropped is told by the timer";
  const auto report = state().sessions->events.take_report(state().clock->steady_now());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dropped, 16u);
  EXPECT_EQ(report->by_action, "websocket_expected_agent_hello=1,websocket_unknown_agent=15");

  run({text(hello(stranger))}, "127.0.0.2");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audit_events"), "13") << "another address has its own budget";
  const Outcome authenticated = run(handshake_then({text(message(wire::WirePayload::SecurityEvent{
      "agent-web", "task_verification_failed", "bad sig"}))}));
  EXPECT_EQ(authenticated.ending, ScriptedSocket::Ending::Closed);
  run({text(hello(web_)), signed_response(web_), text(heartbeat("agent-other"))});
  EXPECT_EQ(raw().rows("SELECT action, target FROM audit_events ORDER BY id DESC LIMIT 2"),
            (std::vector<std::string>{"websocket_invalid_heartbeat|agent-web", "task_verification_failed|agent-web"}));
}

// A hello is answered from the directory and a key checked on the session's own thread: until its
// key has proven itself a session waits for no store step, and its refusal is written as upkeep,
// whoever it names.
TEST_F(SessionTest, HellosAndChallengesAreAnsweredWithoutWaitingForTheStore) {
  add_agent("agent-revoked");
  with_store([](tarnex_store::SqliteStore& store) { must(store.revoke_agent_key(std::string_view("agent-revoked"))); });
  state().sessions->directory.revoked("agent-revoked");
  TestAgent impostor{web_.id, tarnex_core::identity::generate_agent_key_pair().value()};
  impostor.keys.fingerprint = web_.keys.fingerprint;
  TestAgent wrong_print = web_;
  wrong_print.keys.fingerprint = impostor.keys.public_key_hex.substr(0, 64);
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::string recorded;
  };
  const Case cases[] = {
      {"no hello", {text(heartbeat(web_.id))}, "websocket_expected_agent_hello|unknown"},
      {"an unknown id", {text(hello(TestAgent{"agent-stranger", web_.keys}))}, "websocket_unknown_agent|agent-stranger"},
      {"a revoked key", {text(hello(TestAgent{"agent-revoked", web_.keys}))}, "websocket_unknown_agent|agent-revoked"},
      {"a wrong fingerprint", {text(hello(wrong_print))}, "websocket_fingerprint_mismatch|agent-web"},
      {"a wrong signature", {text(hello(impostor)), signed_response(impostor)}, "websocket_invalid_signature|agent-web"},
      {"no answer to the challenge", {text(hello(web_)), text(heartbeat(web_.id))},
       "websocket_expected_auth_response|agent-web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM audit_events");
    auto runner = std::make_shared<CountingRunner>();
    const Outcome outcome = run(c.script, std::string("192.0.2.") + c.name, runner);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    EXPECT_EQ(runner->steps, 0u);
    EXPECT_EQ(runner->upkeep, 1u);
    EXPECT_EQ(security_actions(), std::vector<std::string>{c.recorded});
  }
  EXPECT_EQ(agent_status("agent-web"), "pending");
}

// A session that is left waiting on its socket: the test completes its reads.
struct ParkedSession {
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  std::optional<SessionResult> result;
};

// The agent runs one session at a time: when a newer one authenticates, an older one still open
// is dead (a lost host, a frozen relay). It is dropped and recorded once, its delivered target is
// failed once, and its end neither gives back the newer session's claim nor finishes anything
// again; the newer session gets its own task and confirms its result.
TEST_F(SessionTest, ANewerSessionOfAnAgentReplacesTheOlderOne) {
  ScopedLogCapture capture(LogProfile::Development);
  command_job("job-1", {"agent-web"});
  auto start = [&](ParkedSession& s, std::deque<Step> script) {
    s.socket->script = std::move(script);
    s.socket->park = true;
    run_agent_session(s.socket, std::make_shared<InlineRunner>(), state(), [&s](SessionResult r) { s.result = std::move(r); });
  };
  ParkedSession older;
  start(older, handshake_then({text(chunk("job-1", "job-1-task-0", 0, "before"))}));
  ASSERT_TRUE(older.socket->parked) << "the older session waits for its agent";
  EXPECT_EQ(job_status("job-1"), "running");

  command_job("job-2", {"agent-web"});
  ParkedSession newer;
  start(newer, handshake(web_));
  ASSERT_TRUE(newer.socket->parked);
  EXPECT_TRUE(older.socket->dropped_soon) << "the older connection is dropped on its own thread";
  EXPECT_EQ(older.socket->ending, ScriptedSocket::Ending::Dropped);
  EXPECT_EQ(newer.socket->sent.back().correlation_id, "job-2-task-0");
  EXPECT_EQ(job_status("job-1"), "failed");

  // The drop ends the older session's pending read.
  older.socket->resume(WireRead{WireRead::Kind::Error, "Operation canceled"});
  ASSERT_TRUE(older.result.has_value());
  EXPECT_TRUE(*older.result) << "a replaced session ends quietly: its end is recorded already";
  EXPECT_TRUE(state().sessions->open.is_open("agent-web")) << "the older session's end keeps the newer claim";

  newer.socket->resume(WireRead{WireRead::Kind::Text, encode(result("job-2", "job-2-task-0", 0))});
  ASSERT_TRUE(newer.result.has_value());
  EXPECT_TRUE(*newer.result);
  EXPECT_EQ(newer.socket->ending, ScriptedSocket::Ending::Closed);
  EXPECT_FALSE(state().sessions->open.is_open("agent-web"));
  EXPECT_EQ(job_status("job-2"), "success");
  EXPECT_EQ(security_actions(), std::vector<std::string>{"websocket_session_replaced|agent-web"});
  EXPECT_EQ(raw().rows("SELECT action, value_text FROM audit_events WHERE category = 'job' AND target = 'job-1' ORDER BY id"),
            (std::vector<std::string>{"job_started|agent_id=agent-web",
                                      "job_failed|agent_id=agent-web,reason=no_result"}));
  EXPECT_TRUE(capture.lines().empty());
}

// An agent's older session whose heartbeat still waits for the store when a newer one
// authenticates is dropped and recorded at once; its step, when it comes, does no store work: it
// neither marks the agent nor takes the task, which goes to the newer session.
TEST_F(SessionTest, AnOlderSessionStillWaitingForTheStoreCostsItNothingOnceDisplaced) {
  command_job("job-1", {"agent-web"});
  auto runner = std::make_shared<DeferredRunner>();
  auto start = [&](ParkedSession& s) {
    s.socket->script = handshake(web_);
    s.socket->park = true;
    run_agent_session(s.socket, runner, state(), [&s](SessionResult r) { s.result = std::move(r); });
  };
  ParkedSession older;
  start(older);
  ASSERT_EQ(runner->waiting.size(), 1u) << "the older session's heartbeat waits for the store";
  ParkedSession newer;
  start(newer);
  EXPECT_TRUE(older.socket->dropped_soon);
  runner->run_all();
  ASSERT_TRUE(older.result.has_value());
  EXPECT_TRUE(*older.result);
  EXPECT_EQ(older.socket->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
  EXPECT_EQ(newer.socket->sent.back().correlation_id, "job-1-task-0");
  EXPECT_EQ(security_actions(), std::vector<std::string>{"websocket_session_replaced|agent-web"});
  EXPECT_EQ(raw().rows("SELECT action FROM audit_events WHERE category = 'job' ORDER BY id"),
            std::vector<std::string>{"job_started"});
  newer.socket->resume(WireRead{WireRead::Kind::Text, encode(result("job-1", "job-1-task-0", 0))});
  runner->run_all();
  EXPECT_EQ(job_status("job-1"), "success");
}

// An agent that has gone while its session's step waited for the store costs the store nothing
// more: no agent marked online, no task delivered, no snapshot stored. The session ends quietly and
// gives its claim back, so the agent's next session gets the task.
TEST_F(SessionTest, AStepWhoseAgentHasGoneDoesNoStoreWork) {
  struct Case {
    const char* agent;
    unsigned steps_before;  // the session's steps that run before its agent goes
    const char* status;
  };
  const Case cases[] = {
      {"agent-gone-at-heartbeat", 0, "pending"},
      {"agent-gone-at-facts", 1, "online"},
  };
  std::vector<TestAgent> agents;
  for (const Case& c : cases) agents.push_back(add_agent(c.agent));
  command_job("job-1", {"agent-gone-at-heartbeat"});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.agent);
    auto runner = std::make_shared<DeferredRunner>();
    ParkedSession session;
    session.socket->script = handshake(agents[i]);
    session.socket->script.push_back(text(facts(c.agent)));
    session.socket->script.push_back(text(metrics(c.agent)));
    run_agent_session(session.socket, runner, state(), [&](SessionResult r) { session.result = std::move(r); });
    for (unsigned step = 0; step < c.steps_before; ++step) runner->run_one();
    ASSERT_EQ(runner->waiting.size(), 1u);
    session.socket->gone = true;
    runner->run_all();
    ASSERT_TRUE(session.result.has_value());
    EXPECT_TRUE(*session.result);
    EXPECT_EQ(session.socket->ending, ScriptedSocket::Ending::Dropped);
    EXPECT_EQ(session.socket->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
    EXPECT_EQ(agent_status(c.agent), c.status);
  }
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM facts_snapshots"), "0");
  EXPECT_EQ(job_status("job-1"), "queued");

  // The claim went back: the agent's next session is served and gets the waiting task.
  const Outcome next = run(handshake(agents.front()));
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(socket_->sent.back().correlation_id, "job-1-task-0");
}

// A fault that escapes a session's continuation destroys the session on the way out; its claim
// owner still gives the claim back and fails the delivered target, so the agent is not locked out.
TEST_F(SessionTest, AnExceptionOutOfASessionStillGivesTheClaimBack) {
  command_job("job-1", {"agent-web"});
  auto fault = [](ScriptedSocket&) -> WireRead { throw std::runtime_error("fault in a continuation"); };
  auto socket = std::make_shared<ScriptedSocket>();
  socket->script = handshake_then({text(chunk("job-1", "job-1-task-0", 0)), fault});
  bool finished = false;
  EXPECT_THROW(run_agent_session(socket, std::make_shared<InlineRunner>(), state(), [&](SessionResult) { finished = true; }),
               std::runtime_error);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(state().sessions->open.is_open("agent-web"));
  EXPECT_FALSE(state().store->poisoned());
  EXPECT_EQ(job_status("job-1"), "failed");
  EXPECT_EQ(raw().rows("SELECT value_text FROM audit_events WHERE action = 'job_failed'"),
            std::vector<std::string>{"agent_id=agent-web,reason=no_result"});
  // The agent's next session goes through.
  EXPECT_EQ(run(handshake_then({text(facts(web_.id)), text(metrics(web_.id))})).ending, ScriptedSocket::Ending::Closed);
  EXPECT_TRUE(security_actions().empty());
}

// Each read of a task's data phase is bounded by how long the task may legitimately send nothing
// (the socket adds its grace); a session that was sent no task owes its snapshots instead.
TEST_F(SessionTest, TheDataPhaseIsBoundedByWhatTheTaskMayStaySilentFor) {
  using std::chrono::milliseconds;
  const std::string two_checks =
      "apiVersion: tarnex/v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  selector:\n    matchLabels:\n"
      "      role: web\n  checks:\n"
      "    - id: vim\n      package:\n        name: vim\n        state: present\n"
      "    - id: ssh\n      service:\n        name: sshd\n        state: running\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> make;
    std::optional<milliseconds> silence;  // none: no task, the snapshots phase
  };
  const Case cases[] = {
      {"command: its time-out", [&](const std::string& id) { command_job(id, {"agent-web"}); }, milliseconds(30'000)},
      {"runbook: one step's time-out", [&](const std::string& id) { runbook_job(id, {"agent-web"}, milliseconds(7'000)); },
       milliseconds(7'000)},
      {"drift check: a probe per check", [&](const std::string& id) { drift_job(id, {"agent-web"}, two_checks); },
       milliseconds(10'000)},
      {"drift check that cannot be read", [&](const std::string& id) { drift_job(id, {"agent-web"}, "[not a policy"); },
       milliseconds(0)},
      {"no task", [](const std::string&) {}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-" + std::to_string(++n);
    c.make(id);
    const Outcome outcome = run(handshake_then({transport_error("websocket read timed out")}));
    EXPECT_EQ(outcome.error, "json error: websocket read timed out");
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    EXPECT_EQ(socket_->phases.back(), c.silence ? ReadPhase::Data : ReadPhase::Snapshots);
    if (c.silence) {
      EXPECT_EQ(socket_->silences.back(), *c.silence);
      EXPECT_EQ(job_status(id), "failed") << "a silent task's target is failed at once";
      EXPECT_EQ(audit().back(), "job|job_failed|controller|" + id + "|plain|agent_id=agent-web,reason=no_result");
    }
    EXPECT_FALSE(state().sessions->open.is_open("agent-web"));
  }
  EXPECT_EQ(task_silence(wire::TaskWire(wire::CommandTaskWire{"p", {}, std::numeric_limits<std::uint64_t>::max(), 1})),
            milliseconds::max())
      << "a time-out beyond any clock saturates";
}

// Only a close frame confirms a result, so it is sent only once the final message is stored. A
// store that refuses the result ends the session without one; the target stays open for the
// sweep, since its finish cannot be written either.
TEST_F(SessionTest, AResultTheStoreRefusesIsNotConfirmed) {
  command_job("job-1", {"agent-web"});
  raw().exec("CREATE TRIGGER refuse_job_events BEFORE INSERT ON audit_events WHEN NEW.category = 'job' "
             "AND NEW.action != 'job_started' BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  const Outcome outcome = run(handshake_then({text(result("job-1", "job-1-task-0", 0))}));
  EXPECT_TRUE(outcome.error.starts_with("store error: ")) << outcome.error;
  EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped) << "no close frame";
  EXPECT_EQ(job_status("job-1"), "running") << "the result and its event are stored together or not at all";
  ASSERT_EQ(outcome.logs.size(), 2u);
  EXPECT_NE(outcome.logs[0].find("WARN tarnex_controller: controller_target_finish_failed job_id=job-1 agent_id=agent-web"),
            std::string::npos)
      << outcome.logs[0];
  EXPECT_NE(outcome.logs[1].find("WARN tarnex_controller: controller_websocket_failed error=store error: "),
            std::string::npos)
      << outcome.logs[1];
  EXPECT_FALSE(state().sessions->open.is_open("agent-web")) << "the sweep may retry the finish";
}

// However a session that got past the hello ends, the agent may open its next one.
TEST_F(SessionTest, EveryEndOfASessionReleasesTheAgent) {
  command_job("job-1", {"agent-web"});
  struct Case {
    const char* name;
    std::deque<Step> script;
  };
  const Case cases[] = {
      {"closed by the agent in the data phase", handshake_then({closed()})},
      {"refused signature", {text(hello(web_)), text(auth_response(web_, "challenge-other"))}},
      {"refused heartbeat", {text(hello(web_)), signed_response(web_), text(heartbeat("agent-x"))}},
      {"transport error", {text(hello(web_)), transport_error("connection reset")}},
      {"undecodable frame", handshake_then({raw_text("{oops")})},
      {"complete", handshake_then({text(facts(web_.id)), text(metrics(web_.id))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.script);
    EXPECT_FALSE(state().sessions->open.is_open("agent-web"));
  }
  raw().exec("DELETE FROM audit_events");
  run(handshake_then({}));
  EXPECT_EQ(socket_->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
  EXPECT_TRUE(security_actions().empty());
}

TEST_F(SessionTest, SnapshotsOverOneMebibyteAreRefusedAndTheSessionGoesOn) {
  const std::string largest = '"' + std::string(kMaxSnapshotBytes - 2, 'x') + '"';
  const std::string over(kMaxSnapshotBytes + 1, 'x');
  struct Case {
    const char* name;
    std::deque<Step> data;
    std::string facts;    // the number of facts rows stored
    std::string metrics;  // and of metrics rows
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"both at the limit", {text(facts(web_.id, largest)), text(metrics(web_.id, largest))}, "1", "1", {}},
      {"facts over it", {text(facts(web_.id, over)), text(metrics(web_.id))}, "0", "1",
       {"websocket_snapshot_too_large|agent-web"}},
      {"metrics over it", {text(facts(web_.id)), text(metrics(web_.id, over))}, "1", "0",
       {"websocket_snapshot_too_large|agent-web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM audit_events; DELETE FROM facts_snapshots; DELETE FROM metrics_snapshots");
    auto script = handshake(web_);
    script.insert(script.end(), c.data.begin(), c.data.end());
    const Outcome outcome = run(script);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Closed);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM facts_snapshots"), c.facts);
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM metrics_snapshots"), c.metrics);
    EXPECT_EQ(security_actions(), c.recorded);
  }
}

TEST_F(SessionTest, OutputPastTheTasksCapAndOneChunkEndsTheSession) {
  // Both kinds carry the default cap of 1 MiB: the command's own, the drift check's assumed.
  const std::size_t limit = tarnex_domain::job::kDefaultMaxOutputBytes + kOutputChunkAllowance;
  struct Case {
    const char* name;
    bool command;  // otherwise a drift check
    std::vector<std::size_t> chunks;
    std::size_t stored;  // bytes
    bool exceeded;
  };
  const Case cases[] = {
      {"command output up to the limit", true, {limit - 10, 10}, limit, false},
      {"command output one byte past it", true, {limit - 10, 11}, limit - 10, true},
      {"one chunk past it", true, {limit + 1}, 0, true},
      {"drift check output one byte past it", false, {limit, 1}, limit, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "job-" + std::to_string(n++);
    if (c.command) {
      command_job(job, {"agent-web"});
    } else {
      drift_job(job, {"agent-web"});
    }
    raw().exec("DELETE FROM audit_events WHERE category = 'security'");
    auto script = handshake(web_);
    std::uint64_t sequence = 0;
    // Chunks of a task that was not delivered are refused, never stored, and never count.
    script.push_back(text(chunk("job-other", "job-other-task-0", 0, std::string(limit, 'o'))));
    for (std::size_t size : c.chunks) script.push_back(text(chunk(job, job + "-task-0", sequence++, std::string(size, 'y'))));
    script.push_back(text(result(job, job + "-task-0", 0)));
    const Outcome outcome = run(script);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, c.exceeded ? ScriptedSocket::Ending::Dropped : ScriptedSocket::Ending::Closed);
    EXPECT_EQ(raw().scalar("SELECT COALESCE(SUM(length(body)), 0) FROM job_output_chunks WHERE job_id = '" + job + "'"),
              std::to_string(c.stored));
    std::vector<std::string> recorded{"websocket_unexpected_task_data|agent-web"};
    if (c.exceeded) recorded.push_back("websocket_output_limit_exceeded|agent-web");
    EXPECT_EQ(security_actions(), recorded);
    EXPECT_EQ(job_status(job), c.exceeded ? "failed" : "success");
  }
  EXPECT_EQ(socket_->phases.back(), ReadPhase::Data) << "a session with a task is not held to the snapshots deadline";
}


// The agent's budgets bound what is stored of its messages, never what they answer: its refusal
// of the delivered task fails the target as refused, and the close frame follows that finish,
// whether the refusal and the event about it fit the budgets or not.
TEST_F(SessionTest, ARefusalFinishesItsTargetWhateverTheBudgetsLeft) {
  using Verdict = AgentDataBudget::Verdict;
  struct Case {
    const char* name;
    std::vector<Verdict> data_window;  // what the agent's data budget answered before the session
    bool events_spent;                 // the agent's security event budget is used up too
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"within the budgets", {}, false, {"task_verification_failed|agent-web"}},
      {"data budget reached in this message", {Verdict::Store}, false,
       {"websocket_data_budget_exceeded|agent-web"}},
      {"data budget spent and its refusal recorded already", {Verdict::Store, Verdict::Refuse}, false, {}},
      {"data and event budgets spent", {Verdict::Store}, true, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh budgets for each case.
    state().sessions = std::make_shared<AgentSessionBounds>();
    with_store([&](tarnex_store::SqliteStore& store) { ASSERT_TRUE(state().sessions->directory.load(store)); });
    const auto now = state().clock->steady_now();
    std::vector<Verdict> seen;
    for (std::size_t i = 0; i < c.data_window.size(); ++i) {
      seen.push_back(state().sessions->data.admit("agent-web", AgentDataBudget::kBytesPerMinute, now));
    }
    ASSERT_EQ(seen, c.data_window);
    for (unsigned i = 0; c.events_spent && i < SecurityEventBudget::kPerAgentPerMinute; ++i) {
      state().sessions->events.admit_agent("agent-web", "websocket_unexpected_task_data", now);
    }
    const std::string job = "job-" + std::to_string(++n);
    command_job(job, {"agent-web"});
    raw().exec("DELETE FROM audit_events WHERE category = 'security'");
    const Outcome outcome = run(handshake_then(
        {text(message(wire::WirePayload::SecurityEvent{"agent-web", "task_verification_failed", "bad signature"}))}));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Closed);
    EXPECT_EQ(job_status(job), "failed");
    EXPECT_EQ(raw().rows("SELECT value_text FROM audit_events WHERE action = 'job_failed' AND target = '" + job + "'"),
              std::vector<std::string>{"agent_id=agent-web,reason=refused"});
    EXPECT_EQ(security_actions(), c.recorded);
    EXPECT_FALSE(state().sessions->open.is_open("agent-web"));
  }
}

// A revoked key's session ends at once, whether the revocation came through this controller or
// is found by a heartbeat of the same agent: its connection is dropped without a close frame, its
// delivered target fails as "no_result", and what it sends afterwards is not stored.
TEST_F(SessionTest, ARevokedKeysOpenSessionEndsAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> revoke;
  };
  const Case cases[] = {
      {"revoked by this controller",
       [&] {
         raw().exec("UPDATE agents SET status = 'disabled' WHERE id = 'agent-web'");
         with_store([&](tarnex_store::SqliteStore& store) {
           end_revoked_session(store, state().sessions->open, "agent-web", state().clock->now());
         });
       }},
      {"disabled elsewhere and seen by a newer session's heartbeat",
       [&] {
         raw().exec("UPDATE agents SET status = 'disabled' WHERE id = 'agent-web'");
         const Outcome newer = run(handshake(web_));
         EXPECT_EQ(newer.ending, ScriptedSocket::Ending::Dropped);
         EXPECT_EQ(socket_->sent_tags(), (std::vector<std::string>{"auth_challenge", "auth_accepted"}));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("UPDATE agents SET status = 'online' WHERE id = 'agent-web'");
    const std::string job = "job-" + std::to_string(++n);
    command_job(job, {"agent-web"});
    ScopedLogCapture capture(LogProfile::Development);
    ParkedSession session;
    session.socket->script = handshake_then({text(chunk(job, job + "-task-0", 0, "before"))});
    session.socket->park = true;
    run_agent_session(session.socket, std::make_shared<InlineRunner>(), state(),
                      [&session](SessionResult r) { session.result = std::move(r); });
    ASSERT_TRUE(session.socket->parked);

    c.revoke();
    EXPECT_TRUE(session.socket->dropped_soon);
    EXPECT_EQ(job_status(job), "failed");
    EXPECT_FALSE(state().sessions->open.is_open("agent-web"));
    // A message that was on its way when the drop came is not stored.
    session.socket->resume(WireRead{WireRead::Kind::Text, encode(chunk(job, job + "-task-0", 1, "after"))});
    ASSERT_TRUE(session.result.has_value());
    EXPECT_TRUE(*session.result) << "the session ends quietly";
    EXPECT_EQ(session.socket->ending, ScriptedSocket::Ending::Dropped);
    EXPECT_EQ(raw().rows("SELECT body FROM job_output_chunks WHERE job_id = '" + job + "'"),
              std::vector<std::string>{"before"});
    EXPECT_EQ(raw().rows("SELECT value_text FROM audit_events WHERE action = 'job_failed' AND target = '" + job + "'"),
              std::vector<std::string>{"agent_id=agent-web,reason=no_result"});
    EXPECT_TRUE(capture.lines().empty());
  }
}

// A session that fails logs "controller_websocket_failed" once, at WARN, when it ends; a write
// that belongs to another session (the record of the one it replaced) never logs it. A peer that
// has not authenticated is cut before its record is written: the write that fails afterwards is
// that ended session's one failure line.
TEST_F(SessionTest, AFailedSessionLogsItsFailureOnce) {
  raw().exec("CREATE TRIGGER refuse_security BEFORE INSERT ON audit_events WHEN NEW.category = 'security' "
             "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  struct Case {
    const char* name;
    std::deque<Step> script;
    bool session_fails;
  };
  const Case cases[] = {
      {"a refused hello whose record cannot be written", {text(hello(web_)), text(heartbeat(web_.id))}, false},
      {"a refused heartbeat whose record cannot be written",
       {text(hello(web_)), signed_response(web_), text(heartbeat("agent-x"))}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.script);
    if (c.session_fails) {
      EXPECT_TRUE(outcome.error.starts_with("store error: ")) << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, "");
    }
    EXPECT_EQ(outcome.ending, ScriptedSocket::Ending::Dropped);
    ASSERT_EQ(outcome.logs.size(), 1u);
    EXPECT_NE(outcome.logs[0].find("WARN tarnex_controller: controller_websocket_failed error=store error: "),
              std::string::npos)
        << outcome.logs[0];
  }

  ParkedSession older;
  older.socket->script = handshake(web_);
  older.socket->park = true;
  run_agent_session(older.socket, std::make_shared<InlineRunner>(), state(),
                    [&older](SessionResult r) { older.result = std::move(r); });
  const Outcome newer = run(handshake_then({text(facts(web_.id)), text(metrics(web_.id))}));
  EXPECT_EQ(newer.error, "");
  EXPECT_EQ(newer.ending, ScriptedSocket::Ending::Closed);
  ASSERT_EQ(newer.logs.size(), 1u);
  EXPECT_NE(newer.logs[0].find("WARN tarnex_controller: controller_audit_write_failed "
                               "action=websocket_session_replaced agent_id=agent-web error=store error: "),
            std::string::npos)
      << newer.logs[0];
  older.socket->resume(WireRead{WireRead::Kind::Error, "Operation canceled"});
  ASSERT_TRUE(older.result.has_value());
  EXPECT_TRUE(*older.result);
}

}  // namespace
}  // namespace tarnex_controller::testing
