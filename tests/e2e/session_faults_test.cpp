#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "controller_road.h"
#include "harness.h"
#include "loopback.h"
#include "relay.h"
#include "tarnex/testing/files.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

using namespace std::chrono_literals;

class SessionFaults : public ControllerRoad {
 protected:
  // Enrolls "web-01" against `url` into "ag"; its agent id.
  std::string enroll(const std::string& url) {
    const RunResult enrolled = run_corvath(
        {"agent", "init", "--url", url, "--token", enrollment_token_, "--name", "web-01", "--data-dir", "ag"}, in_dir_);
    EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err;
    return capture(http_get_text(port_, "/api/agents", admin_token_), "\"id\":\"([^\"]+)\",\"name\":\"web-01\"");
  }

  std::string job_status(const std::string& job_id) {
    const std::string jobs = http_get_text(port_, "/api/jobs", admin_token_);
    const std::string marker = "{\"id\":\"" + job_id + "\",\"status\":\"";
    const auto at = jobs.find(marker);
    if (at == std::string::npos) return "";
    const auto start = at + marker.size();
    return jobs.substr(start, jobs.find('"', start) - start);
  }

  // Polls the job's status until it reads `status`, within the wait bound.
  bool wait_for_status(const std::string& job_id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
    while (job_status(job_id) != status) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

// A session cut silently under its task (the link stops forwarding, nothing closes) must not
// lock the agent out: its next session, straight to the controller, replaces the dead one, and
// the cut task's target is failed at once, since its result can never arrive.
TEST_F(SessionFaults, ASilentCutNeitherLocksTheAgentOutNorLeavesItsTargetOpen) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token());
  Relay relay(port_);
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(relay.port());
  const std::string agent_id = enroll(relay_url);
  ASSERT_FALSE(agent_id.empty());
  const std::string created = http_text(
      port_, "POST", "/api/jobs/command", admin_token_,
      R"({"job_id":"job-cut","target_agent_ids":[")" + agent_id +
          R"("],"program":"sleep","args":["1"],"timeout_seconds":30,"expires_in_seconds":120,"confirmed_high_risk":true})");
  ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;

  BackgroundCorvath cut({"agent", "start", "--data-dir", "ag", "--once"}, dir_.path() / "cut.err", in_dir_);
  ASSERT_TRUE(wait_for_status("job-cut", "running")) << tarnex_testing::read_file(dir_.path() / "cut.err");
  relay.freeze();

  const std::filesystem::path conf = dir_.path() / "ag" / "agent" / "agent.conf";
  std::string text = tarnex_testing::read_file(conf);
  const std::string url_line = "url=" + relay_url + "\n";
  ASSERT_NE(text.find(url_line), std::string::npos) << text;
  text.replace(text.find(url_line), url_line.size(), "url=" + url_ + "\n");
  tarnex_testing::write_file(conf, text);

  const RunResult next = run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, in_dir_);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "agent heartbeat sent\n");
  EXPECT_EQ(job_status("job-cut"), "failed");
  const std::string audit = http_get_text(port_, "/api/audit", admin_token_);
  EXPECT_NE(audit.find(R"("action":"websocket_session_replaced","actor":"system","target":")" + agent_id + "\""),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("target":"job-cut","value_kind":"plain","value":"agent_id=)" + agent_id +
                       R"(,reason=no_result")"),
            std::string::npos)
      << audit;
}

// A runbook's time-out bounds each step, and each step reports when it ends: a runbook whose
// steps all keep their time-out succeeds however long the whole run takes, also past its
// envelope's expiry plus the time-out plus a minute. Runs for more than a minute: every step
// asks a fake systemctl, which takes 1.2 s. The job is created only once the agent's session has
// reached a relay that holds it meanwhile, so that its short expiry measures the session's few
// exchanges with the controller, not how long a busy machine takes to start the agent.
TEST_F(SessionFaults, ARunbookLongerThanAnyGuessAtItsLengthSucceeds) {
  struct stat info {};
  if (::stat("/usr/bin/apt-get", &info) != 0) GTEST_SKIP() << "the runbook needs a package manager to plan for";
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token());
  Relay relay(port_);
  const std::string agent_id = enroll("http://127.0.0.1:" + std::to_string(relay.port()));
  ASSERT_FALSE(agent_id.empty());
  tarnex_testing::write_script(dir_.path() / "bin" / "systemctl", "sleep 1.2\necho active\n");

  // 32 services, two steps each (status, then restart): about 77 s in all, past the 10 s expiry,
  // the 3 s time-out and a minute.
  constexpr auto kExpiry = 10s;
  constexpr auto kTimeout = 3s;
  std::string document =
      "apiVersion: tarnex/v1\nkind: Runbook\nmetadata:\n  name: slow\nspec:\n  targets:\n    selector: role=web\n"
      "  tasks:\n";
  for (int i = 0; i < 32; ++i) {
    document += "    - id: s" + std::to_string(i) + "\n      service:\n        name: svc" + std::to_string(i) +
                "\n        state: restarted\n";
  }
  std::string escaped;
  for (char c : document) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string request = R"({"job_id":"job-slow","target_agent_ids":[")" + agent_id +
                              R"("],"runbook_document":")" + escaped + R"(","timeout_seconds":)" +
                              std::to_string(kTimeout.count()) + R"(,"expires_in_seconds":)" +
                              std::to_string(kExpiry.count()) + R"(,"confirmed_high_risk":true})";

  const char* path = std::getenv("PATH");
  const RunOptions with_fakes{.env = {{"PATH", (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
                              .cwd = dir_.path()};
  relay.freeze();
  const int before = relay.accepted();
  RunResult session;
  std::thread agent([&] { session = run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, with_fakes); });
  // A bound for a failing start only: the agent's session waits at the relay, whatever the load.
  const bool reached = relay.wait_for_more_than(before, std::chrono::milliseconds(kWaitBoundMs));
  std::string created;
  if (reached) created = http_text(port_, "POST", "/api/jobs/runbook", admin_token_, request);
  // The envelope expires at most kExpiry after this moment.
  const auto expiry_counted_from = std::chrono::steady_clock::now();
  relay.thaw();
  agent.join();
  ASSERT_TRUE(reached) << "the agent's session never reached the relay: " << session.err;
  ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
  EXPECT_EQ(session.exit_code, 0) << session.err;
  EXPECT_GT(std::chrono::steady_clock::now() - expiry_counted_from, kExpiry + kTimeout + 60s)
      << "the run outlasts expiry + time-out + 60 s";
  EXPECT_EQ(job_status("job-slow"), "success");
  const std::string output = http_get_text(port_, "/api/jobs/job-slow/output", admin_token_);
  EXPECT_NE(output.find("runbook_step=s31"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvath_e2e
