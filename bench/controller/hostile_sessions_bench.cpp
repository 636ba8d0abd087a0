// A real agent's sessions while outsiders and one hostile agent flood the controller with
// sessions:
// - hellos from many loopback source addresses (127.0.x.y), half naming unknown agents and half
//   naming the second enrolled agent with a wrong fingerprint, for --seconds;
// - one enrolled agent opening --sessions concurrent sessions and holding them.
// During each, the genuine agent runs ten sessions one after the other. Reported: how many
// succeeded and how long each took (goal: 10 of 10, each within 2 s), the security events
// written and the database's growth, as a rate per hour (goal: under 10 MB an hour).
//
// Usage: hostile_sessions_bench [--corvath PATH] [--addresses N] [--seconds N] [--sessions N]


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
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

std::uintmax_t database_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  for (const char* name : {"tarnex.db", "tarnex.db-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / "ctl" / "controller" / name, ec);
    if (!ec) total += size;
  }
  return total;
}

// Ten sessions of the genuine agent, one after the other: the successes and the slowest.
struct GenuineRun {
  int succeeded = 0;
  double slowest_ms = 0;
  double median_ms = 0;
};

GenuineRun ten_sessions(std::uint16_t port, const SimulatedAgent& agent) {
  tarnex_runner::NonceReplayGuard guard;
  GenuineRun run;
  std::vector<double> took;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    const auto outcome = corvath_bench::run_agent_session(port, agent, guard);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (outcome.stage == corvath_bench::SessionStage::Completed) ++run.succeeded;
    took.push_back(ms);
  }
  std::sort(took.begin(), took.end());
  run.slowest_ms = took.back();
  run.median_ms = took[took.size() / 2];
  return run;
}

void report(const char* flood, const GenuineRun& run, double seconds, std::uintmax_t grown) {
  const double per_hour_mb = static_cast<double>(grown) / 1e6 * 3600.0 / std::max(seconds, 1.0);
  std::printf("%s\n  genuine sessions: %d of 10 succeeded, median %.0f ms, slowest %.0f ms (goal: 10 of 10, each "
              "< 2000 ms)\n  database grew %ju bytes in %.0f s: %.2f MB an hour (goal < 10)\n",
              flood, run.succeeded, run.median_ms, run.slowest_ms, grown, seconds, per_hour_mb);
}

bool hello_flood(corvath_bench::LocalFleet& fleet, const SimulatedAgent& genuine, const SimulatedAgent& named,
                 unsigned addresses, int seconds) {
  const auto before = database_bytes(fleet.dir());
  std::atomic<bool> stop{false};
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 32; ++t) {
    flood.emplace_back([&] {
      while (!stop.load()) {
        const unsigned n = next.fetch_add(1);
        const std::string hello =
            corvath_bench::encode_flood_message(wire::WirePayload::AgentHello{
                n % 2 == 0 ? "agent-nobody-" + std::to_string(n) : named.id, "0123456789abcdef"});
        tarnex_testing::hello_from(fleet.port(), tarnex_testing::flood_address(n % addresses), hello);
        sent.fetch_add(1);
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const GenuineRun run = ten_sessions(fleet.port(), genuine);
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  stop = true;
  for (auto& thread : flood) thread.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string what = "hello flood from " + std::to_string(addresses) + " addresses: " +
                           std::to_string(sent.load()) + " hellos in " + std::to_string(static_cast<int>(took)) + " s";
  report(what.c_str(), run, took, database_bytes(fleet.dir()) - before);
  return run.succeeded == 10;
}

bool session_flood(corvath_bench::LocalFleet& fleet, const SimulatedAgent& genuine, const SimulatedAgent& hostile,
                   unsigned sessions) {
  const auto before = database_bytes(fleet.dir());
  const auto start = Clock::now();
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> authenticated{0};
  std::vector<std::vector<std::unique_ptr<tarnex_testing::Connection>>> held(32);
  std::vector<std::thread> flood;
  for (std::size_t t = 0; t < held.size(); ++t) {
    flood.emplace_back([&, t] {
      while (next.fetch_add(1) < sessions) {
        auto c = std::make_unique<tarnex_testing::Connection>(fleet.port(), nullptr, 30);
        if (c->connected() && corvath_bench::authenticate(*c, hostile, "corr-hostile") == corvath_bench::SessionStage::Data) {
          authenticated.fetch_add(1);
          c->send_text(corvath_bench::encode_agent_message(wire::WirePayload::Heartbeat{hostile.id, "online"},
                                                           hostile.id, "corr-hostile"));
        }
        held[t].push_back(std::move(c));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const GenuineRun run = ten_sessions(fleet.port(), genuine);
  for (auto& thread : flood) thread.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string what = std::to_string(sessions) + " concurrent sessions of one agent (" +
                           std::to_string(authenticated.load()) + " authenticated)";
  report(what.c_str(), run, took, database_bytes(fleet.dir()) - before);
  return run.succeeded == 10;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvath = CORVATH_BINARY;
  unsigned addresses = 5000;
  int seconds = 60;
  unsigned sessions = 9500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corvath") corvath = argv[i + 1];
    else if (flag == "--addresses") addresses = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (flag == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (flag == "--sessions") sessions = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: hostile_sessions_bench [--corvath PATH] [--addresses N] [--seconds N] [--sessions N]\n");
      return 2;
    }
  }
  corvath_bench::raise_open_file_limit();
  corvath_bench::ScratchDir dir("hostile_sessions_bench");
  corvath_bench::LocalFleet fleet(corvath, dir.path());
  if (!fleet.ready()) {
    std::fprintf(stderr, "%s\n", fleet.failure().c_str());
    return 1;
  }
  auto token = corvath_bench::create_enrollment_token(fleet.port(), fleet.admin_token(), 2, "");
  auto hostile = token ? corvath_bench::enroll_agent(fleet.port(), *token, "agent-hostile", "hostile") : std::nullopt;
  auto named = token ? corvath_bench::enroll_agent(fleet.port(), *token, "agent-named", "named") : std::nullopt;
  if (!hostile || !named) {
    std::fprintf(stderr, "enrollment of the flooding agents failed\n");
    return 1;
  }
  const bool hellos = hello_flood(fleet, fleet.agent(), *named, addresses, seconds);
  const bool concurrent = session_flood(fleet, fleet.agent(), *hostile, sessions);
  return hellos && concurrent ? 0 : 1;
}
