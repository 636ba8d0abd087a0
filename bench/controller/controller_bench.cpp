// The controller's API in process: each request takes the steps that the server takes for a
// request from the network (answer_on_this_thread), all of them on the bench's thread. The
// database lives in the scratch directory (CORVATH_BENCH_DIR chooses it).
//
//   BM_Healthz                 GET /healthz
//   BM_ListAgents/A/S          GET /api/agents with A agents that each have S facts snapshots
//   BM_Audit                   GET /api/audit (the newest 50 of 1,000 events)
//   BM_CreateCommandJob/N      POST /api/jobs/command by selector for N agents. The counter
//                              `ratio` divides its time by the time, measured in the same
//                              iterations, of N Ed25519 signatures plus one empty committed
//                              transaction: the work that creating a job cannot avoid.
//   BM_JobStoreHold/N          the same request taken part by part as a connection takes it:
//                              `store_ms` is the time its store parts hold the store's thread
//                              (goal: under 100 ms for 10,000 targets), `longest_store_part_ms`
//                              the longest of them, `connection_ms` the head's verdict, the
//                              signing and the writing done off the store's thread, and `store_share` the store's share of
//                              the whole request.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_records.h"
#include "bench_support.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_bridge.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/answer_on_this_thread.h"

namespace {

using corvath_bench::kFacts;
using corvath_bench::numbered_agent;
using tarnex_controller::ControllerAppState;
using tarnex_controller::HttpRequest;
using tarnex_controller::HttpResponse;
using tarnex_store::SqliteStore;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T, class E>
T must(tarnex::Result<T, E> result, const char* what) {
  if (!result) fail(what);
  return std::move(result).value();
}

template <class E>
void must(tarnex::Result<void, E> result, const char* what) {
  if (!result) fail(what);
}

tarnex_controller::ControllerIdentity bench_identity() {
  std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
  seed.fill(3);
  const auto pair = must(tarnex_core::identity::key_pair_from_seed(seed), "key pair");
  return {pair.public_key_hex, pair.fingerprint, pair.private_key_hex};
}

// One controller over its own database: `agents` agents with `snapshots` facts snapshots each
// and `events` audit events, written in one transaction.
struct Controller {
  Controller(const char* label, int agents, int snapshots, int events) : dir(label) {
    auto store = must(SqliteStore::open(dir.file("tarnex.db")), "open store");
    const auto token = must(tarnex_controller::create_admin_token(store), "admin token");
    if (!token) fail("admin token already stored");
    admin_token = *token;
    auto tx = must(store.begin_immediate(), "begin");
    const auto now = std::chrono::system_clock::now();
    for (int i = 1; i <= agents; ++i) {
      must(store.insert_agent(numbered_agent(i)), "insert agent");
      const std::string id = "agent-" + std::to_string(i);
      for (int s = 0; s < snapshots; ++s) {
        must(store.insert_facts_snapshot(id, kFacts, now - std::chrono::seconds(snapshots - s)), "insert facts");
      }
    }
    for (int i = 0; i < events; ++i) {
      must(store.write_audit_event(tarnex_domain::audit::AuditEvent::security("bench_event", "t")), "audit");
    }
    must(tx.commit(), "commit");
    state = tarnex_controller::make_app_state(std::move(store), bench_identity(), {});
  }

  HttpResponse send(std::string method, std::string target, std::string body = {}) {
    return tarnex_controller::testing::answer_on_this_thread(
        state, HttpRequest{std::move(method), std::move(target),
                           {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + admin_token}}, std::move(body)});
  }

  corvath_bench::ScratchDir dir;
  std::string admin_token;
  ControllerAppState state;
};

// Google Benchmark calls each function several times while it settles the iteration count; the
// database is built once per benchmark and kept for the whole run.
Controller& shared(const char* label, int agents, int snapshots, int events) {
  static std::map<std::string, std::unique_ptr<Controller>> built;
  auto& slot = built[label];
  if (!slot) slot = std::make_unique<Controller>(label, agents, snapshots, events);
  return *slot;
}

void expect(const HttpResponse& answer, std::uint16_t status, benchmark::State& bench) {
  if (answer.status != status) {
    bench.SkipWithError(("unexpected status " + std::to_string(answer.status) + ": " + answer.body).c_str());
  }
}

void BM_Healthz(benchmark::State& bench) {
  Controller& controller = shared("controller-bench-health", 0, 0, 0);
  for (auto _ : bench) expect(controller.send("GET", "/healthz"), 200, bench);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Healthz)->UseRealTime();

