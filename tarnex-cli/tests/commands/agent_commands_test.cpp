#include "tarnex/cli/agent_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fake_controller.h"
#include "tarnex/base/hex.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Label = tarnex_controller::EnrollAgentLabel;

TEST(ParseEnrollLabels, SplitsAtCommasAndTheFirstEqualsSign) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Label> labels;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"two pairs in order", "role=web,env=prod", {{"role", "web"}, {"env", "prod"}}},
      {"blank pieces are skipped", ",role=web,,  ,env=prod, \t", {{"role", "web"}, {"env", "prod"}}},
      {"second equals sign belongs to the value", "a=b=c", {{"a", "b=c"}}},
      {"nothing is trimmed", " role = web ", {{" role ", " web "}}},
      {"empty key and value are left to the controller", "=", {{"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto labels = parse_enroll_labels(c.text);
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, c.labels);
  }
  const auto refused = parse_enroll_labels("role=web, env ,x=y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "http error: invalid label, expected key=value:  env ");
}

// A session that answers from a script (true: success) and a sleeper that only records.
struct ScriptedLoop {
  explicit ScriptedLoop(std::vector<bool> answers) : script(std::move(answers)) {}

  std::vector<bool> script;
  std::size_t next = 0;
  std::vector<milliseconds> sleeps;
  std::ostringstream out;
  std::ostringstream err;

  tarnex::Result<void, CliError> run(std::uint64_t interval_seconds, std::uint32_t max_attempts) {
    const AgentLoop loop{.session = [this]() -> tarnex::Result<void, CliError> {
                           if (next >= script.size()) ADD_FAILURE() << "session called after the script ended";
                           if (next < script.size() && script[next++]) return {};
                           return tarnex::Err(CliError::http("connection refused #" + std::to_string(next)));
                         },
                         .sleep = [this](milliseconds pause) { sleeps.push_back(pause); },
                         .heartbeat_interval_seconds = interval_seconds,
                         .max_reconnect_attempts = max_attempts};
    return run_agent_loop(loop, out, err);
  }
};

TEST(AgentLoop, GivesUpAtFailureLimitPlusOneAfterThatManyWarningsAndBackOffs) {
  ScriptedLoop loop({false, false, false});
  const auto result = loop.run(30, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "http error: connection refused #3");
  EXPECT_EQ(loop.sleeps, (std::vector<milliseconds>{seconds(2), seconds(4)}));
  EXPECT_EQ(loop.err.str(),
            "WARNING: agent heartbeat failed: http error: connection refused #1\n"
            "WARNING: agent heartbeat failed: http error: connection refused #2\n");
  EXPECT_EQ(loop.out.str(), "");
}

TEST(AgentLoop, SuccessWaitsTheIntervalAndResetsTheBackOff) {
  ScriptedLoop loop({true, false, false, true, false, false, false, false});
  const auto result = loop.run(7, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(loop.sleeps, (std::vector<milliseconds>{seconds(7), seconds(2), seconds(4), seconds(7), seconds(2),
                                                    seconds(4), seconds(8)}));
  EXPECT_EQ(loop.out.str(), "agent heartbeat sent\nagent heartbeat sent\n");
}

TEST(AgentLoop, BackOffStopsGrowingAt32Seconds) {
  ScriptedLoop loop(std::vector<bool>(8, false));
  ASSERT_FALSE(loop.run(30, 7));
  EXPECT_EQ(loop.sleeps, (std::vector<milliseconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                                    seconds(32), seconds(32)}));
}

TEST(AgentLoop, IntervalZeroDoesNotPauseAndAHugeIntervalSaturates) {
  ScriptedLoop quick({true, true, false, false});
  ASSERT_FALSE(quick.run(0, 1));
  EXPECT_EQ(quick.sleeps, (std::vector<milliseconds>{seconds(2)}));

  ScriptedLoop slow({true, false, false});
  ASSERT_FALSE(slow.run(UINT64_MAX, 1));
  EXPECT_EQ(slow.sleeps, (std::vector<milliseconds>{milliseconds::max(), seconds(2)}));
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(AgentInit, WritesTheIdentityFilesAndAppendsToTheEnrollmentList) {
  const auto controller_key = tarnex_core::identity::generate_agent_key_pair().value();
  const std::string answer = tarnex_cli_testing::http_answer(
      "HTTP/1.1 201 Created", R"({"agent_id":"agent-web-01","controller_public_key":")" +
                                  controller_key.public_key_hex + R"(","controller_fingerprint":")" +
                                  controller_key.fingerprint + R"("})");
  tarnex_cli_testing::FakeController controller({answer, answer});
  tarnex_testing::TempDir dir;
  const AgentSubcommand::Init command{.url = controller.url(),
                                      .token = "enroll-secret",
                                      .name = "web-01",
                                      .labels = "role=web,,env=prod",
                                      .tls_ca_cert = std::nullopt,
                                      .data_dir = dir.path()};
  std::ostringstream out;
  for (int run = 0; run < 2; ++run) {
    const auto result = execute_agent_init(command, out);
    ASSERT_TRUE(result) << result.error().message();
  }
  const std::string printed = "agent enrolled: name=web-01 token=[REDACTED]\ncontroller fingerprint: " +
                              controller_key.fingerprint + "\n";
  EXPECT_EQ(out.str(), printed + printed);

  const std::filesystem::path agent = dir.path() / "agent";
  EXPECT_EQ(tarnex_testing::read_file(agent / "agents.tsv"), "web-01\trole=web,,env=prod\tPending\n"
                                                             "web-01\trole=web,,env=prod\tPending\n");
  // The second enrollment's key replaced the first; agent.conf names its fingerprint.
  const std::string seed_hex = tarnex_testing::read_file(agent / "agent_private.key");
  ASSERT_EQ(seed_hex.size(), 65u);
  const auto seed = tarnex_base::hex::decode(seed_hex.substr(0, 64)).value();
  const auto pair = tarnex_core::identity::key_pair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)).value();
  EXPECT_EQ(tarnex_testing::read_file(agent / "agent.conf"),
            "url=" + controller.url() + "\nagent_id=agent-web-01\nname=web-01\nlabels=role=web,,env=prod\n"
            "fingerprint=" + pair.fingerprint + "\ncontroller_fingerprint=" + controller_key.fingerprint + "\n");
  EXPECT_EQ(mode_of(agent / "agent.conf"), 0600u);
  EXPECT_EQ(mode_of(agent / "agent_private.key"), 0600u);

  const auto& requests = controller.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = requests[1].substr(requests[1].find("\r\n\r\n") + 4);
  EXPECT_EQ(body, R"({"token":"enroll-secret","agent_id":"agent-web-01","name":"web-01","public_key":")" +
                      pair.public_key_hex + R"(","fingerprint":")" + pair.fingerprint +
                      R"(","labels":[{"key":"role","value":"web"},{"key":"env","value":"prod"}]})");
}

TEST(AgentInit, ABadLabelStopsBeforeTheControllerIsContacted) {
  tarnex_cli_testing::FakeController controller({});
  tarnex_testing::TempDir dir;
  std::ostringstream out;
  const auto result = execute_agent_init({.url = controller.url(),
                                          .token = "enroll-secret",
                                          .name = "web-01",
                                          .labels = "role",
                                          .tls_ca_cert = std::nullopt,
                                          .data_dir = dir.path()},
                                         out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "http error: invalid label, expected key=value: role");
  EXPECT_TRUE(controller.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent" / "agent.conf"));
}

}  // namespace
}  // namespace tarnex_cli
