// Agents, enrollment tokens and the admin token.

#include <algorithm>

#include "indexed_reads.h"
#include "sqlite_handle.h"
#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "codec.h"
#include "tarnex/store/sqlite_store.h"
#include "unit.h"

namespace tarnex_store {

namespace agent = tarnex_domain::agent;
namespace selector = tarnex_domain::selector;
using detail::prepare_bound;
using detail::Statement;

namespace {

constexpr const char* kAgentColumns =
    "SELECT id, name, public_key, fingerprint, labels, status, last_seen_at, pinned_controller "
    "FROM agents";

// Label terms tested by the candidates statement: a selector may carry any number of labels, the
// statement's parameters may not.
constexpr std::size_t kCandidateLabelTerms = 8;

agent::AgentStatus status_from_word(std::string_view word) {
  // Lenient on purpose: an unknown word reads as pending.
  return agent::AgentStatus::parse(word).value_or(agent::AgentStatus::Pending);
}

// Reads the eight columns, then rebuilds the agent through the domain constructors in a fixed
// order, so that the first refusal decides the message.
StoreResult<agent::Agent> row_to_agent(const Statement& row) {
  std::string id = TARNEX_TRY(row.text(0));
  std::string name = TARNEX_TRY(row.text(1));
  std::string public_key = TARNEX_TRY(row.text(2));
  std::string fingerprint = TARNEX_TRY(row.text(3));
  const std::string labels_text = TARNEX_TRY(row.text(4));
  const std::string status = TARNEX_TRY(row.text(5));
  const std::optional<std::int64_t> last_seen = TARNEX_TRY(row.optional_int64(6));
  std::string pinned = TARNEX_TRY(row.text(7));

  auto labels = TARNEX_TRY(decode_labels(labels_text));
  std::optional<std::string> pinned_controller;
  if (!pinned.empty()) {
    pinned_controller =
        TARNEX_TRY_MAP(agent::non_empty(std::move(pinned), "controller public key"), from_agent_error);
  }
  auto agent_id = TARNEX_TRY_MAP(agent::AgentId::new_(std::move(id)), from_agent_error);
  auto agent_name = TARNEX_TRY_MAP(agent::AgentName::new_(std::move(name)), from_agent_error);
  auto key = TARNEX_TRY_MAP(agent::non_empty(std::move(public_key), "agent public key"),
                            from_agent_error);
  auto fp = TARNEX_TRY_MAP(agent::AgentFingerprint::new_(std::move(fingerprint)), from_agent_error);

  std::optional<TimePoint> last_seen_at;
  if (last_seen) last_seen_at = from_db_seconds(*last_seen);
  return agent::Agent{
      .id = std::move(agent_id),
      .name = std::move(agent_name),
      .identity = agent::AgentIdentity{std::move(key), std::move(fp).into_string()},
      .labels = std::move(labels),
      .pinned_controller = std::move(pinned_controller),
      .last_seen_at = last_seen_at,
      .status = status_from_word(status),
  };
}

// The agent columns, then the newest facts snapshot's row (all NULL when there is none). The
// snapshot columns keep their own names, so that a faulty one is reported as by
// latest_facts_snapshot.
constexpr const char* kAgentWithFactsColumns =
    "SELECT a.id, a.name, a.public_key, a.fingerprint, a.labels, a.status, a.last_seen_at, "
    "a.pinned_controller, f.id AS facts_id, f.agent_id AS agent_id, f.body AS body, "
    "f.collected_at AS collected_at "
    "FROM agents a LEFT JOIN facts_snapshots f ON f.id = (SELECT s.id FROM facts_snapshots s "
    "WHERE s.agent_id = a.id ORDER BY s.collected_at DESC, s.id DESC LIMIT 1)";

// The snapshot's columns are read as latest_facts_snapshot reads them, so that a row it would
// refuse is refused here too.
StoreResult<std::optional<std::string>> latest_facts_body(const Statement& row) {
  if (!TARNEX_TRY(row.optional_int64(8))) return std::optional<std::string>();
  TARNEX_TRY(row.text(9));
  std::string body = TARNEX_TRY(row.text(10));
  TARNEX_TRY(row.int64(11));
  return std::optional<std::string>(std::move(body));
}

StoreResult<EnrollmentTokenRecord> row_to_token(const Statement& row) {
  EnrollmentTokenRecord record;
  record.id = TARNEX_TRY(row.text(0));
  record.default_labels = TARNEX_TRY(row.text(1));
  record.expires_at = from_db_seconds(TARNEX_TRY(row.int64(2)));
  record.max_uses = clamp_u32(TARNEX_TRY(row.int64(3)));
  record.used_count = clamp_u32(TARNEX_TRY(row.int64(4)));
  record.revoked = TARNEX_TRY(row.optional_int64(5)).has_value();
  return record;
}

// Every row of a statement over kAgentColumns, in its order; the first faulty row fails the read.
StoreResult<std::vector<agent::Agent>> collect_agents(Statement& stmt) {
  std::vector<agent::Agent> agents;
  while (TARNEX_TRY(stmt.step())) agents.push_back(TARNEX_TRY(row_to_agent(stmt)));
  return agents;
}

// The id of the unrevoked agent that has both the name and the public key, by their exact texts.
StoreResult<std::optional<std::string>> enrolled_agent_id(const detail::Connection& conn,
                                                          const EnrollingAgent& agent) {
  auto stmt = TARNEX_TRY(prepare_bound(
      conn, "SELECT id FROM agents WHERE name = ?1 AND public_key = ?2 AND status != 'disabled'",
      agent.name, agent.public_key));
  if (!TARNEX_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TARNEX_TRY(stmt.text(0)));
}

// Reads, checks and counts one use of a token as one unit. The write lock is taken before the
// read (waiting on the busy time-out), so two connections cannot both read the last free use.
// For an enrollment that is already stored (`repeat`, when given) the use count is not looked
// at and nothing is written; the token's own state is still checked first.
StoreResult<EnrollmentTokenUse> use_token(const detail::Connection& conn, std::string_view token_hash,
                                          TimePoint now, const EnrollingAgent* repeat) {
  auto unit = TARNEX_TRY(detail::WriteUnit::begin(conn));
  EnrollmentTokenUse use;
  std::int64_t expires_at = 0;
  {
    auto stmt = TARNEX_TRY(prepare_bound(
        conn,
        "SELECT id, default_labels, expires_at, max_uses, used_count, revoked_at "
        "FROM enrollment_tokens WHERE token_hash = ?1",
        token_hash));
    if (!TARNEX_TRY(stmt.step())) return tarnex::Err(StoreError::not_found());
    use.token = TARNEX_TRY(row_to_token(stmt));
    expires_at = TARNEX_TRY(stmt.int64(2));
  }
  if (use.token.revoked) return tarnex::Err(StoreError::domain("enrollment token is revoked"));
  if (tarnex_base::time::epoch_seconds(now) >= expires_at) {
    return tarnex::Err(StoreError::domain("enrollment token is expired"));
  }
  if (repeat != nullptr) {
    use.enrolled_agent_id = TARNEX_TRY(enrolled_agent_id(conn, *repeat));
    if (use.enrolled_agent_id) return use;
  }
  if (use.token.used_count >= use.token.max_uses) {
    return tarnex::Err(StoreError::domain("enrollment token max uses exceeded"));
  }
  auto update = TARNEX_TRY(prepare_bound(
      conn, "UPDATE enrollment_tokens SET used_count = used_count + 1 WHERE id = ?1",
      std::string_view(use.token.id)));
  TARNEX_TRY(update.execute());
  TARNEX_TRY(unit.commit());
  return use;
}

// A single statement that reports whether it changed at least one row.
StoreResult<bool> changed_any(Statement stmt) { return TARNEX_TRY(stmt.execute()) > 0; }

}  // namespace

// ---- agents ---------------------------------------------------------------------------------

StoreResult<void> SqliteStore::save_agent(agent::Agent agent) { return insert_agent(agent); }

StoreResult<void> SqliteStore::insert_agent(const agent::Agent& a) {
  const std::optional<std::int64_t> last_seen =
      a.last_seen_at ? std::optional<std::int64_t>(to_db_seconds(*a.last_seen_at)) : std::nullopt;
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO agents (id, name, public_key, fingerprint, labels, status, last_seen_at, "
      "pinned_controller) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      std::string_view(a.id.as_str()), std::string_view(a.name.as_str()),
      std::string_view(a.identity.public_key), std::string_view(a.identity.fingerprint),
      std::string_view(encode_labels(a.labels)), a.status.as_str(), last_seen,
      std::string_view(a.pinned_controller.value_or(""))));
  auto done = stmt.execute();
  if (!done) {
    // Every constraint failure here is a repeated agent, whatever the engine's message says.
    if (done.error().kind() == StoreError::Kind::ConstraintViolation ||
        (done.error().kind() == StoreError::Kind::Sqlite &&
         done.error().sqlite_failure().code == SQLITE_CONSTRAINT)) {
      return tarnex::Err(StoreError::duplicate_agent());
    }
    return tarnex::Err(std::move(done).error());
  }
  return {};
}

