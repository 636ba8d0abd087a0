#include "tarnex/application/agent_use_cases.h"
#include "tarnex/application/enrollment_token_use_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarnex/testing/application_fakes.h"

namespace tarnex_application {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::FakeAgentRepository;
using testing::FakeAuditRepository;
using testing::FakeError;
using testing::FakeTokenRepository;
using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentStatus;
using tarnex_domain::audit::AuditCategory;
using tarnex_domain::audit::AuditValue;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow = TimePoint(1'700'000'000s);

Agent make_agent(const std::string& id, AgentStatus status) {
  return Agent{AgentId::new_(id).value(), AgentName::new_("web-1").value(), {"pk", "fp"}, {}, {}, {}, status};
}

AgentLabel label(const char* key, const char* value) { return AgentLabel::new_(key, value).value(); }

struct AgentRepos {
  CallLog log;
  FakeAgentRepository agents{log};
  FakeAuditRepository audit{log};
};

struct TokenRepos {
  CallLog log;
  FakeTokenRepository tokens{log};
  FakeAuditRepository audit{log};
};

TEST(RevokeAgentKey, RevokesAuditsAndReadsBack) {
  AgentRepos r;
  r.agents.agents.emplace("a-1", make_agent("a-1", AgentStatus::Online));
  const auto first = RevokeAgentKey::execute(r.agents, r.audit, {"a-1", "admin", kNow});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->status, AgentStatus::Disabled);
  EXPECT_EQ(r.log.calls(), (std::vector<std::string>{"find_by_id a-1", "revoke_agent_key a-1",
                                                     "write_audit_event agent_key_revoked", "find_by_id a-1"}));
  ASSERT_EQ(r.audit.events.size(), 1u);
  const auto& event = r.audit.events[0];
  EXPECT_EQ(event.category, AuditCategory::Agent);
  EXPECT_EQ(event.actor, "admin");
  EXPECT_EQ(event.target, "a-1");
  EXPECT_EQ(event.value, AuditValue::plain("status=revoked"));
  EXPECT_EQ(event.occurred_at, kNow);

  // A second revocation finds the agent disabled: returned as read, nothing written.
  const auto second = RevokeAgentKey::execute(r.agents, r.audit, {"a-1", "admin", kNow});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(r.log.calls().size(), 5u);
  EXPECT_EQ(r.audit.events.size(), 1u);
}

TEST(RevokeAgentKey, UnknownAgentAndBlankId) {
  AgentRepos r;
  const auto unknown = RevokeAgentKey::execute(r.agents, r.audit, {"nobody", "admin", kNow});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
  EXPECT_EQ(r.log.calls(), std::vector<std::string>{"find_by_id nobody"});

  const auto blank = RevokeAgentKey::execute(r.agents, r.audit, {" \t", "admin", kNow});
  ASSERT_FALSE(blank.has_value());
  ASSERT_NE(blank.error().as_agent(), nullptr);
  EXPECT_EQ(blank.error().as_agent()->message(), "agent id cannot be empty");
  EXPECT_EQ(r.log.calls().size(), 1u);
}

TEST(RevokeAgentKey, FailuresNameTheirStepAndKeepTheChange) {
  using Kind = RevokeAgentKeyError<FakeError, FakeError>::Kind;
  const std::pair<std::size_t, Kind> cases[] = {
      {1, Kind::Repository}, {2, Kind::Repository}, {3, Kind::Audit}, {4, Kind::Repository}};
  for (const auto& [call, kind] : cases) {
    SCOPED_TRACE(call);
    AgentRepos r;
    r.agents.agents.emplace("a-1", make_agent("a-1", AgentStatus::Offline));
    r.log.fail_call(call);
    const auto out = RevokeAgentKey::execute(r.agents, r.audit, {"a-1", "admin", kNow});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), kind);
    EXPECT_EQ(r.log.calls().size(), call);
    // A failed audit write does not undo the revocation.
    if (call >= 3) {
      EXPECT_EQ(r.agents.agents.at("a-1").status, AgentStatus::Disabled);
    }
  }
}

TEST(UpdateAgentLabels, ReplacesAuditsTheCountAndReadsBack) {
  AgentRepos r;
  auto agent = make_agent("a-1", AgentStatus::Online);
  agent.set_labels({label("old", "x")});
  r.agents.agents.emplace("a-1", agent);

  const auto out =
      UpdateAgentLabels::execute(r.agents, r.audit, {"a-1", {label("role", "web"), label("env", "prod")}, "admin", kNow});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->labels, (std::vector<AgentLabel>{label("role", "web"), label("env", "prod")}));
  EXPECT_EQ(r.audit.events.at(0).value, AuditValue::plain("label_count=2"));
  EXPECT_EQ(r.audit.events.at(0).action, "agent_labels_updated");

  const auto cleared = UpdateAgentLabels::execute(r.agents, r.audit, {"a-1", {}, "admin", kNow});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE((*cleared)->labels.empty());
  EXPECT_EQ(r.audit.events.at(1).value, AuditValue::plain("label_count=0"));
  EXPECT_EQ(r.log.calls(), (std::vector<std::string>{"update_agent_labels a-1", "write_audit_event agent_labels_updated",
                                                     "find_by_id a-1", "update_agent_labels a-1",
                                                     "write_audit_event agent_labels_updated", "find_by_id a-1"}));
}

