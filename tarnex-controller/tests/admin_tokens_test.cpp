#include "tarnex/controller/admin_tokens.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace tarnex_controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;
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
    const HttpResponse answer = prepared.answer ? *prepared.answer : prepared.store_work();
    if (!prepared.answer) ++lookups;
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, kUnauthorized);
  }
  EXPECT_EQ(lookups, static_cast<int>(AdminTokenCache::kLookupsPerWindow));

  // Those lookups read the stored token into the cache: the operator's requests pass though
  // the budget is spent, and an API path no route serves is answered without the store.
  const PreparedRequest listing = http_prepare(state_, request("/api/audit", bearer(admin_token_)));
  ASSERT_FALSE(listing.answer.has_value());
  EXPECT_EQ(listing.store_work().status, 200);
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
    EXPECT_EQ(prepared.store_work().status, 401);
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
  EXPECT_EQ(found.store_work().status, 200);
  EXPECT_TRUE(state_.admin_tokens->knows(hash_token(token)));

  // A controller started after the token was stored knows it from the start.
  const ControllerAppState restarted =
      make_app_state(must(tarnex_store::SqliteStore::open(file.string())), testing::test_identity(), {});
  EXPECT_TRUE(restarted.admin_tokens->knows(hash_token(token)));
  EXPECT_FALSE(restarted.admin_tokens->knows(hash_token("wrong")));
}

}  // namespace
}  // namespace tarnex_controller
