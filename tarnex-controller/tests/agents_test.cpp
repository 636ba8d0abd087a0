#include "handlers/agents.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tarnex/controller/api_records.h"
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
  // agent init proposes "agent-" and the name: 122 bytes of name make the longest id it keeps.
  const std::string longest_name(agent::kMaxEnrolledAgentIdBytes - 6, 'n');
  const std::string too_long_name = longest_name + "n";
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
      {"id one byte past the bound spends nothing", enroll_body(token, "agent-" + too_long_name, too_long_name, agent_keys(4)),
       400, R"({"error":"agent id is longer than 128 bytes: agent-)" + too_long_name + R"("})", "1"},
      {"unknown token", enroll_body("enroll-unknown", "agent-b", "b", agent_keys(4)), 401,
       R"({"error":"invalid_enrollment_token"})", "1"},
      {"invalid name spends the token", enroll_body(token, "agent-b", "bad name", agent_keys(4)), 400,
       R"({"error":"invalid agent name: bad name"})", "2"},
      {"blank id", enroll_body(token, " ", "b", agent_keys(4)), 400, R"({"error":"agent id cannot be empty"})", "3"},
      {"invalid label", enroll_body(token, "agent-b", "b", agent_keys(4), R"([{"key":"k","value":"a b"}])"), 400,
       R"({"error":"invalid agent label: k=a b"})", "4"},
      {"duplicate name", enroll_body(token, "agent-b", "a", agent_keys(4)), 409, R"({"error":"duplicate_agent"})",
       "5"},
      {"id at the bound", enroll_body(token, "agent-" + longest_name, longest_name, agent_keys(4)), 201,
       R"({"agent_id":"agent-)" + longest_name + R"(","controller_public_key":")" + state_.identity->public_key +
           R"(","controller_fingerprint":")" + state_.identity->fingerprint + R"("})",
       "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = send("POST", "/api/agents/enroll", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer + "\n");
    EXPECT_EQ(used_count(), c.used_after);
  }
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM agents"), "2");
}

