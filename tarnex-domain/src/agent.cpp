#include <tarnex/domain/agent.h>

#include <tarnex/base/text.h>

#include "label_rule.h"
#include "tarnex/base/word_table.h"

#include <string>
#include <utility>

namespace tarnex_domain::agent {

AgentError AgentError::empty(std::string label) { return {Kind::Empty, std::move(label)}; }

AgentError AgentError::invalid_name(std::string name) {
  return {Kind::InvalidName, std::move(name)};
}

AgentError AgentError::invalid_fingerprint(std::string fingerprint) {
  return {Kind::InvalidFingerprint, std::move(fingerprint)};
}

AgentError AgentError::invalid_label(std::string key_value) {
  return {Kind::InvalidLabel, std::move(key_value)};
}

AgentError AgentError::id_too_long(std::string id) { return {Kind::IdTooLong, std::move(id)}; }

std::string AgentError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return detail_ + " cannot be empty";
    case Kind::InvalidName:
      return "invalid agent name: " + detail_;
    case Kind::InvalidFingerprint:
      return "invalid agent fingerprint: " + detail_;
    case Kind::InvalidLabel:
      return "invalid agent label: " + detail_;
    case Kind::IdTooLong:
      return "agent id is longer than " + std::to_string(kMaxEnrolledAgentIdBytes) + " bytes: " + detail_;
  }
  return {};
}

tarnex::Result<std::string, AgentError> non_empty(std::string value, std::string_view label) {
  if (tarnex_base::text::is_blank(value)) return tarnex::Err(AgentError::empty(std::string(label)));
  return value;
}

tarnex::Result<void, AgentError> check_enrolled_agent_id_length(std::string_view id) {
  if (id.size() > kMaxEnrolledAgentIdBytes) return tarnex::Err(AgentError::id_too_long(std::string(id)));
  return {};
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes of multi-byte UTF-8 sequences are never in these sets, so a byte-wise test
// refuses every non-ASCII character.
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_fingerprint_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

template <class Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

constexpr std::size_t kMinFingerprintLength = 16;

}  // namespace

bool is_label_part(std::string_view text) {
  return all_of(text, [](char c) { return is_name_char(c) || c == '/'; });
}

tarnex::Result<AgentId, AgentError> AgentId::new_(std::string value) {
  return AgentId(TARNEX_TRY(non_empty(std::move(value), "agent id")));
}

tarnex::Result<AgentName, AgentError> AgentName::new_(std::string value) {
  std::string name = TARNEX_TRY(non_empty(std::move(value), "agent name"));
  if (!all_of(name, is_name_char)) return tarnex::Err(AgentError::invalid_name(std::move(name)));
  return AgentName(std::move(name));
}

tarnex::Result<AgentPublicKey, AgentError> AgentPublicKey::new_(std::string value) {
  return AgentPublicKey(TARNEX_TRY(non_empty(std::move(value), "agent public key")));
}

tarnex::Result<ControllerPublicKey, AgentError> ControllerPublicKey::new_(std::string value) {
  return ControllerPublicKey(TARNEX_TRY(non_empty(std::move(value), "controller public key")));
}

tarnex::Result<AgentFingerprint, AgentError> AgentFingerprint::new_(std::string value) {
  std::string fingerprint = TARNEX_TRY(non_empty(std::move(value), "agent fingerprint"));
  if (fingerprint.size() < kMinFingerprintLength || !all_of(fingerprint, is_fingerprint_char)) {
    return tarnex::Err(AgentError::invalid_fingerprint(std::move(fingerprint)));
  }
  return AgentFingerprint(std::move(fingerprint));
}

tarnex::Result<AgentLabel, AgentError> AgentLabel::new_(std::string key, std::string value) {
  if (tarnex_base::text::is_blank(key)) return tarnex::Err(AgentError::empty("label key"));
  if (tarnex_base::text::is_blank(value)) return tarnex::Err(AgentError::empty("label value"));
  if (!is_label_part(key) || !is_label_part(value)) {
    return tarnex::Err(AgentError::invalid_label(key + "=" + value));
  }
  return AgentLabel(std::move(key), std::move(value));
}

namespace {

constexpr tarnex_base::WordTable<AgentStatus::Value, 6> kStatusWords{{{
    {AgentStatus::Pending, "pending"},
    {AgentStatus::Online, "online"},
    {AgentStatus::Busy, "busy"},
    {AgentStatus::Degraded, "degraded"},
    {AgentStatus::Offline, "offline"},
    {AgentStatus::Disabled, "disabled"},
}}};
static_assert(kStatusWords.in_declaration_order());

constexpr tarnex_base::WordTable<AgentStatus::Value, 6> kStatusDebugNames{{{
    {AgentStatus::Pending, "Pending"},
    {AgentStatus::Online, "Online"},
    {AgentStatus::Busy, "Busy"},
    {AgentStatus::Degraded, "Degraded"},
    {AgentStatus::Offline, "Offline"},
    {AgentStatus::Disabled, "Disabled"},
}}};
static_assert(kStatusDebugNames.in_declaration_order());

}  // namespace

std::string_view AgentStatus::as_str() const { return kStatusWords.word(value_); }

std::string_view AgentStatus::debug_name() const { return kStatusDebugNames.word(value_); }

std::optional<AgentStatus> AgentStatus::parse(std::string_view word) {
  if (auto value = kStatusWords.parse(word)) return AgentStatus(*value);
  return std::nullopt;
}

void apply_label(std::vector<AgentLabel>& labels, AgentLabel label) {
  std::erase_if(labels, [&](const AgentLabel& earlier) { return earlier.key == label.key; });
  labels.push_back(std::move(label));
}

void Agent::set_labels(std::vector<AgentLabel> new_labels) { labels = std::move(new_labels); }

void Agent::pin_controller(const ControllerPublicKey& key) { pinned_controller = key.as_str(); }

}  // namespace tarnex_domain::agent
