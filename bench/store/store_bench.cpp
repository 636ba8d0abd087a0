// Store write and read costs on the disk of the scratch directory ($CORVATH_BENCH_DIR, default the
// system temp directory; its filesystem type is printed).
//
//   BM_RawAutocommitInsert   the commit-bound limit: one-row autocommit inserts, synchronous
//                            FULL, rollback journal (the engine defaults), straight on the engine
//   BM_StoreAutocommitInsert the same through the store (one audit event per commit)
//   BM_IdleSession           the store writes of one idle agent session: mark online, facts and
//                            metrics snapshots
//   BM_CommandSession        one command task's writes: delivery and its audit event, three
//                            output chunks, the result and its audit event
//   BM_LatestFacts/index:1   latest facts snapshot of each of 1,000 agents with 100 snapshots
//                            each; index:0 is the same file with the snapshot index dropped
//   BM_InventoryRead         the inventory's store work at 10,000 agents with facts
//   BM_StaleAgentsUpdate     the stale-agents update that runs before every agent read, over
//                            10,000 agents all seen just now (it changes nothing)
//   BM_JobList/big:0         the job list (the newest 50) over ten jobs of 10 targets each; big:1
//                            the same with one of them holding 10,000 targets
//   BM_SelectorTargets/candidates:0  a selector's targets out of the whole fleet of 10,000 agents
//                            (10 match); candidates:1 out of the selector's candidates only

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_records.h"
#include "bench_support.h"
#include "tarnex/application/dispatch.h"
#include "tarnex/store/sqlite_store.h"

