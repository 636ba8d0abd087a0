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

  // The security events recorded by the controller for the agent, oldest first.
  std::vector<std::string> refusals() {
    return RawDb(database()).rows("SELECT action FROM audit_events WHERE category = 'security' AND actor = 'system' "
                                  "AND target = '" + agent_.id + "' ORDER BY id");
  }

  EnrolledAgent agent_;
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

}  // namespace
}  // namespace corvath_e2e
