// What `corvath logs` costs on large files of short lines: printing the tail of a 20 MB and a
// 200 MB log (wall time and peak resident set of the whole process, and the time against `cat`
// reading the same file in the same run), and how soon a line appended to such a file appears
// under --follow. The goals: under 1 s and under 64 MB for the 200 MB tail, and about the
// 100 ms follow period for the appended line whatever the file's size.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

corvath_bench::ScratchDir& scratch() {
  static corvath_bench::ScratchDir dir("corvath-logs-bench");
  return dir;
}

// A log of about `megabytes` MB of short lines, written once per name and size.
std::string log_file(const char* name, std::int64_t megabytes) {
  static std::map<std::string, std::string> made;
  const std::string key = std::string(name) + "-" + std::to_string(megabytes) + ".log";
  if (made.count(key) != 0) return made[key];
  const std::string path = scratch().file(key.c_str());
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  const auto target = static_cast<std::uint64_t>(megabytes) * 1000 * 1000;
  std::uint64_t written = 0;
  char line[128];
  for (std::uint64_t n = 0; written < target; ++n) {
    const int length = std::snprintf(line, sizeof line, "12:%02u:%02u web-01 GET /health 200 req=%llu\n",
                                     static_cast<unsigned>(n / 60 % 60), static_cast<unsigned>(n % 60),
                                     static_cast<unsigned long long>(n));
    written += std::fwrite(line, 1, static_cast<std::size_t>(length), file);
  }
  if (std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  made[key] = path;
  return path;
}

void BM_LogsTail(benchmark::State& state) {
  const std::string path = log_file("tail", state.range(0));
  long peak_rss_kb = 0;
  double logs_seconds = 0;
  double cat_seconds = 0;
  for (auto _ : state) {
    const auto logs = corvath_bench::run_measured({CORVATH_BINARY_PATH, "logs", "--file", path});
    const auto cat = corvath_bench::run_measured({"/bin/cat", path});
    if (!logs || !cat) {
      state.SkipWithError("corvath logs or cat under /usr/bin/time (Debian package time) failed");
      break;
    }
    state.SetIterationTime(logs->seconds);
    peak_rss_kb = std::max(peak_rss_kb, logs->peak_rss_kb);
    logs_seconds += logs->seconds;
    cat_seconds += cat->seconds;
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb);
  state.counters["time_vs_cat"] = cat_seconds > 0 ? logs_seconds / cat_seconds : 0;
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1000 * 1000);
}
BENCHMARK(BM_LogsTail)->ArgName("MB")->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Reads the follower's output until `text` has appeared in it; false after ten seconds.
bool read_until(int fd, std::string& seen, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void BM_LogsFollowLatency(benchmark::State& state) {
  const std::string path = log_file("follow", state.range(0));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::string words[] = {CORVATH_BINARY_PATH, "logs", "--file", path, "--follow", "--max-duration-seconds", "600"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                  words[4].data(), words[5].data(), words[6].data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string seen;
  // The last line of the file shows that the tail has been printed and following has begun.
  if (spawned != 0 || !read_until(pipe_fds[0], seen, "req=")) {
    state.SkipWithError("corvath logs --follow did not start");
  } else {
    const int log = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::uint64_t appended = 0;
    for (auto _ : state) {
      const std::string line = "appended line " + std::to_string(appended++) + "\n";
      const auto started = std::chrono::steady_clock::now();
      if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          !read_until(pipe_fds[0], seen, line)) {
        state.SkipWithError("the appended line did not appear");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      seen.clear();
    }
    ::close(log);
  }
  if (spawned == 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipe_fds[0]);
}
BENCHMARK(BM_LogsFollowLatency)
    ->ArgName("MB")
    ->Arg(20)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace
