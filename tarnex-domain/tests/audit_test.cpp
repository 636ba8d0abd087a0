#include <tarnex/domain/audit.h>
#include <tarnex/domain/policy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using tarnex_domain::audit::AuditCategory;
using tarnex_domain::audit::AuditEvent;
using tarnex_domain::audit::AuditValue;
using tarnex_domain::policy::DriftStatus;

TEST(AuditCategory, ParseIsExact) {
  const char* const words[] = {"agent", "enrollment", "job", "approval", "drift", "security"};
  for (const char* word : words) {
    SCOPED_TRACE(word);
    auto category = AuditCategory::parse(word);
    ASSERT_TRUE(category.has_value());
    EXPECT_EQ(category->as_str(), word);
  }
  EXPECT_EQ(AuditCategory::parse("job"), AuditCategory(AuditCategory::Job));
  for (const char* bad : {"Agent", " agent", "agent ", "audit", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AuditCategory::parse(bad).has_value());
  }
}

TEST(AuditValue, StoredKindsRoundTrip) {
  struct Case {
    AuditValue value;
    const char* kind;
    const char* text;
  } const cases[] = {
      {AuditValue::plain("status=revoked"), "plain", "status=revoked"},
      {AuditValue::secret_ref("et-01"), "secret_ref", "et-01"},
      {AuditValue::redacted(), "redacted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.value.kind_str(), c.kind);
    EXPECT_EQ(c.value.text(), c.text);
    EXPECT_EQ(AuditValue::from_stored(c.kind, c.text), c.value);
  }
  // A redacted row never brings a text back; an unknown kind is refused.
  EXPECT_EQ(AuditValue::from_stored("redacted", "leak")->text(), "");
  EXPECT_FALSE(AuditValue::from_stored("Plain", "x").has_value());
  EXPECT_FALSE(AuditValue::from_stored("", "x").has_value());
}

TEST(AuditEvent, SecurityEventIsSystemRedactedAndStampedWhenBuilt) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  AuditEvent event = AuditEvent::security("websocket_unexpected_task_data", "agent-1", at);
  EXPECT_EQ(event.category, AuditCategory::Security);
  EXPECT_EQ(event.action, "websocket_unexpected_task_data");
  EXPECT_EQ(event.actor, "system");
  EXPECT_EQ(event.target, "agent-1");
  EXPECT_EQ(event.value.kind(), AuditValue::Kind::Redacted);
  EXPECT_EQ(event.value.text(), "");
  EXPECT_EQ(event.occurred_at, at);

  const auto before = std::chrono::system_clock::now();
  AuditEvent now_event = AuditEvent::security("a", "t");
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now_event.occurred_at, before);
  EXPECT_LE(now_event.occurred_at, after);
}

TEST(DriftStatus, WordsRoundTrip) {
  for (const char* word : {"compliant", "drifted", "unknown"}) {
    SCOPED_TRACE(word);
    auto status = DriftStatus::parse(word);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->as_str(), word);
  }
  EXPECT_EQ(DriftStatus::parse("drifted"), DriftStatus(DriftStatus::Drifted));
  EXPECT_FALSE(DriftStatus::parse("Compliant").has_value());
}

}  // namespace
