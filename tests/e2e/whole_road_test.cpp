#include <regex>
#include <string>
#include <vector>

#include "controller_road.h"
#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

std::string warning_for(const std::string& url) {
  return "WARNING: insecure HTTP controller URL enabled: " + url +
         "; HTTP is test-only and not encrypted; use HTTPS for product or production environments\n";
}

// The operator's whole road against a controller process: initialise it, start it, enroll an
// agent with a token, submit a command job for its labels, let the agent run it, and look at
// the agents, the tokens and what retention would prune.
class WholeRoad : public ControllerRoad {};

TEST_F(WholeRoad, ControllerAgentAndCommandJob) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  const std::string& admin_token = admin_token_;
  const std::uint16_t port = port_;
  const std::string& url = url_;
  const RunOptions& in_dir = in_dir_;
  const TempDir& dir = dir_;
  EXPECT_EQ(controller_->out(), "controller listening on 127.0.0.1:" + std::to_string(port) +
                                    "\ncontroller external url: " + url + "\n");

  ASSERT_NO_FATAL_FAILURE(create_enrollment_token({"--labels", "role=web"}));
  const std::string& enrollment_token = enrollment_token_;
  const std::string& fingerprint = fingerprint_;

  const RunResult enrolled = run_corvath({"agent", "init", "--url", url, "--token", enrollment_token, "--name",
                                          "web-01", "--labels", "env=e2e", "--data-dir", "ag"},
                                         in_dir);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "agent enrolled: name=web-01 token=[REDACTED]\ncontroller fingerprint: " + fingerprint + "\n");
  EXPECT_EQ(enrolled.err, warning_for(url));
  EXPECT_EQ(tarnex_testing::read_file(dir.path() / "ag" / "agent" / "agents.tsv"), "web-01\tenv=e2e\tPending\n");

  const RunResult first_session = run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, in_dir);
  EXPECT_EQ(first_session.exit_code, 0) << first_session.err;
  EXPECT_EQ(first_session.out, "agent heartbeat sent\n");
  EXPECT_EQ(first_session.err, warning_for(url));

  const RunResult job = run_corvath({"run", "--controller-url", url, "--admin-token", admin_token, "--selector",
                                     "role=web", "--confirm-risk", "--job-id", "job-e2e", "--", "printf", "road-ok"},
                                    in_dir);
  EXPECT_EQ(job.exit_code, 0) << job.err;
  // The output is read at once, before any agent ran the job.
  EXPECT_EQ(job.out, "job_id=job-e2e\ntarget_count=1\n");
  EXPECT_EQ(job.err, warning_for(url) + warning_for(url));

  const RunResult second_session = run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, in_dir);
  EXPECT_EQ(second_session.exit_code, 0) << second_session.err;
  const std::string output = http_get_text(port, "/api/jobs/job-e2e/output", admin_token);
  EXPECT_NE(output.find("\"data\":\"road-ok\""), std::string::npos) << output;

  const RunResult agents = run_corvath({"agents", "list", "--data-dir", "ctl"}, in_dir);
  EXPECT_EQ(agents.exit_code, 0) << agents.err;
  EXPECT_EQ(agents.out, "web-01\trole=web,env=e2e\tOnline\n");

  const RunResult tokens = run_corvath({"enroll-token", "list", "--data-dir", "ctl"}, in_dir);
  EXPECT_EQ(tokens.exit_code, 0) << tokens.err;
  const std::string token_id = capture(tokens.out, "\n(et-" + kUlid + ")\trole=web\t1\t1\t0\tfalse\t[0-9]+\n");
  const RunResult revoked = run_corvath({"enroll-token", "revoke", token_id, "--data-dir", "ctl"}, in_dir);
  EXPECT_EQ(revoked.out, "revoked enrollment token: " + token_id + "\n");

  const RunResult cleanup = run_corvath({"retention", "cleanup", "--data-dir", "ctl", "--dry-run"}, in_dir);
  EXPECT_EQ(cleanup.exit_code, 0) << cleanup.err;
  EXPECT_EQ(cleanup.out, "job_output_chunks=0\nfacts_snapshots=0\nmetrics_snapshots=0\ntotal=0\ndry_run=true\n");
}

TEST(ControllerStart, RefusesBadDatabaseOptionsBeforeTheDataDirectory) {
  const std::string not_initialized =
      "ERROR: controller is not initialized for data dir: .corvath\n\n"
      "Initialize it once before starting the controller:\n\n"
      "  corvath controller init --data-dir \".corvath\"\n"
      "  corvath controller start --host 127.0.0.1 --port 7700 --data-dir \".corvath\" "
      "--external-url http://127.0.0.1:7700\n\n"
      "If you use local scripts:\n\n"
      "  ./scripts/run_controller.sh --host 127.0.0.1 --port 7700 --data-dir \".corvath\" "
      "--external-url http://127.0.0.1:7700\n";
  const Case cases[] = {
      {.name = "not sqlite", .args = {"controller", "start", "--db", "postgres://x"}, .exit_code = 2, .out = "",
       .err = "ERROR: http error: controller --db currently supports sqlite:// paths only\n"},
      {.name = "prefix only", .args = {"controller", "start", "--db", "sqlite://"}, .exit_code = 2, .out = "",
       .err = "ERROR: http error: controller --db sqlite path cannot be empty\n"},
      {.name = "blank path", .args = {"controller", "start", "--db", "sqlite://  "}, .exit_code = 2, .out = "",
       .err = "ERROR: http error: controller --db sqlite path cannot be empty\n"},
      {.name = "uninitialised", .args = {"controller", "start"}, .exit_code = 2, .out = "", .err = not_initialized},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace corvath_e2e
