#include <tarnex/domain/audit.h>

#include <utility>

#include "tarnex/base/word_table.h"

namespace tarnex_domain::audit {

namespace {

constexpr tarnex_base::WordTable<AuditCategory::Value, 6> kCategoryWords{{{
    {AuditCategory::Agent, "agent"},
    {AuditCategory::Enrollment, "enrollment"},
    {AuditCategory::Job, "job"},
    {AuditCategory::Approval, "approval"},
    {AuditCategory::Drift, "drift"},
    {AuditCategory::Security, "security"},
}}};
static_assert(kCategoryWords.in_declaration_order());

constexpr tarnex_base::WordTable<AuditValue::Kind, 3> kValueKindWords{{{
    {AuditValue::Kind::Plain, "plain"},
    {AuditValue::Kind::SecretRef, "secret_ref"},
    {AuditValue::Kind::Redacted, "redacted"},
}}};
static_assert(kValueKindWords.in_declaration_order());

}  // namespace

std::string_view AuditCategory::as_str() const { return kCategoryWords.word(value_); }

std::optional<AuditCategory> AuditCategory::parse(std::string_view word) {
  if (auto value = kCategoryWords.parse(word)) return AuditCategory(*value);
  return std::nullopt;
}

AuditValue AuditValue::plain(std::string text) { return {Kind::Plain, std::move(text)}; }
AuditValue AuditValue::secret_ref(std::string text) { return {Kind::SecretRef, std::move(text)}; }
AuditValue AuditValue::redacted() { return {Kind::Redacted, {}}; }

std::optional<AuditValue> AuditValue::from_stored(std::string_view kind_word, std::string text) {
  auto kind = parse_kind(kind_word);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::Plain:
      return plain(std::move(text));
    case Kind::SecretRef:
      return secret_ref(std::move(text));
    case Kind::Redacted:
      return redacted();
  }
  return std::nullopt;
}

std::string_view AuditValue::kind_as_str(Kind kind) { return kValueKindWords.word(kind); }

std::optional<AuditValue::Kind> AuditValue::parse_kind(std::string_view word) {
  return kValueKindWords.parse(word);
}

AuditEvent AuditEvent::security(std::string action, std::string target) {
  return security(std::move(action), std::move(target), std::chrono::system_clock::now());
}

AuditEvent AuditEvent::security(std::string action, std::string target,
                                std::chrono::system_clock::time_point occurred_at) {
  return AuditEvent{AuditCategory::Security, std::move(action), "system", std::move(target),
                    AuditValue::redacted(), occurred_at};
}

}  // namespace tarnex_domain::audit
