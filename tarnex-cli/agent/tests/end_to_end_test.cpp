// Real sessions: a controller serving on 127.0.0.1 port 0 from a thread of the test, and the
// agent enrolling with it and running its sessions against it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tarnex/cli/agent/enroll.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/server.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using namespace std::chrono_literals;

class RealController : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto keys = *tarnex_core::identity::generate_agent_key_pair();
    auto store = tarnex_store::SqliteStore::open((dir_.path() / "tarnex.db").string());
    ASSERT_TRUE(store);
    admin_token_ = **tarnex_controller::create_admin_token(*store);
    tarnex_controller::ControllerServerConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir_.path();
    tarnex_controller::ServerOptions options;
    options.workers = 2;
    options.on_listening = [this](std::uint16_t port) {
      std::lock_guard lock(mutex_);
      port_ = port;
      changed_.notify_all();
    };
    server_ = std::thread([this, config, options, keys, store = std::move(*store)]() mutable {
      auto served = tarnex_controller::run_controller_server(
          config, std::move(store), {keys.public_key_hex, keys.fingerprint, keys.private_key_hex},
          [this] { return stop_.load(); }, options);
      std::lock_guard lock(mutex_);
      if (!served) failure_ = served.error().message();
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return port_ != 0 || ended_; }));
    ASSERT_NE(port_, 0) << failure_;
    url_ = "http://127.0.0.1:" + std::to_string(port_);

    options_.host.proc_root = dir_ / "proc";
    options_.host.etc_root = dir_ / "etc";
    options_.host.run = [](tarnex_runner::CommandSpec)
        -> tarnex::Result<tarnex_runner::CommandOutput, tarnex_runner::RunnerError> {
      return tarnex::Err(tarnex_runner::RunnerError::Io("not on this test machine"));
    };
  }

  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  // An admin request; the answer's body, after checking its status.
  std::string admin(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& status) {
    auto answer = http_request(port_, method, path, admin_token_, body);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return {};
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 " + status)) << *answer;
    return answer->substr(answer->find("\r\n\r\n") + 4);
  }

  // Enrolls an agent the way `agent init` does and reads its files back.
  LocalAgentConfig enroll(const std::string& name) {
    const auto token = tarnex_controller::read_api_record<tarnex_controller::CreateEnrollmentTokenResponse>(
        admin("POST", "/api/enrollment-tokens", "{\"max_uses\":1}", "201"));
    EXPECT_TRUE(token);
    const auto keys = *tarnex_core::identity::generate_agent_key_pair();
    auto enrolled = enroll_agent_via_controller(
        url_, std::nullopt, {token ? token->token : "", "agent-" + name, name, keys.public_key_hex, keys.fingerprint, {}});
    EXPECT_TRUE(enrolled) << enrolled.error().message();
    const std::filesystem::path agent_dir = dir_.path() / name;
    std::filesystem::create_directories(agent_dir);
    EXPECT_TRUE(write_secure_file(agent_dir / "agent.conf",
                                  "url=" + url_ + "\nagent_id=" + (enrolled ? enrolled->agent_id : "") + "\nname=" +
                                      name + "\nlabels=\nfingerprint=" + keys.fingerprint +
                                      "\ncontroller_fingerprint=" +
                                      (enrolled ? enrolled->controller_fingerprint : "") + "\n"));
    EXPECT_TRUE(write_secure_file(agent_dir / "agent_private.key", keys.private_key_hex + "\n"));
    auto config = read_agent_config(agent_dir / "agent.conf");
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : LocalAgentConfig{};
  }

  // The controller stores what a session sent while the agent may already have returned: an
  // admin GET is repeated until its body holds `part`, for at most ten seconds.
  std::string eventually(const std::string& path, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
      body = admin("GET", path, "", "200");
      if (body.find(part) != std::string::npos) return body;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 20ms, [&] { return ended_; });
    }
    ADD_FAILURE() << path << " never held " << part << ": " << body << "\naudit: " << admin("GET", "/api/audit", "", "200");
    return body;
  }

  tarnex::Result<void, CliError> session(const LocalAgentConfig& config) {
    return run_agent_heartbeat_once(config, options_);
  }

  tarnex_testing::TempDir dir_;
  // Nonces are refused once this process accepted them, so every test run makes its own.
  std::string nonce_prefix_ = *tarnex_core::id::generate_prefixed_ulid("e2e");
  std::string admin_token_;
  std::string url_;
  AgentSessionOptions options_;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
  std::string failure_;
};

