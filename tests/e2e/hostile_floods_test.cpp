// Floods that need no key, against the real binary on loopback: what they may add to the audit
// table and to the log is bounded for the whole controller, and a genuine agent still gets its
// sessions.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostile_peer.h"
#include "tarnex/testing/hello_flood.h"

namespace corvath_e2e {
namespace {

using Payload = wire::WirePayload;
using Clock = std::chrono::steady_clock;

// Sends `count` first frames, the n-th from its own loopback address with the text made by
// `frame(n)`, from a few threads; each waits until the controller has ended its connection.
// Returns how many upgrades were accepted.
unsigned flood(std::uint16_t port, unsigned count, const std::function<std::string(unsigned)>& frame) {
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (unsigned n; (n = next.fetch_add(1)) < count;) {
        if (tarnex_testing::hello_from(port, tarnex_testing::flood_address(n), frame(n))) accepted.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return accepted.load();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Hellos that name every one of 400 enrolled agents twice, each from an address of its own and
// with a wrong fingerprint: no budget per agent or per address holds them back, the controller's
// does. A genuine agent's sessions go through meanwhile, and the report names what was dropped.
TEST(HostileFloods, HellosNamingManyEnrolledAgentsWriteNoMoreThanTheControllersBudget) {
  constexpr unsigned kAgents = 400;
  constexpr unsigned kHellos = 2 * kAgents;
  constexpr std::size_t kBudget = 600;  // refusals before authentication, a minute
  TempDir dir;
  RunningController controller(dir, [](const std::filesystem::path& data) {
    RawDb planted(data / "controller" / "tarnex.db");
    planted.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kAgents) +
                 ") INSERT INTO agents (id, name, public_key, fingerprint, status) SELECT printf('agent-planted-%03d', "
                 "i), printf('planted-%03d', i), 'pk', printf('%064d', i), 'pending' FROM n");
  });
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01"}));
  const EnrolledAgent web = read_enrolled_agent(dir.path() / "web-01");
  RawDb db(controller.database());
  const std::size_t before = security_events(db).size();

  const auto start = Clock::now();
  std::thread genuine([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(genuine_session(controller.port, web).has_value()) << "session " << i;
  });
  const unsigned accepted = flood(controller.port, kHellos, [](unsigned n) {
    wire::WireMessage message;
    message.message_id = "msg-flood";
    message.correlation_id = "corr-flood";
    message.timestamp_ms = 1;
    char agent_id[32];
    std::snprintf(agent_id, sizeof agent_id, "agent-planted-%03u", n % kAgents + 1);
    message.payload = Payload::AgentHello{agent_id, "wrong-fingerprint"};
    return wire::encode_message(message).value();
  });
  genuine.join();
  EXPECT_EQ(accepted, kHellos);

  auto written = [&] { return security_events(db).size() - before; };
  EXPECT_TRUE(eventually([&] { return written() >= kBudget; })) << written();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start).count();
  EXPECT_LE(written(), kBudget * static_cast<std::size_t>(1 + minutes));
  EXPECT_TRUE(genuine_session(controller.port, web).has_value()) << "after the flood";
  EXPECT_TRUE(eventually([&] {
    const std::string log = controller.log();
    return log.find("controller_security_events_dropped dropped=") != std::string::npos &&
           log.find("websocket_fingerprint_mismatch/agent-planted-") != std::string::npos;
  })) << controller.log();
}

// Connections whose first frame does not decode, each of which ends its session with a WARN line:
// sixty lines in the minute, then one line that counts the rest, written once the minute has
// ended although nothing follows the flood.
TEST(HostileFloods, UndecodableFramesWriteSixtyLinesAMinuteAndOneCountOfTheRest) {
  constexpr unsigned kFrames = 300;
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  EXPECT_EQ(flood(controller.port, kFrames, [](unsigned n) { return "junk " + std::to_string(n); }), kFrames);

  const std::string counted = "log_lines_dropped event=controller_websocket_failed dropped=";
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (controller.log().find(counted) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string log = controller.log();
  const std::size_t lines = count_of(log, " controller_websocket_failed error=");
  EXPECT_EQ(lines, 60u);
  ASSERT_EQ(count_of(log, counted), 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  const std::string dropped = capture(log, counted + "([0-9]+) limit_per_minute=60\n");
  EXPECT_EQ(lines + std::stoul(dropped), kFrames) << "every session's line is written or counted";
}

}  // namespace
}  // namespace corvath_e2e
