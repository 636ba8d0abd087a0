// Floods that need no key, beside a genuine agent's sessions, against the real corvath binary:
// - hellos naming --agents enrolled agents (each with a wrong fingerprint) from --addresses
//   loopback source addresses, for --named-seconds;
// - first frames that do not decode, each from its own address, for --junk-seconds;
// - plain text sent to the TLS port of a second controller, for --tls-seconds.
// Each flood reports the genuine agent's sessions against the quiet median measured in the same
// run (goal: every one succeeds, median at most 3 times the quiet one; there is no genuine agent
// beside the TLS flood), the security rows written a minute (goal: at most 700), the log's growth
// scaled to 10 minutes (goal: at most 1 MB) and the controller's resident memory at its highest
// against before the flood (goal: at most 64 MiB more).
//
// Usage: hostile_floods_bench [--corvath PATH] [--agents N] [--addresses N] [--named-seconds N]
//                             [--junk-seconds N] [--tls-seconds N]

#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "local_fleet.h"
#include "tarnex/runner/envelope.h"
#include "tarnex/testing/hello_flood.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = tarnex_protocol;
using corvath_bench::SimulatedAgent;

struct Options {
  std::string corvath = CORVATH_BINARY;
  unsigned agents = 4000;
  unsigned addresses = 5000;
  int named_seconds = 120;
  int junk_seconds = 600;
  int tls_seconds = 600;
};

std::uintmax_t file_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

