// The retention clean-up at fleet scale.
//
//   retention_bench generate --output PATH [--agents N] [--sessions N] [--interval-seconds S]
//                            [--newest-age-seconds A]
//     writes a controller database holding the snapshots of N agents (default 10,000) over N
//     sessions each (default 2,880: a day at one session every 30 seconds), one facts and one
//     metrics row per session, shaped as the agent sends them; the newest session lies A seconds
//     (default 86,400) before now, so `retention cleanup --older-than-days 1` removes all of it.
//     The schema is the store's own; the rows go in through big transactions with the journal
//     off, which is safe only because the file is new. Prints the rows, the file size and the
//     time taken. PATH must not exist; put it at <data-dir>/controller/tarnex.db to run the
//     command line on it.
//
//   retention_bench cleanup --db PATH [--older-than-days D] [--batch-rows N] [--dry-run]
//     runs the store's clean-up on PATH (default cut-off: one day) while a writer on a second
//     connection stores one facts snapshot after another, as agent sessions do, and reports the
//     clean-up's total time, its longest deleting statement and the writer's worst wait against
//     the store's busy time-out (a wait longer than that is a failed session).
//
//   retention_bench
//     both at a small scale (1,000 agents, 144 sessions) in a scratch directory.

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tarnex/store/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnex_store::SqliteStore;

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "retention_bench: %s\n"
               "usage: retention_bench generate --output PATH [--agents N] [--sessions N] "
               "[--interval-seconds S] [--newest-age-seconds A]\n"
               "       retention_bench cleanup --db PATH [--older-than-days D] [--batch-rows N] [--dry-run]\n"
               "       retention_bench\n",
               why);
  std::exit(2);
}

long long number_option(const char* name, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) usage((std::string("bad value for ") + name).c_str());
  return value;
}

// ---- the generator ------------------------------------------------------------------------------

struct GenerateOptions {
  std::string output;
  long long agents = 10000;
  long long sessions = 2880;
  long long interval_seconds = 30;
  long long newest_age_seconds = 86400;
};

class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open");
  }
  ~RawConnection() {
    for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sql);
    statements_.push_back(stmt);
    return stmt;
  }
  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail(sqlite3_sql(stmt));
    sqlite3_reset(stmt);
  }
  void bind_text(sqlite3_stmt* stmt, int index, const char* text, int size) {
    if (sqlite3_bind_text(stmt, index, text, size, SQLITE_STATIC) != SQLITE_OK) fail("bind");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "retention_bench: %s: %s\n", what, sqlite3_errmsg(db_));
    std::exit(1);
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// Agent ids as the controller makes them: a prefix and 26 characters of Crockford base32.
std::string agent_id(long long n) {
  static const char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "agent-01JF";
  unsigned long long v = static_cast<unsigned long long>(n) * 2654435761ULL + 977ULL;
  for (int i = 0; i < 22; ++i) {
    id += kDigits[v % 32];
    v = v / 32 + static_cast<unsigned long long>(n + i) * 40503ULL;
  }
  return id;
}

std::string hex64(long long n, char salt) {
  char text[65];
  unsigned long long v = static_cast<unsigned long long>(n) * 0x9E3779B97F4A7C15ULL + static_cast<unsigned char>(salt);
  for (int i = 0; i < 64; ++i) {
    v ^= v >> 13;
    v *= 0xBF58476D1CE4E5B9ULL;
    text[i] = "0123456789abcdef"[(v >> 59) & 15];
  }
  text[64] = '\0';
  return text;
}

void insert_agents(RawConnection& db, const GenerateOptions& o, long long now) {
  sqlite3_stmt* stmt = db.prepare(
      "INSERT INTO agents (id, name, public_key, fingerprint, labels, status, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'online', ?6)");
  db.exec("BEGIN");
  for (long long n = 0; n < o.agents; ++n) {
    const std::string id = agent_id(n);
    char name[32];
    std::snprintf(name, sizeof name, "fleet-%06lld", n);
    const std::string key = hex64(n, 'k');
    const std::string fingerprint = hex64(n, 'f');
    const char* labels = n % 2 == 0 ? "role=web\nenv=prod" : "role=db\nenv=prod";
    db.bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()));
    db.bind_text(stmt, 2, name, -1);
    db.bind_text(stmt, 3, key.c_str(), 64);
    db.bind_text(stmt, 4, fingerprint.c_str(), 64);
    db.bind_text(stmt, 5, labels, -1);
    sqlite3_bind_int64(stmt, 6, now);
    db.run(stmt);
  }
  db.exec("COMMIT");
}

