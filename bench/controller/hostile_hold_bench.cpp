// What an outsider (or one hostile agent) can hold of the controller, and what genuine users still
// get beside it, against the real binary on loopback. Each scenario starts a controller of its
// own, measures the genuine load quiet for --quiet-seconds, then runs the attack for --seconds with
// the genuine load beside it: an agent's sessions (identity fetch included), the admin's job
// creations and agent listings, and new agents' enrollments, all from 127.0.0.1.
//
// Scenarios (--scenarios takes a comma-separated list, or "all"):
//   trickle       --connections enrollment bodies at one byte a second, half announcing 64 KiB and
//                 half chunked, from 127.0.0.1 (no lower open-file limit)
//   idle          twice the connection cap of partial request heads from 127.0.0.2-5, at the
//                 open-file limit --idle-files (default 1088)
//   keepalive-1   --connections keep-alive connections from one address, each sending
//                 GET /healthz once and then once every 50 s, reading the answers
//   keepalive-64  the same from 64 addresses
//   hellos        --connections WebSocket hellos naming 64 enrolled agents with their own
//                 fingerprints, never answering the challenge, from 64 addresses
//   bodies        --connections enrollment bodies of 64 KiB from 64 addresses, each sent in ten
//                 parts a second apart (within the 11 s the controller gives such a body)
//   pipeline      40 connections from 40 addresses that each pipeline 300 GET /admin/app.js, read
//                 nothing and reset after 0.3 s, then open again at once
//   own-key       one enrolled agent holding --connections connections with its own key, each
//                 proving it --prove-after-seconds (default 25) after its challenge came, within
//                 the controller's challenge time, and then holding its session
//   heads-N       --head-connections connections from 64 addresses sending, one after the other,
//                 heads of about 16 KiB with N distinct header names (N: 500, 1000 or 2000)
//   upgrades      --upgrade-connections (default 9000) upgrades to the agent socket from 40
//                 addresses that get their 101 and never send a hello, each opened again as soon
//                 as the controller ends it, at the open-file limit --upgrade-files (default
//                 20000): the connection table far from full, so that only what an upgrade takes
//                 of the session admission binds
//   upgrades-sync --sync-upgrade-connections (default 2000) such silent upgrades from 40 addresses
//                 at the 1024-descriptor limit, with --sync-writers (default 2) loops of dd syncing
//                 every write on the controller's disk beside its store for the whole attack
//   named-own     hellos naming the genuine agent itself (its id and fingerprint) from 4 addresses,
//                 one thread each at full speed: the upgrade, the hello, the challenge awaited and
//                 never answered, the connection reset and the next one opened
//   refused-heads --refused-connections (default 1100) connections from 40 addresses, each sending
//                 POST /api/jobs/command with Content-Length: 100 and no token (answered 401 from
//                 its head) and never the body, held 2.2 s, then closed and opened again at once
//                 (about 500 new ones a second)
//   refused-heads-ws  the same with POST /api/agents/ws (answered 405)
//   refused-heads-tls refused-heads against a controller serving TLS, the genuine load over TLS too
// Every scenario above but trickle, idle and upgrades starts the controller with the open-file
// limit --controller-files (default 1024, the limit a service gets by default) through a start
// script.
//
// Two scenarios measure memory alone, with no genuine load beside them:
//   refused-addresses  at --controller-files, the table is filled with the admin's own job
//                 creations whose bodies come a byte a second (verified requests under way hold
//                 their places), then --refused-newcomers (default 60000) connections from as many
//                 distinct addresses each open, send nothing, wait 20 ms for an answer and close.
//                 What they leave is the controller's resident memory 12 s after the last closed
//                 against before they came, the uploads still in place (goal: at most 2 MiB); the
//                 newcomers are counted by how they fared (503, ended, still waiting), since the
//                 table may also admit some as uploads come and go
//   silent-tls    --silent-connections (default 18000) TCP connections from 72 addresses that send
//                 nothing, against a TLS controller and then a plain one, each at the open-file
//                 limit --upgrade-files: the memory rise while held divided by the connections the
//                 controller still held then (seen from this side, by which ones it has ended).
//                 Goals: a TLS connection costs at most twice a plain one, neither controller's
//                 memory rises above --unproven-budget-mib (default 256) at its highest, and both
//                 are back within 16 MiB of their rest 12 s after the connections closed
//
// Goals of the scenarios with a genuine load: every piece of genuine work succeeds, each kind's
// median is at most 3 times its quiet one, the controller still serves at the end and its memory
// rises by at most 64 MiB. The load average is printed at the start and the end of each
// scenario: the machine may be shared.
//
// Usage: hostile_hold_bench [--corvath PATH] [--scenarios LIST] [--seconds N] [--quiet-seconds N]
//                           [--connections N] [--head-connections N] [--controller-files N]
//                           [--idle-files N] [--prove-after-seconds N] [--upgrade-connections N]
//                           [--upgrade-files N] [--sync-upgrade-connections N] [--sync-writers N]
//                           [--refused-connections N] [--refused-newcomers N]
//                           [--silent-connections N] [--unproven-budget-mib N]

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "genuine_load.h"
#include "local_fleet.h"
#include "tarnex/testing/hello_flood.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvath_bench::SimulatedAgent;
namespace wire = tarnex_protocol;

struct Options {
  std::string corvath = CORVATH_BINARY;
  std::vector<std::string> scenarios = {"trickle", "idle"};
  int seconds = 120;
  int quiet_seconds = 20;
  std::size_t connections = 1000;
  std::size_t head_connections = 100;
  int prove_after_seconds = 25;
  unsigned long controller_files = 1024;
  unsigned long idle_files = 1088;
  std::size_t upgrade_connections = 9000;
  unsigned long upgrade_files = 20000;
  std::size_t sync_upgrade_connections = 2000;
  std::size_t sync_writers = 2;
  std::size_t refused_connections = 1100;
  std::size_t refused_newcomers = 60000;
  std::size_t silent_connections = 18000;
  double unproven_budget_mib = 256;
};

bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(data.size());
}

