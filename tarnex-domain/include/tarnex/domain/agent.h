#pragma once

#include <tarnex/base/result.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnex_domain::agent {

// The longest agent id that an enrollment registers. An agent keeps its id in agent.conf and
// names itself by it in every session, and agent init accepts no longer one: the controller
// refuses a longer id before it registers anything, and agent init refuses a name whose id would
// be longer before it asks. Agents stored with a longer id before the bound keep loading, since
// AgentId itself takes any length.
inline constexpr std::size_t kMaxEnrolledAgentIdBytes = 128;

// The one error of agent values. Each variant carries one text: the field label for
// Empty, the refused text as passed in for the others ("key=value" for a label).
class AgentError {
 public:
  enum class Kind : std::uint8_t { Empty, InvalidName, InvalidFingerprint, InvalidLabel, IdTooLong };

  static AgentError empty(std::string label);
  static AgentError invalid_name(std::string name);
  static AgentError invalid_fingerprint(std::string fingerprint);
  static AgentError invalid_label(std::string key_value);
  static AgentError id_too_long(std::string id);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const AgentError&) const = default;

 private:
  AgentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// Returns the text untouched when it is not blank (Unicode White_Space), else Empty(label).
tarnex::Result<std::string, AgentError> non_empty(std::string value, std::string_view label);

// IdTooLong when an enrollment may not register `id`: it is longer than kMaxEnrolledAgentIdBytes.
tarnex::Result<void, AgentError> check_enrolled_agent_id_length(std::string_view id);

// Validated texts. Each keeps the text exactly as passed in.
class AgentId {
 public:
  static tarnex::Result<AgentId, AgentError> new_(std::string value);
  const std::string& as_str() const { return value_; }
  std::string into_string() && { return std::move(value_); }
  bool operator==(const AgentId&) const = default;
  auto operator<=>(const AgentId&) const = default;

 private:
  explicit AgentId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

class AgentName {
 public:
  static tarnex::Result<AgentName, AgentError> new_(std::string value);
  const std::string& as_str() const { return value_; }
  std::string into_string() && { return std::move(value_); }
  bool operator==(const AgentName&) const = default;
  auto operator<=>(const AgentName&) const = default;

 private:
  explicit AgentName(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

class AgentPublicKey {
 public:
  static tarnex::Result<AgentPublicKey, AgentError> new_(std::string value);
  const std::string& as_str() const { return value_; }
  std::string into_string() && { return std::move(value_); }
  bool operator==(const AgentPublicKey&) const = default;
  auto operator<=>(const AgentPublicKey&) const = default;

 private:
  explicit AgentPublicKey(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

class ControllerPublicKey {
 public:
  static tarnex::Result<ControllerPublicKey, AgentError> new_(std::string value);
  const std::string& as_str() const { return value_; }
  std::string into_string() && { return std::move(value_); }
  bool operator==(const ControllerPublicKey&) const = default;
  auto operator<=>(const ControllerPublicKey&) const = default;

 private:
  explicit ControllerPublicKey(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

class AgentFingerprint {
 public:
  static tarnex::Result<AgentFingerprint, AgentError> new_(std::string value);
  const std::string& as_str() const { return value_; }
  std::string into_string() && { return std::move(value_); }
  bool operator==(const AgentFingerprint&) const = default;
  auto operator<=>(const AgentFingerprint&) const = default;

 private:
  explicit AgentFingerprint(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A label that passed AgentLabel::new_. The fields are public for reading; only new_
// creates one, so a label in the system always satisfies the label rule.
class AgentLabel {
 public:
  // Tests in this order, first failure wins: key blank, value blank, key characters,
  // value characters. A character failure reports "key=value" as passed in.
  static tarnex::Result<AgentLabel, AgentError> new_(std::string key, std::string value);

  std::string key;
  std::string value;

  bool operator==(const AgentLabel&) const = default;
  auto operator<=>(const AgentLabel&) const = default;

 private:
  AgentLabel(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
};

// Adds `label` as enrollment does: every earlier label of its key is dropped and the label is
// appended, so that of a key given twice the later value is the one held.
void apply_label(std::vector<AgentLabel>& labels, AgentLabel label);

// The agent's key material as the controller holds it.
struct AgentIdentity {
  std::string public_key;
  std::string fingerprint;

  bool operator==(const AgentIdentity&) const = default;
};

// Usable as AgentStatus::Online, in a switch, and compared with ==. The words are what
// the store writes; the debug names are the capitalised variant names.
class AgentStatus {
 public:
  enum Value : std::uint8_t { Pending, Online, Busy, Degraded, Offline, Disabled };

  constexpr AgentStatus(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }   // NOLINT

  std::string_view as_str() const;
  std::string_view debug_name() const;
  // Exact, case-sensitive match of the lower-case word.
  static std::optional<AgentStatus> parse(std::string_view word);

 private:
  Value value_;
};

// The registered machine. A plain value: copies are deep.
struct Agent {
  AgentId id;
  AgentName name;
  AgentIdentity identity;
  std::vector<AgentLabel> labels;
  std::optional<std::string> pinned_controller;
  std::optional<std::chrono::system_clock::time_point> last_seen_at;
  AgentStatus status = AgentStatus::Pending;

  // Replaces the whole label list.
  void set_labels(std::vector<AgentLabel> new_labels);
  void pin_controller(const ControllerPublicKey& key);

  bool operator==(const Agent&) const = default;
};

}  // namespace tarnex_domain::agent
