// Audit events, snapshots, drift reports and retention.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "sqlite_handle.h"
#include "codec.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_store {

namespace audit = tarnex_domain::audit;
namespace policy = tarnex_domain::policy;
using detail::prepare_bound;
using detail::Statement;

namespace {

constexpr std::uint64_t kMaxAuditLimit = 500;

StoreResult<audit::AuditEvent> row_to_audit_event(const Statement& row) {
  const std::string category_word = TARNEX_TRY(row.text(0));
  std::string action = TARNEX_TRY(row.text(1));
  std::string actor = TARNEX_TRY(row.text(2));
  std::string target = TARNEX_TRY(row.text(3));
  const std::string kind = TARNEX_TRY(row.text(4));
  std::string value_text = TARNEX_TRY(row.text(5));
  const std::int64_t occurred_at = TARNEX_TRY(row.int64(6));

  const auto category = audit::AuditCategory::parse(category_word);
  if (!category) {
    return tarnex::Err(StoreError::domain("unknown audit category: " + category_word));
  }
  return audit::AuditEvent{
      .category = *category,
      .action = std::move(action),
      .actor = std::move(actor),
      .target = std::move(target),
      .value = decode_audit_value(kind, std::move(value_text)),
      .occurred_at = from_db_seconds(occurred_at),
  };
}

// Lenient: an unknown word reads as unknown.
policy::DriftStatus drift_status_from_word(std::string_view word) {
  if (word == "compliant") return policy::DriftStatus::Compliant;
  if (word == "drifted") return policy::DriftStatus::Drifted;
  return policy::DriftStatus::Unknown;
}

StoreResult<void> insert_snapshot(const detail::Connection& conn, const char* sql,
                                  std::string_view agent_id, std::string_view body,
                                  TimePoint collected_at) {
  auto stmt = TARNEX_TRY(prepare_bound(conn, sql, agent_id, body, to_db_seconds(collected_at)));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<std::optional<FactsSnapshotRecord>> latest_snapshot(const detail::Connection& conn,
                                                                const char* sql,
                                                                std::string_view agent_id) {
  auto stmt = TARNEX_TRY(prepare_bound(conn, sql, agent_id));
  if (!TARNEX_TRY(stmt.step())) return std::optional<FactsSnapshotRecord>();
  FactsSnapshotRecord record;
  record.agent_id = TARNEX_TRY(stmt.text(0));
  record.body = TARNEX_TRY(stmt.text(1));
  record.collected_at = from_db_seconds(TARNEX_TRY(stmt.int64(2)));
  return std::optional<FactsSnapshotRecord>(std::move(record));
}

// The only tables and columns that retention touches. Names in the statements come from here
// and nowhere else. Every statement but the first walks one range of row numbers, which the
// engine reads straight from the table's own tree whatever the layout of the times. The first
// asks for each end on its own: the engine reads a lone min() or max() of the row number off one
// edge of the tree, but both in one select make it read the whole table (half a minute on a
// day of a large fleet's snapshots, with every writer locked out).
struct RetentionTarget {
  const char* span_sql;
  const char* count_sql;
  const char* delete_sql;
};

constexpr RetentionTarget kRetentionTargets[] = {
    {"SELECT (SELECT min(id) FROM job_output_chunks), (SELECT max(id) FROM job_output_chunks)",
     "SELECT COUNT(*) FROM job_output_chunks WHERE id BETWEEN ?1 AND ?2 AND created_at < ?3",
     "DELETE FROM job_output_chunks WHERE id BETWEEN ?1 AND ?2 AND created_at < ?3"},
    {"SELECT (SELECT min(id) FROM facts_snapshots), (SELECT max(id) FROM facts_snapshots)",
     "SELECT COUNT(*) FROM facts_snapshots WHERE id BETWEEN ?1 AND ?2 AND collected_at < ?3",
     "DELETE FROM facts_snapshots WHERE id BETWEEN ?1 AND ?2 AND collected_at < ?3"},
    {"SELECT (SELECT min(id) FROM metrics_snapshots), (SELECT max(id) FROM metrics_snapshots)",
     "SELECT COUNT(*) FROM metrics_snapshots WHERE id BETWEEN ?1 AND ?2 AND collected_at < ?3",
     "DELETE FROM metrics_snapshots WHERE id BETWEEN ?1 AND ?2 AND collected_at < ?3"},
};

// A range of row numbers, both ends included.
struct RowRange {
  std::int64_t low = 1;
  std::int64_t high = 0;
};

// The row numbers that a table holds when the clean-up looks at it; empty when low > high.
StoreResult<RowRange> row_span(const detail::Connection& conn, const RetentionTarget& t) {
  auto stmt = TARNEX_TRY(Statement::prepare(conn, t.span_sql));
  TARNEX_TRY(stmt.step());
  const auto first = TARNEX_TRY(stmt.optional_int64(0));
  const auto last = TARNEX_TRY(stmt.optional_int64(1));
  if (!first || !last) return RowRange{};
  return RowRange{*first, *last};
}

// What counting a table found: the number of old rows, and the ranges that hold any of them,
// which are all that deleting needs to visit.
struct TableCount {
  std::uint64_t rows = 0;
  std::vector<RowRange> ranges;
};

// The engine's locks are not fair: a writer of another connection that waits for the lock only
// polls for it between sleeps, and would almost never find it free if one deleting statement
// followed the other at once. A rest longer than the busy handler's longest sleep between two
// statements lets every writer that waits in. Reading needs no rest: a writer that waits to
// commit holds a lock that keeps new readers out until it is done.
constexpr auto kGapBetweenDeletes = detail::kLongestBusySleep + std::chrono::milliseconds(20);

// A statement that found the file locked for its whole busy time-out is tried again after a
// rest, up to this many times in all: a busy controller leaves the lock free only for moments.
// Counting and deleting a range are both safe to repeat.
constexpr int kBusyAttempts = 12;

template <class Run>
auto retry_while_busy(const detail::Connection& conn, Run run) -> decltype(run()) {
  for (int attempt = 1;; ++attempt) {
    auto result = run();
    if (result || attempt == kBusyAttempts || !detail::is_busy(result.error())) return result;
    conn.sleeper().sleep_for(kGapBetweenDeletes);
  }
}

StoreResult<std::uint64_t> count_range(const detail::Connection& conn, const RetentionTarget& t, RowRange range,
                                       std::int64_t cutoff) {
  auto stmt = TARNEX_TRY(prepare_bound(conn, t.count_sql, range.low, range.high, cutoff));
  TARNEX_TRY(stmt.step());
  return clamp_u64(TARNEX_TRY(stmt.int64(0)));
}

// Counts the table's old rows in ranges of `width` row numbers, one statement per range. Written
// so that neither a range's end nor the next start can overflow, whatever the width.
StoreResult<TableCount> count_before(const detail::Connection& conn, const RetentionTarget& t,
                                     std::int64_t width, std::int64_t cutoff) {
  const RowRange span = TARNEX_TRY(retry_while_busy(conn, [&] { return row_span(conn, t); }));
  TableCount found;
  for (std::int64_t low = span.low; low <= span.high;) {
    const std::int64_t high = span.high - low < width ? span.high : low + (width - 1);
    const std::uint64_t rows =
        TARNEX_TRY(retry_while_busy(conn, [&] { return count_range(conn, t, RowRange{low, high}, cutoff); }));
    if (rows > 0) found.ranges.push_back(RowRange{low, high});
    found.rows += rows;
    if (high == span.high) break;
    low = high + 1;
  }
  return found;
}

// Sizes each deleting statement from the time that the one before held the lock, and rests
// after it at least as long.
class DeletePace {
 public:
  explicit DeletePace(const RetentionOptions& options)
      : most_(std::max<std::int64_t>(options.batch_rows, 1)),
        target_(options.batch_time),
        width_(std::min(most_, kFirstWidth)) {}

  std::int64_t width() const { return width_; }
  std::chrono::steady_clock::duration rest() const { return rest_; }

  void held(std::chrono::steady_clock::duration time) {
    rest_ = std::max<std::chrono::steady_clock::duration>(kGapBetweenDeletes, time);
    if (time > target_) {
      const double share = std::chrono::duration<double>(target_) / std::chrono::duration<double>(time);
      width_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(width_) * share));
    } else if (time * 2 < target_) {
      width_ = width_ > most_ / 2 ? most_ : width_ * 2;
    }
  }

