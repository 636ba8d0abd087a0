#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "indexed_reads.h"
#include "tarnex/sys/clock.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_store::testing {
namespace {

using Kind = StoreError::Kind;

TEST_F(StoreTest, FreshFileHasTablesIndexesAndEngineDefaults) {
  RawDb db = raw();
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"admin_tokens", "agent_identities", "agents",
                                      "approval_decisions", "audit_events", "controller_identity",
                                      "drift_reports", "enrollment_tokens", "facts_snapshots",
                                      "job_output_chunks", "job_targets", "jobs",
                                      "metrics_snapshots", "sqlite_sequence", "task_assignments"}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                    "ORDER BY name"),
            (std::vector<std::string>{"idx_agents_status_last_seen", "idx_drift_reports_agent_time",
                                      "idx_facts_snapshots_agent_time", "idx_job_targets_running",
                                      "idx_jobs_created", "idx_jobs_status",
                                      "idx_metrics_snapshots_agent_time", "idx_task_assignments_agent",
                                      "idx_task_assignments_job_agent", "idx_task_assignments_waiting_expiry",
                                      "idx_task_assignments_waiting_job"}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'sqlite_autoindex%'"),
            "13");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "0");
  // A fresh file has the two later job columns before created_at.
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('jobs') WHERE cid >= 8"),
            (std::vector<std::string>{"drift_policy_document", "runbook_document", "created_at"}));
}

TEST_F(StoreTest, ForeignKeysAreEnforcedOnTheStoreConnection) {
  const auto result = store_.insert_facts_snapshot("ghost", "{}", at(10));
  EXPECT_EQ(debug_of(result), "ConstraintViolation(\"FOREIGN KEY constraint failed\")");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM facts_snapshots"), "0");
}

TEST_F(StoreTest, ReopeningKeepsEveryRow) {
  add_agents(1);
  must(store_.insert_admin_token_hash("hash"));
  {
    auto again = must(SqliteStore::open(file_.string()));
    EXPECT_EQ(must(again.list_agents()).size(), 1u);
    EXPECT_TRUE(must(again.verify_admin_token_hash("hash")));
  }
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM sqlite_master"), "39");
}

TEST(SchemaUpgradeTest, OldJobsTableGainsTheTwoColumnsAtTheEnd) {
  TempDir dir;
  const auto file = dir.path() / "old.db";
  {
    RawDb old(file);
    old.exec(
        "CREATE TABLE jobs (id TEXT PRIMARY KEY, status TEXT NOT NULL, risk TEXT NOT NULL, "
        "approval_requirement TEXT NOT NULL, timeout_ms INTEGER NOT NULL, command_program TEXT, "
        "command_args_json TEXT NOT NULL DEFAULT '[]', command_max_output_bytes INTEGER NOT NULL "
        "DEFAULT 1048576, created_at INTEGER NOT NULL DEFAULT (unixepoch()));"
        "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, command_program, "
        "command_args_json, created_at) VALUES ('job-old', 'success', 'high', "
        "'admin_confirmation', 30000, 'uptime', '[\"-p\"]', 7)");
  }
  auto store = must(SqliteStore::open(file.string()));
  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('jobs') WHERE cid >= 8"),
            (std::vector<std::string>{"created_at", "drift_policy_document", "runbook_document"}));
  EXPECT_EQ(db.scalar("SELECT id, drift_policy_document, runbook_document FROM jobs"),
            "job-old|NULL|NULL");
  const auto jobs = must(store.list_job_summaries(10));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].program, std::optional<std::string>("uptime"));
  EXPECT_EQ(jobs[0].args, std::vector<std::string>{"-p"});
  EXPECT_EQ(jobs[0].created_at, at(7));

  // A second open finds both columns and changes nothing.
  auto again = must(SqliteStore::open(file.string()));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('jobs')"), "11");
}

