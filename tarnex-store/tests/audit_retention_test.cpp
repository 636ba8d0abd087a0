#include <algorithm>
#include <limits>

#include "tarnex/sys/clock.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_store::testing {
namespace {

namespace audit = tarnex_domain::audit;
namespace policy = tarnex_domain::policy;

audit::AuditEvent event(const std::string& action, std::int64_t occurred_at,
                        audit::AuditValue value = audit::AuditValue::plain("v")) {
  return audit::AuditEvent{audit::AuditCategory::Job, action, "controller", "job-1",
                           std::move(value), at(occurred_at)};
}

std::vector<std::string> actions(const std::vector<audit::AuditEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.action);
  return out;
}

TEST_F(StoreTest, AuditEventsComeBackNewestInsertedFirst) {
  EXPECT_TRUE(must(store_.query_audit(50)).empty());
  must(store_.write_audit_event(event("first", 300, audit::AuditValue::secret_ref("tok-1"))));
  must(store_.insert_audit(event("second", 100, audit::AuditValue::redacted())));
  must(store_.write_audit_event(event("third", -7)));

  const auto events = must(store_.list(50));
  EXPECT_EQ(actions(events), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(events[2], event("first", 300, audit::AuditValue::secret_ref("tok-1")));
  EXPECT_EQ(events[1].value, audit::AuditValue::redacted());
  EXPECT_EQ(events[0].occurred_at, at(0));
  EXPECT_EQ(raw().rows("SELECT value_kind, value_text, occurred_at FROM audit_events ORDER BY id"),
            (std::vector<std::string>{"secret_ref|tok-1|300", "redacted||100", "plain|v|0"}));

  EXPECT_EQ(actions(must(store_.query_audit(0))), std::vector<std::string>{"third"});
  EXPECT_EQ(actions(must(store_.query_audit(2))), (std::vector<std::string>{"third", "second"}));
}

TEST_F(StoreTest, AuditLimitIsCappedAt500) {
  raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO audit_events (category, action, actor, target, value_kind, occurred_at) "
      "SELECT 'job', 'a' || i, 'x', 'y', 'plain', i FROM n");
  EXPECT_EQ(must(store_.query_audit(1000)).size(), 500u);
}

TEST_F(StoreTest, AuditRowsAreReadStrictlyByCategoryAndLenientlyByKind) {
  must(store_.write_audit_event(event("ok", 1)));
  RawDb db = raw();
  db.exec("UPDATE audit_events SET value_kind = 'PLAIN'");
  EXPECT_EQ(must(store_.query_audit(10)).at(0).value, audit::AuditValue::redacted());

  db.exec("UPDATE audit_events SET category = 'Agent'");
  EXPECT_EQ(debug_of(store_.query_audit(10)), "Domain(\"unknown audit category: Agent\")");
  // The columns are read before the category is parsed.
  db.exec("UPDATE audit_events SET occurred_at = 'then'");
  EXPECT_EQ(debug_of(store_.query_audit(10)),
            "Sqlite(code=20, extended_code=20, message=\"column occurred_at holds TEXT, "
            "expected INTEGER\")");
}

TEST_F(StoreTest, LatestSnapshotIsTheNewestSecondThenTheLastInsert) {
  add_agents(2);
  EXPECT_EQ(must(store_.latest_facts_snapshot("agent-1")), std::nullopt);
  must(store_.insert_facts_snapshot("agent-1", "{\"n\":1}", at(20)));
  must(store_.insert_facts_snapshot("agent-1", "{\"n\":2}", at(20) + std::chrono::milliseconds(999)));
  must(store_.insert_facts_snapshot("agent-1", "old", at(10)));
  must(store_.insert_facts_snapshot("agent-2", "other", at(99)));
  must(store_.insert_metrics_snapshot("agent-1", "not json {", at(5)));

  EXPECT_EQ(must(store_.latest_facts_snapshot("agent-1")),
            std::optional(FactsSnapshotRecord{"agent-1", "{\"n\":2}", at(20)}));
  EXPECT_EQ(must(store_.latest_metrics_snapshot("agent-1")),
            std::optional(FactsSnapshotRecord{"agent-1", "not json {", at(5)}));
  EXPECT_EQ(must(store_.latest_metrics_snapshot("agent-2")), std::nullopt);
  EXPECT_EQ(debug_of(store_.insert_metrics_snapshot("ghost", "{}", at(1))),
            "ConstraintViolation(\"FOREIGN KEY constraint failed\")");
}

