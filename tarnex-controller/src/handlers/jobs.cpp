#include "handlers/jobs.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store_parts/target_sweep.h"
#include "store_parts/task_wire.h"
#include "tarnex/application/dispatch.h"
#include "tarnex/application/job_use_cases.h"
#include "tarnex/application/payload.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/server.h"
#include "tarnex/core/id.h"
#include "tarnex/core/logging.h"
#include "tarnex/domain/job.h"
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

// The refusal of a document that its parser did not accept: the parser's message.
template <class Parsed>
std::optional<std::string> parse_refusal(const Parsed& parsed) {
  return parsed ? std::nullopt : std::optional<std::string>(parsed.error().message());
}

// What differs between the three kinds of job, by request type; everything else is written
// once below. `refusal` is the kind's own check of the request before any target is resolved;
// `own_fields` fills the use case's input beyond what all kinds share.
template <class Request>
struct JobKindTraits;

template <>
struct JobKindTraits<CreateCommandJobRequest> {
  using UseCase = tarnex_application::CreateCommandJob;
  using Signed = tarnex_application::SignedJob<tarnex_application::CreateCommandJobOutput>;
  using Input = tarnex_application::CreateCommandJobInput;
  static constexpr std::string_view kSelectorEvent = "job_selector_resolved";
  static constexpr std::string_view kNoTargets = "command job requires at least one target";

  // Agents refuse a command whose signed text another command shares; it is not signed at all.
  static std::optional<std::string> refusal(const CreateCommandJobRequest& request) {
    const auto ambiguity = tarnex_application::command_payload_ambiguity(request.program, request.args);
    return ambiguity ? std::optional<std::string>(*ambiguity) : std::nullopt;
  }

  static void own_fields(const CreateCommandJobRequest& request, Input& input) {
    input.program = request.program;
    input.args = request.args;
    input.confirmed_by = request.confirmed_by;
    input.confirmed_high_risk = request.confirmed_high_risk;
  }
};

template <>
struct JobKindTraits<CreateRunbookJobRequest> {
  using UseCase = tarnex_application::CreateRunbookJob;
  using Signed = tarnex_application::SignedJob<tarnex_application::CreateRunbookJobOutput>;
  using Input = tarnex_application::CreateRunbookJobInput;
  static constexpr std::string_view kSelectorEvent = "runbook_selector_resolved";
  static constexpr std::string_view kNoTargets = "runbook job requires at least one target";

  // The document is checked before any target is resolved; its own selector chooses nothing.
  static std::optional<std::string> refusal(const CreateRunbookJobRequest& request) {
    return parse_refusal(tarnex_domain::runbook::parse_runbook_document(request.runbook_document));
  }

  static void own_fields(const CreateRunbookJobRequest& request, Input& input) {
    input.runbook_document = request.runbook_document;
    input.confirmed_by = request.confirmed_by;
    input.confirmed_high_risk = request.confirmed_high_risk;
  }
};

template <>
struct JobKindTraits<CreateDriftCheckJobRequest> {
  using UseCase = tarnex_application::CreateDriftCheckJob;
  using Signed = tarnex_application::SignedJob<tarnex_application::CreateDriftCheckJobOutput>;
  using Input = tarnex_application::CreateDriftCheckJobInput;
  static constexpr std::string_view kSelectorEvent = "drift_check_selector_resolved";
  static constexpr std::string_view kNoTargets = "drift check job requires at least one target";

  static std::optional<std::string> refusal(const CreateDriftCheckJobRequest& request) {
    return parse_refusal(tarnex_domain::policy::parse_policy_document(request.policy_document));
  }

  static void own_fields(const CreateDriftCheckJobRequest& request, Input& input) {
    input.policy_document = request.policy_document;
    input.created_by = request.created_by;
  }
};

// A job's issue and expiry times and its time-out.
struct JobTimes {
  time::TimePoint issued_at;
  time::TimePoint expires_at;
  std::chrono::milliseconds timeout{0};
};

// A lifetime or time-out that cannot be stored and sent as asked is refused, not shortened: a
// clamped value would sign a task the operator did not ask for.
template <class Request>
tarnex::Result<JobTimes, JobRequestError> job_times(const Request& request, time::TimePoint issued_at) {
  const auto expires_at = time::add_seconds_checked(issued_at, request.expires_in_seconds);
  if (!expires_at) {
    return tarnex::Err(
        JobRequestError::bad_request("expires_in_seconds is too large: " + std::to_string(request.expires_in_seconds)));
  }
  const auto timeout = time::seconds_to_ms_checked(request.timeout_seconds);
  if (!timeout) {
    return tarnex::Err(
        JobRequestError::bad_request("timeout_seconds is too large: " + std::to_string(request.timeout_seconds)));
  }
  return JobTimes{issued_at, *expires_at, *timeout};
}

