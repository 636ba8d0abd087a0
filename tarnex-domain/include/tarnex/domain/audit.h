#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnex_domain::audit {

// Usable as AuditCategory::Job, in a switch and with ==.
class AuditCategory {
 public:
  enum Value : std::uint8_t { Agent, Enrollment, Job, Approval, Drift, Security };

  constexpr AuditCategory(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }      // NOLINT

  std::string_view as_str() const;
  // Exact match of the word: case matters, nothing is trimmed.
  static std::optional<AuditCategory> parse(std::string_view word);

 private:
  Value value_;
};

// The value attached to an event: a plain text, a reference to a secret (listings show
// the kind word instead), or nothing at all (stored as an empty text).
class AuditValue {
 public:
  enum class Kind : std::uint8_t { Plain, SecretRef, Redacted };

  static AuditValue plain(std::string text);
  static AuditValue secret_ref(std::string text);
  static AuditValue redacted();

  // Rebuilds a stored value from its kind word ("plain", "secret_ref", "redacted") and
  // text; none for an unknown word. A redacted value drops the text.
  static std::optional<AuditValue> from_stored(std::string_view kind_word, std::string text);

  static std::string_view kind_as_str(Kind kind);
  static std::optional<Kind> parse_kind(std::string_view word);

  Kind kind() const { return kind_; }
  std::string_view kind_str() const { return kind_as_str(kind_); }
  // The text of Plain and SecretRef; empty for Redacted.
  const std::string& text() const { return text_; }

  bool operator==(const AuditValue&) const = default;

 private:
  AuditValue(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

struct AuditEvent {
  AuditCategory category;
  std::string action;
  std::string actor;
  std::string target;
  AuditValue value;
  std::chrono::system_clock::time_point occurred_at;

  // Category security, actor "system", value redacted, stamped now.
  static AuditEvent security(std::string action, std::string target);
  // The same, stamped with the given time.
  static AuditEvent security(std::string action, std::string target,
                             std::chrono::system_clock::time_point occurred_at);

  bool operator==(const AuditEvent&) const = default;
};

}  // namespace tarnex_domain::audit
