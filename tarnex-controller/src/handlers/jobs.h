#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store_parts/target_sweep.h"
#include "tarnex/application/job_output.h"
#include "tarnex/application/job_use_cases.h"
#include "tarnex/application/repositories.h"
#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/job.h"
#include "tarnex/domain/selector.h"
#include "tarnex/protocol/task.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// The outcome of a job-creating handler besides success: a refused request (400), a store
// constraint such as a repeated job id or an unknown target (409), or any other failure (500).
class JobRequestError {
 public:
  enum class Kind { BadRequest, Conflict, Controller };

  static JobRequestError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static JobRequestError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static JobRequestError controller(ControllerError error) { return JobRequestError(std::move(error)); }

  Kind kind() const { return kind_; }
  // The text of BadRequest and Conflict.
  const std::string& text() const { return text_; }
  // The error of Controller.
  const ControllerError& controller_error() const { return *controller_; }

  std::string message() const;

 private:
  JobRequestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit JobRequestError(ControllerError error) : kind_(Kind::Controller), controller_(std::move(error)) {}

  Kind kind_;
  std::string text_;
  std::optional<ControllerError> controller_;
};

// The store seen as the three job repositories of the use cases.
class ControllerJobRepository final : public tarnex_application::CommandJobRepository<tarnex_store::StoreError>,
                                      public tarnex_application::RunbookJobRepository<tarnex_store::StoreError>,
                                      public tarnex_application::DriftCheckJobRepository<tarnex_store::StoreError> {
 public:
  explicit ControllerJobRepository(tarnex_store::SqliteStore& store) : store_(store) {}

  tarnex::Result<void, tarnex_store::StoreError> save_command_job(const tarnex_domain::job::JobRecord& job,
                                                                  const tarnex_domain::job::CommandTask& task) override;
  tarnex::Result<void, tarnex_store::StoreError> save_runbook_job(const tarnex_domain::job::JobRecord& job,
                                                                  std::string_view runbook_document) override;
  tarnex::Result<void, tarnex_store::StoreError> save_drift_check_job(const tarnex_domain::job::JobRecord& job,
                                                                      std::string_view policy_document) override;
  tarnex::Result<void, tarnex_store::StoreError> save_task_assignment(
      const tarnex_domain::job::TaskEnvelope& envelope) override;

 private:
  tarnex_store::SqliteStore& store_;
};

// A job request read and checked without the store, on the connection's thread: the body, the
// command's ambiguity or the document's parse, both lifetimes against the time of the check,
// and the selector's syntax. What is left needs the store.
struct CheckedJobRequest {
  std::variant<CreateCommandJobRequest, CreateRunbookJobRequest, CreateDriftCheckJobRequest> request;
  // The request's selector, when it has no explicit targets.
  std::optional<tarnex_domain::selector::Selector> selector;
};

enum class JobKind { Command, Runbook, DriftCheck };

// A job validated and signed with one envelope per target, not yet stored.
struct SignedJobRequest {
  std::variant<tarnex_application::SignedJob<tarnex_application::CreateCommandJobOutput>,
               tarnex_application::SignedJob<tarnex_application::CreateRunbookJobOutput>,
               tarnex_application::SignedJob<tarnex_application::CreateDriftCheckJobOutput>>
      job;
};

// POST /api/jobs/command, /api/jobs/runbook and /api/jobs/drift-check, in four parts so that
// the store's thread does only store work: the checks that need no store; the targets, read in
// one store part; the envelopes signed on the connection's thread; then the job stored with its
// assignments and its audit event as one unit, so that a refused or failed request leaves
// nothing.
//
// The targets can change between the two store parts. A target revoked in between is stored
// like a target revoked just after the job: a disabled agent is refused at its hello and at its
// heartbeat, so its signed task is never delivered, and the sweep finishes its target once its
// envelope has expired. An agent enrolled or relabelled in between is not a target, as if it
// had come just after. Explicit target ids are not looked up at all; an id that names no agent
// fails the write as a conflict, as it always did.
tarnex::Result<CheckedJobRequest, JobRequestError> check_job_request(
    JobKind kind, std::string_view body, tarnex_base::time::TimePoint now);
// The store part that reads the targets: the explicit ids, or the enabled agents the selector picks.
tarnex::Result<std::vector<std::string>, JobRequestError> resolve_job_targets(const CheckedJobRequest& checked,
                                                                             tarnex_store::SqliteStore& store);
// Off the store's thread: the use case's checks and the signatures; `now` is the job's stamp.
tarnex::Result<SignedJobRequest, JobRequestError> sign_job(
    const CheckedJobRequest& checked, std::vector<std::string> targets, std::string_view private_key,
    tarnex_base::time::TimePoint now);
// The store part that writes a signed job in one transaction.
tarnex::Result<JobCreatedResponse, JobRequestError> store_job(const SignedJobRequest& job,
                                                              tarnex_store::SqliteStore& store);

// GET /api/jobs: the newest 50 jobs. One batch of targets that can no longer produce a result
// at `now` is finished first (see sweep_overdue_targets; the periodic sweep does the rest), so
// that a status shown is rarely one that can no longer change; a sweep that cannot write is
// logged and the rows are read as stored. The rows are read on the store's thread and written
// as text on the connection's.
tarnex::Result<std::vector<tarnex_store::JobSummaryRecord>, ControllerError> read_jobs(
    tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now,
    const SessionOpen& session_open = {});
std::string jobs_text(const std::vector<tarnex_store::JobSummaryRecord>& rows);

// GET /api/jobs/{job_id}/output: the job's chunks; "[]" for an unknown job, and so for none, a
// path segment that names no job (tarnex_domain::job::job_id_from_path_segment). One batch of
// the sweep runs first, as for the job list.
tarnex::Result<std::vector<tarnex_application::JobOutputChunk>, ControllerError> read_job_output(
    const std::optional<std::string>& job_id, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now, const SessionOpen& session_open = {});
std::string job_output_text(const std::vector<tarnex_application::JobOutputChunk>& chunks);

JobOutputChunkResponse chunk_to_response(const tarnex_application::JobOutputChunk& chunk);

}  // namespace tarnex_controller
