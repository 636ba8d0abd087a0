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
#include <unordered_map>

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

// Prepared statements kept for reuse, keyed by their SQL text. A statement is taken out of the
// cache while a caller holds it, so that a caller asking for the same text meanwhile (a query
// run inside the loop of another) gets a fresh one; of two that come back, the second is
// finalized. Only statements that were reset and had their bindings cleared are put back.
class StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t last_used = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Map = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

 public:
  // A statement out of the cache, owned by its holder until it is given back.
  using Handle = Map::node_type;

  // Beyond this many kept statements the one used longest ago is finalized; statements built
  // from a variable text cannot crowd out the fixed ones for longer than one use.
  static constexpr std::size_t kCapacity = 64;

  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The idle statement kept for this text, or an empty handle.
  Handle take(std::string_view sql);
  // A handle for a statement just prepared from this text.
  Handle adopt(std::string_view sql, sqlite3_stmt* stmt);
  // Keeps the (reset) statement for the next caller, or finalizes it.
  void give_back(Handle handle) noexcept;
  // Finalizes every kept statement (before the connection closes).
  void clear() noexcept;

  std::size_t size() const { return kept_.size(); }

 private:
  Map kept_;
  Map staging_;  // only ever empty between calls: adopt() builds a node here
  std::uint64_t uses_ = 0;
};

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
  // The statements kept for reuse (the store's thread is the only user of a connection).
  StatementCache& statements() const { return statements_; }

 private:
  Connection(sqlite3* db, const SqliteStoreOptions& options);
  // The engine's busy handler: sleeps on the options' sleeper in growing steps until the busy
  // time-out is spent, as the engine's own time-out would.
  static int on_busy(void* self, int count);

  sqlite3* db_;
  std::chrono::milliseconds busy_timeout_;
  tarnex_sys::Sleeper& sleeper_;
  std::chrono::milliseconds busy_slept_{0};
  mutable StatementCache statements_;
};

// A prepared statement, reset and cleared on every path by the destructor so that no statement
// keeps a lock or a bound value beyond the call that ran it, and then given back to the
// connection's cache. Columns are read strictly: a NULL or a value of another type is an error,
// never a dereferenced null pointer or a silent conversion.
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
  Statement(const Connection* conn, StatementCache::Handle handle)
      : conn_(conn), stmt_(handle.mapped().stmt), handle_(std::move(handle)) {}
  StoreResult<void> check_bind(int rc) const;
  StoreResult<void> bind_one(int index, std::string_view text) { return bind_text(index, text); }
  StoreResult<void> bind_one(int index, std::int64_t value) { return bind_int64(index, value); }
  StoreResult<void> bind_one(int index, std::optional<std::int64_t> value) {
    return bind_optional_int64(index, value);
  }
  StoreError column_error(int col, const char* expected) const;

  const Connection* conn_;
  sqlite3_stmt* stmt_;
  StatementCache::Handle handle_;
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