 private:
  // Small enough to stay well inside the target on a slow disk with a large fleet.
  static constexpr std::int64_t kFirstWidth = 1024;

  std::int64_t most_;
  std::chrono::steady_clock::duration target_;
  std::int64_t width_;
  std::chrono::steady_clock::duration rest_ = kGapBetweenDeletes;
};

StoreResult<void> delete_range(const detail::Connection& conn, const RetentionTarget& t, RowRange range,
                               std::int64_t cutoff) {
  auto stmt = TARNEX_TRY(prepare_bound(conn, t.delete_sql, range.low, range.high, cutoff));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<void> delete_before(const detail::Connection& conn, const RetentionTarget& t,
                                const TableCount& counted, const RetentionOptions& options,
                                std::int64_t cutoff, DeletePace& pace, bool& deleted_before) {
  using Clock = std::chrono::steady_clock;
  for (const RowRange& range : counted.ranges) {
    for (std::int64_t low = range.low; low <= range.high;) {
      const std::int64_t width = pace.width();
      const std::int64_t high = range.high - low < width ? range.high : low + (width - 1);
      if (deleted_before) {
        conn.sleeper().sleep_for(std::chrono::ceil<std::chrono::milliseconds>(pace.rest()));
      }
      deleted_before = true;
      // What the statement held the lock for: its time less its waits for the lock.
      Clock::duration took{};
      Clock::duration held{};
      auto attempt = [&] {
        const auto started = Clock::now();
        const auto waited_before = conn.busy_slept();
        auto deleted = delete_range(conn, t, RowRange{low, high}, cutoff);
        took = Clock::now() - started;
        held = std::max<Clock::duration>(Clock::duration::zero(), took - (conn.busy_slept() - waited_before));
        return deleted;
      };
      TARNEX_TRY(retry_while_busy(conn, attempt));
      pace.held(held);
      if (options.on_batch) options.on_batch(took);
      if (high == range.high) break;
      low = high + 1;
    }
  }
  return {};
}

}  // namespace

