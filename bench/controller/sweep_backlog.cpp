// A job of many targets that expires before any agent comes for it: the real `corvath` binary as
// `controller start` on 127.0.0.1, its store filled beforehand with N agents (10,000 by default)
// and one command job with an assignment for each, all expiring a few seconds after the start.
// While the controller finishes the backlog, an operator reads one agent every 20 ms over a
// keep-alive connection and lists the jobs every 2 s.
//
// Printed: how long after the expiry the last target was finished, the controller's CPU time
// from the expiry to then, and the single-agent read's p50, p99 and slowest while the backlog
// ran, beside the same read's p99 before the expiry (the limit measured in this run); each
// against its goal (30 s, 5 s of CPU, p99 under 50 ms).
//
// Usage: sweep_backlog --corvath PATH [--targets N] [--expire-after-seconds S]
// The scratch directory goes under $CORVATH_BENCH_DIR (default: the system temp directory); put it
// on the disk whose commit time matters, not on a tmpfs.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "local_fleet.h"
#include "simulated_agent.h"
#include "tarnex/controller/config.h"
#include "tarnex/testing/net_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvath_bench::ControllerProcess;

struct Options {
  std::string corvath;
  int targets = 10'000;
  int expire_after_seconds = 8;
};

bool read_options(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--corvath") {
      options.corvath = argv[i + 1];
    } else if (name == "--targets") {
      options.targets = std::stoi(argv[i + 1]);
    } else if (name == "--expire-after-seconds") {
      options.expire_after_seconds = std::stoi(argv[i + 1]);
    } else {
      return false;
    }
  }
  return !options.corvath.empty() && options.targets > 0;
}

bool exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "sweep_backlog: %s: %s\n", sql.c_str(), message != nullptr ? message : "");
  sqlite3_free(message);
  return ok;
}

// N agents and one queued job with an assignment for each, expiring at `expires_at` (seconds).
bool fill_store(const std::string& db_path, int targets, long long expires_at) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  const std::string n = std::to_string(targets);
  const bool ok =
      exec(db,
           "BEGIN;"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
           "INSERT INTO agents (id, name, public_key, fingerprint, status) SELECT printf('agent-%06d', i), "
           "printf('host-%06d', i), 'pk', printf('%016d', i), 'online' FROM n;"
           "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, command_program) "
           "VALUES ('job-backlog', 'queued', 'high', 'admin_confirmation', 30000, 'id');"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
           "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, expires_at) "
           "SELECT printf('task-%06d', i), 'job-backlog', printf('agent-%06d', i), printf('nonce-%06d', i), 'p', "
           "'s', " + std::to_string(expires_at) + " FROM n;"
           "COMMIT");
  sqlite3_close(db);
  return ok;
}

