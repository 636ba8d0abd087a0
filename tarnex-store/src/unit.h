#pragma once

#include <optional>

#include "sqlite_handle.h"

namespace tarnex_store::detail {

// The statements of one store operation that must not be split (a read and the write that
// depends on it). Inside a caller's transaction they simply join it; otherwise they get an
// immediate transaction of their own.
class WriteUnit {
 public:
  static StoreResult<WriteUnit> begin(const Connection& conn) {
    if (conn.in_transaction()) return WriteUnit(std::nullopt);
    return WriteUnit(TARNEX_TRY(TransactionGuard::begin(conn, BeginMode::Immediate)));
  }

  StoreResult<void> commit() {
    if (!guard_) return {};
    return guard_->commit();
  }

 private:
  explicit WriteUnit(std::optional<TransactionGuard> guard) : guard_(std::move(guard)) {}
  std::optional<TransactionGuard> guard_;
};

}  // namespace tarnex_store::detail