// A file from before the assignments knew whether they wait for delivery: the column arrives with
// the right value for every row (no target row and an unfinished job: still waiting), the old
// job index gives way to the one by job and agent, and a second open changes nothing.
TEST(SchemaUpgradeTest, AssignmentsLearnWhetherTheyStillWait) {
  TempDir dir;
  const auto file = dir.path() / "old.db";
  { must(SqliteStore::open(file.string())); }
  {
    RawDb old(file);
    old.exec(
        "DROP INDEX idx_task_assignments_waiting_expiry; DROP INDEX idx_task_assignments_waiting_job;"
        "DROP INDEX idx_task_assignments_job_agent; DROP INDEX idx_job_targets_running;"
        "ALTER TABLE task_assignments DROP COLUMN waiting;"
        "CREATE INDEX idx_task_assignments_job ON task_assignments(job_id);"
        "INSERT INTO agents (id, name, public_key, fingerprint, status) VALUES ('a-1', 'n-1', 'k', 'f', 'online');"
        "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms) VALUES "
        "('j-open', 'running', 'high', 'admin_confirmation', 1000), "
        "('j-done', 'success', 'high', 'admin_confirmation', 1000), "
        "('j-new', 'queued', 'high', 'admin_confirmation', 1000);"
        "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, expires_at) VALUES "
        "('t-1', 'j-open', 'a-1', 'n1', 'p', 's', 1), ('t-2', 'j-done', 'a-1', 'n2', 'p', 's', 1), "
        "('t-3', 'j-new', 'a-1', 'n3', 'p', 's', 1);"
        "INSERT INTO job_targets (job_id, agent_id, status) VALUES ('j-open', 'a-1', 'running')");
  }
  auto store = must(SqliteStore::open(file.string()));
  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT id, waiting FROM task_assignments ORDER BY id"),
            (std::vector<std::string>{"t-1|0", "t-2|0", "t-3|1"}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'task_assignments' "
                    "AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_task_assignments_agent", "idx_task_assignments_job_agent",
                                      "idx_task_assignments_waiting_expiry", "idx_task_assignments_waiting_job"}));
  EXPECT_EQ(must(store.list_expired_waiting_targets(at(10), 10)), (std::vector<TargetKey>{{"j-new", "a-1"}}));
  EXPECT_EQ(must(store.list_delivered_open_targets(std::nullopt, 10)), (std::vector<TargetKey>{{"j-open", "a-1"}}));

  db.exec("UPDATE task_assignments SET waiting = 1 WHERE id = 't-2'");
  auto again = must(SqliteStore::open(file.string()));
  EXPECT_EQ(db.scalar("SELECT waiting FROM task_assignments WHERE id = 't-2'"), "1");
}

// The steps of a statement's query plan that read a table, by the engine's own description.
std::vector<std::string> table_steps(RawDb& db, const std::string& sql) {
  std::vector<std::string> steps;
  for (const std::string& row : db.rows("EXPLAIN QUERY PLAN " + sql)) {
    const std::string detail = row.substr(row.rfind('|') + 1);
    if (detail.starts_with("SCAN ") || detail.starts_with("SEARCH ")) steps.push_back(detail);
  }
  return steps;
}

// The reads that run before every operator read visit what they return: the stale update seeks
// each live status below the cut-off, and the job list walks the newest jobs along their
// creation index and counts only the page's assignments, from an index alone.
TEST_F(StoreTest, OperatorReadsGoThroughTheirIndexes) {
  add_agents(20);
  RawDb db = raw();
  db.exec("UPDATE agents SET status = 'online', last_seen_at = 10;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
          "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, created_at) "
          "SELECT 'job-' || i, 'queued', 'high', 'admin_confirmation', 1000, i FROM n;"
          "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, expires_at) "
          "SELECT 't-' || j.id || '-' || a.id, j.id, a.id, 'n-' || j.id || '-' || a.id, 'p', 's', 1 "
          "FROM jobs j, agents a");
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"stale agents", detail::kMarkStaleAgentsOffline,
       {"SEARCH agents USING INDEX idx_agents_status_last_seen (status=? AND last_seen_at>? AND last_seen_at<?)"}},
      // "SCAN j" walks the page that the subquery chose, at most its limit of rows.
      {"job list", detail::kJobSummaries,
       {"SCAN jobs USING INDEX idx_jobs_created", "SCAN j",
        "SEARCH ta USING COVERING INDEX idx_task_assignments_job_agent (job_id=?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table_steps(db, c.sql), c.steps);
  }
}

TEST(OpenTest, FailuresAreSqliteErrorsAndLeaveNoStore) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage.db";
  std::ofstream(garbage) << std::string(4096, 'x');
  const auto readonly = dir.path() / "ro.db";
  { must(SqliteStore::open(readonly.string())); }

  struct Case {
    std::string name;
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"missing directory", (dir.path() / "nope" / "tarnex.db").string(), SQLITE_CANTOPEN},
      {"NUL in the path", dir.path().string() + std::string("/a\0b.db", 7), SQLITE_CANTOPEN},
      {"not a database", garbage.string(), SQLITE_NOTADB},
      // The engine would quietly fall back to read-only; the store refuses at open.
      {"read-only", "file:" + readonly.string() + "?mode=ro", SQLITE_READONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = SqliteStore::open(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), Kind::Sqlite);
    EXPECT_EQ(opened.error().sqlite_failure().code, c.code) << opened.error().debug();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

// ---- locks held by another process ---------------------------------------------------------

