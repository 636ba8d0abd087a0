// Audit events, snapshots, drift reports and retention.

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
// and nowhere else.
struct RetentionTarget {
  const char* count_sql;
  const char* delete_sql;
};

constexpr RetentionTarget kRetentionTargets[] = {
    {"SELECT COUNT(*) FROM job_output_chunks WHERE created_at < ?1",
     "DELETE FROM job_output_chunks WHERE created_at < ?1"},
    {"SELECT COUNT(*) FROM facts_snapshots WHERE collected_at < ?1",
     "DELETE FROM facts_snapshots WHERE collected_at < ?1"},
    {"SELECT COUNT(*) FROM metrics_snapshots WHERE collected_at < ?1",
     "DELETE FROM metrics_snapshots WHERE collected_at < ?1"},
};

StoreResult<std::uint64_t> count_before(const detail::Connection& conn, const RetentionTarget& t,
                                        std::int64_t cutoff) {
  auto stmt = TARNEX_TRY(prepare_bound(conn, t.count_sql, cutoff));
  TARNEX_TRY(stmt.step());
  return clamp_u64(TARNEX_TRY(stmt.int64(0)));
}

StoreResult<std::int64_t> delete_before(const detail::Connection& conn, const RetentionTarget& t,
                                        std::int64_t cutoff) {
  auto stmt = TARNEX_TRY(prepare_bound(conn, t.delete_sql, cutoff));
  return stmt.execute();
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

StoreResult<RetentionCounts> SqliteStore::cleanup_retention(TimePoint cutoff, RunMode mode) {
  const std::int64_t seconds = to_db_seconds(cutoff);
  std::uint64_t counts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    counts[i] = TARNEX_TRY(count_before(*conn_, kRetentionTargets[i], seconds));
  }
  if (mode == RunMode::Delete) {
    for (const auto& target : kRetentionTargets) {
      TARNEX_TRY(delete_before(*conn_, target, seconds));
    }
  }
  return RetentionCounts{counts[0], counts[1], counts[2]};
}

}  // namespace tarnex_store
