#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"

namespace corvath_e2e {
namespace {

std::string warning_for(const std::string& url) {
  return "WARNING: insecure HTTP controller URL enabled: " + url +
         "; HTTP is test-only and not encrypted; use HTTPS for product or production environments\n";
}

TEST(AgentCommands, RefusalsBeforeTheControllerIsContacted) {
  const std::string warning = warning_for("http://127.0.0.1:9");
  const Case cases[] = {
      {.name = "not enrolled", .args = {"agent", "start", "--once"}, .exit_code = 2, .out = "",
       .err = "ERROR: agent is not enrolled\n"},
      {.name = "label without equals sign",
       .args = {"agent", "init", "--url", "http://127.0.0.1:9", "--token", "t", "--name", "web-01", "--labels",
                "role=web,env"},
       .exit_code = 2, .out = "", .err = warning + "ERROR: http error: invalid label, expected key=value: env\n"},
      {.name = "line feed in the labels",
       .args = {"agent", "init", "--url", "http://127.0.0.1:9", "--token", "t", "--name", "web-01", "--labels",
                "role=web,\n"},
       .exit_code = 2, .out = "", .err = "ERROR: --labels must not contain control characters\n"},
      {.name = "tab in the name",
       .args = {"agent", "init", "--url", "http://127.0.0.1:9", "--token", "t", "--name", "web\t01"},
       .exit_code = 2, .out = "", .err = "ERROR: --name must not contain control characters\n"},
      {.name = "line feed in the url",
       .args = {"agent", "init", "--url", "http://127.0.0.1:9/\nx", "--token", "t", "--name", "web-01"},
       .exit_code = 2, .out = "", .err = "ERROR: --url must not contain control characters\n"},
  };
  expect_cases(cases);
}

TEST(AgentStart, OnceFailsAtOnceWithTheSessionError) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port());
  const std::filesystem::path agent = dir.path() / ".corvath" / "agent";
  tarnex_testing::write_file(agent / "agent.conf", "url=" + url + "\nagent_id=agent-web-01\nname=web-01\nlabels=\n"
                                                   "fingerprint=" + std::string(64, 'a') +
                                                   "\ncontroller_fingerprint=" + std::string(64, 'b') + "\n");
  tarnex_testing::write_file(agent / "agent_private.key", std::string(64, '1') + "\n");
  ::chmod((agent / "agent.conf").c_str(), 0600);
  ::chmod((agent / "agent_private.key").c_str(), 0600);
  const RunResult result = run_corvath({"agent", "start", "--once"}, RunOptions{.cwd = dir.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  const std::string warning = warning_for(url);
  ASSERT_EQ(result.err.rfind(warning + "ERROR: ", 0), 0u) << result.err;
  // One line for the failure, and no "agent heartbeat failed" warning before it.
  EXPECT_EQ(result.err.find('\n', warning.size()), result.err.size() - 1) << result.err;
}

TEST(RemoteRun, RefusesMissingOptionsBeforeAnyRequest) {
  const Case cases[] = {
      {.name = "token without url",
       .args = {"run", "--confirm-risk", "--admin-token", "t", "--", "true"},
       .exit_code = 2, .out = "", .err = "ERROR: http error: --controller-url is required for remote run\n"},
      {.name = "url without token",
       .args = {"run", "--confirm-risk", "--controller-url", "http://127.0.0.1:9", "--", "true"},
       .exit_code = 2, .out = "", .err = "ERROR: http error: --admin-token is required for remote run\n"},
      {.name = "no selector",
       .args = {"run", "--confirm-risk", "--controller-url", "http://127.0.0.1:9", "--admin-token", "t", "--", "true"},
       .exit_code = 2, .out = "", .err = "ERROR: http error: remote run requires --selector in MVP\n"},
      {.name = "confirmation first",
       .args = {"run", "--controller-url", "http://127.0.0.1:9", "--", "true"},
       .exit_code = 2, .out = "", .err = "ERROR: high-risk command requires --confirm-risk\n"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace corvath_e2e