TEST_F(StoreTest, DriftReportsReadTheirStatusLeniently) {
  add_agents(1);
  EXPECT_EQ(must(store_.latest_drift_report("agent-1")), std::nullopt);
  const policy::DriftReport report{"baseline", "nginx running", "nginx stopped",
                                   policy::DriftStatus::Drifted};
  must(store_.insert_drift_report("agent-1", report, at(30)));
  EXPECT_EQ(must(store_.latest_drift_report("agent-1")),
            std::optional(DriftReportRecord{"agent-1", report, at(30)}));

  raw().exec("UPDATE drift_reports SET status = 'Compliant'");
  auto expected = report;
  expected.status = policy::DriftStatus::Unknown;
  EXPECT_EQ(must(store_.latest_drift_report("agent-1")),
            std::optional(DriftReportRecord{"agent-1", expected, at(30)}));
  EXPECT_EQ(debug_of(store_.insert_drift_report("ghost", report, at(1))),
            "ConstraintViolation(\"FOREIGN KEY constraint failed\")");
}

class RetentionTest : public StoreTest {
 protected:
  // Rows at -1, 99, 100 and 101 seconds in each of the three pruned tables, plus rows of the
  // tables that retention never touches, all old.
  RetentionTest() {
    add_agents(1);
    // All in one transaction, for one commit.
    std::string sql =
        "BEGIN;"
        "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, created_at) "
        "VALUES ('job-1', 'success', 'high', 'admin_confirmation', 1, 1);";
    std::int64_t index = 0;
    for (const std::int64_t t : {-1, 99, 100, 101}) {
      const std::string ts = std::to_string(t);
      sql += "INSERT INTO job_output_chunks (job_id, agent_id, stream, chunk_index, body, "
             "created_at) VALUES ('job-1', 'agent-1', 'stdout', " +
             std::to_string(index++) + ", 'x', " + ts + ");";
      sql += "INSERT INTO facts_snapshots (agent_id, body, collected_at) VALUES ('agent-1', "
             "'{}', " + ts + ");";
      sql += "INSERT INTO metrics_snapshots (agent_id, body, collected_at) VALUES ('agent-1', "
             "'{}', " + ts + ");";
    }
    sql += "INSERT INTO drift_reports (agent_id, policy_name, status, expected, actual, "
           "checked_at) VALUES ('agent-1', 'p', 'compliant', '', '', 1);"
           "INSERT INTO audit_events (category, action, actor, target, value_kind, occurred_at) "
           "VALUES ('job', 'a', 'x', 'y', 'plain', 1);"
           "COMMIT";
    raw().exec(sql);
  }

  std::string remaining() {
    return raw().scalar(
        "SELECT (SELECT count(*) FROM job_output_chunks), (SELECT count(*) FROM facts_snapshots), "
        "(SELECT count(*) FROM metrics_snapshots), (SELECT count(*) FROM drift_reports), "
        "(SELECT count(*) FROM audit_events), (SELECT count(*) FROM jobs)");
  }
};

TEST_F(RetentionTest, DryRunCountsAndDeletesNothing) {
  using Mode = SqliteStore::RunMode;
  EXPECT_EQ(must(store_.cleanup_retention(at(100), Mode::DryRun)), (RetentionCounts{2, 2, 2}));
  EXPECT_EQ(remaining(), "4|4|4|1|1|1");
}

TEST_F(RetentionTest, DeletesRowsStrictlyBeforeTheCutoffSecond) {
  using Mode = SqliteStore::RunMode;
  // The fraction of the cut-off is dropped: rows at second 100 stay.
  const auto cutoff = at(100) + std::chrono::milliseconds(700);
  EXPECT_EQ(must(store_.cleanup_retention(cutoff, Mode::Delete)), (RetentionCounts{2, 2, 2}));
  EXPECT_EQ(remaining(), "2|2|2|1|1|1");
  EXPECT_EQ(raw().rows("SELECT collected_at FROM facts_snapshots ORDER BY id"),
            (std::vector<std::string>{"100", "101"}));
}

TEST_F(RetentionTest, CutoffBeforeTheEpochTakesOnlyNegativeTimes) {
  using Mode = SqliteStore::RunMode;
  EXPECT_EQ(must(store_.cleanup_retention(at(-50), Mode::Delete)), (RetentionCounts{1, 1, 1}));
  EXPECT_EQ(remaining(), "3|3|3|1|1|1");
}


// Retention over tables much larger than one deleting statement's range: 40 rows per pruned
// table, where every third row is new (second 200), row numbers 9 to 16 no longer exist, and
// the rest are old (second 50) except two rows at the cut-off second itself.
class BatchedRetentionTest : public StoreTest {
 protected:
  static constexpr std::int64_t kRows = 40;

