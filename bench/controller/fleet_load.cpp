// A fleet against one controller: the `corvath` binary started as `controller start` on
// 127.0.0.1 in a scratch directory, and a crowd of simulated agents that each run a session at
// the agent's interval (30 s by default), from uniformly spread starting points, for a set time.
// Each agent is one thread running the shared simulated agent's blocking session, as `agent
// start` does: identity fetch and pin check, handshake, snapshots, a task checked and answered
// when one is pending. The agents are enrolled straight into the store before the controller
// starts (a sample is enrolled through the API first, to show what that path costs). While the
// load runs, an operator lists the agents once a second and creates command jobs for random
// agents, so some sessions deliver a task.
//
// Printed at the end: sessions per second achieved against asked, failed sessions, session time,
// `GET /api/agents` time, job creation time, the controller's peak resident memory, the CPU of
// its threads (the store thread apart, with how its time split between running and waiting on
// the disk), this disk's commit time measured in the same run, and the load average.
//
// Usage: fleet_load --corvath PATH [--agents N] [--duration-seconds S] [--interval-seconds S]
//                   [--jobs-per-second X] [--list-every-seconds S] [--api-enrolled N]
//                   [--grace-seconds S] [--session-timeout-seconds S] [--probe-snapshots N]
//                   [--database PATH [--cleanup-after-seconds S]] [--dsync-writers N]
//                   [--dsync-start-seconds S] [--burst]
// --database: a controller database made beforehand, such as a fleet's day of snapshots from
// `retention_bench generate`; it is moved into the scratch directory (same file system) and
// removed with it. Its agents become the simulated agents (their keys replaced by the agents'
// own), and `corvath retention cleanup --older-than-days 1` runs on it while the load runs; one
// still running at the cut is stopped, and the report tells how many rows it had removed. A
// database that a run has used holds that run's API-enrolled agents and cannot serve again.
// No session starts after the duration; those still open get the grace time (30 s), then the
// controller is stopped and they are counted as cut, not failed. A session whose controller does
// not answer a read within 60 s fails, as the agent gives up there (its identity fetch within
// 30 s, the agent's limit for an HTTP request).
// The commit-bound limit is read on a database of its own beside the controller's, filled like a
// fleet's (the agents with --probe-snapshots facts snapshots each, 10 by default): before the
// load, every 10 s while it runs, and after it.
// --burst: every agent's first session starts at the same moment, as after a controller restart
// when the whole fleet reconnects at once.
// Failed sessions are counted by the stage where they stopped: the identity fetch, a refusal at
// the upgrade with 503, a refusal right after the proof of the key (the connection ended with no
// auth_accepted), the data stage (with the reads among them that timed out), and the rest. The
// operator's failed requests are counted apart.
// --dsync-writers: that many loops of `dd oflag=dsync` writing files in the scratch directory
// while the load runs (from --dsync-start-seconds into it, 0 by default), as another program that
// syncs on the same disk does; the store's capacity then is what it commits a second beside them.
// The capacity is also given for each half of the load, beside the sessions that ended in that
// half: writers that start halfway show the same controller without and with them.
// The scratch directory goes under $CORVATH_BENCH_DIR (default: the system temp directory); put it
// on the disk whose commit time matters, not on a tmpfs.

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "commit_probe.h"
#include "simulated_agent.h"
#include "tarnex/controller/config.h"
#include "tarnex/domain/audit.h"
#include "tarnex/runner/envelope.h"
#include "tarnex/store/sqlite_store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvath_bench::SimulatedAgent;

struct Options {
  std::string corvath;
  int agents = 10'000;
  double interval_s = 30;
  double duration_s = 600;
  double jobs_per_second = 1;
  double list_every_s = 1;  // 0: no operator listing the agents
  int api_enrolled = 200;
  // What the agent waits for one read of its session (its WebSocket read limit) and for one
  // HTTP request (the identity fetch).
  double session_timeout_s = 60;
  double identity_timeout_s = 30;
  // Facts snapshots per agent in the commit probe's database.
  int probe_snapshots = 10;
  double grace_s = 30;
  // A controller database made beforehand (a fleet's day of snapshots); empty: a new one.
  std::string database;
  // When to run `retention cleanup --older-than-days 1` on it, in seconds after the load begins.
  double cleanup_after_s = 60;
  // Connections of an unauthenticated flood of `GET /api/agents` (wrk) beside the load; 0: none.
  int flood_connections = 0;
  // Loops of `dd … oflag=dsync` on the same disk beside the load; 0: none. They start this long
  // after the load begins.
  int dsync_writers = 0;
  double dsync_start_s = 0;
  // Every agent's first session at the same moment, rather than spread over the interval.
  bool burst = false;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// How a failed session is recorded: the stage where it stopped.
std::string stopped_at(corvath_bench::SessionStage stage) {
  return std::string("stopped at ") + corvath_bench::stage_name(stage);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--burst") {
      o.burst = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", name.c_str());
      return std::nullopt;
    }
    const std::string value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
    if (name == "--corvath") {
      o.corvath = value;
      continue;
    }
    if (name == "--database") {
      o.database = value;
      continue;
    }
    if (!numeric) {
      std::fprintf(stderr, "option %s needs a number, got %s\n", name.c_str(), value.c_str());
      return std::nullopt;
    }
    if (name == "--agents") {
      o.agents = static_cast<int>(number);
    } else if (name == "--duration-seconds") {
      o.duration_s = number;
    } else if (name == "--interval-seconds") {
      o.interval_s = number;
    } else if (name == "--list-every-seconds") {
      o.list_every_s = number;
    } else if (name == "--jobs-per-second") {
      o.jobs_per_second = number;
    } else if (name == "--api-enrolled") {
      o.api_enrolled = static_cast<int>(number);
    } else if (name == "--cleanup-after-seconds") {
      o.cleanup_after_s = number;
    } else if (name == "--grace-seconds") {
      o.grace_s = number;
    } else if (name == "--session-timeout-seconds") {
      o.session_timeout_s = number;
    } else if (name == "--probe-snapshots") {
      o.probe_snapshots = static_cast<int>(number);
    } else if (name == "--flood-connections") {
      o.flood_connections = static_cast<int>(number);
    } else if (name == "--dsync-writers") {
      o.dsync_writers = static_cast<int>(number);
    } else if (name == "--dsync-start-seconds") {
      o.dsync_start_s = number;
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return std::nullopt;
    }
  }
  if (o.corvath.empty() || o.agents < 1 || o.duration_s <= 0) {
    std::fprintf(stderr,
                 "usage: fleet_load --corvath PATH [--agents N] [--duration-seconds S] [--interval-seconds S]\n"
                 "                  [--jobs-per-second X] [--list-every-seconds S] [--api-enrolled N]\n"
                 "                  [--grace-seconds S] [--session-timeout-seconds S] [--flood-connections N]\n"
                 "                  [--probe-snapshots N]\n"
                 "                  [--database PATH [--cleanup-after-seconds S]] [--dsync-writers N]\n"
                 "                  [--dsync-start-seconds S] [--burst]\n");
    return std::nullopt;
  }
  return o;
}

