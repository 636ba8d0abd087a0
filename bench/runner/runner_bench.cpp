// The cost the runner adds to starting a program, how fast it moves output, and what the
// facts and metrics commands cost as whole processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "tarnex/runner/command.h"

extern char** environ;

namespace {

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
// Real time: the parent mostly waits for the child, which its CPU time would not show.
BENCHMARK(BM_BarePosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto result = tarnex_runner::run_command("true", {});
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->exit_code);
  }
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100 MiB through the streaming loop with a callback that only counts, as a command task
// does before its chunks reach the connection.
void BM_Stream100MiB(benchmark::State& state) {
  constexpr std::uint64_t kBytes = 100ull * 1024 * 1024;
  for (auto _ : state) {
    tarnex_runner::CommandSpec spec;
    spec.program = "head";
    spec.args = {"-c", std::to_string(kBytes), "/dev/zero"};
    spec.timeout = std::chrono::minutes(5);
    spec.max_output_bytes = kBytes;
    std::uint64_t chunks = 0;
    auto result = tarnex_runner::run_command_streaming_with_cancel(
        std::move(spec), [&](const tarnex_runner::CommandOutputChunk&) -> tarnex::Result<void, tarnex_runner::RunnerError> {
          ++chunks;
          return {};
        });
    if (!result || result->stdout.size() != kBytes) {
      state.SkipWithError("streaming run failed");
      break;
    }
    state.counters["chunks"] = static_cast<double>(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
// Wall-clock throughput: the reader threads do the work, not the thread that waits for them.
BENCHMARK(BM_Stream100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Wall time and peak resident set of one `corvath facts` or `corvath metrics`, output thrown
// away. They run the machine's own df (and systemctl for metrics), which is what they cost.
void BM_CorvathDocument(benchmark::State& state, const char* command) {
  long peak_rss_kb = 0;
  for (auto _ : state) {
    const auto run = corvath_bench::run_measured({CORVATH_BINARY_PATH, command});
    if (!run) {
      state.SkipWithError("corvath under /usr/bin/time (Debian package time) failed");
      break;
    }
    peak_rss_kb = std::max(peak_rss_kb, run->peak_rss_kb);
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb);
}
BENCHMARK_CAPTURE(BM_CorvathDocument, facts, "facts")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CorvathDocument, metrics, "metrics")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
