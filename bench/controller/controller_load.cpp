// Load figures of the controller's network front, measured through the real listener on
// 127.0.0.1 and always as ratios to a limit measured in the same run:
//   (a) keep-alive throughput of GET /healthz, the identity document and GET /api/agents (1,000
//       agents) against nginx serving the same bytes, both driven by the same client. Both
//       servers are warmed first, then measured in turns (controller, nginx, controller,
//       nginx...) over several rounds, so that neither gains from going second or from a machine
//       that got quieter; the figures are the medians of the rounds and the ratio is the ratio
//       of the medians;
//   (b) agent sessions per second against the commit-bound limit of this disk;
//   (c) resident memory at rest and with 1,000 sessions open at once;
//   (d) GET /healthz latency while (b) runs.
// Usage: controller_load [work-dir]   (default: the current directory; use a directory on the
// disk whose commit time matters, not a tmpfs)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commit_probe.h"
#include "simulated_agent.h"
#include "tarnex/controller/server.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/testing/net_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnex_testing::Connection;
namespace wire = tarnex_protocol;
namespace agent = tarnex_domain::agent;

constexpr int kAgents = 1000;
constexpr int kHttpConnections = 32;
// Each server is warmed this long before any figure is kept, then measured this long in each of
// the rounds.
constexpr auto kWarmUp = 2s;
constexpr auto kRoundDuration = 2s;
constexpr int kRounds = 5;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

using corvath_bench::SimulatedAgent;

// Requests per second over `connections` keep-alive connections, each sending the request and
// reading its answer in a loop for `duration`.
double keep_alive_rate(std::uint16_t port, const std::string& request, Clock::duration duration) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto until = Clock::now() + duration;
  std::vector<std::thread> clients;
  for (int i = 0; i < kHttpConnections; ++i) {
    clients.emplace_back([&] {
      Connection c(port);
      long mine = 0;
      while (Clock::now() < until) {
        if (!c.send(request)) break;
        auto answer = c.read_response();
        if (!answer || answer->status != 200) {
          failed = true;
          break;
        }
        ++mine;
      }
      done += mine;
    });
  }
  for (auto& t : clients) t.join();
  if (failed) std::cerr << "  (some requests failed)\n";
  return static_cast<double>(done.load()) / seconds_of(duration);
}

