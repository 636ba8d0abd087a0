#include "tarnex/cli/agent_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fake_controller.h"
#include "tarnex/base/hex.h"
#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/core/identity.h"
#include "tarnex/sys/files.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Label = tarnex_api::EnrollAgentLabel;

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
    const auto result = execute_agent_init(command, out, out);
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
                                         out, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "http error: invalid label, expected key=value: role");
  EXPECT_TRUE(controller.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent" / "agent.conf"));
}

// A controller that answers every enrollment with `agent_id_json` (JSON string contents) and
// its own key; an agent directory to enroll into.
class AgentInitFiles : public ::testing::Test {
 protected:
  std::string answer(const std::string& agent_id_json = "agent-web-01") const {
    return tarnex_cli_testing::http_answer(
        "HTTP/1.1 201 Created", R"({"agent_id":")" + agent_id_json + R"(","controller_public_key":")" +
                                    controller_key_.public_key_hex + R"(","controller_fingerprint":")" +
                                    controller_key_.fingerprint + R"("})");
  }

  AgentSubcommand::Init command(const std::string& url) const {
    return {.url = url, .token = "enroll-secret", .name = "web-01", .labels = "", .tls_ca_cert = std::nullopt,
            .data_dir = dir_.path()};
  }

  tarnex::Result<void, CliError> init(const std::string& url) {
    std::ostringstream out;
    return execute_agent_init(command(url), out, err_);
  }

  // The names in the agent directory, sorted.
  std::vector<std::string> agent_files() const { return tarnex_testing::sorted_file_names(agent_dir()); }

  std::filesystem::path agent_dir() const { return dir_.path() / "agent"; }

  // The fingerprint of the key in `file`.
  std::string key_fingerprint(const std::string& file) const {
    const std::string seed_hex = tarnex_testing::read_file(agent_dir() / file).substr(0, 64);
    const auto seed = tarnex_base::hex::decode(seed_hex).value();
    return tarnex_core::identity::key_pair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32))->fingerprint;
  }

  tarnex_core::identity::AgentKeyPair controller_key_ = tarnex_core::identity::generate_agent_key_pair().value();
  tarnex_testing::TempDir dir_;
  std::ostringstream err_;
};

// The controller registers no agent id longer than kMaxEnrolledAgentIdBytes, and agent init
// proposes "agent-" and the name: a longer name is refused before a key is made or the token
// is spent, with the length a name may have.
TEST_F(AgentInitFiles, ANameWhoseAgentIdWouldBeTooLongStopsBeforeTheControllerIsContacted) {
  const std::string longest(122, 'n');
  struct Case {
    std::string name;
    std::optional<std::string> error;  // none: enrolled
  } const cases[] = {
      {longest, std::nullopt},
      {longest + "n",
       "--name is too long: 123 bytes, and the controller registers an agent id (\"agent-\" and the name) of at most "
       "128 bytes; use a name of at most 122 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    std::filesystem::remove_all(agent_dir());
    tarnex_cli_testing::FakeController controller({answer("agent-" + c.name)});
    AgentSubcommand::Init init = command(controller.url());
    init.name = c.name;
    std::ostringstream out;
    const auto result = execute_agent_init(init, out, err_);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(controller.requests().size(), 1u);
      EXPECT_NE(controller.requests()[0].find(R"("agent_id":"agent-)" + c.name + "\""), std::string::npos);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), *c.error);
    EXPECT_TRUE(controller.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(agent_dir())) << "nothing is staged";
  }
}

