#include <gtest/gtest.h>

#include "fake_connection.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using tarnex_cli_test::FakeConnection;
using tarnex_protocol::OutputStream;
using tarnex_protocol::WirePayload;
using Chunk = WirePayload::OutputChunk;
using Result = WirePayload::TaskResult;

tarnex_domain::job::TaskEnvelope envelope() {
  return {" job-1 ",
          "task-1",
          *tarnex_domain::agent::AgentId::new_("agent-a"),
          "n",
          "",
          "sig",
          {},
          std::chrono::system_clock::now() + std::chrono::minutes(1)};
}

// What a handler sent, in a form that reads like the wire: "out#0:hi", "err#1:x", "result:3".
std::vector<std::string> transcript(const FakeConnection& connection) {
  std::vector<std::string> lines;
  for (const auto& message : connection.sent) {
    if (const auto* chunk = message.payload.get_if<Chunk>()) {
      EXPECT_EQ(chunk->job_id, " job-1 ");
      EXPECT_EQ(chunk->task_id, "task-1");
      lines.push_back(std::string(chunk->stream == OutputStream::Stdout ? "out#" : "err#") +
                      std::to_string(chunk->sequence) + ":" + chunk->data);
    } else if (const auto* result = message.payload.get_if<Result>()) {
      EXPECT_EQ(result->job_id, " job-1 ");
      lines.push_back("result:" + std::to_string(result->exit_code));
    } else if (const auto* drift = message.payload.get_if<WirePayload::DriftReport>()) {
      lines.push_back("drift:" + drift->status + ":" + drift->expected + ":" + drift->actual);
    } else {
      lines.push_back("other:" + std::string(message.payload.tag()));
    }
  }
  return lines;
}

TEST(CommandTask, ReportsOutputExitCodeAndRunFailures) {
  struct Case {
    const char* name;
    tarnex_protocol::CommandTaskWire task;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"output streamed", {"sh", {"-c", "echo hi"}, 10000, 4096}, {"out#0:hi\n", "result:0"}},
      {"failure without output sends nothing but the code", {"sh", {"-c", "exit 1"}, 10000, 4096}, {"result:1"}},
      {"streamed standard error gets no extra chunk",
       {"sh", {"-c", "echo oops >&2; exit 1"}, 10000, 4096},
       {"err#0:oops\n", "result:1"}},
      {"a program that cannot start",
       {"/nonexistent/corvath-program", {}, 10000, 4096},
       {"err#0:runner io error: No such file or directory", "result:-1"}},
      // One write of 17 bytes arrives in one read, over the cap before anything was streamed.
      {"output over the cap before any chunk",
       {"sh", {"-c", "echo 0123456789abcdef"}, 10000, 4},
       {"err#0:command output limit exceeded", "result:-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection connection;
    auto handled = run_signed_command_task(connection, tarnex_cli_test::test_agent_config(), "corr-1", envelope(), c.task);
    ASSERT_TRUE(handled) << handled.error().message();
    auto lines = transcript(connection);
    if (std::string(c.name) == "a program that cannot start") {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].starts_with("err#0:runner io error: ")) << lines[0];
      EXPECT_EQ(lines[1], "result:-1");
    } else {
      EXPECT_EQ(lines, c.expected);
    }
  }
}

TEST(CommandTask, AFailedSendEndsTheHandlerWithNothingSentAfterIt) {
  FakeConnection connection;
  connection.fail_send_at = 0;
  auto handled = run_signed_command_task(connection, tarnex_cli_test::test_agent_config(), "corr-1", envelope(),
                                         {"sh", {"-c", "echo hi; echo more"}, 10000, 4096});
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "http error: Broken pipe");
  EXPECT_TRUE(connection.sent.empty());
}

class RunbookTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // systemctl answers "inactive" to the status step and fails the restart with 100.
    tarnex_testing::write_script(dir_.path() / "bin/systemctl",
                                 "case \"$1\" in is-active) echo inactive; exit 3;; restart) echo no >&2; exit 100;; "
                                 "esac\nexit 0\n");
  }

  std::string runbook(const std::string& service_state) const {
    return "apiVersion: v1\nkind: Runbook\nmetadata:\n  name: rb\nspec:\n  targets:\n    selector: role=web\n"
           "  tasks:\n    - id: motd\n      file.copy:\n"
           "        dest: " + (dir_ / "motd") + "\n        content: hello\n    - id: web\n      service:\n"
           "        name: nginx\n        state: " + service_state + "\n";
  }

  std::vector<std::string> run(const std::string& document, bool confirmed) {
    tarnex_testing::PathGuard path(dir_.path() / "bin");
    FakeConnection connection;
    auto handled = run_signed_runbook_task(connection, tarnex_cli_test::test_agent_config(), "corr-1", envelope(),
                                           {document, 10000, confirmed});
    EXPECT_TRUE(handled) << handled.error().message();
    return transcript(connection);
  }

  tarnex_testing::TempDir dir_;
};

TEST_F(RunbookTask, SendsStepLinesAndTheExitCodeOfTheFirstFailedChange) {
  const auto lines = run(runbook("restarted"), true);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("out#0:runbook_step=motd:copy changed=Some(true) exit_code=None ")) << lines[0];
  EXPECT_EQ(lines[1], "out#1:runbook_step=web:status changed=None exit_code=Some(3) "
                      "primitive=command,program=systemctl,high_risk=false");
  EXPECT_EQ(lines[2], "out#2:inactive\n");
  EXPECT_EQ(lines[3], "out#3:runbook_step=web:apply changed=Some(true) exit_code=Some(100) "
                      "primitive=command,program=systemctl,high_risk=true");
  EXPECT_EQ(lines[4], "err#4:no\n");
  EXPECT_EQ(lines[5], "result:100");
}

TEST_F(RunbookTask, ReportsTheStepsThatRanBeforeAnUnconfirmedHighRiskStep) {
  const auto lines = run(runbook("restarted"), false);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("out#0:runbook_step=motd:copy ")) << lines[0];
  EXPECT_EQ(lines[3], "err#3:high-risk runbook step requires confirmation: web:apply");
  EXPECT_EQ(lines[4], "result:-1");
}

TEST_F(RunbookTask, RefusesDocumentsItCannotRead) {
  const auto lines = run("kind: Policy\n", true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("err#0:invalid runbook: ")) << lines[0];
  EXPECT_EQ(lines[1], "result:-1");
}

TEST(DriftCheckTask, SendsTheReportThenZeroOrTheParseError) {
  tarnex_testing::TempDir dir;
  tarnex_testing::write_file(dir.path() / "motd", "changed");
  const std::string policy = "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  selector:\n"
                             "    matchLabels:\n      role: web\n  checks:\n    - id: motd\n"
                             "      file:\n        path: " + (dir / "motd") +
                             "\n        sha256: 0000000000000000000000000000000000000000000000000000000000000000\n";
  FakeConnection connection;
  ASSERT_TRUE(run_signed_drift_check_task(connection, tarnex_cli_test::test_agent_config(), "corr-1", envelope(),
                                          {policy}));
  auto lines = transcript(connection);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("drift:drifted:")) << lines[0];
  EXPECT_EQ(lines[1], "result:0");
  EXPECT_EQ(connection.payload<WirePayload::DriftReport>(0)->agent_id, "agent-a");

  FakeConnection refused;
  ASSERT_TRUE(run_signed_drift_check_task(refused, tarnex_cli_test::test_agent_config(), "corr-1", envelope(),
                                          {"kind: Runbook\n"}));
  lines = transcript(refused);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("err#0:invalid drift policy: ")) << lines[0];
  EXPECT_EQ(lines[1], "result:-1");
}

}  // namespace
}  // namespace tarnex_cli