// The use case's input: what every kind shares, then the kind's own fields.
template <class Request>
typename JobKindTraits<Request>::Input job_input(const Request& request, const JobTimes& times,
                                                 std::vector<std::string> targets, std::string nonce_prefix) {
  typename JobKindTraits<Request>::Input input;
  input.job_id = request.job_id;
  input.targets = std::move(targets);
  input.nonce_prefix = std::move(nonce_prefix);
  input.timeout = times.timeout;
  input.issued_at = times.issued_at;
  input.expires_at = times.expires_at;
  JobKindTraits<Request>::own_fields(request, input);
  return input;
}

// The output path of the longest id that is accepted, fully percent-encoded, with the fixed text
// of its request line and room for the headers, fits the request head that the server reads.
static_assert(3 * tarnex_domain::job::kMaxJobIdBytes + std::string_view("GET /api/jobs//output HTTP/1.1\r\n").size() +
                  3 * 1024 <=
              ServerLimits{}.header_limit);

template <class Request>
tarnex::Result<CheckedJobRequest, JobRequestError> check(std::string_view body, time::TimePoint now) {
  auto request = TARNEX_TRY(read_body<Request>(body));
  // Before anything is stored: a job that could never be read back is not made.
  if (auto refusal = tarnex_domain::job::job_id_path_refusal(request.job_id)) {
    return tarnex::Err(JobRequestError::bad_request(std::move(*refusal)));
  }
  if (auto refusal = JobKindTraits<Request>::refusal(request)) {
    return tarnex::Err(JobRequestError::bad_request(std::move(*refusal)));
  }
  TARNEX_TRY(job_times(request, now));
  CheckedJobRequest checked;
  // Explicit ids win; the selector is only read when it will be used.
  if (request.target_agent_ids.empty() && request.selector) {
    checked.selector = TARNEX_TRY_MAP(
        tarnex_domain::selector::Selector::parse(*request.selector),
        [](const tarnex_domain::selector::SelectorError& error) { return JobRequestError::bad_request(error.message()); });
  }
  checked.request = std::move(request);
  return checked;
}

