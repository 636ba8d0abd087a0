// Crash-restart soak: a real controller process on 127.0.0.1, a fleet of simulated agents in
// sessions, command jobs created through the API at a steady rate, and the controller killed
// with SIGKILL at seeded random moments and restarted on the same database. Afterwards it
// checks that nothing acknowledged was lost:
//   - the database passes `PRAGMA integrity_check` (after every kill and at the end);
//   - every job the API answered 201 exists with all its assignments;
//   - every output chunk stored before a kill is still stored at the end;
//   - no agent session is refused (and no security audit event is written) while the
//     controller is up, before or after a restart; a session turned away by the controller's
//     admission under load is not refused but told to come back, by design: at its upgrade (503
//     with Retry-After), or right after its proof (the connection dropped, without a close frame,
//     in place of auth_accepted). Those are counted and reported apart, and fail no check; the
//     controller logs no session that ended with an error;
//   - no job is left queued whose targets were all delivered, and none is left undelivered;
//   - every result the controller acknowledged (by closing the session after it) is stored;
//   - no agent is handed a task it refuses (a replayed nonce or a bad signature).
// It prints the counts and exits with 1 when a check fails, 2 when the run itself could not be
// set up.
//
// Usage: crash_restart_soak <corvath binary> [--seed N] [--seconds N] [--agents N]
//                           [--job-rate N] [--interval-ms N] [--kills N]
// The scratch directory is made under $CORVATH_BENCH_DIR (default: the system temp directory);
// it is removed after a clean run and kept, with the controller's logs, when a check fails. An
// interrupted run (SIGINT, SIGTERM, SIGHUP) kills its controller and leaves the directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "simulated_agent.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using corvath_bench::SessionStage;
using corvath_bench::SimulatedAgent;

struct Settings {
  std::string corvath;
  std::uint64_t seed = 0;
  int seconds = 120;  // how long jobs are created; the drain comes on top
  int agents = 200;
  int job_rate = 2;         // jobs per second
  int interval_ms = 10000;  // mean pause between two sessions of one agent
  int kills = 3;
};

// ---- a scratch directory kept when the run fails ------------------------------------------

class RunDir {
 public:
  RunDir() {
    const char* chosen = std::getenv("CORVATH_BENCH_DIR");
    std::error_code error;
    const fs::path base = chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::temp_directory_path(error);
    std::string pattern = (base / "crash-restart-soak-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::exit(2);
    }
    path_ = pattern;
  }
  ~RunDir() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// ---- the database, read directly -------------------------------------------------------------

class Database {
 public:
  explicit Database(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), db_ != nullptr ? sqlite3_errmsg(db_) : "?");
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    // The controller may be writing while the drain looks: wait for its lock as it waits for ours.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool open() const { return db_ != nullptr; }

  // Every row of `sql` as texts; false when the statement fails.
  bool rows(const std::string& sql, std::vector<std::vector<std::string>>& out) const {
    out.clear();
    if (db_ == nullptr) return false;
    sqlite3_stmt* stmt = nullptr;
    if (const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr); rc != SQLITE_OK) {
      if (rc != SQLITE_BUSY) std::fprintf(stderr, "sql error: %s in %s\n", sqlite3_errmsg(db_), sql.c_str());
      return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "sql error: %s in %s\n", sqlite3_errmsg(db_), sql.c_str());
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
  }

  // The first column of the first row, or "" when there is none.
  std::string scalar(const std::string& sql) const {
    std::vector<std::vector<std::string>> out;
    if (!rows(sql, out) || out.empty() || out[0].empty()) return "";
    return out[0][0];
  }
  long count(const std::string& sql) const {
    const std::string text = scalar(sql);
    return text.empty() ? -1 : std::stol(text);
  }

 private:
  sqlite3* db_ = nullptr;
};

// (job id, agent id, stream, index, body) of one stored output chunk.
using ChunkRow = std::tuple<std::string, std::string, std::string, std::string, std::string>;

