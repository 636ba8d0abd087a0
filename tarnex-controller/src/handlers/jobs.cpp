#include "tarnex/controller/handlers/jobs.h"

#include <chrono>
#include <string>
#include <utility>

#include "tarnex/application/dispatch.h"
#include "tarnex/application/job_use_cases.h"
#include "tarnex/application/payload.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/target_sweep.h"
#include "tarnex/core/id.h"
#include "tarnex/core/logging.h"
#include "tarnex/domain/policy.h"
#include "tarnex/domain/runbook.h"
#include "tarnex/domain/selector.h"

namespace tarnex_controller {

namespace {

namespace time = tarnex_base::time;
using tarnex_store::StoreError;

JobRequestError store_failure(StoreError error) {
  return JobRequestError::controller(ControllerError::store(std::move(error)));
}

JobRequestError identity_failure(const tarnex_core::identity::IdentityError& error) {
  return JobRequestError::controller(ControllerError::json(error.message()));
}

template <class T>
tarnex::Result<T, JobRequestError> read_body(std::string_view body) {
  return TARNEX_TRY_MAP(read_api_record<T>(body),
                        [](const tarnex_json::Error& error) { return JobRequestError::bad_request(error.display()); });
}

// What all three job requests share, in the use cases' terms.
struct JobCommon {
  std::vector<std::string> targets;
  std::string nonce_prefix;
  time::TimePoint issued_at;
  time::TimePoint expires_at;
  std::chrono::milliseconds timeout{0};
};

// Explicit ids win and are not looked up; otherwise the selector picks the enabled matching
// agents in name order and the resolution is logged at DEBUG under `event`.
tarnex::Result<std::vector<std::string>, JobRequestError> resolve_targets(
    const std::vector<std::string>& target_agent_ids, const std::optional<std::string>& selector_text,
    tarnex_store::SqliteStore& store, std::string_view event) {
  if (!target_agent_ids.empty()) return target_agent_ids;
  if (!selector_text) return std::vector<std::string>();
  const auto selector = TARNEX_TRY_MAP(
      tarnex_domain::selector::Selector::parse(*selector_text),
      [](const tarnex_domain::selector::SelectorError& error) { return JobRequestError::bad_request(error.message()); });
  const auto agents = TARNEX_TRY_MAP(store.list_agents(), store_failure);
  const auto picked = tarnex_application::select_dispatch_targets(agents, selector);
  tarnex_core::logging::debug("tarnex_controller", event,
                              {{"matched_count", picked.matched_count},
                               {"selected_count", picked.targets.size()},
                               {"disabled_count", picked.disabled_count},
                               {"offline_count", picked.offline_count}});
  std::vector<std::string> ids;
  ids.reserve(picked.targets.size());
  for (const auto& agent : picked.targets) ids.push_back(agent.id.as_str());
  return ids;
}

template <class Request>
tarnex::Result<JobCommon, JobRequestError> common_of(const Request& request, tarnex_store::SqliteStore& store,
                                                     std::string_view event) {
  JobCommon common;
  // A lifetime or time-out that cannot be stored and sent as asked is refused, not shortened:
  // a clamped value would sign a task the operator did not ask for.
  common.issued_at = time::Clock::now();
  const auto expires_at = time::add_seconds_checked(common.issued_at, request.expires_in_seconds);
  if (!expires_at) {
    return tarnex::Err(
        JobRequestError::bad_request("expires_in_seconds is too large: " + std::to_string(request.expires_in_seconds)));
  }
  common.expires_at = *expires_at;
  const auto timeout = time::seconds_to_ms_checked(request.timeout_seconds);
  if (!timeout) {
    return tarnex::Err(
        JobRequestError::bad_request("timeout_seconds is too large: " + std::to_string(request.timeout_seconds)));
  }
  common.timeout = *timeout;
  common.targets = TARNEX_TRY(resolve_targets(request.target_agent_ids, request.selector, store, event));
  if (request.nonce_prefix) {
    common.nonce_prefix = *request.nonce_prefix;
  } else {
    common.nonce_prefix = TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("nonce"), identity_failure);
  }
  return common;
}

// Maps a job use case's error. Both error types answer as_job/as_agent/as_repository/as_audit/
// as_signer; `no_targets` is the refusal text for an empty target list of this kind of job.
template <class E>
JobRequestError from_use_case(const E& error, std::string_view no_targets) {
  if (const auto* job = error.as_job()) return JobRequestError::bad_request(job->message());
  if (const auto* agent = error.as_agent()) return JobRequestError::bad_request(agent->message());
  if (const auto* repository = error.as_repository()) {
    if (repository->kind() == StoreError::Kind::ConstraintViolation) {
      return JobRequestError::conflict(repository->text());
    }
    return store_failure(*repository);
  }
  if (const auto* audit = error.as_audit()) return store_failure(*audit);
  if (const auto* signer = error.as_signer()) return identity_failure(*signer);
  return JobRequestError::bad_request(std::string(no_targets));
}

// Runs `store_job` (the use case) inside one transaction and commits only on success, so that a
// refused or failed job leaves no job row, no assignment and no audit event.
template <class StoreJob>
tarnex::Result<std::string, JobRequestError> in_transaction(tarnex_store::SqliteStore& store, std::string_view job_id,
                                                            StoreJob&& store_job) {
  auto transaction = TARNEX_TRY_MAP(store.begin_immediate(), store_failure);
  const std::size_t count = TARNEX_TRY(store_job());
  TARNEX_TRY_MAP(transaction.commit(), store_failure);
  return write_api_record(JobCreatedResponse{std::string(job_id), count, count});
}

}  // namespace