StoreResult<std::vector<agent::Agent>> SqliteStore::list_agents() {
  auto stmt = TARNEX_TRY(Statement::prepare(*conn_, std::string(kAgentColumns) + " ORDER BY name"));
  return collect_agents(stmt);
}

StoreResult<std::vector<agent::Agent>> SqliteStore::list_selector_candidates(const selector::Selector& chosen) {
  if (const auto* by_name = chosen.as_agent()) {
    auto stmt = TARNEX_TRY(prepare_bound(*conn_, std::string(kAgentColumns) + " WHERE name = ?1",
                                         std::string_view(by_name->name)));
    return collect_agents(stmt);
  }
  // An agent holds a label only when its stored text has the line "key=value", so the bytes
  // "key=value" occur in that text: the statement keeps a superset of the matching agents, and
  // only those rows are rebuilt. A few labels narrow it enough; the rest are left to the caller.
  const auto& wanted = chosen.as_labels()->labels;
  const std::size_t tested = std::min(wanted.size(), kCandidateLabelTerms);
  std::string sql = kAgentColumns;
  std::vector<std::string> needles;
  for (std::size_t i = 0; i < tested; ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += "instr(CAST(labels AS BLOB), CAST(?" + std::to_string(i + 1) + " AS BLOB)) > 0";
    needles.push_back(wanted[i].key + "=" + wanted[i].value);
  }
  sql += " ORDER BY name";
  auto stmt = TARNEX_TRY(Statement::prepare(*conn_, sql));
  for (std::size_t i = 0; i < tested; ++i) TARNEX_TRY(stmt.bind_text(static_cast<int>(i + 1), needles[i]));
  return collect_agents(stmt);
}