// What a dead agent init left: staging that is not whole never reached the controller and is
// replaced; whole staging may have, so the same name enrolls with its key again and another name
// is stopped, naming the pending one. No message tells the operator to remove a file.
TEST_F(AgentInitFiles, StagingLeftByADeadInitIsResumedForItsNameAndNeverAdvisedAway) {
  const auto dead = tarnex_core::identity::generate_agent_key_pair().value();
  auto staged_conf = [&](const std::string& name) {
    return "url=http://old\nagent_id=" + std::string(128, '-') + "\nname=" + name + "\nlabels=\nfingerprint=" +
           dead.fingerprint + "\ncontroller_fingerprint=" + std::string(64, '-') + "\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> conf;
    std::optional<std::string> error;  // none: enrolled
    bool resumes;                      // enrolled with the dead run's key
  };
  const Case cases[] = {
      {"a key that is not one", "not ours", std::nullopt, std::nullopt, false},
      {"a key without its configuration", dead.private_key_hex + "\n", std::nullopt, std::nullopt, false},
      {"a configuration without its key", std::nullopt, staged_conf("web-01"), std::nullopt, false},
      {"a configuration cut short", dead.private_key_hex + "\n", staged_conf("web-01").substr(0, 150), std::nullopt,
       false},
      {"whole staging for the same name", dead.private_key_hex + "\n", staged_conf("web-01"), std::nullopt, true},
      {"whole staging for another name", dead.private_key_hex + "\n", staged_conf("db-01"),
       "an interrupted agent init for the name db-01 may have registered its key at the controller; run agent init "
       "with --name db-01 to complete it first",
       false},
      // Left by a build that sent such names: no run can complete it, so none is asked for.
      {"whole staging for a name too long to enroll", dead.private_key_hex + "\n", staged_conf(std::string(123, 'n')),
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent_dir());
    std::filesystem::create_directories(agent_dir());
    if (c.key) {
      ASSERT_TRUE(tarnex_sys::create_private_file(agent_dir() / "agent_private.key.tmp", *c.key));
    }
    if (c.conf) {
      ASSERT_TRUE(tarnex_sys::create_private_file(agent_dir() / "agent.conf.tmp", *c.conf));
    }
    tarnex_cli_testing::FakeController controller({answer()});
    const auto result = init(controller.url());
    const auto& requests = controller.requests();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(tarnex_testing::read_file(agent_dir() / "agent_private.key.tmp"), *c.key);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(agent_files(), (std::vector<std::string>{"agent.conf", "agent_init.lock", "agent_private.key",
                                                       "agents.tsv"}));
    ASSERT_EQ(requests.size(), 1u);
    const bool sent_dead_key = requests[0].find(dead.public_key_hex) != std::string::npos;
    EXPECT_EQ(sent_dead_key, c.resumes);
    EXPECT_EQ(key_fingerprint("agent_private.key") == dead.fingerprint, c.resumes);
  }
}

// The controller keeps the labels of the request that stored the agent and answers a repeat
// without touching them, so a repeat that the controller would read as other labels is refused
// before any request, its staging kept; texts that it reads as the same labels (another order,
// empty pieces, a key given twice whose later value is the one held) complete the enrollment,
// and agent.conf keeps the repeat's text. A staged key that the controller refused is another
// thing: it was stored nowhere and is given up.
TEST_F(AgentInitFiles, AResumedInitKeepsTheLabelsItsFirstRequestSent) {
  const std::string lost_advice = "; the controller may have enrolled this agent";
  auto refusal = [](const std::string& first) {
    return "an interrupted agent init for the name web-01 may have registered it with the labels \"" + first +
           "\"; run agent init with --labels \"" + first + "\" to complete it first, then change the labels at the "
           "controller";
  };
  struct Case {
    const char* name;
    std::string first;  // the labels of the request whose answer was lost
    std::string labels;
    bool refused;  // false: the enrollment completes
  };
  const std::string sent = "env=one,role=web";
  const Case cases[] = {
      {"another value", sent, "env=two,role=web", true},
      {"a pair left out", sent, "env=one", true},
      {"a pair added", sent, "env=one,role=web,tier=1", true},
      {"a space before a key, which the parser keeps as part of it", sent, " env=one,role=web", true},
      {"the same text", sent, "env=one,role=web", false},
      {"empty pieces", sent, "env=one,,role=web,", false},
      {"another order", sent, "role=web,env=one", false},
      {"another order with blank pieces", sent, " ,role=web, ,env=one,", false},
      {"a pair repeated, held once", sent, "env=one,role=web,role=web", false},
      {"a repeated key in the other order holds the other value", "env=lab,env=prod", "env=prod,env=lab", true},
      {"a repeated key the other way round", "env=prod,env=lab", "env=lab,env=prod", true},
      {"the value a repeated key ends with", "env=lab,env=prod", "env=prod", false},
      {"a repeated key among others, reordered", "env=lab,role=web,env=prod", "role=web,env=lab,env=prod", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent_dir());
    tarnex_cli_testing::FakeController controller({"", answer()});
    AgentSubcommand::Init first = command(controller.url());
    first.labels = c.first;
    std::ostringstream out;
    const auto lost = execute_agent_init(first, out, err_);
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().message().find(lost_advice), std::string::npos) << lost.error().message();

    AgentSubcommand::Init repeat = first;
    repeat.labels = c.labels;
    const auto result = execute_agent_init(repeat, out, err_);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), refusal(c.first));
      EXPECT_TRUE(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"));
      EXPECT_NE(tarnex_testing::read_file(agent_dir() / "agent.conf.tmp").find("\nlabels=" + c.first + "\n"),
                std::string::npos);
      // The refused repeat sent nothing.
      EXPECT_EQ(controller.requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(controller.requests().size(), 2u);
    EXPECT_NE(tarnex_testing::read_file(agent_dir() / "agent.conf").find("\nlabels=" + c.labels + "\n"),
              std::string::npos);
  }
}

