// What an outsider without a token gets when it tries to pin the controller's memory through
// its HTTP front, against the real binary on loopback.

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_road.h"
#include "tarnex/testing/body_flood.h"
#include "tarnex/testing/net_client.h"

namespace corvath_e2e {
namespace {

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

class HostileHttpTest : public ControllerRoad {};

// Hundreds of connections each announce and send (all but the last byte of) a body just under
// the body limit to an admin route without a token. Each is refused from its head: the bodies
// are never held, so together they raise the controller's peak memory by a small part of what
// was sent, and every one is answered 401.
TEST_F(HostileHttpTest, LargeBodiesWithoutATokenAreRefusedUnreadAndPinNoMemory) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  const pid_t pid = controller_->pid();
  const long peak_before = status_kib(pid, "VmHWM:");
  ASSERT_GT(peak_before, 0);

  constexpr std::size_t kConnections = 200;
  constexpr std::size_t kBody = 2 * 1024 * 1024 - 1;
  const std::string head = "POST /api/jobs/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  tarnex_testing::BodyFlood flood(port_, head, kBody, kConnections);
  ASSERT_EQ(flood.connected(), kConnections);
  // Every body but its last byte is out, and none is answered yet as far as the client knows:
  // what the controller holds for them, it holds now.
  const long peak_held = status_kib(pid, "VmHWM:");
  const std::vector<int> statuses = flood.finish();
  const long peak_after = status_kib(pid, "VmHWM:");

  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), static_cast<long>(kConnections));
  const double sent_mib = static_cast<double>(kConnections * kBody) / (1024.0 * 1024.0);
  const double rise_mib = static_cast<double>(std::max(peak_held, peak_after) - peak_before) / 1024.0;
  // The bodies sent come to 400 MiB; held, they would raise the peak by at least that much.
  EXPECT_LT(rise_mib, 64.0) << "sent " << sent_mib << " MiB";
  EXPECT_FALSE(http_get_text(port_, "/healthz", std::nullopt).empty()) << "the controller still serves";
}

// Enrollment bodies announced at their limit (or chunked) and trickled hold only what arrived,
// in a budget of their own: beside them the admin's writes and a genuine enrollment succeed, and
// a body announced beyond what enrollment reads is refused at once.
TEST_F(HostileHttpTest, TrickledEnrollmentBodiesKeepNoAdminOrEnrollmentWaiting) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token());
  const std::string enroll = "POST /api/agents/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // Each sends one byte of its body and then nothing.
  tarnex_testing::BodyFlood announced(port_, enroll + "Content-Length: 65536\r\n\r\n", 2, 100);
  tarnex_testing::BodyFlood chunked(port_, enroll + "Transfer-Encoding: chunked\r\n\r\n10000\r\n", 2, 100);
  ASSERT_EQ(announced.bodies_sent(), 100u);
  ASSERT_EQ(chunked.bodies_sent(), 100u);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string created =
        http_text(port_, "POST", "/api/enrollment-tokens", admin_token_, "{\"max_uses\":1}");
    EXPECT_TRUE(created.starts_with("HTTP/1.1 201 ")) << created;
  }
  const RunResult enrolled = run_corvath({"agent", "init", "--url", url_, "--token", enrollment_token_, "--name",
                                          "web-01", "--data-dir", "web-01"},
                                         in_dir_);
  EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err;

  tarnex_testing::BodyFlood oversized(port_, enroll + "Content-Length: 2097152\r\n\r\n", 1, 1);
  const std::vector<int> statuses = oversized.finish();
  EXPECT_EQ(statuses, std::vector<int>{413});
}

// Connections from one address that hold a partial request head are bounded: past the bound a
// genuine request is answered, and once the partial heads have kept the controller waiting a
// while (10 s), the next newcomer displaces the one that has waited longest. Before that none is
// cut: a crowd behind one address that merely lags keeps its connections.
TEST_F(HostileHttpTest, PartialHeadsPastTheirBoundGiveWayToAGenuineRequest) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  constexpr std::size_t kBound = 256;
  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<tarnex_testing::Connection>> partial;
  for (std::size_t i = 0; i < kBound; ++i) {
    partial.push_back(std::make_unique<tarnex_testing::Connection>(port_));
    ASSERT_TRUE(partial.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  const std::string genuine = http_get_text(port_, "/api/agents", admin_token_);
  EXPECT_TRUE(genuine.starts_with("HTTP/1.1 200 ")) << genuine;
  // The displacement waits for the partial heads to have waited; nothing else is timed here.
  std::this_thread::sleep_until(opened + std::chrono::milliseconds(10'500));
  const std::string later = http_get_text(port_, "/api/agents", admin_token_);
  EXPECT_TRUE(later.starts_with("HTTP/1.1 200 ")) << later;
  EXPECT_TRUE(partial.front()->closed_by_peer()) << "the oldest partial head gave way";
  // The others are still there, and answered once their heads are complete.
  ASSERT_TRUE(partial[1]->send("\r\n"));
  auto answer = partial[1]->read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace corvath_e2e
