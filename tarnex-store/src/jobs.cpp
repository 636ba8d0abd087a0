// Jobs, task assignments and per-target delivery.

#include <limits>

#include "indexed_reads.h"
#include "sqlite_handle.h"
#include "tarnex/application/job_output.h"
#include "codec.h"
#include "tarnex/base/time.h"
#include "tarnex/store/sqlite_store.h"
#include "unit.h"

namespace tarnex_store {

namespace job = tarnex_domain::job;
namespace agent = tarnex_domain::agent;
namespace app = tarnex_application;
using detail::prepare_bound;
using detail::Statement;

namespace {

// The eight assignment columns that every pending read starts with.
constexpr const char* kPendingColumns =
    "SELECT ta.job_id, ta.id, ta.agent_id, ta.nonce, ta.payload_hash, ta.signature, "
    "ta.issued_at, ta.expires_at, ";

// An assignment is pending for its agent while its job is not finished and it was not
// delivered to that agent yet; every target of a job gets its own delivery.
constexpr const char* kPendingFilter =
    " FROM task_assignments ta JOIN jobs j ON j.id = ta.job_id "
    "WHERE ta.agent_id = ?1 AND j.status IN ('queued', 'running') "
    "AND NOT EXISTS (SELECT 1 FROM job_targets jt "
    "WHERE jt.job_id = ta.job_id AND jt.agent_id = ta.agent_id) ";

constexpr const char* kPendingOrder = " ORDER BY ta.created_at, ta.id";

struct RawAssignment {
  std::string job_id;
  std::string task_id;
  std::string agent_id;
  std::string nonce;
  std::string payload;
  std::string signature;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
};

StoreResult<RawAssignment> read_assignment(const Statement& row) {
  RawAssignment raw;
  raw.job_id = TARNEX_TRY(row.text(0));
  raw.task_id = TARNEX_TRY(row.text(1));
  raw.agent_id = TARNEX_TRY(row.text(2));
  raw.nonce = TARNEX_TRY(row.text(3));
  raw.payload = TARNEX_TRY(row.text(4));
  raw.signature = TARNEX_TRY(row.text(5));
  raw.issued_at = TARNEX_TRY(row.int64(6));
  raw.expires_at = TARNEX_TRY(row.int64(7));
  return raw;
}

// Ids, agent id, times, nonce and signature, in this order; the payload text is not checked.
StoreResult<job::TaskEnvelope> build_envelope(RawAssignment raw) {
  auto job_id = TARNEX_TRY_MAP(job::non_empty(std::move(raw.job_id), "job id"), from_job_error);
  auto task_id = TARNEX_TRY_MAP(job::non_empty(std::move(raw.task_id), "task id"), from_job_error);
  auto agent_id = TARNEX_TRY_MAP(agent::AgentId::new_(std::move(raw.agent_id)), from_agent_error);
  const TimePoint issued_at = from_db_seconds(raw.issued_at);
  const TimePoint expires_at = from_db_seconds(raw.expires_at);
  auto nonce = TARNEX_TRY_MAP(job::non_empty(std::move(raw.nonce), "task nonce"), from_job_error);
  auto signature =
      TARNEX_TRY_MAP(job::non_empty(std::move(raw.signature), "task signature"), from_job_error);
  return job::TaskEnvelope{
      .job_id = std::move(job_id),
      .task_id = std::move(task_id),
      .agent_id = std::move(agent_id),
      .nonce = std::move(nonce),
      .payload_hash = std::move(raw.payload),
      .signature = std::move(signature),
      .issued_at = issued_at,
      .expires_at = expires_at,
  };
}

struct DocumentRow {
  job::TaskEnvelope envelope;
  std::string document;
  std::chrono::milliseconds timeout;
};

// Runbook and drift-check rows: the envelope, then the document (not blank), then the time-out.
StoreResult<std::vector<DocumentRow>> read_document_rows(const detail::Connection& conn,
                                                         std::string_view agent_id,
                                                         const char* document_column,
                                                         const char* document_label) {
  const std::string sql = std::string(kPendingColumns) + "j." + document_column + ", j.timeout_ms" +
                          kPendingFilter + "AND j." + document_column + " IS NOT NULL" +
                          kPendingOrder;
  auto stmt = TARNEX_TRY(prepare_bound(conn, sql, agent_id));
  std::vector<DocumentRow> rows;
  while (TARNEX_TRY(stmt.step())) {
    RawAssignment raw = TARNEX_TRY(read_assignment(stmt));
    std::string document = TARNEX_TRY(stmt.text(8));
    const std::int64_t timeout_ms = TARNEX_TRY(stmt.int64(9));
    auto envelope = TARNEX_TRY(build_envelope(std::move(raw)));
    document = TARNEX_TRY_MAP(job::non_empty(std::move(document), document_label), from_job_error);
    // The same rule as CommandTask::new_: a negative stored value is no time-out either.
    if (timeout_ms <= 0) return tarnex::Err(from_job_error(job::JobError::invalid_timeout()));
    rows.push_back(DocumentRow{std::move(envelope), std::move(document),
                               std::chrono::milliseconds(timeout_ms)});
  }
  return rows;
}

StoreResult<std::int64_t> output_cap(std::uint64_t max_output_bytes) {
  if (max_output_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tarnex::Err(
        StoreError::domain("value out of range for storage: command_max_output_bytes"));
  }
  return static_cast<std::int64_t>(max_output_bytes);
}

std::string_view job_word(job::JobStatus status) { return status.as_str(); }

}  // namespace

// ---- job rows -------------------------------------------------------------------------------

StoreResult<void> SqliteStore::save_command_job_record(const job::JobRecord& record,
                                                       const job::CommandTask& task) {
  const std::string args = write_command_args(task.args);
  const std::int64_t cap = TARNEX_TRY(output_cap(task.max_output_bytes));
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, command_program, "
      "command_args_json, command_max_output_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      std::string_view(record.id), record.status.as_str(), record.risk.as_str(),
      record.approval_requirement.as_str(), static_cast<std::int64_t>(record.timeout.count()),
      std::string_view(task.program), std::string_view(args), cap));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<void> SqliteStore::save_runbook_job_record(const job::JobRecord& record,
                                                       std::string_view document) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, runbook_document) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      std::string_view(record.id), record.status.as_str(), record.risk.as_str(),
      record.approval_requirement.as_str(), static_cast<std::int64_t>(record.timeout.count()),
      document));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<void> SqliteStore::save_drift_check_job_record(const job::JobRecord& record,
                                                           std::string_view document) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, "
      "drift_policy_document) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      std::string_view(record.id), record.status.as_str(), record.risk.as_str(),
      record.approval_requirement.as_str(), static_cast<std::int64_t>(record.timeout.count()),
      document));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<void> SqliteStore::save_task_assignment_record(const job::TaskEnvelope& e) {
  if (!e.signature) return tarnex::Err(StoreError::domain("task assignment must be signed"));
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, "
      "issued_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      std::string_view(e.task_id), std::string_view(e.job_id), std::string_view(e.agent_id.as_str()),
      std::string_view(e.nonce), std::string_view(e.payload_hash), std::string_view(*e.signature),
      to_db_seconds(e.issued_at), to_db_seconds(e.expires_at)));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<bool> SqliteStore::update_job_status(std::string_view job_id,
                                                 job::JobStatus status) {
  auto stmt = TARNEX_TRY(
      prepare_bound(*conn_, "UPDATE jobs SET status = ?2 WHERE id = ?1", job_id, job_word(status)));
  return TARNEX_TRY(stmt.execute()) > 0;
}

