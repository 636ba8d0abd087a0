// An enrolled agent that keeps to the protocol's form but not to its bounds: what it reports is
// bounded in size and in rate, and a refusal is recorded with a fixed text. Against the real
// binary on loopback, with the agent's side of the session played from here.

#include <filesystem>
#include <string>
#include <vector>

#include "controller_road.h"
#include "hostile_peer.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/testing/store_fixture.h"

namespace corvath_e2e {
namespace {

namespace wire = tarnex_protocol;
using Payload = wire::WirePayload;
using tarnex_store::testing::RawDb;

class HostileAgentData : public ControllerRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(init_controller());
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_NO_FATAL_FAILURE(create_enrollment_token());
    const RunResult init = run_corvath({"agent", "init", "--url", url_, "--token", enrollment_token_, "--name",
                                        "web-01", "--data-dir", "web-01"},
                                       in_dir_);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    agent_ = read_enrolled_agent(dir_.path() / "web-01");
  }

  // The handshake and the heartbeat, as a genuine agent plays them.
  bool open(ScriptedAgent& peer) {
    return peer.upgraded() && peer.authenticate() && peer.send(Payload::Heartbeat{agent_.id, "online"});
  }

  std::filesystem::path database() const { return dir_.path() / "ctl" / "controller" / "tarnex.db"; }

  // A command job for the agent, and the session that is delivered it, read up to its task.
  // Call with ASSERT_NO_FATAL_FAILURE.
  void deliver_job(ScriptedAgent& peer, const std::string& job_id) {
    const std::string created =
        http_text(port_, "POST", "/api/jobs/command", admin_token_,
                  R"({"job_id":")" + job_id + R"(","target_agent_ids":[")" + agent_.id +
                      R"("],"program":"/bin/true","args":[],"timeout_seconds":30,"confirmed_high_risk":true})");
    ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
    ASSERT_TRUE(open(peer));
    ASSERT_TRUE(peer.send(Payload::FactsSnapshot{agent_.id, "{}"}));
    ASSERT_TRUE(peer.send(Payload::MetricsSnapshot{agent_.id, "{}"}));
    const auto task = peer.receive();
    const auto* assignment = task ? task->payload.get_if<Payload::TaskAssignment>() : nullptr;
    ASSERT_TRUE(assignment != nullptr);
    task_id_ = assignment->envelope.task_id;
  }

  // "action|value" of the job's audit events since its creation, oldest first.
  std::vector<std::string> job_events(const std::string& job_id) {
    return RawDb(database()).rows("SELECT action, value_text FROM audit_events WHERE category = 'job' AND target = '" +
                                  job_id + "' AND action != 'job_created' ORDER BY id");
  }

  // The security events recorded by the controller for the agent, oldest first.
  std::vector<std::string> refusals() {
    return RawDb(database()).rows("SELECT action FROM audit_events WHERE category = 'security' AND actor = 'system' "
                                  "AND target = '" + agent_.id + "' ORDER BY id");
  }

  EnrolledAgent agent_;
  // The task delivered by deliver_job.
  std::string task_id_;
};

