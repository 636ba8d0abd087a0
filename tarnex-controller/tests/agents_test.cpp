#include "tarnex/controller/handlers/agents.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tarnex/base/hex.h"
#include "tarnex/core/logging.h"
#include "tarnex/json/record.h"

namespace tarnex_controller {
namespace {

using testing::ControllerTest;
using tarnex_store::testing::make_agent;
namespace agent = tarnex_domain::agent;
using Clock = std::chrono::system_clock;

struct AgentKeys {
  std::string public_key;
  std::string fingerprint;
};

AgentKeys agent_keys(std::uint8_t fill) {
  std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
  seed.fill(fill);
  const auto pair = tarnex_core::identity::key_pair_from_seed(seed).value();
  return {pair.public_key_hex, pair.fingerprint};
}

class EnrollTest : public ControllerTest {
 protected:
  // A token made through the API; returns the plain token.
  std::string new_token(const std::string& body) {
    const HttpResponse created = admin("POST", "/api/enrollment-tokens", body);
    EXPECT_EQ(created.status, 201) << created.body;
    return read_api_record<CreateEnrollmentTokenResponse>(created.body).value().token;
  }

  static std::string enroll_body(const std::string& token, const std::string& id, const std::string& name,
                                 const AgentKeys& keys, const std::string& labels = "[]") {
    return R"({"token":")" + token + R"(","agent_id":")" + id + R"(","name":")" + name + R"(","public_key":")" +
           keys.public_key + R"(","fingerprint":")" + keys.fingerprint + R"(","labels":)" + labels + "}";
  }

  std::string used_count() { return raw().scalar("SELECT used_count FROM enrollment_tokens"); }
};

TEST_F(EnrollTest, EnrollsWithMergedLabelsPinnedKeyAndAuditEvent) {
  const std::string token = new_token(R"({"labels":"role=web, ,env=prod"})");
  const AgentKeys keys = agent_keys(1);
  const HttpResponse answer =
      send("POST", "/api/agents/enroll",
           enroll_body(token, "agent-web-1", "web-1", keys, R"([{"key":"role","value":"db"},{"key":"zone","value":"a"}])"));
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"agent_id":"agent-web-1","controller_public_key":")" + state_.identity->public_key +
                             R"(","controller_fingerprint":")" + state_.identity->fingerprint + "\"}\n");
  EXPECT_EQ(raw().scalar("SELECT name || '|' || status || '|' || labels || '|' || pinned_controller FROM agents"),
            "web-1|pending|env=prod\nrole=db\nzone=a|" + state_.identity->public_key);
  EXPECT_EQ(raw().scalar("SELECT actor || '|' || value_kind || '|' || value_text FROM audit_events "
                         "WHERE action = 'enrollment_token_used'"),
            "agent-web-1|secret_ref|enrollment-token");
  EXPECT_EQ(used_count(), "1");
}

TEST_F(EnrollTest, RefusalsAndWhetherTheTokenWasSpent) {
  const std::string token = new_token(R"({"max_uses":100})");
  const AgentKeys keys = agent_keys(2);
  AgentKeys small_order = keys;
  small_order.public_key = "01" + std::string(62, '0');
  small_order.fingerprint = tarnex_core::identity::fingerprint_public_key(small_order.public_key).value();
  AgentKeys mismatch = keys;
  mismatch.fingerprint = agent_keys(3).fingerprint;
  AgentKeys short_key = keys;
  short_key.public_key.pop_back();

  ASSERT_EQ(send("POST", "/api/agents/enroll", enroll_body(token, "agent-a", "a", keys)).status, 201);
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    std::string answer;
    const char* used_after;
  } cases[] = {
      {"not JSON", "nope", 400, R"({"error":"expected ident at line 1 column 2"})", "1"},
      {"short key", enroll_body(token, "agent-b", "b", short_key), 400,
       R"({"error":"invalid hex encoded identity material"})", "1"},
      {"small-order key", enroll_body(token, "agent-b", "b", small_order), 400, R"({"error":"invalid public key"})",
       "1"},
      {"fingerprint mismatch", enroll_body(token, "agent-b", "b", mismatch), 400,
       R"({"error":"agent fingerprint does not match public key"})", "1"},
      {"unknown token", enroll_body("enroll-unknown", "agent-b", "b", agent_keys(4)), 401,
       R"({"error":"invalid_enrollment_token"})", "1"},
      {"invalid name spends the token", enroll_body(token, "agent-b", "bad name", agent_keys(4)), 400,
       R"({"error":"invalid agent name: bad name"})", "2"},
      {"blank id", enroll_body(token, " ", "b", agent_keys(4)), 400, R"({"error":"agent id cannot be empty"})", "3"},
      {"invalid label", enroll_body(token, "agent-b", "b", agent_keys(4), R"([{"key":"k","value":"a b"}])"), 400,
       R"({"error":"invalid agent label: k=a b"})", "4"},
      {"duplicate name", enroll_body(token, "agent-b", "a", agent_keys(4)), 409, R"({"error":"duplicate_agent"})",
       "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = send("POST", "/api/agents/enroll", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer + "\n");
    EXPECT_EQ(used_count(), c.used_after);
  }
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM agents"), "1");
}

