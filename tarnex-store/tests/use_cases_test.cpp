// The agent and job use cases run once over the in-memory fakes of their own tests and once
// over the real store, so that a behaviour the fakes allow but SQLite does not (or the reverse)
// shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tarnex/application/agent_use_cases.h"
#include "tarnex/application/job_use_cases.h"
#include "tarnex/base/hex.h"
#include "tarnex/core/identity.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/testing/application_fakes.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/job_samples.h"

namespace tarnex_store::testing {
namespace {

namespace app = tarnex_application;
using namespace std::chrono_literals;
using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentStatus;
using tarnex_domain::audit::AuditCategory;
using tarnex_domain::audit::AuditEvent;
using tarnex_domain::audit::AuditValue;
using tarnex_domain::job::JobRecord;
using tarnex_domain::job::TaskEnvelope;
using app::testing::kRunbook;
using app::testing::kSigningKey;
using app::testing::kVerifyKey;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow = TimePoint(1'700'000'000s);

// Names and fingerprints are unique in the store, so both derive from the id.
Agent make_agent(const std::string& id, AgentStatus status) {
  return Agent{AgentId::new_(id).value(),
               AgentName::new_("web-" + id).value(),
               {"pk-" + id, "0123456789abcdef" + tarnex_base::hex::encode(id)},
               {},
               {},
               {},
               status};
}

AgentLabel label(const char* key, const char* value) { return AgentLabel::new_(key, value).value(); }

// What a job use case left in a store for one agent: the envelope and the text it carries (the
// program of a command job, the document of the other kinds).
struct StoredTask {
  TaskEnvelope envelope;
  std::string text;
  bool operator==(const StoredTask&) const = default;
};

struct FakeBackend {
  app::testing::CallLog log;
  app::testing::FakeAgentRepository agents{log};
  app::testing::FakeJobRepository jobs{log};
  app::testing::FakeAuditRepository audit{log};

  void add(const Agent& agent) { agents.agents.emplace(agent.id.as_str(), agent); }
  std::vector<AuditEvent> events() const { return audit.events; }

  std::vector<std::string> job_ids() const {
    std::vector<std::string> ids;
    for (const JobRecord& job : jobs.jobs) ids.push_back(job.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<StoredTask> tasks_for(const std::string& agent_id) const {
    std::vector<StoredTask> tasks;
    for (const TaskEnvelope& envelope : jobs.assignments) {
      if (envelope.agent_id.as_str() != agent_id) continue;
      for (std::size_t i = 0; i < jobs.jobs.size(); ++i) {
        if (jobs.jobs[i].id == envelope.job_id) tasks.push_back({envelope, jobs.documents[i]});
      }
    }
    return tasks;
  }
};

// The store seen as the job repositories, forwarding each call as the controller's adapter does.
class StoreJobRepository final : public app::CommandJobRepository<StoreError>,
                                 public app::RunbookJobRepository<StoreError>,
                                 public app::DriftCheckJobRepository<StoreError> {
 public:
  explicit StoreJobRepository(SqliteStore& store) : store_(store) {}

  StoreResult<void> save_command_job(const JobRecord& job, const tarnex_domain::job::CommandTask& task) override {
    return store_.save_command_job_record(job, task);
  }
  StoreResult<void> save_runbook_job(const JobRecord& job, std::string_view document) override {
    return store_.save_runbook_job_record(job, document);
  }
  StoreResult<void> save_drift_check_job(const JobRecord& job, std::string_view document) override {
    return store_.save_drift_check_job_record(job, document);
  }
  StoreResult<void> save_task_assignment(const TaskEnvelope& envelope) override {
    return store_.save_task_assignment_record(envelope);
  }

 private:
  SqliteStore& store_;
};

struct SqliteBackend {
  tarnex_testing::TempDir dir;
  SqliteStore store = SqliteStore::open((dir.path() / "tarnex.db").string()).value();
  SqliteStore& agents = store;
  StoreJobRepository jobs{store};
  SqliteStore& audit = store;

  void add(const Agent& agent) { ASSERT_TRUE(store.insert_agent(agent).has_value()); }
  std::vector<AuditEvent> events() { return store.query_audit(100).value(); }

  std::vector<std::string> job_ids() {
    std::vector<std::string> ids;
    const auto summaries = store.list_job_summaries(100).value();
    for (const JobSummaryRecord& job : summaries) ids.push_back(job.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The tasks the agent would be sent, read back as the controller reads them.
  std::vector<StoredTask> tasks_for(const std::string& agent_id) {
    // Each read is held in a variable: a range over value() of the temporary would dangle.
    auto commands = store.list_pending_command_assignments_for_agent(agent_id).value();
    auto runbooks = store.list_pending_runbook_assignments_for_agent(agent_id).value();
    auto drift_checks = store.list_pending_drift_check_assignments_for_agent(agent_id).value();
    std::vector<StoredTask> tasks;
    for (auto& row : commands) tasks.push_back({std::move(row.envelope), std::move(row.task.program)});
    for (auto& row : runbooks) tasks.push_back({std::move(row.envelope), std::move(row.document)});
    for (auto& row : drift_checks) tasks.push_back({std::move(row.envelope), std::move(row.document)});
    return tasks;
  }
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

// ---- job use cases ------------------------------------------------------------------------

app::CreateCommandJobInput command_input(std::string job_id, std::string nonce_prefix) {
  return {std::move(job_id), {"a-1", "a-2"}, "printf", {"a", "b \"c\""}, "admin", true, std::move(nonce_prefix),
          30s,               kNow,           kNow + 300s};
}

app::CreateRunbookJobInput runbook_input(std::string job_id, std::string nonce_prefix) {
  return {std::move(job_id), {"a-1", "a-2"}, kRunbook, "admin", true, std::move(nonce_prefix), 30s, kNow, kNow + 300s};
}

app::CreateDriftCheckJobInput drift_input(std::string job_id, std::string nonce_prefix) {
  return {std::move(job_id), {"a-1", "a-2"}, "not parsed here", "ops", std::move(nonce_prefix), 30s, kNow, kNow + 300s};
}

// The envelopes a use case returned, or none after a failure (which the test reports).
template <class Out>
std::vector<TaskEnvelope> envelopes_of(const Out& out) {
  EXPECT_TRUE(out.has_value());
  return out ? out->envelopes : std::vector<TaskEnvelope>{};
}

// A backend holding the two target agents, with the three job use cases over it.
template <class Backend>
struct JobBench {
  JobBench() {
    backend.add(make_agent("a-1", AgentStatus::Online));
    backend.add(make_agent("a-2", AgentStatus::Online));
  }

  auto command(std::string job_id, std::string nonce_prefix) {
    return app::CreateCommandJob::execute(backend.jobs, backend.audit, kSigningKey,
                                          command_input(std::move(job_id), std::move(nonce_prefix)));
  }
  auto runbook(std::string job_id, std::string nonce_prefix) {
    return app::CreateRunbookJob::execute(backend.jobs, backend.audit, kSigningKey,
                                          runbook_input(std::move(job_id), std::move(nonce_prefix)));
  }
  auto drift_check(std::string job_id, std::string nonce_prefix) {
    return app::CreateDriftCheckJob::execute(backend.jobs, backend.audit, kSigningKey,
                                             drift_input(std::move(job_id), std::move(nonce_prefix)));
  }

  Backend backend;
};

template <class Backend>
class JobUseCasesOverBothStores : public ::testing::Test {
 protected:
  JobBench<Backend> bench_;
};

TYPED_TEST_SUITE(JobUseCasesOverBothStores, Backends);

// Each kind stores its row, one signed task per target that reads back exactly as the use case
// made it (the text an agent verifies included), and one audit event.
TYPED_TEST(JobUseCasesOverBothStores, EachKindReadsBackAsSignedWithOneAuditEvent) {
  struct Case {
    const char* job_id;
    std::function<std::vector<TaskEnvelope>(JobBench<TypeParam>&)> create;
    std::string text;
    AuditCategory category;
    const char* action;
    const char* actor;
    const char* value;
    app::TaskBodyLimits limits;  // what the delivered task body carries
  };
  const Case cases[] = {
      {"cmd-1", [](auto& t) { return envelopes_of(t.command("cmd-1", "n")); }, "printf", AuditCategory::Job,
       "job_created", "admin", "confirmed_high_risk=true,confirmed_by=admin,target_count=2",
       app::command_task_limits(30000, 1048576)},
      {"rb-1", [](auto& t) { return envelopes_of(t.runbook("rb-1", "n")); }, kRunbook, AuditCategory::Job,
       "runbook_job_created", "admin", "confirmed_high_risk=true,confirmed_by=admin,target_count=2",
       app::runbook_task_limits(30000, true)},
      {"dc-1", [](auto& t) { return envelopes_of(t.drift_check("dc-1", "n")); }, "not parsed here",
       AuditCategory::Drift, "drift_check_job_created", "ops", "created_by=ops,target_count=2",
       app::drift_check_task_limits()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    JobBench<TypeParam> bench;
    auto& b = bench.backend;
    const std::vector<TaskEnvelope> envelopes = c.create(bench);
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_EQ(b.job_ids(), std::vector<std::string>{c.job_id});
    for (const TaskEnvelope& envelope : envelopes) {
      const auto stored = b.tasks_for(envelope.agent_id.as_str());
      ASSERT_EQ(stored, (std::vector<StoredTask>{{envelope, c.text}}));
      EXPECT_TRUE(tarnex_core::identity::verify_challenge_signature(
                      kVerifyKey, app::signed_task_text(stored[0].envelope, c.limits),
                      stored[0].envelope.signature.value_or(""))
                      .value_or(false));
    }
    const auto events = b.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (AuditEvent{c.category, c.action, c.actor, c.job_id, AuditValue::plain(c.value), kNow}));
  }
}

// A job id is used once, whatever the kind: the second job is refused at its row, before any of
// its assignments or its event, and the first job stays whole.
TYPED_TEST(JobUseCasesOverBothStores, RepeatedJobIdIsRefusedAtTheRow) {
  auto& b = this->bench_.backend;
  const auto first = envelopes_of(this->bench_.command("job-1", "n"));
  const auto again = this->bench_.drift_check("job-1", "dc");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().as_repository(), nullptr);
  EXPECT_EQ(b.job_ids(), std::vector<std::string>{"job-1"});
  EXPECT_EQ(b.tasks_for("a-1"), (std::vector<StoredTask>{{first.at(0), "printf"}}));
  EXPECT_EQ(b.events().size(), 1u);
}

// Nonces are unique across jobs. Nothing here is one transaction, so a job whose first nonce is
// taken keeps its row and loses its assignments and event: callers that need all or nothing
// (the controller) wrap the use case in one.
TYPED_TEST(JobUseCasesOverBothStores, TakenNonceFailsAtTheFirstAssignmentAndKeepsTheRow) {
  auto& b = this->bench_.backend;
  const auto first = envelopes_of(this->bench_.runbook("rb-1", "n"));
  const auto second = this->bench_.command("cmd-2", "n");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().as_repository(), nullptr);
  EXPECT_EQ(b.job_ids(), (std::vector<std::string>{"cmd-2", "rb-1"}));
  EXPECT_EQ(b.tasks_for("a-1"), (std::vector<StoredTask>{{first.at(0), kRunbook}}));
  EXPECT_EQ(b.tasks_for("a-2"), (std::vector<StoredTask>{{first.at(1), kRunbook}}));
  EXPECT_EQ(b.events().size(), 1u);
}

}  // namespace
}  // namespace tarnex_store::testing