// The controller's user plus system CPU time so far, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return -1;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The job's status as stored, read without the controller: one short read lock.
std::string job_status(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  std::string status;
  if (sqlite3_prepare_v2(db, "SELECT status FROM jobs WHERE id = 'job-backlog'", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return status;
}

struct Sample {
  Clock::time_point at;
  double ms;
};

// Reads one agent every 20 ms over one keep-alive connection until told to stop.
class AgentReader {
 public:
  AgentReader(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~AgentReader() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  int failures() const { return failures_; }

 private:
  void loop() {
    tarnex_testing::Connection c(port_, nullptr, 60);
    const std::string request = "GET /api/agents/agent-000001 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                token_ + "\r\n\r\n";
    while (!done_) {
      const auto start = Clock::now();
      auto answer = c.send(request) ? c.read_response() : std::nullopt;
      if (!answer || answer->status != 200) {
        ++failures_;
        return;
      }
      {
        std::lock_guard lock(mutex_);
        samples_.push_back({start, std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
      }
      std::this_thread::sleep_until(start + 20ms);
    }
  }

  std::uint16_t port_;
  std::string token_;
  std::atomic<bool> done_{false};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::vector<double> between(const std::vector<Sample>& samples, Clock::time_point from, Clock::time_point to) {
  std::vector<double> out;
  for (const auto& s : samples) {
    if (s.at >= from && s.at <= to) out.push_back(s.ms);
  }
  return out;
}

struct Figures {
  double finished_after_s = -1;
  double cpu_s = -1;
  std::vector<double> before;
  std::vector<double> during;
  int read_failures = 0;
};

void report(const Figures& f, int targets) {
  const double p99 = percentile(f.during, 0.99);
  std::printf("targets: %d, expired undelivered\n", targets);
  std::printf("finished %.1f s after the expiry (goal < 30 s): %s\n", f.finished_after_s,
              f.finished_after_s >= 0 && f.finished_after_s < 30 ? "met" : "MISSED");
  std::printf("controller CPU from the expiry to the last finish: %.2f s (goal < 5 s): %s\n", f.cpu_s,
              f.cpu_s >= 0 && f.cpu_s < 5 ? "met" : "MISSED");
  std::printf("single-agent GET while the backlog ran: %zu reads, p50 %.1f ms, p99 %.1f ms, slowest %.1f ms "
              "(goal p99 < 50 ms): %s\n",
              f.during.size(), percentile(f.during, 0.5), p99,
              f.during.empty() ? 0.0 : *std::max_element(f.during.begin(), f.during.end()),
              !f.during.empty() && p99 < 50 ? "met" : "MISSED");
  std::printf("the same GET before the expiry: %zu reads, p99 %.1f ms (ratio during/before %.1f)\n", f.before.size(),
              percentile(f.before, 0.99), p99 / std::max(percentile(f.before, 0.99), 0.001));
  if (f.read_failures > 0) std::printf("failed reads: %d\n", f.read_failures);
}

// Runs the controller over the filled store and measures the backlog's end.
Figures measure(const Options& options, const corvath_bench::ScratchDir& dir, const std::string& token,
                const std::string& db_path, Clock::time_point expiry) {
  Figures figures;
  const std::uint16_t port = corvath_bench::free_loopback_port();
  ControllerProcess controller(options.corvath, dir.path(), "ctl", port);
  for (int i = 0; i < 2000 && !corvath_bench::healthy(port) && controller.alive(); ++i) std::this_thread::sleep_for(10ms);
  if (!controller.alive()) {
    std::fprintf(stderr, "sweep_backlog: the controller did not start\n");
    return figures;
  }
  AgentReader reader(port, token);
  std::this_thread::sleep_until(expiry);
  const double cpu_at_expiry = cpu_seconds(controller.pid());
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  auto next_listing = Clock::now();
  Clock::time_point finished{};
  while (Clock::now() < expiry + 120s) {
    if (Clock::now() >= next_listing) {
      (void)corvath_bench::http_request(port, "GET", "/api/jobs", token);
      next_listing += 2s;
    }
    if (job_status(db) == "failed") {
      finished = Clock::now();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  sqlite3_close(db);
  if (finished != Clock::time_point{}) {
    figures.finished_after_s = std::chrono::duration<double>(finished - expiry).count();
    figures.cpu_s = cpu_seconds(controller.pid()) - cpu_at_expiry;
  }
  reader.stop();
  const auto samples = reader.samples();
  figures.before = between(samples, Clock::time_point{}, expiry);
  figures.during = between(samples, expiry, finished != Clock::time_point{} ? finished : Clock::now());
  figures.read_failures = reader.failures();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!read_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: sweep_backlog --corvath PATH [--targets N] [--expire-after-seconds S]\n");
    return 2;
  }
  corvath_bench::ScratchDir dir("sweep_backlog");
  const auto [initialised, init_out] =
      corvath_bench::run_corvath(options.corvath, {"controller", "init", "--data-dir", "ctl"}, dir.path());
  const std::size_t label = init_out.find("admin token: ");
  const std::size_t start = label == std::string::npos ? init_out.size() : label + 13;
  const std::string token = init_out.substr(start, init_out.find('\n', start) - start);
  if (!initialised || token.empty()) {
    std::fprintf(stderr, "sweep_backlog: controller init failed\n");
    return 1;
  }
  const std::string db_path = tarnex_controller::controller_db_path(dir.path() / "ctl").string();
  const auto wall_expiry = std::chrono::system_clock::now() + std::chrono::seconds(options.expire_after_seconds);
  const auto expiry_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall_expiry.time_since_epoch()).count();
  if (!fill_store(db_path, options.targets, expiry_seconds)) return 1;
  // The envelopes expire at the start of that second.
  const auto expiry = Clock::now() + (std::chrono::system_clock::time_point(std::chrono::seconds(expiry_seconds)) -
                                      std::chrono::system_clock::now());
  const Figures figures = measure(options, dir, token, db_path, expiry);
  report(figures, options.targets);
  const bool met = figures.finished_after_s >= 0 && figures.finished_after_s < 30 && figures.cpu_s < 5 &&
                   !figures.during.empty() && percentile(figures.during, 0.99) < 50;
  return met ? 0 : 1;
}