TEST(UpdateAgentLabels, UnknownAgentIsAbsentWithoutAudit) {
  AgentRepos r;
  const auto out = UpdateAgentLabels::execute(r.agents, r.audit, {"nobody", {label("a", "b")}, "admin", kNow});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(r.log.calls(), std::vector<std::string>{"update_agent_labels nobody"});

  const auto blank = UpdateAgentLabels::execute(r.agents, r.audit, {"", {}, "admin", kNow});
  EXPECT_EQ(blank.error().kind(), (UpdateAgentLabelsError<FakeError, FakeError>::Kind::Agent));
}

TEST(UpdateAgentLabels, FailuresNameTheirStepAndKeepTheChange) {
  using Kind = UpdateAgentLabelsError<FakeError, FakeError>::Kind;
  const std::pair<std::size_t, Kind> cases[] = {{1, Kind::Repository}, {2, Kind::Audit}, {3, Kind::Repository}};
  for (const auto& [call, kind] : cases) {
    SCOPED_TRACE(call);
    AgentRepos r;
    r.agents.agents.emplace("a-1", make_agent("a-1", AgentStatus::Online));
    r.log.fail_call(call);
    const auto out = UpdateAgentLabels::execute(r.agents, r.audit, {"a-1", {label("role", "web")}, "admin", kNow});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), kind);
    EXPECT_EQ(r.log.calls().size(), call);
    // A failed audit write or read-back does not undo the new labels.
    EXPECT_EQ(r.agents.agents.at("a-1").labels.size(), call == 1 ? 0u : 1u);
  }
}

TEST(CreateEnrollmentToken, StoresTheHashAndAuditsOnlyTheId) {
  TokenRepos r;
  const CreateEnrollmentTokenInput input{"et-1", "hash-of-token", "role=web", 3, kNow + 3600s, kNow};
  const auto out = CreateEnrollmentToken::execute(r.tokens, r.audit, input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (CreateEnrollmentTokenOutput{"et-1", kNow + 3600s, 3}));
  ASSERT_EQ(r.tokens.tokens.size(), 1u);
  EXPECT_EQ(r.tokens.tokens[0].token_hash, "hash-of-token");
  EXPECT_EQ(r.tokens.tokens[0].default_labels, "role=web");
  EXPECT_EQ(r.tokens.tokens[0].max_uses, 3u);
  ASSERT_EQ(r.audit.events.size(), 1u);
  const auto& event = r.audit.events[0];
  EXPECT_EQ(event.category, AuditCategory::Enrollment);
  EXPECT_EQ(event.action, "enrollment_token_created");
  EXPECT_EQ(event.actor, "admin");
  EXPECT_EQ(event.target, "et-1");
  EXPECT_EQ(event.value, AuditValue::secret_ref("et-1"));
  EXPECT_EQ(event.occurred_at, kNow);
}

TEST(CreateEnrollmentToken, Failures) {
  using Kind = CreateEnrollmentTokenError<FakeError, FakeError>::Kind;
  const std::pair<std::size_t, Kind> cases[] = {{1, Kind::Repository}, {2, Kind::Audit}};
  for (const auto& [call, kind] : cases) {
    TokenRepos r;
    r.log.fail_call(call);
    const auto out = CreateEnrollmentToken::execute(r.tokens, r.audit, {"et-1", "h", "", 1, kNow, kNow});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), kind);
    EXPECT_EQ(r.log.calls().size(), call);
    EXPECT_EQ(r.tokens.tokens.size(), call - 1);  // an audit failure leaves the row stored
  }
}

TEST(RevokeEnrollmentToken, AuditsOnlyAnActualRevocation) {
  TokenRepos r;
  r.tokens.tokens.push_back({"et-1", "h", "", kNow, 1});
  EXPECT_EQ(RevokeEnrollmentToken::execute(r.tokens, r.audit, {"et-1", kNow}), true);
  EXPECT_EQ(RevokeEnrollmentToken::execute(r.tokens, r.audit, {"et-1", kNow}), false);
  EXPECT_EQ(RevokeEnrollmentToken::execute(r.tokens, r.audit, {"et-unknown", kNow}), false);
  ASSERT_EQ(r.audit.events.size(), 1u);
  EXPECT_EQ(r.audit.events[0].action, "enrollment_token_revoked");
  EXPECT_EQ(r.audit.events[0].actor, "admin");
  EXPECT_EQ(r.audit.events[0].value, AuditValue::secret_ref("et-1"));

  TokenRepos failing;
  failing.tokens.tokens.push_back({"et-1", "h", "", kNow, 1});
  failing.log.fail_call(2);
  const auto out = RevokeEnrollmentToken::execute(failing.tokens, failing.audit, {"et-1", kNow});
  EXPECT_EQ(out.error(), (RevokeEnrollmentTokenError<FakeError, FakeError>::audit(FakeError{"fail #2"})));
  EXPECT_TRUE(failing.tokens.tokens[0].revoked);
}

}  // namespace
}  // namespace tarnex_application