TEST_F(RealController, EnrolledAgentRunsAnIdleSessionAndReportsItsFacts) {
  const LocalAgentConfig config = enroll("idle");
  auto done = session(config);
  ASSERT_TRUE(done) << done.error().message();
  eventually("/api/agents/" + config.agent_id + "/facts/latest", "\"hostname\"");
  // Seen, with the facts it sent; the status itself follows from the fake metrics.
  eventually("/api/agents/" + config.agent_id, "\"os\":\"linux\"");
}

TEST_F(RealController, CommandRunbookAndDriftTasksRunAndReportBack) {
  const LocalAgentConfig config = enroll("web");
  admin("POST", "/api/jobs/command",
        "{\"job_id\":\"job-cmd\",\"target_agent_ids\":[\"" + config.agent_id +
            "\"],\"program\":\"sh\",\"args\":[\"-c\",\"echo hello; echo oops >&2; exit 3\"],"
            "\"timeout_seconds\":30,\"confirmed_high_risk\":true,\"nonce_prefix\":\"" + nonce_prefix_ + "-cmd\"}",
        "201");
  auto ran = session(config);
  ASSERT_TRUE(ran) << ran.error().message();
  // The next session must not begin before the controller recorded this task's result, or it
  // would deliver the same assignment again.
  eventually("/api/jobs", "\"id\":\"job-cmd\",\"status\":\"failed\"");
  const std::string output = eventually("/api/jobs/job-cmd/output", "oops\\n");
  EXPECT_NE(output.find("hello\\n"), std::string::npos) << output;

  const std::string motd = dir_ / "motd";
  const std::string runbook = "apiVersion: v1\\nkind: Runbook\\nmetadata:\\n  name: rb\\nspec:\\n  targets:\\n"
                              "    selector: role=web\\n  tasks:\\n    - id: motd\\n      file.copy:\\n        dest: " +
                              motd + "\\n        content: hello\\n";
  admin("POST", "/api/jobs/runbook",
        "{\"job_id\":\"job-rb\",\"target_agent_ids\":[\"" + config.agent_id + "\"],\"runbook_document\":\"" +
            runbook + "\",\"confirmed_high_risk\":true,\"nonce_prefix\":\"" + nonce_prefix_ + "-rb\"}",
        "201");
  ran = session(config);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(tarnex_testing::read_file(motd), "hello");
  eventually("/api/jobs", "\"id\":\"job-rb\",\"status\":\"success\"");
  eventually("/api/jobs/job-rb/output", "runbook_step=motd:copy changed=Some(true)");

  const std::string policy = "apiVersion: v1\\nkind: Policy\\nmetadata:\\n  name: p\\nspec:\\n  selector:\\n"
                             "    matchLabels:\\n      role: web\\n  checks:\\n    - id: motd\\n      file:\\n"
                             "        path: " + motd + "\\n        sha256: " + std::string(64, '0') + "\\n";
  admin("POST", "/api/jobs/drift-check",
        "{\"job_id\":\"job-drift\",\"target_agent_ids\":[\"" + config.agent_id + "\"],\"policy_document\":\"" +
            policy + "\",\"nonce_prefix\":\"" + nonce_prefix_ + "-drift\"}",
        "201");
  ran = session(config);
  ASSERT_TRUE(ran) << ran.error().message();
  eventually("/api/agents/" + config.agent_id + "/drift/latest", "drifted");
}

TEST_F(RealController, ARevokedAgentIsRefusedAtTheHandshake) {
  const LocalAgentConfig config = enroll("gone");
  admin("POST", "/api/agents/" + config.agent_id + "/revoke-key", "", "200");
  auto refused = session(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CliError::Kind::Http);
}

}  // namespace
}  // namespace tarnex_cli