TEST_F(EnrollTest, TokenStateRefusals) {
  const std::string once = new_token("{}");
  ASSERT_EQ(send("POST", "/api/agents/enroll", enroll_body(once, "agent-a", "a", agent_keys(5))).status, 201);
  HttpResponse answer = send("POST", "/api/agents/enroll", enroll_body(once, "agent-b", "b", agent_keys(6)));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"error\":\"enrollment token max uses exceeded\"}\n");

  raw().exec("DELETE FROM enrollment_tokens");
  const std::string bad_labels = new_token("{}");
  raw().exec("UPDATE enrollment_tokens SET default_labels = 'role'");
  answer = send("POST", "/api/agents/enroll", enroll_body(bad_labels, "agent-b", "b", agent_keys(6)));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"error\":\"invalid default label, expected key=value: role\"}\n");
}

class InventoryTest : public ControllerTest {
 protected:
  void add(const std::string& id, agent::AgentStatus status, std::optional<Clock::time_point> seen,
           std::vector<agent::AgentLabel> labels = {}) {
    auto a = make_agent(id, "name-" + id, "abcdef0123456789" + tarnex_base::hex::encode(id));
    a.status = status;
    a.last_seen_at = seen;
    a.labels = std::move(labels);
    with_store([&](tarnex_store::SqliteStore& store) { ASSERT_TRUE(store.insert_agent(a).has_value()); });
  }
  std::string status_of(const std::string& id) {
    return raw().scalar("SELECT status FROM agents WHERE id = '" + id + "'");
  }
};

TEST_F(InventoryTest, ListMarksStaleAgentsAndShowsFacts) {
  const auto now = Clock::now();
  add("a1", agent::AgentStatus::Online, now - std::chrono::seconds(91));
  add("a2", agent::AgentStatus::Online, now - std::chrono::seconds(80));
  add("a3", agent::AgentStatus::Disabled, now - std::chrono::seconds(500));
  add("a4", agent::AgentStatus::Pending, std::nullopt, {agent::AgentLabel::new_("role", "web").value()});
  with_store([&](tarnex_store::SqliteStore& store) {
    ASSERT_TRUE(store.insert_facts_snapshot("a2", R"({"hostname":"h2","os":7})", now).has_value());
    ASSERT_TRUE(store.insert_facts_snapshot("a3", "not json", now).has_value());
  });

  tarnex_core::logging::ScopedLogCapture capture(tarnex_core::logging::LogProfile::Product);
  const HttpResponse answer = admin("GET", "/api/agents");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto agents = read_api_record<std::vector<AgentResponse>>(answer.body).value();
  ASSERT_EQ(agents.size(), 4u);
  EXPECT_EQ(agents[0].status, "offline");
  EXPECT_FALSE(agents[0].revoked);
  EXPECT_GE(*agents[0].last_seen_age_seconds, 91u);
  EXPECT_EQ(agents[1].status, "online");
  EXPECT_EQ(agents[1].hostname, "h2");
  EXPECT_EQ(agents[1].os, std::nullopt);
  EXPECT_EQ(agents[2].status, "offline");
  EXPECT_TRUE(agents[2].revoked);
  EXPECT_EQ(agents[2].hostname, std::nullopt);
  EXPECT_EQ(status_of("a3"), "disabled");
  EXPECT_EQ(write_api_record(agents[3]),
            R"({"id":"a4","name":"name-a4","status":"pending","revoked":false,"fingerprint":"abcdef01234567896134",)"
            R"("labels":[{"key":"role","value":"web"}],"last_seen_at_ms":null,"last_seen_age_seconds":null,)"
            R"("hostname":null,"os":null,"arch":null})");

  // A second listing has nothing left to mark.
  EXPECT_EQ(admin("GET", "/api/agents").status, 200);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stale_agents_marked_offline offline_count=1"), std::string::npos);
}