namespace {

namespace agent = tarnex_domain::agent;
namespace audit = tarnex_domain::audit;
namespace job = tarnex_domain::job;
namespace app = tarnex_application;
using corvath_bench::kFacts;
using corvath_bench::numbered_agent;
using tarnex_store::SqliteStore;
using TimePoint = std::chrono::system_clock::time_point;

template <class T>
T must(tarnex::Result<T, tarnex_store::StoreError> r, benchmark::State& state) {
  if (!r) {
    state.SkipWithError(("store error: " + r.error().debug()).c_str());
    std::fprintf(stderr, "store error: %s\n", r.error().debug().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must(tarnex::Result<void, tarnex_store::StoreError> r, benchmark::State& state) {
  if (!r) {
    std::fprintf(stderr, "store error: %s\n", r.error().debug().c_str());
    state.SkipWithError("store error");
    std::exit(1);
  }
}

const std::string kMetrics =
    R"({"cpu_percent":3.5,"load_1":0.12,"memory_used_bytes":4294967296,"disk_used_percent":6.4})";

void BM_RawAutocommitInsert(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("raw.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)", nullptr, nullptr,
               nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES ('row')", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAutocommitInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreAutocommitInsert(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  auto store = must(SqliteStore::open(dir.file("tarnex.db")), state);
  const auto event = audit::AuditEvent::security("bench", "target", TimePoint());
  for (auto _ : state) must(store.write_audit_event(event), state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAutocommitInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleSession(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  auto store = must(SqliteStore::open(dir.file("tarnex.db")), state);
  must(store.insert_agent(numbered_agent(1)), state);
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    must(store.mark_agent_online("agent-1", now), state);
    must(store.insert_facts_snapshot("agent-1", kFacts, now), state);
    must(store.insert_metrics_snapshot("agent-1", kMetrics, now), state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandSession(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  auto store = must(SqliteStore::open(dir.file("tarnex.db")), state);
  must(store.insert_agent(numbered_agent(1)), state);
  const auto task = job::CommandTask::new_("printf", {"demo-ok"}, std::chrono::seconds(30)).value();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "job-" + std::to_string(++n);
    const auto now = std::chrono::system_clock::now();
    {
      // The job as the controller stores it: one transaction, outside the measured session.
      auto tx = must(store.begin_immediate(), state);
      must(store.save_command_job_record(
               job::JobRecord{id, std::chrono::seconds(30), job::RiskLevel::High,
                              job::ApprovalRequirement::AdminConfirmation, job::JobStatus::Queued},
               task),
           state);
      must(store.save_task_assignment_record(job::TaskEnvelope{
               id, id + "-task-0", agent::AgentId::new_("agent-1").value(), id + "-0",
               "command:0:agent-1:printf:demo-ok", std::string(128, 'f'), now,
               now + std::chrono::seconds(60)}),
           state);
      must(tx.commit(), state);
    }
    state.ResumeTiming();

    must(store.mark_target_delivered(id, "agent-1"), state);
    must(store.write_audit_event(audit::AuditEvent{audit::AuditCategory::Job, "job_started",
                                                   "controller", id,
                                                   audit::AuditValue::plain("agent_id=agent-1"), now}),
         state);
    for (std::uint64_t i = 0; i < 3; ++i) {
      must(store.append_job_output_chunk_record(
               app::JobOutputChunk{id, "agent-1", "demo-ok\n", i, app::JobOutputStream::Stdout}),
           state);
    }
    must(store.record_target_result(id, "agent-1", job::JobStatus::Success), state);
    must(store.write_audit_event(audit::AuditEvent{
             audit::AuditCategory::Job, "job_completed", "controller", id,
             audit::AuditValue::plain("agent_id=agent-1,exit_code=0"), now}),
         state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 agents, 100 facts snapshots each, written in one transaction.
void BM_LatestFacts(benchmark::State& state) {
  constexpr int kAgents = 1000;
  constexpr int kSnapshots = 100;
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  const std::string file = dir.file("tarnex.db");
  auto store = must(SqliteStore::open(file), state);
  {
    auto tx = must(store.begin_immediate(), state);
    for (int a = 1; a <= kAgents; ++a) must(store.insert_agent(numbered_agent(a)), state);
    const TimePoint base = std::chrono::system_clock::now() - std::chrono::hours(24);
    for (int s = 0; s < kSnapshots; ++s) {
      for (int a = 1; a <= kAgents; ++a) {
        must(store.insert_facts_snapshot("agent-" + std::to_string(a), kFacts,
                                         base + std::chrono::seconds(30 * s)),
             state);
      }
    }
    must(tx.commit(), state);
  }
  if (state.range(0) == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "DROP INDEX idx_facts_snapshots_agent_time", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    for (int a = 1; a <= kAgents; ++a) {
      auto latest = must(store.latest_facts_snapshot("agent-" + std::to_string(a)), state);
      benchmark::DoNotOptimize(latest);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_LatestFacts)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The inventory's store work: the stale-agents update, then every agent with its newest facts
// body in one statement, over 10,000 agents with 3 facts snapshots each.
void BM_InventoryRead(benchmark::State& state) {
  constexpr int kAgents = 10000;
  constexpr int kSnapshots = 3;
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  auto store = must(SqliteStore::open(dir.file("tarnex.db")), state);
  {
    auto tx = must(store.begin_immediate(), state);
    const TimePoint base = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (int a = 1; a <= kAgents; ++a) {
      must(store.insert_agent(numbered_agent(a)), state);
      for (int s = 0; s < kSnapshots; ++s) {
        must(store.insert_facts_snapshot("agent-" + std::to_string(a), kFacts, base + std::chrono::seconds(30 * s)),
             state);
      }
    }
    must(tx.commit(), state);
  }
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    must(store.mark_stale_agents_offline(now - std::chrono::seconds(90), now), state);
    auto agents = must(store.list_agents_with_latest_facts(), state);
    benchmark::DoNotOptimize(agents);
  }
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_InventoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs SQL that fills a bench's file beside the store's own connection.
void fill(const std::string& file, const std::string& sql, benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "fill: %s\n", message != nullptr ? message : "");
    state.SkipWithError("fill failed");
    std::exit(1);
  }
  sqlite3_close(db);
}

// 10,000 agents, all online and seen at the time of the fill; the first ten also carry team=ten.
constexpr int kFleet = 10000;
void fill_fleet(SqliteStore& store, const std::string& file, benchmark::State& state) {
  auto tx = must(store.begin_immediate(), state);
  for (int a = 1; a <= kFleet; ++a) must(store.insert_agent(numbered_agent(a)), state);
  must(tx.commit(), state);
  fill(file,
       "UPDATE agents SET status = 'online', last_seen_at = unixepoch();"
       "UPDATE agents SET labels = 'role=web' || char(10) || 'team=ten' WHERE rowid <= 10",
       state);
}

void BM_StaleAgentsUpdate(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  const std::string file = dir.file("tarnex.db");
  auto store = must(SqliteStore::open(file), state);
  fill_fleet(store, file, state);
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    benchmark::DoNotOptimize(must(store.mark_stale_agents_offline(now - std::chrono::seconds(90), now), state));
  }
}
BENCHMARK(BM_StaleAgentsUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobList(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  const std::string file = dir.file("tarnex.db");
  auto store = must(SqliteStore::open(file), state);
  fill_fleet(store, file, state);
  const std::string big_targets = state.range(0) == 1 ? std::to_string(kFleet) : "10";
  fill(file,
       "BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
       "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, command_program, created_at) "
       "SELECT 'job-' || i, 'queued', 'high', 'admin_confirmation', 30000, 'uptime', 1000 + i FROM n;"
       "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, expires_at) "
       "SELECT j.id || '-' || a.id, j.id, a.id, 'n-' || j.id || '-' || a.id, 'p', 's', 1 "
       "FROM jobs j JOIN agents a ON a.rowid <= CASE j.id WHEN 'job-1' THEN " + big_targets + " ELSE 10 END;"
       "COMMIT",
       state);
  for (auto _ : state) benchmark::DoNotOptimize(must(store.list_job_summaries(50), state));
}
BENCHMARK(BM_JobList)->ArgName("big")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectorTargets(benchmark::State& state) {
  corvath_bench::ScratchDir dir("tarnex-store-bench");
  const std::string file = dir.file("tarnex.db");
  auto store = must(SqliteStore::open(file), state);
  fill_fleet(store, file, state);
  const auto selector = tarnex_domain::selector::Selector::parse("team=ten").value();
  for (auto _ : state) {
    const auto agents =
        state.range(0) == 1 ? must(store.list_selector_candidates(selector), state) : must(store.list_agents(), state);
    const auto picked = app::select_dispatch_targets(agents, selector);
    if (picked.targets.size() != 10) state.SkipWithError("the selector did not pick the ten agents");
    benchmark::DoNotOptimize(picked);
  }
}
BENCHMARK(BM_SelectorTargets)->ArgName("candidates")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