long long security_rows(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM audit_events WHERE category = 'security'", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return rows;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The genuine agent's sessions, one after the other with a second between them, while `running`
// holds; also samples the controller's resident memory.
struct Genuine {
  int tried = 0;
  int succeeded = 0;
  std::vector<double> took_ms;
  long peak_rss_kib = 0;
};

Genuine genuine_sessions(std::uint16_t port, const SimulatedAgent* agent, corvath_bench::ControllerProcess& controller,
                         const std::atomic<bool>& running) {
  tarnex_runner::NonceReplayGuard guard;
  Genuine out;
  while (running.load()) {
    out.peak_rss_kib = std::max(out.peak_rss_kib, controller.status_kib("VmRSS"));
    if (agent != nullptr) {
      const auto start = Clock::now();
      const auto outcome = corvath_bench::run_agent_session(port, *agent, guard);
      ++out.tried;
      if (outcome.stage == corvath_bench::SessionStage::Completed) ++out.succeeded;
      out.took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return out;
}

double quiet_median(std::uint16_t port, const SimulatedAgent& agent) {
  tarnex_runner::NonceReplayGuard guard;
  std::vector<double> took;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    corvath_bench::run_agent_session(port, agent, guard);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(took);
}

struct Target {
  std::uint16_t port;
  corvath_bench::ControllerProcess& controller;
  std::filesystem::path database;
  std::filesystem::path log;
};

// Runs `one(n)` from 32 threads for `seconds` beside the genuine sessions and reports the goals.
bool run_flood(const std::string& name, const Target& target, const SimulatedAgent* agent, double quiet_ms,
               int seconds, const std::function<void(unsigned)>& one) {
  const long long rows_before = security_rows(target.database);
  const auto log_before = file_bytes(target.log);
  const long rss_before = target.controller.status_kib("VmRSS");
  std::atomic<bool> running{true};
  std::atomic<unsigned> next{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 32; ++t) {
    flood.emplace_back([&] {
      while (running.load()) one(next.fetch_add(1));
    });
  }
  Genuine genuine;
  std::thread sessions([&] { genuine = genuine_sessions(target.port, agent, target.controller, running); });
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  running = false;
  for (auto& thread : flood) thread.join();
  sessions.join();
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
  // Refusals are written as upkeep after their connections end: let the store catch up.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long long rows = security_rows(target.database) - rows_before;
  const double rows_a_minute = static_cast<double>(rows) / minutes;
  const double log_mb_per_10 = static_cast<double>(file_bytes(target.log) - log_before) / 1e6 / minutes * 10.0;
  const double rss_mib = static_cast<double>(genuine.peak_rss_kib - rss_before) / 1024.0;
  const double median_ms = median(genuine.took_ms);
  std::printf("%s: %u connections in %.1f min\n", name.c_str(), next.load(), minutes);
  bool met = rows_a_minute <= 700 && log_mb_per_10 <= 1.0 && rss_mib <= 64;
  if (agent != nullptr) {
    std::printf("  genuine sessions: %d of %d succeeded, median %.0f ms against %.0f ms quiet (%.1fx; goal 100 %%, "
                "<= 3x)\n",
                genuine.succeeded, genuine.tried, median_ms, quiet_ms, median_ms / std::max(quiet_ms, 1.0));
    met = met && genuine.tried > 0 && genuine.succeeded == genuine.tried && median_ms <= 3 * std::max(quiet_ms, 1.0);
  }
  std::printf("  security rows: %lld, %.0f a minute (goal <= 700)\n  log grew %ju bytes: %.3f MB per 10 minutes "
              "(goal <= 1)\n  resident memory: +%.1f MiB at most (goal <= 64)\n  %s\n",
              rows, rows_a_minute, file_bytes(target.log) - log_before, log_mb_per_10, rss_mib,
              met ? "goals met" : "GOALS MISSED");
  std::fflush(stdout);
  return met;
}

// Enrolls `count` agents from 16 threads; their ids, "agent-flood-<n>".
bool enroll_many(const corvath_bench::LocalFleet& fleet, unsigned count) {
  auto token = corvath_bench::create_enrollment_token(fleet.port(), fleet.admin_token(), count, "");
  if (!token) return false;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> enrolled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (unsigned n; (n = next.fetch_add(1)) < count;) {
        const std::string id = "agent-flood-" + std::to_string(n);
        if (corvath_bench::enroll_agent(fleet.port(), *token, id, "flood-" + std::to_string(n))) enrolled.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return enrolled.load() == count;
}

// Plain text to a TLS listener from its own address, then whatever comes until the close.
void plain_text_to_tls(std::uint16_t port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  const sockaddr_in remote = tarnex_testing::remote_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string text = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char buffer[4096];
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

// A second controller that serves TLS only, with a certificate made here.
bool tls_flood(const Options& options, const std::filesystem::path& dir) {
  const std::uint16_t port = corvath_bench::free_loopback_port();
  std::string why;
  auto started =
      corvath_bench::start_bare_controller(options.corvath, dir, port, corvath_bench::write_self_signed_tls(dir), why);
  if (!started) {
    std::fprintf(stderr, "the TLS controller: %s\n", why.c_str());
    return false;
  }
  corvath_bench::ControllerProcess& controller = *started;
  const Target target{port, controller, dir / "ctl" / "controller" / "tarnex.db", dir / "controller.err"};
  return run_flood("plain text to the TLS port", target, nullptr, 0, options.tls_seconds, [&](unsigned n) {
    plain_text_to_tls(port, tarnex_testing::flood_address(n % options.addresses));
  });
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--corvath") options.corvath = value;
    else if (flag == "--agents") options.agents = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--addresses") options.addresses = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--named-seconds") options.named_seconds = std::stoi(value);
    else if (flag == "--junk-seconds") options.junk_seconds = std::stoi(value);
    else if (flag == "--tls-seconds") options.tls_seconds = std::stoi(value);
    else return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: hostile_floods_bench [--corvath PATH] [--agents N] [--addresses N] "
                         "[--named-seconds N] [--junk-seconds N] [--tls-seconds N]\n");
    return 2;
  }
  corvath_bench::raise_open_file_limit();
  corvath_bench::ScratchDir dir("hostile_floods_bench");
  std::filesystem::create_directories(dir.path() / "plain");
  std::filesystem::create_directories(dir.path() / "tls");
  corvath_bench::LocalFleet fleet(options->corvath, dir.path() / "plain");
  if (!fleet.ready()) {
    std::fprintf(stderr, "%s\n", fleet.failure().c_str());
    return 1;
  }
  if (!enroll_many(fleet, options->agents)) {
    std::fprintf(stderr, "enrollment of the named agents failed\n");
    return 1;
  }
  const double quiet = quiet_median(fleet.port(), fleet.agent());
  const Target target{fleet.port(), fleet.controller(), dir.path() / "plain" / "ctl" / "controller" / "tarnex.db",
                      dir.path() / "plain" / "controller.err"};
  bool met = true;
  if (options->named_seconds > 0) {
    const std::string text = "hellos naming " + std::to_string(options->agents) + " enrolled agents from " +
                             std::to_string(options->addresses) + " addresses";
    met = run_flood(text, target, &fleet.agent(), quiet, options->named_seconds, [&](unsigned n) {
            const std::string hello = corvath_bench::encode_flood_message(wire::WirePayload::AgentHello{
                "agent-flood-" + std::to_string(n % options->agents), "0123456789abcdef"});
            tarnex_testing::hello_from(fleet.port(), tarnex_testing::flood_address(n % options->addresses), hello);
          }) && met;
  }
  if (options->junk_seconds > 0) {
    met = run_flood("first frames that do not decode", target, &fleet.agent(), quiet, options->junk_seconds,
                    [&](unsigned n) {
                      tarnex_testing::hello_from(fleet.port(), tarnex_testing::flood_address(n % options->addresses),
                                                 "junk");
                    }) && met;
  }
  if (options->tls_seconds > 0) met = tls_flood(*options, dir.path() / "tls") && met;
  return met ? 0 : 1;
}