// The documents as the agent writes them (compact, keys sorted), with the numbers that change
// between machines and sessions varied.
int facts_body(char* out, std::size_t size, long long agent, long long session) {
  return std::snprintf(
      out, size,
      R"({"arch":"x86_64","cpu":{"logical_count":%lld},"degraded":{"signals":[],"status":false},)"
      R"("disk":{"available_kb":%lld,"root_mount_known":true,"total_kb":264212084,"usage_available":true,)"
      R"("used_kb":%lld,"used_percent":%lld},"family":"unix","hostname":"fleet-%06lld",)"
      R"("memory":{"available_kb":%lld,"total_kb":24682084},"network":{"interfaces":["lo","eth0"]},)"
      R"("os":"linux","runtime":{"executable":"corvath","pid":%lld}})",
      2 + agent % 31, 57763004 - session * 13, 42574184 + session * 13, 16 + agent % 60, agent,
      21371656 - (agent * 7919 + session * 104729) % 4000000, 1000 + agent % 30000);
}

int metrics_body(char* out, std::size_t size, long long agent, long long session) {
  return std::snprintf(
      out, size,
      R"({"cpu":{"logical_count":%lld},"disk":{"available_kb":%lld,"total_kb":264212084,)"
      R"("usage_available":true,"used_kb":%lld,"used_percent":%lld},)"
      R"("memory":{"available_kb":%lld,"total_kb":24682084},"process":{"count":%lld,"pid":%lld},)"
      R"("service":{"failed_units":[],"failed_units_count":null,"status_available":false}})",
      2 + agent % 31, 57763004 - session * 13, 42574184 + session * 13, 16 + agent % 60,
      21371656 - (agent * 7919 + session * 104729) % 4000000, 120 + (agent + session) % 200,
      1000 + agent % 30000);
}

int generate(const GenerateOptions& o) {
  if (o.output.empty()) usage("generate needs --output PATH");
  if (std::filesystem::exists(o.output)) usage(("output exists: " + o.output).c_str());
  const auto started = Clock::now();
  {
    auto store = SqliteStore::open(o.output);
    if (!store) {
      std::fprintf(stderr, "retention_bench: store error: %s\n", store.error().debug().c_str());
      return 1;
    }
  }
  RawConnection db(o.output);
  // A new file that nobody else has open: no journal, no syncs, a cache that holds the last
  // index page of every agent (each session touches all of them). Journal mode OFF lasts for
  // this connection only; the file is an ordinary one afterwards.
  db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -131072;"
          "PRAGMA locking_mode = EXCLUSIVE; PRAGMA foreign_keys = OFF;");
  const long long now = static_cast<long long>(std::time(nullptr));
  insert_agents(db, o, now);
  // Each agent's documents are made once: the clean-up's cost depends on the rows' sizes and
  // layout, not on their numbers, and formatting 58 million documents would double the time.
  struct AgentRows {
    std::string id;
    std::string facts;
    std::string metrics;
  };
  std::vector<AgentRows> rows_of(static_cast<std::size_t>(o.agents));
  char body[1024];
  for (long long n = 0; n < o.agents; ++n) {
    auto& r = rows_of[static_cast<std::size_t>(n)];
    r.id = agent_id(n);
    r.facts.assign(body, static_cast<std::size_t>(facts_body(body, sizeof body, n, n % 2880)));
    r.metrics.assign(body, static_cast<std::size_t>(metrics_body(body, sizeof body, n, n % 2880)));
  }

  sqlite3_stmt* facts = db.prepare("INSERT INTO facts_snapshots (agent_id, body, collected_at) VALUES (?1, ?2, ?3)");
  sqlite3_stmt* metrics =
      db.prepare("INSERT INTO metrics_snapshots (agent_id, body, collected_at) VALUES (?1, ?2, ?3)");
  const long long newest = now - o.newest_age_seconds;
  db.exec("BEGIN");
  for (long long s = 0; s < o.sessions; ++s) {
    const long long collected = newest - (o.sessions - 1 - s) * o.interval_seconds;
    for (long long a = 0; a < o.agents; ++a) {
      const auto& r = rows_of[static_cast<std::size_t>(a)];
      for (sqlite3_stmt* stmt : {facts, metrics}) {
        const std::string& body_text = stmt == facts ? r.facts : r.metrics;
        db.bind_text(stmt, 1, r.id.c_str(), static_cast<int>(r.id.size()));
        db.bind_text(stmt, 2, body_text.c_str(), static_cast<int>(body_text.size()));
        sqlite3_bind_int64(stmt, 3, collected);
        db.run(stmt);
      }
    }
    if ((s + 1) % 60 == 0) {
      db.exec("COMMIT; BEGIN");
      std::fprintf(stderr, "\r  %lld/%lld sessions, %.0f s", s + 1, o.sessions, seconds_since(started));
    }
  }
  db.exec("COMMIT");
  std::fprintf(stderr, "\n");
  const double seconds = seconds_since(started);
  const long long rows = o.agents * o.sessions * 2;
  const double mib = static_cast<double>(std::filesystem::file_size(o.output)) / (1024.0 * 1024.0);
  std::printf("generated %s\n", o.output.c_str());
  std::printf("  agents=%lld sessions=%lld facts_snapshots=%lld metrics_snapshots=%lld rows=%lld\n", o.agents,
              o.sessions, rows / 2, rows / 2, rows);
  std::printf("  collected_at from %lld to %lld (interval %lld s)\n",
              newest - (o.sessions - 1) * o.interval_seconds, newest, o.interval_seconds);
  std::printf("  file size %.1f MiB, %.1f s, %.0f rows/s, %.1f MiB/s\n", mib, seconds,
              static_cast<double>(rows) / seconds, mib / seconds);
  return 0;
}

