// Faults around the two moments that must never give a false answer: an agent's task result is
// done only once the controller stored it, and an enrollment or a controller initialisation
// that is cut off can always be completed without removing a file by hand.

#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "controller_road.h"
#include "loopback.h"
#include "relay.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/store_fixture.h"
#include "tarnex/testing/tls_material.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

using namespace std::chrono_literals;

class OutcomeFaults : public ControllerRoad {
 protected:
  // The controller, a token and an agent enrolled in "ag" as web-01; the agent's id.
  void enrolled_agent() {
    ASSERT_NO_FATAL_FAILURE(init_controller());
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_NO_FATAL_FAILURE(create_enrollment_token({"--max-uses", "5"}));
    const RunResult enrolled = init_agent("ag", "web-01");
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    agent_id_ = capture(http_get_text(port_, "/api/agents", admin_token_), "\"id\":\"([^\"]+)\",\"name\":\"web-01\"");
  }

  RunResult init_agent(const std::string& data_dir, const std::string& name) {
    return run_corvath(
        {"agent", "init", "--url", url_, "--token", enrollment_token_, "--name", name, "--data-dir", data_dir}, in_dir_);
  }

  RunResult start_once() { return run_corvath({"agent", "start", "--data-dir", "ag", "--once"}, in_dir_); }

  // A command job for the agent running `script` with /bin/sh.
  void create_job(const std::string& job_id, const std::string& script) {
    const std::string created = http_text(port_, "POST", "/api/jobs/command", admin_token_,
                                          R"({"job_id":")" + job_id + R"(","target_agent_ids":[")" + agent_id_ +
                                              R"("],"program":"/bin/sh","args":["-c",")" + script +
                                              R"("],"timeout_seconds":30,"confirmed_high_risk":true})");
    ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
  }

  std::filesystem::path agent_dir() const { return dir_.path() / "ag" / "agent"; }

  // The names in the agent directory, sorted.
  std::vector<std::string> agent_files() const { return tarnex_testing::sorted_file_names(agent_dir()); }

  std::string agent_id_;
};

