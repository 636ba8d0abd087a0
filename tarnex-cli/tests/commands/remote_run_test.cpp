#include "tarnex/cli/remote_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_controller.h"

namespace tarnex_cli {
namespace {

using tarnex_cli_testing::FakeController;
using tarnex_cli_testing::http_answer;

TEST(RenderJobOutput, FallbacksRedactionAndLineEnds) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"all members",
       R"([{"job_id":"j","agent_id":"agent-a","stream":"stderr","sequence":7,"data":"oops\n"}])",
       {"[agent-a stderr #7] oops\n"}},
      {"only data", R"([{"data":"hi"}])", {"[unknown-agent stdout #0] hi"}},
      {"members of other types",
       R"([{"agent_id":1,"stream":null,"sequence":"3","data":[]}])",
       {"[unknown-agent stdout #0] "}},
      {"sequences that are not plain non-negative integers",
       R"([{"sequence":7.0},{"sequence":1e2},{"sequence":-3},{"sequence":18446744073709551615}])",
       {"[unknown-agent stdout #0] ", "[unknown-agent stdout #0] ", "[unknown-agent stdout #0] ",
        "[unknown-agent stdout #18446744073709551615] "}},
      {"element that is not an object", R"([5,"x"])", {"[unknown-agent stdout #0] ", "[unknown-agent stdout #0] "}},
      {"secrets in the data", R"([{"data":"token=abc&password=hunter2 rest"}])",
       {"[unknown-agent stdout #0] token=[REDACTED]&password=[REDACTED] rest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = render_job_output_api_for_cli(c.body);
    ASSERT_TRUE(lines) << lines.error().message();
    EXPECT_EQ(*lines, c.lines);
  }
}

TEST(RenderJobOutput, RefusesWhatIsNotAJsonArray) {
  auto result = render_job_output_api_for_cli("{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "http error: job output response must be an array");
  result = render_job_output_api_for_cli("[1,");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CliError::Kind::Http);
  EXPECT_NE(result.error().message().find(" at line 1 column "), std::string::npos) << result.error().message();
}

RunCommand remote(std::optional<std::string> url, std::optional<std::string> token, std::optional<std::string> selector) {
  RunCommand command;
  command.controller_url = std::move(url);
  command.admin_token = std::move(token);
  command.selector = std::move(selector);
  command.confirm_risk = true;
  command.timeout_seconds = 30;
  command.command = {"printf", "hello"};
  return command;
}

TEST(RemoteRun, RefusesMissingOptionsInOrderBeforeAnyRequest) {
  struct Case {
    const char* name;
    RunCommand command;
    const char* message;
  };
  const Case cases[] = {
      {"token without url", remote(std::nullopt, "t", std::nullopt),
       "http error: --controller-url is required for remote run"},
      {"url without token", remote("http://127.0.0.1:1", std::nullopt, std::nullopt),
       "http error: --admin-token is required for remote run"},
      {"no selector", remote("http://127.0.0.1:1", "t", std::nullopt),
       "http error: remote run requires --selector in MVP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    const auto result = execute_remote_run(c.command, out, err);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RemoteRun, PostsTheSortedJobBodyAndReadsTheOutputOfTheSentId) {
  FakeController controller({http_answer("HTTP/1.1 201 Created", R"({"job_id":"other","target_count":2})"),
                             http_answer("HTTP/1.1 200 OK", R"([{"agent_id":"agent-a","data":"a\nb"}])")});
  RunCommand command = remote(controller.url(), "admin-secret", "role=web");
  command.job_id = "job-7";
  command.timeout_seconds = 12;
  command.command = {"sh", "-c", "echo \"x\""};
  std::ostringstream out;
  std::ostringstream err;
  const auto result = execute_remote_run(command, out, err);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out.str(), "job_id=other\ntarget_count=2\n[agent-a stdout #0] a\nb\n");

  const auto& requests = controller.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("POST /api/jobs/command HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Bearer admin-secret"), std::string::npos) << requests[0];
  const std::string body = requests[0].substr(requests[0].find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            R"({"args":["-c","echo \"x\""],"confirmed_by":"cli-admin-token","confirmed_high_risk":true,)"
            R"("expires_in_seconds":60,"job_id":"job-7","nonce_prefix":"job-7","program":"sh","selector":"role=web",)"
            R"("target_agent_ids":[],"timeout_seconds":12})");
  EXPECT_EQ(requests[1].rfind("GET /api/jobs/job-7/output HTTP/1.1\r\n", 0), 0u) << requests[1];
}

