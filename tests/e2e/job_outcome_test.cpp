#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

// A job whose envelope expired before its agent came for it is never delivered: the agent's
// next session gets no task, the job reads "failed", and the audit says why.
TEST(JobOutcome, ATaskExpiredBeforeDeliveryFailsItsJob) {
  TempDir dir;
  const RunOptions in_dir{.cwd = dir.path()};
  const RunResult init = run_corvath({"controller", "init", "--data-dir", "ctl"}, in_dir);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string admin_token = capture(init.out, "admin token: (admin-" + kUlid + ")\n");

  const std::uint16_t port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  BackgroundCorvath controller({"controller", "start", "--host", "127.0.0.1", "--port", std::to_string(port),
                                "--data-dir", "ctl", "--external-url", url},
                               dir.path() / "controller.err", in_dir);
  ASSERT_TRUE(controller.wait_for_output("controller external url: " + url + "\n", 20000))
      << tarnex_testing::read_file(dir.path() / "controller.err");
  // The start-up lines come before the bind; each refused connection returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (http_get_text(port, "/healthz", std::nullopt).empty() && std::chrono::steady_clock::now() < deadline) {
  }

  const RunResult token = run_corvath({"enroll-token", "create", "--data-dir", "ctl"}, in_dir);
  ASSERT_EQ(token.exit_code, 0) << token.err;
  const std::string enrollment_token = token.out.substr(0, token.out.size() - 1);
  const RunResult enrolled = run_corvath(
      {"agent", "init", "--url", url, "--token", enrollment_token, "--name", "web-01", "--data-dir", "ag"}, in_dir);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  const std::string agent_id =
      capture(http_get_text(port, "/api/agents", admin_token), "\"id\":\"([^\"]+)\",\"name\":\"web-01\"");

  // A lifetime of 0 seconds: expired from the moment it is issued.
  const std::string created =
      http_text(port, "POST", "/api/jobs/command", admin_token,
                R"({"job_id":"job-expired","target_agent_ids":[")" + agent_id +
                    R"("],"program":"printf","args":["never"],"timeout_seconds":5,"expires_in_seconds":0,"confirmed_high_risk":true})");
  ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;

  const RunResult session = run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, in_dir);
  EXPECT_EQ(session.exit_code, 0) << session.err;
  EXPECT_EQ(session.out, "agent heartbeat sent\n");

  const std::string jobs = http_get_text(port, "/api/jobs", admin_token);
  EXPECT_NE(jobs.find(R"({"id":"job-expired","status":"failed",)"), std::string::npos) << jobs;
  const std::string audit = http_get_text(port, "/api/audit", admin_token);
  EXPECT_NE(audit.find(R"("action":"job_failed","actor":"controller","target":"job-expired","value_kind":"plain",)"
                       R"("value":"agent_id=)" + agent_id + R"(,reason=expired")"),
            std::string::npos)
      << audit;
  EXPECT_EQ(audit.find(R"("action":"job_started")"), std::string::npos) << audit;
}

}  // namespace
}  // namespace corvath_e2e
