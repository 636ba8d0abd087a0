// Load figures of the controller's network front, measured through the real listener on
// 127.0.0.1 and always as ratios to a limit measured in the same run:
//   (a) keep-alive throughput of GET /healthz and GET /api/agents (1,000 agents) against nginx
//       serving a 16-byte file, both driven by the same client;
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
constexpr auto kHttpDuration = 4s;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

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
// reading its answer in a loop.
double keep_alive_rate(std::uint16_t port, const std::string& request) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto until = Clock::now() + kHttpDuration;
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
  return static_cast<double>(done.load()) / std::chrono::duration<double>(kHttpDuration).count();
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


}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = std::filesystem::absolute(argc > 1 ? argv[1] : std::filesystem::current_path());
  const std::filesystem::path dir = root / ("controller-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{dir};

  // A store with 1,000 enrolled agents and an admin token.
  std::vector<SimulatedAgent> agents;
  std::string admin_token;
  auto store = tarnex_store::SqliteStore::open((dir / "tarnex.db").string()).value();
  {
    auto tx = store.begin_immediate().value();
    for (int i = 0; i < kAgents; ++i) {
      SimulatedAgent a{"agent-" + std::to_string(i), tarnex_core::identity::generate_agent_key_pair().value(), ""};
      (void)store.insert_agent(agent::Agent{.id = agent::AgentId::new_(a.id).value(),
                                            .name = agent::AgentName::new_("host-" + std::to_string(i)).value(),
                                            .identity = agent::AgentIdentity{a.keys.public_key_hex, a.keys.fingerprint},
                                            .labels = {},
                                            .pinned_controller = std::nullopt,
                                            .last_seen_at = std::nullopt,
                                            .status = agent::AgentStatus::Online});
      agents.push_back(std::move(a));
    }
    (void)tx.commit();
  }
  admin_token = tarnex_controller::create_admin_token(store).value().value();

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ready;
  std::uint16_t port = 0;
  tarnex_controller::ServerOptions options;
  options.on_listening = [&](std::uint16_t p) {
    std::lock_guard lock(mutex);
    port = p;
    ready.notify_all();
  };
  tarnex_controller::ControllerServerConfig config;
  config.host = "127.0.0.1";
  config.data_dir = dir;
  std::thread server([&, store = std::move(store)]() mutable {
    auto result = tarnex_controller::run_controller_server(config, std::move(store), {"pk", "fp", "sk"},
                                                           [&] { return stop.load(); }, options);
    if (!result) std::cerr << "controller failed: " << result.error().message() << "\n";
  });
  {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return port != 0; });
  }
  std::this_thread::sleep_for(200ms);
  const long rest_kib = resident_kib();

  // (a) throughput against nginx, same client, same connections.
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string list = "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin_token + "\r\n\r\n";
  const std::string identity = "GET /api/controller/identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const double healthz_rate = keep_alive_rate(port, healthz);
  const double identity_rate = keep_alive_rate(port, identity);
  const double agents_rate = keep_alive_rate(port, list);
  // nginx serves the same bytes as the two public routes.
  std::string health_body;
  std::string identity_body;
  {
    Connection c(port);
    if (c.send(healthz)) health_body = c.read_response().value_or(tarnex_testing::HttpAnswer{}).body;
    if (c.send(identity)) identity_body = c.read_response().value_or(tarnex_testing::HttpAnswer{}).body;
  }
  double nginx_rate = 0;
  double nginx_identity_rate = 0;
  {
    const std::uint16_t nginx_port = corvath_bench::free_loopback_port();
    Nginx nginx(dir / "nginx", nginx_port, {{"healthz", health_body}, {"identity", identity_body}});
    if (nginx.started() && wait_until_serving(nginx_port)) {
      nginx_rate = keep_alive_rate(nginx_port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      nginx_identity_rate = keep_alive_rate(nginx_port, "GET /identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    } else {
      std::cout << "nginx is not available: run `make bench`, which installs it\n";
    }
  }
  std::printf("(a) keep-alive, %d connections, %lds each\n", kHttpConnections,
              static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kHttpDuration).count()));
  std::printf("    nginx, the health body %10.0f req/s\n", nginx_rate);
  std::printf("    GET /healthz           %10.0f req/s   ratio to nginx %.2f (goal >= 0.7)\n", healthz_rate,
              nginx_rate > 0 ? healthz_rate / nginx_rate : 0.0);
  std::printf("    nginx, the identity    %10.0f req/s  (%zu bytes)\n", nginx_identity_rate, identity_body.size());
  std::printf("    GET identity document  %10.0f req/s   ratio to nginx %.2f (goal >= 0.7)\n", identity_rate,
              nginx_identity_rate > 0 ? identity_rate / nginx_identity_rate : 0.0);
  std::printf("    GET /api/agents (1000) %10.0f req/s   ratio to nginx %.3f\n", agents_rate,
              nginx_rate > 0 ? agents_rate / nginx_rate : 0.0);

  // (b) and (d): every agent runs sessions from concurrent clients while a probe times /healthz.
  constexpr int kCommitsPerIdleSession = 3;  // online mark, facts snapshot, metrics snapshot
  constexpr int kClients = 32;
  constexpr int kRounds = 1;
  std::vector<std::vector<double>> session_ms(kClients);
  std::atomic<int> failures{0};
  std::atomic<bool> load_done{false};
  std::vector<double> probe_ms;
  std::thread probe([&] {
    Connection c(port);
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
      for (int round = 0; round < kRounds; ++round) {
        for (int i = k; i < kAgents; i += kClients) {
          const auto start = Clock::now();
          if (run_session(port, agents[static_cast<std::size_t>(i)])) {
            session_ms[static_cast<std::size_t>(k)].push_back(ms_between(start, Clock::now()));
          } else {
            ++failures;
          }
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
  std::printf("(b) %zu idle sessions of %d agents from %d clients in %.2fs, %d failed\n", all.size(), kAgents,
              kClients, wall_s, failures.load());
  std::printf("    %.0f sessions/s, p50 %.1f ms, p99 %.1f ms\n", rate, percentile(all, 0.5), percentile(all, 0.99));
  std::printf("(d) GET /healthz during (b): %zu probes, p50 %.2f ms, p99 %.2f ms\n", probe_ms.size(),
              percentile(probe_ms, 0.5), percentile(probe_ms, 0.99));

  // (c) 1,000 sessions open at once, each held in its handshake after the challenge.
  {
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < kAgents; ++i) {
      auto c = std::make_unique<Connection>(port);
      const auto& a = agents[static_cast<std::size_t>(i)];
      if (c->websocket_upgrade() && c->send_text(corvath_bench::encode_agent_message(wire::WirePayload::AgentHello{a.id, a.keys.fingerprint}, a.id, "corr")) &&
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

  stop = true;
  server.join();
  // The single-commit time of this disk, taken on the controller's own database file right after
  // the load (the disk is shared with other work, so it is not taken long before).
  const double commit_ms = corvath_bench::median_commit_ms(dir / "tarnex.db", 100);
  const double limit = 1000.0 / (kCommitsPerIdleSession * commit_ms);
  std::printf("(b) commit %.3f ms x %d commits per idle session -> limit %.0f sessions/s; ratio %.2f (goal >= 0.9)\n",
              commit_ms, kCommitsPerIdleSession, limit, rate / limit);
  return 0;
}
