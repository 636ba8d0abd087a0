// The agent as operators run it: the real corvath binary enrolled with a local controller on
// 127.0.0.1, timed for one `agent start --once` session with nothing to do and one that runs a
// command job, with the agent process's peak resident set next to the 8 MiB it should stay under.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

constexpr double kGoalPeakRssMiB = 8.0;

// Runs a corvath command line (the words are our own, never outside input) and returns its
// standard output, or nothing when it fails.
std::optional<std::string> corvath_output(const std::string& args) {
  const std::string command = std::string(CORVATH_PATH) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) text += buffer.data();
  if (::pclose(pipe) != 0) return std::nullopt;
  return text;
}

// The value after `label` on its line of `text`, or an empty string.
std::string value_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const std::size_t start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A controller process with one enrolled agent, both in a scratch directory, stopped on exit.
class LocalFleet {
 public:
  LocalFleet() : scratch_("agent-session-bench") {
    const std::string controller_dir = scratch_.file("controller");
    agent_dir_ = scratch_.file("agent");
    const auto init = corvath_output("controller init --data-dir " + controller_dir);
    if (!init) return;
    admin_token_ = value_after(*init, "admin token: ");
    port_ = corvath_bench::free_loopback_port();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> words = {CORVATH_PATH, "controller", "start", "--host", "127.0.0.1",
                                      "--port", std::to_string(port_), "--data-dir", controller_dir};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string log = scratch_.file("controller.log");
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&controller_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      controller_ = -1;
      return;
    }
    // Bounded wait for the listener: 200 tries of 25 ms.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = accepts(port_);
      if (!up) ::usleep(25'000);
    }
    if (!up) return;
    const auto enroll = corvath_output("enroll-token create --labels role=bench --data-dir " + controller_dir);
    if (!enroll) return;
    if (!corvath_output("agent init --url " + url_ + " --token " + enroll->substr(0, enroll->find('\n')) + " --name bench-agent --labels role=bench" +
                      " --data-dir " + agent_dir_))
      return;
    ready_ = !admin_token_.empty();
  }
  ~LocalFleet() {
    if (controller_ > 0) {
      ::kill(controller_, SIGTERM);
      int status = 0;
      ::waitpid(controller_, &status, 0);
    }
  }
  LocalFleet(const LocalFleet&) = delete;
  LocalFleet& operator=(const LocalFleet&) = delete;

  bool ready() const { return ready_; }
  const std::string& agent_dir() const { return agent_dir_; }
  const std::string& url() const { return url_; }
  const std::string& admin_token() const { return admin_token_; }

 private:
  corvath_bench::ScratchDir scratch_;
  std::string agent_dir_;
  std::string url_;
  std::string admin_token_;
  std::uint16_t port_ = 0;
  pid_t controller_ = -1;
  bool ready_ = false;
};

LocalFleet& fleet() {
  static LocalFleet instance;
  return instance;
}

// One `agent start --once` per iteration; with a command job, a fresh `printf ok` job is created
// for the agent through the controller's API (admin token) before each session, outside the
// timed part.
void BM_AgentSessionOnce(benchmark::State& state, bool with_command) {
  LocalFleet& local = fleet();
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
      if (!corvath_output("run --selector role=bench --confirm-risk --controller-url " + local.url() +
                          " --admin-token " + local.admin_token() + " --job-id " + job_id + " -- printf ok")) {
        state.SkipWithError("creating the command job failed");
        break;
      }
    }
    const auto run = corvath_bench::run_measured({CORVATH_PATH, "agent", "start", "--once", "--data-dir", local.agent_dir()});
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
