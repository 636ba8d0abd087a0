#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnex/application/job_steps.h"
#include "tarnex/application/payload.h"
#include "tarnex/application/repositories.h"
#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/core/identity.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"
#include "tarnex/domain/job.h"
#include "tarnex/domain/runbook.h"

// The job-creating use cases: one signed task envelope per target, then the job row, the
// assignments and one audit event through the repositories. Everything before the first
// repository call happens in memory (`sign`), so a validation or signing failure stores
// nothing; `store` writes what `sign` made, and `execute` does both.
// The stores are not wrapped in a transaction: a failing assignment or audit write leaves
// what was stored before it in place.
namespace tarnex_application {

// The error of the three job-creating use cases, written once: they fail the same ways, and
// only the runbook use case has a document of its own to refuse (Runbook, with the parser's
// message). The errors carry no message of their own; callers map each variant. The variant
// index is the declaration order, and alternatives are reached by index because the repository
// and audit error types are often the same type.
template <class RepoE, class AuditE, class SignerE = tarnex_core::identity::IdentityError>
class CreateJobError {
 public:
  enum class Kind : std::uint8_t { Job, Agent, Runbook, NoTargets, Repository, Audit, Signer };
  using Variant = std::variant<tarnex_domain::job::JobError, tarnex_domain::agent::AgentError, std::string,
                               std::monostate, RepoE, AuditE, SignerE>;