std::string JobRequestError::message() const {
  switch (kind_) {
    case Kind::BadRequest:
    case Kind::Conflict:
      return text_;
    case Kind::Controller:
      return controller_->message();
  }
  return text_;
}

tarnex::Result<void, StoreError> ControllerJobRepository::save_command_job(const tarnex_domain::job::JobRecord& job,
                                                                           const tarnex_domain::job::CommandTask& task) {
  return store_.save_command_job_record(job, task);
}

tarnex::Result<void, StoreError> ControllerJobRepository::save_runbook_job(const tarnex_domain::job::JobRecord& job,
                                                                           std::string_view runbook_document) {
  return store_.save_runbook_job_record(job, runbook_document);
}

tarnex::Result<void, StoreError> ControllerJobRepository::save_drift_check_job(
    const tarnex_domain::job::JobRecord& job, std::string_view policy_document) {
  return store_.save_drift_check_job_record(job, policy_document);
}

tarnex::Result<void, StoreError> ControllerJobRepository::save_task_assignment(
    const tarnex_domain::job::TaskEnvelope& envelope) {
  return store_.save_task_assignment_record(envelope);
}

tarnex::Result<std::string, JobRequestError> create_command_job(std::string_view body,
                                                                tarnex_store::SqliteStore& store,
                                                                std::string_view private_key) {
  auto request = TARNEX_TRY(read_body<CreateCommandJobRequest>(body));
  // Agents refuse a command whose signed text another command shares; it is not signed at all.
  if (auto ambiguity = tarnex_application::command_payload_ambiguity(request.program, request.args)) {
    return tarnex::Err(JobRequestError::bad_request(std::string(*ambiguity)));
  }
  auto common = TARNEX_TRY(common_of(request, store, "job_selector_resolved"));
  return in_transaction(store, request.job_id, [&]() -> tarnex::Result<std::size_t, JobRequestError> {
    ControllerJobRepository jobs(store);
    tarnex_application::CreateCommandJobInput input{request.job_id,      std::move(common.targets),
                                                    request.program,     request.args,
                                                    request.confirmed_by, request.confirmed_high_risk,
                                                    common.nonce_prefix, common.timeout,
                                                    common.issued_at,    common.expires_at};
    auto created =
        tarnex_application::CreateCommandJob::execute<StoreError, StoreError>(jobs, store, private_key, std::move(input));
    if (!created) return tarnex::Err(from_use_case(created.error(), "command job requires at least one target"));
    return created->envelopes.size();
  });
}