// nginx serving files on loopback (name and content), as a child of this process.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, std::uint16_t port,
        const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directories(dir / "html");
    std::filesystem::create_directories(dir / "logs");
    for (const auto& [name, content] : files) std::ofstream(dir / "html" / name, std::ios::binary) << content;
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\ndaemon off;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "logs" / "error.log").string()
        << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n keepalive_requests 1000000;\n"
        << " client_body_temp_path " << dir.string() << "/body;\n proxy_temp_path " << dir.string()
        << "/proxy;\n fastcgi_temp_path " << dir.string() << "/fcgi;\n uwsgi_temp_path " << dir.string()
        << "/uwsgi;\n scgi_temp_path " << dir.string() << "/scgi;\n"
        << " server { listen 127.0.0.1:" << port << "; root " << (dir / "html").string()
        << "; location / { default_type application/json; } }\n}\n";
    const std::string conf = (dir / "nginx.conf").string();
    const std::string prefix = dir.string() + "/";
    std::vector<std::string> args{"nginx", "-p", prefix, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* program = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    started_ = ::posix_spawnp(&pid_, program, nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~Nginx() {
    if (!started_) return;
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

bool wait_until_serving(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    Connection c(port);
    if (c.connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One complete idle session, as an agent runs it: hello, signed challenge, heartbeat, facts,
// metrics, then the controller's close. Sessions queue behind each other's commits: the client
// waits as long as an agent would.
bool run_session(std::uint16_t port, const SimulatedAgent& a) {
  tarnex_runner::NonceReplayGuard guard;
  return corvath_bench::run_agent_session(port, a, guard, {.timeout_seconds = 60}).stage ==
         corvath_bench::SessionStage::Completed;
}

// ---- the controller under test ----

struct SeededStore {
  tarnex_store::SqliteStore store;
  std::vector<SimulatedAgent> agents;
  std::string admin_token;
};

// A store with `kAgents` enrolled agents and an admin token.
SeededStore seed_store(const std::filesystem::path& db) {
  SeededStore seeded{tarnex_store::SqliteStore::open(db.string()).value(), {}, {}};
  auto tx = seeded.store.begin_immediate().value();
  for (int i = 0; i < kAgents; ++i) {
    SimulatedAgent a{"agent-" + std::to_string(i), tarnex_core::identity::generate_agent_key_pair().value(), ""};
    (void)seeded.store.insert_agent(agent::Agent{.id = agent::AgentId::new_(a.id).value(),
                                                 .name = agent::AgentName::new_("host-" + std::to_string(i)).value(),
                                                 .identity = agent::AgentIdentity{a.keys.public_key_hex, a.keys.fingerprint},
                                                 .labels = {},
                                                 .pinned_controller = std::nullopt,
                                                 .last_seen_at = std::nullopt,
                                                 .status = agent::AgentStatus::Online});
    seeded.agents.push_back(std::move(a));
  }
  (void)tx.commit();
  seeded.admin_token = tarnex_controller::create_admin_token(seeded.store).value().value();
  return seeded;
}

// The controller serving `store` on a thread of this process, on a port of 127.0.0.1 chosen by
// the system; stopped by stop() or when the object goes.
class ServerThread {
 public:
  ServerThread(const std::filesystem::path& dir, tarnex_store::SqliteStore store) {
    tarnex_controller::ServerOptions options;
    options.on_listening = [this](std::uint16_t p) {
      std::lock_guard lock(mutex_);
      port_ = p;
      ready_.notify_all();
    };
    tarnex_controller::ControllerServerConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir;
    thread_ = std::thread([this, config, options, store = std::move(store)]() mutable {
      auto result = tarnex_controller::run_controller_server(config, std::move(store), {"pk", "fp", "sk"},
                                                             [this] { return stop_.load(); }, options);
      if (!result) std::cerr << "controller failed: " << result.error().message() << "\n";
      std::lock_guard lock(mutex_);
      ended_ = true;
      ready_.notify_all();
    });
  }
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // The listening port, or 0 when the controller ended before it listened.
  std::uint16_t wait_for_port() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return port_ != 0 || ended_; });
    return port_;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- (a) keep-alive throughput, the controller and nginx in turns ----

// One server answering one request, with the rate of each round.
struct Contender {
  std::uint16_t port = 0;
  std::string request;
  std::vector<double> rates;

  double median() const { return percentile(rates, 0.5); }
};

std::string get(const std::string& path, const std::string& bearer = "") {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  return request + "\r\n";
}

// The body that `port` answers to `request`, for nginx to serve the same bytes.
std::string body_of(std::uint16_t port, const std::string& request) {
  Connection c(port);
  if (!c.send(request)) return "";
  return c.read_response().value_or(tarnex_testing::HttpAnswer{}).body;
}

// Every contender warmed, then measured in the given order in each round: the controller and
// nginx take turns, so that a machine that grows busier or quieter weighs on both alike.
void run_in_turns(const std::vector<Contender*>& order) {
  for (Contender* c : order) {
    if (c->port != 0) (void)keep_alive_rate(c->port, c->request, kWarmUp);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Contender* c : order) {
      if (c->port != 0) c->rates.push_back(keep_alive_rate(c->port, c->request, kRoundDuration));
    }
  }
}

// One line: the controller's median, the ratio of the medians and the ratio of each round, with
// `digits` decimals.
void print_against(const char* label, const Contender& ours, const Contender& nginx, const char* goal,
                   int digits = 2) {
  const double theirs = nginx.median();
  std::printf("    %-24s %10.0f req/s   ratio of medians %.*f%s   rounds:", label, ours.median(), digits,
              theirs > 0 ? ours.median() / theirs : 0.0, goal);
  for (std::size_t i = 0; i < ours.rates.size() && i < nginx.rates.size(); ++i) {
    std::printf(" %.*f", digits, nginx.rates[i] > 0 ? ours.rates[i] / nginx.rates[i] : 0.0);
  }
  std::printf("\n");
}

void measure_throughput(std::uint16_t port, const std::string& admin_token, const std::filesystem::path& dir) {
  Contender health{port, get("/healthz"), {}};
  Contender identity{port, get("/api/controller/identity"), {}};
  Contender agents{port, get("/api/agents", admin_token), {}};
  // nginx serves the same bytes as the two public routes.
  const std::string health_body = body_of(port, health.request);
  const std::string identity_body = body_of(port, identity.request);
  const std::uint16_t nginx_port = corvath_bench::free_loopback_port();
  Nginx nginx(dir / "nginx", nginx_port, {{"healthz", health_body}, {"identity", identity_body}});
  const bool serving = nginx.started() && wait_until_serving(nginx_port);
  if (!serving) std::cout << "nginx is not available: run `make bench`, which installs it\n";
  Contender nginx_health{serving ? nginx_port : std::uint16_t{0}, get("/healthz"), {}};
  Contender nginx_identity{serving ? nginx_port : std::uint16_t{0}, get("/identity"), {}};
  run_in_turns({&health, &nginx_health, &identity, &nginx_identity, &agents});

  std::printf("(a) keep-alive, %d connections; each server warmed %.0f s, then %d rounds of %.0f s in turns;"
              " medians\n",
              kHttpConnections, seconds_of(kWarmUp), kRounds, seconds_of(kRoundDuration));
  std::printf("    nginx, the health body   %10.0f req/s\n", nginx_health.median());
  print_against("GET /healthz", health, nginx_health, " (goal >= 0.7)");
  std::printf("    nginx, the identity      %10.0f req/s  (%zu bytes)\n", nginx_identity.median(), identity_body.size());
  print_against("GET identity document", identity, nginx_identity, " (goal >= 0.7)");
  print_against("GET /api/agents (1000)", agents, nginx_health, "", 4);
}

// ---- (b) and (d) agent sessions, with /healthz timed beside them ----

constexpr int kCommitsPerIdleSession = 3;  // online mark, facts snapshot, metrics snapshot

// Every agent runs one session, from `kClients` concurrent clients, while a probe times
// /healthz; the sessions per second achieved.
double run_session_load(std::uint16_t port, const std::vector<SimulatedAgent>& agents) {
  constexpr int kClients = 32;
  std::vector<std::vector<double>> session_ms(kClients);
  std::atomic<int> failures{0};
  std::atomic<bool> load_done{false};
  std::vector<double> probe_ms;
  std::thread probe([&] {
    Connection c(port);
    const std::string healthz = get("/healthz");
    while (!load_done) {
      const auto start = Clock::now();
      if (!c.send(healthz) || !c.read_response()) break;
      probe_ms.push_back(ms_between(start, Clock::now()));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto load_start = Clock::now();
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      for (std::size_t i = static_cast<std::size_t>(k); i < agents.size(); i += kClients) {
        const auto start = Clock::now();
        if (run_session(port, agents[i])) {
          session_ms[static_cast<std::size_t>(k)].push_back(ms_between(start, Clock::now()));
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const double wall_s = ms_between(load_start, Clock::now()) / 1000;
  load_done = true;
  probe.join();
  std::vector<double> all;
  for (auto& v : session_ms) all.insert(all.end(), v.begin(), v.end());
  const double rate = static_cast<double>(all.size()) / wall_s;
  std::printf("(b) %zu idle sessions of %zu agents from %d clients in %.2fs, %d failed\n", all.size(), agents.size(),
              kClients, wall_s, failures.load());
  std::printf("    %.0f sessions/s, p50 %.1f ms, p99 %.1f ms\n", rate, percentile(all, 0.5), percentile(all, 0.99));
  std::printf("(d) GET /healthz during (b): %zu probes, p50 %.2f ms, p99 %.2f ms\n", probe_ms.size(),
              percentile(probe_ms, 0.5), percentile(probe_ms, 0.99));
  return rate;
}

// ---- (c) memory with every agent's session open ----

// Each agent's session held in its handshake after the challenge, all at once.
void measure_open_sessions(std::uint16_t port, const std::vector<SimulatedAgent>& agents, long rest_kib) {
  std::vector<std::unique_ptr<Connection>> open;
  for (const SimulatedAgent& a : agents) {
    auto c = std::make_unique<Connection>(port);
    if (c->websocket_upgrade() &&
        c->send_text(corvath_bench::encode_agent_message(wire::WirePayload::AgentHello{a.id, a.keys.fingerprint}, a.id,
                                                         "corr")) &&
        c->read_frame()) {
      open.push_back(std::move(c));
    }
  }
  const long open_kib = resident_kib();
  std::printf("(c) resident memory: %ld KiB at rest, %ld KiB with %zu sessions open (%.1f KiB each, client "
              "sockets included)\n",
              rest_kib, open_kib, open.size(),
              open.empty() ? 0.0 : static_cast<double>(open_kib - rest_kib) / static_cast<double>(open.size()));
}

// The single-commit time of this disk, taken on the controller's own database file right after
// the load (the disk is shared with other work, so it is not taken long before), against the
// sessions per second that (b) achieved.
void print_commit_bound(const std::filesystem::path& db, double rate) {
  const double commit_ms = corvath_bench::median_commit_ms(db, 100);
  const double limit = 1000.0 / (kCommitsPerIdleSession * commit_ms);
  std::printf("(b) commit %.3f ms x %d commits per idle session -> limit %.0f sessions/s; ratio %.2f (goal >= 0.9)\n",
              commit_ms, kCommitsPerIdleSession, limit, rate / limit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root =
      std::filesystem::absolute(argc > 1 ? argv[1] : std::filesystem::current_path());
  const std::filesystem::path dir = root / ("controller-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{dir};

  SeededStore seeded = seed_store(dir / "tarnex.db");
  ServerThread server(dir, std::move(seeded.store));
  const std::uint16_t port = server.wait_for_port();
  if (port == 0) return 1;
  std::this_thread::sleep_for(200ms);
  const long rest_kib = resident_kib();

  measure_throughput(port, seeded.admin_token, dir);
  const double rate = run_session_load(port, seeded.agents);
  measure_open_sessions(port, seeded.agents, rest_kib);
  server.stop();
  print_commit_bound(dir / "tarnex.db", rate);
  return 0;
}