// ---- audit ----------------------------------------------------------------------------------

StoreResult<void> SqliteStore::write_audit_event(const audit::AuditEvent& event) {
  return insert_audit(event);
}

StoreResult<void> SqliteStore::insert_audit(const audit::AuditEvent& event) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO audit_events (category, action, actor, target, value_kind, value_text, "
      "occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      event.category.as_str(), std::string_view(event.action), std::string_view(event.actor),
      std::string_view(event.target), event.value.kind_str(), std::string_view(event.value.text()),
      to_db_seconds(event.occurred_at)));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<std::vector<audit::AuditEvent>> SqliteStore::query_audit(std::uint64_t limit) {
  std::uint64_t effective = limit == 0 ? 1 : limit;
  if (effective > kMaxAuditLimit) effective = kMaxAuditLimit;
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "SELECT category, action, actor, target, value_kind, value_text, occurred_at "
      "FROM audit_events ORDER BY id DESC LIMIT ?1",
      static_cast<std::int64_t>(effective)));
  std::vector<audit::AuditEvent> events;
  while (TARNEX_TRY(stmt.step())) events.push_back(TARNEX_TRY(row_to_audit_event(stmt)));
  return events;
}

StoreResult<std::vector<audit::AuditEvent>> SqliteStore::list(std::size_t limit) {
  return query_audit(limit);
}

// ---- snapshots and drift reports ------------------------------------------------------------

