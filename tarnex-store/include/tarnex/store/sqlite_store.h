#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/application/job_output.h"
#include "tarnex/application/repositories.h"
#include "tarnex/base/result.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"
#include "tarnex/domain/job.h"
#include "tarnex/domain/policy.h"
#include "tarnex/domain/selector.h"
#include "tarnex/store/records.h"
#include "tarnex/store/store_error.h"

namespace tarnex_sys {
class Sleeper;
}  // namespace tarnex_sys

namespace tarnex_store {

// How the store waits for a lock that another connection holds.
struct SqliteStoreOptions {
  // How long one statement waits for such a lock before it fails with SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{5000};
  // What the waits sleep on; none means real sleeping. Tests give one that passes no real time.
  // It must outlive the store.
  tarnex_sys::Sleeper* sleeper = nullptr;
};

// A day of snapshots of a large fleet is tens of millions of rows: one statement over such a
// table would hold the file's lock for minutes, and every other writer (the controller storing
// a session's snapshots) gives up after its busy time-out. The clean-up therefore walks each
// table in ranges of row numbers, counting and then deleting each range with statements of its
// own, and rests between two deleting statements so that waiting writers get the lock.
struct RetentionOptions {
  // Row numbers per counting statement, and the most per deleting statement.
  std::int64_t batch_rows = 10000;
  // How long one deleting statement should hold the lock. Its cost per row grows with the fleet
  // as well as with the disk (each deleted row also leaves its agent's part of the per-agent
  // index), so the range of each statement is sized from the time that the last one took; the
  // rest after a statement is at least as long as the statement, so others hold the lock at
  // least half of the time.
  std::chrono::milliseconds batch_time{250};
  // Called after each deleting statement with the time that it took (benchmarks and tests).
  std::function<void(std::chrono::steady_clock::duration)> on_batch;
};

namespace detail {
class Connection;
class TransactionGuard;
}  // namespace detail

template <class T>
using StoreResult = tarnex::Result<T, StoreError>;

// The controller database over exactly one connection. Every operation is one or a few
// statements, each committing on its own unless the caller holds a Transaction.
//
// Not thread-safe: the connection is opened without the engine's mutex, so one store must be
// used by one thread at a time (the controller keeps it behind one mutex). Between processes
// every statement waits for a lock up to the busy time-out of its options (five seconds unless
// chosen otherwise).
class SqliteStore final : public tarnex_application::AgentRepository<StoreError>,
                          public tarnex_application::AuditRepository<StoreError>,
                          public tarnex_application::EnrollmentTokenRepository<StoreError> {
 public:
  // Rolls back on destruction unless commit() succeeded; a failed commit rolls back too.
  // Statements of the store run inside it while it is open.
  class Transaction {
   public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    StoreResult<void> commit();

   private:
    friend class SqliteStore;
    explicit Transaction(std::unique_ptr<detail::TransactionGuard> guard);
    std::unique_ptr<detail::TransactionGuard> guard_;
  };

  // Opens or creates the file (its directory must exist) and creates or upgrades the schema.
  static StoreResult<SqliteStore> open(std::string_view path, const SqliteStoreOptions& options = {});

  SqliteStore(SqliteStore&&) noexcept;
  SqliteStore& operator=(SqliteStore&&) noexcept;
  ~SqliteStore() override;

  // BEGIN IMMEDIATE: lets a caller store several rows (a job, its assignments and its audit
  // event) as one unit, so that a refused or failed request leaves nothing behind.
  StoreResult<Transaction> begin_immediate();

  // ---- agents ----
  StoreResult<void> save_agent(tarnex_domain::agent::Agent agent);
  // Any constraint failure (repeated id, name or fingerprint) is DuplicateAgent.
  StoreResult<void> insert_agent(const tarnex_domain::agent::Agent& agent);
  StoreResult<std::vector<tarnex_domain::agent::Agent>> list_agents();
  StoreResult<std::optional<tarnex_domain::agent::Agent>> find_agent_by_id(std::string id);
  // The agents that the selector may pick, by name: every agent it matches and perhaps a few it
  // does not (the caller's match decides), without rebuilding the rest of the fleet. Only these
  // rows are read as agents, so a faulty row fails the call only when it is among them.
  StoreResult<std::vector<tarnex_domain::agent::Agent>> list_selector_candidates(
      const tarnex_domain::selector::Selector& selector);
  // The inventory in one statement: every agent by name, each with the body of its newest facts
  // snapshot (as latest_facts_snapshot picks it). A faulty agent row is reported before a faulty
  // snapshot row, whatever their places in the list.
  StoreResult<std::vector<AgentWithLatestFacts>> list_agents_with_latest_facts();
  StoreResult<std::optional<AgentWithLatestFacts>> find_agent_with_latest_facts(
      const tarnex_domain::agent::AgentId& id);
  StoreResult<std::optional<tarnex_domain::agent::Agent>> find_by_id(
      const tarnex_domain::agent::AgentId& id) override;
  StoreResult<std::vector<tarnex_domain::agent::Agent>> list() override;
  StoreResult<bool> revoke_agent_key(std::string_view agent_id);
  StoreResult<bool> revoke_agent_key(const tarnex_domain::agent::AgentId& id) override;
  StoreResult<bool> mark_agent_online(std::string_view agent_id, TimePoint seen);
  StoreResult<bool> mark_agent_degraded(std::string_view agent_id, TimePoint seen);
  StoreResult<std::uint64_t> mark_stale_agents_offline(TimePoint stale_before, TimePoint now);
  StoreResult<bool> update_agent_labels(
      std::string_view agent_id, const std::vector<tarnex_domain::agent::AgentLabel>& labels);
  StoreResult<bool> update_agent_labels(
      const tarnex_domain::agent::AgentId& id,
      const std::vector<tarnex_domain::agent::AgentLabel>& labels) override;
  // The stored texts, not revalidated; absent for an unknown or disabled agent.
  StoreResult<std::optional<tarnex_domain::agent::AgentIdentity>> find_agent_identity(
      std::string_view agent_id);
  // Every agent's id, public key, fingerprint and whether it is disabled: the stored texts, not
  // revalidated, so that one faulty row elsewhere in an agent cannot hide the others.
  struct AgentIdentityRow {
    std::string id;
    std::string public_key;
    std::string fingerprint;
    bool disabled = false;
  };
  StoreResult<std::vector<AgentIdentityRow>> list_agent_identities();

  // ---- enrollment tokens ----
  StoreResult<void> insert_enrollment_token_hash(std::string_view id, std::string_view token_hash,
                                                 std::string_view default_labels,
                                                 TimePoint expires_at,
                                                 std::uint32_t max_uses) override;
  // Newest first; within one second the later insert first.
  StoreResult<std::vector<EnrollmentTokenRecord>> list_enrollment_tokens();
  StoreResult<bool> revoke_enrollment_token(std::string_view id) override;
  // Checks and counts one use atomically against every other connection; returns the record as
  // it was before this use.
  StoreResult<EnrollmentTokenRecord> consume_enrollment_token_hash(std::string_view token_hash,
                                                                   TimePoint now);
  // As consume_enrollment_token_hash for an enrollment of `agent`, except that an enrollment
  // already stored (an unrevoked agent has its name and public key) counts no use: its id is
  // returned instead. The token must still be known, unrevoked and unexpired; only its use count
  // is not looked at, since the first enrollment spent its use.
  StoreResult<EnrollmentTokenUse> use_enrollment_token_hash(std::string_view token_hash, TimePoint now,
                                                            const EnrollingAgent& agent);

  // ---- admin token ----
  StoreResult<bool> admin_token_exists();
  // true when this call stored the hash; false when a hash was stored already (it is kept).
  StoreResult<bool> insert_admin_token_hash(std::string_view token_hash);
  StoreResult<bool> verify_admin_token_hash(std::string_view token_hash);
  // The stored hash, or none before the admin token is created.
  StoreResult<std::optional<std::string>> admin_token_hash();

  // ---- jobs ----
  StoreResult<void> save_command_job_record(const tarnex_domain::job::JobRecord& job,
                                            const tarnex_domain::job::CommandTask& task);
  StoreResult<void> save_runbook_job_record(const tarnex_domain::job::JobRecord& job,
                                            std::string_view document);
  StoreResult<void> save_drift_check_job_record(const tarnex_domain::job::JobRecord& job,
                                                std::string_view document);
  StoreResult<void> save_task_assignment_record(
      const tarnex_domain::job::TaskEnvelope& envelope);
  StoreResult<bool> update_job_status(std::string_view job_id,
                                      tarnex_domain::job::JobStatus status);
  StoreResult<std::vector<JobSummaryRecord>> list_job_summaries(std::uint64_t limit);

  // An agent's assignments that were not delivered to it yet, of jobs still queued or running,
  // oldest first.
  StoreResult<std::vector<PendingCommandAssignment>> list_pending_command_assignments_for_agent(
      std::string_view agent_id);
  StoreResult<std::vector<PendingRunbookAssignment>> list_pending_runbook_assignments_for_agent(
      std::string_view agent_id);
  StoreResult<std::vector<PendingDriftCheckAssignment>>
  list_pending_drift_check_assignments_for_agent(std::string_view agent_id);

  // Records that the job's assignment was sent to the agent, so that it is never offered again,
  // and sets a queued job running; one unit. Delivering the same target twice is a
  // ConstraintViolation.
  StoreResult<void> mark_target_delivered(std::string_view job_id, std::string_view agent_id);
  // Records one target's result (Success or Failed) and sets the job's status from all of its
  // targets: success when every target succeeded, failed when every target finished and any
  // failed, running otherwise; one unit. Returns that status, or none (nothing changed) when the
  // agent holds no assignment of the job or its target has finished already (a result never
  // replaces another). A target never delivered may be finished too.
  StoreResult<std::optional<tarnex_domain::job::JobStatus>> record_target_result(
      std::string_view job_id, std::string_view agent_id,
      tarnex_domain::job::JobStatus result);
  // The same, with the audit event that reports the finish written in the same transaction, so
  // that a crash leaves both or neither: BEGIN IMMEDIATE, the target, the event, COMMIT (inside
  // a caller's transaction, they join it). No event is written when nothing changed.
  StoreResult<std::optional<tarnex_domain::job::JobStatus>> finish_target(
      std::string_view job_id, std::string_view agent_id, tarnex_domain::job::JobStatus result,
      const tarnex_domain::audit::AuditEvent& event);

  // At most `limit` targets of queued or running jobs whose assignment was neither delivered nor
  // finished and whose envelope has expired at `now` (the agent refuses an envelope from its
  // expiry on), earliest expiry first. An indexed lookup among the assignments still waiting:
  // finished targets leave that index, so its cost does not grow with them.
  StoreResult<std::vector<TargetKey>> list_expired_waiting_targets(TimePoint now, std::uint32_t limit);
  // At most `limit` delivered targets of queued or running jobs that have no result yet, in
  // (job, agent) order, starting after `after` (from the first when none).
  StoreResult<std::vector<TargetKey>> list_delivered_open_targets(const std::optional<TargetKey>& after,
                                                                  std::uint32_t limit);

  // A repeated (job, agent, stream, index) or a missing job or agent is ConstraintViolation.
  StoreResult<void> append_job_output_chunk_record(const tarnex_application::JobOutputChunk& chunk);
  // By agent id, then index, then stream (stderr before stdout at one index).
  StoreResult<std::vector<tarnex_application::JobOutputChunk>> list_job_output_chunks_for_job(
      std::string_view job_id);

  // ---- audit, snapshots, drift, retention ----
  StoreResult<void> write_audit_event(const tarnex_domain::audit::AuditEvent& event) override;
  StoreResult<void> insert_audit(const tarnex_domain::audit::AuditEvent& event);
  // Newest inserted first; a limit of 0 reads 1 event, more than 500 reads 500.
  StoreResult<std::vector<tarnex_domain::audit::AuditEvent>> query_audit(std::uint64_t limit);
  StoreResult<std::vector<tarnex_domain::audit::AuditEvent>> list(std::size_t limit) override;

  StoreResult<void> insert_facts_snapshot(std::string_view agent_id, std::string_view body,
                                          TimePoint collected_at);
  StoreResult<std::optional<FactsSnapshotRecord>> latest_facts_snapshot(
      std::string_view agent_id);
  StoreResult<void> insert_metrics_snapshot(std::string_view agent_id, std::string_view body,
                                            TimePoint collected_at);
  StoreResult<std::optional<FactsSnapshotRecord>> latest_metrics_snapshot(
      std::string_view agent_id);
  StoreResult<void> insert_drift_report(std::string_view agent_id,
                                        const tarnex_domain::policy::DriftReport& report,
                                        TimePoint checked_at);
  StoreResult<std::optional<DriftReportRecord>> latest_drift_report(
      std::string_view agent_id);

  enum class RunMode { Delete, DryRun };
  // Counts, then (unless dry run) deletes, output chunks and snapshots strictly older than the
  // cut-off second; returns the counts taken before deleting. Rows added after the counting
  // are never deleted by this call. Each range commits on its own: a clean-up that fails or is
  // killed half-way leaves the ranges before it deleted and the rest untouched.
  StoreResult<RetentionCounts> cleanup_retention(TimePoint cutoff, RunMode mode,
                                                 const RetentionOptions& options = {});

 private:
  explicit SqliteStore(std::unique_ptr<detail::Connection> conn);

  StoreResult<void> migrate();
  StoreResult<bool> has_column(const char* table, std::string_view column);
  StoreResult<void> ensure_column(const char* table, std::string_view column,
                                  const char* statement);
  StoreResult<void> ensure_waiting_column();

  std::unique_ptr<detail::Connection> conn_;
};

}  // namespace tarnex_store
