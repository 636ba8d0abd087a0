#include "tarnex/controller/admin_tokens.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace tarnex_controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;
using testing::finish_on_this_thread;
using testing::must;
using Check = AdminTokenCache::Check;
using Time = std::chrono::steady_clock::time_point;

const std::string kUnauthorized = "{\"error\":\"unauthorized\"}\n";

TEST(AdminTokenCacheTest, LookupsAreBoundedInAnyWindowAndKnownHashesCostNone) {
  Time now{};
  AdminTokenCache cache([&] { return now; });
  // Spread over the window, the fifth lookup must wait until the first has left it.
  for (auto at : {0ms, 300ms, 600ms, 900ms}) {
    now = Time{} + at;
    EXPECT_EQ(cache.check("wrong"), Check::LookUp);
  }
  now = Time{} + 999ms;
  EXPECT_EQ(cache.check("wrong"), Check::Refused);
  now = Time{} + 1000ms;
  EXPECT_EQ(cache.check("wrong"), Check::LookUp);
  now = Time{} + 1100ms;
  EXPECT_EQ(cache.check("wrong"), Check::Refused);

  // A known hash needs no lookup, with the budget spent or not; a hash that merely shares a
  // prefix, or is longer, is not known.
  cache.add("abcd");
  cache.add("abcd");
  EXPECT_EQ(cache.check("abcd"), Check::Known);
  EXPECT_TRUE(cache.knows("abcd"));
  for (std::string_view other : {"abc", "abcde", "abce", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(cache.knows(other));
    EXPECT_EQ(cache.check(other), Check::Refused);
  }
}

// Requests as the connection's thread prepares them: an answer, or store work.
class TokenGateTest : public ControllerTest {
 protected:
  TokenGateTest() { state_.admin_tokens = std::make_shared<AdminTokenCache>([this] { return now_; }); }

  static HttpRequest request(std::string target, std::vector<HttpHeader> headers = {}) {
    return HttpRequest{"GET", std::move(target), std::move(headers), ""};
  }
  static HttpRequest sending(std::string method, std::string target, std::string body,
                             std::vector<HttpHeader> headers) {
    return HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
  }
  static std::vector<HttpHeader> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  Time now_{};
};

TEST_F(TokenGateTest, RequestsWithoutAValidTokenNeverReachTheStore) {
  // Without a token, with another scheme, and on routes that need no store, the answer comes
  // without store work.
  struct Case {
    const char* name;
    HttpRequest request;
    std::uint16_t status;
  } const cases[] = {
      {"no header", request("/api/agents"), 401},
      {"basic scheme", request("/api/agents", {{"Authorization", "Basic eDp5"}}), 401},
      {"public route", request("/healthz"), 200},
      {"outside the api", request("/other"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedRequest prepared = http_prepare(state_, c.request);
    ASSERT_TRUE(prepared.answer.has_value());
    EXPECT_FALSE(prepared.store_work);
    EXPECT_EQ(prepared.answer->status, c.status);
  }

  // A flood of wrong tokens: only the budget's lookups reach the store, and every answer is
  // the same 401.
  int lookups = 0;
  for (int i = 0; i < 50; ++i) {
    const PreparedRequest prepared = http_prepare(state_, request("/api/agents", bearer("wrong-" + std::to_string(i))));
    if (!prepared.answer) ++lookups;
    const HttpResponse answer = finish_on_this_thread(prepared);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, kUnauthorized);
  }
  EXPECT_EQ(lookups, static_cast<int>(AdminTokenCache::kLookupsPerWindow));

  // Those lookups read the stored token into the cache: the operator's requests pass though
  // the budget is spent, and an API path no route serves is answered without the store.
  const PreparedRequest listing = http_prepare(state_, request("/api/audit", bearer(admin_token_)));
  ASSERT_FALSE(listing.answer.has_value());
  EXPECT_EQ(finish_on_this_thread(listing).status, 200);
  const PreparedRequest unknown = http_prepare(state_, request("/api/nothing", bearer(admin_token_)));
  ASSERT_TRUE(unknown.answer.has_value());
  EXPECT_EQ(unknown.answer->status, 404);
}

TEST_F(TokenGateTest, ATokenStoredByAnotherConnectionIsFoundWithinTheBudget) {
  // A controller started before its admin token existed.
  const std::filesystem::path file = dir_.path() / "later.db";
  state_ = make_app_state(must(tarnex_store::SqliteStore::open(file.string())), testing::test_identity(), {});
  state_.admin_tokens = std::make_shared<AdminTokenCache>([this] { return now_; });
  for (std::size_t i = 0; i < AdminTokenCache::kLookupsPerWindow; ++i) {
    const PreparedRequest prepared = http_prepare(state_, request("/api/audit", bearer("wrong")));
    ASSERT_TRUE(prepared.store_work);
    EXPECT_EQ(finish_on_this_thread(prepared).status, 401);
  }

  // Another process initialises the controller now.
  auto other = must(tarnex_store::SqliteStore::open(file.string()));
  const std::string token = create_admin_token(other).value().value();

  // With the budget spent the token is refused without a lookup, until the window has passed.
  const PreparedRequest early = http_prepare(state_, request("/api/audit", bearer(token)));
  ASSERT_TRUE(early.answer.has_value());
  EXPECT_EQ(early.answer->status, 401);
  now_ += AdminTokenCache::kLookupWindow;
  const PreparedRequest found = http_prepare(state_, request("/api/audit", bearer(token)));
  ASSERT_TRUE(found.store_work);
  EXPECT_EQ(finish_on_this_thread(found).status, 200);
  EXPECT_TRUE(state_.admin_tokens->knows(hash_token(token)));

  // A controller started after the token was stored knows it from the start.
  const ControllerAppState restarted =
      make_app_state(must(tarnex_store::SqliteStore::open(file.string())), testing::test_identity(), {});
  EXPECT_TRUE(restarted.admin_tokens->knows(hash_token(token)));
  EXPECT_FALSE(restarted.admin_tokens->knows(hash_token("wrong")));
}

TEST_F(TokenGateTest, RequestBodiesRefusedByTheirChecksNeverReachTheStore) {
  state_.admin_tokens->add(hash_token(admin_token_));
  const auto admin = bearer(admin_token_);
  const std::string job = R"({"job_id":"j","target_agent_ids":["a"],"confirmed_high_risk":true,)";
  struct Case {
    const char* name;
    HttpRequest request;
    std::uint16_t status;
    std::string body;
  } const cases[] = {
      {"unreadable job", sending("POST", "/api/jobs/command", R"({"job_id":"j"})", admin), 400,
       error_body("missing field `target_agent_ids` at line 1 column 14")},
      {"expiry too large",
       sending("POST", "/api/jobs/command",
               job + R"("program":"id","timeout_seconds":5,"expires_in_seconds":18446744073709551615})", admin),
       400, error_body("expires_in_seconds is too large: 18446744073709551615")},
      {"ambiguous command",
       sending("POST", "/api/jobs/command", job + R"("program":"x:","args":["y"],"timeout_seconds":5})", admin), 400,
       error_body("command program cannot contain ':'")},
      {"invalid selector",
       sending("POST", "/api/jobs/command",
               R"({"job_id":"j","target_agent_ids":[],"selector":"role=","program":"id","timeout_seconds":5,)"
               R"("confirmed_high_risk":true})",
               admin),
       400, error_body("invalid selector: role=")},
      {"runbook document refused",
       sending("POST", "/api/jobs/runbook",
               job + R"("runbook_document":"apiVersion: v1\nkind: Runbook\nmetadata:\n  name: rb\n"})", admin),
       400, error_body("runbook missing required field: spec.targets.selector")},
      {"token with no uses", sending("POST", "/api/enrollment-tokens", R"({"max_uses":0})", admin), 400,
       error_body("max_uses must be greater than zero")},
      {"unreadable labels", sending("PATCH", "/api/agents/a1/labels", "{}", admin), 400,
       error_body("missing field `labels` at line 1 column 2")},
      {"unreadable enrollment", sending("POST", "/api/agents/enroll", "{}", {}), 400,
       error_body("missing field `token` at line 1 column 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedRequest prepared = http_prepare(state_, c.request);
    ASSERT_TRUE(prepared.answer.has_value());
    EXPECT_FALSE(prepared.store_work);
    EXPECT_EQ(prepared.answer->status, c.status);
    EXPECT_EQ(prepared.answer->body, c.body);
  }

  // The token is checked before the body: with a token the cache does not know, a bad body is
  // still answered 401 once the store has been asked.
  const PreparedRequest unknown = http_prepare(state_, sending("POST", "/api/jobs/command", "{", bearer("wrong")));
  ASSERT_TRUE(unknown.store_work);
  EXPECT_EQ(finish_on_this_thread(unknown).status, 401);
}

TEST_F(TokenGateTest, TheAgentListIsWrittenFromWhatItsStorePartRead) {
  with_store([](tarnex_store::SqliteStore& store) {
    ASSERT_TRUE(store.insert_agent(tarnex_store::testing::make_agent("a1", "one", std::string(64, 'a'))));
  });
  const PreparedRequest listing = http_prepare(state_, request("/api/agents", bearer(admin_token_)));
  ASSERT_TRUE(listing.store_work);
  const AnswerRenderer render = listing.store_work.run_on_store();
  // Written afterwards, the answer needs the store no more: an agent stored in between is not in it.
  with_store([](tarnex_store::SqliteStore& store) {
    ASSERT_TRUE(store.insert_agent(tarnex_store::testing::make_agent("a2", "two", std::string(64, 'b'))));
  });
  const HttpResponse answer = finish_on_this_thread(render.step());
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"id\":\"a1\""), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("\"id\":\"a2\""), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace tarnex_controller
