// Floods of agent sessions against the real binary on loopback: hellos from many source addresses
// and one agent's many concurrent sessions must not keep another agent from its sessions, and the
// events an operator needs are still recorded under the flood.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_peer.h"
#include "tarnex/testing/hello_flood.h"

namespace corvath_e2e {
namespace {

using Payload = wire::WirePayload;

std::string encoded(Payload payload, const std::string& agent_id) {
  wire::WireMessage message;
  message.message_id = "msg-flood";
  message.correlation_id = "corr-flood";
  message.agent_id = agent_id;
  message.timestamp_ms = 1;
  message.payload = std::move(payload);
  return wire::encode_message(message).value();
}

// Ten sessions of `agent` one after the other while something else floods; each must succeed.
void expect_ten_sessions(std::uint16_t port, const EnrolledAgent& agent) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const auto took = genuine_session(port, agent);
    ASSERT_TRUE(took.has_value());
    // Served within the time a real agent waits on a silent controller; how fast is the bench's
    // to say (CI runs sanitized builds on machines that may be at a load of 25).
    EXPECT_LT(*took, std::chrono::seconds(60));
  }
}

// Hellos naming unknown agents and hellos of a real agent with another agent's fingerprint, each
// from its own source address, more addresses than the controller's table holds; meanwhile a real
// agent goes through ten sessions, and an impersonation attempt on it (its id and fingerprint,
// another key's signature) from a fresh address is recorded, during the flood and once the table is full.
TEST(HostileSessions, AHelloFloodFromManyAddressesKeepsNoAgentOutAndImpersonationIsRecorded) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01", "web-02"}));
  const EnrolledAgent web = read_enrolled_agent(dir.path() / "web-01");
  const EnrolledAgent other = read_enrolled_agent(dir.path() / "web-02");
  RawDb db(controller.database());

  constexpr unsigned kAddresses = 4200;
  constexpr unsigned kThreads = 8;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> accepted{0};
  std::vector<std::thread> flood;
  for (unsigned t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      for (unsigned n; (n = next.fetch_add(1)) < kAddresses;) {
        const std::string hello = n % 2 == 0 ? encoded(Payload::AgentHello{"agent-nobody-" + std::to_string(n), web.fingerprint}, "")
                                             : encoded(Payload::AgentHello{other.id, web.fingerprint}, other.id);
        if (tarnex_testing::hello_from(controller.port, tarnex_testing::flood_address(n), hello)) accepted.fetch_add(1);
      }
    });
  }
  auto impersonate = [&] {
    EnrolledAgent impostor = web;
    impostor.private_key = other.private_key;
    ScriptedAgent peer(controller.port, impostor);
    ASSERT_TRUE(peer.upgraded());
    const std::string nonce = peer.hello();
    ASSERT_NE(nonce, "");
    ASSERT_TRUE(peer.send(Payload::AuthResponse{nonce, sign(impostor, nonce)}));
    EXPECT_TRUE(peer.dropped_without_close_frame());
  };
  const std::string attempt = "websocket_invalid_signature|system|" + web.id;
  auto attempts = [&] {
    const auto events = security_events(db);
    return std::count(events.begin(), events.end(), attempt);
  };
  expect_ten_sessions(controller.port, web);
  impersonate();
  EXPECT_TRUE(eventually([&] { return attempts() == 1; })) << "during the flood";
  for (auto& thread : flood) thread.join();
  EXPECT_EQ(accepted.load(), kAddresses) << "every upgrade is accepted: hellos wait for nothing";
  impersonate();
  EXPECT_TRUE(eventually([&] { return attempts() == 2; })) << "once the table of addresses is full";

  // Strangers have 60 rows a minute together, the agent whose fingerprint they sent its own 10.
  const auto events = security_events(db);
  const auto unknown = std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("websocket_unknown_agent|");
  });
  const auto mismatched = std::count(events.begin(), events.end(), "websocket_fingerprint_mismatch|system|" + other.id);
  EXPECT_GT(unknown, 0);
  EXPECT_LE(unknown, 3 * 60) << "at most one minute's budget per minute the flood ran";
  EXPECT_GT(mismatched, 0);
  EXPECT_LE(mismatched, 3 * 10);
  EXPECT_TRUE(eventually([&] {
    return controller.log().find("controller_security_events_dropped") != std::string::npos;
  })) << controller.log();
}

// One enrolled agent opens hundreds of sessions at once and holds them: each newer one displaces
// the older, which costs the store nothing more, and another agent's sessions all go through.
TEST(HostileSessions, OneAgentsManyConcurrentSessionsKeepNoOtherAgentOut) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01", "web-02"}));
  const EnrolledAgent hostile = read_enrolled_agent(dir.path() / "web-01");
  const EnrolledAgent genuine = read_enrolled_agent(dir.path() / "web-02");
  RawDb db(controller.database());

  constexpr unsigned kSessions = 400;
  constexpr unsigned kThreads = 8;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> authenticated{0};
  std::vector<std::thread> flood;
  for (unsigned t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      std::vector<std::unique_ptr<ScriptedAgent>> held;
      while (next.fetch_add(1) < kSessions) {
        auto peer = std::make_unique<ScriptedAgent>(controller.port, hostile);
        if (peer->upgraded() && peer->authenticate()) {
          authenticated.fetch_add(1);
          peer->send(Payload::Heartbeat{hostile.id, "online"});
        }
        held.push_back(std::move(peer));
      }
    });
  }
  expect_ten_sessions(controller.port, genuine);
  for (auto& thread : flood) thread.join();
  EXPECT_GT(authenticated.load(), 0u);
  const auto events = security_events(db);
  const auto replaced = std::count(events.begin(), events.end(), "websocket_session_replaced|system|" + hostile.id);
  EXPECT_GT(replaced, 0);
  EXPECT_LE(replaced, 3 * 10) << "the agent's budget of events a minute";
  EXPECT_EQ(genuine_session(controller.port, genuine).has_value(), true);
}

}  // namespace
}  // namespace corvath_e2e