std::set<ChunkRow> stored_chunks(const Database& db) {
  std::vector<std::vector<std::string>> out;
  db.rows("SELECT job_id, agent_id, stream, chunk_index, body FROM job_output_chunks", out);
  std::set<ChunkRow> chunks;
  for (auto& r : out) chunks.emplace(r[0], r[1], r[2], r[3], r[4]);
  return chunks;
}

// Assignments whose agent has not been handed them, of jobs that can still be handed out.
constexpr const char* kUndelivered =
    "SELECT COUNT(*) FROM task_assignments ta JOIN jobs j ON j.id = ta.job_id "
    "WHERE j.status IN ('queued', 'running') AND NOT EXISTS (SELECT 1 FROM job_targets jt "
    "WHERE jt.job_id = ta.job_id AND jt.agent_id = ta.agent_id)";

// ---- the controller process --------------------------------------------------------------------

// The controller process of the moment, so that an interrupted run does not leave it running.
volatile sig_atomic_t g_controller_pid = -1;

extern "C" void stop_controller_and_exit(int signal) {
  if (g_controller_pid > 0) ::kill(g_controller_pid, SIGKILL);
  ::_exit(128 + signal);
}

class Controller {
 public:
  Controller(std::string binary, fs::path data_dir, std::uint16_t port)
      : binary_(std::move(binary)), data_dir_(std::move(data_dir)), port_(port) {}
  ~Controller() { stop(SIGKILL); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  fs::path database() const { return data_dir_ / "controller" / "tarnex.db"; }
  std::uint16_t port() const { return port_; }

  // Starts `controller start` and waits (at most 30 s) until it answers /healthz.
  bool start() {
    std::vector<std::string> words = {binary_,  "controller",          "start",      "--host",          "127.0.0.1",
                                      "--port", std::to_string(port_), "--data-dir", data_dir_.string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (data_dir_ / "controller.out").string();
    const std::string err = (data_dir_ / "controller.err").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int spawned = ::posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    g_controller_pid = pid_;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto answer = corvath_bench::http_request(port_, "GET", "/healthz", "", "", 2);
      if (answer && answer->status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        g_controller_pid = pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    g_controller_pid = pid_ = -1;
  }

 private:
  std::string binary_;
  fs::path data_dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// ---- what the agents and the job client saw ---------------------------------------------------

// Even while the controller serves, odd from just before a kill until the restarted controller
// answers: a session that starts and ends in the same even phase ran against a live controller.
std::atomic<int> g_phase{0};

bool up_throughout(int before, int after) { return before == after && before % 2 == 0; }

struct AgentRecord {
  std::string agent_id;
  long sessions = 0;
  long completed = 0;
  long interrupted = 0;                   // the controller went down (or was down) during the session
  long refused = 0;                       // handshake refused while the controller was up
  long busy = 0;                          // upgrade answered 503 with Retry-After (admission)
  long turned_away = 0;                   // dropped right after the proof, before auth_accepted (admission)
  std::map<std::string, long> failed_up;  // other failures while up, by stage
  std::vector<double> completed_ms;
  std::vector<corvath_bench::TaskSeen> tasks;
};

struct CreatedJob {
  std::string id;
  std::vector<std::string> targets;
  std::uint64_t assignments = 0;
};

struct JobRecord {
  std::vector<CreatedJob> created;
  long requests = 0;
  long unanswered = 0;
  long refused_up = 0;  // an answer other than 201 while the controller was up
  std::map<int, long> other_status;
};

class Stopper {
 public:
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Waits `pause` or until stop(); true when stopped.
  bool wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pause, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

void agent_loop(std::uint16_t port, const SimulatedAgent& agent, std::uint64_t seed, int interval_ms, int chunks,
                Stopper& stopper, AgentRecord& record) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> pause(interval_ms / 2, interval_ms * 3 / 2);
  tarnex_runner::NonceReplayGuard guard;  // one agent process: its nonces live across sessions
  // Agents start spread over one interval, as a fleet does.
  if (stopper.wait(std::chrono::milliseconds(pause(random) - interval_ms / 2))) return;
  do {
    const int before = g_phase.load();
    const auto begun = Clock::now();
    // A real agent waits on its session without a time-out; a loaded controller queues sessions
    // behind its store lock for many seconds, which must not count as a refusal.
    auto outcome =
        corvath_bench::run_agent_session(port, agent, guard, {.timeout_seconds = 120, .chunks_per_task = chunks});
    const int after = g_phase.load();
    ++record.sessions;
    if (outcome.stage == SessionStage::Completed) {
      ++record.completed;
      record.completed_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    } else if (outcome.stage == SessionStage::Refused) {
      // Only a controller that is up answers; the agent comes back at its next session.
      ++record.busy;
    } else if (!up_throughout(before, after)) {
      ++record.interrupted;
    } else if (outcome.stage == SessionStage::RefusedAfterProof) {
      // The wire does not say why a live controller dropped a session right after a valid proof:
      // the only such drop that writes nothing is the admission's, when the store can serve no
      // more sessions. Refusing the proof itself is audited as "websocket_invalid_signature" and
      // a failure of the controller's own is logged as "controller_websocket_failed"; the checks
      // count both.
      ++record.turned_away;
    } else if (outcome.stage == SessionStage::Challenge || outcome.stage == SessionStage::Accepted) {
      ++record.refused;
    } else {
      ++record.failed_up[corvath_bench::stage_name(outcome.stage)];
    }
    if (outcome.task) record.tasks.push_back(std::move(*outcome.task));
  } while (!stopper.wait(std::chrono::milliseconds(pause(random))));
}

void job_loop(std::uint16_t port, const std::string& admin_token, const std::vector<SimulatedAgent>& agents,
              const Settings& settings, Stopper& stopper, JobRecord& record) {
  std::mt19937_64 random(settings.seed ^ 0x6a6f6273);
  std::uniform_int_distribution<std::size_t> pick(0, agents.size() - 1);
  std::uniform_int_distribution<int> how_many(1, 3);
  const auto period = std::chrono::microseconds(1000000 / std::max(1, settings.job_rate));
  auto next = Clock::now();
  for (long n = 1; !stopper.stopped(); ++n) {
    CreatedJob job{"soak-job-" + std::to_string(n), {}, 0};
    const int targets = how_many(random);
    while (static_cast<int>(job.targets.size()) < targets) {
      const std::string& id = agents[pick(random)].id;
      if (std::find(job.targets.begin(), job.targets.end(), id) == job.targets.end()) job.targets.push_back(id);
    }
    std::string ids;
    for (const auto& id : job.targets) ids.append(ids.empty() ? "" : ",").append(corvath_bench::json_quote(id));
    const std::string body = "{\"job_id\":" + corvath_bench::json_quote(job.id) + ",\"target_agent_ids\":[" + ids +
                             "],\"program\":\"printf\",\"args\":[\"soak\"],\"timeout_seconds\":30," +
                             "\"confirmed_high_risk\":true}";
    const int before = g_phase.load();
    auto answer = corvath_bench::http_request(port, "POST", "/api/jobs/command", admin_token, body, 120);
    const int after = g_phase.load();
    ++record.requests;
    if (answer && answer->status == 201) {
      auto parsed = tarnex_json::parse(answer->body);
      const tarnex_json::Value* count = parsed ? parsed->find("assignment_count") : nullptr;
      job.assignments = count != nullptr ? count->as_u64().value_or(0) : 0;
      record.created.push_back(std::move(job));
    } else if (!answer) {
      ++record.unanswered;
    } else {
      ++record.other_status[answer->status];
      if (up_throughout(before, after)) ++record.refused_up;
    }
    next += period;
    if (stopper.wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()))) break;
  }
}

// ---- the kills ---------------------------------------------------------------------------------

struct KillRecord {
  double at_s = 0;
  double down_s = 0;
  std::string integrity;
  std::size_t chunks = 0;
  long jobs = 0;
  bool restarted = false;
};

// Seconds into the run at which to kill: seeded, inside the job phase, at least 10 s apart.
std::vector<double> kill_moments(std::mt19937_64& random, const Settings& settings) {
  const double first = 8;
  const double last = settings.seconds - 8;
  std::uniform_real_distribution<double> at(first, last);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::vector<double> moments;
    for (int i = 0; i < settings.kills; ++i) moments.push_back(at(random));
    std::sort(moments.begin(), moments.end());
    bool apart = true;
    for (std::size_t i = 1; i < moments.size(); ++i) apart = apart && moments[i] - moments[i - 1] >= 10;
    if (apart) return moments;
  }
  std::vector<double> even;  // too short a run for random gaps: spread them evenly
  for (int i = 0; i < settings.kills; ++i) even.push_back(first + (last - first) * (i + 1) / (settings.kills + 1));
  return even;
}

// Copies the database as the kill left it (with its journal) and reads the copy, so that the
// restarted controller, not this tool, is the one that recovers the original.
KillRecord inspect_after_kill(const fs::path& database, const fs::path& copy_dir, std::set<ChunkRow>& chunks) {
  KillRecord record;
  fs::create_directories(copy_dir);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const fs::path from = database.string() + suffix;
    std::error_code error;
    if (fs::exists(from, error)) fs::copy_file(from, copy_dir / (database.filename().string() + suffix), error);
  }
  Database db(copy_dir / database.filename());
  record.integrity = db.scalar("PRAGMA integrity_check");
  const auto seen = stored_chunks(db);
  record.chunks = seen.size();
  record.jobs = db.count("SELECT COUNT(*) FROM jobs");
  chunks.insert(seen.begin(), seen.end());
  return record;
}