tarnex::Result<std::string, JobRequestError> create_runbook_job(std::string_view body,
                                                                tarnex_store::SqliteStore& store,
                                                                std::string_view private_key) {
  auto request = TARNEX_TRY(read_body<CreateRunbookJobRequest>(body));
  // The document is checked before any target is resolved; its own selector chooses nothing.
  if (auto parsed = tarnex_domain::runbook::parse_runbook_document(request.runbook_document); !parsed) {
    return tarnex::Err(JobRequestError::bad_request(parsed.error().message()));
  }
  auto common = TARNEX_TRY(common_of(request, store, "runbook_selector_resolved"));
  return in_transaction(store, request.job_id, [&]() -> tarnex::Result<std::size_t, JobRequestError> {
    ControllerJobRepository jobs(store);
    tarnex_application::CreateRunbookJobInput input{request.job_id,          std::move(common.targets),
                                                    request.runbook_document, request.confirmed_by,
                                                    request.confirmed_high_risk, common.nonce_prefix,
                                                    common.timeout,          common.issued_at,
                                                    common.expires_at};
    auto created =
        tarnex_application::CreateRunbookJob::execute<StoreError, StoreError>(jobs, store, private_key, std::move(input));
    if (!created) {
      if (const auto* runbook = created.error().as_runbook()) return tarnex::Err(JobRequestError::bad_request(*runbook));
      return tarnex::Err(from_use_case(created.error(), "runbook job requires at least one target"));
    }
    return created->envelopes.size();
  });
}

tarnex::Result<std::string, JobRequestError> create_drift_check_job(std::string_view body,
                                                                    tarnex_store::SqliteStore& store,
                                                                    std::string_view private_key) {
  auto request = TARNEX_TRY(read_body<CreateDriftCheckJobRequest>(body));
  if (auto parsed = tarnex_domain::policy::parse_policy_document(request.policy_document); !parsed) {
    return tarnex::Err(JobRequestError::bad_request(parsed.error().message()));
  }
  auto common = TARNEX_TRY(common_of(request, store, "drift_check_selector_resolved"));
  return in_transaction(store, request.job_id, [&]() -> tarnex::Result<std::size_t, JobRequestError> {
    ControllerJobRepository jobs(store);
    tarnex_application::CreateDriftCheckJobInput input{request.job_id,      std::move(common.targets),
                                                       request.policy_document, request.created_by,
                                                       common.nonce_prefix, common.timeout,
                                                       common.issued_at,    common.expires_at};
    auto created = tarnex_application::CreateDriftCheckJob::execute<StoreError, StoreError>(jobs, store, private_key,
                                                                                           std::move(input));
    if (!created) return tarnex::Err(from_use_case(created.error(), "drift check job requires at least one target"));
    return created->envelopes.size();
  });
}

tarnex::Result<std::string, ControllerError> list_jobs(tarnex_store::SqliteStore& store, time::TimePoint now) {
  TARNEX_TRY(sweep_all_overdue_targets(store, now));
  const auto rows = TARNEX_TRY_MAP(store.list_job_summaries(50),
                                   [](StoreError error) { return ControllerError::store(std::move(error)); });
  std::vector<JobSummaryResponse> jobs;
  jobs.reserve(rows.size());
  for (const auto& row : rows) {
    jobs.push_back(JobSummaryResponse{row.id, row.status, row.risk, row.program, row.args, row.target_count,
                                      time::epoch_millis(row.created_at)});
  }
  return write_api_record(jobs);
}

tarnex::Result<std::string, ControllerError> list_job_output(std::string_view job_id,
                                                             tarnex_store::SqliteStore& store, time::TimePoint now) {
  TARNEX_TRY(sweep_all_overdue_targets(store, now));
  const auto chunks = TARNEX_TRY_MAP(store.list_job_output_chunks_for_job(job_id),
                                     [](StoreError error) { return ControllerError::store(std::move(error)); });
  std::vector<JobOutputChunkResponse> responses;
  responses.reserve(chunks.size());
  for (const auto& chunk : chunks) responses.push_back(chunk_to_response(chunk));
  return write_api_record(responses);
}

JobOutputChunkResponse chunk_to_response(const tarnex_application::JobOutputChunk& chunk) {
  return JobOutputChunkResponse{chunk.job_id, chunk.agent_id,
                                std::string(tarnex_application::output_stream_as_str(chunk.stream)),
                                chunk.chunk_index, chunk.body};
}

tarnex_protocol::SignedTaskEnvelopeWire task_envelope_to_wire(const tarnex_domain::job::TaskEnvelope& envelope) {
  return tarnex_protocol::SignedTaskEnvelopeWire{envelope.job_id,
                                                 envelope.task_id,
                                                 envelope.agent_id.as_str(),
                                                 time::epoch_millis(envelope.issued_at),
                                                 time::epoch_millis(envelope.expires_at),
                                                 envelope.nonce,
                                                 envelope.payload_hash,
                                                 envelope.signature.value_or(std::string())};
}

}  // namespace tarnex_controller
