#include "tarnex/application/job_use_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tarnex/application/payload.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/application_fakes.h"
#include "tarnex/testing/job_samples.h"

namespace tarnex_application {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::FakeAuditRepository;
using testing::FakeError;
using testing::FakeJobRepository;
using testing::kRunbook;
using testing::kSigningKey;
using testing::kVerifyKey;
using tarnex_domain::audit::AuditCategory;
using tarnex_domain::audit::AuditValue;
using tarnex_domain::job::ApprovalRequirement;
using tarnex_domain::job::JobRecord;
using tarnex_domain::job::JobStatus;
using tarnex_domain::job::RiskLevel;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kIssued = TimePoint(1'700'000'000s);
const TimePoint kExpires = kIssued + 300s;

CreateCommandJobInput command_input() {
  return CreateCommandJobInput{
      .job_id = "job-1",
      .targets = {"agent-a", "agent-b"},
      .program = "printf",
      .args = {"a", "b c"},
      .confirmed_by = "cli-admin-token",
      .confirmed_high_risk = true,
      .nonce_prefix = "n",
      .timeout = 30s,
      .issued_at = kIssued,
      .expires_at = kExpires,
  };
}

CreateRunbookJobInput runbook_input() {
  return CreateRunbookJobInput{
      .job_id = "rb-1",
      .targets = {"agent-a"},
      .runbook_document = kRunbook,
      .confirmed_by = "admin",
      .confirmed_high_risk = true,
      .nonce_prefix = "rb-1",
      .timeout = 30s,
      .issued_at = kIssued,
      .expires_at = kExpires,
  };
}

CreateDriftCheckJobInput drift_input() {
  return CreateDriftCheckJobInput{
      .job_id = "dc-1",
      .targets = {"agent-a", "agent-b"},
      .policy_document = "not parsed here",
      .created_by = "ops",
      .nonce_prefix = "dc",
      .timeout = 30s,
      .issued_at = kIssued,
      .expires_at = kExpires,
  };
}

struct Repos {
  CallLog log;
  FakeJobRepository jobs{log};
  FakeAuditRepository audit{log};
};

bool verifies(const tarnex_domain::job::TaskEnvelope& envelope, const TaskBodyLimits& limits) {
  return envelope.signature && tarnex_core::identity::verify_challenge_signature(
                                   kVerifyKey, signed_task_text(envelope, limits), *envelope.signature)
                                   .value_or(false);
}

TEST(PayloadText, CanonicalForms) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"a", "b c"};
  const std::vector<std::string> one_empty = {""};
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {command_payload_hash("printf", none, "agent-a", 0), "command:0:agent-a:printf:"},
      {command_payload_hash("printf", two, "agent-a", 1), "command:1:agent-a:printf:a\x1f" "b c"},
      {command_payload_hash("true", one_empty, "x", 10), "command:10:x:true:"},
      {runbook_payload_hash("a: b\r\nc  \n", "agent-a", 2), "runbook:2:agent-a:a: b\r\nc  \n"},
      {drift_check_payload_hash("p", "agent-b", 18446744073709551615u), "drift_check:18446744073709551615:agent-b:p"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

tarnex_domain::job::TaskEnvelope sample_envelope() {
  return tarnex_domain::job::TaskEnvelope{
      "job-1", "job-1-task-0", *tarnex_domain::agent::AgentId::new_("agent-a"), "n-0", "command:0:agent-a:printf:",
      std::nullopt, kIssued + 250ms, kExpires};
}

TEST(SignedTaskText, NamesEveryMemberWithItsLength) {
  EXPECT_EQ(signed_task_text(sample_envelope(), command_task_limits(30000, 1048576)),
            "corvath-task-v2\n"
            "payload=25:command:0:agent-a:printf:\n"
            "job_id=5:job-1\n"
            "task_id=12:job-1-task-0\n"
            "target_agent_id=7:agent-a\n"
            "nonce=3:n-0\n"
            "issued_at_ms=13:1700000000250\n"
            "expires_at_ms=13:1700000300000\n"
            "timeout_ms=5:30000\n"
            "max_output_bytes=7:1048576\n"
            "confirmed_high_risk=0:\n");
  // The signature is not part of what it signs.
  auto with_signature = sample_envelope();
  with_signature.signature = "ab";
  EXPECT_EQ(signed_task_text(with_signature, drift_check_task_limits()),
            signed_task_text(sample_envelope(), drift_check_task_limits()));
  const std::string runbook = signed_task_text(sample_envelope(), runbook_task_limits(7, false));
  EXPECT_TRUE(runbook.ends_with("timeout_ms=1:7\nmax_output_bytes=0:\nconfirmed_high_risk=5:false\n")) << runbook;
}

// Each member, changed alone, gives a text of its own, also where the change only moves bytes
// from one member into the next or writes a limit as zero that a kind does not have.
TEST(SignedTaskText, EachMemberChangesTheText) {
  using tarnex_domain::job::TaskEnvelope;
  struct Case {
    const char* member;
    std::function<void(TaskEnvelope&, TaskBodyLimits&)> change;
  };
  const Case cases[] = {
      {"payload", [](TaskEnvelope& e, TaskBodyLimits&) { e.payload_hash += "x"; }},
      {"job id", [](TaskEnvelope& e, TaskBodyLimits&) { e.job_id = "job-2"; }},
      {"job id taking the task id's line",
       [](TaskEnvelope& e, TaskBodyLimits&) { e.job_id = "job-1\ntask_id=12:job-1-task-0"; }},
      {"task id", [](TaskEnvelope& e, TaskBodyLimits&) { e.task_id = "job-1-task-1"; }},
      {"target agent", [](TaskEnvelope& e, TaskBodyLimits&) { e.agent_id = *tarnex_domain::agent::AgentId::new_("agent-b"); }},
      {"nonce", [](TaskEnvelope& e, TaskBodyLimits&) { e.nonce = "n-1"; }},
      {"issue time by a millisecond", [](TaskEnvelope& e, TaskBodyLimits&) { e.issued_at += 1ms; }},
      {"expiry by a millisecond", [](TaskEnvelope& e, TaskBodyLimits&) { e.expires_at += 1ms; }},
      {"issue and expiry swapped", [](TaskEnvelope& e, TaskBodyLimits&) { std::swap(e.issued_at, e.expires_at); }},
      {"time-out", [](TaskEnvelope&, TaskBodyLimits& l) { l.timeout_ms = 30001; }},
      {"no time-out", [](TaskEnvelope&, TaskBodyLimits& l) { l.timeout_ms.reset(); }},
      {"output cap", [](TaskEnvelope&, TaskBodyLimits& l) { l.max_output_bytes = 1048577; }},
      {"output cap zero for none", [](TaskEnvelope&, TaskBodyLimits& l) { l.max_output_bytes = 0; }},
      {"confirmation given", [](TaskEnvelope&, TaskBodyLimits& l) { l.confirmed_high_risk = true; }},
      {"confirmation refused", [](TaskEnvelope&, TaskBodyLimits& l) { l.confirmed_high_risk = false; }},
  };
  const TaskBodyLimits limits{30000, std::nullopt, std::nullopt};
  const std::string original = signed_task_text(sample_envelope(), limits);
  std::set<std::string> seen{original};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    TaskEnvelope envelope = sample_envelope();
    TaskBodyLimits changed = limits;
    c.change(envelope, changed);
    EXPECT_TRUE(seen.insert(signed_task_text(envelope, changed)).second);
  }
}

TEST(CreateCommandJob, SignsOneEnvelopePerTargetThenStoresJobAssignmentsAndAudit) {
  Repos r;
  auto input = command_input();
  input.targets = {"agent-a", "agent-b", "agent-a"};
  input.expires_at = kIssued - 1s;  // not compared here
  const auto out = CreateCommandJob::execute(r.jobs, r.audit, kSigningKey, input);
  ASSERT_TRUE(out.has_value());

  EXPECT_EQ(r.log.calls(), (std::vector<std::string>{"save_command_job job-1", "save_task_assignment job-1-task-0",
                                                     "save_task_assignment job-1-task-1",
                                                     "save_task_assignment job-1-task-2", "write_audit_event job_created"}));
  EXPECT_EQ(r.jobs.jobs, (std::vector<JobRecord>{{"job-1", 30s, RiskLevel::High,
                                                  ApprovalRequirement::AdminConfirmation, JobStatus::Queued}}));
  EXPECT_EQ(out->task.program, "printf");
  EXPECT_EQ(out->task.max_output_bytes, 1048576u);
  ASSERT_EQ(out->targets.size(), 3u);
  EXPECT_EQ(out->targets[2].agent_id, "agent-a");
  ASSERT_EQ(out->envelopes.size(), 3u);
  EXPECT_EQ(out->envelopes, r.jobs.assignments);

  const char* agents[] = {"agent-a", "agent-b", "agent-a"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& e = out->envelopes[i];
    EXPECT_EQ(e.job_id, "job-1");
    EXPECT_EQ(e.task_id, "job-1-task-" + std::to_string(i));
    EXPECT_EQ(e.agent_id.as_str(), agents[i]);
    EXPECT_EQ(e.nonce, "n-" + std::to_string(i));
    EXPECT_EQ(e.payload_hash, "command:" + std::to_string(i) + ":" + agents[i] + ":printf:a\x1f" "b c");
    EXPECT_TRUE(verifies(e, command_task_limits(30000, 1048576)));
    EXPECT_EQ(e.issued_at, kIssued);
    EXPECT_EQ(e.expires_at, kIssued - 1s);
  }

  ASSERT_EQ(r.audit.events.size(), 1u);
  const auto& event = r.audit.events[0];
  EXPECT_EQ(event.category, AuditCategory::Job);
  EXPECT_EQ(event.actor, "cli-admin-token");
  EXPECT_EQ(event.target, "job-1");
  EXPECT_EQ(event.value, AuditValue::plain("confirmed_high_risk=true,confirmed_by=cli-admin-token,target_count=3"));
  EXPECT_EQ(event.occurred_at, kIssued);
}

// Assignments are stored to the second and the agent checks the signature over what it is
// sent from the store, so the envelope's times are the whole seconds below the input's.
TEST(CreateCommandJob, SignsTheWholeSecondsThatAreStored) {
  struct Case {
    const char* name;
    TimePoint issued;
    TimePoint expires;
    TimePoint signed_issued;
    TimePoint signed_expires;
  } const cases[] = {
      {"within the second", kIssued + 999ms, kExpires + 1ms, kIssued, kExpires},
      {"already whole", kIssued, kExpires, kIssued, kExpires},
      {"before the epoch", TimePoint(-1500ms), TimePoint(-1ms), TimePoint(), TimePoint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repos r;
    auto input = command_input();
    input.issued_at = c.issued;
    input.expires_at = c.expires;
    const auto out = CreateCommandJob::execute(r.jobs, r.audit, kSigningKey, input);
    ASSERT_TRUE(out.has_value());
    for (const auto& envelope : out->envelopes) {
      EXPECT_EQ(envelope.issued_at, c.signed_issued);
      EXPECT_EQ(envelope.expires_at, c.signed_expires);
      EXPECT_TRUE(verifies(envelope, command_task_limits(30000, 1048576)));
    }
    EXPECT_EQ(r.audit.events.at(0).occurred_at, c.issued);
  }
}

// Each row breaks one rule and every rule checked after it; the expected error is that of
// the first rule, and nothing reaches a repository.
TEST(CreateCommandJob, FirstFailingRuleWinsAndNothingIsStored) {
  using Mutation = std::function<void(CreateCommandJobInput&, std::string&)>;
  const Mutation no_targets = [](auto& in, auto&) { in.targets.clear(); };
  const Mutation blank_program = [](auto& in, auto&) { in.program = " \u3000"; };
  const Mutation zero_timeout = [](auto& in, auto&) { in.timeout = 0s; };
  const Mutation blank_job = [](auto& in, auto&) { in.job_id = "\t"; };
  const Mutation unconfirmed = [](auto& in, auto&) { in.confirmed_high_risk = false; };
  const Mutation blank_first_target = [](auto& in, auto&) { in.targets = {"", "agent-b"}; };
  const Mutation bad_key = [](auto&, auto& key) { key = "not-hex"; };
  struct Case {
    std::vector<Mutation> mutations;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{no_targets, blank_program, zero_timeout, blank_job, unconfirmed, bad_key}, "NoTargets"},
      {{blank_program, zero_timeout, blank_job, unconfirmed, blank_first_target, bad_key},
       "Job: command program cannot be empty"},
      {{zero_timeout, blank_job, unconfirmed, blank_first_target, bad_key}, "Job: task timeout must be greater than zero"},
      {{blank_job, unconfirmed, blank_first_target, bad_key}, "Job: job id cannot be empty"},
      {{unconfirmed, blank_first_target, bad_key}, "Job: high-risk task requires approval"},
      {{blank_first_target, bad_key}, "Agent: agent id cannot be empty"},
      {{bad_key}, "Signer: invalid hex encoded identity material"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Repos r;
    auto input = command_input();
    std::string key = kSigningKey;
    for (const auto& mutate : c.mutations) mutate(input, key);
    const auto out = CreateCommandJob::execute(r.jobs, r.audit, key, input);
    ASSERT_FALSE(out.has_value());
    const auto& error = out.error();
    std::string shown;
    if (error.kind() == CreateCommandJobError<FakeError, FakeError>::Kind::NoTargets) shown = "NoTargets";
    if (error.as_job()) shown = "Job: " + error.as_job()->message();
    if (error.as_agent()) shown = "Agent: " + error.as_agent()->message();
    if (error.as_signer()) shown = "Signer: " + error.as_signer()->message();
    EXPECT_EQ(shown, c.expected);
    EXPECT_TRUE(r.log.calls().empty());
  }
}

// The stores are not wrapped in a transaction: a failure keeps what was stored before it.
TEST(CreateCommandJob, StoreFailuresKeepEarlierWritesAndNameTheirVariant) {
  using Kind = CreateCommandJobError<FakeError, FakeError>::Kind;
  struct Case {
    std::size_t failing_call;
    Kind kind;
    std::size_t jobs_stored;
    std::size_t assignments_stored;
  };
  const Case cases[] = {
      {1, Kind::Repository, 0, 0},
      {2, Kind::Repository, 1, 0},
      {3, Kind::Repository, 1, 1},
      {4, Kind::Audit, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_call);
    Repos r;
    r.log.fail_call(c.failing_call);
    const auto out = CreateCommandJob::execute(r.jobs, r.audit, kSigningKey, command_input());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    const FakeError expected{"fail #" + std::to_string(c.failing_call)};
    EXPECT_EQ(c.kind == Kind::Audit ? *out.error().as_audit() : *out.error().as_repository(), expected);
    EXPECT_EQ(r.log.calls().size(), c.failing_call);
    EXPECT_EQ(r.jobs.jobs.size(), c.jobs_stored);
    EXPECT_EQ(r.jobs.assignments.size(), c.assignments_stored);
    EXPECT_TRUE(r.audit.events.empty());
  }
}

TEST(CreateRunbookJob, SignsTheDocumentByteForByte) {
  Repos r;
  const auto out = CreateRunbookJob::execute(r.jobs, r.audit, kSigningKey, runbook_input());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(r.log.calls(), (std::vector<std::string>{"save_runbook_job rb-1", "save_task_assignment rb-1-task-0",
                                                     "write_audit_event runbook_job_created"}));
  EXPECT_EQ(r.jobs.documents, std::vector<std::string>{kRunbook});
  EXPECT_EQ(r.jobs.jobs[0], (JobRecord{"rb-1", 30s, RiskLevel::High, ApprovalRequirement::AdminConfirmation,
                                       JobStatus::Queued}));
  EXPECT_EQ(out->runbook_document, kRunbook);
  EXPECT_EQ(out->timeout, 30s);
  EXPECT_EQ(out->risk, RiskLevel::High);
  ASSERT_EQ(out->envelopes.size(), 1u);
  EXPECT_EQ(out->envelopes[0].payload_hash, std::string("runbook:0:agent-a:") + kRunbook);
  EXPECT_EQ(out->envelopes[0].nonce, "rb-1-0");
  EXPECT_TRUE(verifies(out->envelopes[0], runbook_task_limits(30000, true)));
  EXPECT_FALSE(verifies(out->envelopes[0], runbook_task_limits(30000, false)));
  const auto& event = r.audit.events.at(0);
  EXPECT_EQ(event.category, AuditCategory::Job);
  EXPECT_EQ(event.actor, "admin");
  EXPECT_EQ(event.value, AuditValue::plain("confirmed_high_risk=true,confirmed_by=admin,target_count=1"));
  EXPECT_EQ(event.occurred_at, kIssued);
}

TEST(CreateRunbookJob, ParsingComesBeforeEveryOtherRule) {
  using Kind = CreateRunbookJobError<FakeError, FakeError>::Kind;
  struct Case {
    const char* why;
    std::function<void(CreateRunbookJobInput&)> mutate;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no targets first", [](auto& in) { in.targets.clear(); in.runbook_document = ""; }, Kind::NoTargets, ""},
      {"blank document fails as a parse error",
       [](auto& in) { in.runbook_document = "  \n"; in.timeout = 0s; },
       Kind::Runbook, "runbook missing required field: apiVersion"},
      {"other kinds", [](auto& in) { in.runbook_document = "apiVersion: v1\nkind: Policy\n"; },
       Kind::Runbook, "unsupported runbook kind: Policy"},
      {"time-out", [](auto& in) { in.timeout = 0s; in.job_id = ""; }, Kind::Job, "task timeout must be greater than zero"},
      {"job id", [](auto& in) { in.job_id = " "; in.confirmed_high_risk = false; }, Kind::Job, "job id cannot be empty"},
      {"confirmation", [](auto& in) { in.confirmed_high_risk = false; in.targets = {" "}; }, Kind::Job,
       "high-risk task requires approval"},
      {"target", [](auto& in) { in.targets = {"agent-a", "\n"}; }, Kind::Agent, "agent id cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Repos r;
    auto input = runbook_input();
    c.mutate(input);
    const auto out = CreateRunbookJob::execute(r.jobs, r.audit, kSigningKey, input);
    ASSERT_FALSE(out.has_value());
    const auto& error = out.error();
    EXPECT_EQ(error.kind(), c.kind);
    if (error.as_runbook()) { EXPECT_EQ(*error.as_runbook(), c.message); }
    if (error.as_job()) { EXPECT_EQ(error.as_job()->message(), c.message); }
    if (error.as_agent()) { EXPECT_EQ(error.as_agent()->message(), c.message); }
    EXPECT_TRUE(r.log.calls().empty());
  }
}

TEST(CreateRunbookJob, StoreFailuresMapToRepositoryThenAudit) {
  using Kind = CreateRunbookJobError<FakeError, FakeError>::Kind;
  const std::pair<std::size_t, Kind> cases[] = {{1, Kind::Repository}, {2, Kind::Repository}, {3, Kind::Audit}};
  for (const auto& [call, kind] : cases) {
    Repos r;
    r.log.fail_call(call);
    const auto out = CreateRunbookJob::execute(r.jobs, r.audit, kSigningKey, runbook_input());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), kind) << call;
  }
  Repos r;
  const auto out = CreateRunbookJob::execute(r.jobs, r.audit, "ab", runbook_input());
  EXPECT_EQ(*out.error().as_signer(), tarnex_core::identity::IdentityError::invalid_hex());
}

TEST(CreateDriftCheckJob, NeedsNoConfirmationAndDoesNotParseThePolicy) {
  Repos r;
  const auto out = CreateDriftCheckJob::execute(r.jobs, r.audit, kSigningKey, drift_input());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(r.log.calls(), (std::vector<std::string>{"save_drift_check_job dc-1", "save_task_assignment dc-1-task-0",
                                                     "save_task_assignment dc-1-task-1",
                                                     "write_audit_event drift_check_job_created"}));
  EXPECT_EQ(r.jobs.jobs[0],
            (JobRecord{"dc-1", 30s, RiskLevel::Low, ApprovalRequirement::NotRequired, JobStatus::Queued}));
  EXPECT_EQ(r.jobs.documents, std::vector<std::string>{"not parsed here"});
  EXPECT_EQ(out->job_id, "dc-1");
  EXPECT_EQ(out->target_count(), 2u);
  EXPECT_EQ(out->risk, RiskLevel::Low);
  EXPECT_EQ(out->envelopes[1].payload_hash, "drift_check:1:agent-b:not parsed here");
  EXPECT_EQ(out->envelopes[1].nonce, "dc-1");
  EXPECT_TRUE(verifies(out->envelopes[1], drift_check_task_limits()));
  const auto& event = r.audit.events.at(0);
  EXPECT_EQ(event.category, AuditCategory::Drift);
  EXPECT_EQ(event.actor, "ops");
  EXPECT_EQ(event.target, "dc-1");
  EXPECT_EQ(event.value, AuditValue::plain("created_by=ops,target_count=2"));
  EXPECT_EQ(event.occurred_at, kIssued);
}

TEST(CreateDriftCheckJob, RuleOrder) {
  using Kind = CreateCommandJobError<FakeError, FakeError>::Kind;
  struct Case {
    const char* why;
    std::function<void(CreateDriftCheckJobInput&)> mutate;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no targets", [](auto& in) { in.targets.clear(); in.policy_document = ""; }, Kind::NoTargets, ""},
      {"policy", [](auto& in) { in.policy_document = "\u00a0"; in.timeout = 0s; }, Kind::Job,
       "drift policy document cannot be empty"},
      {"time-out", [](auto& in) { in.timeout = -1s; in.job_id = ""; }, Kind::Job, "task timeout must be greater than zero"},
      {"job id", [](auto& in) { in.job_id = ""; in.targets = {""}; }, Kind::Job, "job id cannot be empty"},
      {"target", [](auto& in) { in.targets = {""}; }, Kind::Agent, "agent id cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Repos r;
    auto input = drift_input();
    c.mutate(input);
    const auto out = CreateDriftCheckJob::execute(r.jobs, r.audit, kSigningKey, input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    if (out.error().as_job()) { EXPECT_EQ(out.error().as_job()->message(), c.message); }
    if (out.error().as_agent()) { EXPECT_EQ(out.error().as_agent()->message(), c.message); }
    EXPECT_TRUE(r.log.calls().empty());
  }
}

// The job row, the assignments and the audit event share one error type here, as in the
// controller: only the variant tells a failed store from a failed audit write.
TEST(CreateDriftCheckJob, StoreAndSignerFailuresNameTheirVariant) {
  using Error = CreateCommandJobError<FakeError, FakeError>;
  struct Case {
    std::size_t failing_call;
    const char* signing_key;
    Error expected;
  };
  const Case cases[] = {
      {1, kSigningKey, Error::repository(FakeError{"fail #1"})},
      {3, kSigningKey, Error::repository(FakeError{"fail #3"})},
      {4, kSigningKey, Error::audit(FakeError{"fail #4"})},
      {0, "0f", Error::signer(tarnex_core::identity::IdentityError::invalid_hex())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_call);
    Repos r;
    r.log.fail_call(c.failing_call);
    const auto out = CreateDriftCheckJob::execute(r.jobs, r.audit, c.signing_key, drift_input());
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error() == c.expected);
    EXPECT_EQ(r.log.calls().size(), c.failing_call);
  }
}

}  // namespace
}  // namespace tarnex_application