// ---- the controller process ----

// Runs `args` to its end with standard output captured; nothing when it fails.
// Runs a command and returns what it printed, or none when it failed. `running`, when given,
// holds the child's process id while it runs.
std::optional<std::string> run_captured(std::vector<std::string> args, std::atomic<pid_t>* running = nullptr) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (running != nullptr && spawned == 0) *running = pid;
  std::string out;
  char chunk[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // Not reaped yet: a signal sent until here reaches this child or its zombie, never another.
  if (running != nullptr) *running = -1;
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed:\n%s", args[0].c_str(), out.c_str());
    return std::nullopt;
  }
  return out;
}

class ControllerProcess {
 public:
  ControllerProcess(std::string corvath, const std::filesystem::path& data_dir, std::uint16_t port,
                    const std::filesystem::path& log) {
    std::vector<std::string> args{std::move(corvath), "controller", "start", "--host", "127.0.0.1", "--port",
                                  std::to_string(port), "--data-dir", data_dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    started_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ControllerProcess() { stop(); }
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  pid_t pid() const { return started_ ? pid_ : -1; }
  void stop() {
    if (!started_) return;
    started_ = false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

bool wait_until_healthy(std::uint16_t port) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    tarnex_testing::Connection c(port, nullptr, 2);
    if (c.connected() && c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      auto answer = c.read_response();
      if (answer && answer->status == 200) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- what /proc tells about the controller ----

struct ThreadSample {
  std::string name;
  char state = '?';
  long ticks = 0;  // user + system, in clock ticks
  double queued_s = 0;  // time spent runnable but waiting for a processor
};

std::map<int, ThreadSample> sample_threads(pid_t pid) {
  std::map<int, ThreadSample> threads;
  std::error_code error;
  const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    std::getline(in, text);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadSample s;
    s.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) continue;
    s.state = fields[0].empty() ? '?' : fields[0][0];
    s.ticks = std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
    // The scheduler's own account: time on a processor, then time waiting in the run queue.
    std::ifstream sched(entry.path() / "schedstat");
    long long on_cpu_ns = 0;
    long long queued_ns = 0;
    if (sched >> on_cpu_ns >> queued_ns) s.queued_s = static_cast<double>(queued_ns) / 1e9;
    threads[std::stoi(entry.path().filename().string())] = s;
  }
  return threads;
}

long status_kib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Samples the controller's threads every 100 ms and its memory and the load average every second.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : pid_(pid), first_(sample_threads(pid)), started_(Clock::now()) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ProcessWatch() { finish(); }

  void finish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    last_ = sample_threads(pid_);
    seconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
  }

  std::map<std::string, int> store_states() const { return store_states_; }
  long peak_rss_kib() const { return peak_hwm_; }
  std::vector<double> loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  long rss_now() const { return status_kib(pid_, "VmRSS:"); }

  struct ThreadShare {
    int threads = 0;
    double cpu = 0;     // 1.0 = one core over the watched time
    double queued = 0;  // the same scale, for time spent waiting on the run queue
  };
  std::map<std::string, ThreadShare> cpu_by_name() const {
    std::map<std::string, ThreadShare> by_name;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [tid, s] : last_) {
      const auto before = first_.find(tid);
      const bool seen = before != first_.end();
      auto& entry = by_name[s.name];
      entry.threads += 1;
      entry.cpu += static_cast<double>(s.ticks - (seen ? before->second.ticks : 0)) / hz / seconds_;
      entry.queued += (s.queued_s - (seen ? before->second.queued_s : 0)) / seconds_;
    }
    return by_name;
  }

 private:
  void loop() {
    int tick = 0;
    while (!stop_) {
      for (const auto& [tid, s] : sample_threads(pid_)) {
        if (s.name == "corvath-store") ++store_states_[std::string(1, s.state)];
      }
      if (tick++ % 10 == 0) {
        peak_hwm_ = std::max(peak_hwm_.load(), status_kib(pid_, "VmHWM:"));
        std::lock_guard lock(mutex_);
        loads_.push_back(load_average());
      }
      std::this_thread::sleep_for(100ms);
    }
    peak_hwm_ = std::max(peak_hwm_.load(), status_kib(pid_, "VmHWM:"));
  }

  pid_t pid_;
  std::map<int, ThreadSample> first_;
  std::map<int, ThreadSample> last_;
  Clock::time_point started_;
  double seconds_ = 1;
  std::atomic<bool> stop_{false};
  std::map<std::string, int> store_states_;
  std::atomic<long> peak_hwm_{0};
  mutable std::mutex mutex_;
  std::vector<double> loads_;
  std::thread thread_;
};

// ---- the simulated fleet ----

struct SessionRecord {
  double start_s = 0;  // since the load began
  double ms = 0;
  bool ok = false;
  bool task = false;
  std::string failure;  // where a failed session stopped
  std::string refused;  // why the agent refused the session's task
  bool timed_out = false;  // it stopped at the data stage because a read waited out its time-out
};

struct Results {
  std::mutex mutex;
  std::vector<SessionRecord> sessions;
  std::vector<double> list_ms;
  std::vector<double> job_ms;
  std::vector<double> health_ms;
  int health_failed = 0;
  int list_failed = 0;
  int jobs_failed = 0;
  std::atomic<int> in_flight{0};
};

