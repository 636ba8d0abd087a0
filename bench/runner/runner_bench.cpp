// The cost the runner adds to starting a program, and how fast it moves output.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_BarePosixSpawnTrue)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_Stream100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