TEST_F(OutcomeFaults, AResultTheControllerDidNotStoreFailsTheAgent) {
  ASSERT_NO_FATAL_FAILURE(enrolled_agent());
  // The store refuses the target's final write, as a full disk or a locked database would.
  tarnex_store::testing::RawDb(dir_.path() / "ctl" / "controller" / "tarnex.db")
      .exec("CREATE TRIGGER refuse_results BEFORE UPDATE OF status ON job_targets WHEN NEW.status != 'running' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  ASSERT_NO_FATAL_FAILURE(create_job("job-refused", "echo done"));
  const RunResult refused = start_once();
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  EXPECT_NE(refused.err.find("controller did not confirm the task result"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

TEST_F(OutcomeFaults, AControllerKilledWhileTheTaskRunsFailsTheAgent) {
  ASSERT_NO_FATAL_FAILURE(enrolled_agent());
  const std::filesystem::path started = dir_.path() / "started";
  ASSERT_NO_FATAL_FAILURE(create_job("job-cut", "touch " + started.string() + "; sleep 2; echo done"));
  auto session = std::async(std::launch::async, [this] { return start_once(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  ASSERT_EQ(::kill(controller_->pid(), SIGKILL), 0);
  const RunResult cut = session.get();
  EXPECT_NE(cut.exit_code, 0) << cut.out;
  EXPECT_EQ(cut.out, "");
}

// What a first `agent init` killed between its two renames leaves: agent.conf in place, the key
// still under its staged name. The next start completes the rename and runs.
TEST_F(OutcomeFaults, AFirstEnrollmentStoppedBetweenItsRenamesStarts) {
  ASSERT_NO_FATAL_FAILURE(enrolled_agent());
  std::filesystem::rename(agent_dir() / "agent_private.key", agent_dir() / "agent_private.key.tmp");
  const RunResult started = start_once();
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "agent heartbeat sent\n");
  EXPECT_TRUE(std::filesystem::exists(agent_dir() / "agent_private.key"));
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"));
}

// An `agent init` killed while its request was on the way leaves its whole staging behind (here
// copied from a finished one, whose key the controller stored). The next init with the name
// enrolls that key again and gets the same agent; another key for the name stays refused.
TEST_F(OutcomeFaults, ARepeatedEnrollmentGetsTheSameAgentOnlyWithTheSameKey) {
  ASSERT_NO_FATAL_FAILURE(enrolled_agent());
  const std::string key = tarnex_testing::read_file(agent_dir() / "agent_private.key");
  std::filesystem::copy_file(agent_dir() / "agent_private.key", agent_dir() / "agent_private.key.tmp");
  std::filesystem::copy_file(agent_dir() / "agent.conf", agent_dir() / "agent.conf.tmp");
  std::filesystem::remove(agent_dir() / "agent.conf");
  std::filesystem::remove(agent_dir() / "agent_private.key");

  const RunResult again = init_agent("ag", "web-01");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(tarnex_testing::read_file(agent_dir() / "agent_private.key"), key);
  const std::string agents = http_get_text(port_, "/api/agents", admin_token_);
  EXPECT_EQ(capture(agents, "\"id\":\"([^\"]+)\",\"name\":\"web-01\""), agent_id_);
  EXPECT_EQ(agents.find("\"name\":\"web-01\"", agents.find("\"name\":\"web-01\"") + 1), std::string::npos) << agents;
  const RunResult started = start_once();
  EXPECT_EQ(started.exit_code, 0) << started.err;

  const RunResult other_key = init_agent("ag2", "web-01");
  EXPECT_EQ(other_key.exit_code, 2);
  EXPECT_NE(other_key.err.find("409"), std::string::npos) << other_key.err;
}

// An `agent init` whose answer is lost on the way, after the controller enrolled the agent: the
// operator runs the same command again, which completes the enrollment with the same key and
// without a second use of the one-use token, and the agent runs.
TEST_F(OutcomeFaults, TheSameInitAfterALostAnswerCompletesTheEnrollment) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  ASSERT_NO_FATAL_FAILURE(start_controller());
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token({"--max-uses", "1"}));
  Relay relay(port_);
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(relay.port());
  std::vector<std::string> init = {"agent",  "init",   "--url",      relay_url, "--token", enrollment_token_,
                                   "--name", "web-01", "--data-dir", "ag",      "--labels", "env=one"};
  relay.drop_next_answer();
  const RunResult lost = run_corvath(init, in_dir_);
  EXPECT_EQ(lost.exit_code, 2);
  EXPECT_EQ(relay.dropped(), 1);
  EXPECT_NE(lost.err.find("its key is kept, and running the same agent init again, or with a new token, completes "
                          "the enrollment\n"),
            std::string::npos)
      << lost.err;

  // The stored agent keeps the labels of the lost request: a repeat with others is refused.
  init.back() = "env=two";
  const RunResult relabelled = run_corvath(init, in_dir_);
  EXPECT_EQ(relabelled.exit_code, 2);
  EXPECT_TRUE(relabelled.err.ends_with("ERROR: an interrupted agent init for the name web-01 may have registered it "
                                       "with the labels \"env=one\"; run agent init with --labels \"env=one\" to "
                                       "complete it first, then change the labels at the controller\n"))
      << relabelled.err;

  init.back() = "env=one";
  const RunResult again = run_corvath(init, in_dir_);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(tarnex_testing::read_file(agent_dir() / "agent.conf").find("\nlabels=env=one\n"), std::string::npos);
  const RunResult started = start_once();
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "agent heartbeat sent\n");
  const std::string tokens = http_get_text(port_, "/api/enrollment-tokens", admin_token_);
  EXPECT_NE(tokens.find("\"max_uses\":1,\"used_count\":1,"), std::string::npos) << tokens;
  const std::string agents = http_get_text(port_, "/api/agents", admin_token_);
  const auto first = agents.find("\"name\":\"web-01\"");
  EXPECT_NE(first, std::string::npos) << agents;
  EXPECT_EQ(agents.find("\"name\":\"web-01\"", first + 1), std::string::npos) << agents;
  EXPECT_NE(agents.find(R"("labels":[{"key":"env","value":"one"}])"), std::string::npos) << agents;
}

// An enrollment whose fresh key was refused, or never sent, registered that key nowhere: it
// leaves no staged file and no advice about a possible enrollment, and another name enrolls from
// the same folder at once.
TEST_F(OutcomeFaults, ARefusedEnrollmentWithAFreshKeyLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  const tarnex_testing::TestKey key;
  std::ofstream(dir_.path() / "ca.pem") << key.self_signed_pem();
  std::ofstream(dir_.path() / "tls.key") << key.pkcs8_pem();
  ASSERT_EQ(::chmod((dir_.path() / "tls.key").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_controller(Scheme::Https, {"--tls-cert", "ca.pem", "--tls-key", "tls.key"}));
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token({"--max-uses", "1"}));
  const std::string used_up = enrollment_token_;
  ASSERT_EQ(run_corvath({"agent", "init", "--url", url_, "--tls-ca-cert", "ca.pem", "--token", used_up, "--name",
                         "web-01", "--data-dir", "first"},
                        in_dir_)
                .exit_code,
            0);
  ASSERT_NO_FATAL_FAILURE(create_enrollment_token({"--max-uses", "5"}));
  const std::string closed_url = "https://127.0.0.1:" + std::to_string(free_port());

  struct Case {
    const char* name;
    std::string url;
    bool trusted;
    std::string token;
    std::string agent_name;
    std::string error;  // the error line is "ERROR: " followed by this text, or contains it
    bool exact;
  };
  const Case cases[] = {
      {"unknown token", url_, true, "enroll-01ARZ3NDEKTSV4RRFFQ69G5FAV", "web-02",
       "http error: HTTP/1.1 401 Unauthorized", true},
      {"used-up token", url_, true, used_up, "web-02", "http error: HTTP/1.1 400 Bad Request", true},
      {"a name enrolled with another key", url_, true, enrollment_token_, "web-01", "http error: HTTP/1.1 409 Conflict",
       true},
      {"connection refused", closed_url, true, enrollment_token_, "web-02", "Connection refused", false},
      {"certificate not trusted", url_, false, enrollment_token_, "web-02", "certificate verify failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"agent", "init",        "--url",  c.url, "--token", c.token,
                                     "--name", c.agent_name, "--data-dir", "ag"};
    if (c.trusted) args.insert(args.end(), {"--tls-ca-cert", "ca.pem"});
    const RunResult refused = run_corvath(args, in_dir_);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    if (c.exact) {
      EXPECT_EQ(refused.err, "ERROR: " + c.error + "\n");
    } else {
      EXPECT_TRUE(refused.err.starts_with("ERROR: http error: request to ")) << refused.err;
      EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
      EXPECT_EQ(refused.err.find("may have"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(agent_files(), std::vector<std::string>{"agent_init.lock"});
  }
  const RunResult other = run_corvath({"agent", "init", "--url", url_, "--tls-ca-cert", "ca.pem", "--token",
                                       enrollment_token_, "--name", "web-03", "--data-dir", "ag"},
                                      in_dir_);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(agent_files(),
            (std::vector<std::string>{"agent.conf", "agent_init.lock", "agent_private.key", "agents.tsv"}));
}

// `run` fails only when it created no job. An id that the output's path cannot carry, or that
// makes that path too long for a request head, is refused before any request, and by the
// controller for every other client with the same words; any other id, however unusual, makes a
// job whose output is read back, as written or escaped.
TEST_F(OutcomeFaults, RunCreatesOnlyJobsWhoseOutputCanBeRead) {
  ASSERT_NO_FATAL_FAILURE(enrolled_agent());
  const std::string warning = "WARNING: insecure HTTP controller URL enabled: " + url_ +
                              "; HTTP is test-only and not encrypted; use HTTPS for product or production "
                              "environments\n";
  auto run = [&](const std::string& job_id) {
    return run_corvath({"run", "--controller-url", url_, "--admin-token", admin_token_, "--selector",
                        "agent:web-01", "--confirm-risk", "--job-id", job_id, "--", "printf", "ran"},
                       in_dir_);
  };
  struct Case {
    const char* name;
    std::string id;
    std::string shown;
    std::string fault;
  };
  const Case cases[] = {
      {"a space", "a b", "a b", "it holds white space"},
      {"a slash", "a/b", "a/b", "it holds '/'"},
      {"a question mark", "a?b", "a?b", "it holds '?'"},
      {"a hash", "a#b", "a#b", "it holds '#'"},
      {"a percent sign", "a%20b", "a%20b", "it holds '%'"},
      {"100,000 characters", std::string(100000, 'j'), std::string(64, 'j') + "... (100000 bytes)",
       "it is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult refused = run(c.id);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "ERROR: http error: job id \"" + c.shown +
                               "\" cannot be read back through a request path: " + c.fault + "\n");
    const std::string answer =
        http_text(port_, "POST", "/api/jobs/command", admin_token_,
                  R"({"job_id":")" + c.id + R"(","target_agent_ids":[],)"
                  R"("selector":"agent:web-01","program":"printf","timeout_seconds":5,"confirmed_high_risk":true})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("{\"error\":\"job id \\\"" + c.shown +
                                 "\\\" cannot be read back through a request path: " + c.fault + "\"}\n"))
        << answer.substr(0, 200);
  }
  // The longest id that is accepted, every byte escaped, still fits a request head.
  std::string escaped_longest;
  for (std::size_t i = 0; i < 4096; ++i) escaped_longest += "%6A";
  const std::string none = http_get_text(port_, "/api/jobs/" + escaped_longest + "/output", admin_token_);
  EXPECT_TRUE(none.starts_with("HTTP/1.1 200 ")) << none.substr(0, 200);
  const std::string jobs = http_get_text(port_, "/api/jobs", admin_token_);
  EXPECT_EQ(jobs.substr(jobs.find("\r\n\r\n") + 4), "[]\n");

  const std::string unusual = "job:1,(é)*~";
  const RunResult created = run(unusual);
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out, "job_id=" + unusual + "\ntarget_count=1\n");
  EXPECT_EQ(created.err, warning + warning);
  const RunResult session = start_once();
  EXPECT_EQ(session.exit_code, 0) << session.err;
  const std::string output = http_get_text(port_, "/api/jobs/" + unusual + "/output", admin_token_);
  EXPECT_NE(output.find("\"data\":\"ran\""), std::string::npos) << output;
  // As a browser sends it.
  const std::string escaped = http_get_text(port_, "/api/jobs/job%3A1%2C(%C3%A9)*~/output", admin_token_);
  EXPECT_EQ(escaped.substr(escaped.find("\r\n\r\n")), output.substr(output.find("\r\n\r\n")));
}

TEST(ControllerInitOutput, ATokenThatCouldNotBeShownIsNotKept) {
  TempDir dir;
  RunOptions options{.cwd = dir.path()};
  options.stdout_target = StdoutTarget::FullDevice;
  const RunResult lost = run_corvath({"controller", "init", "--data-dir", "ctl"}, options);
  EXPECT_EQ(lost.exit_code, 2);
  EXPECT_EQ(lost.err, "ERROR: No space left on device\n");

  options.stdout_target = StdoutTarget::Pipe;
  const RunResult rerun = run_corvath({"controller", "init", "--data-dir", "ctl"}, options);
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_NE(capture(rerun.out, "\nadmin token: (admin-" + kUlid + ")\n$"), "");
  const RunResult third = run_corvath({"controller", "init", "--data-dir", "ctl"}, options);
  EXPECT_NE(third.out.find("admin token: already initialized\n"), std::string::npos) << third.out;
}

}  // namespace
}  // namespace corvath_e2e