TEST_F(HostileAgentData, OversizedReportsAreRefusedAndRecordedWithAFixedText) {
  const std::string over(64 * 1024, 'x');
  const std::string within(60'000, 'x');
  struct Case {
    const char* name;
    std::vector<Payload> data;  // the rest of a session without a task
    std::vector<std::string> recorded;
    const char* stored_query;  // what of the reports is stored
    const char* stored;
  };
  const Case cases[] = {
      {"a security event with a detail over 64 KiB", {Payload::SecurityEvent{agent_.id, "task_refused", over}},
       {"websocket_message_too_large"}, "SELECT count(*) FROM audit_events WHERE actor = 'agent'", "0"},
      {"a security event with an action over 64 KiB", {Payload::SecurityEvent{agent_.id, over, "d"}},
       {"websocket_message_too_large"}, "SELECT count(*) FROM audit_events WHERE actor = 'agent'", "0"},
      {"a drift report whose actual text is over 64 KiB",
       {Payload::DriftReport{agent_.id, "drifted", "e", over}, Payload::MetricsSnapshot{agent_.id, "{}"}},
       {"websocket_message_too_large"}, "SELECT count(*) FROM drift_reports", "0"},
      {"a security event within the bounds", {Payload::SecurityEvent{agent_.id, "task_refused", within}}, {},
       "SELECT length(value_text) FROM audit_events WHERE actor = 'agent'", "60007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDb(database()).exec("DELETE FROM audit_events; DELETE FROM drift_reports");
    ScriptedAgent peer(port_, agent_, 30);
    ASSERT_TRUE(open(peer));
    for (const Payload& payload : c.data) ASSERT_TRUE(peer.send(payload));
    EXPECT_TRUE(peer.next_opcode() == 0x8);
    EXPECT_EQ(refusals(), c.recorded);
    EXPECT_EQ(RawDb(database()).scalar(c.stored_query), c.stored);
  }
  // No row holds what the agent sent beyond the bounds.
  EXPECT_EQ(RawDb(database()).scalar("SELECT count(*) FROM audit_events WHERE length(action) > 65536 OR "
                                     "length(value_text) > 65536"),
            "0");
}

// A facts body nested deeper than the reader goes would make every later reading of it fail.
TEST_F(HostileAgentData, AFactsBodyNestedTooDeepIsRefused) {
  {
    ScriptedAgent peer(port_, agent_, 30);
    ASSERT_TRUE(open(peer));
    ASSERT_TRUE(peer.send(Payload::FactsSnapshot{agent_.id, R"({"hostname":"web-01"})"}));
    ASSERT_TRUE(peer.send(Payload::MetricsSnapshot{agent_.id, "{}"}));
    ASSERT_TRUE(peer.next_opcode() == 0x8);
  }
  ScriptedAgent peer(port_, agent_, 30);
  ASSERT_TRUE(open(peer));
  ASSERT_TRUE(peer.send(Payload::FactsSnapshot{agent_.id, std::string(500'000, '[') + std::string(500'000, ']')}));
  ASSERT_TRUE(peer.send(Payload::MetricsSnapshot{agent_.id, "{}"}));
  EXPECT_TRUE(peer.next_opcode() == 0x8);
  EXPECT_EQ(refusals(), std::vector<std::string>{"websocket_snapshot_invalid_json"});
  const std::string latest = http_get_text(port_, "/api/agents/" + agent_.id + "/facts/latest", admin_token_);
  EXPECT_TRUE(latest.starts_with("HTTP/1.1 200 ")) << latest.substr(0, 300);
  EXPECT_NE(latest.find("web-01"), std::string::npos) << latest.substr(0, 300);
}

// Sessions one after the other, each with two snapshots of about 1 MiB: the agent's budget
// stores 4 MiB of them a minute, and says so once a minute.
TEST_F(HostileAgentData, BackToBackSnapshotsStayWithinTheAgentsBudget) {
  const std::string mebibyte = R"({"pad":")" + std::string(1024 * 1024 - 10, 'x') + R"("})";
  const auto at_rest = std::filesystem::file_size(database());
  constexpr int kSessions = 12;
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    ScriptedAgent peer(port_, agent_, 30);
    ASSERT_TRUE(open(peer));
    ASSERT_TRUE(peer.send(Payload::FactsSnapshot{agent_.id, mebibyte}));
    ASSERT_TRUE(peer.send(Payload::MetricsSnapshot{agent_.id, mebibyte}));
    ASSERT_TRUE(peer.next_opcode() == 0x8);
  }
  RawDb db(database());
  const std::uint64_t stored = std::stoull(
      db.scalar("SELECT (SELECT coalesce(sum(length(body)), 0) FROM facts_snapshots) + "
                "(SELECT coalesce(sum(length(body)), 0) FROM metrics_snapshots)"));
  // One window, or two should the sessions have taken more than a minute.
  const std::vector<std::string> events = refusals();
  ASSERT_GE(events.size(), 1u);
  EXPECT_LE(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(event, "websocket_data_budget_exceeded");
  EXPECT_LE(stored, events.size() * 4u * 1024 * 1024);
  EXPECT_LT(std::filesystem::file_size(database()), at_rest + 10u * 1024 * 1024);
}

// The budgets bound what an agent has stored, never what its answers decide: with its data and
// event budgets spent, the agent's refusal of a delivered task still fails the task's target at
// once, and the close frame that confirms the refusal comes after that finish.
TEST_F(HostileAgentData, ARefusalWithTheAgentsBudgetsSpentFailsItsJobAtOnce) {
  const auto padded = [](std::size_t size) { return R"({"pad":")" + std::string(size - 10, 'x') + R"("})"; };
  ScriptedAgent peer(port_, agent_, 30);
  ASSERT_NO_FATAL_FAILURE(deliver_job(peer, "job-refused"));
  // With the session's two small snapshots, these fill the data budget of the minute to the
  // byte; the next one is refused and recorded. Chunks for a task that was not delivered spend
  // the rest of the event budget.
  const std::size_t mebibyte = 1024 * 1024;
  for (std::size_t size : {mebibyte, mebibyte, mebibyte, mebibyte - 4, mebibyte}) {
    ASSERT_TRUE(peer.send(Payload::FactsSnapshot{agent_.id, padded(size)}));
  }
  for (std::uint64_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(peer.send(Payload::OutputChunk{"job-other", "job-other-task", wire::OutputStream::Stdout, i, "x"}));
  }
  ASSERT_TRUE(peer.send(Payload::SecurityEvent{agent_.id, "task_verification_failed", "task signature is invalid"}));
  EXPECT_EQ(peer.next_opcode(), 0x8) << "the refusal is confirmed";
  EXPECT_EQ(RawDb(database()).scalar("SELECT status FROM jobs WHERE id = 'job-refused'"), "failed");
  EXPECT_EQ(job_events("job-refused"), (std::vector<std::string>{"job_started|agent_id=" + agent_.id,
                                                                 "job_failed|agent_id=" + agent_.id + ",reason=refused"}));
  const std::vector<std::string> events = refusals();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "websocket_data_budget_exceeded");
  EXPECT_EQ(RawDb(database()).scalar("SELECT count(*) FROM audit_events WHERE actor = 'agent'"), "0")
      << "the refusal's own text is over the budget";
}

// Revoking an agent's key ends its open session at once: the connection is dropped without a
// close frame, what the agent still sends is not stored, and its delivered task fails.
TEST_F(HostileAgentData, RevokingAKeyEndsItsSessionAtOnce) {
  ScriptedAgent peer(port_, agent_, 30);
  ASSERT_NO_FATAL_FAILURE(deliver_job(peer, "job-cut"));
  ASSERT_TRUE(peer.send(Payload::OutputChunk{"job-cut", task_id_, wire::OutputStream::Stdout, 0, "before"}));
  // The chunk is stored before the revocation, which queues behind it for the store.
  ASSERT_TRUE(eventually([&] { return RawDb(database()).scalar("SELECT count(*) FROM job_output_chunks") == "1"; }));

  const std::string revoked = http_text(port_, "POST", "/api/agents/" + agent_.id + "/revoke-key", admin_token_, "");
  ASSERT_TRUE(revoked.starts_with("HTTP/1.1 200")) << revoked;
  EXPECT_TRUE(peer.hung_up_within(2000));
  // Whatever still reaches the controller of the session is not stored.
  (void)peer.send(Payload::OutputChunk{"job-cut", task_id_, wire::OutputStream::Stdout, 1, "after"});
  (void)peer.send(Payload::TaskResult{"job-cut", task_id_, 0});
  EXPECT_TRUE(peer.dropped_without_close_frame());

  RawDb db(database());
  EXPECT_EQ(db.rows("SELECT body FROM job_output_chunks"), std::vector<std::string>{"before"});
  EXPECT_EQ(db.scalar("SELECT status FROM jobs WHERE id = 'job-cut'"), "failed");
  EXPECT_EQ(job_events("job-cut"), (std::vector<std::string>{"job_started|agent_id=" + agent_.id,
                                                             "job_failed|agent_id=" + agent_.id + ",reason=no_result"}));
}

}  // namespace
}  // namespace corvath_e2e