// ---- the clean-up beside a writer ---------------------------------------------------------------

struct CleanupOptions {
  std::string db;
  long long older_than_days = 1;
  long long batch_rows = tarnex_store::RetentionOptions{}.batch_rows;
  bool dry_run = false;
};

// Stores one facts snapshot after another on its own connection, as the controller does for
// each session, and keeps the time each insert took. Its busy time-out is far beyond the
// store's, so that a wait the store would have given up on is measured, not cut short.
class Writer {
 public:
  Writer(const std::string& path, std::string agent)
      : store_(must_open(path, SqliteStore::open(path, {.busy_timeout = std::chrono::minutes(30)}))),
        agent_(std::move(agent)) {}

  // Inserts until stop() and returns the time of each insert.
  void start() {
    started_ = Clock::now();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto t0 = Clock::now();
        auto done = store_.insert_facts_snapshot(agent_, R"({"hostname":"writer"})", std::chrono::system_clock::now());
        waits_.push_back(Clock::now() - t0);
        if (waits_.back() > std::chrono::seconds(1)) {
          std::fprintf(stderr, "  writer waited %.1f s, %.0f s into the clean-up\n", seconds_since(t0),
                       std::chrono::duration<double>(t0 - started_).count());
        }
        if (!done) {
          std::fprintf(stderr, "writer: store error: %s\n", done.error().debug().c_str());
          ++failures_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::vector<Clock::duration> stop() {
    stop_ = true;
    thread_.join();
    return std::move(waits_);
  }
  int failures() const { return failures_; }

  // A few inserts with nothing else running: what one commit costs on this disk.
  Clock::duration uncontended_median() {
    std::vector<Clock::duration> alone;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      (void)store_.insert_facts_snapshot(agent_, "{}", std::chrono::system_clock::now());
      alone.push_back(Clock::now() - t0);
    }
    std::sort(alone.begin(), alone.end());
    return alone[alone.size() / 2];
  }

  static SqliteStore must_open(const std::string& path, tarnex_store::StoreResult<SqliteStore> store) {
    if (!store) {
      std::fprintf(stderr, "retention_bench: %s: store error: %s\n", path.c_str(), store.error().debug().c_str());
      std::exit(1);
    }
    return std::move(store).value();
  }

 private:
  SqliteStore store_;
  std::string agent_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Clock::time_point started_{};
  std::vector<Clock::duration> waits_;
  int failures_ = 0;
};

int cleanup(const CleanupOptions& o) {
  if (o.db.empty()) usage("cleanup needs --db PATH");
  if (!std::filesystem::exists(o.db)) usage(("no database at " + o.db).c_str());
  SqliteStore store = Writer::must_open(o.db, SqliteStore::open(o.db));
  auto agents = store.list_agents();
  if (!agents || agents->empty()) usage("the database has no agents");
  Writer writer(o.db, agents->front().id.as_str());
  const auto alone = writer.uncontended_median();

  std::vector<Clock::duration> batches;
  tarnex_store::RetentionOptions options{.batch_rows = o.batch_rows,
                                         .on_batch = [&](Clock::duration d) { batches.push_back(d); }};
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24 * o.older_than_days);
  writer.start();
  const auto started = Clock::now();
  auto counts = store.cleanup_retention(
      cutoff, o.dry_run ? SqliteStore::RunMode::DryRun : SqliteStore::RunMode::Delete, options);
  const double total = seconds_since(started);
  auto waits = writer.stop();
  if (!counts) {
    std::fprintf(stderr, "retention_bench: clean-up failed: store error: %s\n", counts.error().debug().c_str());
    return 1;
  }
  std::sort(waits.begin(), waits.end());
  const Clock::duration longest_batch = batches.empty() ? Clock::duration{} : *std::max_element(batches.begin(), batches.end());
  const Clock::duration worst = waits.empty() ? Clock::duration{} : waits.back();
  const auto over = std::count_if(waits.begin(), waits.end(), [](Clock::duration d) { return d >= kBusyTimeout; });
  std::printf("cleanup of %s (older than %lld days, batch rows %lld%s)\n", o.db.c_str(), o.older_than_days,
              o.batch_rows, o.dry_run ? ", dry run" : "");
  std::printf("  counted: job_output_chunks=%llu facts_snapshots=%llu metrics_snapshots=%llu\n",
              static_cast<unsigned long long>(counts->job_output_chunks),
              static_cast<unsigned long long>(counts->facts_snapshots),
              static_cast<unsigned long long>(counts->metrics_snapshots));
  std::printf("  total %.1f s, %zu deleting statements, longest %.0f ms\n", total, batches.size(), ms_of(longest_batch));
  std::printf("  writer: %zu inserts, uncontended median %.1f ms, p50 %.1f ms, p99 %.1f ms, worst %.0f ms\n",
              waits.size(), ms_of(alone), waits.empty() ? 0.0 : ms_of(waits[waits.size() / 2]),
              waits.empty() ? 0.0 : ms_of(waits[waits.size() * 99 / 100]), ms_of(worst));
  std::printf("  worst wait / busy time-out (%lld ms) = %.2f; inserts that would have failed: %td\n",
              static_cast<long long>(kBusyTimeout.count()), ms_of(worst) / ms_of(kBusyTimeout), over);
  return writer.failures() == 0 ? 0 : 1;
}

