#pragma once

#include <tarnex/base/result.h>
#include <tarnex/domain/agent.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnex_domain::selector {

// Holds the whole selector text as it was passed in, never the piece at fault.
class SelectorError {
 public:
  enum class Kind : std::uint8_t { Invalid };

  static SelectorError invalid(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;

  bool operator==(const SelectorError&) const = default;

 private:
  SelectorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Either "agent:<name>" or a non-empty list of labels. Only parse builds one, so a
// label list is never empty (an empty one would match every agent).
class Selector {
 public:
  struct Agent {
    std::string name;
    bool operator==(const Agent&) const = default;
  };
  struct Labels {
    std::vector<agent::AgentLabel> labels;
    bool operator==(const Labels&) const = default;
  };
  using Variant = std::variant<Agent, Labels>;

  static tarnex::Result<Selector, SelectorError> parse(std::string_view text);

  bool matches(const agent::Agent& agent) const;

  const Variant& variant() const { return value_; }
  const Agent* as_agent() const { return std::get_if<Agent>(&value_); }
  const Labels* as_labels() const { return std::get_if<Labels>(&value_); }

  bool operator==(const Selector&) const = default;

 private:
  explicit Selector(Variant value) : value_(std::move(value)) {}

  Variant value_;
};

}  // namespace tarnex_domain::selector
