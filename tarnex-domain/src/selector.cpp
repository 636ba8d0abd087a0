#include <tarnex/domain/selector.h>

#include <tarnex/base/text.h>

#include <algorithm>
#include <utility>

namespace tarnex_domain::selector {

SelectorError SelectorError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

std::string SelectorError::message() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid selector: " + text_;
  }
  return {};
}

namespace {

constexpr std::string_view kAgentPrefix = "agent:";

// Cuts at every ',' without trimming; empty pieces count, so "" is one empty piece.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

tarnex::Result<Selector::Labels, SelectorError> parse_labels(std::string_view text) {
  Selector::Labels result;
  for (std::string_view piece : split_pieces(text)) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return tarnex::Err(SelectorError::invalid(std::string(text)));
    // A refused label refuses the whole selector text, not the piece at fault.
    auto label = TARNEX_TRY_MAP(
        agent::AgentLabel::new_(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))),
        [text](const agent::AgentError&) { return SelectorError::invalid(std::string(text)); });
    result.labels.push_back(std::move(label));
  }
  return result;
}

bool has_label(const agent::Agent& target, const agent::AgentLabel& wanted) {
  return std::any_of(target.labels.begin(), target.labels.end(), [&](const agent::AgentLabel& l) {
    return l.key == wanted.key && l.value == wanted.value;
  });
}

}  // namespace

tarnex::Result<Selector, SelectorError> Selector::parse(std::string_view text) {
  if (text.substr(0, kAgentPrefix.size()) == kAgentPrefix) {
    std::string_view rest = text.substr(kAgentPrefix.size());
    if (tarnex_base::text::is_blank(rest)) {
      return tarnex::Err(SelectorError::invalid(std::string(text)));
    }
    return Selector(Agent{std::string(rest)});
  }
  return Selector(TARNEX_TRY(parse_labels(text)));
}

bool Selector::matches(const agent::Agent& target) const {
  if (const Agent* by_name = as_agent()) return target.name.as_str() == by_name->name;
  const Labels& wanted = std::get<Labels>(value_);
  return std::all_of(wanted.labels.begin(), wanted.labels.end(),
                     [&](const agent::AgentLabel& l) { return has_label(target, l); });
}

}  // namespace tarnex_domain::selector