// A child process that opens the file, runs `hold` (which takes a lock), reports on a pipe that
// it holds the lock, and keeps it until the parent writes to the other pipe.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& file, const char* hold) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, hold, -1, &stmt, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      const char byte = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      char ignored;
      (void)!read(release[0], &ignored, 1);
      sqlite3_finalize(stmt);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char byte = 'n';
    if (read(ready[0], &byte, 1) != 1 || byte != 'y') ADD_FAILURE() << "lock holder failed";
    close(ready[0]);
  }

  void release() {
    if (release_fd_ < 0) return;
    (void)!write(release_fd_, "x", 1);
    close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  ~LockHolder() { release(); }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Stands in for the waits of the busy time-out: no real time passes, and the first wait can
// do what another process would meanwhile (release its lock).
class BusySleeper : public tarnex_sys::Sleeper {
 public:
  explicit BusySleeper(std::function<void()> on_first_wait = [] {}) : on_first_wait_(std::move(on_first_wait)) {}
  void sleep_for(std::chrono::milliseconds duration) override {
    if (waited_.count() == 0) on_first_wait_();
    waited_ += duration;
  }
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  std::function<void()> on_first_wait_;
  std::chrono::milliseconds waited_{0};
};

TEST_F(StoreTest, ConsumptionThatCannotCommitRollsBackAndFreesTheFile) {
  must(store_.insert_enrollment_token_hash("tok-1", "hash-1", "", at(4'000'000'000), 1));
  BusySleeper sleeper;
  SqliteStore waiting = must(SqliteStore::open(file_.string(), {std::chrono::milliseconds(5000), &sleeper}));
  {
    // The other process reads (SHARED) and keeps reading: the store gets its RESERVED lock and
    // runs both statements, but its COMMIT waits the whole busy time-out and fails.
    LockHolder reader(file_, "SELECT id FROM enrollment_tokens");
    const auto consumed = waiting.consume_enrollment_token_hash("hash-1", at(100));
    ASSERT_FALSE(consumed.has_value());
    EXPECT_EQ(consumed.error().kind(), Kind::Sqlite);
    EXPECT_EQ(consumed.error().sqlite_failure().code, SQLITE_BUSY) << consumed.error().debug();
    EXPECT_EQ(sleeper.waited(), std::chrono::milliseconds(5000));
  }
  // The failed COMMIT was rolled back: the use was not counted, and another connection can
  // write at once instead of meeting a RESERVED lock left behind.
  RawDb db = raw();
  sqlite3_busy_timeout(db.raw(), 0);
  db.exec("INSERT INTO admin_tokens (id, token_hash, created_at) VALUES (1, 'h', 0)");
  EXPECT_EQ(db.scalar("SELECT used_count FROM enrollment_tokens"), "0");
  // And the store's own next statement commits by itself.
  must(waiting.consume_enrollment_token_hash("hash-1", at(100)));
  EXPECT_EQ(db.scalar("SELECT used_count FROM enrollment_tokens"), "1");
}

TEST_F(StoreTest, WritesWaitForAnotherProcessToReleaseItsLock) {
  add_agents(1);
  LockHolder writer(file_, "UPDATE agents SET labels = 'x=y'");
  // Released while the store waits; the store's write waits on the busy time-out instead of failing.
  BusySleeper sleeper([&writer] { writer.release(); });
  SqliteStore waiting = must(SqliteStore::open(file_.string(), {std::chrono::milliseconds(5000), &sleeper}));
  const auto marked = waiting.mark_agent_online("agent-1", at(50));
  EXPECT_EQ(debug_of(marked), "<ok>");
  EXPECT_GT(sleeper.waited().count(), 0);
  EXPECT_EQ(raw().scalar("SELECT status, labels FROM agents"), "online|x=y");
}

// A file written before the indexes existed gains them at its next open. That open reads the
// complete tables first and only then needs the write lock; when another process is writing at
// that moment it must wait for it like every other write, not fail at once.
TEST_F(StoreTest, OpenThatAddsIndexesWaitsForAnotherWriter) {
  add_agents(1);
  raw().exec(
      "DROP INDEX idx_facts_snapshots_agent_time; DROP INDEX idx_metrics_snapshots_agent_time;"
      "DROP INDEX idx_drift_reports_agent_time; DROP INDEX idx_task_assignments_agent;"
      "DROP INDEX idx_task_assignments_job_agent; DROP INDEX idx_jobs_status; DROP INDEX idx_job_targets_running;"
      "DROP INDEX idx_task_assignments_waiting_expiry; DROP INDEX idx_task_assignments_waiting_job;"
      "DROP INDEX idx_agents_status_last_seen; DROP INDEX idx_jobs_created");
  LockHolder writer(file_, "UPDATE agents SET labels = 'x=y'");
  BusySleeper sleeper([&writer] { writer.release(); });
  const auto reopened = SqliteStore::open(file_.string(), {std::chrono::milliseconds(5000), &sleeper});
  EXPECT_EQ(debug_of(reopened), "<ok>");
  EXPECT_GT(sleeper.waited().count(), 0);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%'"), "11");
}

}  // namespace
}  // namespace tarnex_store::testing
