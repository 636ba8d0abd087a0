// The agent use cases run once over the in-memory fakes of their own tests and once over the
// real store, so that a behaviour the fakes allow but SQLite does not (or the reverse) shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fakes.h"
#include "tarnex/application/agent_use_cases.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/testing/files.h"

namespace tarnex_store::testing {
namespace {

namespace app = tarnex_application;
using namespace std::chrono_literals;
using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentStatus;
using tarnex_domain::audit::AuditEvent;
using tarnex_domain::audit::AuditValue;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow = TimePoint(1'700'000'000s);

Agent make_agent(const std::string& id, AgentStatus status) {
  return Agent{AgentId::new_(id).value(), AgentName::new_("web-" + id).value(), {"pk-" + id, "0123456789abcdef"}, {}, {}, {},
               status};
}

AgentLabel label(const char* key, const char* value) { return AgentLabel::new_(key, value).value(); }

struct FakeBackend {
  app::testing::CallLog log;
  app::testing::FakeAgentRepository agents{log};
  app::testing::FakeAuditRepository audit{log};

  void add(const Agent& agent) { agents.agents.emplace(agent.id.as_str(), agent); }
  std::vector<AuditEvent> events() const { return audit.events; }
};

struct SqliteBackend {
  tarnex_testing::TempDir dir;
  SqliteStore store = SqliteStore::open((dir.path() / "tarnex.db").string()).value();
  SqliteStore& agents = store;
  SqliteStore& audit = store;

  void add(const Agent& agent) { ASSERT_TRUE(store.insert_agent(agent).has_value()); }
  std::vector<AuditEvent> events() { return store.query_audit(100).value(); }
};

template <class Backend>
class AgentUseCasesOverBothStores : public ::testing::Test {
 protected:
  Backend backend_;
};

using Backends = ::testing::Types<FakeBackend, SqliteBackend>;
TYPED_TEST_SUITE(AgentUseCasesOverBothStores, Backends);

TYPED_TEST(AgentUseCasesOverBothStores, RevokeDisablesAuditsOnceAndLeavesUnknownAgentsAlone) {
  auto& b = this->backend_;
  b.add(make_agent("a-1", AgentStatus::Online));
  const auto first = app::RevokeAgentKey::execute(b.agents, b.audit, {"a-1", "admin", kNow});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->status, AgentStatus::Disabled);
  const auto again = app::RevokeAgentKey::execute(b.agents, b.audit, {"a-1", "admin", kNow});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, **first);
  const auto unknown = app::RevokeAgentKey::execute(b.agents, b.audit, {"nobody", "admin", kNow});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());

  const auto events = b.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "agent_key_revoked");
  EXPECT_EQ(events[0].target, "a-1");
  EXPECT_EQ(events[0].value, AuditValue::plain("status=revoked"));
  EXPECT_EQ(events[0].occurred_at, kNow);
}

TYPED_TEST(AgentUseCasesOverBothStores, UpdateLabelsReplacesTheWholeListAndReadsItBack) {
  auto& b = this->backend_;
  Agent agent = make_agent("a-1", AgentStatus::Online);
  agent.labels = {label("old", "1")};
  b.add(agent);
  const auto updated = app::UpdateAgentLabels::execute(
      b.agents, b.audit, {"a-1", {label("role", "web"), label("env", "prod")}, "admin", kNow});
  ASSERT_TRUE(updated.has_value());
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->labels, (std::vector<AgentLabel>{label("role", "web"), label("env", "prod")}));
  const auto cleared = app::UpdateAgentLabels::execute(b.agents, b.audit, {"a-1", {}, "admin", kNow});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE((*cleared)->labels.empty());
  const auto unknown = app::UpdateAgentLabels::execute(b.agents, b.audit, {"nobody", {}, "admin", kNow});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());

  // The store lists the newest event first, the fakes in writing order: compare as a set.
  const auto events = b.events();
  ASSERT_EQ(events.size(), 2u);
  for (const char* value : {"label_count=2", "label_count=0"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const AuditEvent& event) {
                              return event.action == "agent_labels_updated" && event.value == AuditValue::plain(value);
                            }),
              1);
  }
}

}  // namespace
}  // namespace tarnex_store::testing