StoreResult<std::optional<agent::Agent>> SqliteStore::find_agent_by_id(std::string id) {
  auto agent_id = TARNEX_TRY_MAP(agent::AgentId::new_(std::move(id)), from_agent_error);
  return find_by_id(agent_id);
}

StoreResult<std::optional<agent::Agent>> SqliteStore::find_by_id(const agent::AgentId& id) {
  auto stmt = TARNEX_TRY(prepare_bound(*conn_, std::string(kAgentColumns) + " WHERE id = ?1",
                                       std::string_view(id.as_str())));
  if (!TARNEX_TRY(stmt.step())) return std::optional<agent::Agent>();
  return std::optional<agent::Agent>(TARNEX_TRY(row_to_agent(stmt)));
}

StoreResult<std::vector<AgentWithLatestFacts>> SqliteStore::list_agents_with_latest_facts() {
  auto stmt = TARNEX_TRY(
      Statement::prepare(*conn_, std::string(kAgentWithFactsColumns) + " ORDER BY a.name"));
  std::vector<AgentWithLatestFacts> agents;
  // Every agent row is read before any snapshot counts, as when the list came first and each
  // agent's facts after it: the first faulty agent decides the error, then the first faulty
  // snapshot.
  std::optional<StoreError> snapshot_error;
  while (TARNEX_TRY(stmt.step())) {
    AgentWithLatestFacts item{TARNEX_TRY(row_to_agent(stmt)), std::nullopt};
    if (!snapshot_error) {
      auto body = latest_facts_body(stmt);
      if (body) {
        item.latest_facts_body = std::move(*body);
      } else {
        snapshot_error = std::move(body).error();
      }
    }
    agents.push_back(std::move(item));
  }
  if (snapshot_error) return tarnex::Err(std::move(*snapshot_error));
  return agents;
}

