#include "sqlite_handle.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "tarnex/base/text.h"

namespace tarnex_store::detail {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "unknown";
  }
}

}  // namespace

StoreError driver_error(int code, std::string message) {
  return StoreError::sqlite(SqliteFailure{code, code, std::move(message)});
}

// ---- StatementCache -------------------------------------------------------------------------

StatementCache::~StatementCache() { clear(); }

void StatementCache::clear() noexcept {
  for (auto& [sql, entry] : kept_) sqlite3_finalize(entry.stmt);
  kept_.clear();
}

StatementCache::Handle StatementCache::take(std::string_view sql) {
  const auto found = kept_.find(sql);
  if (found == kept_.end()) return {};
  return kept_.extract(found);
}

StatementCache::Handle StatementCache::adopt(std::string_view sql, sqlite3_stmt* stmt) {
  staging_.clear();
  return staging_.extract(staging_.emplace(std::string(sql), Entry{stmt, 0}).first);
}

void StatementCache::give_back(Handle handle) noexcept {
  if (handle.empty()) return;
  handle.mapped().last_used = ++uses_;
  if (kept_.contains(handle.key())) {
    // Another statement of the same text came back first (this one was handed out while that
    // one was busy): one kept is enough.
    sqlite3_finalize(handle.mapped().stmt);
    return;
  }
  if (kept_.size() >= kCapacity) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sqlite3_finalize(oldest->second.stmt);
    kept_.erase(oldest);
  }
  kept_.insert(std::move(handle));
}

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection(sqlite3* db, const SqliteStoreOptions& options)
    : db_(db),
      busy_timeout_(options.busy_timeout),
      sleeper_(options.sleeper != nullptr ? *options.sleeper : tarnex_sys::real_sleeper()) {}

int Connection::on_busy(void* self, int count) {
  static constexpr std::int64_t kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr std::int64_t kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr std::int64_t kSteps = sizeof kDelays / sizeof kDelays[0];
  static_assert(kDelays[kSteps - 1] == kLongestBusySleep.count());
  auto& conn = *static_cast<Connection*>(self);
  const std::int64_t step = count < 0 ? 0 : count;
  std::int64_t delay = kDelays[std::min(step, kSteps - 1)];
  const std::int64_t prior =
      step < kSteps ? kTotals[step] : kTotals[kSteps - 1] + kDelays[kSteps - 1] * (step - (kSteps - 1));
  const std::int64_t timeout = conn.busy_timeout_.count();
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  conn.sleeper_.sleep_for(std::chrono::milliseconds(delay));
  conn.busy_slept_ += std::chrono::milliseconds(delay);
  return 1;
}

StoreResult<std::unique_ptr<Connection>> Connection::open(std::string_view path, const SqliteStoreOptions& options) {
  // The engine takes a C string: a NUL inside the path would silently open a shorter name.
  if (tarnex_base::text::contains_nul(path)) {
    return tarnex::Err(driver_error(kCodeCantOpen, "database path contains a NUL byte"));
  }
  const std::string c_path(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(c_path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = db != nullptr
                           ? StoreError::sqlite(SqliteFailure{rc & 0xff, sqlite3_extended_errcode(db),
                                                              sqlite3_errmsg(db)})
                           : driver_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return tarnex::Err(std::move(error));
  }
  std::unique_ptr<Connection> conn(new Connection(db, options));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Connection::on_busy, conn.get());
  // The engine falls back to read-only when the file cannot be written, and an existing schema
  // would then open without complaint; the store must be able to write, so refuse it here.
  if (sqlite3_db_readonly(db, "main") == 1) {
    return tarnex::Err(driver_error(kCodeReadOnly, "attempt to write a readonly database"));
  }
  return conn;
}

Connection::~Connection() {
  statements_.clear();
  sqlite3_close_v2(db_);
}

StoreResult<void> Connection::exec(const char* sql) const {
  char* raw_message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &raw_message);
  sqlite3_free(raw_message);
  if (rc != SQLITE_OK) return tarnex::Err(capture_error(rc));
  return {};
}

