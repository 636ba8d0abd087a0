#include <algorithm>
#include <tuple>

#include "tarnex/base/time.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_store::testing {
namespace {

namespace job = tarnex_domain::job;
namespace agent = tarnex_domain::agent;
namespace app = tarnex_application;
using std::chrono::milliseconds;

job::JobRecord job_record(const std::string& id, milliseconds timeout = milliseconds(30'000)) {
  return job::JobRecord{id, timeout, job::RiskLevel::High,
                        job::ApprovalRequirement::AdminConfirmation, job::JobStatus::Queued};
}

job::TaskEnvelope envelope(const std::string& job_id, int index, const std::string& agent_id) {
  const std::string i = std::to_string(index);
  return job::TaskEnvelope{
      .job_id = job_id,
      .task_id = job_id + "-task-" + i,
      .agent_id = agent::AgentId::new_(agent_id).value(),
      .nonce = job_id + "-" + i,
      .payload_hash = "command:" + i + ":" + agent_id,
      .signature = std::string(128, 'f'),
      .issued_at = at(100),
      .expires_at = at(160),
  };
}

class JobsTest : public StoreTest {
 protected:
  JobsTest() { add_agents(3); }

  // A queued command job with one assignment per listed agent, in order.
  void command_job(const std::string& id, const std::vector<std::string>& agents) {
    const auto task = job::CommandTask::new_("printf", {"demo", "ok"}, milliseconds(30'000)).value();
    auto tx = must(store_.begin_immediate());
    must(store_.save_command_job_record(job_record(id), task));
    for (std::size_t i = 0; i < agents.size(); ++i) {
      must(store_.save_task_assignment_record(envelope(id, static_cast<int>(i), agents[i])));
    }
    must(tx.commit());
  }

  std::vector<std::string> pending_command_tasks(const std::string& agent_id) {
    std::vector<std::string> ids;
    for (const auto& p : must(store_.list_pending_command_assignments_for_agent(agent_id))) {
      ids.push_back(p.envelope.task_id);
    }
    return ids;
  }

  std::string job_status(const std::string& id) {
    return raw().scalar("SELECT status FROM jobs WHERE id = '" + id + "'");
  }
};

TEST_F(JobsTest, JobRowsHoldExactlyTheirKindsColumns) {
  const auto task =
      job::CommandTask::new_("printf", {"a b", "\"q\""}, milliseconds(1500)).value();
  must(store_.save_command_job_record(job_record("job-c", milliseconds(1500)), task));
  must(store_.save_runbook_job_record(job_record("job-r"), "name: r"));
  auto drift = job_record("job-d");
  drift.risk = job::RiskLevel::Low;
  drift.approval_requirement = job::ApprovalRequirement::NotRequired;
  must(store_.save_drift_check_job_record(drift, "name: p"));
  EXPECT_EQ(raw().rows("SELECT id, status, risk, approval_requirement, timeout_ms, "
                       "command_program, command_args_json, command_max_output_bytes, "
                       "runbook_document, drift_policy_document FROM jobs ORDER BY id"),
            (std::vector<std::string>{
                "job-c|queued|high|admin_confirmation|1500|printf|[\"a b\",\"\\\"q\\\"\"]|1048576|"
                "NULL|NULL",
                "job-d|queued|low|not_required|30000|NULL|[]|1048576|NULL|name: p",
                "job-r|queued|high|admin_confirmation|30000|NULL|[]|1048576|name: r|NULL"}));
  EXPECT_EQ(debug_of(store_.save_runbook_job_record(job_record("job-r"), "x")),
            "ConstraintViolation(\"UNIQUE constraint failed: jobs.id\")");
}

TEST_F(JobsTest, AssignmentsMustBeSignedAndReferToExistingRows) {
  command_job("job-1", {});
  auto unsigned_envelope = envelope("job-1", 0, "agent-1");
  unsigned_envelope.signature.reset();
  EXPECT_EQ(debug_of(store_.save_task_assignment_record(unsigned_envelope)),
            "Domain(\"task assignment must be signed\")");
  EXPECT_EQ(debug_of(store_.save_task_assignment_record(envelope("job-1", 0, "ghost"))),
            "ConstraintViolation(\"FOREIGN KEY constraint failed\")");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM task_assignments"), "0");

  auto e = envelope("job-1", 0, "agent-1");
  e.issued_at = at(1) + milliseconds(900);
  e.expires_at = at(-3);
  must(store_.save_task_assignment_record(e));
  EXPECT_EQ(raw().scalar("SELECT issued_at, expires_at, payload_hash FROM task_assignments"),
            "1|0|command:0:agent-1");
  auto nonce_again = envelope("job-1", 1, "agent-2");
  nonce_again.nonce = e.nonce;
  EXPECT_EQ(debug_of(store_.save_task_assignment_record(nonce_again)),
            "ConstraintViolation(\"UNIQUE constraint failed: task_assignments.nonce\")");
}

TEST_F(JobsTest, SummariesNewestFirstWithTargetCounts) {
  command_job("job-a", {"agent-1", "agent-2"});
  must(store_.save_runbook_job_record(job_record("job-b"), "doc"));
  command_job("job-c", {"agent-3"});
  RawDb db = raw();
  db.exec("UPDATE jobs SET created_at = 50; UPDATE jobs SET created_at = 40 WHERE id = 'job-c'");

  const auto jobs = must(store_.list_job_summaries(10));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0], (JobSummaryRecord{"job-b", "queued", "high", {}, std::nullopt, at(50), 0}));
  EXPECT_EQ(jobs[1], (JobSummaryRecord{"job-a", "queued", "high", {"demo", "ok"},
                                       std::string("printf"), at(50), 2}));
  EXPECT_EQ(jobs[2].id, "job-c");
  EXPECT_TRUE(must(store_.list_job_summaries(0)).empty());

  // At most 100 rows, whatever the limit asks for.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
          "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, created_at) "
          "SELECT 'bulk-' || i, 'queued', 'high', 'admin_confirmation', 1000, 1 FROM n");
  EXPECT_EQ(must(store_.list_job_summaries(500)).size(), 100u);

  db.exec("UPDATE jobs SET command_args_json = '[1]' WHERE id = 'job-a'");
  EXPECT_EQ(debug_of(store_.list_job_summaries(500)),
            "Domain(\"invalid type: integer `1`, expected a string at line 1 column 2\")");
}

// The list chooses its page before it counts. The statement it had before, which counted every
// job's assignments and then cut, is the oracle: the same rows in the same order at every limit,
// over jobs whose targets wait, were delivered or finished, and jobs with none.
TEST_F(JobsTest, SummariesMatchTheCountThenCutListingAtEveryLimit) {
  using S = job::JobStatus;
  command_job("job-a", {"agent-1", "agent-2", "agent-3"});
  must(store_.mark_target_delivered("job-a", "agent-1"));
  must(store_.record_target_result("job-a", "agent-2", S::Failed));
  must(store_.save_runbook_job_record(job_record("job-b"), "doc"));
  command_job("job-c", {"agent-2"});
  must(store_.mark_target_delivered("job-c", "agent-2"));
  must(store_.save_drift_check_job_record(job_record("job-d"), "policy"));
  must(store_.save_task_assignment_record(envelope("job-d", 0, "agent-1")));
  must(store_.save_task_assignment_record(envelope("job-d", 1, "agent-3")));
  command_job("job-e", {"agent-1", "agent-3"});
  must(store_.record_target_result("job-e", "agent-1", S::Success));
  must(store_.record_target_result("job-e", "agent-3", S::Success));
  command_job("job-f", {});
  RawDb db = raw();
  db.exec("UPDATE jobs SET created_at = 50 WHERE id IN ('job-a', 'job-b');"
          "UPDATE jobs SET created_at = 40 WHERE id IN ('job-c', 'job-d');"
          "UPDATE jobs SET created_at = 60 WHERE id = 'job-e'; UPDATE jobs SET created_at = -5 WHERE id = 'job-f'");

  for (const std::uint64_t limit : {0, 1, 2, 3, 5, 6, 7, 100, 500}) {
    SCOPED_TRACE(limit);
    const std::string cut = std::to_string(std::min<std::uint64_t>(limit, 100));
    const auto expected = db.rows(
        "SELECT j.id, j.status, j.risk, j.command_program, max(j.created_at, 0), COUNT(ta.agent_id) "
        "FROM jobs j LEFT JOIN task_assignments ta ON ta.job_id = j.id "
        "GROUP BY j.id ORDER BY j.created_at DESC, j.id DESC LIMIT " + cut);
    std::vector<std::string> listed;
    for (const auto& row : must(store_.list_job_summaries(limit))) {
      listed.push_back(row.id + "|" + row.status + "|" + row.risk + "|" + row.program.value_or("NULL") + "|" +
                       std::to_string(tarnex_base::time::epoch_seconds(row.created_at)) + "|" +
                       std::to_string(row.target_count));
    }
    EXPECT_EQ(listed, expected);
  }
  EXPECT_EQ(must(store_.list_job_summaries(3)).back().id, "job-a");
}

TEST_F(JobsTest, UpdateJobStatusReportsWhetherTheJobExists) {
  command_job("job-1", {"agent-1"});
  EXPECT_TRUE(must(store_.update_job_status("job-1", job::JobStatus::Success)));
  EXPECT_TRUE(must(store_.update_job_status("job-1", job::JobStatus::Queued)));
  EXPECT_FALSE(must(store_.update_job_status("job-9", job::JobStatus::Failed)));
  EXPECT_EQ(job_status("job-1"), "queued");
}

TEST_F(JobsTest, PendingReadsReturnTheAgentsOwnRowsOfEachKindOldestFirst) {
  std::vector<std::string> twelve(12, "agent-1");
  command_job("job-a", twelve);
  command_job("job-b", {"agent-2", "agent-1"});
  must(store_.save_runbook_job_record(job_record("job-r"), "runbook text"));
  must(store_.save_task_assignment_record(envelope("job-r", 0, "agent-1")));
  must(store_.save_drift_check_job_record(job_record("job-d", milliseconds(5000)), "policy"));
  must(store_.save_task_assignment_record(envelope("job-d", 0, "agent-1")));
  RawDb db = raw();
  db.exec("UPDATE task_assignments SET created_at = 20; "
          "UPDATE task_assignments SET created_at = 10 WHERE job_id = 'job-b'; "
          "UPDATE task_assignments SET expires_at = 1 WHERE job_id = 'job-a'");

  // Insert second first, then task id as text: -task-10 sorts before -task-2.
  const auto tasks = pending_command_tasks("agent-1");
  ASSERT_EQ(tasks.size(), 13u);
  EXPECT_EQ((std::vector<std::string>(tasks.begin(), tasks.begin() + 5)),
            (std::vector<std::string>{"job-b-task-1", "job-a-task-0", "job-a-task-1",
                                      "job-a-task-10", "job-a-task-11"}));
  EXPECT_EQ(pending_command_tasks("agent-2"), std::vector<std::string>{"job-b-task-0"});
  EXPECT_TRUE(pending_command_tasks("agent-3").empty());

  const auto first = must(store_.list_pending_command_assignments_for_agent("agent-2")).at(0);
  EXPECT_EQ(first.envelope, envelope("job-b", 0, "agent-2"));
  EXPECT_EQ(first.task, job::CommandTask::new_("printf", {"demo", "ok"}, milliseconds(30'000)).value());

  const auto runbooks = must(store_.list_pending_runbook_assignments_for_agent("agent-1"));
  ASSERT_EQ(runbooks.size(), 1u);
  EXPECT_EQ(runbooks[0], (PendingRunbookAssignment{envelope("job-r", 0, "agent-1"),
                                                   "runbook text", milliseconds(30'000)}));
  const auto drifts = must(store_.list_pending_drift_check_assignments_for_agent("agent-1"));
  ASSERT_EQ(drifts.size(), 1u);
  EXPECT_EQ(drifts[0], (PendingDriftCheckAssignment{envelope("job-d", 0, "agent-1"), "policy",
                                                    milliseconds(5000)}));

  // A finished job offers nothing.
  must(store_.update_job_status("job-b", job::JobStatus::Success));
  EXPECT_TRUE(pending_command_tasks("agent-2").empty());
}

TEST_F(JobsTest, EveryTargetGetsItsOwnDeliveryOnce) {
  command_job("job-1", {"agent-1", "agent-2", "agent-3"});
  must(store_.mark_target_delivered("job-1", "agent-1"));
  EXPECT_EQ(job_status("job-1"), "running");
  // Delivered to agent-1: never offered to it again; the others still get theirs.
  EXPECT_TRUE(pending_command_tasks("agent-1").empty());
  EXPECT_EQ(pending_command_tasks("agent-2"), std::vector<std::string>{"job-1-task-1"});
  EXPECT_EQ(debug_of(store_.mark_target_delivered("job-1", "agent-1")),
            "ConstraintViolation(\"UNIQUE constraint failed: job_targets.job_id, "
            "job_targets.agent_id\")");

  must(store_.mark_target_delivered("job-1", "agent-2"));
  EXPECT_EQ(raw().rows("SELECT agent_id, status FROM job_targets ORDER BY agent_id"),
            (std::vector<std::string>{"agent-1|running", "agent-2|running"}));
}

TEST_F(JobsTest, TargetResultsDecideTheJobStatus) {
  using S = job::JobStatus;
  struct Step {
    const char* agent;
    S result;
    S job_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"all succeed", {{"agent-1", S::Success, S::Running}, {"agent-3", S::Success, S::Running},
                       {"agent-2", S::Success, S::Success}}},
      {"one fails early", {{"agent-2", S::Failed, S::Running}, {"agent-1", S::Success, S::Running},
                           {"agent-3", S::Success, S::Failed}}},
      {"all fail", {{"agent-1", S::Failed, S::Running}, {"agent-2", S::Failed, S::Running},
                    {"agent-3", S::Failed, S::Failed}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-" + std::to_string(++n);
    command_job(id, {"agent-1", "agent-2", "agent-3"});
    for (const auto& step : c.steps) {
      must(store_.mark_target_delivered(id, step.agent));
      EXPECT_EQ(must(store_.record_target_result(id, step.agent, step.result)),
                std::optional<S>(step.job_after));
      EXPECT_EQ(job_status(id), std::string(step.job_after.as_str()));
    }
  }
  EXPECT_EQ(must(store_.record_target_result("job-9", "agent-1", S::Success)), std::nullopt);
  // An agent that is no target of the job cannot decide it.
  command_job("job-x", {"agent-1"});
  EXPECT_EQ(must(store_.record_target_result("job-x", "agent-2", S::Failed)), std::nullopt);
  EXPECT_EQ(job_status("job-x"), "queued");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM job_targets WHERE job_id = 'job-x'"), "0");
}

// A target keeps its first result; a later one (the agent's late answer after the deadline
// finished the target) is refused and the job keeps the status it had.
TEST_F(JobsTest, AFinishedTargetKeepsItsResult) {
  using S = job::JobStatus;
  command_job("job-1", {"agent-1", "agent-2"});
  must(store_.mark_target_delivered("job-1", "agent-1"));
  EXPECT_EQ(must(store_.record_target_result("job-1", "agent-1", S::Failed)), std::optional<S>(S::Running));
  EXPECT_EQ(must(store_.record_target_result("job-1", "agent-1", S::Success)), std::nullopt);
  // A target never delivered can be finished, and the job then has its final status.
  EXPECT_EQ(must(store_.record_target_result("job-1", "agent-2", S::Success)), std::optional<S>(S::Failed));
  EXPECT_EQ(must(store_.record_target_result("job-1", "agent-2", S::Failed)), std::nullopt);
  EXPECT_EQ(raw().rows("SELECT agent_id, status FROM job_targets ORDER BY agent_id"),
            (std::vector<std::string>{"agent-1|failed", "agent-2|success"}));
  EXPECT_EQ(job_status("job-1"), "failed");
}

// Envelopes expire at 160 s. An assignment is found as expired from then on while it was neither
// delivered nor finished; a delivered target is found while it has no result, whatever the time.
TEST_F(JobsTest, ExpiredAndDeliveredTargetsHaveTheirOwnLookups) {
  using S = job::JobStatus;
  must(store_.insert_agent(numbered_agent(4)));
  command_job("job-1", {"agent-1", "agent-2", "agent-3", "agent-4"});
  command_job("job-2", {"agent-1", "agent-2"});
  must(store_.mark_target_delivered("job-1", "agent-2"));
  must(store_.mark_target_delivered("job-1", "agent-3"));
  must(store_.record_target_result("job-1", "agent-3", S::Success));
  must(store_.mark_target_delivered("job-2", "agent-1"));
  // A finished job's targets are never looked at, whatever their rows say.
  command_job("job-done", {"agent-1"});
  must(store_.mark_target_delivered("job-done", "agent-2"));
  raw().exec("UPDATE jobs SET status = 'success' WHERE id = 'job-done'");

  using Keys = std::vector<TargetKey>;
  const auto sorted = [](Keys keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  struct Case {
    const char* name;
    TimePoint now;
    Keys expired;
  };
  const Case cases[] = {
      {"before expiry", at(160) - milliseconds(1), {}},
      {"at expiry", at(160), {{"job-1", "agent-1"}, {"job-1", "agent-4"}, {"job-2", "agent-2"}}},
      {"long after", at(100'000), {{"job-1", "agent-1"}, {"job-1", "agent-4"}, {"job-2", "agent-2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted(must(store_.list_expired_waiting_targets(c.now, 50))), c.expired);
  }
  EXPECT_EQ(must(store_.list_expired_waiting_targets(at(1000), 2)).size(), 2u);
  // A finished target, delivered or not, is never found again.
  must(store_.record_target_result("job-1", "agent-1", S::Failed));
  must(store_.record_target_result("job-1", "agent-2", S::Failed));
  EXPECT_EQ(sorted(must(store_.list_expired_waiting_targets(at(1000), 50))),
            (Keys{{"job-1", "agent-4"}, {"job-2", "agent-2"}}));

  must(store_.mark_target_delivered("job-1", "agent-4"));
  EXPECT_EQ(must(store_.list_expired_waiting_targets(at(1000), 50)), (Keys{{"job-2", "agent-2"}}));
  // Delivered and open, in key order, a page at a time after the last key seen.
  EXPECT_EQ(must(store_.list_delivered_open_targets(std::nullopt, 50)),
            (Keys{{"job-1", "agent-4"}, {"job-2", "agent-1"}}));
  EXPECT_EQ(must(store_.list_delivered_open_targets(std::nullopt, 1)), (Keys{{"job-1", "agent-4"}}));
  EXPECT_EQ(must(store_.list_delivered_open_targets(TargetKey{"job-1", "agent-4"}, 50)),
            (Keys{{"job-2", "agent-1"}}));
  EXPECT_EQ(must(store_.list_delivered_open_targets(TargetKey{"job-2", "agent-1"}, 50)), Keys{});
}

// A finish and its event are written together or not at all: an event that cannot be written
// takes the target's finish back with it, and the job keeps its status.
TEST_F(JobsTest, AFinishAndItsEventAreOneTransaction) {
  using S = job::JobStatus;
  using tarnex_domain::audit::AuditEvent;
  command_job("job-1", {"agent-1"});
  must(store_.mark_target_delivered("job-1", "agent-1"));
  const auto event = [](const char* action) { return AuditEvent::security(action, "job-1", at(200)); };
  raw().exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const auto refused = store_.finish_target("job-1", "agent-1", S::Failed, event("first"));
  EXPECT_EQ(debug_of(refused), "ConstraintViolation(\"database or disk is full\")");
  EXPECT_EQ(raw().rows("SELECT agent_id, status FROM job_targets"), std::vector<std::string>{"agent-1|running"});
  EXPECT_EQ(job_status("job-1"), "running");

  raw().exec("DROP TRIGGER refuse_audit");
  EXPECT_EQ(must(store_.finish_target("job-1", "agent-1", S::Failed, event("second"))), std::optional<S>(S::Failed));
  // Finished already: no change, and no second event.
  EXPECT_EQ(must(store_.finish_target("job-1", "agent-1", S::Failed, event("third"))), std::nullopt);
  EXPECT_EQ(raw().rows("SELECT action FROM audit_events"), std::vector<std::string>{"second"});
  EXPECT_EQ(raw().rows("SELECT agent_id, status FROM job_targets"), std::vector<std::string>{"agent-1|failed"});
  EXPECT_EQ(job_status("job-1"), "failed");
}

TEST_F(JobsTest, PendingRowsThatFailRevalidation) {
  struct Case {
    const char* name;
    const char* plant;  // SQL run on the command job's rows
    const char* error;
    const char* agent = "agent-1";  // whose pending assignments are read
  };
  const Case cases[] = {
      // Arguments first, then ids, agent, nonce, signature, then the task.
      {"args before ids", "UPDATE jobs SET command_args_json = '{}'; UPDATE task_assignments SET nonce = ' '",
       "Domain(\"invalid type: map, expected a sequence at line 1 column 2\")"},
      {"blank job id before task id",
       "PRAGMA foreign_keys = OFF; UPDATE jobs SET id = ' ';"
       "UPDATE task_assignments SET job_id = ' ', id = ''",
       "Domain(\"job id cannot be empty\")"},
      {"blank task id", "UPDATE task_assignments SET id = ' ', nonce = ''",
       "Domain(\"task id cannot be empty\")"},
      {"blank agent id before nonce",
       "PRAGMA foreign_keys = OFF; UPDATE task_assignments SET agent_id = ' ', nonce = ''",
       "Domain(\"agent id cannot be empty\")", " "},
      {"blank nonce", "UPDATE task_assignments SET nonce = '', signature = ''",
       "Domain(\"task nonce cannot be empty\")"},
      {"blank signature", "UPDATE task_assignments SET signature = ' '",
       "Domain(\"task signature cannot be empty\")"},
      {"program before time-out", "UPDATE jobs SET command_program = ' ', timeout_ms = 0",
       "Domain(\"command program cannot be empty\")"},
      {"zero time-out", "UPDATE jobs SET timeout_ms = 0",
       "Domain(\"task timeout must be greater than zero\")"},
      // Every column is read before any rule runs.
      {"time stored as text",
       "UPDATE task_assignments SET issued_at = 'soon'; UPDATE jobs SET command_args_json = '{}'",
       "Sqlite(code=20, extended_code=20, message=\"column issued_at holds TEXT, expected "
       "INTEGER\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawDb db = raw();
      db.exec("DELETE FROM task_assignments; DELETE FROM jobs");
    }
    command_job("job-1", {"agent-1"});
    raw().exec(c.plant);
    EXPECT_EQ(debug_of(store_.list_pending_command_assignments_for_agent(c.agent)), c.error);
  }

  must(store_.save_runbook_job_record(job_record("job-r"), "doc"));
  must(store_.save_task_assignment_record(envelope("job-r", 0, "agent-2")));
  raw().exec("UPDATE jobs SET runbook_document = ' ', timeout_ms = 0 WHERE id = 'job-r'");
  EXPECT_EQ(debug_of(store_.list_pending_runbook_assignments_for_agent("agent-2")),
            "Domain(\"runbook document cannot be empty\")");
  raw().exec("UPDATE jobs SET runbook_document = 'doc' WHERE id = 'job-r'");
  EXPECT_EQ(debug_of(store_.list_pending_runbook_assignments_for_agent("agent-2")),
            "Domain(\"task timeout must be greater than zero\")");
  // A negative stored time-out is no more usable than zero, as for command rows.
  raw().exec("UPDATE jobs SET timeout_ms = -1000 WHERE id = 'job-r'");
  EXPECT_EQ(debug_of(store_.list_pending_runbook_assignments_for_agent("agent-2")),
            "Domain(\"task timeout must be greater than zero\")");
}

TEST_F(JobsTest, OutputChunksAreUniqueAndListedByAgentIndexStream) {
  command_job("job-1", {"agent-2", "agent-1"});
  const auto chunk = [](const char* agent_id, std::uint64_t index, app::JobOutputStream stream,
                        const char* body) {
    return app::JobOutputChunk{"job-1", agent_id, body, index, stream};
  };
  using Out = app::JobOutputStream;
  must(store_.append_job_output_chunk_record(chunk("agent-2", 1, Out::Stderr, "e1")));
  must(store_.append_job_output_chunk_record(chunk("agent-2", 0, Out::Stdout, "o0")));
  must(store_.append_job_output_chunk_record(chunk("agent-2", 1, Out::Stdout, "o1")));
  must(store_.append_job_output_chunk_record(chunk("agent-1", 0, Out::Stdout, "a0")));

  EXPECT_EQ(debug_of(store_.append_job_output_chunk_record(chunk("agent-2", 1, Out::Stdout, "x"))),
            "ConstraintViolation(\"UNIQUE constraint failed: job_output_chunks.job_id, "
            "job_output_chunks.agent_id, job_output_chunks.stream, "
            "job_output_chunks.chunk_index\")");
  EXPECT_EQ(debug_of(store_.append_job_output_chunk_record(
                app::JobOutputChunk{"job-9", "agent-1", "x", 0, Out::Stdout})),
            "ConstraintViolation(\"FOREIGN KEY constraint failed\")");
  EXPECT_EQ(debug_of(store_.append_job_output_chunk_record(
                chunk("agent-1", std::uint64_t{1} << 63, Out::Stdout, "x"))),
            "Domain(\"value out of range for storage: chunk_index\")");

  RawDb db = raw();
  db.exec("UPDATE job_output_chunks SET stream = 'STDERR' WHERE body = 'a0'");
  EXPECT_EQ(must(store_.list_job_output_chunks_for_job("job-1")),
            (std::vector<app::JobOutputChunk>{chunk("agent-1", 0, Out::Stdout, "a0"),
                                              chunk("agent-2", 0, Out::Stdout, "o0"),
                                              chunk("agent-2", 1, Out::Stderr, "e1"),
                                              chunk("agent-2", 1, Out::Stdout, "o1")}));
  EXPECT_TRUE(must(store_.list_job_output_chunks_for_job("job-9")).empty());
}

// A job, its assignments and its audit event as one unit: a failure anywhere leaves nothing.
TEST_F(JobsTest, TransactionStoresAJobWhollyOrNotAtAll) {
  const auto store_job = [this](const std::string& id, const std::vector<std::string>& agents)
      -> StoreResult<void> {
    auto tx = TARNEX_TRY(store_.begin_immediate());
    const auto task = job::CommandTask::new_("true", {}, milliseconds(1000)).value();
    if (auto r = store_.save_command_job_record(job_record(id), task); !r) return r;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      auto r = store_.save_task_assignment_record(envelope(id, static_cast<int>(i), agents[i]));
      if (!r) return r;
    }
    auto r = store_.write_audit_event(tarnex_domain::audit::AuditEvent::security("job_created", id, at(1)));
    if (!r) return r;
    return tx.commit();
  };
  EXPECT_EQ(debug_of(store_job("job-bad", {"agent-1", "agent-2", "ghost"})),
            "ConstraintViolation(\"FOREIGN KEY constraint failed\")");
  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT (SELECT count(*) FROM jobs) + (SELECT count(*) FROM "
                      "task_assignments) + (SELECT count(*) FROM audit_events)"),
            "0");
  EXPECT_EQ(pending_command_tasks("agent-1"), std::vector<std::string>{});

  EXPECT_EQ(debug_of(store_job("job-ok", {"agent-1", "agent-2"})), "<ok>");
  EXPECT_EQ(pending_command_tasks("agent-2"), std::vector<std::string>{"job-ok-task-1"});

  // Operations that need a unit of their own join the caller's transaction instead.
  {
    auto tx = must(store_.begin_immediate());
    must(store_.mark_target_delivered("job-ok", "agent-1"));
  }
  EXPECT_EQ(job_status("job-ok"), "queued");
  EXPECT_EQ(pending_command_tasks("agent-1"), std::vector<std::string>{"job-ok-task-0"});
}

}  // namespace
}  // namespace tarnex_store::testing
