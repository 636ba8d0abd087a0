#include <tarnex/domain/agent.h>

#include "label_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentError;
using tarnex_domain::agent::AgentFingerprint;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentPublicKey;
using tarnex_domain::agent::AgentStatus;
using tarnex_domain::agent::ControllerPublicKey;

// Runs one constructor and reduces the outcome to the kept text or the error message.
struct Outcome {
  std::optional<std::string> value;
  std::string error;
};

template <class T>
Outcome run(const tarnex::Result<T, AgentError>& result) {
  if (result) return {result->as_str(), {}};
  return {std::nullopt, result.error().message()};
}

struct ValueCase {
  const char* what;
  std::function<Outcome(std::string)> make;
  std::string input;
  std::optional<std::string> kept;  // set when accepted
  std::string error;                // set when refused
};

TEST(AgentValues, ConstructorsKeepTextOrReportExactMessage) {
  auto id = [](std::string s) { return run(AgentId::new_(std::move(s))); };
  auto name = [](std::string s) { return run(AgentName::new_(std::move(s))); };
  auto pub = [](std::string s) { return run(AgentPublicKey::new_(std::move(s))); };
  auto ctl = [](std::string s) { return run(ControllerPublicKey::new_(std::move(s))); };
  auto fp = [](std::string s) { return run(AgentFingerprint::new_(std::move(s))); };

  const ValueCase cases[] = {
      {"empty id", id, "", std::nullopt, "agent id cannot be empty"},
      {"blanks and tabs id", id, " \t \t", std::nullopt, "agent id cannot be empty"},
      {"unicode blanks id", id, "\u3000\u00a0\u2028", std::nullopt, "agent id cannot be empty"},
      {"id keeps its blanks", id, " a ", std::string(" a "), ""},
      {"id takes any character", id, "a:b/c d", std::string("a:b/c d"), ""},
      {"name charset", name, "web-01.prod_A9", std::string("web-01.prod_A9"), ""},
      {"blank name", name, "  ", std::nullopt, "agent name cannot be empty"},
      {"name with blank", name, "web 01", std::nullopt, "invalid agent name: web 01"},
      {"name with slash", name, "web/01", std::nullopt, "invalid agent name: web/01"},
      {"name non-ascii", name, "w\u00e9b", std::nullopt, "invalid agent name: w\u00e9b"},
      {"name surrounded by blanks", name, " web ", std::nullopt, "invalid agent name:  web "},
      {"public key any text", pub, "not hex at all", std::string("not hex at all"), ""},
      {"public key blank", pub, "\n", std::nullopt, "agent public key cannot be empty"},
      {"controller key blank", ctl, "", std::nullopt, "controller public key cannot be empty"},
      {"controller key kept", ctl, " k ", std::string(" k "), ""},
      {"fingerprint 15 hex", fp, "0123456789abcde", std::nullopt,
       "invalid agent fingerprint: 0123456789abcde"},
      {"fingerprint 16 hex", fp, "0123456789abcdef", std::string("0123456789abcdef"), ""},
      {"fingerprint upper with colons", fp, "AB:CD:EF:01:23:45", std::string("AB:CD:EF:01:23:45"),
       ""},
      {"fingerprint longer than 64", fp, std::string(100, 'f'), std::string(100, 'f'), ""},
      {"fingerprint with g", fp, "0123456789abcdefg", std::nullopt,
       "invalid agent fingerprint: 0123456789abcdefg"},
      {"fingerprint with blank", fp, "0123456789abcdef 0", std::nullopt,
       "invalid agent fingerprint: 0123456789abcdef 0"},
      {"fingerprint blank", fp, " ", std::nullopt, "agent fingerprint cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = c.make(c.input);
    EXPECT_EQ(got.value, c.kept);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(AgentId, EnrollmentRefusesAnIdBeyondTheBoundThatStoredIdsMayExceed) {
  using tarnex_domain::agent::check_enrolled_agent_id_length;
  using tarnex_domain::agent::kMaxEnrolledAgentIdBytes;
  const std::string at_bound(kMaxEnrolledAgentIdBytes, 'a');
  const std::string past_bound(kMaxEnrolledAgentIdBytes + 1, 'a');
  EXPECT_TRUE(check_enrolled_agent_id_length(at_bound).has_value());
  const auto refused = check_enrolled_agent_id_length(past_bound);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "agent id is longer than 128 bytes: " + past_bound);
  // An agent registered before the bound is still read back.
  EXPECT_EQ(run(AgentId::new_(past_bound)).value, past_bound);
}

TEST(AgentLabel, RulesRunInOrderAndReportKeyEqualsValue) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty when accepted
  } const cases[] = {
      {"team/role", "web.1_A-b", ""},
      {"", "bad value", "label key cannot be empty"},       // key blank wins over bad value
      {" ", "", "label key cannot be empty"},
      {"role", "", "label value cannot be empty"},
      {"role", "\u2003", "label value cannot be empty"},
      {"role", "web server", "invalid agent label: role=web server"},
      {"ro le", "web", "invalid agent label: ro le=web"},
      {"role", "a=b", "invalid agent label: role=a=b"},
      {"r\u00f4le", "web", "invalid agent label: r\u00f4le=web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto label = AgentLabel::new_(c.key, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(label.has_value());
      EXPECT_EQ(label->key, c.key);
      EXPECT_EQ(label->value, c.value);
    } else {
      ASSERT_FALSE(label.has_value());
      EXPECT_EQ(label.error().message(), c.error);
    }
  }
}

TEST(AgentLabel, LabelPartCharset) {
  EXPECT_TRUE(tarnex_domain::agent::is_label_part(""));
  EXPECT_TRUE(tarnex_domain::agent::is_label_part("aZ09-._/"));
  for (const std::string& bad : std::vector<std::string>{"a b", "a=b", "a:b", "a,b", "\xc3\xa9", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarnex_domain::agent::is_label_part(bad));
  }
}

TEST(AgentStatus, WordsAndDebugNamesRoundTrip) {
  struct Case {
    AgentStatus status;
    const char* word;
    const char* debug;
  } const cases[] = {
      {AgentStatus::Pending, "pending", "Pending"},
      {AgentStatus::Online, "online", "Online"},
      {AgentStatus::Busy, "busy", "Busy"},
      {AgentStatus::Degraded, "degraded", "Degraded"},
      {AgentStatus::Offline, "offline", "Offline"},
      {AgentStatus::Disabled, "disabled", "Disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.status.as_str(), c.word);
    EXPECT_EQ(c.status.debug_name(), c.debug);
    auto parsed = AgentStatus::parse(c.word);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.status);
  }
  for (const char* bad : {"Online", " online", "online ", "", "revoked"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AgentStatus::parse(bad).has_value());
  }
}

TEST(Agent, SetLabelsReplacesTheListAndPinKeepsControllerKeyText) {
  Agent agent{AgentId::new_("agent-1").value(), AgentName::new_("web-1").value(), {"ab", "cd"},
              {AgentLabel::new_("role", "db").value(), AgentLabel::new_("env", "x").value()},
              std::nullopt, std::nullopt, AgentStatus::Pending};
  Agent copy = agent;
  agent.set_labels({AgentLabel::new_("role", "web").value()});
  ASSERT_EQ(agent.labels.size(), 1u);
  EXPECT_EQ(agent.labels[0].value, "web");
  EXPECT_EQ(copy.labels.size(), 2u);  // the copy is independent

  agent.pin_controller(ControllerPublicKey::new_("controller-key").value());
  EXPECT_EQ(agent.pinned_controller, std::optional<std::string>("controller-key"));
}

}  // namespace