void BM_ListAgents(benchmark::State& bench) {
  const int agents = static_cast<int>(bench.range(0));
  const int snapshots = static_cast<int>(bench.range(1));
  const std::string label = "controller-bench-agents-" + std::to_string(agents) + "x" + std::to_string(snapshots);
  Controller& controller = shared(label.c_str(), agents, snapshots, 0);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    const HttpResponse answer = controller.send("GET", "/api/agents");
    expect(answer, 200, bench);
    bytes = answer.body.size();
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["body_bytes"] = static_cast<double>(bytes);
}
// The whole request runs under the store lock, so its time is the store thread's time.
BENCHMARK(BM_ListAgents)->Args({1000, 100})->Args({10000, 3})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Audit(benchmark::State& bench) {
  Controller& controller = shared("controller-bench-audit", 0, 0, 1000);
  for (auto _ : bench) expect(controller.send("GET", "/api/audit"), 200, bench);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Audit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor of creating a job for `targets` agents: one signature per target over a payload of
// the same shape, and one committed transaction with nothing in it.
void unavoidable_work(Controller& controller, int targets, const std::string& key) {
  for (int i = 0; i < targets; ++i) {
    const std::string payload = "command:" + std::to_string(i) + ":agent-" + std::to_string(i) + ":/usr/bin/true:";
    benchmark::DoNotOptimize(must(tarnex_core::identity::sign_challenge(key, payload), "sign"));
  }
  must(controller.state.store->with_locked([](SqliteStore& store) -> tarnex::Result<void, tarnex_store::StoreError> {
         auto tx = TARNEX_TRY(store.begin_immediate());
         return tx.commit();
       }).value(),
       "empty transaction");
}

void BM_CreateCommandJob(benchmark::State& bench) {
  const int targets = static_cast<int>(bench.range(0));
  Controller controller("controller-bench-jobs", targets, 0, 0);
  const std::string key = controller.state.identity->private_key;
  double job_seconds = 0;
  double floor_seconds = 0;
  int job = 0;
  auto next_body = [&job] {
    return R"({"job_id":"job-)" + std::to_string(job++) +
           R"(","target_agent_ids":[],"selector":"role=web","program":"/usr/bin/true",)"
           R"("timeout_seconds":30,"confirmed_high_risk":true})";
  };
  // One job first, unmeasured: the first write of a fresh file grows it and fills the caches.
  expect(controller.send("POST", "/api/jobs/command", next_body()), 201, bench);
  for (auto _ : bench) {
    const std::string body = next_body();
    const auto started = Clock::now();
    const HttpResponse answer = controller.send("POST", "/api/jobs/command", body);
    const auto created = Clock::now();
    unavoidable_work(controller, targets, key);
    const auto floor_done = Clock::now();
    expect(answer, 201, bench);
    const double job_time = std::chrono::duration<double>(created - started).count();
    job_seconds += job_time;
    floor_seconds += std::chrono::duration<double>(floor_done - created).count();
    bench.SetIterationTime(job_time);
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["floor_ms"] = floor_seconds * 1000.0 / static_cast<double>(bench.iterations());
  bench.counters["ratio"] = floor_seconds > 0 ? job_seconds / floor_seconds : 0;
}
void BM_JobStoreHold(benchmark::State& bench) {
  const int targets = static_cast<int>(bench.range(0));
  Controller controller("controller-bench-job-hold", targets, 0, 0);
  double store_seconds = 0;
  double longest_part = 0;
  double connection_seconds = 0;
  int job = 0;
  for (auto _ : bench) {
    const std::string body = R"({"job_id":"hold-)" + std::to_string(job++) +
                             R"(","target_agent_ids":[],"selector":"role=web","program":"/usr/bin/true",)"
                             R"("timeout_seconds":30,"confirmed_high_risk":true})";
    const HttpRequest request{
        "POST", "/api/jobs/command", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + controller.admin_token}}, body};
    auto on_connection = Clock::now();
    // The head is judged before the body is read; the token is known, so it lets the body in.
    const tarnex_controller::HeadVerdict verdict = tarnex_controller::http_judge_head(
        controller.state, HttpRequest{request.method, request.target, request.headers, {}});
    if (verdict.answer || verdict.token_lookup) bench.SkipWithError("the head did not let the body in");
    tarnex_controller::PreparedRequest prepared = tarnex_controller::http_prepare(controller.state, request);
    double total = 0;
    while (!prepared.answer) {
      const auto on_store = Clock::now();
      connection_seconds += std::chrono::duration<double>(on_store - on_connection).count();
      const tarnex_controller::AnswerRenderer render = prepared.store_work.run_on_store();
      on_connection = Clock::now();
      const double part = std::chrono::duration<double>(on_connection - on_store).count();
      store_seconds += part;
      total += part;
      longest_part = std::max(longest_part, part);
      prepared = render.step();
    }
    connection_seconds += std::chrono::duration<double>(Clock::now() - on_connection).count();
    expect(*prepared.answer, 201, bench);
    bench.SetIterationTime(total);
  }
  const auto iterations = static_cast<double>(bench.iterations());
  bench.counters["store_ms"] = store_seconds * 1000.0 / iterations;
  bench.counters["longest_store_part_ms"] = longest_part * 1000.0;
  bench.counters["connection_ms"] = connection_seconds * 1000.0 / iterations;
  bench.counters["store_share"] = store_seconds / (store_seconds + connection_seconds);
}
BENCHMARK(BM_JobStoreHold)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK(BM_CreateCommandJob)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CreateCommandJob)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