// An agent init whose answer was lost enrolls again with the same name and key, and must get
// the answer of the first time without spending a use, also when the first spent the token's
// last one; only that pair, and only while the agent is not revoked. The token's own state is
// still checked.
TEST_F(EnrollTest, ARepeatedEnrollmentWithTheSameNameAndKeyIsAnsweredAsTheFirst) {
  const std::string token = new_token(R"({"labels":"tier=1"})");
  const AgentKeys keys = agent_keys(7);
  const std::string first_body = enroll_body(token, "agent-a", "a", keys, R"([{"key":"role","value":"web"}])");
  const HttpResponse first = send("POST", "/api/agents/enroll", first_body);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string stored_row = "SELECT id || '|' || name || '|' || public_key || '|' || fingerprint || '|' || "
                                 "labels || '|' || status || '|' || pinned_controller FROM agents WHERE name = 'a'";
  const std::string stored = raw().scalar(stored_row);
  const std::string another_token = new_token("{}");
  const std::string used_up = "{\"error\":\"enrollment token max uses exceeded\"}\n";
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    std::string answer;
  };
  const Case cases[] = {
      {"the same request again", first_body, 201, first.body},
      {"other labels change nothing", enroll_body(token, "agent-a", "a", keys, R"([{"key":"role","value":"db"}])"),
       201, first.body},
      {"another proposed id gets the stored one", enroll_body(token, "agent-other", "a", keys), 201, first.body},
      {"a new token is not spent either", enroll_body(another_token, "agent-a", "a", keys), 201, first.body},
      {"another key for the name", enroll_body(token, "agent-a", "a", agent_keys(8)), 400, used_up},
      {"the key under another name", enroll_body(token, "agent-b", "b", keys), 400, used_up},
      {"an unknown token", enroll_body("enroll-unknown", "agent-a", "a", keys), 401,
       "{\"error\":\"invalid_enrollment_token\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = send("POST", "/api/agents/enroll", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(raw().scalar("SELECT group_concat(used_count) FROM enrollment_tokens"), "1,0");
    EXPECT_EQ(raw().scalar(stored_row), stored);
  }
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM agents"), "1");
  // A repeat spent no use, so it records none.
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'enrollment_token_used'"), "1");

  // The names and keys of others still clash once a use is free to be spent.
  const std::string fresh = new_token(R"({"max_uses":2})");
  const HttpResponse other_key = send("POST", "/api/agents/enroll", enroll_body(fresh, "agent-a", "a", agent_keys(8)));
  EXPECT_EQ(other_key.status, 409);
  EXPECT_EQ(other_key.body, "{\"error\":\"duplicate_agent\"}\n");

  ASSERT_EQ(admin("POST", "/api/agents/agent-a/revoke-key", "").status, 200);
  EXPECT_EQ(send("POST", "/api/agents/enroll", first_body).body, used_up);
  const HttpResponse revoked = send("POST", "/api/agents/enroll", enroll_body(fresh, "agent-a", "a", keys));
  EXPECT_EQ(revoked.status, 409);
  EXPECT_EQ(revoked.body, "{\"error\":\"duplicate_agent\"}\n");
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

// The inventory's answer over agents in every state and facts bodies in every form the
// controller may find stored: whatever the reader refuses shows as absent fields, and only the
// newest snapshot of each agent counts. The expected texts were recorded from the listing that
// read each agent's facts with a statement of its own.
TEST_F(InventoryTest, ListingAnswerOverEveryFactsForm) {
  const Clock::time_point future{std::chrono::seconds(4102444800)};
  const std::string deep_ok = R"({"hostname":"deep","d":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"hostname":"deep","d":)" + std::string(127, '[') + std::string(127, ']') + "}";
  using namespace std::string_literals;
  struct Case {
    std::string id;
    agent::AgentStatus status;
    std::optional<Clock::time_point> seen;
    std::vector<std::pair<std::int64_t, std::string>> facts;  // collected at (s), body; in insertion order
    std::string expected;
  } cases[] = {
      {"f00", agent::AgentStatus::Pending, std::nullopt, {},
       R"({"id":"f00","name":"name-f00","status":"pending","revoked":false,"fingerprint":"abcdef0123456789663030","labels":[{"key":"role","value":"web"},{"key":"zone","value":"a"}],"last_seen_at_ms":null,"last_seen_age_seconds":null,"hostname":null,"os":null,"arch":null})"},
      {"f01", agent::AgentStatus::Online, future, {{100, R"({"hostname":"old","os":"old","arch":"old"})"}, {200, R"({"hostname":"web-01","os":"linux","arch":"x86_64","cpu_count":8})"}, {150, R"({"hostname":"between"})"}},
       R"({"id":"f01","name":"name-f01","status":"online","revoked":false,"fingerprint":"abcdef0123456789663031","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"web-01","os":"linux","arch":"x86_64"})"},
      {"f02", agent::AgentStatus::Online, future, {{300, R"({"hostname":"first"})"}, {300, R"({"hostname":"second"})"}},
       R"({"id":"f02","name":"name-f02","status":"online","revoked":false,"fingerprint":"abcdef0123456789663032","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"second","os":null,"arch":null})"},
      {"f03", agent::AgentStatus::Disabled, future, {{100, R"({"hostname":"revoked","os":"linux","arch":"arm64"})"}},
       R"({"id":"f03","name":"name-f03","status":"offline","revoked":true,"fingerprint":"abcdef0123456789663033","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"revoked","os":"linux","arch":"arm64"})"},
      {"f04", agent::AgentStatus::Online, Clock::time_point(std::chrono::seconds(1000)), {{100, R"({"hostname":"stale"})"}},
       R"({"id":"f04","name":"name-f04","status":"offline","revoked":false,"fingerprint":"abcdef0123456789663034","labels":[],"last_seen_at_ms":1000000,"last_seen_age_seconds":N,"hostname":"stale","os":null,"arch":null})"},
      {"f05", agent::AgentStatus::Online, future, {{100, "not json"}},
       R"({"id":"f05","name":"name-f05","status":"online","revoked":false,"fingerprint":"abcdef0123456789663035","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f06", agent::AgentStatus::Online, future, {{100, R"(["hostname","h"])"}},
       R"({"id":"f06","name":"name-f06","status":"online","revoked":false,"fingerprint":"abcdef0123456789663036","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f07", agent::AgentStatus::Online, future, {{100, R"("hostname")"}},
       R"({"id":"f07","name":"name-f07","status":"online","revoked":false,"fingerprint":"abcdef0123456789663037","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f08", agent::AgentStatus::Online, future, {{100, "{}"}},
       R"({"id":"f08","name":"name-f08","status":"online","revoked":false,"fingerprint":"abcdef0123456789663038","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f09", agent::AgentStatus::Online, future, {{100, R"({"hostname":7,"os":null,"arch":{"a":1}})"}},
       R"({"id":"f09","name":"name-f09","status":"online","revoked":false,"fingerprint":"abcdef0123456789663039","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f10", agent::AgentStatus::Online, future, {{100, R"({"hostname":["x"],"os":true,"arch":"ok"})"}},
       R"({"id":"f10","name":"name-f10","status":"online","revoked":false,"fingerprint":"abcdef0123456789663130","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":"ok"})"},
      {"f11", agent::AgentStatus::Online, future, {{100, R"({"n":1e3,"z":-0,"zf":-0.0,"big":18446744073709551616,"huge":123456789012345678901234567890,"neg":-9223372036854775809,"f":0.1,"e":-1.5E-7,"hostname":"num","os":"1e3","arch":"-0"})"}},
       R"({"id":"f11","name":"name-f11","status":"online","revoked":false,"fingerprint":"abcdef0123456789663131","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"num","os":"1e3","arch":"-0"})"},
      {"f12", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","overflow":1e999})"}},
       R"({"id":"f12","name":"name-f12","status":"online","revoked":false,"fingerprint":"abcdef0123456789663132","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f13", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","neg":-1e400})"}},
       R"({"id":"f13","name":"name-f13","status":"online","revoked":false,"fingerprint":"abcdef0123456789663133","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f14", agent::AgentStatus::Online, future, {{100, R"({"hostname":"tiny","t":1e-400,"u":-0e-5})"}},
       R"({"id":"f14","name":"name-f14","status":"online","revoked":false,"fingerprint":"abcdef0123456789663134","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"tiny","os":null,"arch":null})"},
      {"f15", agent::AgentStatus::Online, future, {{100, R"({"hostname":1,"hostname":"second","os":"a","os":"b","arch":"c","arch":2})"}},
       R"({"id":"f15","name":"name-f15","status":"online","revoked":false,"fingerprint":"abcdef0123456789663135","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":"a","arch":"c"})"},
      {"f16", agent::AgentStatus::Online, future, {{100, R"({"host\u006eame":"esc","os":"\u00e9\n\"q\"\/","arch":""})"}},
       R"({"id":"f16","name":"name-f16","status":"online","revoked":false,"fingerprint":"abcdef0123456789663136","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"esc","os":"é\n\"q\"/","arch":""})"},
      {"f17", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","k":"\ud800"})"}},
       R"({"id":"f17","name":"name-f17","status":"online","revoked":false,"fingerprint":"abcdef0123456789663137","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f18", agent::AgentStatus::Online, future, {{100, R"({"hostname":"\ud83d\ude00","os":"\uDBFF\uDFFF"})"}},
       R"({"id":"f18","name":"name-f18","status":"online","revoked":false,"fingerprint":"abcdef0123456789663138","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"😀","os":"􏿿","arch":null})"},
      {"f19", agent::AgentStatus::Online, future, {{100, deep_ok}},
       R"({"id":"f19","name":"name-f19","status":"online","revoked":false,"fingerprint":"abcdef0123456789663139","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"deep","os":null,"arch":null})"},
      {"f20", agent::AgentStatus::Online, future, {{100, too_deep}},
       R"({"id":"f20","name":"name-f20","status":"online","revoked":false,"fingerprint":"abcdef0123456789663230","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f21", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x"} y)"}},
       R"({"id":"f21","name":"name-f21","status":"online","revoked":false,"fingerprint":"abcdef0123456789663231","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f22", agent::AgentStatus::Online, future, {{100, " \n{\"hostname\" : \"sp\" }\t\r\n"}},
       R"({"id":"f22","name":"name-f22","status":"online","revoked":false,"fingerprint":"abcdef0123456789663232","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"sp","os":null,"arch":null})"},
      {"f23", agent::AgentStatus::Online, future, {{100, "{\"hostname\":\"a\tb\"}"}},
       R"({"id":"f23","name":"name-f23","status":"online","revoked":false,"fingerprint":"abcdef0123456789663233","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f24", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x",})"}},
       R"({"id":"f24","name":"name-f24","status":"online","revoked":false,"fingerprint":"abcdef0123456789663234","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f25", agent::AgentStatus::Online, future, {{100, ""}},
       R"({"id":"f25","name":"name-f25","status":"online","revoked":false,"fingerprint":"abcdef0123456789663235","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f26", agent::AgentStatus::Online, future, {{100, "\f{\"hostname\":\"x\"}"}},
       R"({"id":"f26","name":"name-f26","status":"online","revoked":false,"fingerprint":"abcdef0123456789663236","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f27", agent::AgentStatus::Online, future, {{100, "{\"hostname\":\"a\0b\"}"s}},
       R"({"id":"f27","name":"name-f27","status":"online","revoked":false,"fingerprint":"abcdef0123456789663237","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f28", agent::AgentStatus::Online, future, {{100, "{\"hostname\":\"x\"}\0"s}},
       R"({"id":"f28","name":"name-f28","status":"online","revoked":false,"fingerprint":"abcdef0123456789663238","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f29", agent::AgentStatus::Online, future, {{100, "\xEF\xBB\xBF{\"hostname\":\"bom\"}"}},
       R"({"id":"f29","name":"name-f29","status":"online","revoked":false,"fingerprint":"abcdef0123456789663239","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f30", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","bad":"\q"})"}},
       R"({"id":"f30","name":"name-f30","status":"online","revoked":false,"fingerprint":"abcdef0123456789663330","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f31", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","n":01})"}},
       R"({"id":"f31","name":"name-f31","status":"online","revoked":false,"fingerprint":"abcdef0123456789663331","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f32", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","n":1.})"}},
       R"({"id":"f32","name":"name-f32","status":"online","revoked":false,"fingerprint":"abcdef0123456789663332","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f33", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","n":NaN})"}},
       R"({"id":"f33","name":"name-f33","status":"online","revoked":false,"fingerprint":"abcdef0123456789663333","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f34", agent::AgentStatus::Online, future, {{100, R"({"hostname":"ünï","os":"\u0000"})"}},
       R"({"id":"f34","name":"name-f34","status":"online","revoked":false,"fingerprint":"abcdef0123456789663334","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":"ünï","os":"\u0000","arch":null})"},
      {"f35", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x","k":"\udc00"})"}},
       R"({"id":"f35","name":"name-f35","status":"online","revoked":false,"fingerprint":"abcdef0123456789663335","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f36", agent::AgentStatus::Online, future, {{100, R"({'hostname':'x'})"}},
       R"({"id":"f36","name":"name-f36","status":"online","revoked":false,"fingerprint":"abcdef0123456789663336","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
      {"f37", agent::AgentStatus::Online, future, {{100, R"({"hostname":"x"}{"hostname":"y"})"}},
       R"({"id":"f37","name":"name-f37","status":"online","revoked":false,"fingerprint":"abcdef0123456789663337","labels":[],"last_seen_at_ms":4102444800000,"last_seen_age_seconds":0,"hostname":null,"os":null,"arch":null})"},
  };
  for (const auto& c : cases) {
    std::vector<agent::AgentLabel> labels;
    if (c.id == "f00") labels = {agent::AgentLabel::new_("role", "web").value(), agent::AgentLabel::new_("zone", "a").value()};
    add(c.id, c.status, c.seen, labels);
    with_store([&](tarnex_store::SqliteStore& store) {
      for (const auto& [at, body] : c.facts) {
        ASSERT_TRUE(store.insert_facts_snapshot(c.id, body, Clock::time_point(std::chrono::seconds(at))).has_value());
      }
    });
  }
  // Only the stale agent's age depends on the clock.
  const auto steady_age = [](std::string text) {
    const std::string key = R"("last_seen_age_seconds":)";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const std::size_t digits = at + key.size();
      std::size_t end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end > digits && text[digits] != '0') text.replace(digits, end - digits, "N");
    }
    return text;
  };
  std::string listed = "[";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (listed.size() > 1) listed += ",";
    listed += c.expected;
    const HttpResponse one = admin("GET", "/api/agents/" + c.id);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(steady_age(one.body), c.expected + "\n");
  }
  const HttpResponse all = admin("GET", "/api/agents");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(steady_age(all.body), listed + "]\n");
}