StoreError Connection::capture_error(int rc) const {
  const int extended = sqlite3_extended_errcode(db_);
  const int ext = extended != SQLITE_OK ? extended : rc;
  const char* message = sqlite3_errmsg(db_);
  if ((ext & 0xff) == SQLITE_CONSTRAINT && message != nullptr) {
    return StoreError::constraint_violation(message);
  }
  return StoreError::sqlite(
      SqliteFailure{ext & 0xff, ext, message != nullptr ? message : sqlite3_errstr(ext)});
}

// ---- Statement ------------------------------------------------------------------------------

StoreResult<Statement> Statement::prepare(const Connection& conn, std::string_view sql) {
  StatementCache& cache = conn.statements();
  if (auto kept = cache.take(sql); !kept.empty()) return Statement(&conn, std::move(kept));
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tarnex::Err(driver_error(SQLITE_TOOBIG, "statement text too long"));
  }
  // Persistent: the statement is meant to be reused, so the engine takes its memory from the
  // general heap instead of the small lookaside slots that short-lived statements share.
  const int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = conn.capture_error(rc);
    sqlite3_finalize(stmt);
    return tarnex::Err(std::move(error));
  }
  return Statement(&conn, cache.adopt(sql, stmt));
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // A reset statement holds no lock and a cleared one no copy of the caller's values; the
  // result of the last step was reported already, so the code that reset repeats is dropped.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->statements().give_back(std::move(handle_));
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      handle_(std::move(other.handle_)) {}

StoreResult<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return tarnex::Err(conn_->capture_error(rc));
  return {};
}

StoreResult<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tarnex::Err(driver_error(SQLITE_TOOBIG, "text parameter too long"));
  }
  return check_bind(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT));
}

StoreResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

StoreResult<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Capture first: the reset below would overwrite the connection's error.
  StoreError error = conn_->capture_error(rc);
  sqlite3_reset(stmt_);
  return tarnex::Err(std::move(error));
}

StoreResult<std::int64_t> Statement::execute() {
  while (TARNEX_TRY(step())) {
  }
  return conn_->changes();
}

StoreError Statement::column_error(int col, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string message = "column ";
  message += name != nullptr ? name : std::to_string(col);
  message += " holds ";
  message += type_name(sqlite3_column_type(stmt_, col));
  message += ", expected ";
  message += expected;
  return driver_error(kCodeMismatch, std::move(message));
}

StoreResult<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return tarnex::Err(column_error(col, "TEXT"));
  const unsigned char* data = sqlite3_column_text(stmt_, col);
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) {
    // Only an out-of-memory condition gets here for a TEXT value.
    return tarnex::Err(conn_->capture_error(SQLITE_NOMEM));
  }
  std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  // Only a hand edit can store malformed UTF-8; refuse it here instead of handing it on to
  // writers that require valid text.
  if (!tarnex_base::text::is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return tarnex::Err(driver_error(
        kCodeMismatch, std::string("invalid UTF-8 in column ") + (name != nullptr ? name : "?")));
  }
  return value;
}

StoreResult<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(TARNEX_TRY(text(col)));
}

StoreResult<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return tarnex::Err(column_error(col, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

StoreResult<std::optional<std::int64_t>> Statement::optional_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TARNEX_TRY(int64(col)));
}

// ---- TransactionGuard -----------------------------------------------------------------------

StoreResult<TransactionGuard> TransactionGuard::begin(const Connection& conn, BeginMode mode) {
  TARNEX_TRY(conn.exec(mode == BeginMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return TransactionGuard(&conn);
}

TransactionGuard::~TransactionGuard() { rollback_if_open(); }

TransactionGuard::TransactionGuard(TransactionGuard&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

StoreResult<void> TransactionGuard::commit() {
  if (conn_ == nullptr) {
    return tarnex::Err(driver_error(SQLITE_MISUSE, "transaction already finished"));
  }
  auto committed = conn_->exec("COMMIT");
  if (!committed) {
    rollback_if_open();
    return committed;
  }
  conn_ = nullptr;
  return {};
}

void TransactionGuard::rollback_if_open() noexcept {
  if (conn_ == nullptr) return;
  // The engine may already have rolled back by itself (some I/O and full-disk errors); a
  // ROLLBACK without a transaction would only produce a new error.
  if (conn_->in_transaction()) {
    sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  conn_ = nullptr;
}

}  // namespace tarnex_store::detail