// Explicit ids win and are not looked up; otherwise the selector picks the enabled matching
// agents in name order and the resolution is logged at DEBUG under `event`.
tarnex::Result<std::vector<std::string>, JobRequestError> resolve_targets(
    const std::vector<std::string>& target_agent_ids, const std::optional<tarnex_domain::selector::Selector>& selector,
    tarnex_store::SqliteStore& store, std::string_view event) {
  if (!target_agent_ids.empty()) return target_agent_ids;
  if (!selector) return std::vector<std::string>();
  // Only the agents that the selector may match are read; the match itself decides as before.
  const auto agents = TARNEX_TRY_MAP(store.list_selector_candidates(*selector), store_failure);
  const auto picked = tarnex_application::select_dispatch_targets(agents, *selector);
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

// Maps the job use cases' error; `no_targets` is the refusal text for an empty target list of
// this kind of job.
template <class E>
JobRequestError from_use_case(const E& error, std::string_view no_targets) {
  if (const auto* job = error.as_job()) return JobRequestError::bad_request(job->message());
  if (const auto* agent = error.as_agent()) return JobRequestError::bad_request(agent->message());
  if (const auto* runbook = error.as_runbook()) return JobRequestError::bad_request(*runbook);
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

// The kind's traits by the signed job it makes.
template <class Signed>
struct SignedKind;
template <>
struct SignedKind<JobKindTraits<CreateCommandJobRequest>::Signed> : JobKindTraits<CreateCommandJobRequest> {};
template <>
struct SignedKind<JobKindTraits<CreateRunbookJobRequest>::Signed> : JobKindTraits<CreateRunbookJobRequest> {};
template <>
struct SignedKind<JobKindTraits<CreateDriftCheckJobRequest>::Signed> : JobKindTraits<CreateDriftCheckJobRequest> {};

// The connection's part of every kind of job: the use case's checks and one signature per
// target, with the signing key made ready once for the whole job.
template <class Request>
tarnex::Result<SignedJobRequest, JobRequestError> sign(const Request& request, std::vector<std::string> targets,
                                                       std::string_view private_key, time::TimePoint now) {
  using Traits = JobKindTraits<Request>;
  // The lifetimes were checked when the request came in; the job is stamped with the time it
  // is signed at, as its audit event is, so the check is made again against that time.
  const JobTimes times = TARNEX_TRY(job_times(request, now));
  std::string nonce_prefix;
  if (request.nonce_prefix) {
    nonce_prefix = *request.nonce_prefix;
  } else {
    nonce_prefix = TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("nonce"), identity_failure);
  }
  auto signed_job = Traits::UseCase::template sign<StoreError, StoreError>(
      private_key, job_input(request, times, std::move(targets), std::move(nonce_prefix)));
  if (!signed_job) return tarnex::Err(from_use_case(signed_job.error(), Traits::kNoTargets));
  return SignedJobRequest{std::move(*signed_job)};
}

// The store part that writes a signed job. The use case's writes run inside one transaction
// that commits only on success, so that a refused or failed job leaves no job row, no
// assignment and no audit event.
template <class Signed>
tarnex::Result<JobCreatedResponse, JobRequestError> store(const Signed& job, tarnex_store::SqliteStore& store) {
  using Traits = SignedKind<Signed>;
  auto transaction = TARNEX_TRY_MAP(store.begin_immediate(), store_failure);
  ControllerJobRepository jobs(store);
  auto stored = Traits::UseCase::template store<StoreError, StoreError>(jobs, store, job);
  if (!stored) return tarnex::Err(from_use_case(stored.error(), Traits::kNoTargets));
  TARNEX_TRY_MAP(transaction.commit(), store_failure);
  const std::size_t count = job.output.envelopes.size();
  return JobCreatedResponse{job.record.id, count, count};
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

tarnex::Result<CheckedJobRequest, JobRequestError> check_job_request(JobKind kind, std::string_view body,
                                                                     time::TimePoint now) {
  switch (kind) {
    case JobKind::Command:
      return check<CreateCommandJobRequest>(body, now);
    case JobKind::Runbook:
      return check<CreateRunbookJobRequest>(body, now);
    case JobKind::DriftCheck:
      return check<CreateDriftCheckJobRequest>(body, now);
  }
  return check<CreateCommandJobRequest>(body, now);
}

tarnex::Result<std::vector<std::string>, JobRequestError> resolve_job_targets(const CheckedJobRequest& checked,
                                                                             tarnex_store::SqliteStore& store) {
  return std::visit(
      [&](const auto& request) {
        using Traits = JobKindTraits<std::decay_t<decltype(request)>>;
        return resolve_targets(request.target_agent_ids, checked.selector, store, Traits::kSelectorEvent);
      },
      checked.request);
}

tarnex::Result<SignedJobRequest, JobRequestError> sign_job(const CheckedJobRequest& checked,
                                                           std::vector<std::string> targets,
                                                           std::string_view private_key, time::TimePoint now) {
  return std::visit([&](const auto& request) { return sign(request, std::move(targets), private_key, now); },
                    checked.request);
}

tarnex::Result<JobCreatedResponse, JobRequestError> store_job(const SignedJobRequest& job,
                                                              tarnex_store::SqliteStore& store) {
  return std::visit([&](const auto& signed_job) { return tarnex_controller::store(signed_job, store); }, job.job);
}

namespace {

// One batch of the sweep, so that what the route shows is as final as it can be without making
// the read wait for a backlog. A read is still answered when the sweep cannot write (a full
// disk, a lock held too long): from what is stored, after logging why it is not swept.
void sweep_before_read(tarnex_store::SqliteStore& store, time::TimePoint now, const SessionOpen& session_open) {
  auto swept = sweep_overdue_targets(store, now, session_open);
  if (!swept) {
    tarnex_core::logging::warn("tarnex_controller", "controller_target_sweep_failed",
                               {{"error", swept.error().message()}});
  }
}

}  // namespace

tarnex::Result<std::vector<tarnex_store::JobSummaryRecord>, ControllerError> read_jobs(
    tarnex_store::SqliteStore& store, time::TimePoint now, const SessionOpen& session_open) {
  sweep_before_read(store, now, session_open);
  return TARNEX_TRY_MAP(store.list_job_summaries(50),
                        [](StoreError error) { return ControllerError::store(std::move(error)); });
}

std::string jobs_text(const std::vector<tarnex_store::JobSummaryRecord>& rows) {
  std::vector<JobSummaryResponse> jobs;
  jobs.reserve(rows.size());
  for (const auto& row : rows) {
    jobs.push_back(JobSummaryResponse{row.id, row.status, row.risk, row.program, row.args, row.target_count,
                                      time::epoch_millis(row.created_at)});
  }
  return write_api_record(jobs);
}

tarnex::Result<std::vector<tarnex_application::JobOutputChunk>, ControllerError> read_job_output(
    const std::optional<std::string>& job_id, tarnex_store::SqliteStore& store, time::TimePoint now,
    const SessionOpen& session_open) {
  sweep_before_read(store, now, session_open);
  if (!job_id) return std::vector<tarnex_application::JobOutputChunk>();
  return TARNEX_TRY_MAP(store.list_job_output_chunks_for_job(*job_id),
                        [](StoreError error) { return ControllerError::store(std::move(error)); });
}

std::string job_output_text(const std::vector<tarnex_application::JobOutputChunk>& chunks) {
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

}  // namespace tarnex_controller