StoreResult<std::vector<JobSummaryRecord>> SqliteStore::list_job_summaries(
    std::uint64_t limit) {
  const auto effective = static_cast<std::int64_t>(limit < 100 ? limit : 100);
  auto stmt = TARNEX_TRY(prepare_bound(*conn_, detail::kJobSummaries, effective));
  std::vector<JobSummaryRecord> jobs;
  while (TARNEX_TRY(stmt.step())) {
    JobSummaryRecord record;
    record.id = TARNEX_TRY(stmt.text(0));
    record.status = TARNEX_TRY(stmt.text(1));
    record.risk = TARNEX_TRY(stmt.text(2));
    record.program = TARNEX_TRY(stmt.optional_text(3));
    const std::string args = TARNEX_TRY(stmt.text(4));
    record.created_at = from_db_seconds(TARNEX_TRY(stmt.int64(5)));
    record.target_count = clamp_u64(TARNEX_TRY(stmt.int64(6)));
    record.args = TARNEX_TRY(parse_command_args(args));
    jobs.push_back(std::move(record));
  }
  return jobs;
}

// ---- pending reads --------------------------------------------------------------------------

StoreResult<std::vector<PendingCommandAssignment>>
SqliteStore::list_pending_command_assignments_for_agent(std::string_view agent_id) {
  const std::string sql = std::string(kPendingColumns) +
                          "j.command_program, j.command_args_json, j.timeout_ms" + kPendingFilter +
                          "AND j.command_program IS NOT NULL" + kPendingOrder;
  auto stmt = TARNEX_TRY(prepare_bound(*conn_, sql, agent_id));
  std::vector<PendingCommandAssignment> pending;
  while (TARNEX_TRY(stmt.step())) {
    RawAssignment raw = TARNEX_TRY(read_assignment(stmt));
    std::string program = TARNEX_TRY(stmt.text(8));
    const std::string args_text = TARNEX_TRY(stmt.text(9));
    const std::int64_t timeout_ms = TARNEX_TRY(stmt.int64(10));
    auto args = TARNEX_TRY(parse_command_args(args_text));
    auto envelope = TARNEX_TRY(build_envelope(std::move(raw)));
    auto task = TARNEX_TRY_MAP(job::CommandTask::new_(std::move(program), std::move(args),
                                                      std::chrono::milliseconds(timeout_ms)),
                               from_job_error);
    pending.push_back(PendingCommandAssignment{std::move(envelope), std::move(task)});
  }
  return pending;
}