int small_run() {
  corvath_bench::ScratchDir dir("retention_bench");
  GenerateOptions g{.output = dir.file("tarnex.db"), .agents = 1000, .sessions = 144};
  if (generate(g) != 0) return 1;
  return cleanup(CleanupOptions{.db = g.output});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return small_run();
  const std::string mode = argv[1];
  GenerateOptions g;
  CleanupOptions c;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--dry-run") {
      c.dry_run = true;
      continue;
    }
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const char* value = argv[++i];
    if (flag == "--output") g.output = value;
    else if (flag == "--db") c.db = value;
    else if (flag == "--agents") g.agents = number_option("--agents", value);
    else if (flag == "--sessions") g.sessions = number_option("--sessions", value);
    else if (flag == "--interval-seconds") g.interval_seconds = number_option("--interval-seconds", value);
    else if (flag == "--newest-age-seconds") g.newest_age_seconds = number_option("--newest-age-seconds", value);
    else if (flag == "--older-than-days") c.older_than_days = number_option("--older-than-days", value);
    else if (flag == "--batch-rows") c.batch_rows = number_option("--batch-rows", value);
    else usage(("unknown option " + flag).c_str());
  }
  if (mode == "generate") return generate(g);
  if (mode == "cleanup") return cleanup(c);
  usage(("unknown mode " + mode).c_str());
}
