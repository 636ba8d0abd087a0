#include <sys/stat.h>

#include <string>

#include "controller_road.h"
#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

class DriftFileKinds : public ControllerRoad {
 protected:
  // Queues a job through the admin API; false (with the answer reported) when it is refused.
  bool create_job(const std::string& kind, const std::string& body) {
    const std::string created = http_text(port_, "POST", "/api/jobs/" + kind, admin_token_, body);
    EXPECT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
    return created.starts_with("HTTP/1.1 201");
  }

  bool job_has_status(const std::string& job_id, const std::string& status) {
    const std::string jobs = http_get_text(port_, "/api/jobs", admin_token_);
    return jobs.find(R"({"id":")" + job_id + R"(","status":")" + status + "\"") != std::string::npos;
  }
};

// A policy may name a FIFO that nobody writes to or a device that never ends. Neither is read:
// both checks are unknown, the session that runs them ends, and the agent's next session runs
// the next job.
TEST_F(DriftFileKinds, AFifoAndDevZeroAreUnknownAndTheAgentGoesOn) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token());
  const RunResult enrolled = run_corvath(
      {"agent", "init", "--url", url_, "--token", enrollment_token_, "--name", "web-01", "--data-dir", "ag"}, in_dir_);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  const std::string agent_id =
      capture(http_get_text(port_, "/api/agents", admin_token_), "\"id\":\"([^\"]+)\",\"name\":\"web-01\"");
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  const std::string digest(64, 'a');
  const std::string policy = "apiVersion: tarnex/v1\\nkind: Policy\\nmetadata:\\n  name: endless\\nspec:\\n"
                             "  selector:\\n    matchLabels:\\n      role: web\\n  checks:\\n"
                             "    - id: pipe\\n      file:\\n        path: " + fifo + "\\n        sha256: " + digest +
                             "\\n    - id: zero\\n      file:\\n        path: /dev/zero\\n        sha256: " + digest +
                             "\\n";
  ASSERT_TRUE(create_job("drift-check", R"({"job_id":"drift-endless","target_agent_ids":[")" + agent_id +
                                            R"("],"policy_document":")" + policy +
                                            R"(","timeout_seconds":30,"expires_in_seconds":120})"));

  // A bound for the wait, not a measurement: a probe that read either file would never end.
  BackgroundCorvath drift({"agent", "start", "--data-dir", "ag", "--once"}, dir_.path() / "drift.err", in_dir_);
  ASSERT_TRUE(drift.wait_for_output("agent heartbeat sent\n", kWaitBoundMs))
      << drift.out() << tarnex_testing::read_file(dir_.path() / "drift.err");
  EXPECT_TRUE(job_has_status("drift-endless", "success"));
  const std::string report = http_get_text(port_, "/api/agents/" + agent_id + "/drift/latest", admin_token_);
  EXPECT_NE(report.find(R"("policy_name":"agent-reported","status":"unknown",)"
                        R"("expected":"file )" + fifo + " sha256 " + digest + "; file /dev/zero sha256 " + digest +
                        R"(","actual":"Not a regular file; Not a regular file"})"),
            std::string::npos)
      << report;

  ASSERT_TRUE(create_job("command", R"({"job_id":"job-next","target_agent_ids":[")" + agent_id +
                                        R"("],"program":"printf","args":["ran"],"timeout_seconds":5,)"
                                        R"("expires_in_seconds":120,"confirmed_high_risk":true})"));
  const RunResult next = run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, in_dir_);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "agent heartbeat sent\n");
  EXPECT_TRUE(job_has_status("job-next", "success"));
  const std::string output = http_get_text(port_, "/api/jobs/job-next/output", admin_token_);
  EXPECT_NE(output.find("ran"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvath_e2e