StoreResult<std::vector<PendingRunbookAssignment>>
SqliteStore::list_pending_runbook_assignments_for_agent(std::string_view agent_id) {
  auto rows =
      TARNEX_TRY(read_document_rows(*conn_, agent_id, "runbook_document", "runbook document"));
  std::vector<PendingRunbookAssignment> pending;
  for (auto& row : rows) {
    pending.push_back({std::move(row.envelope), std::move(row.document), row.timeout});
  }
  return pending;
}

StoreResult<std::vector<PendingDriftCheckAssignment>>
SqliteStore::list_pending_drift_check_assignments_for_agent(std::string_view agent_id) {
  auto rows = TARNEX_TRY(
      read_document_rows(*conn_, agent_id, "drift_policy_document", "drift policy document"));
  std::vector<PendingDriftCheckAssignment> pending;
  for (auto& row : rows) {
    pending.push_back({std::move(row.envelope), std::move(row.document), row.timeout});
  }
  return pending;
}

// ---- output -------------------------------------------------------------------------------

StoreResult<void> SqliteStore::append_job_output_chunk_record(const app::JobOutputChunk& chunk) {
  // The index comes from the agent; one that the column cannot hold is refused, not wrapped.
  if (chunk.chunk_index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tarnex::Err(StoreError::domain("value out of range for storage: chunk_index"));
  }
  const std::string_view stream = app::output_stream_as_str(chunk.stream);
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO job_output_chunks (job_id, agent_id, stream, chunk_index, body) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      std::string_view(chunk.job_id), std::string_view(chunk.agent_id), stream,
      static_cast<std::int64_t>(chunk.chunk_index), std::string_view(chunk.body)));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<std::vector<app::JobOutputChunk>> SqliteStore::list_job_output_chunks_for_job(
    std::string_view job_id) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "SELECT job_id, agent_id, stream, chunk_index, body FROM job_output_chunks "
      "WHERE job_id = ?1 ORDER BY agent_id, chunk_index, stream",
      job_id));
  std::vector<app::JobOutputChunk> chunks;
  while (TARNEX_TRY(stmt.step())) {
    app::JobOutputChunk chunk;
    chunk.job_id = TARNEX_TRY(stmt.text(0));
    chunk.agent_id = TARNEX_TRY(stmt.text(1));
    // Only "stderr" names standard error; any other stored word reads as standard output.
    chunk.stream = app::parse_output_stream(TARNEX_TRY(stmt.text(2))) == app::JobOutputStream::Stderr
                       ? app::JobOutputStream::Stderr
                       : app::JobOutputStream::Stdout;
    chunk.chunk_index = clamp_u64(TARNEX_TRY(stmt.int64(3)));
    chunk.body = TARNEX_TRY(stmt.text(4));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// ---- per-target delivery --------------------------------------------------------------------

namespace {

// The assignment has a target row from now on (delivered or finished): it waits no longer.
StoreResult<void> stop_waiting(const detail::Connection& conn, std::string_view job_id,
                               std::string_view agent_id) {
  auto settled = TARNEX_TRY(prepare_bound(
      conn,
      "UPDATE task_assignments SET waiting = 0 WHERE job_id = ?1 AND agent_id = ?2 AND waiting = 1",
      job_id, agent_id));
  TARNEX_TRY(settled.execute());
  return {};
}

StoreResult<bool> holds_assignment(const detail::Connection& conn, std::string_view job_id,
                                   std::string_view agent_id) {
  auto exists = TARNEX_TRY(prepare_bound(
      conn, "SELECT 1 FROM task_assignments WHERE job_id = ?1 AND agent_id = ?2 LIMIT 1", job_id,
      agent_id));
  return exists.step();
}

// Whether any target of the job still waits for delivery or for its result. Both reads go
// through partial indexes that hold only open targets, so a finish costs the same in a job
// whose other targets are long finished.
StoreResult<bool> has_open_target(const detail::Connection& conn, std::string_view job_id) {
  auto open = TARNEX_TRY(prepare_bound(
      conn,
      "SELECT EXISTS (SELECT 1 FROM task_assignments WHERE job_id = ?1 AND waiting = 1) "
      "OR EXISTS (SELECT 1 FROM job_targets WHERE job_id = ?1 AND status = 'running')",
      job_id));
  TARNEX_TRY(open.step());
  return TARNEX_TRY(open.int64(0)) != 0;
}

// The job's status once `result` was recorded for one of its targets: running while a target
// is open, then failed when any target failed, else success. The search for a failed target
// runs once per job, when its last target finishes with a success.
StoreResult<job::JobStatus> job_status_after(const detail::Connection& conn, std::string_view job_id,
                                             job::JobStatus result) {
  if (TARNEX_TRY(has_open_target(conn, job_id))) return job::JobStatus::Running;
  if (result == job::JobStatus::Failed) return job::JobStatus::Failed;
  auto failed = TARNEX_TRY(prepare_bound(
      conn, "SELECT 1 FROM job_targets WHERE job_id = ?1 AND status = 'failed' LIMIT 1", job_id));
  return TARNEX_TRY(failed.step()) ? job::JobStatus::Failed : job::JobStatus::Success;
}

// The writes of one target's result, inside the caller's unit; none when nothing changed.
StoreResult<std::optional<job::JobStatus>> write_target_result(const detail::Connection& conn,
                                                               std::string_view job_id,
                                                               std::string_view agent_id,
                                                               job::JobStatus result) {
  using Status = std::optional<job::JobStatus>;
  // Only a target of the job reports for it: a result from any other agent changes nothing.
  if (!TARNEX_TRY(holds_assignment(conn, job_id, agent_id))) return Status();
  TARNEX_TRY(stop_waiting(conn, job_id, agent_id));
  // A finished target keeps its result: a late result after the target was finished, or a
  // second result, changes neither the target nor the job.
  auto target = TARNEX_TRY(prepare_bound(
      conn,
      "INSERT INTO job_targets (job_id, agent_id, status) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(job_id, agent_id) DO UPDATE SET status = excluded.status "
      "WHERE job_targets.status = 'running'",
      job_id, agent_id, job_word(result)));
  if (TARNEX_TRY(target.execute()) == 0) return Status();
  const job::JobStatus status = TARNEX_TRY(job_status_after(conn, job_id, result));
  auto update = TARNEX_TRY(prepare_bound(conn, "UPDATE jobs SET status = ?2 WHERE id = ?1", job_id,
                                         job_word(status)));
  TARNEX_TRY(update.execute());
  return Status(status);
}

StoreResult<std::vector<TargetKey>> read_target_keys(Statement& stmt) {
  std::vector<TargetKey> keys;
  while (TARNEX_TRY(stmt.step())) {
    TargetKey key;
    key.job_id = TARNEX_TRY(stmt.text(0));
    key.agent_id = TARNEX_TRY(stmt.text(1));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

StoreResult<void> SqliteStore::mark_target_delivered(std::string_view job_id,
                                                     std::string_view agent_id) {
  auto unit = TARNEX_TRY(detail::WriteUnit::begin(*conn_));
  auto target = TARNEX_TRY(prepare_bound(
      *conn_, "INSERT INTO job_targets (job_id, agent_id, status) VALUES (?1, ?2, 'running')",
      job_id, agent_id));
  TARNEX_TRY(target.execute());
  TARNEX_TRY(stop_waiting(*conn_, job_id, agent_id));
  auto running = TARNEX_TRY(prepare_bound(
      *conn_, "UPDATE jobs SET status = 'running' WHERE id = ?1 AND status = 'queued'", job_id));
  TARNEX_TRY(running.execute());
  return unit.commit();
}

StoreResult<std::optional<job::JobStatus>> SqliteStore::record_target_result(
    std::string_view job_id, std::string_view agent_id, job::JobStatus result) {
  auto unit = TARNEX_TRY(detail::WriteUnit::begin(*conn_));
  auto status = TARNEX_TRY(write_target_result(*conn_, job_id, agent_id, result));
  TARNEX_TRY(unit.commit());
  return status;
}

StoreResult<std::optional<job::JobStatus>> SqliteStore::finish_target(
    std::string_view job_id, std::string_view agent_id, job::JobStatus result,
    const tarnex_domain::audit::AuditEvent& event) {
  auto unit = TARNEX_TRY(detail::WriteUnit::begin(*conn_));
  auto status = TARNEX_TRY(write_target_result(*conn_, job_id, agent_id, result));
  if (status) TARNEX_TRY(insert_audit(event));
  // Committed also when nothing changed: an assignment found with a target row stops waiting.
  TARNEX_TRY(unit.commit());
  return status;
}

StoreResult<std::vector<TargetKey>> SqliteStore::list_expired_waiting_targets(TimePoint now,
                                                                             std::uint32_t limit) {
  // The assignments drive the join (CROSS JOIN keeps them outside) through the partial index of
  // waiting ones by expiry; a finished job's rows cannot be waiting, the filter only guards.
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "SELECT ta.job_id, ta.agent_id FROM task_assignments ta CROSS JOIN jobs j ON j.id = ta.job_id "
      "WHERE ta.waiting = 1 AND ta.expires_at <= ?1 AND j.status IN ('queued', 'running') "
      "ORDER BY ta.expires_at LIMIT ?2",
      to_db_seconds(now), static_cast<std::int64_t>(limit)));
  return read_target_keys(stmt);
}

StoreResult<std::vector<TargetKey>> SqliteStore::list_delivered_open_targets(
    const std::optional<TargetKey>& after, std::uint32_t limit) {
  // Keyset order over the partial index of running targets; "" sorts before every id (a text,
  // never NULL, which would compare as unknown).
  const std::string_view job_id = after ? std::string_view(after->job_id) : std::string_view("");
  const std::string_view agent_id = after ? std::string_view(after->agent_id) : std::string_view("");
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "SELECT jt.job_id, jt.agent_id FROM job_targets jt CROSS JOIN jobs j ON j.id = jt.job_id "
      "WHERE jt.status = 'running' AND (jt.job_id, jt.agent_id) > (?1, ?2) "
      "AND j.status IN ('queued', 'running') ORDER BY jt.job_id, jt.agent_id LIMIT ?3",
      job_id, agent_id, static_cast<std::int64_t>(limit)));
  return read_target_keys(stmt);
}

}  // namespace tarnex_store