// The command fails only when no job was created: once the controller answered 201, what cannot
// be read of the job is a warning, and the command succeeds.
TEST(RemoteRun, AnswersOfTheController) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    const char* out;
    const char* error;    // nullptr: success
    const char* warning;  // the start of the warning line, nullptr: none
  };
  const Case cases[] = {
      {"refused job", {http_answer("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})")}, "",
       "http error: HTTP/1.1 401 Unauthorized", nullptr},
      {"answer without id and with a negative count",
       {http_answer("HTTP/1.1 201 Created", R"({"target_count":-3})"), http_answer("HTTP/1.1 200 OK", "[]")},
       "job_id=job-1\ntarget_count=0\n", nullptr, nullptr},
      {"creation answer that is not JSON",
       {http_answer("HTTP/1.1 201 Created", "created"), http_answer("HTTP/1.1 200 OK", "[]")},
       "job_id=job-1\ntarget_count=0\n", nullptr, "WARNING: job job-1 created, but the answer could not be read: "},
      {"output that is not an array",
       {http_answer("HTTP/1.1 201 Created", R"({"job_id":"job-1","target_count":1})"),
        http_answer("HTTP/1.1 200 OK", "{}")},
       "job_id=job-1\ntarget_count=1\n", nullptr,
       "WARNING: job job-1 created, but its output could not be read: http error: job output response must be an "
       "array\n"},
      {"output read refused",
       {http_answer("HTTP/1.1 201 Created", "{}"), http_answer("HTTP/1.1 503 Service Unavailable", "{}")},
       "job_id=job-1\ntarget_count=0\n", nullptr,
       "WARNING: job job-1 created, but its output could not be read: http error: HTTP/1.1 503 Service "
       "Unavailable\n"},
      {"no answer to the creation", {""}, "", "http error: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController controller(c.answers);
    RunCommand command = remote(controller.url(), "t", "role=web");
    command.job_id = "job-1";
    std::ostringstream out;
    std::ostringstream err;
    const auto result = execute_remote_run(command, out, err);
    EXPECT_EQ(out.str(), c.out);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
    }
    // Plain HTTP: every request warns first; the job's own warning comes last.
    const std::string warned = err.str();
    const std::size_t job_warning = warned.find("WARNING: job ");
    if (c.warning == nullptr) {
      EXPECT_EQ(job_warning, std::string::npos) << warned;
    } else {
      ASSERT_NE(job_warning, std::string::npos) << warned;
      EXPECT_EQ(warned.substr(job_warning).rfind(c.warning, 0), 0u) << warned;
      EXPECT_TRUE(warned.ends_with("\n"));
    }
  }
}

// A request that may have reached the controller without an answer may have created the job:
// the failure says so and where its output is read.
TEST(RemoteRun, ALostAnswerSaysTheJobMayExist) {
  FakeController controller({""});
  RunCommand command = remote(controller.url(), "t", "role=web");
  command.job_id = "job-1";
  std::ostringstream out;
  std::ostringstream err;
  const auto result = execute_remote_run(command, out, err);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().ends_with(
      "; the controller may have created the job job-1: its output is read with GET /api/jobs/job-1/output"))
      << result.error().message();
  EXPECT_EQ(out.str(), "");
}

// An id that the path of the output read cannot carry, or that would make that path too long for
// a request head, is refused before any request, with the controller's own words for it.
TEST(RemoteRun, RefusesAJobIdThatAPathCannotCarryBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string id;
    std::string message;
  };
  const std::string words = " cannot be read back through a request path: it holds ";
  const std::string too_long = " cannot be read back through a request path: it is longer than 4096 bytes";
  const Case cases[] = {
      {"one byte too long", std::string(4097, 'j'),
       "http error: job id \"" + std::string(64, 'j') + "... (4097 bytes)\"" + too_long},
      {"100,000 characters", std::string(100000, 'j'),
       "http error: job id \"" + std::string(64, 'j') + "... (100000 bytes)\"" + too_long},
      {"too long, with a line feed in what is shown", "a\n" + std::string(5000, 'j'),
       "http error: job id \"a\\n" + std::string(62, 'j') + "... (5002 bytes)\"" + too_long},
      {"two dots", "..", "http error: job id \"..\" cannot be read back through a request path: it is \"..\", which a "
                         "browser resolves away"},
      {"a space", "a b", "http error: job id \"a b\"" + words + "white space"},
      {"a no-break space", "a\u00a0b", "http error: job id \"a\u00a0b\"" + words + "white space"},
      {"a line feed, shown escaped", "a\nb", "http error: job id \"a\\nb\"" + words + "white space"},
      {"an escape character", "a\x1b", "http error: job id \"a\\u{1b}\"" + words + "a control character"},
      {"a slash", "a/b", "http error: job id \"a/b\"" + words + "'/'"},
      {"a question mark", "a?b", "http error: job id \"a?b\"" + words + "'?'"},
      {"a hash", "a#b", "http error: job id \"a#b\"" + words + "'#'"},
      {"a percent sign", "a%41", "http error: job id \"a%41\"" + words + "'%'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController controller({});
    RunCommand command = remote(controller.url(), "t", "role=web");
    command.job_id = c.id;
    std::ostringstream out;
    std::ostringstream err;
    const auto result = execute_remote_run(command, out, err);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(controller.requests().empty());
  }
}

}  // namespace
}  // namespace tarnex_cli
