// What an outsider without a token gets when it tries to pin the controller's memory through
// its HTTP front, against the real binary on loopback.

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "controller_road.h"
#include "tarnex/testing/body_flood.h"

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

}  // namespace
}  // namespace corvath_e2e
