#pragma once

// What the hostile benches share: a controller started with a lower open-file limit, connections
// from a chosen loopback source address, and the genuine load that each attack runs beside (an
// agent's sessions, the admin's job creations and listings, new enrollments), measured quiet and
// under the attack so that a run gives its success and its median time against the quiet ones.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local_fleet.h"
#include "simulated_agent.h"
#include "tarnex/runner/envelope.h"

namespace corvath_bench {

// A script in `dir` that starts `corvath` with the open-file limit `files`: the controller takes
// its connection cap from the limit it starts with, and only it should have the lower one.
inline std::filesystem::path limited_corvath(const std::filesystem::path& dir, const std::string& corvath,
                                             unsigned long files) {
  const std::filesystem::path limited = dir / "corvath-limited";
  {
    std::ofstream script(limited);
    script << "#!/bin/sh\nulimit -n " << files << "\nexec '" << corvath << "' \"$@\"\n";
  }
  std::filesystem::permissions(limited, std::filesystem::perms::owner_all);
  return limited;
}

// A connection to 127.0.0.1:`port` from `source` (port 0), or -1. The connect gives up after
// two seconds, so that a controller whose queue is full does not stall the caller.
inline int connect_from(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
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

// "1.23 1.10 0.98": the load averages over 1, 5 and 15 minutes.
inline std::string load_average_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One kind of genuine work: how often it was tried, how often it succeeded and how long each
// success took, and the failures by what went wrong.
struct WorkTally {
  std::size_t tried = 0;
  std::size_t succeeded = 0;
  std::vector<double> ms;
  std::map<std::string, std::size_t> failures;

  double median_ms() const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// The genuine users of a controller, each kind of work on a thread of its own so that one that
// waits does not hold the others back: the agent's sessions (identity fetch and pin check
// included), the admin's job creations for that agent and listings of the agents, and new
// agents' enrollments, all from 127.0.0.1.
class GenuineLoad {
 public:
  enum Kind { kSessions, kJobCreations, kListings, kEnrollments, kKinds };
  static constexpr std::array<const char*, kKinds> kNames = {"agent sessions", "job creations", "agent listings",
                                                             "enrollments"};

  // `agent` must have been enrolled through the API (it carries the pinned controller);
  // `enrollment_token` has uses for every enrollment of the run; `tag` keeps job and agent ids
  // apart between runs on one controller.
  GenuineLoad(const LocalFleet& fleet, const SimulatedAgent& agent, std::string enrollment_token, std::string tag)
      : fleet_(fleet), agent_(agent), enrollment_token_(std::move(enrollment_token)), tag_(std::move(tag)) {}

  // Runs every kind of work until `stop`: a session and a job creation with a listing every two
  // seconds, an enrollment every five.
  void run(const std::atomic<bool>& stop) {
    std::thread sessions([&] { every(std::chrono::seconds(2), stop, [&](std::size_t) { session(); }); });
    std::thread admin([&] {
      every(std::chrono::seconds(2), stop, [&](std::size_t n) {
        create_job(n);
        list_agents();
      });
    });
    std::thread enrollments([&] { every(std::chrono::seconds(5), stop, [&](std::size_t n) { enroll(n); }); });
    sessions.join();
    admin.join();
    enrollments.join();
  }

  WorkTally tally(Kind kind) const {
    std::lock_guard lock(mutex_);
    return tallies_[kind];
  }

  // What each kind got under the attack against `quiet`, and whether the goals hold: every piece
  // of work succeeded and each kind's median is at most three times its quiet one.
  bool report_against(const GenuineLoad& quiet) const {
    bool met = true;
    std::size_t tried = 0;
    std::size_t succeeded = 0;
    double worst_ratio = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
      const WorkTally under = tally(static_cast<Kind>(kind));
      const WorkTally before = quiet.tally(static_cast<Kind>(kind));
      const double ratio = under.median_ms() / std::max(before.median_ms(), 0.1);
      // With no success there is no median to compare: the ratio is left out, not shown as 0.
      const std::string compared =
          under.ms.empty() ? std::string("no success to time") : format_ratio(under, before, ratio);
      std::printf("  %-15s %4zu/%-4zu ok (%5.1f %%), %s\n", kNames[static_cast<std::size_t>(kind)], under.succeeded,
                  under.tried, percent(under), compared.c_str());
      for (const auto& [why, n] : under.failures) std::printf("    %4zu failed: %s\n", n, why.c_str());
      tried += under.tried;
      succeeded += under.succeeded;
      if (!under.ms.empty()) worst_ratio = std::max(worst_ratio, ratio);
      met = met && under.tried > 0 && under.succeeded == under.tried && ratio <= 3.0;
    }
    char worst[32] = "-";
    if (succeeded > 0) std::snprintf(worst, sizeof worst, "%.1fx", worst_ratio);
    std::printf("  genuine work: %zu/%zu ok (%.1f %%), worst median ratio %s (goals: 100 %%, <= 3x): %s\n",
                succeeded, tried, tried == 0 ? 0.0 : 100.0 * static_cast<double>(succeeded) / static_cast<double>(tried),
                worst,
                met ? "met" : "MISSED");
    return met;
  }

 private:
  static std::string format_ratio(const WorkTally& under, const WorkTally& before, double ratio) {
    char text[96];
    std::snprintf(text, sizeof text, "median %7.1f ms against %6.1f ms quiet (%.1fx)", under.median_ms(),
                  before.median_ms(), ratio);
    return text;
  }

  static double percent(const WorkTally& t) {
    return t.tried == 0 ? 0.0 : 100.0 * static_cast<double>(t.succeeded) / static_cast<double>(t.tried);
  }

  // Runs `work(n)` about every `period` (or at once after a slower one) until `stop`. Each start
  // is put off by a random part of a second: an attacker that works in rounds of whole seconds
  // would otherwise meet one kind of genuine work at the same moment of its round all run long,
  // and that kind alone would measure the round's worst moment.
  static void every(std::chrono::milliseconds period, const std::atomic<bool>& stop,
                    const std::function<void(std::size_t)>& work) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> offset_ms(0, 999);
    for (std::size_t n = 0; !stop; ++n) {
      const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms(random));
      while (!stop && std::chrono::steady_clock::now() < start) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (stop) break;
      const auto next = start + period - std::chrono::milliseconds(500);
      work(n);
      while (!stop && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Times `work`, which tells what went wrong (nothing: it succeeded), and counts it under `kind`.
  void timed(Kind kind, const std::function<std::string()>& work) {
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = work();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex_);
    WorkTally& t = tallies_[kind];
    ++t.tried;
    if (failure.empty()) {
      ++t.succeeded;
      t.ms.push_back(ms);
    } else {
      ++t.failures[failure];
    }
  }

  // What went wrong with an HTTP request that should have been answered `expected`.
  static std::string http_failure(const std::optional<tarnex_testing::HttpAnswer>& answer, int expected) {
    if (!answer) return "no answer";
    return answer->status == expected ? std::string() : "answered " + std::to_string(answer->status);
  }

  void session() {
    timed(kSessions, [&]() -> std::string {
      const SessionOutcome outcome = run_agent_session(fleet_.endpoint(), agent_, guard_);
      if (outcome.stage == SessionStage::Completed) return {};
      std::string failure = std::string("stopped at ") + stage_name(outcome.stage);
      if (outcome.timed_out) failure += " (a read timed out)";
      if (!outcome.why.empty()) failure += " (" + outcome.why + ")";
      return failure;
    });
  }

  void create_job(std::size_t n) {
    const std::string body = R"({"target_agent_ids":[)" + json_quote(agent_.id) +
                             R"(],"program":"true","args":[],"timeout_seconds":5,"expires_in_seconds":60,)"
                             R"("confirmed_high_risk":true,"job_id":)" +
                             json_quote("job-" + tag_ + "-" + std::to_string(n)) + "}";
    timed(kJobCreations, [&] {
      return http_failure(http_request(fleet_.endpoint(), "POST", "/api/jobs/command", fleet_.admin_token(), body), 201);
    });
  }

  void list_agents() {
    timed(kListings,
          [&] { return http_failure(http_request(fleet_.endpoint(), "GET", "/api/agents", fleet_.admin_token()), 200); });
  }

  void enroll(std::size_t n) {
    const std::string id = "agent-" + tag_ + "-" + std::to_string(n);
    timed(kEnrollments, [&] {
      return enroll_agent(fleet_.endpoint(), enrollment_token_, id, id) ? std::string() : "not enrolled (no 201)";
    });
  }

  const LocalFleet& fleet_;
  const SimulatedAgent& agent_;
  std::string enrollment_token_;
  std::string tag_;
  tarnex_runner::NonceReplayGuard guard_;
  mutable std::mutex mutex_;
  std::array<WorkTally, kKinds> tallies_;
};

}  // namespace corvath_bench