  BatchedRetentionTest() : batched_(must(SqliteStore::open(file_.string(), {.sleeper = &clock_}))) {
    add_agents(1);
    std::string sql =
        "BEGIN;"
        "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, created_at) "
        "VALUES ('job-1', 'success', 'high', 'admin_confirmation', 1, 1);";
    for (std::int64_t i = 1; i <= kRows; ++i) {
      const std::string t = std::to_string(time_of(i));
      sql += "INSERT INTO facts_snapshots (agent_id, body, collected_at) VALUES ('agent-1', '{}', " + t + ");";
      sql += "INSERT INTO metrics_snapshots (agent_id, body, collected_at) VALUES ('agent-1', '{}', " + t + ");";
      sql += "INSERT INTO job_output_chunks (job_id, agent_id, stream, chunk_index, body, created_at) "
             "VALUES ('job-1', 'agent-1', 'stdout', " + std::to_string(i) + ", 'x', " + t + ");";
    }
    for (const char* table : {"facts_snapshots", "metrics_snapshots", "job_output_chunks"}) {
      sql += std::string("DELETE FROM ") + table + " WHERE id BETWEEN 9 AND 16;";
    }
    raw().exec(sql + "COMMIT");
  }

  static std::int64_t time_of(std::int64_t row) {
    if (row == 20 || row == 35) return 100;
    return row % 3 == 0 ? 200 : 50;
  }
  // The row numbers that a correct clean-up at second 100 keeps, in order.
  static std::vector<std::string> kept() {
    std::vector<std::string> rows;
    for (std::int64_t i = 1; i <= kRows; ++i) {
      if ((i < 9 || i > 16) && time_of(i) >= 100) rows.push_back(std::to_string(i));
    }
    return rows;
  }
  std::vector<std::string> ids_of(const std::string& table) {
    return raw().rows("SELECT id FROM " + table + " ORDER BY id");
  }

  tarnex_sys::ManualClock clock_;
  SqliteStore batched_;
};

