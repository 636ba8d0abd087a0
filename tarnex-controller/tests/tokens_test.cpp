#include "handlers/tokens.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/sys/clock.h"

namespace tarnex_controller {
namespace {

using TokensTest = testing::ControllerTest;

TEST_F(TokensTest, CreateRefusalsStoreNothing) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"[1,", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"({"max_uses":0,"expires_in_seconds":0})", "max_uses must be greater than zero"},
      {R"({"expires_in_seconds":0})", "expires_in_seconds must be greater than zero"},
      {R"({"labels":"role"})", "invalid default label, expected key=value: role"},
      {R"({"default_labels":"role=web, =x"})", "label key cannot be empty"},
      // Expiries past the last time the clock holds (2262) cannot be stored as asked.
      {R"({"expires_in_seconds":18446744073709551615})", "expires_in_seconds is too large: 18446744073709551615"},
      {R"({"expires_in_seconds":10000000000})", "expires_in_seconds is too large: 10000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse answer = admin("POST", "/api/enrollment-tokens", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error_body(c.error));
  }
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM enrollment_tokens"), "0");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE category = 'enrollment'"), "0");
  EXPECT_EQ(admin("POST", "/api/enrollment-tokens", "").status, 201);
}

// The route checks the lifetime and the store part stamps the token, both with the state's clock:
// a controller whose clock is set elsewhere stores that time, not the machine's.
TEST_F(TokensTest, StampedWithTheStatesClock) {
  tarnex_sys::ManualClock clock;
  state_.clock = &clock;
  ASSERT_EQ(admin("POST", "/api/enrollment-tokens", R"({"expires_in_seconds":60})").status, 201);
  const auto tokens =
      read_api_record<std::vector<EnrollmentTokenSummaryResponse>>(admin("GET", "/api/enrollment-tokens").body).value();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].expires_at_epoch, tarnex_base::time::epoch_seconds(clock.now()) + 60);
}

TEST_F(TokensTest, CreateListAndRevoke) {
  EXPECT_EQ(admin("GET", "/api/enrollment-tokens").body, "[]\n");
  const HttpResponse first = admin("POST", "/api/enrollment-tokens", " \r\n");
  ASSERT_EQ(first.status, 201);
  const auto created = read_api_record<CreateEnrollmentTokenResponse>(first.body).value();
  EXPECT_TRUE(created.id.starts_with("et-"));
  EXPECT_TRUE(created.token.starts_with("enroll-"));
  EXPECT_EQ(created.expires_in_seconds, 3600u);
  EXPECT_EQ(raw().scalar("SELECT token_hash FROM enrollment_tokens"), hash_token(created.token));

  const HttpResponse second = admin("POST", "/api/enrollment-tokens",
                                    R"({"default_labels":"role=web","max_uses":2,"expires_in_seconds":6000000000})");
  ASSERT_EQ(second.status, 201) << second.body;
  const auto newer = read_api_record<CreateEnrollmentTokenResponse>(second.body).value();
  raw().exec("UPDATE enrollment_tokens SET used_count = 3 WHERE id = '" + newer.id + "'");

  const HttpResponse listed = admin("GET", "/api/enrollment-tokens");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(created.token), std::string::npos);
  EXPECT_EQ(listed.body.find(hash_token(created.token)), std::string::npos);
  const auto tokens = read_api_record<std::vector<EnrollmentTokenSummaryResponse>>(listed.body).value();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].id, newer.id);
  EXPECT_EQ(tokens[0].default_labels, "role=web");
  EXPECT_EQ(tokens[0].remaining_uses, 0u);
  EXPECT_GT(tokens[0].expires_at_epoch, tokens[1].expires_at_epoch);
  EXPECT_EQ(tokens[1].max_uses, 1u);
  EXPECT_EQ(tokens[1].remaining_uses, 1u);

  struct Case {
    std::string target;
    std::uint16_t status;
    std::string body;
  } deletes[] = {
      {"/api/enrollment-tokens/" + created.id, 204, ""},
      {"/api/enrollment-tokens/" + created.id, 404, "{\"error\":\"not_found\"}\n"},
      {"/api/enrollment-tokens/", 404, "{\"error\":\"not_found\"}\n"},
      {"/api/enrollment-tokens/et-unknown", 404, "{\"error\":\"not_found\"}\n"},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.target);
    const HttpResponse answer = admin("DELETE", c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(raw().rows("SELECT action FROM audit_events WHERE category = 'enrollment' ORDER BY id"),
            (std::vector<std::string>{"enrollment_token_created", "enrollment_token_created",
                                      "enrollment_token_revoked"}));
}

}  // namespace
}  // namespace tarnex_controller