// ---- set-up ------------------------------------------------------------------------------------

std::optional<std::string> init_controller(const Settings& settings, const fs::path& data_dir) {
  const std::string command = settings.corvath + " controller init --data-dir " + data_dir.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "controller init failed:\n%s", text.c_str());
    return std::nullopt;
  }
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("admin token: (admin-[0-9A-Z]+)"))) return std::nullopt;
  return match[1].str();
}

std::vector<SimulatedAgent> enroll_fleet(std::uint16_t port, const std::string& admin_token, int count) {
  std::vector<SimulatedAgent> agents;
  auto token = corvath_bench::create_enrollment_token(port, admin_token, static_cast<std::uint32_t>(count), "soak=yes");
  if (!token) return agents;
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "soak-agent-%03d", i);
    auto agent = corvath_bench::enroll_agent(port, *token, id, std::string("host-") + (id + 11));
    if (!agent) break;
    agents.push_back(std::move(*agent));
  }
  return agents;
}

bool parse_settings(int argc, char** argv, Settings& settings) {
  if (argc < 2) return false;
  settings.corvath = fs::absolute(argv[1]).string();
  settings.seed = std::random_device{}();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seed") {
      settings.seed = std::stoull(value);
    } else if (name == "--seconds") {
      settings.seconds = std::stoi(value);
    } else if (name == "--agents") {
      settings.agents = std::stoi(value);
    } else if (name == "--job-rate") {
      settings.job_rate = std::stoi(value);
    } else if (name == "--interval-ms") {
      settings.interval_ms = std::stoi(value);
    } else if (name == "--kills") {
      settings.kills = std::stoi(value);
    } else {
      return false;
    }
  }
  return (argc % 2) == 0 && settings.seconds >= 30 && settings.agents > 0 && settings.interval_ms >= 100;
}