// A stored body that no reader may take (malformed UTF-8, a BLOB) fails the inventory as a
// store error instead of being shown in part.
TEST_F(InventoryTest, ListingRefusesUnreadableFactsColumns) {
  add("a1", agent::AgentStatus::Pending, std::nullopt);
  add("a2", agent::AgentStatus::Pending, std::nullopt);
  with_store([&](tarnex_store::SqliteStore& store) {
    ASSERT_TRUE(store.insert_facts_snapshot("a1", R"({"hostname":"h"})", Clock::now()).has_value());
    ASSERT_TRUE(store.insert_facts_snapshot("a2", R"({"hostname":"h"})", Clock::now()).has_value());
  });
  struct Case {
    const char* body_sql;
    std::string expected;
  } cases[] = {
      {"CAST(X'7B22686F73746E616D65223A22FF227D' AS TEXT)",
       R"x({"error":"store error: Sqlite(code=20, extended_code=20, message=\"invalid UTF-8 in column body\")"})x"},
      {"X'7B7D'",
       R"x({"error":"store error: Sqlite(code=20, extended_code=20, message=\"column body holds BLOB, expected TEXT\")"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_sql);
    raw().exec(std::string("UPDATE facts_snapshots SET body = ") + c.body_sql + " WHERE agent_id = 'a2'");
    for (const char* target : {"/api/agents", "/api/agents/a2"}) {
      const HttpResponse answer = admin("GET", target);
      EXPECT_EQ(answer.status, 500) << target;
      EXPECT_EQ(answer.body, c.expected + "\n") << target;
    }
    EXPECT_EQ(admin("GET", "/api/agents/a1").status, 200);
  }
}

// Enrollment bounds new agent ids only: an agent registered before the bound keeps being served.
TEST_F(InventoryTest, AnAgentStoredWithAnIdBeyondTheEnrollmentBoundIsStillListed) {
  const std::string id(agent::kMaxEnrolledAgentIdBytes + 1, 'x');
  add(id, agent::AgentStatus::Online, Clock::now());
  const HttpResponse listed = admin("GET", "/api/agents");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto agents = read_api_record<std::vector<AgentResponse>>(listed.body).value();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, id);
  const HttpResponse one = admin("GET", "/api/agents/" + id);
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find(R"("id":")" + id + "\""), std::string::npos) << one.body;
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