StoreResult<std::optional<AgentWithLatestFacts>> SqliteStore::find_agent_with_latest_facts(
    const agent::AgentId& id) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_, std::string(kAgentWithFactsColumns) + " WHERE a.id = ?1", std::string_view(id.as_str())));
  if (!TARNEX_TRY(stmt.step())) return std::optional<AgentWithLatestFacts>();
  AgentWithLatestFacts item{TARNEX_TRY(row_to_agent(stmt)), std::nullopt};
  item.latest_facts_body = TARNEX_TRY(latest_facts_body(stmt));
  return std::optional<AgentWithLatestFacts>(std::move(item));
}

StoreResult<std::vector<agent::Agent>> SqliteStore::list() { return list_agents(); }

StoreResult<bool> SqliteStore::revoke_agent_key(const agent::AgentId& id) {
  return revoke_agent_key(std::string_view(id.as_str()));
}

StoreResult<bool> SqliteStore::update_agent_labels(const agent::AgentId& id,
                                                   const std::vector<agent::AgentLabel>& labels) {
  return update_agent_labels(std::string_view(id.as_str()), labels);
}

StoreResult<bool> SqliteStore::revoke_agent_key(std::string_view agent_id) {
  return changed_any(TARNEX_TRY(prepare_bound(
      *conn_, "UPDATE agents SET status = 'disabled', updated_at = unixepoch() WHERE id = ?1",
      agent_id)));
}

StoreResult<bool> SqliteStore::mark_agent_online(std::string_view agent_id, TimePoint seen) {
  return changed_any(TARNEX_TRY(prepare_bound(
      *conn_,
      "UPDATE agents SET status = 'online', last_seen_at = ?2, updated_at = unixepoch() "
      "WHERE id = ?1 AND status != 'disabled'",
      agent_id, to_db_seconds(seen))));
}

StoreResult<bool> SqliteStore::mark_agent_degraded(std::string_view agent_id, TimePoint seen) {
  return changed_any(TARNEX_TRY(prepare_bound(
      *conn_,
      "UPDATE agents SET status = 'degraded', last_seen_at = ?2, updated_at = unixepoch() "
      "WHERE id = ?1 AND status != 'disabled'",
      agent_id, to_db_seconds(seen))));
}

StoreResult<std::uint64_t> SqliteStore::mark_stale_agents_offline(TimePoint stale_before,
                                                                  TimePoint now) {
  auto stmt = TARNEX_TRY(prepare_bound(*conn_, detail::kMarkStaleAgentsOffline, to_db_seconds(stale_before),
                                       to_db_seconds(now)));
  return clamp_u64(TARNEX_TRY(stmt.execute()));
}

StoreResult<bool> SqliteStore::update_agent_labels(
    std::string_view agent_id, const std::vector<agent::AgentLabel>& labels) {
  return changed_any(TARNEX_TRY(prepare_bound(
      *conn_, "UPDATE agents SET labels = ?2, updated_at = unixepoch() WHERE id = ?1", agent_id,
      std::string_view(encode_labels(labels)))));
}

StoreResult<std::optional<agent::AgentIdentity>> SqliteStore::find_agent_identity(
    std::string_view agent_id) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_, "SELECT public_key, fingerprint FROM agents WHERE id = ?1 AND status != 'disabled'",
      agent_id));
  if (!TARNEX_TRY(stmt.step())) return std::optional<agent::AgentIdentity>();
  agent::AgentIdentity identity{TARNEX_TRY(stmt.text(0)), TARNEX_TRY(stmt.text(1))};
  return std::optional<agent::AgentIdentity>(std::move(identity));
}