TEST_F(BatchedRetentionTest, DeletesExactlyTheOldRowsAcrossManyStatements) {
  // 32 rows remain per table, 20 of them old; ranges of 4 row numbers: 10 ranges, 2 of them
  // empty (9-12 and 13-16), so 8 deleting statements per table.
  int statements = 0;
  // A target no statement reaches: a slow machine must not narrow the ranges this test counts.
  const RetentionOptions options{
      .batch_rows = 4, .batch_time = std::chrono::hours(1), .on_batch = [&](auto) { ++statements; }};
  EXPECT_EQ(must(batched_.cleanup_retention(at(100), SqliteStore::RunMode::Delete, options)),
            (RetentionCounts{20, 20, 20}));
  for (const char* table : {"facts_snapshots", "metrics_snapshots", "job_output_chunks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(ids_of(table), kept());
  }
  EXPECT_EQ(statements, 24);
  // A pause between every two deleting statements, so that waiting writers get the lock.
  EXPECT_EQ(clock_.sleeps(), 23u);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM jobs"), "1");
}

TEST_F(BatchedRetentionTest, DryRunCountsTheSameAndTouchesNothing) {
  int statements = 0;
  const RetentionOptions options{.batch_rows = 3, .on_batch = [&](auto) { ++statements; }};
  EXPECT_EQ(must(batched_.cleanup_retention(at(100), SqliteStore::RunMode::DryRun, options)),
            (RetentionCounts{20, 20, 20}));
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(raw().scalar("SELECT (SELECT count(*) FROM facts_snapshots) + (SELECT count(*) FROM "
                         "metrics_snapshots) + (SELECT count(*) FROM job_output_chunks)"),
            "96");
}

TEST_F(BatchedRetentionTest, RowsAddedWhileDeletingStay) {
  // An old row stored by someone else after the counting lies beyond the counted rows: it is
  // neither counted nor deleted, so the printed counts match what was removed.
  bool added = false;
  const RetentionOptions options{.batch_rows = 5, .on_batch = [&](auto) {
                                   if (added) return;
                                   added = true;
                                   raw().exec("INSERT INTO metrics_snapshots (agent_id, body, collected_at) "
                                              "VALUES ('agent-1', '{}', 1)");
                                 }};
  EXPECT_EQ(must(batched_.cleanup_retention(at(100), SqliteStore::RunMode::Delete, options)),
            (RetentionCounts{20, 20, 20}));
  auto expected = kept();
  expected.push_back(std::to_string(kRows + 1));
  EXPECT_EQ(ids_of("metrics_snapshots"), expected);
}

TEST_F(BatchedRetentionTest, OneRangeWiderThanTheTableIsOneStatementPerTable) {
  int statements = 0;
  const RetentionOptions options{.batch_rows = std::numeric_limits<std::int64_t>::max(),
                                 .on_batch = [&](auto) { ++statements; }};
  EXPECT_EQ(must(batched_.cleanup_retention(at(100), SqliteStore::RunMode::Delete, options)),
            (RetentionCounts{20, 20, 20}));
  EXPECT_EQ(statements, 3);
  EXPECT_EQ(ids_of("facts_snapshots"), kept());
}

TEST_F(BatchedRetentionTest, AStatementThatHoldsTheLockTooLongNarrowsTheNextOnes) {
  // Every statement is over a target of no time at all: after the first, which takes its whole
  // range of 10, each deletes one row number, and the rows removed are still exactly the old ones.
  int statements = 0;
  const RetentionOptions options{.batch_rows = 10,
                                 .batch_time = std::chrono::milliseconds(0),
                                 .on_batch = [&](auto) { ++statements; }};
  EXPECT_EQ(must(batched_.cleanup_retention(at(100), SqliteStore::RunMode::Delete, options)),
            (RetentionCounts{20, 20, 20}));
  for (const char* table : {"facts_snapshots", "metrics_snapshots", "job_output_chunks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(ids_of(table), kept());
  }
  // Ranges 1-10, 11-20, 21-30 and 31-40 in each table: 1 + 30 statements, then 40 and 40.
  EXPECT_EQ(statements, 111);
}

// Records the clean-up's sleeps and, after a chosen number of them, lets a writer that holds
// the file's write lock commit.
class LockHolderSleeper final : public tarnex_sys::Sleeper {
 public:
  explicit LockHolderSleeper(const std::filesystem::path& file) : holder_(file) {
    holder_.exec("BEGIN IMMEDIATE");
    holder_.exec("INSERT INTO facts_snapshots (agent_id, body, collected_at) VALUES ('agent-1', '{}', 1)");
  }
  ~LockHolderSleeper() override {
    if (holding_) holder_.exec("ROLLBACK");
  }

  void release_after(unsigned long sleeps) { release_after_ = sleeps; }
  void sleep_for(std::chrono::milliseconds duration) override {
    sleeps_.push_back(duration);
    if (holding_ && sleeps_.size() == release_after_) {
      holder_.exec("COMMIT");
      holding_ = false;
    }
  }
  // The rests between attempts, told apart from the busy handler's shorter sleeps.
  std::size_t rests() const {
    return std::count_if(sleeps_.begin(), sleeps_.end(), [](auto d) { return d >= std::chrono::milliseconds(120); });
  }

 private:
  RawDb holder_;
  bool holding_ = true;
  unsigned long release_after_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class RetentionBesideAWriterTest : public BatchedRetentionTest {
 protected:
  RetentionBesideAWriterTest()
      : sleeper_(file_), waiting_(must(SqliteStore::open(file_.string(), {.busy_timeout = std::chrono::milliseconds(20),
                                                                          .sleeper = &sleeper_}))) {}

  LockHolderSleeper sleeper_;
  SqliteStore waiting_;
};

TEST_F(RetentionBesideAWriterTest, AStatementThatFindsTheFileLockedIsTriedAgain) {
  // The writer keeps the lock through the first deleting statement's whole time-out and two
  // more attempts, then commits; the clean-up goes on and removes exactly the counted rows.
  sleeper_.release_after(20);
  const RetentionOptions options{.batch_rows = 10, .on_batch = {}};
  EXPECT_EQ(must(waiting_.cleanup_retention(at(100), SqliteStore::RunMode::Delete, options)),
            (RetentionCounts{20, 20, 20}));
  EXPECT_GE(sleeper_.rests(), 2u);
  for (const char* table : {"metrics_snapshots", "job_output_chunks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(ids_of(table), kept());
  }
  // The writer's own old row came after the counting: it stays.
  auto facts = kept();
  facts.push_back(std::to_string(kRows + 1));
  EXPECT_EQ(ids_of("facts_snapshots"), facts);
}

TEST_F(RetentionBesideAWriterTest, ALockThatIsNeverFreeFailsTheCleanUpAfterBoundedAttempts) {
  const RetentionOptions options{.batch_rows = 10, .on_batch = {}};
  const auto result = waiting_.cleanup_retention(at(100), SqliteStore::RunMode::Delete, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(result.error().sqlite_failure().code, SQLITE_BUSY);
  // Twelve attempts of the first deleting statement, with a rest between two of them.
  EXPECT_EQ(sleeper_.rests(), 11u);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM metrics_snapshots"), "32");
}

}  // namespace
}  // namespace tarnex_store::testing
