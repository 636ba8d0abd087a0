#include "session/data_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "session/agent_session.h"

namespace tarnex_controller {
namespace {

namespace wire = tarnex_protocol;
using Clock = AgentDataBudget::Clock;
using Verdict = AgentDataBudget::Verdict;
using Outcome = DataCheck::Outcome;

constexpr std::uint64_t kMiB = 1024 * 1024;
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

wire::WireMessage message(wire::WirePayload payload) {
  wire::WireMessage m;
  m.message_id = "msg-1";
  m.correlation_id = "corr-1";
  m.agent_id = "agent-web";
  m.timestamp_ms = 1;
  m.payload = std::move(payload);
  return m;
}

// A JSON string of exactly `size` bytes.
std::string json_text(std::size_t size) { return '"' + std::string(size - 2, 'x') + '"'; }

TEST(AgentDataBudgetTest, EachAgentStoresFourMebibytesAMinuteAndOneRefusalIsRecorded) {
  AgentDataBudget budget;
  EXPECT_EQ(budget.admit("agent-a", 3 * kMiB, t0), Verdict::Store);
  EXPECT_EQ(budget.admit("agent-a", kMiB, t0 + std::chrono::seconds(10)), Verdict::Store);
  EXPECT_EQ(budget.admit("agent-a", 1, t0 + std::chrono::seconds(20)), Verdict::Refuse);
  EXPECT_EQ(budget.admit("agent-a", 1, t0 + std::chrono::seconds(30)), Verdict::Drop);
  EXPECT_EQ(budget.admit("agent-a", 0, t0 + std::chrono::seconds(59)), Verdict::Store);
  // Another agent has a window of its own.
  EXPECT_EQ(budget.admit("agent-b", 4 * kMiB, t0 + std::chrono::seconds(30)), Verdict::Store);
  // A minute after its window opened, the agent has its whole budget again, and a refusal in
  // the new window is recorded once more.
  EXPECT_EQ(budget.admit("agent-a", 4 * kMiB, t0 + std::chrono::seconds(60)), Verdict::Store);
  EXPECT_EQ(budget.admit("agent-a", 1, t0 + std::chrono::seconds(61)), Verdict::Refuse);
  // One report larger than the whole budget is never stored.
  EXPECT_EQ(budget.admit("agent-c", 4 * kMiB + 1, t0), Verdict::Refuse);
}

TEST(AgentDataBudgetTest, TheTableOfAgentsStaysBounded) {
  AgentDataBudget budget;
  for (std::size_t i = 0; i < AgentDataBudget::kMaxAgents; ++i) {
    ASSERT_EQ(budget.admit("agent-" + std::to_string(i), 5 * kMiB, t0), Verdict::Refuse);
  }
  // A full table lets an agent it cannot track through, and does not grow.
  EXPECT_EQ(budget.admit("agent-new", 5 * kMiB, t0 + std::chrono::seconds(30)), Verdict::Store);
  EXPECT_EQ(budget.tracked(), AgentDataBudget::kMaxAgents);
  // Once their windows have ended, the old agents make room.
  EXPECT_EQ(budget.admit("agent-new", 5 * kMiB, t0 + std::chrono::seconds(60)), Verdict::Refuse);
  EXPECT_EQ(budget.tracked(), 1u);
}

TEST(DataCheckTest, TextsAreBoundedAtTheLimitAndRefusedOneByteOver) {
  // Texts as written in JSON, their quotes counted: 64 KiB in all is the largest allowed.
  const std::string at_limit(kMaxReportTextBytes - 2, 'd');
  const std::string over(kMaxReportTextBytes - 1, 'd');
  // A control character takes six bytes as written: the same bound holds escaped.
  const std::string controls_at_limit((kMaxReportTextBytes - 2) / 6, '\x01');
  const std::string controls_over((kMaxReportTextBytes - 2) / 6 + 1, '\x01');
  struct Case {
    const char* name;
    wire::WirePayload payload;
    std::string correlation_id;
    Outcome outcome;
  };
  using P = wire::WirePayload;
  const Case cases[] = {
      {"event detail at the limit", P::SecurityEvent{"agent-web", "refused", at_limit}, "c", Outcome::Store},
      {"event detail over it", P::SecurityEvent{"agent-web", "refused", over}, "c", Outcome::Refuse},
      {"event action over it", P::SecurityEvent{"agent-web", over, "d"}, "c", Outcome::Refuse},
      {"escaped detail at the limit", P::SecurityEvent{"agent-web", "refused", controls_at_limit}, "c",
       Outcome::Store},
      {"escaped detail over it", P::SecurityEvent{"agent-web", "refused", controls_over}, "c", Outcome::Refuse},
      {"drift texts at the limit", P::DriftReport{"agent-web", "drifted", at_limit, at_limit}, "c", Outcome::Store},
      {"drift expected over it", P::DriftReport{"agent-web", "drifted", over, "a"}, "c", Outcome::Refuse},
      {"drift actual over it", P::DriftReport{"agent-web", "drifted", "e", over}, "c", Outcome::Refuse},
      {"drift status over it", P::DriftReport{"agent-web", over, "e", "a"}, "c", Outcome::Refuse},
      // Every text of the message counts towards its whole.
      {"a whole message over 1 MiB", P::SecurityEvent{"agent-web", "refused", at_limit},
       std::string(kMaxReportMessageBytes, 'c'), Outcome::Refuse},
      // Another agent's report is the store step's to refuse, whatever its size.
      {"another agent's report", P::SecurityEvent{"agent-other", "refused", over}, "c", Outcome::Store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDataBudget budget;
    wire::WireMessage m = message(c.payload);
    m.correlation_id = c.correlation_id;
    const DataCheck checked = check_agent_data(m, "agent-web", budget, t0);
    EXPECT_EQ(checked.outcome, c.outcome);
    EXPECT_EQ(checked.refusal, c.outcome == Outcome::Refuse ? "websocket_message_too_large" : "");
  }
}

TEST(DataCheckTest, SnapshotsMustBeJsonWithinTheReadersDepth) {
  using P = wire::WirePayload;
  const std::string nested_too_deep = std::string(500'000, '[') + std::string(500'000, ']');
  const std::string nested_deepest = std::string(127, '[') + std::string(127, ']');
  struct Case {
    const char* name;
    P payload;
    Outcome outcome;
    std::string_view refusal;
    bool degraded;
  };
  const Case cases[] = {
      {"facts at the size limit", P::FactsSnapshot{"agent-web", json_text(kMaxSnapshotBytes)}, Outcome::Store, "",
       false},
      {"facts one byte over", P::FactsSnapshot{"agent-web", json_text(kMaxSnapshotBytes + 1)}, Outcome::Refuse,
       "websocket_snapshot_too_large", false},
      {"metrics one byte over", P::MetricsSnapshot{"agent-web", json_text(kMaxSnapshotBytes + 1)}, Outcome::Refuse,
       "websocket_snapshot_too_large", false},
      {"facts nested as deep as the reader goes", P::FactsSnapshot{"agent-web", nested_deepest}, Outcome::Store, "",
       false},
      {"facts of 1 MB nested deeper", P::FactsSnapshot{"agent-web", nested_too_deep}, Outcome::Refuse,
       "websocket_snapshot_invalid_json", false},
      {"metrics nested deeper", P::MetricsSnapshot{"agent-web", nested_too_deep}, Outcome::Refuse,
       "websocket_snapshot_invalid_json", false},
      {"facts that are not JSON", P::FactsSnapshot{"agent-web", "{\"a\":1} and more"}, Outcome::Refuse,
       "websocket_snapshot_invalid_json", false},
      {"degraded facts", P::FactsSnapshot{"agent-web", R"({"os":"x","degraded":{"n":[1],"status":true}})"},
       Outcome::Store, "", true},
      {"degraded metrics are not read", P::MetricsSnapshot{"agent-web", R"({"degraded":{"status":true}})"},
       Outcome::Store, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDataBudget budget;
    const DataCheck checked = check_agent_data(message(c.payload), "agent-web", budget, t0);
    EXPECT_EQ(checked.outcome, c.outcome);
    EXPECT_EQ(checked.refusal, c.refusal);
    EXPECT_EQ(checked.reports_degraded, c.degraded);
  }
}

// The budget counts every report of the agent, and only what would be stored.
TEST(DataCheckTest, ReportsBeyondTheAgentsBudgetAreRefusedOnceAMinuteThenDropped) {
  using P = wire::WirePayload;
  AgentDataBudget budget;
  const auto check = [&](P payload, Clock::time_point at) {
    return check_agent_data(message(std::move(payload)), "agent-web", budget, at);
  };
  const std::string mebibyte = json_text(kMaxSnapshotBytes);
  // Refused for their size or form: not counted.
  EXPECT_EQ(check(P::FactsSnapshot{"agent-web", mebibyte + " "}, t0).refusal, "websocket_snapshot_too_large");
  EXPECT_EQ(check(P::FactsSnapshot{"agent-web", "x"}, t0).refusal, "websocket_snapshot_invalid_json");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check(P::MetricsSnapshot{"agent-web", mebibyte}, t0).outcome, Outcome::Store);
  EXPECT_EQ(check(P::DriftReport{"agent-web", "drifted", std::string(60'000, 'e'), std::string(60'000, 'a')}, t0).outcome,
            Outcome::Store);
  const DataCheck over = check(P::FactsSnapshot{"agent-web", mebibyte}, t0 + std::chrono::seconds(1));
  EXPECT_EQ(over.outcome, Outcome::Refuse);
  EXPECT_EQ(over.refusal, "websocket_data_budget_exceeded");
  EXPECT_EQ(check(P::FactsSnapshot{"agent-web", mebibyte}, t0 + std::chrono::seconds(2)).outcome, Outcome::Drop);
  // What is left of the budget still takes a smaller report.
  EXPECT_EQ(check(P::SecurityEvent{"agent-web", "refused", std::string(60'000, 'd')}, t0 + std::chrono::seconds(3))
                .outcome,
            Outcome::Store);
  EXPECT_EQ(check(P::FactsSnapshot{"agent-web", mebibyte}, t0 + std::chrono::seconds(60)).outcome, Outcome::Store);
}

}  // namespace
}  // namespace tarnex_controller
