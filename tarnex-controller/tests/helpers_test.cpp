#include <gtest/gtest.h>

#include <stdexcept>

#include "controller_fixture.h"
#include "handlers/audit.h"
#include "store_parts/audit_writes.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/http_text.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/logging.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/record.h"

namespace tarnex_controller {
namespace {

using testing::ControllerTest;

TEST(HashToken, LowerCaseHexSha256) {
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GenerateToken, PrefixAndFreshUlid) {
  const std::string a = generate_token("admin").value();
  const std::string b = generate_token("admin").value();
  EXPECT_EQ(a.substr(0, 6), "admin-");
  EXPECT_EQ(a.size(), 6u + 26u);
  EXPECT_NE(a, b);
}

TEST(RequestBody, TextAfterTheFirstEmptyLine) {
  struct Case {
    const char* raw;
    const char* body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nhost: x\r\n", ""},
      {"POST / HTTP/1.1\r\n\r\nline1\r\n\r\nline2", "line1\r\n\r\nline2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(request_body(c.raw), c.body);
  }
}

TEST(JsonEscape, QuotedResultDecodesToTheText) {
  const std::string text = "say \"hi\"\\ \n\t\x01 é";
  const auto decoded = tarnex_json::from_text<std::string>("\"" + json_escape(text) + "\"");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, text);
  EXPECT_EQ(json_escape("plain text"), "plain text");
  EXPECT_EQ(error_body("a\"b"), "{\"error\":\"a\\\"b\"}\n");
}

using AdminTokenTest = ControllerTest;

TEST_F(AdminTokenTest, CreatedOnceAndOnlyItsHashIsStored) {
  // The fixture created the first token.
  EXPECT_EQ(raw().scalar("SELECT token_hash FROM admin_tokens"), hash_token(admin_token_));
  const auto again = with_store([](tarnex_store::SqliteStore& store) { return create_admin_token(store); });
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM admin_tokens"), "1");
}

TEST_F(AdminTokenTest, AuditListingNewestFiftyNewestFirst) {
  EXPECT_EQ(with_store([](auto& store) { return list_audit_events(store); }).value(), "[]");
  const auto at = tarnex_base::time::from_epoch_seconds(1'700'000'000);
  with_store([&](tarnex_store::SqliteStore& store) {
    auto tx = store.begin_immediate().value();
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(audit_security(store, "event_" + std::to_string(i), "t", at).has_value());
    }
    ASSERT_TRUE(audit_drift(store, "agent-1", tarnex_domain::audit::AuditValue::secret_ref("vault:x"), at).has_value());
    ASSERT_TRUE(tx.commit().has_value());
  });
  const std::string listed = with_store([](auto& store) { return list_audit_events(store); }).value();
  const auto events = tarnex_json::from_text<std::vector<AuditEventResponse>>(listed).value();
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events[0].action, "drift_report_received");
  EXPECT_EQ(events[0].category, "drift");
  EXPECT_EQ(events[0].actor, "agent");
  EXPECT_EQ(events[0].value_kind, "secret_ref");
  EXPECT_EQ(events[0].value, "secret_ref");
  EXPECT_EQ(events[1].action, "event_59");
  EXPECT_EQ(events[1].actor, "system");
  EXPECT_EQ(events[1].value, "redacted");
  EXPECT_EQ(events[49].action, "event_11");
}

using StoreLockTest = ControllerTest;

TEST_F(StoreLockTest, AnExceptionThroughTheHolderPoisonsEveryLaterRequest) {
  EXPECT_EQ(send("GET", "/healthz").status, 200);
  // Public routes are answered without the store, and only they get a public answer.
  const HttpRequest health{"GET", "/healthz", {}, ""};
  const PreparedRequest public_route = http_prepare(state_, health);
  ASSERT_TRUE(public_route.answer.has_value());
  EXPECT_FALSE(public_route.store_work);
  EXPECT_EQ(public_route.answer->status, 200);
  EXPECT_TRUE(http_prepare(state_, HttpRequest{"GET", "/api/agents", {{"Authorization", "Bearer " + admin_token_}}, ""})
                  .store_work);
  EXPECT_EQ(send("POST", "/healthz").status, 404);
  try {
    auto ignored = state_.store->with_locked([](tarnex_store::SqliteStore&) -> int {
      throw std::runtime_error("handler failed");
    });
    static_cast<void>(ignored);
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_.store->poisoned());
  const auto locked = state_.store->lock();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(), "store error: Domain(\"store lock poisoned\")");

  // Every request is answered 500 without store work, a public route's too; one with a body
  // already from its head.
  const PreparedRequest poisoned = http_prepare(state_, health);
  ASSERT_TRUE(poisoned.answer.has_value());
  EXPECT_FALSE(poisoned.store_work);
  EXPECT_EQ(poisoned.answer->status, 500);
  const HeadVerdict head = http_judge_head(state_, HttpRequest{"POST", "/api/enrollment-tokens", {}, ""});
  ASSERT_TRUE(head.answer.has_value());
  EXPECT_EQ(head.answer->status, 500);

  tarnex_core::logging::ScopedLogCapture capture(tarnex_core::logging::LogProfile::Product);
  for (int i = 0; i < 2; ++i) {
    const HttpResponse answer = send("GET", "/healthz");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body, "{\"error\":\"store error: Domain(\\\"store lock poisoned\\\")\"}\n");
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN tarnex_controller: controller_request_failed error=store error: Domain("),
            std::string::npos);
}

TEST_F(StoreLockTest, ExpectedFailuresDoNotPoison) {
  const auto failed = state_.store->with_locked([](tarnex_store::SqliteStore&) -> tarnex::Result<int, ControllerError> {
    return tarnex::Err(ControllerError::json("refused"));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(state_.store->poisoned());
}

}  // namespace
}  // namespace tarnex_controller
