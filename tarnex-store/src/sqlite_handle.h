#pragma once

// The thin RAII layer over the engine's C interface. Only the store's sources include this
// header; sqlite3.h stays out of every public header.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/store/store_error.h"
#include "tarnex/sys/clock.h"

namespace tarnex_store::detail {

template <class T>
using StoreResult = tarnex::Result<T, StoreError>;

// Engine codes that our driver layer reports for its own findings.
inline constexpr int kCodeCantOpen = SQLITE_CANTOPEN;
inline constexpr int kCodeMismatch = SQLITE_MISMATCH;
inline constexpr int kCodeRange = SQLITE_RANGE;
inline constexpr int kCodeReadOnly = SQLITE_READONLY;

StoreError driver_error(int code, std::string message);

// The file stayed locked by another connection for the whole busy time-out.
inline bool is_busy(const StoreError& error) {
  return error.kind() == StoreError::Kind::Sqlite && error.sqlite_failure().code == SQLITE_BUSY;
}

// The longest single sleep of the busy handler: a connection waiting for a lock tries again at
// least this often, so a gap in the lock at least this long lets every waiting one in.
inline constexpr std::chrono::milliseconds kLongestBusySleep{100};

// Owns one sqlite3 connection; closing it is the only thing the destructor does.
class Connection {
 public:
  static StoreResult<std::unique_ptr<Connection>> open(std::string_view path, const SqliteStoreOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }

  // Runs statements without parameters (sqlite3_exec); the error is captured at once.
  StoreResult<void> exec(const char* sql) const;

  // Reads the extended code and message of the failure that just happened. Must be called
  // before anything else touches the connection (reset, finalize and ROLLBACK overwrite them).
  // A constraint failure that carries a message becomes ConstraintViolation, anything else
  // Sqlite.
  StoreError capture_error(int rc) const;

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  // What the busy handler sleeps on, for operations that must leave other connections a gap.
  tarnex_sys::Sleeper& sleeper() const { return sleeper_; }
  // The time the busy handler has slept so far, waiting for other connections' locks.
  std::chrono::milliseconds busy_slept() const { return busy_slept_; }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  Connection(sqlite3* db, const SqliteStoreOptions& options);
  // The engine's busy handler: sleeps on the options' sleeper in growing steps until the busy
  // time-out is spent, as the engine's own time-out would.
  static int on_busy(void* self, int count);

  sqlite3* db_;
  std::chrono::milliseconds busy_timeout_;
  tarnex_sys::Sleeper& sleeper_;
  std::chrono::milliseconds busy_slept_{0};
};

// A prepared statement, finalized on every path by the destructor so that no statement keeps
// a lock beyond the call that ran it. Columns are read strictly: a NULL or a value of another
// type is an error, never a dereferenced null pointer or a silent conversion.
class Statement {
 public:
  static StoreResult<Statement> prepare(const Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  StoreResult<void> bind_text(int index, std::string_view text);
  StoreResult<void> bind_int64(int index, std::int64_t value);
  StoreResult<void> bind_null(int index);
  StoreResult<void> bind_optional_int64(int index, std::optional<std::int64_t> value);

  // Binds ?1, ?2, ... in order: texts as text, integers as int64, an absent value as NULL.
  template <class... Args>
  StoreResult<void> bind_all(const Args&... args) {
    StoreResult<void> result;
    int index = 0;
    ((result = result ? bind_one(++index, args) : result), ...);
    return result;
  }

  // true when a row is ready, false when the statement has finished.
  StoreResult<bool> step();
  // Steps to the end and returns the number of rows changed.
  StoreResult<std::int64_t> execute();

  StoreResult<std::string> text(int col) const;
  StoreResult<std::optional<std::string>> optional_text(int col) const;
  StoreResult<std::int64_t> int64(int col) const;
  StoreResult<std::optional<std::int64_t>> optional_int64(int col) const;

 private:
  Statement(const Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  StoreResult<void> check_bind(int rc) const;
  StoreResult<void> bind_one(int index, std::string_view text) { return bind_text(index, text); }
  StoreResult<void> bind_one(int index, std::int64_t value) { return bind_int64(index, value); }
  StoreResult<void> bind_one(int index, std::optional<std::int64_t> value) {
    return bind_optional_int64(index, value);
  }
  StoreError column_error(int col, const char* expected) const;

  const Connection* conn_;
  sqlite3_stmt* stmt_;
};

// Prepares the statement and binds the arguments as ?1, ?2, ...
template <class... Args>
StoreResult<Statement> prepare_bound(const Connection& conn, std::string_view sql,
                                     const Args&... args) {
  auto stmt = TARNEX_TRY(Statement::prepare(conn, sql));
  TARNEX_TRY(stmt.bind_all(args...));
  return stmt;
}

enum class BeginMode { Deferred, Immediate };

// An explicit transaction. Unless commit() succeeded, the destructor rolls back whatever is
// still open; a COMMIT that fails (busy, full disk) rolls back at once, because the engine
// leaves the transaction open after such a failure and every later statement of this
// connection would silently join it.
class TransactionGuard {
 public:
  static StoreResult<TransactionGuard> begin(const Connection& conn, BeginMode mode);
  ~TransactionGuard();
  TransactionGuard(TransactionGuard&& other) noexcept;
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  TransactionGuard(const TransactionGuard&) = delete;

  StoreResult<void> commit();

 private:
  explicit TransactionGuard(const Connection* conn) : conn_(conn) {}
  void rollback_if_open() noexcept;

  const Connection* conn_;
};

}  // namespace tarnex_store::detail