StoreResult<std::vector<SqliteStore::AgentIdentityRow>> SqliteStore::list_agent_identities() {
  auto stmt = TARNEX_TRY(Statement::prepare(
      *conn_, "SELECT id, public_key, fingerprint, status = 'disabled' FROM agents ORDER BY id"));
  std::vector<AgentIdentityRow> rows;
  while (TARNEX_TRY(stmt.step())) {
    rows.push_back(AgentIdentityRow{TARNEX_TRY(stmt.text(0)), TARNEX_TRY(stmt.text(1)), TARNEX_TRY(stmt.text(2)),
                                    TARNEX_TRY(stmt.int64(3)) != 0});
  }
  return rows;
}

// ---- enrollment tokens ----------------------------------------------------------------------

StoreResult<void> SqliteStore::insert_enrollment_token_hash(std::string_view id,
                                                            std::string_view token_hash,
                                                            std::string_view default_labels,
                                                            TimePoint expires_at,
                                                            std::uint32_t max_uses) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO enrollment_tokens (id, token_hash, default_labels, expires_at, max_uses, "
      "used_count) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
      id, token_hash, default_labels, to_db_seconds(expires_at),
      static_cast<std::int64_t>(max_uses)));
  TARNEX_TRY(stmt.execute());
  return {};
}

StoreResult<std::vector<EnrollmentTokenRecord>> SqliteStore::list_enrollment_tokens() {
  // The row id breaks ties inside one second, so that the later token comes first.
  auto stmt = TARNEX_TRY(Statement::prepare(
      *conn_,
      "SELECT id, default_labels, expires_at, max_uses, used_count, revoked_at "
      "FROM enrollment_tokens ORDER BY created_at DESC, rowid DESC"));
  std::vector<EnrollmentTokenRecord> tokens;
  while (TARNEX_TRY(stmt.step())) tokens.push_back(TARNEX_TRY(row_to_token(stmt)));
  return tokens;
}

StoreResult<bool> SqliteStore::revoke_enrollment_token(std::string_view id) {
  return changed_any(TARNEX_TRY(prepare_bound(
      *conn_,
      "UPDATE enrollment_tokens SET revoked_at = unixepoch() WHERE id = ?1 AND revoked_at IS NULL",
      id)));
}

StoreResult<EnrollmentTokenRecord> SqliteStore::consume_enrollment_token_hash(
    std::string_view token_hash, TimePoint now) {
  return TARNEX_TRY(use_token(*conn_, token_hash, now, nullptr)).token;
}

StoreResult<EnrollmentTokenUse> SqliteStore::use_enrollment_token_hash(std::string_view token_hash,
                                                                       TimePoint now,
                                                                       const EnrollingAgent& agent) {
  return use_token(*conn_, token_hash, now, &agent);
}

// ---- admin token ----------------------------------------------------------------------------

StoreResult<bool> SqliteStore::admin_token_exists() {
  auto stmt = TARNEX_TRY(Statement::prepare(*conn_, "SELECT 1 FROM admin_tokens WHERE id = 1"));
  return TARNEX_TRY(stmt.step());
}

StoreResult<bool> SqliteStore::insert_admin_token_hash(std::string_view token_hash) {
  // The first hash stays; the caller learns whether it was this one, so that it never hands
  // out a token whose hash was not stored.
  return changed_any(TARNEX_TRY(prepare_bound(
      *conn_,
      "INSERT INTO admin_tokens (id, token_hash, created_at) VALUES (1, ?1, unixepoch()) "
      "ON CONFLICT(id) DO NOTHING",
      token_hash)));
}

StoreResult<bool> SqliteStore::verify_admin_token_hash(std::string_view token_hash) {
  auto stmt = TARNEX_TRY(prepare_bound(
      *conn_, "SELECT 1 FROM admin_tokens WHERE id = 1 AND token_hash = ?1", token_hash));
  return TARNEX_TRY(stmt.step());
}

StoreResult<std::optional<std::string>> SqliteStore::admin_token_hash() {
  auto stmt = TARNEX_TRY(Statement::prepare(*conn_, "SELECT token_hash FROM admin_tokens WHERE id = 1"));
  if (!TARNEX_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TARNEX_TRY(stmt.text(0)));
}

}  // namespace tarnex_store
