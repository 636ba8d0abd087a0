#include <string>

#include "controller_road.h"
#include "loopback.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

// A job whose envelope expired before its agent came for it is never delivered: the agent's
// next session gets no task, the job reads "failed", and the audit says why.
class JobOutcome : public ControllerRoad {};

TEST_F(JobOutcome, ATaskExpiredBeforeDeliveryFailsItsJob) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token());
  const std::string& admin_token = admin_token_;
  const std::uint16_t port = port_;
  const RunOptions& in_dir = in_dir_;
  const RunResult enrolled = run_corvath(
      {"agent", "init", "--url", url_, "--token", enrollment_token_, "--name", "web-01", "--data-dir", "ag"}, in_dir);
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