// Reads whatever has arrived, keeping its first bytes in `kept` when given; true when the
// controller has ended the connection.
bool drain_ended(int fd, std::string* kept = nullptr) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (kept != nullptr && kept->size() < 64) kept->append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The n-th of 64 attacking addresses (127.0.1.1 onward: never 127.0.0.1, the genuine users').
std::string attacker_address(std::size_t n) { return tarnex_testing::flood_address(static_cast<unsigned>(n % 64)); }

// Connections that each send step(i, 0) once connected and step(i, k) k seconds later (nothing
// when it is empty), read and drop whatever comes back, and are opened again as soon as the
// controller ends them; spread over `threads` threads, until `stop`.
struct Holders {
  std::vector<std::string> sources;
  std::function<std::string(std::size_t i, std::size_t k)> step;
  // Runs between the connect and the first step; false drops the connection.
  std::function<bool(int fd, std::size_t i)> handshake;
  std::size_t count = 0;
  std::size_t threads = 8;
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> reopened{0};
  std::atomic<std::size_t> failed_connects{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> ready_threads{0};

  void run(std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) running.emplace_back([&, t] { run_share(port, stop, t); });
    for (auto& thread : running) thread.join();
  }
  bool ready() const { return ready_threads == threads; }
  std::string figures() const {
    return "opened " + std::to_string(opened.load()) + ", open at the end " + std::to_string(open.load()) +
           ", ended by the controller " + std::to_string(reopened.load()) + ", connects failed " +
           std::to_string(failed_connects.load());
  }

 private:
  void run_share(std::uint16_t port, const std::atomic<bool>& stop, std::size_t share) {
    std::vector<std::size_t> mine;
    for (std::size_t i = share; i < count; i += threads) mine.push_back(i);
    std::vector<int> fds(mine.size(), -1);
    std::vector<std::size_t> steps(mine.size(), 0);
    auto open_one = [&](std::size_t j) {
      const std::size_t i = mine[j];
      int fd = corvath_bench::connect_from(sources[i % sources.size()], port);
      if (fd >= 0 && handshake && !handshake(fd, i)) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) {
        ++failed_connects;
        return;
      }
      fds[j] = fd;
      ++opened;
      ++open;
      steps[j] = 0;
    };
    for (std::size_t j = 0; j < mine.size() && !stop; ++j) {
      open_one(j);
      if (fds[j] >= 0) send_all(fds[j], step(mine[j], steps[j]++));
    }
    ++ready_threads;
    while (!stop) {
      const auto round_end = Clock::now() + std::chrono::seconds(1);
      for (std::size_t j = 0; j < mine.size() && !stop; ++j) {
        if (fds[j] >= 0 && drain_ended(fds[j])) {
          ::close(fds[j]);
          fds[j] = -1;
          --open;
          ++reopened;
        }
        if (fds[j] < 0) open_one(j);
        if (fds[j] < 0) continue;
        const std::string data = step(mine[j], steps[j]++);
        if (!data.empty()) send_all(fds[j], data);
      }
      std::this_thread::sleep_until(round_end);
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// An attack: runs until `stop`, tells when its first connections are in place, and describes what
// it did.
struct Attack {
  std::string what;
  std::function<void(std::uint16_t port, const std::atomic<bool>& stop)> run;
  std::function<bool()> ready;
  std::function<std::string()> figures;
};

Attack holders_attack(std::string what, std::shared_ptr<Holders> holders) {
  return Attack{std::move(what), [holders](std::uint16_t port, const std::atomic<bool>& stop) { holders->run(port, stop); },
                [holders] { return holders->ready(); }, [holders] { return holders->figures(); }};
}

Attack trickle(std::size_t connections) {
  auto holders = std::make_shared<Holders>();
  const std::string head = "POST /api/agents/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  holders->sources = {"127.0.0.1"};
  holders->step = [head](std::size_t i, std::size_t k) -> std::string {
    if (k > 0) return "x";
    return i % 2 == 0 ? head + "Content-Length: 65536\r\n\r\n" : head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n";
  };
  holders->count = connections;
  return holders_attack(std::to_string(connections) + " enrollment bodies at one byte a second", holders);
}

Attack idle(unsigned long files) {
  const std::size_t cap = files - std::min<std::size_t>(64, files / 2);
  auto holders = std::make_shared<Holders>();
  holders->sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  holders->step = [](std::size_t, std::size_t k) -> std::string {
    return k == 0 ? "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n" : "";
  };
  holders->count = 2 * cap;
  return holders_attack(std::to_string(2 * cap) + " partial heads from 4 addresses, cap " + std::to_string(cap),
                        holders);
}

Attack keep_alive(std::size_t connections, std::size_t addresses) {
  auto holders = std::make_shared<Holders>();
  for (std::size_t a = 0; a < addresses; ++a) holders->sources.push_back(attacker_address(a));
  holders->step = [](std::size_t, std::size_t k) -> std::string {
    return k % 50 == 0 ? "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "";
  };
  holders->count = connections;
  return holders_attack(std::to_string(connections) + " keep-alive GET /healthz holders (one every 50 s) from " +
                            std::to_string(addresses) + " address" + (addresses == 1 ? "" : "es"),
                        holders);
}

// The upgrade to the agent socket and the head of its answer, or what came of it before the
// connection ended or stayed silent past its receive time-out.
std::string upgrade_answer(int fd) {
  const std::string upgrade =
      "GET /api/agents/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return {};
  std::string answer;
  char byte = 0;
  // One byte at a time, so that nothing after the head (the challenge) is taken for it.
  while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 4096) {
    if (::recv(fd, &byte, 1, 0) != 1) break;
    answer += byte;
  }
  return answer;
}

bool upgraded(const std::string& answer) { return answer.starts_with("HTTP/1.1 101 "); }

// The upgrade, then the hello once the controller has accepted it.
bool upgrade_and_hello(int fd, const std::string& hello) {
  const std::string frame = tarnex_testing::client_text_frame(hello);
  return upgraded(upgrade_answer(fd)) &&
         ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// How the controller answered an attack's upgrades: accepted, refused with 503 (its admission
// under load), or neither before the connection ended or its read timed out.
struct UpgradeAnswers {
  std::atomic<std::size_t> accepted{0}, refused{0}, failed{0};

  bool count(const std::string& answer) {
    if (upgraded(answer)) {
      ++accepted;
      return true;
    }
    ++(answer.starts_with("HTTP/1.1 503 ") ? refused : failed);
    return false;
  }
  std::string figures() const {
    return "upgrades accepted " + std::to_string(accepted.load()) + ", refused with 503 " +
           std::to_string(refused.load()) + ", otherwise failed " + std::to_string(failed.load());
  }
};

Attack hellos(std::size_t connections, const std::vector<SimulatedAgent>& named) {
  auto holders = std::make_shared<Holders>();
  for (std::size_t a = 0; a < 64; ++a) holders->sources.push_back(attacker_address(a));
  std::vector<std::string> messages;
  for (const SimulatedAgent& agent : named) {
    messages.push_back(
        corvath_bench::encode_flood_message(wire::WirePayload::AgentHello{agent.id, agent.keys.fingerprint}));
  }
  holders->handshake = [messages](int fd, std::size_t i) { return upgrade_and_hello(fd, messages[i % messages.size()]); };
  holders->step = [](std::size_t, std::size_t) { return std::string(); };
  holders->count = connections;
  holders->threads = 50;
  return holders_attack(std::to_string(connections) + " hellos naming " + std::to_string(named.size()) +
                            " enrolled agents with their fingerprints, never answered, from 64 addresses",
                        holders);
}

Attack bodies(std::size_t connections) {
  constexpr std::size_t kBody = 64 * 1024;
  constexpr std::size_t kParts = 10;
  constexpr std::size_t kPart = (kBody + kParts - 1) / kParts;
  const std::string prefix = R"({"token":"not-a-token","agent_id":"agent-x","name":")";
  std::string body = prefix + std::string(kBody - prefix.size() - 2, 'a') + "\"}";
  const std::string head = "POST /api/agents/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  auto holders = std::make_shared<Holders>();
  for (std::size_t a = 0; a < 64; ++a) holders->sources.push_back(attacker_address(a));
  // A part a second, a new request after the tenth on a connection the controller keeps.
  holders->step = [head, body](std::size_t, std::size_t k) {
    const std::size_t part = k % kParts;
    const std::string data = body.substr(part * kPart, kPart);
    return part == 0 ? head + data : data;
  };
  holders->count = connections;
  return holders_attack(std::to_string(connections) + " enrollment bodies of 64 KiB in 10 parts a second apart from 64 addresses",
                        holders);
}

// Upgrades to the agent socket from `addresses` addresses (a thread each) that get their 101 and
// then send nothing, each opened again as soon as the controller ends it. Beside them, `writers`
// loops of dd syncing every write into `dir`, which lies on the controller's disk beside its store.
Attack silent_upgrades(std::size_t connections, std::size_t addresses, std::size_t writers,
                       const std::filesystem::path& dir) {
  auto answers = std::make_shared<UpgradeAnswers>();
  auto holders = std::make_shared<Holders>();
  for (std::size_t a = 0; a < addresses; ++a) holders->sources.push_back(attacker_address(a));
  holders->handshake = [answers](int fd, std::size_t) { return answers->count(upgrade_answer(fd)); };
  holders->step = [](std::size_t, std::size_t) { return std::string(); };
  holders->count = connections;
  holders->threads = addresses;
  auto run = [holders, writers, dir](std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<std::thread> syncing;
    for (std::size_t w = 0; w < writers; ++w) {
      syncing.emplace_back([&stop, file = dir / ("dsync-" + std::to_string(w))] {
        corvath_bench::dsync_writer(file, [&stop] { return stop.load(); });
      });
    }
    holders->run(port, stop);
    for (auto& writer : syncing) writer.join();
  };
  std::string what = std::to_string(connections) + " silent upgrades (101, never a hello) from " +
                     std::to_string(addresses) + " addresses, reopened as they end";
  if (writers > 0) what += ", beside " + std::to_string(writers) + " dd oflag=dsync writers on the store's disk";
  return Attack{std::move(what), run, [holders] { return holders->ready(); },
                [holders, answers] { return holders->figures() + "; " + answers->figures(); }};
}

// Hellos naming `named` (its id and fingerprint: no secret) from `addresses` addresses, a thread
// each, as fast as the controller takes them: the upgrade, the hello, then the challenge (or the
// end of the connection) awaited and never answered, and the connection reset, which leaves no
// port of the address waiting out its close, before the next one opens.
Attack named_hellos(const SimulatedAgent& named, std::size_t addresses) {
  struct Figures {
    std::atomic<std::size_t> cycles{0}, challenged{0}, unanswered{0}, failed_connects{0}, ready{0};
  };
  auto figures = std::make_shared<Figures>();
  auto answers = std::make_shared<UpgradeAnswers>();
  const std::string hello = tarnex_testing::client_text_frame(
      corvath_bench::encode_flood_message(wire::WirePayload::AgentHello{named.id, named.keys.fingerprint}));
  auto run = [figures, answers, addresses, hello](std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < addresses; ++t) {
      threads.emplace_back([&, t] {
        for (bool first = true; !stop; first = false) {
          if (first) ++figures->ready;
          const int fd = corvath_bench::connect_from(attacker_address(t), port);
          if (fd < 0) {
            ++figures->failed_connects;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
          }
          if (answers->count(upgrade_answer(fd)) &&
              ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
            // The challenge is a text frame; anything else (a close, an end, a silence of 2 s) is not.
            char first_byte = 0;
            const bool challenged = ::recv(fd, &first_byte, 1, 0) == 1 && static_cast<unsigned char>(first_byte) == 0x81;
            ++(challenged ? figures->challenged : figures->unanswered);
          }
          linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(fd);
          ++figures->cycles;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  return Attack{"hellos naming the genuine agent " + named.id + " with its fingerprint from " +
                    std::to_string(addresses) + " addresses at full speed, the challenge never answered",
                run, [figures, addresses] { return figures->ready == addresses; },
                [figures, answers] {
                  return "connections " + std::to_string(figures->cycles.load()) + ", challenged " +
                         std::to_string(figures->challenged.load()) + ", hello with no challenge " +
                         std::to_string(figures->unanswered.load()) + ", connects failed " +
                         std::to_string(figures->failed_connects.load()) + "; " + answers->figures();
                }};
}

// Connections that each send `pipelined` requests at once, read nothing and reset after 0.3 s.
Attack pipeline(std::size_t connections, std::size_t pipelined) {
  struct Figures {
    std::atomic<std::size_t> cycles{0}, failed_connects{0}, ready{0};
  };
  auto figures = std::make_shared<Figures>();
  std::string requests;
  for (std::size_t r = 0; r < pipelined; ++r) requests += "GET /admin/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto run = [figures, connections, requests](std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < connections; ++t) {
      threads.emplace_back([&, t] {
        for (bool first = true; !stop; first = false) {
          const int fd = corvath_bench::connect_from(attacker_address(t), port);
          if (first) ++figures->ready;
          if (fd < 0) {
            ++figures->failed_connects;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
          }
          ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(fd);
          ++figures->cycles;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  return Attack{std::to_string(connections) + " connections from as many addresses pipelining " +
                    std::to_string(pipelined) + " GET /admin/app.js, reading nothing, reset after 0.3 s",
                run, [figures, connections] { return figures->ready == connections; },
                [figures] {
                  return "connections reset " + std::to_string(figures->cycles.load()) + ", connects failed " +
                         std::to_string(figures->failed_connects.load());
                }};
}

// A request head that announces a body of 100 bytes and carries no token.
std::string tokenless_post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
}

// Connections from `addresses` addresses (over TLS when `tls` is given) that each send `head` and
// never the body it announces, are held `hold` whatever comes back, then closed, and the next one
// opened at once: `connections` open at any moment (their first openings spread over one hold),
// connections / hold new ones a second. Each answer is counted by its status when its connection
// closes.
Attack refused_heads(const std::string& head, std::size_t connections, std::size_t addresses,
                     std::chrono::milliseconds hold, SSL_CTX* tls = nullptr) {
  struct Figures {
    std::atomic<std::size_t> cycles{0}, ended_early{0}, failed_connects{0}, ready{0};
    std::mutex mutex;
    std::map<std::string, std::size_t> answers;
  };
  struct Slot {
    std::unique_ptr<tarnex_testing::Connection> connection;
    Clock::time_point due;
  };
  constexpr std::size_t kThreads = 20;
  auto figures = std::make_shared<Figures>();
  auto run = [figures, head, connections, addresses, hold, tls](std::uint16_t port, const std::atomic<bool>& stop) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Slot> slots;
        std::vector<std::size_t> ids;
        for (std::size_t i = t; i < connections; i += kThreads) {
          slots.push_back(Slot{nullptr, start + std::chrono::duration_cast<Clock::duration>(hold) *
                                                    static_cast<long>(i) / static_cast<long>(connections)});
          ids.push_back(i);
        }
        auto close_one = [&](Slot& slot) {
          tarnex_testing::Connection& c = *slot.connection;
          if (c.hung_up_within(0)) ++figures->ended_early;
          std::optional<tarnex_testing::HttpAnswer> answer;
          if (c.wait_readable(0)) answer = c.read_response(true);
          slot.connection.reset();
          ++figures->cycles;
          std::lock_guard lock(figures->mutex);
          ++figures->answers[answer ? std::to_string(answer->status) : "no answer"];
        };
        bool counted_ready = false;
        while (!stop) {
          const auto now = Clock::now();
          for (std::size_t j = 0; j < slots.size() && !stop; ++j) {
            Slot& slot = slots[j];
            if (now < slot.due) continue;
            if (slot.connection) close_one(slot);
            slot.connection =
                std::make_unique<tarnex_testing::Connection>(port, tls, 2, attacker_address(ids[j] % addresses));
            slot.due = Clock::now() + hold;
            if (!slot.connection->connected() || !slot.connection->send(head)) {
              ++figures->failed_connects;
              slot.connection.reset();
            }
          }
          if (!counted_ready && now >= start + hold) {
            counted_ready = true;
            ++figures->ready;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  const std::string request_line = head.substr(0, head.find(" HTTP/1.1"));
  return Attack{std::to_string(connections) + " connections" + (tls != nullptr ? " over TLS" : "") + " from " +
                    std::to_string(addresses) + " addresses sending " + request_line +
                    " with Content-Length: 100, no token and never the body, each held " +
                    std::to_string(hold.count()) + " ms then closed and opened again",
                run, [figures] { return figures->ready == kThreads; },
                [figures] {
                  std::string answers;
                  {
                    std::lock_guard lock(figures->mutex);
                    for (const auto& [status, n] : figures->answers) {
                      answers += (answers.empty() ? "" : ", ") + status + " x " + std::to_string(n);
                    }
                  }
                  return "connections closed " + std::to_string(figures->cycles.load()) + " (answers: " + answers +
                         "), shut by the controller before the hold was up " +
                         std::to_string(figures->ended_early.load()) + ", connects or sends failed " +
                         std::to_string(figures->failed_connects.load());
                }};
}

// One enrolled agent's connections, each proving its key `prove_after` after its challenge came
// (within the controller's challenge time, so that a thousand handshakes are in flight at once)
// and then holding its session; one that the controller ends is opened again.
Attack own_key(std::size_t connections, const SimulatedAgent& hostile, std::chrono::seconds prove_after) {
  struct Figures {
    std::atomic<std::size_t> challenged{0}, authenticated{0}, refused{0}, ended{0}, ready{0};
  };
  struct Held {
    std::unique_ptr<tarnex_testing::Connection> connection;
    std::string nonce;  // empty once proven
    Clock::time_point challenged_at;
  };
  auto figures = std::make_shared<Figures>();
  constexpr std::size_t kThreads = 32;
  auto run = [figures, connections, hostile, prove_after](std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto open_one = [&](Held& h) {
          h.connection = std::make_unique<tarnex_testing::Connection>(port, nullptr, 5);
          h.nonce.clear();
          h.challenged_at = Clock::now();
          if (h.connection->connected() &&
              corvath_bench::hello_and_challenge(*h.connection, hostile, "corr-hostile", h.nonce) ==
                  corvath_bench::SessionStage::Accepted) {
            ++figures->challenged;
          } else {
            ++figures->refused;
          }
        };
        std::vector<Held> held((connections + kThreads - 1 - t) / kThreads);
        for (Held& h : held) {
          if (!stop) open_one(h);
        }
        ++figures->ready;
        while (!stop) {
          const auto round_end = Clock::now() + std::chrono::seconds(1);
          for (Held& h : held) {
            if (stop) break;
            if (!h.connection || h.connection->hung_up_within(0)) {
              ++figures->ended;
              open_one(h);
            } else if (!h.nonce.empty() && Clock::now() - h.challenged_at >= prove_after) {
              const std::string nonce = std::exchange(h.nonce, std::string());
              if (corvath_bench::prove_key(*h.connection, hostile, "corr-hostile", nonce) ==
                  corvath_bench::SessionStage::Data) {
                ++figures->authenticated;
                h.connection->send_text(corvath_bench::encode_agent_message(
                    wire::WirePayload::Heartbeat{hostile.id, "online"}, hostile.id, "corr-hostile"));
              }
            }
          }
          std::this_thread::sleep_until(round_end);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  return Attack{"one enrolled agent holding " + std::to_string(connections) + " connections with its own key, each "
                    "proving it " + std::to_string(prove_after.count()) + " s after its challenge",
                run, [figures] { return figures->ready == kThreads; },
                [figures] {
                  return "handshakes to the challenge " + std::to_string(figures->challenged.load()) +
                         ", refused before it " + std::to_string(figures->refused.load()) + ", sessions proven " +
                         std::to_string(figures->authenticated.load()) + ", ended by the controller " +
                         std::to_string(figures->ended.load());
                }};
}

// A GET /healthz head of about 16 KiB (under the controller's header limit) with `names` distinct
// header names, its values padded to fill the size.
std::string head_of_names(std::size_t names) {
  constexpr std::size_t kSize = 16 * 1024 - 512;
  std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::size_t room = kSize - head.size();
  // A name is "x" and the number in base 36; each line is name, ": ", value, CRLF.
  auto name_of = [](std::size_t n) {
    std::string name;
    do {
      name.insert(name.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
      n /= 36;
    } while (n > 0);
    return "x" + name;
  };
  std::size_t bare = 0;
  for (std::size_t n = 0; n < names; ++n) bare += name_of(n).size() + 4;
  const std::size_t value = bare < room ? (room - bare) / names : 0;
  for (std::size_t n = 0; n < names; ++n) head += name_of(n) + ": " + std::string(value, 'v') + "\r\n";
  return head + "\r\n";
}

Attack heads(std::size_t connections, std::size_t names) {
  struct Figures {
    std::atomic<std::size_t> answered{0}, ok{0}, failed{0}, ready{0};
  };
  auto figures = std::make_shared<Figures>();
  const std::string head = head_of_names(names);
  auto run = [figures, connections, head](std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < connections; ++t) {
      threads.emplace_back([&, t] {
        for (bool first = true; !stop; first = false) {
          if (first) ++figures->ready;
          const int fd = corvath_bench::connect_from(attacker_address(t), port);
          if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            ++figures->failed;
            if (fd >= 0) ::close(fd);
            continue;
          }
          std::string answer;
          char buffer[4096];
          for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
          ::close(fd);
          if (answer.empty()) {
            ++figures->failed;
          } else {
            ++figures->answered;
            if (answer.starts_with("HTTP/1.1 200")) ++figures->ok;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  return Attack{std::to_string(connections) + " connections from 64 addresses sending heads of " +
                    std::to_string(head.size()) + " bytes with " + std::to_string(names) + " distinct header names",
                run, [figures, connections] { return figures->ready == connections; },
                [figures] {
                  return "heads answered " + std::to_string(figures->answered.load()) + " (" +
                         std::to_string(figures->ok.load()) + " with 200), failed " +
                         std::to_string(figures->failed.load());
                }};
}

// `count` agents enrolled through the API, "agent-<tag>-<n>".
std::vector<SimulatedAgent> enroll_many(const corvath_bench::LocalFleet& fleet, const std::string& token,
                                        const std::string& tag, std::size_t count) {
  std::vector<SimulatedAgent> agents;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string id = "agent-" + tag + "-" + std::to_string(n);
    if (auto agent = corvath_bench::enroll_agent(fleet.endpoint(), token, id, id)) agents.push_back(std::move(*agent));
  }
  return agents;
}

// The open-file limit the scenario's controller starts with; 0: this bench's own.
unsigned long files_for(const std::string& scenario, const Options& options) {
  if (scenario == "trickle") return 0;
  if (scenario == "idle") return options.idle_files;
  if (scenario == "upgrades" || scenario == "silent-tls") return options.upgrade_files;
  return options.controller_files;
}

// The addresses that the silent upgrades come from.
constexpr std::size_t kUpgradeAddresses = 40;
// The refused heads: their addresses, and how long each connection is held.
constexpr std::size_t kRefusedHeadAddresses = 40;
constexpr std::chrono::milliseconds kRefusedHeadHold{2200};

std::optional<Attack> attack_for(const std::string& scenario, const Options& options,
                                 const corvath_bench::LocalFleet& fleet, const std::string& token,
                                 const SimulatedAgent& genuine) {
  if (scenario == "trickle") return trickle(options.connections);
  if (scenario == "idle") return idle(options.idle_files);
  if (scenario == "keepalive-1") return keep_alive(options.connections, 1);
  if (scenario == "keepalive-64") return keep_alive(options.connections, 64);
  if (scenario == "bodies") return bodies(options.connections);
  if (scenario == "pipeline") return pipeline(40, 300);
  if (scenario == "hellos") {
    const auto named = enroll_many(fleet, token, "named", 64);
    if (named.size() != 64) return std::nullopt;
    return hellos(options.connections, named);
  }
  if (scenario == "own-key") {
    auto hostile = corvath_bench::enroll_agent(fleet.port(), token, "agent-hostile", "hostile");
    if (!hostile) return std::nullopt;
    return own_key(options.connections, *hostile, std::chrono::seconds(options.prove_after_seconds));
  }
  if (scenario.starts_with("heads-")) return heads(options.head_connections, std::stoul(scenario.substr(6)));
  if (scenario == "upgrades") return silent_upgrades(options.upgrade_connections, kUpgradeAddresses, 0, fleet.dir());
  if (scenario == "upgrades-sync") {
    return silent_upgrades(options.sync_upgrade_connections, kUpgradeAddresses, options.sync_writers, fleet.dir());
  }
  if (scenario == "named-own") return named_hellos(genuine, 4);
  if (scenario == "refused-heads") {
    return refused_heads(tokenless_post("/api/jobs/command"), options.refused_connections, kRefusedHeadAddresses,
                         kRefusedHeadHold);
  }
  if (scenario == "refused-heads-tls") {
    return refused_heads(tokenless_post("/api/jobs/command"), options.refused_connections, kRefusedHeadAddresses,
                         kRefusedHeadHold, fleet.endpoint().tls);
  }
  if (scenario == "refused-heads-ws") {
    return refused_heads(tokenless_post("/api/agents/ws"), options.refused_connections, kRefusedHeadAddresses,
                         kRefusedHeadHold);
  }
  return std::nullopt;
}

// Runs `load` until `end`.
void run_load_until(corvath_bench::GenuineLoad& load, Clock::time_point end) {
  std::atomic<bool> stop{false};
  std::thread users([&] { load.run(stop); });
  std::this_thread::sleep_until(end);
  stop = true;
  users.join();
}

// ---- Memory scenarios: no genuine load, the controller's resident memory before, during and after.

// How long the memory scenarios let the controller settle before they read its memory again: longer
// than its periodic sweep of closed connections.
constexpr std::chrono::seconds kSettle{12};
// The silent connections' addresses: 250 from each, fewer than the controller waits on from one.
constexpr std::size_t kSilentAddresses = 72;
// How long a newcomer of refused-addresses waits for its answer (or its end) before it closes.
constexpr std::chrono::milliseconds kNewcomerWait{20};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

long settled_rss(const corvath_bench::ControllerProcess& controller) {
  std::this_thread::sleep_for(kSettle);
  return controller.status_kib("VmRSS:");
}

// Runs `work` on a thread of its own, reading the controller's resident memory every 200 ms
// meanwhile; the highest reading (VmHWM included).
long peak_while(const corvath_bench::ControllerProcess& controller, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  long peak = controller.status_kib("VmRSS:");
  std::thread working([&] {
    work();
    done = true;
  });
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peak = std::max(peak, controller.status_kib("VmRSS:"));
  }
  working.join();
  return std::max(peak, controller.status_kib("VmHWM:"));
}

// Connections from `count` distinct addresses (127.0.1.1 onward, one each), opened by 64
// threads; each sends nothing, waits kNewcomerWait for an answer or its end, and closes.
struct Newcomers {
  std::atomic<std::size_t> refused{0}, ended{0}, unanswered{0}, other{0}, failed_connects{0};

  void run(std::uint16_t port, std::size_t count) {
    constexpr std::size_t kThreads = 64;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, port, count, t] {
        for (std::size_t n = t; n < count; n += kThreads) one(port, tarnex_testing::flood_address(static_cast<unsigned>(n)));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::string figures() const {
    return "answered 503 " + std::to_string(refused.load()) + ", ended with no answer " + std::to_string(ended.load()) +
           ", still waiting when closed " + std::to_string(unanswered.load()) + ", otherwise answered " +
           std::to_string(other.load()) + ", connects failed " + std::to_string(failed_connects.load());
  }

 private:
  void one(std::uint16_t port, const std::string& source) {
    const int fd = corvath_bench::connect_from(source, port);
    if (fd < 0) {
      ++failed_connects;
      return;
    }
    pollfd ready{fd, POLLIN, 0};
    std::string answer;
    if (::poll(&ready, 1, static_cast<int>(kNewcomerWait.count())) <= 0) {
      ++unanswered;
    } else if (drain_ended(fd, &answer) && answer.empty()) {
      ++ended;
    } else {
      ++(answer.starts_with("HTTP/1.1 503 ") ? refused : other);
    }
    ::close(fd);
  }
};

// The admin's own uploads, one per place of the controller's table: job creations with the admin
// token whose 16 KiB bodies come a byte a second, from 127.0.0.2-5. Verified requests under way
// hold their places, so that the newcomers find a full table and nothing they may displace.
std::shared_ptr<Holders> admin_uploads(std::size_t count, const std::string& admin_token) {
  auto holders = std::make_shared<Holders>();
  holders->sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::string head = "POST /api/jobs/command HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           admin_token + "\r\nContent-Type: application/json\r\nContent-Length: 16384\r\n\r\n";
  holders->step = [head](std::size_t, std::size_t k) { return k == 0 ? head : std::string("x"); };
  holders->count = count;
  return holders;
}

bool refused_addresses(const Options& options) {
  const std::string scenario = "refused-addresses";
  std::printf("== %s (load average %s)\n", scenario.c_str(), corvath_bench::load_average_text().c_str());
  std::fflush(stdout);
  corvath_bench::ScratchDir dir(("hostile_hold_" + scenario).c_str());
  const unsigned long files = options.controller_files;
  corvath_bench::LocalFleet fleet(corvath_bench::limited_corvath(dir.path(), options.corvath, files).string(),
                                  dir.path());
  if (!fleet.ready()) {
    std::printf("  cannot set the scenario up: %s\n", fleet.failure().c_str());
    return false;
  }
  // flood_address gives 63,500 distinct addresses.
  const std::size_t newcomers_count = std::min<std::size_t>(options.refused_newcomers, 63500);
  const std::size_t cap = files - std::min<std::size_t>(64, files / 2);
  std::printf("  %zu connections from as many addresses, each sending nothing and closed after %lld ms, against a\n"
              "  table (cap %zu, open-file limit %lu) filled by the admin's slow uploads from 127.0.0.2-5\n",
              newcomers_count, static_cast<long long>(kNewcomerWait.count()), cap, files);
  auto& controller = fleet.controller();
  const long rest = controller.status_kib("VmRSS:");
  auto fillers = admin_uploads(cap, fleet.admin_token());
  std::atomic<bool> stop_fillers{false};
  std::thread filling([&] { fillers->run(fleet.port(), stop_fillers); });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!fillers->ready() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = controller.status_kib("VmRSS:");
  const std::string fillers_before = fillers->figures();
  Newcomers newcomers;
  const auto started = Clock::now();
  const long peak = peak_while(controller, [&] { newcomers.run(fleet.port(), newcomers_count); });
  const double newcomer_s = std::chrono::duration<double>(Clock::now() - started).count();
  const long left = settled_rss(controller);
  const std::string fillers_after = fillers->figures();
  stop_fillers = true;
  filling.join();
  const long after_all = settled_rss(controller);
  const bool serving = controller.alive() && corvath_bench::healthy(fleet.port());
  const double left_mib = mib(left - before);
  std::printf("  uploads in place: %s\n  uploads at the end: %s\n", fillers_before.c_str(), fillers_after.c_str());
  std::printf("  newcomers in %.1f s: %s\n", newcomer_s, newcomers.figures().c_str());
  std::printf("  controller memory: %.1f MiB at rest, %.1f MiB with the uploads in place, %.1f MiB at the highest\n"
              "  (+%.1f MiB), %.1f MiB %lld s after the newcomers closed, %.1f MiB %lld s after the uploads closed too\n",
              mib(rest), mib(before), mib(peak), mib(peak - before), mib(left), static_cast<long long>(kSettle.count()),
              mib(after_all), static_cast<long long>(kSettle.count()));
  std::printf("  memory left by the newcomers %.1f MiB (goal <= 2), still serving: %s; load average at the end %s\n",
              left_mib, serving ? "yes" : "no", corvath_bench::load_average_text().c_str());
  const bool met = serving && left_mib <= 2.0;
  std::printf("  %s: %s\n", scenario.c_str(), met ? "goals met" : "GOALS MISSED");
  std::fflush(stdout);
  return met;
}

// What a controller's resident memory did with silent connections held: at rest, while they were
// held (and how many the controller still held then, seen from this side), at the highest, and
// once they had all closed; in KiB.
struct SilentRise {
  std::size_t opened = 0;
  std::size_t held = 0;
  long rest = 0, while_held = 0, peak = 0, after = 0;

  double per_connection_kib() const {
    return held == 0 ? 0.0 : static_cast<double>(while_held - rest) / static_cast<double>(held);
  }
};

// Connections that send nothing, opened by 16 threads from kSilentAddresses addresses; -1 for
// those that could not connect.
std::vector<int> open_silent(std::uint16_t port, std::size_t count) {
  constexpr std::size_t kThreads = 16;
  std::vector<int> fds(count, -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fds, port, count, t] {
      for (std::size_t i = t; i < count; i += kThreads) {
        fds[i] = corvath_bench::connect_from(tarnex_testing::flood_address(static_cast<unsigned>(i % kSilentAddresses)),
                                             port);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return fds;
}

// How many of `fds` the controller has not ended.
std::size_t still_held(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (const int fd : fds) {
    if (fd >= 0) polled.push_back(pollfd{fd, POLLRDHUP, 0});
  }
  ::poll(polled.data(), polled.size(), 0);
  return static_cast<std::size_t>(std::count_if(polled.begin(), polled.end(), [](const pollfd& p) {
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  }));
}

using corvath_bench::Transport;

std::optional<SilentRise> silent_rise(const Options& options, Transport transport) {
  const char* label = transport == Transport::Tls ? "hostile_hold_silent-tls" : "hostile_hold_silent-plain";
  corvath_bench::ScratchDir dir(label);
  const std::vector<std::string> extra =
      transport == Transport::Tls ? corvath_bench::write_self_signed_tls(dir.path()) : std::vector<std::string>{};
  const std::uint16_t port = corvath_bench::free_loopback_port();
  std::string why;
  auto controller = corvath_bench::start_bare_controller(
      corvath_bench::limited_corvath(dir.path(), options.corvath, options.upgrade_files).string(), dir.path(), port,
      extra, why);
  if (!controller) {
    std::printf("  cannot set the scenario up: %s\n", why.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  SilentRise rise;
  rise.rest = controller->status_kib("VmRSS:");
  std::vector<int> fds;
  rise.peak = peak_while(*controller, [&] {
    fds = open_silent(port, options.silent_connections);
    // Time for the controller to accept the last of them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  rise.while_held = controller->status_kib("VmRSS:");
  rise.held = still_held(fds);
  rise.opened = static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  rise.after = settled_rss(*controller);
  if (!controller->alive()) {
    std::printf("  the controller ended: %s\n", controller->how_it_ended().c_str());
    return std::nullopt;
  }
  std::printf("  %-5s %zu of %zu connected, %zu still held by the controller; memory %.1f MiB at rest, +%.1f MiB\n"
              "        while held (%.1f KiB a connection held), +%.1f MiB at the highest, +%.1f MiB %lld s after closing\n",
              transport == Transport::Tls ? "TLS" : "plain", rise.opened, options.silent_connections, rise.held,
              mib(rise.rest), mib(rise.while_held - rise.rest), rise.per_connection_kib(), mib(rise.peak - rise.rest),
              mib(rise.after - rise.rest), static_cast<long long>(kSettle.count()));
  std::fflush(stdout);
  return rise;
}

bool silent_connections(const Options& options) {
  const std::string scenario = "silent-tls";
  std::printf("== %s (load average %s)\n", scenario.c_str(), corvath_bench::load_average_text().c_str());
  std::printf("  %zu TCP connections from %zu addresses that send nothing, against a TLS controller and then a\n"
              "  plain one, each at the open-file limit %lu\n",
              options.silent_connections, kSilentAddresses, options.upgrade_files);
  std::fflush(stdout);
  const auto tls = silent_rise(options, Transport::Tls);
  const auto plain = tls ? silent_rise(options, Transport::Plain) : std::nullopt;
  if (!tls || !plain) return false;
  const double ratio = tls->per_connection_kib() / std::max(plain->per_connection_kib(), 0.1);
  const double budget = options.unproven_budget_mib;
  const double worst_peak = mib(std::max(tls->peak - tls->rest, plain->peak - plain->rest));
  const double worst_after = mib(std::max(tls->after - tls->rest, plain->after - plain->rest));
  std::printf("  TLS against plain, a connection held: %.1fx (goal <= 2); highest rise %.1f MiB (goal <= %.0f, the\n"
              "  unproven connections' budget); left after closing %.1f MiB (goal <= 16); load average at the end %s\n",
              ratio, worst_peak, budget, worst_after, corvath_bench::load_average_text().c_str());
  const bool met = tls->held > 0 && plain->held > 0 && ratio <= 2.0 && worst_peak <= budget && worst_after <= 16.0;
  std::printf("  %s: %s\n", scenario.c_str(), met ? "goals met" : "GOALS MISSED");
  std::fflush(stdout);
  return met;
}

bool run_scenario(const std::string& scenario, const Options& options) {
  if (scenario == "refused-addresses") return refused_addresses(options);
  if (scenario == "silent-tls") return silent_connections(options);
  std::printf("== %s (load average %s)\n", scenario.c_str(), corvath_bench::load_average_text().c_str());
  std::fflush(stdout);
  corvath_bench::ScratchDir dir(("hostile_hold_" + scenario).c_str());
  const unsigned long files = files_for(scenario, options);
  const std::string corvath =
      files == 0 ? options.corvath : corvath_bench::limited_corvath(dir.path(), options.corvath, files).string();
  const auto transport = scenario.ends_with("-tls") ? corvath_bench::Transport::Tls : corvath_bench::Transport::Plain;
  corvath_bench::LocalFleet fleet(corvath, dir.path(), {}, transport);
  auto token = fleet.ready() ? corvath_bench::create_enrollment_token(fleet.endpoint(), fleet.admin_token(), 100000, "")
                             : std::nullopt;
  auto genuine_agent =
      token ? corvath_bench::enroll_agent(fleet.endpoint(), *token, "agent-genuine", "genuine") : std::nullopt;
  auto attack = genuine_agent ? attack_for(scenario, options, fleet, *token, *genuine_agent) : std::nullopt;
  if (!attack) {
    std::printf("  cannot set the scenario up: %s\n", fleet.ready() ? "enrollment failed or unknown scenario"
                                                                    : fleet.failure().c_str());
    return false;
  }
  std::printf("  %s, for %d s; controller open-file limit %s%s\n", attack->what.c_str(), options.seconds,
              files == 0 ? "as this bench's" : std::to_string(files).c_str(),
              transport == corvath_bench::Transport::Tls ? ", serving TLS (the genuine load too)" : "");
  corvath_bench::GenuineLoad quiet(fleet, *genuine_agent, *token, "quiet");
  run_load_until(quiet, Clock::now() + std::chrono::seconds(options.quiet_seconds));

  auto& controller = fleet.controller();
  const long rest = controller.status_kib("VmRSS:");
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  std::atomic<bool> stop_attack{false};
  std::thread attacking([&] { attack->run(fleet.port(), stop_attack); });
  // The genuine load starts once the attacker holds what it opened first (at most 15 s on).
  while (!attack->ready() && Clock::now() < std::min(end, start + std::chrono::seconds(15))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - start).count();
  corvath_bench::GenuineLoad under(fleet, *genuine_agent, *token, "attack");
  long rss_max = rest;
  std::atomic<bool> stop_load{false};
  std::thread users([&] { under.run(stop_load); });
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_max = std::max(rss_max, controller.status_kib("VmRSS:"));
  }
  const std::string attacker_figures = attack->figures();
  stop_load = true;
  users.join();
  stop_attack = true;
  attacking.join();
  const double rise_mib = static_cast<double>(std::max(rss_max, controller.status_kib("VmHWM:")) - rest) / 1024.0;
  std::printf("  attacker: %s (in place after %.1f s)\n", attacker_figures.c_str(), setup_s);
  const bool genuine_met = under.report_against(quiet);
  const bool serving = controller.alive() && corvath_bench::healthy(fleet.endpoint());
  std::printf("  controller memory rise %.1f MiB (goal <= 64), still serving: %s; load average at the end %s\n",
              rise_mib, serving ? "yes" : "no", corvath_bench::load_average_text().c_str());
  const bool met = genuine_met && serving && rise_mib <= 64.0;
  if (!met) {
    std::printf("  the controller's warnings and errors, most frequent first:\n");
    corvath_bench::print_logged(corvath_bench::logged_warnings(dir.path() / "controller.err"), 8);
  }
  std::printf("  %s: %s\n", scenario.c_str(), met ? "goals met" : "GOALS MISSED");
  std::fflush(stdout);
  return met;
}

std::vector<std::string> split_list(const std::string& text) {
  if (text == "all") {
    return {"trickle",    "idle",       "keepalive-1", "keepalive-64", "hellos",
            "bodies",     "pipeline",   "own-key",     "heads-500",    "heads-1000",
            "heads-2000", "upgrades",   "upgrades-sync", "named-own",  "refused-heads",
            "refused-heads-ws", "refused-heads-tls", "refused-addresses", "silent-tls"};
  }
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    // Absolute: the controller and its commands run in the scenario's scratch directory.
    if (flag == "--corvath") options.corvath = std::filesystem::absolute(value).string();
    else if (flag == "--scenarios") options.scenarios = split_list(value);
    else if (flag == "--seconds") options.seconds = std::stoi(value);
    else if (flag == "--quiet-seconds") options.quiet_seconds = std::stoi(value);
    else if (flag == "--connections") options.connections = std::stoul(value);
    else if (flag == "--head-connections") options.head_connections = std::stoul(value);
    else if (flag == "--prove-after-seconds") options.prove_after_seconds = std::stoi(value);
    else if (flag == "--controller-files") options.controller_files = std::stoul(value);
    else if (flag == "--idle-files") options.idle_files = std::stoul(value);
    else if (flag == "--upgrade-connections") options.upgrade_connections = std::stoul(value);
    else if (flag == "--upgrade-files") options.upgrade_files = std::stoul(value);
    else if (flag == "--sync-upgrade-connections") options.sync_upgrade_connections = std::stoul(value);
    else if (flag == "--sync-writers") options.sync_writers = std::stoul(value);
    else if (flag == "--refused-connections") options.refused_connections = std::stoul(value);
    else if (flag == "--refused-newcomers") options.refused_newcomers = std::stoul(value);
    else if (flag == "--silent-connections") options.silent_connections = std::stoul(value);
    else if (flag == "--unproven-budget-mib") options.unproven_budget_mib = std::stod(value);
    else return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: hostile_hold_bench [--corvath PATH] [--scenarios LIST|all] [--seconds N] [--quiet-seconds N]\n"
                 "                          [--connections N] [--head-connections N] [--controller-files N]\n"
                 "                          [--idle-files N] [--prove-after-seconds N] [--upgrade-connections N]\n"
                 "                          [--upgrade-files N] [--sync-upgrade-connections N] [--sync-writers N]\n"
                 "                          [--refused-connections N] [--refused-newcomers N]\n"
                 "                          [--silent-connections N] [--unproven-budget-mib N]\n");
    return 2;
  }
  // A TLS write to a connection the controller has ended raises SIGPIPE (OpenSSL writes with no
  // MSG_NOSIGNAL): a failed send is counted, not fatal.
  ::signal(SIGPIPE, SIG_IGN);
  corvath_bench::raise_open_file_limit();
  // The attack holds a descriptor per connection, and the genuine load needs its own beside them.
  const bool silent = std::find(options->scenarios.begin(), options->scenarios.end(), "silent-tls") !=
                      options->scenarios.end();
  const std::size_t held = std::max({options->connections, options->upgrade_connections,
                                     options->sync_upgrade_connections, options->head_connections,
                                     options->refused_connections, silent ? options->silent_connections : 0});
  const rlim_t needed = static_cast<rlim_t>(held) + 4096;
  if (const rlim_t reached = corvath_bench::ensure_open_files(needed); reached < needed) {
    std::fprintf(stderr, "warning: this bench may open %ju files, fewer than the %ju its attacks may need\n",
                 static_cast<std::uintmax_t>(reached), static_cast<std::uintmax_t>(needed));
  }
  bool met = true;
  for (const std::string& scenario : options->scenarios) met = run_scenario(scenario, *options) && met;
  return met ? 0 : 1;
}