// One agent's loop, as `agent start` runs it: a session, then the interval after a success or
// the doubling back-off (2 s up to 32 s) after a failure.
void agent_loop(std::uint16_t port, const SimulatedAgent& agent, const Options& options, Clock::time_point begin,
                Clock::time_point first, Clock::time_point end, Results& results) {
  tarnex_runner::NonceReplayGuard accepted_nonces;
  corvath_bench::SessionOptions session;
  session.timeout_seconds = static_cast<long>(options.session_timeout_s);
  session.identity_timeout_seconds = static_cast<long>(options.identity_timeout_s);
  Clock::time_point next = first;
  int failures_in_row = 0;
  while (next < end) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    ++results.in_flight;
    const auto outcome = corvath_bench::run_agent_session(port, agent, accepted_nonces, session);
    --results.in_flight;
    const auto stop = Clock::now();
    // A task the agent refuses (an envelope that expired while the session waited, say) still
    // ends in a complete session: the refusal is the agent's answer, counted apart.
    const bool ok = outcome.stage == corvath_bench::SessionStage::Completed;
    {
      std::lock_guard lock(results.mutex);
      std::string failure = ok ? "" : stopped_at(outcome.stage);
      if (outcome.timed_out) failure += " (a read timed out)";
      if (!outcome.why.empty()) failure += " (" + outcome.why + ")";
      results.sessions.push_back({std::chrono::duration<double>(start - begin).count(), ms_between(start, stop), ok,
                                  outcome.task.has_value(), failure, outcome.task ? outcome.task->refused : "",
                                  outcome.timed_out});
    }
    if (ok) {
      failures_in_row = 0;
      next = stop + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval_s));
    } else {
      ++failures_in_row;
      next = stop + std::chrono::seconds(1 << std::min(failures_in_row, 5));
    }
  }
}

// One GET over one keep-alive connection (a new one when it breaks), `every` after the previous
// answer; the time of each 200 answer is kept in `ms`, every other outcome counted in `failed`.
void probe(std::uint16_t port, const std::string& request, Clock::duration every, long timeout_s,
           Clock::time_point end, Results& results, std::vector<double>& ms, int& failed) {
  std::unique_ptr<tarnex_testing::Connection> c;
  while (Clock::now() < end) {
    if (!c) c = std::make_unique<tarnex_testing::Connection>(port, nullptr, timeout_s);
    const auto start = Clock::now();
    std::optional<tarnex_testing::HttpAnswer> answer;
    if (c->connected() && c->send(request)) answer = c->read_response();
    {
      std::lock_guard lock(results.mutex);
      if (answer && answer->status == 200) {
        ms.push_back(ms_between(start, Clock::now()));
      } else {
        ++failed;
        c.reset();
      }
    }
    std::this_thread::sleep_for(every);
  }
}

// The operator's view while the fleet runs: `GET /api/agents` a second after the previous answer
// (by default).
void list_probe(std::uint16_t port, const std::string& token, double every_s, Clock::time_point end,
                Results& results) {
  if (every_s <= 0) return;
  probe(port, "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every_s)), 60, end, results,
        results.list_ms, results.list_failed);
}

// What a load balancer sees: `GET /healthz` every 100 ms.
void health_probe(std::uint16_t port, Clock::time_point end, Results& results) {
  probe(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 100ms, 10, end, results, results.health_ms,
        results.health_failed);
}

// Command jobs for random agents at a steady rate, each on a fresh connection.
void job_maker(std::uint16_t port, const std::string& token, const std::vector<SimulatedAgent>& agents,
               double per_second, Clock::time_point end, Results& results) {
  if (per_second <= 0) return;
  std::mt19937 random(7);
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
  auto next = Clock::now();
  for (int n = 0; next < end; ++n, next += gap) {
    std::this_thread::sleep_until(next);
    const auto& target = agents[random() % agents.size()];
    const std::string body = R"({"job_id":"job-load-)" + std::to_string(n) + R"(","target_agent_ids":[")" + target.id +
                             R"("],"program":"true","args":[],"timeout_seconds":30,"confirmed_high_risk":true})";
    const auto start = Clock::now();
    const auto answer = corvath_bench::http_request(port, "POST", "/api/jobs/command", token, body, 60);
    std::lock_guard lock(results.mutex);
    if (answer && answer->status == 201) {
      results.job_ms.push_back(ms_between(start, Clock::now()));
    } else {
      ++results.jobs_failed;
    }
  }
}