// A key staged by an earlier run may be registered whatever becomes of the repeat: it stays,
// with the advice, unless the answer refuses the key itself.
TEST_F(AgentInitFiles, AKeyStagedByAnEarlierRunIsKeptUnlessTheKeyIsRefused) {
  struct Case {
    const char* name;
    std::string answer;  // the repeat's; "-": the repeat goes to a port where nothing listens
    std::string message;
    bool kept;
  };
  const std::string advice = "; the controller may have enrolled this agent: its key is kept, and running the same "
                             "agent init again, or with a new token, completes the enrollment";
  const Case cases[] = {
      {"token refused", tarnex_cli_testing::http_answer("HTTP/1.1 401 Unauthorized", "{}"),
       "http error: HTTP/1.1 401 Unauthorized" + advice, true},
      {"never sent", "-", advice, true},
      {"the name or key is another agent's",
       tarnex_cli_testing::http_answer("HTTP/1.1 409 Conflict", R"({"error":"duplicate_agent"})"),
       "http error: HTTP/1.1 409 Conflict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent_dir());
    std::vector<std::string> answers{""};
    if (c.answer != "-") answers.push_back(c.answer);
    tarnex_cli_testing::FakeController controller(answers);
    ASSERT_FALSE(init(controller.url()));
    ASSERT_TRUE(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"));
    std::string url = controller.url();
    if (c.answer == "-") {
      controller.requests();  // stops listening: the port refuses the repeat
    }
    const auto repeat = init(url);
    ASSERT_FALSE(repeat);
    if (c.answer == "-") {
      EXPECT_TRUE(repeat.error().message().ends_with(c.message)) << repeat.error().message();
    } else {
      EXPECT_EQ(repeat.error().message(), c.message);
    }
    EXPECT_EQ(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"), c.kept);
  }
}

TEST_F(AgentInitFiles, AnInitThatIsRunningIsNeverDisturbed) {
  std::filesystem::create_directories(agent_dir());
  ASSERT_TRUE(tarnex_sys::create_private_file(agent_dir() / "agent_private.key.tmp", "its key\n"));
  const auto running = AgentInitLock::try_acquire(agent_dir());
  ASSERT_TRUE(running && *running);
  tarnex_cli_testing::FakeController controller({answer()});
  const auto result = init(controller.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "another agent init is running in " + agent_dir().string());
  EXPECT_TRUE(controller.requests().empty());
  EXPECT_EQ(tarnex_testing::read_file(agent_dir() / "agent_private.key.tmp"), "its key\n");
  // Another lock file object is refused too while this one holds it.
  const auto second = AgentInitLock::try_acquire(agent_dir());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

// An answer that never came or a server error may hide a stored agent: the staged key stays,
// the message tells how to complete the enrollment, and the next init with the name enrolls with
// the key. A refusal of the request proves that its fresh key was stored nowhere: nothing stays
// staged and the error is the answer's status alone.
TEST_F(AgentInitFiles, AnAnswerLostOnTheWayKeepsTheKeyForTheNextInitWithTheName) {
  auto public_key_sent = [](const std::string& request) {
    const std::size_t at = request.find(R"("public_key":")") + 14;
    return request.substr(at, 64);
  };
  const std::string resume = "; the controller may have enrolled this agent: its key is kept, and running the same "
                             "agent init again, or with a new token, completes the enrollment";
  struct Case {
    const char* name;
    std::string lost;
    std::string message;
    bool kept;
  };
  const Case cases[] = {
      {"no answer", "", "", true},
      {"server error", tarnex_cli_testing::http_answer("HTTP/1.1 500 Internal Server Error", "{}"),
       "http error: HTTP/1.1 500 Internal Server Error" + resume, true},
      {"token used up",
       tarnex_cli_testing::http_answer("HTTP/1.1 400 Bad Request",
                                       R"({"error":"enrollment token max uses exceeded"})"),
       "http error: HTTP/1.1 400 Bad Request", false},
      {"name taken", tarnex_cli_testing::http_answer("HTTP/1.1 409 Conflict", R"({"error":"duplicate_agent"})"),
       "http error: HTTP/1.1 409 Conflict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent_dir());
    tarnex_cli_testing::FakeController controller({c.lost, answer()});
    const auto lost = init(controller.url());
    ASSERT_FALSE(lost);
    if (c.message.empty()) {
      EXPECT_TRUE(lost.error().message().ends_with(resume)) << lost.error().message();
    } else {
      EXPECT_EQ(lost.error().message(), c.message);
    }
    EXPECT_EQ(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"), c.kept);
    EXPECT_FALSE(std::filesystem::exists(agent_dir() / "agent.conf"));
    const auto again = init(controller.url());
    ASSERT_TRUE(again) << again.error().message();
    const auto& requests = controller.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(public_key_sent(requests[0]) == public_key_sent(requests[1]), c.kept);
    EXPECT_FALSE(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"));
  }
}

TEST_F(AgentInitFiles, AFirstEnrollmentCutBetweenItsRenamesIsReadAndCompleted) {
  tarnex_cli_testing::FakeController controller({answer()});
  ASSERT_TRUE(init(controller.url()));
  // The cut of a first enrollment: agent.conf is in place, its key still under the staged name.
  std::filesystem::rename(agent_dir() / "agent_private.key", agent_dir() / "agent_private.key.tmp");
  const std::string key = tarnex_testing::read_file(agent_dir() / "agent_private.key.tmp");
  const auto loaded = read_agent_config(agent_dir() / "agent.conf");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->private_key + "\n", key);

  ASSERT_TRUE(finish_interrupted_enrollment(agent_dir()));
  EXPECT_EQ(tarnex_testing::read_file(agent_dir() / "agent_private.key"), key);
  EXPECT_FALSE(std::filesystem::exists(agent_dir() / "agent_private.key.tmp"));

  // A staged key that agent.conf does not name is no substitute for a missing key.
  std::filesystem::rename(agent_dir() / "agent_private.key", agent_dir() / "elsewhere");
  ASSERT_TRUE(tarnex_sys::create_private_file(agent_dir() / "agent_private.key.tmp",
                                              tarnex_core::identity::generate_agent_key_pair()->private_key_hex));
  const auto refused = read_agent_config(agent_dir() / "agent.conf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No such file or directory");
}

TEST_F(AgentInitFiles, ARegisterThatCannotBeAppendedIsAWarningOnceTheIdentityIsInPlace) {
  std::filesystem::create_directories(agent_dir() / "agents.tsv");
  tarnex_cli_testing::FakeController controller({answer()});
  const auto result = init(controller.url());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(err_.str(), "WARNING: agent enrolled, but agents.tsv was not updated: Is a directory\n");
  ASSERT_TRUE(read_agent_config(agent_dir() / "agent.conf"));
}

// A failed re-enrollment leaves the earlier identity as it was; its own key stays staged unless
// the answer proves the controller did not store it, as every refusal of a fresh key's request
// does. The cases run in turn: once a key is kept, the next init resumes with it.
TEST_F(AgentInitFiles, AFailedReEnrollmentLeavesTheEarlierIdentity) {
  tarnex_cli_testing::FakeController first({answer()});
  ASSERT_TRUE(init(first.url()));
  const std::string conf = tarnex_testing::read_file(agent_dir() / "agent.conf");
  const std::string key = tarnex_testing::read_file(agent_dir() / "agent_private.key");
  const std::vector<std::string> enrolled{"agent.conf", "agent_init.lock", "agent_private.key", "agents.tsv"};
  const std::vector<std::string> staged{"agent.conf",        "agent.conf.tmp", "agent_init.lock",
                                        "agent_private.key", "agent_private.key.tmp", "agents.tsv"};
  ASSERT_EQ(agent_files(), enrolled);

  struct Case {
    const char* name;
    std::string answer;
    std::string message;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"refused name", tarnex_cli_testing::http_answer("HTTP/1.1 400 Bad Request", R"({"error":"invalid agent name: x y"})"),
       "http error: HTTP/1.1 400 Bad Request", enrolled},
      {"token refused", tarnex_cli_testing::http_answer("HTTP/1.1 401 Unauthorized", "{}"),
       "http error: HTTP/1.1 401 Unauthorized", enrolled},
      {"line break in agent_id", answer("agent-web-01\\ntls_ca_cert=/etc/shadow"),
       "http error: enrollment answer has an invalid agent_id: \"agent-web-01\\ntls_ca_cert=/etc/shadow\" (it holds "
       "a control character); the controller may have enrolled this agent: its key is kept, and running the same "
       "agent init again, or with a new token, completes the enrollment",
       staged},
      {"server error", tarnex_cli_testing::http_answer("HTTP/1.1 500 Internal Server Error", "{}"),
       "http error: HTTP/1.1 500 Internal Server Error; the controller may have enrolled this agent: its key is "
       "kept, and running the same agent init again, or with a new token, completes the enrollment",
       staged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnex_cli_testing::FakeController controller({c.answer});
    const auto result = init(controller.url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(agent_files(), c.files);
    EXPECT_EQ(tarnex_testing::read_file(agent_dir() / "agent.conf"), conf);
    EXPECT_EQ(tarnex_testing::read_file(agent_dir() / "agent_private.key"), key);
  }
}

TEST_F(AgentInitFiles, AReEnrollmentCutBetweenItsRenamesLeavesAWorkingIdentityThatTheNextInitCompletes) {
  tarnex_cli_testing::FakeController controller({answer(), answer()});
  ASSERT_TRUE(init(controller.url()));
  // The cut: agent.conf already names a new key that still waits under its staged name.
  const auto cut = tarnex_core::identity::generate_agent_key_pair().value();
  std::string conf = tarnex_testing::read_file(agent_dir() / "agent.conf");
  const std::size_t at = conf.find("\nfingerprint=") + 13;
  conf.replace(at, 64, cut.fingerprint);
  ASSERT_TRUE(tarnex_sys::write_private_file(agent_dir() / "agent.conf", conf));
  ASSERT_TRUE(tarnex_sys::create_private_file(agent_dir() / "agent_private.key.tmp", cut.private_key_hex + "\n"));

  const auto loaded = read_agent_config(agent_dir() / "agent.conf");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->fingerprint, cut.fingerprint);
  EXPECT_EQ(loaded->private_key, cut.private_key_hex);

  const auto again = init(controller.url());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(agent_files(), (std::vector<std::string>{"agent.conf", "agent_init.lock", "agent_private.key", "agents.tsv"}));
  const std::string fingerprint = key_fingerprint("agent_private.key");
  EXPECT_NE(fingerprint, cut.fingerprint);
  EXPECT_NE(tarnex_testing::read_file(agent_dir() / "agent.conf").find("\nfingerprint=" + fingerprint + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnex_cli