long lines_containing(const fs::path& file, std::string_view text) {
  std::ifstream in(file);
  long n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// ---- the checks --------------------------------------------------------------------------------

class Verdicts {
 public:
  void check(const std::string& name, bool passed, const std::string& detail) {
    std::printf("  [%s] %s: %s\n", passed ? "ok" : "FAILED", name.c_str(), detail.c_str());
    failed_ = failed_ || !passed;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

void check_jobs(const Database& db, const JobRecord& jobs, Verdicts& verdicts) {
  std::vector<std::vector<std::string>> out;
  db.rows("SELECT job_id, agent_id FROM task_assignments", out);
  std::map<std::string, std::set<std::string>> stored;
  for (auto& r : out) stored[r[0]].insert(r[1]);
  db.rows("SELECT id FROM jobs", out);
  std::set<std::string> existing;
  for (auto& r : out) existing.insert(r[0]);
  long missing = 0;
  long incomplete = 0;
  std::string example;
  for (const auto& job : jobs.created) {
    if (existing.count(job.id) == 0) {
      ++missing;
      if (example.empty()) example = job.id + " missing";
      continue;
    }
    const std::set<std::string> wanted(job.targets.begin(), job.targets.end());
    if (stored[job.id] != wanted || job.assignments != wanted.size()) {
      ++incomplete;
      if (example.empty()) example = job.id + " has " + std::to_string(stored[job.id].size()) + " assignments";
    }
  }
  verdicts.check("every job answered 201 exists with all its assignments", missing == 0 && incomplete == 0,
                 std::to_string(jobs.created.size()) + " jobs, " + std::to_string(missing) + " missing, " +
                     std::to_string(incomplete) + " with other assignments" +
                     (example.empty() ? "" : " (" + example + ")"));
}

void check_chunks(const Database& db, const std::set<ChunkRow>& before_kills, const std::vector<AgentRecord>& records,
                  Verdicts& verdicts) {
  const std::set<ChunkRow> final_chunks = stored_chunks(db);
  long lost = 0;
  for (const auto& chunk : before_kills) lost += final_chunks.count(chunk) == 0 ? 1 : 0;
  verdicts.check("every output chunk stored before a kill is still stored", lost == 0,
                 std::to_string(before_kills.size()) + " chunks seen after the kills, " + std::to_string(lost) +
                     " lost; " + std::to_string(final_chunks.size()) + " stored at the end");

  // Results the controller acknowledged by closing the session after them.
  std::vector<std::vector<std::string>> out;
  db.rows("SELECT job_id, agent_id, status FROM job_targets", out);
  std::map<std::pair<std::string, std::string>, std::string> targets;
  for (auto& r : out) targets[{r[0], r[1]}] = r[2];
  long acknowledged = 0;
  long result_lost = 0;
  long chunk_lost = 0;
  for (std::size_t a = 0; a < records.size(); ++a) {
    for (const auto& task : records[a].tasks) {
      if (!task.result_acknowledged) continue;
      ++acknowledged;
      const std::string& agent_id = records[a].agent_id;
      const auto found = targets.find({task.job_id, agent_id});
      if (found == targets.end() || (found->second != "success" && found->second != "failed")) ++result_lost;
      for (const auto& chunk : task.chunks) {
        const ChunkRow row{task.job_id, agent_id, "stdout", std::to_string(chunk.sequence), chunk.data};
        chunk_lost += final_chunks.count(row) == 0 ? 1 : 0;
      }
    }
  }
  verdicts.check("every acknowledged result is stored with its chunks", result_lost == 0 && chunk_lost == 0,
                 std::to_string(acknowledged) + " acknowledged, " + std::to_string(result_lost) + " results and " +
                     std::to_string(chunk_lost) + " chunks lost");
}

// ---- the run -----------------------------------------------------------------------------------

struct Kills {
  std::vector<KillRecord> records;
  std::set<ChunkRow> chunks_before;  // every chunk seen in the database right after a kill
  bool restart_failed = false;
};

// Kills the controller at each moment (seconds after `started`), looks at what it left and
// starts it again on the same database.
Kills kill_and_restart(Controller& controller, const fs::path& run_dir, const std::vector<double>& moments,
                       Clock::time_point started) {
  auto seconds_since_start = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  Kills kills;
  for (std::size_t k = 0; k < moments.size() && !kills.restart_failed; ++k) {
    std::this_thread::sleep_until(
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(moments[k])));
    ++g_phase;
    const double at = seconds_since_start();
    controller.stop(SIGKILL);
    KillRecord record = inspect_after_kill(controller.database(), run_dir / ("after-kill-" + std::to_string(k + 1)),
                                           kills.chunks_before);
    record.at_s = at;
    record.restarted = controller.start();
    kills.restart_failed = !record.restarted;
    record.down_s = seconds_since_start() - at;
    ++g_phase;
    std::printf("kill %zu at %.1f s: integrity %s, %ld jobs and %zu chunks stored; back in %.2f s\n", k + 1, at,
                record.integrity.c_str(), record.jobs, record.chunks, record.down_s);
    std::fflush(stdout);
    kills.records.push_back(std::move(record));
  }
  return kills;
}

// Waits while the agents keep their sessions until every assignment has been handed out. An
// agent takes one task per session, so a backlog takes a while; it gives up when the backlog
// stops shrinking. Returns the seconds it waited.
double drain(const Controller& controller) {
  long fewest = -1;
  const auto drain_started = Clock::now();
  auto last_progress = drain_started;
  while (Clock::now() - drain_started < 300s && Clock::now() - last_progress < 60s) {
    long undelivered = -1;
    {
      // A busy controller can hold its lock past this reader's time-out: then ask again.
      Database db(controller.database());
      undelivered = db.count(kUndelivered);
    }
    if (undelivered == 0) break;
    if (undelivered > 0 && (fewest < 0 || undelivered < fewest)) {
      fewest = undelivered;
      last_progress = Clock::now();
    }
    std::this_thread::sleep_for(1s);
  }
  return std::chrono::duration<double>(Clock::now() - drain_started).count();
}

// ---- the report ----------------------------------------------------------------------------------

struct Totals {
  AgentRecord sessions;  // summed over the agents
  long failed_up = 0;
  std::string failed_stages;
  long tasks = 0;
  long acknowledged = 0;
  long refused_tasks = 0;
  std::string refusal_example;
};

Totals add_up(const std::vector<AgentRecord>& records) {
  Totals total;
  for (const auto& r : records) {
    total.sessions.sessions += r.sessions;
    total.sessions.completed += r.completed;
    total.sessions.interrupted += r.interrupted;
    total.sessions.refused += r.refused;
    total.sessions.busy += r.busy;
    total.sessions.turned_away += r.turned_away;
    total.sessions.completed_ms.insert(total.sessions.completed_ms.end(), r.completed_ms.begin(), r.completed_ms.end());
    for (const auto& [stage, n] : r.failed_up) total.sessions.failed_up[stage] += n;
    for (const auto& task : r.tasks) {
      ++total.tasks;
      total.acknowledged += task.result_acknowledged ? 1 : 0;
      if (!task.refused.empty()) {
        ++total.refused_tasks;
        if (total.refusal_example.empty()) total.refusal_example = task.job_id + ": " + task.refused;
      }
    }
  }
  for (const auto& [stage, n] : total.sessions.failed_up) {
    total.failed_up += n;
    total.failed_stages += " " + stage + "=" + std::to_string(n);
  }
  std::sort(total.sessions.completed_ms.begin(), total.sessions.completed_ms.end());
  return total;
}

void print_counts(const Database& db, const Totals& total, const JobRecord& jobs, const fs::path& data_dir) {
  std::printf("jobs: %ld requests, %zu created (201), %ld unanswered (controller killed or down)", jobs.requests,
              jobs.created.size(), jobs.unanswered);
  for (const auto& [status, n] : jobs.other_status) std::printf(", %ld answered %d", n, status);
  std::printf("\nstored: %ld jobs, %ld assignments, %ld delivered, %ld output chunks, %ld facts snapshots\n",
              db.count("SELECT COUNT(*) FROM jobs"), db.count("SELECT COUNT(*) FROM task_assignments"),
              db.count("SELECT COUNT(*) FROM job_targets"), db.count("SELECT COUNT(*) FROM job_output_chunks"),
              db.count("SELECT COUNT(*) FROM facts_snapshots"));
  std::printf("job status:");
  std::vector<std::vector<std::string>> out;
  db.rows("SELECT status, COUNT(*) FROM jobs GROUP BY status ORDER BY status", out);
  for (auto& r : out) std::printf(" %s=%s", r[0].c_str(), r[1].c_str());
  std::printf(" (a task handed out in a session that a kill cut stays running until its deadline passes, then fails: delivery is at most once)\n");
  const AgentRecord& s = total.sessions;
  std::printf(
      "sessions: %ld, %ld completed, %ld cut or refused connection by a kill, %ld refused while up, "
      "%ld failed otherwise while up%s\n",
      s.sessions, s.completed, s.interrupted, s.refused, total.failed_up, total.failed_stages.c_str());
  std::printf(
      "sessions turned away under load (not a failure): %ld at the upgrade (503 with Retry-After), %ld right after "
      "the proof (dropped before auth_accepted)\n",
      s.busy, s.turned_away);
  auto percentile = [&](double p) {
    return s.completed_ms.empty()
               ? 0.0
               : s.completed_ms[static_cast<std::size_t>(p * static_cast<double>(s.completed_ms.size() - 1))];
  };
  std::printf("completed session time: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", percentile(0.5), percentile(0.99),
              percentile(1.0));
  std::printf("controller log: %ld sessions ended with an error, %ld lines at level ERROR\n",
              lines_containing(data_dir / "controller.err", "controller_websocket_failed"),
              lines_containing(data_dir / "controller.err", "ERROR"));
  std::printf("tasks handed to agents: %ld, %ld results acknowledged, %ld refused by the agent\n", total.tasks,
              total.acknowledged, total.refused_tasks);
}

// Every check, printed; true when all passed.
bool run_checks(const Database& db, const Settings& settings, const Kills& kills, const Totals& total,
                const JobRecord& jobs, const std::vector<AgentRecord>& records, const fs::path& data_dir) {
  std::printf("\nchecks:\n");
  Verdicts verdicts;
  verdicts.check("controller restarted after every kill",
                 !kills.restart_failed && static_cast<int>(kills.records.size()) == settings.kills,
                 std::to_string(kills.records.size()) + " kills");
  bool every_integrity_ok = true;
  for (const auto& k : kills.records) every_integrity_ok = every_integrity_ok && k.integrity == "ok";
  const std::string final_integrity = db.scalar("PRAGMA integrity_check");
  verdicts.check("PRAGMA integrity_check is ok", every_integrity_ok && final_integrity == "ok",
                 "after the kills and at the end: " + final_integrity);
  check_jobs(db, jobs, verdicts);
  check_chunks(db, kills.chunks_before, records, verdicts);
  // What the session refused is audited as "websocket_..."; the start-up's own security event
  // (plain HTTP) is not a refusal.
  const long audited_refusals =
      db.count("SELECT COUNT(*) FROM audit_events WHERE category = 'security' AND action LIKE 'websocket%'");
  verdicts.check(
      "no agent session refused while the controller was up", total.sessions.refused == 0 && audited_refusals == 0,
      std::to_string(total.sessions.refused) + " refused, " + std::to_string(audited_refusals) +
          " refusals audited (" + std::to_string(total.sessions.busy) + " turned away at the upgrade and " +
          std::to_string(total.sessions.turned_away) + " right after the proof under load, counted apart)");
  verdicts.check("no session failed otherwise while the controller was up", total.failed_up == 0,
                 std::to_string(total.failed_up) + total.failed_stages);
  // An agent sees a session that the controller failed right after the proof as it sees one
  // turned away there; only the controller's log tells them apart (a killed controller logs
  // nothing, and turning an agent away is not an error).
  const long failed_at_controller = lines_containing(data_dir / "controller.err", "controller_websocket_failed");
  verdicts.check("no session ended with an error at the controller", failed_at_controller == 0,
                 std::to_string(failed_at_controller) + " controller_websocket_failed lines");
  verdicts.check("no job request refused while the controller was up", jobs.refused_up == 0,
                 std::to_string(jobs.refused_up));
  const long queued_delivered = db.count(
      "SELECT COUNT(*) FROM jobs j WHERE j.status = 'queued' AND NOT EXISTS (SELECT 1 FROM task_assignments ta "
      "WHERE ta.job_id = j.id AND NOT EXISTS (SELECT 1 FROM job_targets jt WHERE jt.job_id = ta.job_id "
      "AND jt.agent_id = ta.agent_id))");
  verdicts.check("no job left queued whose targets were all delivered", queued_delivered == 0,
                 std::to_string(queued_delivered));
  const long undelivered = db.count(kUndelivered);
  verdicts.check("every assignment handed out after the drain", undelivered == 0, std::to_string(undelivered));
  verdicts.check(
      "no task refused by its agent (replayed or badly signed)", total.refused_tasks == 0,
      std::to_string(total.refused_tasks) + (total.refusal_example.empty() ? "" : " (" + total.refusal_example + ")"));
  return !verdicts.failed();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse_settings(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: crash_restart_soak <corvath binary> [--seed N] [--seconds N>=30] [--agents N] "
                 "[--job-rate N] [--interval-ms N] [--kills N]\n");
    return 2;
  }
  std::printf("crash-restart soak: seed %llu, %d agents, %d jobs/s for %d s, session every ~%d ms, %d kills\n",
              static_cast<unsigned long long>(settings.seed), settings.agents, settings.job_rate, settings.seconds,
              settings.interval_ms, settings.kills);
  std::fflush(stdout);
  struct sigaction on_stop {};
  on_stop.sa_handler = stop_controller_and_exit;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &on_stop, nullptr);
  RunDir run;
  const fs::path data_dir = run.path() / "data";
  auto admin_token = init_controller(settings, data_dir);
  if (!admin_token) return 2;
  Controller controller(settings.corvath, data_dir, corvath_bench::free_loopback_port());
  if (!controller.start()) {
    std::fprintf(stderr, "controller did not start; logs in %s\n", data_dir.c_str());
    run.keep();
    return 2;
  }
  const std::uint16_t port = controller.port();
  const std::vector<SimulatedAgent> agents = enroll_fleet(port, *admin_token, settings.agents);
  if (static_cast<int>(agents.size()) != settings.agents) {
    std::fprintf(stderr, "enrolled only %zu of %d agents\n", agents.size(), settings.agents);
    return 2;
  }
  std::printf("controller on 127.0.0.1:%u, %zu agents enrolled through the API, data in %s\n", port, agents.size(),
              data_dir.c_str());
  std::fflush(stdout);

  std::mt19937_64 random(settings.seed);
  const std::vector<double> moments = kill_moments(random, settings);
  Stopper agents_stop;
  Stopper jobs_stop;
  std::vector<AgentRecord> agent_records(agents.size());
  JobRecord job_record;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agent_records[i].agent_id = agents[i].id;
    threads.emplace_back(agent_loop, port, std::cref(agents[i]), settings.seed + 1 + i, settings.interval_ms,
                         1 + static_cast<int>(i % 3), std::ref(agents_stop), std::ref(agent_records[i]));
  }
  std::thread job_thread(job_loop, port, std::cref(*admin_token), std::cref(agents), std::cref(settings),
                         std::ref(jobs_stop), std::ref(job_record));
  const auto started = Clock::now();
  const Kills kills = kill_and_restart(controller, run.path(), moments, started);
  if (!kills.restart_failed) std::this_thread::sleep_until(started + std::chrono::seconds(settings.seconds));
  jobs_stop.stop();
  job_thread.join();
  const double jobs_s = std::chrono::duration<double>(Clock::now() - started).count();
  const double drain_s = kills.restart_failed ? 0.0 : drain(controller);
  agents_stop.stop();
  for (auto& t : threads) t.join();
  controller.stop(SIGKILL);

  const Database db(controller.database());
  const Totals total = add_up(agent_records);
  std::printf("\nrun: %.1f s of jobs, drain %.1f s, %zu kills\n", jobs_s, drain_s, kills.records.size());
  print_counts(db, total, job_record, data_dir);
  if (!run_checks(db, settings, kills, total, job_record, agent_records, data_dir)) {
    run.keep();
    std::printf("\nFAILED: database, copies after each kill and controller logs kept in %s\n", run.path().c_str());
    return 1;
  }
  std::printf("\nall checks passed\n");
  return 0;
}