  static CreateJobError job(tarnex_domain::job::JobError e) { return make<Kind::Job>(std::move(e)); }
  static CreateJobError agent(tarnex_domain::agent::AgentError e) { return make<Kind::Agent>(std::move(e)); }
  // The runbook parser's message.
  static CreateJobError runbook(std::string message) { return make<Kind::Runbook>(std::move(message)); }
  static CreateJobError no_targets() { return make<Kind::NoTargets>(std::monostate{}); }
  static CreateJobError repository(RepoE e) { return make<Kind::Repository>(std::move(e)); }
  static CreateJobError audit(AuditE e) { return make<Kind::Audit>(std::move(e)); }
  static CreateJobError signer(SignerE e) { return make<Kind::Signer>(std::move(e)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  const tarnex_domain::job::JobError* as_job() const { return get<Kind::Job>(); }
  const tarnex_domain::agent::AgentError* as_agent() const { return get<Kind::Agent>(); }
  const std::string* as_runbook() const { return get<Kind::Runbook>(); }
  const RepoE* as_repository() const { return get<Kind::Repository>(); }
  const AuditE* as_audit() const { return get<Kind::Audit>(); }
  const SignerE* as_signer() const { return get<Kind::Signer>(); }

  bool operator==(const CreateJobError&) const = default;

 private:
  template <Kind K, class T>
  static CreateJobError make(T&& value) {
    return CreateJobError(Variant(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<T>(value)));
  }
  template <Kind K>
  const auto* get() const {
    return std::get_if<static_cast<std::size_t>(K)>(&value_);
  }
  explicit CreateJobError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// The names the use cases answer with; a command or drift-check job never fails with Runbook.
template <class RepoE, class AuditE, class SignerE = tarnex_core::identity::IdentityError>
using CreateCommandJobError = CreateJobError<RepoE, AuditE, SignerE>;
template <class RepoE, class AuditE, class SignerE = tarnex_core::identity::IdentityError>
using CreateRunbookJobError = CreateJobError<RepoE, AuditE, SignerE>;
template <class RepoE, class AuditE, class SignerE = tarnex_core::identity::IdentityError>
using CreateDriftCheckJobError = CreateJobError<RepoE, AuditE, SignerE>;

struct CreateCommandJobInput {
  std::string job_id;
  std::vector<std::string> targets;  // agent ids, in dispatch order
  std::string program;
  std::vector<std::string> args;
  std::string confirmed_by;
  bool confirmed_high_risk = false;
  std::string nonce_prefix;
  std::chrono::milliseconds timeout{0};
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;
};

struct CreateRunbookJobInput {
  std::string job_id;
  std::vector<std::string> targets;
  std::string runbook_document;
  std::string confirmed_by;
  bool confirmed_high_risk = false;
  std::string nonce_prefix;
  std::chrono::milliseconds timeout{0};
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;
};

struct CreateDriftCheckJobInput {
  std::string job_id;
  std::vector<std::string> targets;
  std::string policy_document;
  std::string created_by;
  std::string nonce_prefix;
  std::chrono::milliseconds timeout{0};
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;
};

struct CreateCommandJobOutput {
  tarnex_domain::job::CommandTask task;
  std::vector<tarnex_domain::job::JobTarget> targets;
  std::vector<tarnex_domain::job::TaskEnvelope> envelopes;
};

struct CreateRunbookJobOutput {
  std::string runbook_document;
  std::chrono::milliseconds timeout{0};
  tarnex_domain::job::RiskLevel risk = tarnex_domain::job::RiskLevel::High;
  std::vector<tarnex_domain::job::JobTarget> targets;
  std::vector<tarnex_domain::job::TaskEnvelope> envelopes;
};

struct CreateDriftCheckJobOutput {
  std::string job_id;
  std::string policy_document;
  std::chrono::milliseconds timeout{0};
  tarnex_domain::job::RiskLevel risk = tarnex_domain::job::RiskLevel::Low;
  std::vector<tarnex_domain::job::JobTarget> targets;
  std::vector<tarnex_domain::job::TaskEnvelope> envelopes;

  std::size_t target_count() const { return targets.size(); }
};

namespace job_steps {

inline tarnex_domain::audit::AuditEvent job_event(tarnex_domain::audit::AuditCategory category, std::string action,
                                                  std::string actor, std::string job_id, std::string text,
                                                  std::chrono::system_clock::time_point at) {
  return tarnex_domain::audit::AuditEvent{category,
                                          std::move(action),
                                          std::move(actor),
                                          std::move(job_id),
                                          tarnex_domain::audit::AuditValue::plain(std::move(text)),
                                          at};
}

}  // namespace job_steps

// A job validated and signed in memory, not yet stored: what the use case's store step
// writes, and what the caller gets back once it is written. Signing needs no repository, so a
// caller can sign on one thread and store on another.
template <class Output>
struct SignedJob {
  tarnex_domain::job::JobRecord record;
  Output output;
  tarnex_domain::audit::AuditEvent event;
};

struct CreateCommandJob {
  template <class RepoE, class AuditE>
  static tarnex::Result<SignedJob<CreateCommandJobOutput>, CreateCommandJobError<RepoE, AuditE>> sign(
      std::string_view signing_key, CreateCommandJobInput input) {
    namespace job = tarnex_domain::job;
    using Error = CreateCommandJobError<RepoE, AuditE>;
    if (input.targets.empty()) return tarnex::Err(Error::no_targets());
    job::CommandTask task = TARNEX_TRY_MAP(
        job::CommandTask::new_(std::move(input.program), std::move(input.args), input.timeout), Error::job);
    std::string job_id = TARNEX_TRY_MAP(job::non_empty(std::move(input.job_id), "job id"), Error::job);
    if (task.risk == job::RiskLevel::High && !input.confirmed_high_risk)
      return tarnex::Err(Error::job(job::JobError::high_risk_requires_approval()));
    const auto targets = TARNEX_TRY_MAP(job_steps::validate_targets(input.targets), Error::agent);

    const job_steps::EnvelopeSpec spec{
        job_id, input.nonce_prefix, input.issued_at, input.expires_at, signing_key,
        command_task_limits(tarnex_base::time::duration_millis(task.timeout), task.max_output_bytes)};
    const auto payload = [&task](std::string_view agent, std::uint64_t i) {
      return command_payload_hash(task, agent, i);
    };
    auto envelopes = TARNEX_TRY_MAP(job_steps::sign_envelopes(spec, targets, payload), job_steps::envelope_error<Error>);

    job::JobRecord record{job_id, task.timeout, task.risk, job::ApprovalRequirement::AdminConfirmation,
                          job::JobStatus::Queued};
    auto event = job_steps::job_event(
        tarnex_domain::audit::AuditCategory::Job, "job_created", input.confirmed_by, job_id,
        job_steps::approval_audit_text(input.confirmed_high_risk, input.confirmed_by, targets.size()),
        input.issued_at);
    return SignedJob<CreateCommandJobOutput>{
        std::move(record), CreateCommandJobOutput{std::move(task), job_steps::job_targets(targets), std::move(envelopes)},
        std::move(event)};
  }

  template <class RepoE, class AuditE>
  static tarnex::Result<void, CreateCommandJobError<RepoE, AuditE>> store(
      CommandJobRepository<RepoE>& job_repository, AuditRepository<AuditE>& audit_repository,
      const SignedJob<CreateCommandJobOutput>& job) {
    using Error = CreateCommandJobError<RepoE, AuditE>;
    TARNEX_TRY_MAP(job_repository.save_command_job(job.record, job.output.task), Error::repository);
    TARNEX_TRY_MAP(job_steps::save_assignments(job_repository, job.output.envelopes), Error::repository);
    TARNEX_TRY_MAP(audit_repository.write_audit_event(job.event), Error::audit);
    return {};
  }

  template <class RepoE, class AuditE>
  static tarnex::Result<CreateCommandJobOutput, CreateCommandJobError<RepoE, AuditE>> execute(
      CommandJobRepository<RepoE>& job_repository, AuditRepository<AuditE>& audit_repository,
      std::string_view signing_key, CreateCommandJobInput input) {
    auto job = TARNEX_TRY((sign<RepoE, AuditE>(signing_key, std::move(input))));
    TARNEX_TRY((store<RepoE, AuditE>(job_repository, audit_repository, job)));
    return std::move(job.output);
  }
};

struct CreateRunbookJob {
  template <class RepoE, class AuditE>
  static tarnex::Result<SignedJob<CreateRunbookJobOutput>, CreateRunbookJobError<RepoE, AuditE>> sign(
      std::string_view signing_key, CreateRunbookJobInput input) {
    namespace job = tarnex_domain::job;
    using Error = CreateRunbookJobError<RepoE, AuditE>;
    if (input.targets.empty()) return tarnex::Err(Error::no_targets());
    // Parsing only proves the document is a runbook; the text signed and stored is the
    // document exactly as received.
    TARNEX_TRY_MAP(tarnex_domain::runbook::parse_runbook_document(input.runbook_document),
                   [](const tarnex_domain::runbook::RunbookParseError& e) { return Error::runbook(e.message()); });
    std::string document =
        TARNEX_TRY_MAP(job::non_empty(std::move(input.runbook_document), "runbook document"), Error::job);
    if (input.timeout <= std::chrono::milliseconds::zero())
      return tarnex::Err(Error::job(job::JobError::invalid_timeout()));
    std::string job_id = TARNEX_TRY_MAP(job::non_empty(std::move(input.job_id), "job id"), Error::job);
    if (!input.confirmed_high_risk) return tarnex::Err(Error::job(job::JobError::high_risk_requires_approval()));
    const auto targets = TARNEX_TRY_MAP(job_steps::validate_targets(input.targets), Error::agent);

    const job_steps::EnvelopeSpec spec{
        job_id, input.nonce_prefix, input.issued_at, input.expires_at, signing_key,
        runbook_task_limits(tarnex_base::time::duration_millis(input.timeout), input.confirmed_high_risk)};
    const auto payload = [&document](std::string_view agent, std::uint64_t i) {
      return runbook_payload_hash(document, agent, i);
    };
    auto envelopes = TARNEX_TRY_MAP(job_steps::sign_envelopes(spec, targets, payload), job_steps::envelope_error<Error>);

    job::JobRecord record{job_id, input.timeout, job::RiskLevel::High, job::ApprovalRequirement::AdminConfirmation,
                          job::JobStatus::Queued};
    auto event = job_steps::job_event(
        tarnex_domain::audit::AuditCategory::Job, "runbook_job_created", input.confirmed_by, job_id,
        job_steps::approval_audit_text(input.confirmed_high_risk, input.confirmed_by, targets.size()),
        input.issued_at);
    return SignedJob<CreateRunbookJobOutput>{
        std::move(record),
        CreateRunbookJobOutput{std::move(document), input.timeout, job::RiskLevel::High,
                               job_steps::job_targets(targets), std::move(envelopes)},
        std::move(event)};
  }

  template <class RepoE, class AuditE>
  static tarnex::Result<void, CreateRunbookJobError<RepoE, AuditE>> store(
      RunbookJobRepository<RepoE>& job_repository, AuditRepository<AuditE>& audit_repository,
      const SignedJob<CreateRunbookJobOutput>& job) {
    using Error = CreateRunbookJobError<RepoE, AuditE>;
    TARNEX_TRY_MAP(job_repository.save_runbook_job(job.record, job.output.runbook_document), Error::repository);
    TARNEX_TRY_MAP(job_steps::save_assignments(job_repository, job.output.envelopes), Error::repository);
    TARNEX_TRY_MAP(audit_repository.write_audit_event(job.event), Error::audit);
    return {};
  }

  template <class RepoE, class AuditE>
  static tarnex::Result<CreateRunbookJobOutput, CreateRunbookJobError<RepoE, AuditE>> execute(
      RunbookJobRepository<RepoE>& job_repository, AuditRepository<AuditE>& audit_repository,
      std::string_view signing_key, CreateRunbookJobInput input) {
    auto job = TARNEX_TRY((sign<RepoE, AuditE>(signing_key, std::move(input))));
    TARNEX_TRY((store<RepoE, AuditE>(job_repository, audit_repository, job)));
    return std::move(job.output);
  }
};

struct CreateDriftCheckJob {
  // The Agent variant only arises from a blank target id.
  template <class RepoE, class AuditE>
  static tarnex::Result<SignedJob<CreateDriftCheckJobOutput>, CreateDriftCheckJobError<RepoE, AuditE>> sign(
      std::string_view signing_key, CreateDriftCheckJobInput input) {
    namespace job = tarnex_domain::job;
    using Error = CreateDriftCheckJobError<RepoE, AuditE>;
    if (input.targets.empty()) return tarnex::Err(Error::no_targets());
    // The policy is not parsed here: the agent evaluates it and reports what it finds.
    std::string document =
        TARNEX_TRY_MAP(job::non_empty(std::move(input.policy_document), "drift policy document"), Error::job);
    if (input.timeout <= std::chrono::milliseconds::zero())
      return tarnex::Err(Error::job(job::JobError::invalid_timeout()));
    std::string job_id = TARNEX_TRY_MAP(job::non_empty(std::move(input.job_id), "job id"), Error::job);
    const auto targets = TARNEX_TRY_MAP(job_steps::validate_targets(input.targets), Error::agent);

    // A drift check's task body carries no limits (its time-out is not sent), so none are signed.
    const job_steps::EnvelopeSpec spec{job_id,      input.nonce_prefix, input.issued_at, input.expires_at,
                                       signing_key, drift_check_task_limits()};
    const auto payload = [&document](std::string_view agent, std::uint64_t i) {
      return drift_check_payload_hash(document, agent, i);
    };
    auto envelopes = TARNEX_TRY_MAP(job_steps::sign_envelopes(spec, targets, payload), job_steps::envelope_error<Error>);

    job::JobRecord record{job_id, input.timeout, job::RiskLevel::Low, job::ApprovalRequirement::NotRequired,
                          job::JobStatus::Queued};
    std::string text = "created_by=" + input.created_by + ",target_count=" + std::to_string(targets.size());
    auto event = job_steps::job_event(tarnex_domain::audit::AuditCategory::Drift, "drift_check_job_created",
                                      input.created_by, job_id, std::move(text), input.issued_at);
    return SignedJob<CreateDriftCheckJobOutput>{
        std::move(record),
        CreateDriftCheckJobOutput{std::move(job_id), std::move(document), input.timeout, job::RiskLevel::Low,
                                  job_steps::job_targets(targets), std::move(envelopes)},
        std::move(event)};
  }

  template <class RepoE, class AuditE>
  static tarnex::Result<void, CreateDriftCheckJobError<RepoE, AuditE>> store(
      DriftCheckJobRepository<RepoE>& job_repository, AuditRepository<AuditE>& audit_repository,
      const SignedJob<CreateDriftCheckJobOutput>& job) {
    using Error = CreateDriftCheckJobError<RepoE, AuditE>;
    TARNEX_TRY_MAP(job_repository.save_drift_check_job(job.record, job.output.policy_document), Error::repository);
    TARNEX_TRY_MAP(job_steps::save_assignments(job_repository, job.output.envelopes), Error::repository);
    TARNEX_TRY_MAP(audit_repository.write_audit_event(job.event), Error::audit);
    return {};
  }

  template <class RepoE, class AuditE>
  static tarnex::Result<CreateDriftCheckJobOutput, CreateDriftCheckJobError<RepoE, AuditE>> execute(
      DriftCheckJobRepository<RepoE>& job_repository, AuditRepository<AuditE>& audit_repository,
      std::string_view signing_key, CreateDriftCheckJobInput input) {
    auto job = TARNEX_TRY((sign<RepoE, AuditE>(signing_key, std::move(input))));
    TARNEX_TRY((store<RepoE, AuditE>(job_repository, audit_repository, job)));
    return std::move(job.output);
  }
};

}  // namespace tarnex_application
