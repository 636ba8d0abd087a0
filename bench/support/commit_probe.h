#pragma once

// What one commit costs on the disk under a benchmark's files, measured through the store itself
// on a database of its own, so that load figures can be read against the disk they ran on.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"

namespace corvath_bench {

// Milliseconds of one autocommit write, the median of `n`.
inline double median_commit_ms(const std::filesystem::path& db, int n) {
  using Clock = std::chrono::steady_clock;
  auto store = tarnex_store::SqliteStore::open(db.string()).value();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    (void)store.write_audit_event(tarnex_domain::audit::AuditEvent::security("bench_commit", "probe"));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

// Milliseconds per write when `n` writes share one transaction: what a writer that committed
// its queued writes together would pay.
inline double batched_commit_ms(const std::filesystem::path& db, int n) {
  using Clock = std::chrono::steady_clock;
  auto store = tarnex_store::SqliteStore::open(db.string()).value();
  const auto start = Clock::now();
  auto tx = store.begin_immediate().value();
  for (int i = 0; i < n; ++i) {
    (void)store.write_audit_event(tarnex_domain::audit::AuditEvent::security("bench_commit", "probe"));
  }
  (void)tx.commit();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / std::max(n, 1);
}

}  // namespace corvath_bench
