// The cost the runner adds to starting a program, how fast it moves output, and what the
// facts and metrics commands cost as whole processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// 100 MiB of text (lines with a few two- and three-byte characters) in a file of the scratch
// directory, written once.
const std::string& text_file() {
  static corvath_bench::ScratchDir dir("runner-bench-text");
  static const std::string path = [] {
    const std::string file = dir.file("text.txt");
    const std::string line = "2024-05-01T12:00:00Z worker[4242]: processed item 123456 in 0.8 ms, état=ok → next\n";
    std::string block;
    while (block.size() + line.size() <= 1 << 20) block += line;
    block.append((1 << 20) - block.size(), '.');
    std::FILE* out = std::fopen(file.c_str(), "wb");
    for (int i = 0; out != nullptr && i < 100; ++i) std::fwrite(block.data(), 1, block.size(), out);
    if (out == nullptr || std::fclose(out) != 0) std::perror("text file");
    return file;
  }();
  return path;
}

// `cat` of the text file into a plain pipe, read in reads of one output event's size and
// dropped: the floor that the runner's output path is compared with.
std::uint64_t cat_through_plain_pipe(const std::string& file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char program[] = "cat";
  std::string path = file;
  char* argv[] = {program, path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::uint64_t total = 0;
  if (spawned == 0) {
    static char buffer[tarnex_runner::kMaxOutputEventBytes];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return total;
}

// The same output streamed through the runner as a command task runs it (output discarded,
// each chunk handed to a callback). Both are timed in every iteration; `ratio` is the plain
// pipe's time over the runner's (1 would be as fast as the pipe).
void BM_StreamTextVsPlainPipe(benchmark::State& state) {
  constexpr std::uint64_t kBytes = 100ull * 1024 * 1024;
  const std::string& file = text_file();
  double pipe_seconds = 0;
  double runner_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (cat_through_plain_pipe(file) != kBytes) {
      state.SkipWithError("plain pipe run failed");
      break;
    }
    const auto middle = std::chrono::steady_clock::now();
    tarnex_runner::CommandSpec spec;
    spec.program = "cat";
    spec.args = {file};
    spec.timeout = std::chrono::minutes(5);
    spec.max_output_bytes = kBytes;
    spec.collection = tarnex_runner::OutputCollection::Discard;
    std::uint64_t streamed = 0;
    auto result = tarnex_runner::run_command_streaming_with_cancel(
        std::move(spec),
        [&](const tarnex_runner::CommandOutputChunk& chunk) -> tarnex::Result<void, tarnex_runner::RunnerError> {
          streamed += chunk.data.size();
          return {};
        });
    const auto end = std::chrono::steady_clock::now();
    if (!result || streamed != kBytes) {
      state.SkipWithError("runner streaming run failed");
      break;
    }
    pipe_seconds += std::chrono::duration<double>(middle - start).count();
    runner_seconds += std::chrono::duration<double>(end - middle).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["pipe_ms"] = pipe_seconds / runs * 1e3;
  state.counters["runner_ms"] = runner_seconds / runs * 1e3;
  state.counters["ratio"] = runner_seconds > 0 ? pipe_seconds / runner_seconds : 0;
}
BENCHMARK(BM_StreamTextVsPlainPipe)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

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
