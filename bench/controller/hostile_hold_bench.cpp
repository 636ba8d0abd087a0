// What an outsider without a token can hold of the controller, and what genuine users still get
// beside it, against the real binary on loopback:
// - trickle: many connections to POST /api/agents/enroll (the public route that reads a body),
//   half announcing a body at the public limit and half chunked, each sending one byte a second
//   and coming back when it is cut; beside them the admin creates jobs and new agents enroll.
// - idle: twice the controller's connection cap of partial request heads from four loopback
//   addresses (127.0.0.2-5), each coming back when it is closed; beside them the admin lists
//   agents and creates jobs, and new agents enroll, from 127.0.0.1.
//
// Usage: hostile_hold_bench [--corvath PATH] [--connections N] [--seconds N] [--controller-files N]
//
// The idle part starts its controller with an open-file limit of --controller-files (default
// 1088: a cap of 1024 connections). Goals: every admin request and genuine enrollment succeeds, and the
// controller's memory rises by at most 64 MiB over its rest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "local_fleet.h"

namespace {

using Clock = std::chrono::steady_clock;

void set_open_file_limit(rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit");
}

// A connection to 127.0.0.1:`port` from `source` (port 0), or -1.
int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(data.size());
}

// Whether the controller has ended the connection (or answered on it, which ends it too).
bool ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Connections that each send their head and then `step` once a second (nothing when it is
// empty), each opened again as soon as the controller ends it; until `stop`.
struct Holders {
  std::vector<std::string> sources;
  std::vector<std::string> heads;
  std::string step;
  std::size_t count = 0;
  std::atomic<std::size_t> reopened{0};
  std::atomic<std::size_t> failed_connects{0};
  std::atomic<std::size_t> open{0};

  void run(std::uint16_t port, const std::atomic<bool>& stop) {
    std::vector<int> fds(count, -1);
    auto open_one = [&](std::size_t i) {
      fds[i] = connect_from(sources[i % sources.size()].c_str(), port);
      if (fds[i] < 0) {
        ++failed_connects;
        return;
      }
      send_all(fds[i], heads[i % heads.size()]);
    };
    for (std::size_t i = 0; i < count && !stop; ++i) open_one(i);
    while (!stop) {
      const auto round_end = Clock::now() + std::chrono::seconds(1);
      std::size_t alive = 0;
      for (std::size_t i = 0; i < count && !stop; ++i) {
        if (fds[i] >= 0 && ended(fds[i])) {
          ::close(fds[i]);
          fds[i] = -1;
          ++reopened;
        }
        if (fds[i] < 0) open_one(i);
        if (fds[i] >= 0 && !step.empty()) send_all(fds[i], step);
        if (fds[i] >= 0) ++alive;
      }
      open = alive;
      std::this_thread::sleep_until(round_end);
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// What genuine users did beside the holders: the admin's job creations and listings, and new
// agents' enrollments.
struct Genuine {
  std::atomic<std::size_t> writes{0}, writes_ok{0};
  std::atomic<std::size_t> reads{0}, reads_ok{0};
  std::atomic<std::size_t> enrollments{0}, enrollments_ok{0};

  void run(corvath_bench::LocalFleet& fleet, const std::string& enrollment_token, const std::string& tag,
           const std::atomic<bool>& stop) {
    const std::string job_head = R"({"target_agent_ids":[")" + fleet.agent().id +
                                 R"("],"program":"true","args":[],"timeout_seconds":5,"expires_in_seconds":60,"confirmed_high_risk":true,"job_id":")" +
                                 tag + "-";
    for (std::size_t n = 0; !stop; ++n) {
      auto created = corvath_bench::http_request(fleet.port(), "POST", "/api/jobs/command", fleet.admin_token(),
                                                 job_head + std::to_string(n) + "\"}");
      ++writes;
      if (created && created->status == 201) ++writes_ok;
      if (created && created->status != 201 && writes - writes_ok == 1) {
        std::printf("  first failed job creation: %d %s\n", created->status, created->body.c_str());
      }
      auto listed = corvath_bench::http_request(fleet.port(), "GET", "/api/agents", fleet.admin_token());
      ++reads;
      if (listed && listed->status == 200) ++reads_ok;
      if (n % 5 == 0) {
        const std::string id = "agent-" + tag + "-" + std::to_string(n);
        ++enrollments;
        if (corvath_bench::enroll_agent(fleet.port(), enrollment_token, id, tag + "-" + std::to_string(n))) {
          ++enrollments_ok;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool all_ok() const { return writes == writes_ok && reads == reads_ok && enrollments == enrollments_ok; }
  void print() const {
    std::printf("  beside them: job creations %zu/%zu 201, agent listings %zu/%zu 200, enrollments %zu/%zu 201\n",
                writes_ok.load(), writes.load(), reads_ok.load(), reads.load(), enrollments_ok.load(),
                enrollments.load());
  }
};

// Runs the holders and the genuine users together for `seconds`, and reports what each got and
// the controller's memory; true when the goals hold.
bool hold(const std::string& what, const std::string& tag, corvath_bench::LocalFleet& fleet, Holders& holders,
          int seconds) {
  auto token = corvath_bench::create_enrollment_token(fleet.port(), fleet.admin_token(), 100000, "");
  if (!token) {
    std::printf("%s: cannot create an enrollment token\n", what.c_str());
    return false;
  }
  auto& controller = fleet.controller();
  const long rest = controller.status_kib("VmRSS:");
  std::atomic<bool> stop{false};
  std::thread holding([&] { holders.run(fleet.port(), stop); });
  Genuine genuine;
  std::thread users([&] { genuine.run(fleet, *token, tag, stop); });
  long rss_max = rest;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_max = std::max(rss_max, controller.status_kib("VmRSS:"));
  }
  const std::size_t held_open = holders.open.load();
  stop = true;
  holding.join();
  users.join();
  const long peak = controller.status_kib("VmHWM:");
  const double rise_mib = static_cast<double>(std::max(rss_max, peak) - rest) / 1024.0;
  std::printf("%s, for %d s\n", what.c_str(), seconds);
  std::printf("  holders %zu: open at the end %zu, ended by the controller and opened again %zu, connects failed %zu\n",
              holders.count, held_open, holders.reopened.load(), holders.failed_connects.load());
  genuine.print();
  std::printf("  controller VmRSS at rest %ld KiB, highest seen %ld KiB, VmHWM %ld KiB: rise %.1f MiB (goal <= 64)\n",
              rest, rss_max, peak, rise_mib);
  const bool serving = controller.alive() && corvath_bench::healthy(fleet.port());
  const bool ok = genuine.all_ok() && serving && rise_mib <= 64.0;
  std::printf("  goals met: %s (controller still serving: %s)\n", ok ? "yes" : "no", serving ? "yes" : "no");
  return ok;
}

bool trickle(const std::string& corvath, std::size_t connections, int seconds) {
  corvath_bench::ScratchDir dir("hostile_hold_trickle");
  corvath_bench::LocalFleet fleet(corvath, dir.path());
  if (!fleet.ready()) {
    std::printf("trickle: %s\n", fleet.failure().c_str());
    return false;
  }
  const std::string head = "POST /api/agents/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  Holders holders;
  holders.sources = {"127.0.0.1"};
  holders.heads = {head + "Content-Length: 65536\r\n\r\n", head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n"};
  holders.step = "x";
  holders.count = connections;
  return hold("trickle: " + std::to_string(connections) + " enrollment bodies at one byte a second", "trickle",
              fleet, holders, seconds);
}

bool idle(const std::string& corvath, rlim_t controller_files, int seconds) {
  corvath_bench::ScratchDir dir("hostile_hold_idle");
  // The controller takes its cap from the open-file limit it starts with: it starts through a
  // script that lowers that limit for itself alone.
  const std::filesystem::path limited = dir.path() / "corvath-limited";
  {
    std::ofstream script(limited);
    script << "#!/bin/sh\nulimit -n " << controller_files << "\nexec '" << corvath << "' \"$@\"\n";
  }
  std::filesystem::permissions(limited, std::filesystem::perms::owner_all);
  corvath_bench::LocalFleet fleet(limited.string(), dir.path());
  if (!fleet.ready()) {
    std::printf("idle: %s\n", fleet.failure().c_str());
    return false;
  }
  const std::size_t cap = controller_files - std::min<std::size_t>(64, controller_files / 2);
  Holders holders;
  holders.sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  holders.heads = {"GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
  holders.count = 2 * cap;
  return hold("idle: " + std::to_string(2 * cap) + " partial heads from 4 addresses, cap " + std::to_string(cap),
              "idle", fleet, holders, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvath = CORVATH_BINARY;
  std::size_t connections = 1000;
  int seconds = 60;
  rlim_t controller_files = 1088;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corvath") corvath = argv[i + 1];
    else if (flag == "--connections") connections = std::stoul(argv[i + 1]);
    else if (flag == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (flag == "--controller-files") controller_files = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr,
                   "usage: hostile_hold_bench [--corvath PATH] [--connections N] [--seconds N] [--controller-files N]\n");
      return 2;
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) set_open_file_limit(limit.rlim_max, limit.rlim_max);
  const bool trickled = trickle(corvath, connections, seconds);
  const bool idled = idle(corvath, controller_files, seconds);
  return trickled && idled ? 0 : 1;
}