TEST_F(InventoryTest, OneAgentAndItsLatestData) {
  const auto now = Clock::now();
  add("a1", agent::AgentStatus::Online, now - std::chrono::seconds(91));
  with_store([&](tarnex_store::SqliteStore& store) {
    ASSERT_TRUE(store.insert_metrics_snapshot("a1", R"({"load":[1,2]})", Clock::time_point(std::chrono::seconds(7))).has_value());
    ASSERT_TRUE(store.insert_facts_snapshot("a1", "{broken", now).has_value());
    tarnex_domain::policy::DriftReport report{"agent-reported", "file /x present", "missing",
                                              tarnex_domain::policy::DriftStatus::Drifted};
    ASSERT_TRUE(store.insert_drift_report("a1", report, Clock::time_point(std::chrono::seconds(9))).has_value());
  });
  struct Case {
    const char* target;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"/api/agents/a1/metrics/latest", 200, R"({"agent_id":"a1","collected_at_ms":7000,"body":{"load":[1,2]}})"},
      {"/api/agents/a1/drift/latest", 200,
       R"({"agent_id":"a1","checked_at_ms":9000,"policy_name":"agent-reported","status":"drifted",)"
       R"("expected":"file /x present","actual":"missing"})"},
      {"/api/agents/zz/facts/latest", 200, "null"},
      {"/api/agents/zz/metrics/latest", 200, "null"},
      {"/api/agents/zz/drift/latest", 200, "null"},
      {"/api/agents/a1/facts/latest", 500, R"({"error":"json error: key must be a string at line 1 column 2"})"},
      {"/api/agents/zz", 404, R"({"error":"not_found"})"},
      {"/api/agents/a1/", 404, R"({"error":"not_found"})"},
      {"/api/agents/", 500, R"x({"error":"store error: Domain(\"agent id cannot be empty\")"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse answer = admin("GET", c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body + "\n");
  }
  const HttpResponse one = admin("GET", "/api/agents/a1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(read_api_record<AgentResponse>(one.body).value().status, "offline");
}

TEST_F(InventoryTest, RevokeKeyOnceAndReplaceLabels) {
  add("a1", agent::AgentStatus::Online, Clock::now());
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::uint16_t status;
    std::string answer_part;
  } cases[] = {
      {"POST", "/api/agents/a1//revoke-key", "", 200, R"("status":"offline","revoked":true)"},
      {"POST", "/api/agents/a1/revoke-key", "", 200, R"("revoked":true)"},
      {"POST", "/api/agents/zz/revoke-key", "", 404, R"({"error":"not_found"})"},
      {"POST", "/api/agents//revoke-key", "", 400, R"({"error":"agent id cannot be empty"})"},
      {"PATCH", "/api/agents/a1/labels", R"({"labels":[{"key":"role","value":"db"}]})", 200,
       R"("labels":[{"key":"role","value":"db"}])"},
      {"PATCH", "/api/agents/a1/labels", R"({"labels":[]})", 200, R"("labels":[])"},
      {"PATCH", "/api/agents/a1/labels", R"({"labels":[{"key":"","value":"db"}]})", 400,
       R"({"error":"label key cannot be empty"})"},
      {"PATCH", "/api/agents/a1/labels", "{}", 400, R"({"error":"missing field `labels` at line 1 column 2"})"},
      {"PATCH", "/api/agents/zz/labels", R"({"labels":[]})", 404, R"({"error":"not_found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const HttpResponse answer = admin(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.body.find(c.answer_part), std::string::npos) << answer.body;
  }
  EXPECT_EQ(status_of("a1"), "disabled");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'agent_key_revoked'"), "1");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'agent_labels_updated'"), "2");
}

}  // namespace
}  // namespace tarnex_controller