// The first `limit` agents of a database made beforehand, each given a fresh key pair written
// over its stored one, so that the simulated agents can prove who they are. Nothing when the
// database cannot be read or written; an empty list when it has no agents table yet.
std::optional<std::vector<SimulatedAgent>> rekey_existing_agents(const std::filesystem::path& db, std::size_t limit) {
  std::vector<SimulatedAgent> agents;
  if (!std::filesystem::exists(db)) return agents;
  struct Handle {
    sqlite3* db = nullptr;
    ~Handle() { sqlite3_close(db); }
  } handle;
  auto fail = [&](const char* what) -> std::optional<std::vector<SimulatedAgent>> {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(handle.db));
    return std::nullopt;
  };
  if (sqlite3_open_v2(db.c_str(), &handle.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail("open");
  sqlite3_busy_timeout(handle.db, 5000);
  {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(handle.db, "SELECT id FROM agents ORDER BY id LIMIT ?1", -1, &select, nullptr) != SQLITE_OK) {
      return fail("read the agents");
    }
    sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
      agents.push_back({id, tarnex_core::identity::generate_agent_key_pair().value(), ""});
    }
    sqlite3_finalize(select);
  }
  sqlite3_stmt* update = nullptr;
  if (sqlite3_exec(handle.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(handle.db, "UPDATE agents SET public_key = ?1, fingerprint = ?2 WHERE id = ?3", -1, &update,
                         nullptr) != SQLITE_OK) {
    return fail("re-key the agents");
  }
  // Only a hash of the database's admin token is stored: drop it, so that `controller init`
  // makes one that this run knows.
  bool written = sqlite3_exec(handle.db, "DELETE FROM admin_tokens", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const SimulatedAgent& a : agents) {
    sqlite3_bind_text(update, 1, a.keys.public_key_hex.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 2, a.keys.fingerprint.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 3, a.id.c_str(), -1, SQLITE_TRANSIENT);
    written = written && sqlite3_step(update) == SQLITE_DONE;
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  if (!written || sqlite3_exec(handle.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("re-key the agents");
  }
  return agents;
}

// Rows of `table` whose `column` time (seconds since the epoch) is at or after `since`.
// One integer that a query answers on `db`, or -1. The queries here read only the ends of a
// table's row numbers or a range of them, which stays quick on a database of tens of gigabytes.
long long query_number(const std::filesystem::path& db, const std::string& sql,
                       std::initializer_list<long long> parameters = {}) {
  sqlite3* handle = nullptr;
  long long value = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      int index = 0;
      for (const long long parameter : parameters) sqlite3_bind_int64(stmt, ++index, parameter);
      if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return value;
}

long long first_row(const std::filesystem::path& db, const char* table) {
  return query_number(db, std::string("SELECT coalesce(min(id), 0) FROM ") + table);
}
long long last_row(const std::filesystem::path& db, const char* table) {
  return query_number(db, std::string("SELECT coalesce(max(id), 0) FROM ") + table);
}
long long rows_after(const std::filesystem::path& db, const char* table, long long row) {
  return query_number(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE id > ?1", {row});
}
// Rows above `row` stored from `from_s` up to `to_s` (seconds since the epoch): the controller
// stamps a snapshot with the time it stores it.
long long rows_stored_between(const std::filesystem::path& db, const char* table, long long row, long long from_s,
                              long long to_s) {
  return query_number(db,
                      std::string("SELECT COUNT(*) FROM ") + table +
                          " WHERE id > ?1 AND collected_at >= ?2 AND collected_at < ?3",
                      {row, from_s, to_s});
}

// Writes the agents into the store in one transaction, as enrolment leaves them (not seen yet).
bool enroll_in_store(const std::filesystem::path& db, const std::vector<SimulatedAgent>& agents) {
  namespace agent = tarnex_domain::agent;
  auto store = tarnex_store::SqliteStore::open(db.string());
  if (!store) return false;
  auto tx = store->begin_immediate();
  if (!tx) return false;
  for (const SimulatedAgent& a : agents) {
    auto written = store->insert_agent(agent::Agent{.id = agent::AgentId::new_(a.id).value(),
                                                    .name = agent::AgentName::new_("host-" + a.id).value(),
                                                    .identity = agent::AgentIdentity{a.keys.public_key_hex, a.keys.fingerprint},
                                                    .labels = {},
                                                    .pinned_controller = std::nullopt,
                                                    .last_seen_at = std::nullopt,
                                                    .status = agent::AgentStatus::Pending});
    if (!written) {
      std::fprintf(stderr, "enrolment of %s: %s\n", a.id.c_str(), written.error().debug().c_str());
      return false;
    }
  }
  return static_cast<bool>(tx->commit());
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string capture_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

int count_lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

// ---- the steps of a run ----

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

struct Paths {
  std::filesystem::path scratch;
  std::filesystem::path data_dir;
  std::filesystem::path db;
  std::filesystem::path probe_db;  // the commit probe's own database, beside the controller's
};

// The controller's data directory in the scratch directory, with the database given by
// --database moved into it; false when it cannot be moved.
bool prepare_data_dir(const Options& options, const Paths& paths) {
  std::error_code error;
  std::filesystem::create_directories(paths.db.parent_path(), error);
  if (!error && !options.database.empty()) std::filesystem::rename(options.database, paths.db, error);
  if (error) {
    std::fprintf(stderr, "cannot move %s into %s: %s\n", options.database.c_str(), paths.db.c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

struct Fleet {
  std::vector<SimulatedAgent> agents;
  int through_api = 0;
  double store_enrol_s = 0;
  double api_enrol_s = 0;
};

// Most agents go straight into the store before the controller starts (those of --database
// first, re-keyed); through the API each enrolment is a request and a commit of its own (a
// sample shows the rate).
std::optional<Fleet> enroll_into_store(const Options& options, const std::filesystem::path& db) {
  Fleet fleet;
  fleet.through_api = std::min(options.api_enrolled, options.agents);
  std::fprintf(stderr, "enrolling %d agents into the store...\n", options.agents - fleet.through_api);
  const auto start = Clock::now();
  const auto existing = rekey_existing_agents(db, static_cast<std::size_t>(options.agents - fleet.through_api));
  if (!existing) return std::nullopt;
  fleet.agents = *existing;
  fleet.agents.reserve(static_cast<std::size_t>(options.agents));
  std::vector<SimulatedAgent> added;
  for (int i = fleet.through_api + static_cast<int>(fleet.agents.size()); i < options.agents; ++i) {
    added.push_back({"agent-" + std::to_string(i), tarnex_core::identity::generate_agent_key_pair().value(), ""});
  }
  if (!enroll_in_store(db, added)) return std::nullopt;
  fleet.agents.insert(fleet.agents.end(), added.begin(), added.end());
  fleet.store_enrol_s = ms_between(start, Clock::now()) / 1000;
  return fleet;
}

// The sample enrolled through the API; every agent then pins the fingerprint that enrolment
// gives (`pinned`, from `controller init`, when there is no sample).
bool enroll_through_api(std::uint16_t port, const std::string& admin_token, std::string pinned, Fleet& fleet) {
  std::fprintf(stderr, "enrolling %d agents through the API...\n", fleet.through_api);
  const auto start = Clock::now();
  if (fleet.through_api > 0) {
    const auto enrol_token =
        corvath_bench::create_enrollment_token(port, admin_token, static_cast<std::uint32_t>(fleet.through_api), "");
    if (!enrol_token) {
      std::fprintf(stderr, "no enrollment token\n");
      return false;
    }
    for (int i = 0; i < fleet.through_api; ++i) {
      const std::string id = "api-agent-" + std::to_string(i);
      auto enrolled = corvath_bench::enroll_agent(port, *enrol_token, id, "host-" + id);
      if (!enrolled) {
        std::fprintf(stderr, "enrolment of %s through the API failed\n", id.c_str());
        return false;
      }
      pinned = enrolled->pinned_controller;
      fleet.agents.push_back(std::move(*enrolled));
    }
  }
  fleet.api_enrol_s = ms_between(start, Clock::now()) / 1000;
  for (auto& a : fleet.agents) {
    if (a.pinned_controller.empty()) a.pinned_controller = pinned;
  }
  return true;
}

bool start_controller(ControllerProcess& controller, std::uint16_t port, const Paths& paths) {
  if (controller.pid() >= 0 && wait_until_healthy(port)) return true;
  std::fprintf(stderr, "the controller did not start; its log:\n");
  std::ifstream log(paths.scratch / "controller.log");
  std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  return false;
}

// The retention clean-up of a database made beforehand, as an operator runs it beside the
// serving controller.
struct CleanupRun {
  bool ran = false;
  std::atomic<bool> stopped{false};
  std::atomic<pid_t> pid{-1};
  double start_s = 0;
  double seconds = 0;
  std::optional<std::string> output;
};

// The disk's commit time read on the probe's database every 10 s while the load runs (the
// median of 10 commits each time): the limit as it stands beside the load, not only after it.
class CommitWatch {
 public:
  CommitWatch(std::filesystem::path db, int agents, Clock::time_point end)
      : thread_([this, db = std::move(db), agents, end] {
          auto next = Clock::now() + 10s;
          while (next < end && !stop_) {
            while (Clock::now() < next && !stop_) std::this_thread::sleep_for(100ms);
            if (stop_) break;
            const double ms = corvath_bench::median_snapshot_commit_ms(db, agents, 10);
            std::lock_guard lock(mutex_);
            readings_.push_back(ms);
            next += 10s;
          }
        }) {}
  ~CommitWatch() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> readings_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the load left behind for the report, besides the sessions' own records.
struct LoadFigures {
  double cut_s = 0;
  int open_at_cut = 0;
  long rest_kib = 0;
  double commit_before_ms = 0;
  double commit_after_ms = 0;
  double batched_ms = 0;
  std::vector<double> commit_beside_ms;
  long long facts_stored = -1;
  long long metrics_stored = -1;
  // The store's commits in each half of the load (2 x facts + metrics, as for the whole run).
  std::array<long long, 2> half_commits{-1, -1};
  long long facts_removed = 0;
  long long metrics_removed = 0;
  int logged_failures = 0;
  // The controller's warnings and errors, each text with how often it was logged.
  std::map<std::string, int> logged;
  std::optional<std::string> flood_output;
};

// Everything that runs beside the agents: the operator's listing, the health probe, the flood,
// the clean-up and the job maker, each on a thread of its own added to `threads`.
void start_operators(const Options& options, const Paths& paths, std::uint16_t port, const std::string& token,
                     const Fleet& fleet, Clock::time_point begin, Clock::time_point end, Results& results,
                     CleanupRun& cleanup, LoadFigures& figures, std::vector<std::thread>& threads) {
  threads.emplace_back([&, port, end] { list_probe(port, token, options.list_every_s, end, results); });
  threads.emplace_back([&, port, end] { health_probe(port, end, results); });
  // Anyone on the network, with no token, asking as fast as the controller answers.
  if (options.flood_connections > 0) {
    threads.emplace_back([&, port] {
      figures.flood_output =
          run_captured({"/usr/bin/wrk", "-t", "4", "-c", std::to_string(options.flood_connections), "-d",
                        std::to_string(static_cast<long>(options.duration_s)) + "s",
                        "http://127.0.0.1:" + std::to_string(port) + "/api/agents"});
    });
  }
  if (!options.database.empty()) {
    threads.emplace_back([&, begin] {
      std::this_thread::sleep_until(begin + seconds(options.cleanup_after_s));
      std::fprintf(stderr, "  retention cleanup starts\n");
      const auto start = Clock::now();
      cleanup.output = run_captured({options.corvath, "retention", "cleanup", "--data-dir", paths.data_dir.string(),
                                     "--older-than-days", "1"},
                                    &cleanup.pid);
      cleanup.start_s = std::chrono::duration<double>(start - begin).count();
      cleanup.seconds = ms_between(start, Clock::now()) / 1000;
      cleanup.ran = true;
      std::fprintf(stderr, "  retention cleanup ended after %.1f s\n", cleanup.seconds);
    });
  }
  threads.emplace_back(
      [&, port, end] { job_maker(port, token, fleet.agents, options.jobs_per_second, end, results); });
  for (int i = 0; i < options.dsync_writers; ++i) {
    threads.emplace_back([&paths, &options, i, begin, end] {
      std::this_thread::sleep_until(std::min(end, begin + seconds(options.dsync_start_s)));
      if (i == 0 && options.dsync_start_s > 0) {
        std::fprintf(stderr, "  %d syncing writers start\n", options.dsync_writers);
      }
      corvath_bench::dsync_writer(paths.scratch / ("dsync-" + std::to_string(i)), [end] { return Clock::now() >= end; });
    });
  }
}

// Progress every 30 s until `over` holds.
void report_progress(Results& results, const ProcessWatch& watch, Clock::time_point begin,
                     const std::atomic<bool>& over) {
  std::size_t seen = 0;
  auto last = Clock::now();
  while (!over) {
    std::this_thread::sleep_for(200ms);
    if (Clock::now() - last < 30s) continue;
    std::size_t done;
    int failed = 0;
    {
      std::lock_guard lock(results.mutex);
      done = results.sessions.size();
      for (const auto& r : results.sessions) failed += r.ok ? 0 : 1;
    }
    const double window = std::chrono::duration<double>(Clock::now() - last).count();
    std::fprintf(stderr, "  t=%4.0fs  %6.1f sessions/s  in flight %5d  failed %d  rss %ld MiB  load %.1f\n",
                 std::chrono::duration<double>(Clock::now() - begin).count(),
                 static_cast<double>(done - seen) / window, results.in_flight.load(), failed, watch.rss_now() / 1024,
                 load_average());
    seen = done;
    last = Clock::now();
  }
}

// No session starts after the end; those still open get the grace time, then the cut. The
// seconds from the start of the load to the cut.
double wait_for_cut(const Options& options, Clock::time_point begin, Clock::time_point end, Results& results,
                    LoadFigures& figures) {
  std::this_thread::sleep_until(end);
  const auto grace_end = end + seconds(options.grace_s);
  while (results.in_flight > 0 && Clock::now() < grace_end) std::this_thread::sleep_for(100ms);
  figures.open_at_cut = results.in_flight.load();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The load itself: every agent's loop from its own starting point, the operators beside them,
// the commit probe every 10 s; then the cut, the commit time after it, the controller stopped
// and the rows it stored counted.
void run_load(const Options& options, const Paths& paths, std::uint16_t port, const std::string& token,
              const Fleet& fleet, ControllerProcess& controller, Results& results, CleanupRun& cleanup,
              ProcessWatch& watch, LoadFigures& figures) {
  const auto begin = Clock::now() + 100ms;
  const auto end = begin + seconds(options.duration_s);
  const double begin_epoch_s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch() + 100ms).count();
  // Rows stored from here on lie above these row numbers; rows that the clean-up removes lie
  // below the first ones, since it deletes each table in the order of its row numbers.
  const long long facts_before = last_row(paths.db, "facts_snapshots");
  const long long metrics_before = last_row(paths.db, "metrics_snapshots");
  const long long facts_first = first_row(paths.db, "facts_snapshots");
  const long long metrics_first = first_row(paths.db, "metrics_snapshots");
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> phase(0, options.interval_s);
  std::vector<std::thread> threads;
  threads.reserve(fleet.agents.size() + 6);
  for (const SimulatedAgent& agent : fleet.agents) {
    const auto first = options.burst ? begin : begin + seconds(phase(random));
    threads.emplace_back([&, first] { agent_loop(port, agent, options, begin, first, end, results); });
  }
  start_operators(options, paths, port, token, fleet, begin, end, results, cleanup, figures, threads);
  CommitWatch commits(paths.probe_db, options.agents, end);
  std::atomic<bool> load_over{false};
  std::thread progress([&] { report_progress(results, watch, begin, load_over); });
  figures.cut_s = wait_for_cut(options, begin, end, results, figures);
  load_over = true;
  progress.join();
  commits.finish();
  figures.commit_beside_ms = commits.readings();
  // A clean-up still running at the cut is stopped: what it did until then is what counts.
  if (const pid_t pid = cleanup.pid.load(); pid > 0) {
    cleanup.stopped = true;
    ::kill(pid, SIGTERM);
  }
  watch.finish();
  figures.commit_after_ms = corvath_bench::median_snapshot_commit_ms(paths.probe_db, options.agents, 50);
  figures.batched_ms = corvath_bench::batched_commit_ms(paths.probe_db, 50);
  controller.stop();
  for (auto& t : threads) t.join();
  figures.facts_stored = rows_after(paths.db, "facts_snapshots", facts_before);
  figures.metrics_stored = rows_after(paths.db, "metrics_snapshots", metrics_before);
  for (int half = 0; half < 2; ++half) {
    // Stamped in whole seconds: each half is rounded to the nearest second.
    const auto from_s = std::llround(begin_epoch_s + half * options.duration_s / 2);
    const auto to_s = std::llround(begin_epoch_s + (half + 1) * options.duration_s / 2);
    const long long facts = rows_stored_between(paths.db, "facts_snapshots", facts_before, from_s, to_s);
    const long long metrics = rows_stored_between(paths.db, "metrics_snapshots", metrics_before, from_s, to_s);
    if (facts >= 0 && metrics >= 0) figures.half_commits[half] = 2 * facts + metrics;
  }
  figures.facts_removed = first_row(paths.db, "facts_snapshots") - facts_first;
  figures.metrics_removed = first_row(paths.db, "metrics_snapshots") - metrics_first;
  figures.logged_failures = count_lines_with(paths.scratch / "controller.log", "controller_websocket_failed");
  figures.logged = corvath_bench::logged_warnings(paths.scratch / "controller.log");
}

// ---- the report ----

struct SessionSummary {
  std::vector<double> all_ms;
  std::vector<double> task_ms;
  std::size_t in_window = 0;
  std::size_t second_half = 0;
  int failed = 0;
  int identity_failures = 0;     // failed sessions that stopped at the identity fetch
  int data_failures = 0;         // failed sessions that stopped in the data stage
  int data_timeouts = 0;         // of those, the ones whose last read waited out its time-out
  int refused_at_upgrade = 0;    // failed sessions turned away at the upgrade with 503
  int refused_after_proof = 0;   // failed sessions whose connection ended right after the proof
  std::map<std::string, int> failures;
  std::map<std::string, int> refusals;
};

// Sessions counted by outcome; a session that was cut is not a failure.
SessionSummary summarise(const Results& results, const Options& options, double cut_s) {
  SessionSummary out;
  for (const auto& s : results.sessions) {
    if (!s.refused.empty()) ++out.refusals[s.refused];
    if (!s.ok && s.start_s + s.ms / 1000 < cut_s) {
      ++out.failed;
      ++out.failures[s.failure];
      if (s.timed_out) ++out.data_timeouts;
      if (s.failure.starts_with(stopped_at(corvath_bench::SessionStage::Data))) {
        ++out.data_failures;
      }
      if (s.failure == stopped_at(corvath_bench::SessionStage::Refused)) ++out.refused_at_upgrade;
      if (s.failure == stopped_at(corvath_bench::SessionStage::RefusedAfterProof)) ++out.refused_after_proof;
      if (s.failure.starts_with(stopped_at(corvath_bench::SessionStage::Identity))) ++out.identity_failures;
    }
    if (!s.ok) continue;
    out.all_ms.push_back(s.ms);
    if (s.task) out.task_ms.push_back(s.ms);
    const double ended_s = s.start_s + s.ms / 1000;
    if (ended_s <= options.duration_s) ++out.in_window;
    if (ended_s <= options.duration_s && ended_s > options.duration_s / 2) ++out.second_half;
  }
  return out;
}

void print_cleanup(const Options& options, const CleanupRun& cleanup, const LoadFigures& figures) {
  if (options.database.empty()) return;
  if (!cleanup.ran) {
    std::printf("  retention cleanup              did not start before the cut\n");
  } else if (cleanup.stopped) {
    std::printf("  retention cleanup              %8.1f s from t=%.0f s, stopped at the cut; it had removed about\n"
                "                                 %lld facts and %lld metrics rows (the lowest row numbers)\n",
                cleanup.seconds, cleanup.start_s, figures.facts_removed, figures.metrics_removed);
  } else {
    std::string summary = cleanup.output ? *cleanup.output : "failed (see above)";
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    std::printf("  retention cleanup              %8.1f s from t=%.0f s: %s\n", cleanup.seconds, cleanup.start_s,
                summary.c_str());
  }
}

void print_sessions(const Options& options, const Fleet& fleet, const SessionSummary& sessions,
                    const LoadFigures& figures) {
  const double asked = static_cast<double>(options.agents) / options.interval_s;
  const double achieved = static_cast<double>(sessions.in_window) / options.duration_s;
  std::printf("fleet load: %d agents, interval %.0f s, %.0f s; %d sessions still open %.0f s after the end were cut\n",
              options.agents, options.interval_s, options.duration_s, figures.open_at_cut,
              figures.cut_s - options.duration_s);
  std::printf("  enrolment: %d agents straight into the store in %.1f s; %d through the API in %.1f s (%.0f/s)\n",
              options.agents - fleet.through_api, fleet.store_enrol_s, fleet.through_api, fleet.api_enrol_s,
              fleet.api_enrol_s > 0 ? fleet.through_api / fleet.api_enrol_s : 0.0);
  std::printf("  sessions/s asked               %8.1f\n", asked);
  std::printf("  sessions/s achieved            %8.1f  (ratio %.2f; second half alone %.1f)\n", achieved,
              achieved / asked, static_cast<double>(sessions.second_half) / (options.duration_s / 2));
  std::printf("  sessions completed             %8zu  (%zu with a task)\n", sessions.all_ms.size(),
              sessions.task_ms.size());
  std::printf("  sessions failed                %8d  (controller logged %d failed sessions)\n", sessions.failed,
              figures.logged_failures);
  corvath_bench::print_logged(figures.logged, 12);
  for (const auto& [why, n] : sessions.failures) std::printf("    %6d  %s\n", n, why.c_str());
  if (options.burst) std::printf("  burst: every agent's first session at the same moment\n");
  if (options.dsync_writers > 0) {
    std::printf("  syncing writers: %d, from t=%.0f s to the end of the load\n", options.dsync_writers,
                std::min(options.dsync_start_s, options.duration_s));
  }
  std::printf("  identity-stage failures        %8d\n", sessions.identity_failures);
  std::printf("  refused at the upgrade (503)   %8d  (the agent tries again after its back-off)\n",
              sessions.refused_at_upgrade);
  std::printf("  refused after the proof        %8d  (connection ended after auth_response; back-off too)\n",
              sessions.refused_after_proof);
  std::printf("  data-stage failures            %8d  (%d of them a read that timed out; goal 0)\n",
              sessions.data_failures, sessions.data_timeouts);
  std::printf("  other failures                 %8d\n",
              sessions.failed - sessions.identity_failures - sessions.data_failures - sessions.refused_at_upgrade -
                  sessions.refused_after_proof);
  for (const auto& [why, n] : sessions.refusals) std::printf("  tasks refused by the agent     %8d  (%s)\n", n, why.c_str());
}

void print_requests(const Options& options, const Results& results, const SessionSummary& sessions,
                    const LoadFigures& figures) {
  std::printf("  session time p50 / p99         %8.1f / %.1f ms\n", percentile(sessions.all_ms, 0.5),
              percentile(sessions.all_ms, 0.99));
  std::printf("  GET /api/agents p50 / p99      %8.1f / %.1f ms  (%zu answered, %d failed)\n",
              percentile(results.list_ms, 0.5), percentile(results.list_ms, 0.99), results.list_ms.size(),
              results.list_failed);
  std::printf("  GET /healthz p50 / p99         %8.2f / %.2f ms  (%zu answered, %d failed)\n",
              percentile(results.health_ms, 0.5), percentile(results.health_ms, 0.99), results.health_ms.size(),
              results.health_failed);
  if (options.flood_connections > 0) {
    // wrk's own summary: requests per second and how many answers were not 2xx (all 401 here).
    std::printf("  unauthenticated flood (wrk, %d connections, GET /api/agents without a token):\n%s",
                options.flood_connections, figures.flood_output ? figures.flood_output->c_str() : "    wrk failed\n");
  }
  std::printf("  POST /api/jobs/command p50/p99 %8.1f / %.1f ms  (%zu created, %d failed)\n",
              percentile(results.job_ms, 0.5), percentile(results.job_ms, 0.99), results.job_ms.size(),
              results.jobs_failed);
  std::printf("  operator requests failed       %8d  (listings %d, job creations %d; health probes %d apart)\n",
              results.list_failed + results.jobs_failed, results.list_failed, results.jobs_failed,
              results.health_failed);
}

// The commit-bound limit as it stood before, beside and after the load, each against the
// sessions per second achieved (3 commits per idle session).
void print_commits(const Options& options, const SessionSummary& sessions, const LoadFigures& figures) {
  const double achieved = static_cast<double>(sessions.in_window) / options.duration_s;
  const double beside_ms = percentile(figures.commit_beside_ms, 0.5);
  const auto limit = [](double ms) { return ms > 0 ? 1000.0 / (3 * ms) : 0.0; };
  const auto ratio = [&](double ms) { return limit(ms) > 0 ? achieved / limit(ms) : 0.0; };
  std::printf("  facts snapshot commit          (a probe database of %d agents x %d snapshots on the same disk)\n",
              options.agents, options.probe_snapshots);
  std::printf("    before the load              %8.2f ms  (median of 50)\n", figures.commit_before_ms);
  std::printf("    beside the load              %8.2f ms  (median of %zu readings of 10; lowest %.2f, highest %.2f)\n",
              beside_ms, figures.commit_beside_ms.size(), percentile(figures.commit_beside_ms, 0),
              percentile(figures.commit_beside_ms, 1));
  std::printf("    after the load               %8.2f ms  (median of 50)\n", figures.commit_after_ms);
  std::printf("  commit-bound limit beside      %8.1f sessions/s  (achieved / limit %.2f)\n", limit(beside_ms),
              ratio(beside_ms));
  std::printf("  commit-bound limit after       %8.1f sessions/s  (achieved / limit %.2f)\n",
              limit(figures.commit_after_ms), ratio(figures.commit_after_ms));
  if (figures.facts_stored >= 0 && figures.metrics_stored >= 0) {
    std::printf("  store commits during the run   %8.1f /s (%lld facts and %lld metrics snapshots stored, each\n"
                "                                           after its session's online mark: about 2 x facts + metrics)\n",
                static_cast<double>(2 * figures.facts_stored + figures.metrics_stored) / figures.cut_s,
                figures.facts_stored, figures.metrics_stored);
  } else {
    std::printf("  store commits during the run   the database could not be read after the run\n");
  }
  if (figures.facts_stored > 0) {
    // What the store can serve: its commits a second during the run over the commits of one
    // session (the online mark, the facts, the metrics), meaningful when the load asks for more.
    const double commits = static_cast<double>(2 * figures.facts_stored + figures.metrics_stored) / figures.cut_s;
    std::printf("  store capacity (commits/s / 3) %8.1f sessions/s  (achieved / capacity %.2f)\n", commits / 3,
                achieved / (commits / 3));
  }
  if (figures.half_commits[0] > 0 && figures.half_commits[1] > 0) {
    // The same by half: a second half lower than the first at the same ratio is the store's own
    // pace (a slower stretch of the disk), not sessions turned away while it could serve them.
    const double half_s = options.duration_s / 2;
    const double first = static_cast<double>(sessions.in_window - sessions.second_half) / half_s;
    const double second = static_cast<double>(sessions.second_half) / half_s;
    const double first_capacity = static_cast<double>(figures.half_commits[0]) / half_s / 3;
    const double second_capacity = static_cast<double>(figures.half_commits[1]) / half_s / 3;
    std::printf("  by half: achieved / capacity   first %.1f / %.1f (%.2f), second %.1f / %.1f (%.2f)\n", first,
                first_capacity, first / first_capacity, second, second_capacity, second / second_capacity);
  }
  std::printf("  50 writes in one transaction   %8.2f ms each (%.0fx fewer ms than one commit each)\n", figures.batched_ms,
              figures.batched_ms > 0 ? figures.commit_after_ms / figures.batched_ms : 0.0);
}

void print_process(const ProcessWatch& watch, const LoadFigures& figures) {
  const auto loads = watch.loads();
  const double load_mean =
      loads.empty() ? 0 : std::accumulate(loads.begin(), loads.end(), 0.0) / static_cast<double>(loads.size());
  const double load_max = loads.empty() ? 0 : *std::max_element(loads.begin(), loads.end());
  std::printf("  controller memory              %8ld KiB at rest, peak (VmHWM) %ld KiB\n", figures.rest_kib,
              watch.peak_rss_kib());
  std::printf("  load average (1 min)           %8.1f mean, %.1f max, %zu samples\n", load_mean, load_max, loads.size());
  std::printf("  controller threads (1.0 = one core for the whole run): on a processor / waiting for one\n");
  for (const auto& [name, share] : watch.cpu_by_name()) {
    std::printf("    %-16s x%-3d %6.2f / %.2f\n", name.c_str(), share.threads, share.cpu, share.queued);
  }
  const auto states = watch.store_states();
  int samples = 0;
  for (const auto& [state, n] : states) samples += n;
  std::printf("  store thread state samples (R running, D disk wait, S sleeping):");
  for (const auto& [state, n] : states) {
    std::printf(" %s %.0f%%", state.c_str(), samples > 0 ? 100.0 * n / samples : 0.0);
  }
  std::printf("\n");
}

void warn_about_open_files(int agents) {
  raise_open_file_limit();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(agents) + 100) {
    std::fprintf(stderr, "warning: %ju open files allowed, fewer than the agents' sessions may need\n",
                 static_cast<std::uintmax_t>(files.rlim_cur));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (!parsed) return 2;
  const Options options = *parsed;
  warn_about_open_files(options.agents);
  corvath_bench::ScratchDir scratch("fleet-load");
  const std::filesystem::path data_dir = scratch.path() / "ctl";
  const Paths paths{scratch.path(), data_dir, tarnex_controller::controller_db_path(data_dir),
                    scratch.path() / "commit-probe.db"};
  if (!prepare_data_dir(options, paths)) return 1;
  auto fleet = enroll_into_store(options, paths.db);
  if (!fleet) return 1;
  const auto init = run_captured({options.corvath, "controller", "init", "--data-dir", data_dir.string()});
  if (!init) return 1;
  const std::string token = capture_after(*init, "admin token: ");
  LoadFigures figures;
  std::fprintf(stderr, "filling the commit probe's database...\n");
  if (!corvath_bench::fill_fleet_sized_store(paths.probe_db, options.agents, options.probe_snapshots)) return 1;
  figures.commit_before_ms = corvath_bench::median_snapshot_commit_ms(paths.probe_db, options.agents, 50);

  const std::uint16_t port = corvath_bench::free_loopback_port();
  ControllerProcess controller(options.corvath, data_dir, port, scratch.path() / "controller.log");
  if (!start_controller(controller, port, paths)) return 1;
  figures.rest_kib = status_kib(controller.pid(), "VmRSS:");
  if (!enroll_through_api(port, token, capture_after(*init, "controller fingerprint: "), *fleet)) return 1;

  std::fprintf(stderr, "load: %d agents, one session each per %.0f s, for %.0f s (%.1f sessions/s asked)\n",
               options.agents, options.interval_s, options.duration_s,
               static_cast<double>(options.agents) / options.interval_s);
  Results results;
  CleanupRun cleanup;
  ProcessWatch watch(controller.pid());
  run_load(options, paths, port, token, *fleet, controller, results, cleanup, watch, figures);

  const SessionSummary sessions = summarise(results, options, figures.cut_s);
  print_sessions(options, *fleet, sessions, figures);
  print_cleanup(options, cleanup, figures);
  print_requests(options, results, sessions, figures);
  print_commits(options, sessions, figures);
  print_process(watch, figures);
  return sessions.failed == 0 ? 0 : 1;
}
