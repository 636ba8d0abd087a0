// Faults around the two moments that must never give a false answer: an agent's task result is
// done only once the controller stored it, and an enrollment or a controller initialisation
// that is cut off can always be completed without removing a file by hand.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "controller_road.h"
#include "loopback.h"
#include "relay.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/store_fixture.h"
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
  const std::vector<std::string> init = {"agent",  "init",   "--url",      relay_url, "--token", enrollment_token_,
                                         "--name", "web-01", "--data-dir", "ag"};
  relay.drop_next_answer();
  const RunResult lost = run_corvath(init, in_dir_);
  EXPECT_EQ(lost.exit_code, 2);
  EXPECT_EQ(relay.dropped(), 1);
  EXPECT_NE(lost.err.find("its key is kept, and running the same agent init again, or with a new token, completes "
                          "the enrollment\n"),
            std::string::npos)
      << lost.err;

  const RunResult again = run_corvath(init, in_dir_);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  const RunResult started = start_once();
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "agent heartbeat sent\n");
  const std::string tokens = http_get_text(port_, "/api/enrollment-tokens", admin_token_);
  EXPECT_NE(tokens.find("\"max_uses\":1,\"used_count\":1,"), std::string::npos) << tokens;
  const std::string agents = http_get_text(port_, "/api/agents", admin_token_);
  const auto first = agents.find("\"name\":\"web-01\"");
  EXPECT_NE(first, std::string::npos) << agents;
  EXPECT_EQ(agents.find("\"name\":\"web-01\"", first + 1), std::string::npos) << agents;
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
