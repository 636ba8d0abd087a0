// Opening the store: the connection, the schema and its upgrades.

#include "sqlite_handle.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_store {

namespace {

using detail::BeginMode;
using detail::Statement;
using detail::TransactionGuard;

// Foreign keys are a setting of the connection, not of the file, and the pragma is a no-op
// inside a transaction: it runs first and alone, on every open.
constexpr const char* kForeignKeys = "PRAGMA foreign_keys = ON;";

// The stored format. The tables are created in one transaction, so that a fresh file costs one
// commit and a half-created schema cannot happen. The indexes serve the per-agent latest-row
// reads, the per-session pending reads, the job list, a target's own assignment and the search
// for delivered targets still open; readers of the file do not depend on them. The index on an
// agent's status and last sighting lets the stale-agent update, which runs before every agent
// read, visit only the live agents seen before its cut-off instead of the whole fleet; the one on
// a job's creation lets the job list read its newest page without sorting every job. An older
// file gains both on its next open.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS controller_identity (id INTEGER PRIMARY KEY CHECK (id = 1), public_key TEXT NOT NULL,
  public_fingerprint TEXT NOT NULL, private_key_path TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS admin_tokens (id INTEGER PRIMARY KEY CHECK (id = 1), token_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, public_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL UNIQUE, labels TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, last_seen_at INTEGER,
  pinned_controller TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE IF NOT EXISTS agent_identities (agent_id TEXT PRIMARY KEY REFERENCES agents(id) ON DELETE CASCADE,
  public_key TEXT NOT NULL, fingerprint TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE IF NOT EXISTS enrollment_tokens (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE,
  default_labels TEXT NOT NULL DEFAULT '', expires_at INTEGER NOT NULL, max_uses INTEGER NOT NULL,
  used_count INTEGER NOT NULL DEFAULT 0, revoked_at INTEGER, created_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY, status TEXT NOT NULL, risk TEXT NOT NULL,
  approval_requirement TEXT NOT NULL, timeout_ms INTEGER NOT NULL, command_program TEXT,
  command_args_json TEXT NOT NULL DEFAULT '[]', command_max_output_bytes INTEGER NOT NULL DEFAULT 1048576,
  drift_policy_document TEXT, runbook_document TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE IF NOT EXISTS job_targets (job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE, status TEXT NOT NULL,
  PRIMARY KEY (job_id, agent_id));
CREATE TABLE IF NOT EXISTS task_assignments (id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE, nonce TEXT NOT NULL UNIQUE,
  payload_hash TEXT NOT NULL, signature TEXT NOT NULL, issued_at INTEGER NOT NULL DEFAULT (unixepoch()),
  expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  waiting INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS job_output_chunks (id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE, stream TEXT NOT NULL,
  chunk_index INTEGER NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  UNIQUE(job_id, agent_id, stream, chunk_index));
CREATE TABLE IF NOT EXISTS approval_decisions (id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, actor TEXT NOT NULL, decision TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE IF NOT EXISTS audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, category TEXT NOT NULL,
  action TEXT NOT NULL, actor TEXT NOT NULL, target TEXT NOT NULL, value_kind TEXT NOT NULL,
  value_text TEXT NOT NULL DEFAULT '', occurred_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS facts_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE, body TEXT NOT NULL, collected_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS metrics_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE, body TEXT NOT NULL, collected_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS drift_reports (id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE, policy_name TEXT NOT NULL, status TEXT NOT NULL,
  expected TEXT NOT NULL, actual TEXT NOT NULL, checked_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_facts_snapshots_agent_time ON facts_snapshots(agent_id, collected_at);
CREATE INDEX IF NOT EXISTS idx_metrics_snapshots_agent_time ON metrics_snapshots(agent_id, collected_at);
CREATE INDEX IF NOT EXISTS idx_drift_reports_agent_time ON drift_reports(agent_id, checked_at);
CREATE INDEX IF NOT EXISTS idx_task_assignments_agent ON task_assignments(agent_id, created_at);
CREATE INDEX IF NOT EXISTS idx_task_assignments_job_agent ON task_assignments(job_id, agent_id);
DROP INDEX IF EXISTS idx_task_assignments_job;
CREATE INDEX IF NOT EXISTS idx_jobs_status ON jobs(status);
CREATE INDEX IF NOT EXISTS idx_job_targets_running ON job_targets(job_id, agent_id) WHERE status = 'running';
CREATE INDEX IF NOT EXISTS idx_agents_status_last_seen ON agents(status, last_seen_at);
CREATE INDEX IF NOT EXISTS idx_jobs_created ON jobs(created_at, id);
)sql";

// The assignments still waiting for delivery, by expiry and by job: what the search for expired
// targets and a job's "anything left open?" read. Finished and delivered assignments leave
// them, so both stay as small as the work still to do. Created once the column exists, which
// on an older file is only after its upgrade.
constexpr const char* kWaitingIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_task_assignments_waiting_expiry ON task_assignments(expires_at) WHERE waiting = 1;
CREATE INDEX IF NOT EXISTS idx_task_assignments_waiting_job ON task_assignments(job_id) WHERE waiting = 1;
)sql";

// An older file learns which assignments are still waiting: none that has a target row (it was
// delivered or finished) and none of a job that has ended.
constexpr const char* kWaitingBackfill =
    "UPDATE task_assignments SET waiting = 0 WHERE EXISTS (SELECT 1 FROM job_targets jt "
    "WHERE jt.job_id = task_assignments.job_id AND jt.agent_id = task_assignments.agent_id) "
    "OR job_id IN (SELECT id FROM jobs WHERE status NOT IN ('queued', 'running'))";

}  // namespace

StoreResult<SqliteStore> SqliteStore::open(std::string_view path, const SqliteStoreOptions& options) {
  SqliteStore store(TARNEX_TRY(detail::Connection::open(path, options)));
  TARNEX_TRY(store.migrate());
  return store;
}

namespace {

StoreResult<void> create_schema(const detail::Connection& conn, BeginMode mode) {
  auto tx = TARNEX_TRY(TransactionGuard::begin(conn, mode));
  TARNEX_TRY(conn.exec(kSchema));
  return tx.commit();
}

}  // namespace

StoreResult<void> SqliteStore::migrate() {
  TARNEX_TRY(conn_->exec(kForeignKeys));
  // Deferred first: on a file whose schema is complete every statement is a no-op, and the
  // open then takes no write lock beside a running controller. When something is missing, the
  // deferred transaction already holds a read lock and the engine refuses to wait for the write
  // lock while another connection writes (it would deadlock); that case starts over with an
  // immediate transaction, which waits on the busy time-out like every other write.
  auto created = create_schema(*conn_, BeginMode::Deferred);
  if (!created && detail::is_busy(created.error())) created = create_schema(*conn_, BeginMode::Immediate);
  TARNEX_TRY(std::move(created));
  TARNEX_TRY(ensure_column("jobs", "drift_policy_document",
                           "ALTER TABLE jobs ADD COLUMN drift_policy_document TEXT"));
  TARNEX_TRY(ensure_column("jobs", "runbook_document",
                           "ALTER TABLE jobs ADD COLUMN runbook_document TEXT"));
  TARNEX_TRY(ensure_waiting_column());
  return conn_->exec(kWaitingIndexes);
}

// The column and its first values come in one transaction: a file with the column always has
// it right, even after a crash half-way through the upgrade. The check is repeated under the
// write lock, since another process may have upgraded the file meanwhile.
StoreResult<void> SqliteStore::ensure_waiting_column() {
  if (TARNEX_TRY(has_column("task_assignments", "waiting"))) return {};
  auto tx = TARNEX_TRY(TransactionGuard::begin(*conn_, BeginMode::Immediate));
  if (TARNEX_TRY(has_column("task_assignments", "waiting"))) return tx.commit();
  TARNEX_TRY(conn_->exec("ALTER TABLE task_assignments ADD COLUMN waiting INTEGER NOT NULL DEFAULT 1"));
  TARNEX_TRY(conn_->exec(kWaitingBackfill));
  return tx.commit();
}

StoreResult<bool> SqliteStore::has_column(const char* table, std::string_view column) {
  // The table name is a constant of this file, never input.
  auto stmt = TARNEX_TRY(Statement::prepare(*conn_, std::string("PRAGMA table_info(") + table + ")"));
  while (TARNEX_TRY(stmt.step())) {
    if (TARNEX_TRY(stmt.text(1)) == column) return true;
  }
  return false;
}

StoreResult<void> SqliteStore::ensure_column(const char* table, std::string_view column,
                                             const char* statement) {
  if (TARNEX_TRY(has_column(table, column))) return {};
  return conn_->exec(statement);
}

// ---- lifetime and transactions ---------------------------------------------------------------

SqliteStore::SqliteStore(std::unique_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
SqliteStore::SqliteStore(SqliteStore&&) noexcept = default;
SqliteStore& SqliteStore::operator=(SqliteStore&&) noexcept = default;
SqliteStore::~SqliteStore() = default;

SqliteStore::Transaction::Transaction(std::unique_ptr<detail::TransactionGuard> guard)
    : guard_(std::move(guard)) {}
SqliteStore::Transaction::Transaction(Transaction&&) noexcept = default;
SqliteStore::Transaction::~Transaction() = default;

StoreResult<void> SqliteStore::Transaction::commit() {
  if (!guard_) {
    return tarnex::Err(detail::driver_error(SQLITE_MISUSE, "transaction already finished"));
  }
  auto committed = guard_->commit();
  guard_.reset();
  return committed;
}

StoreResult<SqliteStore::Transaction> SqliteStore::begin_immediate() {
  auto guard = TARNEX_TRY(TransactionGuard::begin(*conn_, BeginMode::Immediate));
  return Transaction(std::make_unique<TransactionGuard>(std::move(guard)));
}

}  // namespace tarnex_store
