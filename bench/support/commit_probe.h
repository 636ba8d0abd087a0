#pragma once

// What one commit costs on the disk under a benchmark's files, measured through the store itself
// on a database of its own, so that load figures can be read against the disk they ran on.

#include <algorithm>
#include <chrono>
#include <string>
#include <filesystem>
#include <vector>

#include "bench_records.h"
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

// A database of its own for the probes below, filled like a fleet's: `agents` agents with
// `snapshots` facts snapshots each, written in one transaction, so that a probe's commit lands in
// tables and indexes of the size the controller's have rather than in an empty file. False when
// a write fails.
inline bool fill_fleet_sized_store(const std::filesystem::path& db, int agents, int snapshots) {
  auto store = tarnex_store::SqliteStore::open(db.string());
  if (!store) return false;
  auto tx = store->begin_immediate();
  if (!tx) return false;
  const auto now = std::chrono::system_clock::now();
  for (int a = 1; a <= agents; ++a) {
    if (!store->insert_agent(numbered_agent(a))) return false;
    for (int s = 0; s < snapshots; ++s) {
      if (!store->insert_facts_snapshot("agent-" + std::to_string(a), kFacts, now - std::chrono::seconds(30 * s))) {
        return false;
      }
    }
  }
  return static_cast<bool>(tx->commit());
}

// Milliseconds of one autocommit facts snapshot, the write that a session commits most, the
// median of `n` on a store that fill_fleet_sized_store made for `agents` agents.
inline double median_snapshot_commit_ms(const std::filesystem::path& db, int agents, int n) {
  using Clock = std::chrono::steady_clock;
  auto store = tarnex_store::SqliteStore::open(db.string()).value();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const std::string id = "agent-" + std::to_string(1 + i % std::max(agents, 1));
    const auto start = Clock::now();
    (void)store.insert_facts_snapshot(id, kFacts, std::chrono::system_clock::now());
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

}  // namespace corvath_bench
