#pragma once

// A fresh database file in a temp directory per test, the store opened on it, and a raw second
// connection (foreign keys on) for planting rows that the store itself would never write.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnex/domain/agent.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/testing/files.h"

namespace tarnex_store::testing {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using tarnex_testing::TempDir;

inline TimePoint at(std::int64_t epoch_seconds) { return TimePoint(seconds(epoch_seconds)); }

// A plain connection beside the store's.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA foreign_keys = ON");
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* raw() const { return db_; }

  // Runs SQL that must succeed.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "");
    }
    sqlite3_free(message);
  }

  // Every row of a query, each column as text ("NULL" for NULL), joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i != 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

template <class T>
T must(tarnex::Result<T, StoreError> result) {
  if (!result) {
    ADD_FAILURE() << "store error: " << result.error().debug();
    std::abort();
  }
  return std::move(result).value();
}

inline void must(tarnex::Result<void, StoreError> result) {
  if (!result) ADD_FAILURE() << "store error: " << result.error().debug();
}

template <class T>
std::string debug_of(const tarnex::Result<T, StoreError>& result) {
  return result ? std::string("<ok>") : result.error().debug();
}

inline tarnex_domain::agent::Agent make_agent(const std::string& id, const std::string& name,
                                              const std::string& fingerprint) {
  namespace a = tarnex_domain::agent;
  return a::Agent{
      .id = a::AgentId::new_(id).value(),
      .name = a::AgentName::new_(name).value(),
      .identity = a::AgentIdentity{"pk-" + id, fingerprint},
      .labels = {},
      .pinned_controller = std::nullopt,
      .last_seen_at = std::nullopt,
      .status = a::AgentStatus::Pending,
  };
}

// A valid agent whose fingerprint is derived from its number.
inline tarnex_domain::agent::Agent numbered_agent(int n) {
  const std::string digits = std::to_string(n);
  return make_agent("agent-" + digits, "host-" + digits,
                    std::string(16 - digits.size(), 'a') + digits);
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : file_(dir_.path() / "tarnex.db"), store_(must(SqliteStore::open(file_.string()))) {}

  RawDb raw() const { return RawDb(file_); }
  // One transaction: each commit costs several syncs, and setup is not what a test checks.
  void add_agents(int count) {
    auto tx = must(store_.begin_immediate());
    for (int i = 1; i <= count; ++i) must(store_.insert_agent(numbered_agent(i)));
    must(tx.commit());
  }

  TempDir dir_;
  std::filesystem::path file_;
  SqliteStore store_;
};

}  // namespace tarnex_store::testing