StoreResult<void> SqliteStore::insert_facts_snapshot(std::string_view agent_id,
                                                     std::string_view body,
                                                     TimePoint collected_at) {
  return insert_snapshot(
      *conn_, "INSERT INTO facts_snapshots (agent_id, body, collected_at) VALUES (?1, ?2, ?3)",
      agent_id, body, collected_at);
}

StoreResult<std::optional<FactsSnapshotRecord>> SqliteStore::latest_facts_snapshot(
    std::string_view agent_id) {
  return latest_snapshot(*conn_,
                         "SELECT agent_id, body, collected_at FROM facts_snapshots "
                         "WHERE agent_id = ?1 ORDER BY collected_at DESC, id DESC LIMIT 1",
                         agent_id);
}

StoreResult<void> SqliteStore::insert_metrics_snapshot(std::string_view agent_id,
                                                       std::string_view body,
                                                       TimePoint collected_at) {
  return insert_snapshot(
      *conn_, "INSERT INTO metrics_snapshots (agent_id, body, collected_at) VALUES (?1, ?2, ?3)",
      agent_id, body, collected_at);
}

StoreResult<std::optional<FactsSnapshotRecord>> SqliteStore::latest_metrics_snapshot(
    std::string_view agent_id) {
  return latest_snapshot(*conn_,
                         "SELECT agent_id, body, collected_at FROM metrics_snapshots "
                         "WHERE agent_id = ?1 ORDER BY collected_at DESC, id DESC LIMIT 1",
                         agent_id);
}

StoreResult<void> SqliteStore::insert_drift_report(std::string_view agent_id,
                                                   const policy::DriftReport& report,
                                                   TimePoint checked_at) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO drift_reports (agent_id, policy_name, status, expected, actual, checked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      agent_id, std::string_view(report.policy_name), report.status.as_str(),
      std::string_view(report.expected), std::string_view(report.actual),
      to_db_seconds(checked_at)));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<std::optional<DriftReportRecord>> SqliteStore::latest_drift_report(
    std::string_view agent_id) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "SELECT agent_id, policy_name, status, expected, actual, checked_at FROM drift_reports "
      "WHERE agent_id = ?1 ORDER BY checked_at DESC, id DESC LIMIT 1",
      agent_id));
  if (!TARNEX_TRY(stmt.step())) return std::optional<DriftReportRecord>();
  DriftReportRecord record;
  record.agent_id = TARNEX_TRY(stmt.text(0));
  record.report.policy_name = TARNEX_TRY(stmt.text(1));
  record.report.status = drift_status_from_word(TARNEX_TRY(stmt.text(2)));
  record.report.expected = TARNEX_TRY(stmt.text(3));
  record.report.actual = TARNEX_TRY(stmt.text(4));
  record.checked_at = from_db_seconds(TARNEX_TRY(stmt.int64(5)));
  return std::optional<DriftReportRecord>(std::move(record));
}

// ---- retention ------------------------------------------------------------------------------

StoreResult<RetentionCounts> SqliteStore::cleanup_retention(TimePoint cutoff, RunMode mode,
                                                            const RetentionOptions& options) {
  const std::int64_t seconds = to_db_seconds(cutoff);
  const std::int64_t width = std::max<std::int64_t>(options.batch_rows, 1);
  // Deleting visits only the ranges that held old rows when they were counted, so it covers
  // exactly the counted rows (less any that others removed meanwhile), never rows added later.
  TableCount counted[3];
  for (std::size_t i = 0; i < 3; ++i) {
    counted[i] = TARNEX_TRY(count_before(*conn_, kRetentionTargets[i], width, seconds));
  }
  if (mode == RunMode::Delete) {
    DeletePace pace(options);
    bool deleted_before = false;
    for (std::size_t i = 0; i < 3; ++i) {
      TARNEX_TRY(delete_before(*conn_, kRetentionTargets[i], counted[i], options, seconds, pace, deleted_before));
    }
  }
  return RetentionCounts{counted[0].rows, counted[1].rows, counted[2].rows};
}

}  // namespace tarnex_store
