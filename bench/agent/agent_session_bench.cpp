// The agent as operators run it: the real corvath binary enrolled with a local controller on
// 127.0.0.1, timed for one `agent start --once` session with nothing to do and one that runs a
// command job, with the agent process's peak resident set next to the 8 MiB it should stay under.
#include <unistd.h>

#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "local_fleet.h"

namespace {

constexpr double kGoalPeakRssMiB = 8.0;

// A controller process with one enrolled agent, both in a scratch directory, stopped on exit.
class BenchFleet {
 public:
  BenchFleet()
      : scratch_("agent-session-bench"),
        fleet_(CORVATH_PATH, scratch_.path(), {.name = "bench-agent", .labels = "role=bench"}) {}

  corvath_bench::LocalFleet& operator*() { return fleet_; }

 private:
  corvath_bench::ScratchDir scratch_;
  corvath_bench::LocalFleet fleet_;
};

corvath_bench::LocalFleet& fleet() {
  static BenchFleet instance;
  return *instance;
}

// One `agent start --once` per iteration; with a command job, a fresh `printf ok` job is created
// for the agent through the controller's API (admin token) before each session, outside the
// timed part.
void BM_AgentSessionOnce(benchmark::State& state, bool with_command) {
  corvath_bench::LocalFleet& local = fleet();
  if (!local.ready()) {
    state.SkipWithError("local controller and enrolled agent could not be set up");
    return;
  }
  long peak_rss_kb = 0;
  double seconds = 0;
  int job = 0;
  for (auto _ : state) {
    if (with_command) {
      const std::string job_id = "job-bench-" + std::to_string(job++) + "-" + std::to_string(::getpid());
      if (!corvath_bench::run_corvath(CORVATH_PATH,
                                      {"run", "--selector", "role=bench", "--confirm-risk", "--controller-url",
                                       local.url(), "--admin-token", local.admin_token(), "--job-id", job_id, "--",
                                       "printf", "ok"},
                                      local.dir())
               .first) {
        state.SkipWithError("creating the command job failed");
        break;
      }
    }
    const auto run = corvath_bench::run_measured({CORVATH_PATH, "agent", "start", "--once", "--data-dir", local.agent_dir().string()});
    if (!run) {
      state.SkipWithError("corvath agent start --once failed");
      break;
    }
    seconds += run->seconds;
    peak_rss_kb = std::max(peak_rss_kb, run->peak_rss_kb);
    state.SetIterationTime(run->seconds);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["wall_ms"] = seconds * 1000.0 / iterations;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kb) / 1024.0;
  state.counters["goal_peak_rss_MiB"] = kGoalPeakRssMiB;
  state.counters["peak_rss_to_goal_ratio"] = static_cast<double>(peak_rss_kb) / 1024.0 / kGoalPeakRssMiB;
}
BENCHMARK_CAPTURE(BM_AgentSessionOnce, idle, false)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_AgentSessionOnce, command, true)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
